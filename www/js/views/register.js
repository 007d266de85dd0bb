// First visit: the device is registered with a connection string.

import { h, field, showError, clearError, busy, confirmDialog } from '../lib/ui.js';
import { decodeConnectionString, checkAgainstPage } from '../lib/connstring.js';

export default {
  path: 'register',
  title: 'Register this device',
  admin: false,
  // ctx: {root, register(decoded) -> Promise, notice?: words to show first (a refused login)}
  render(ctx) {
    const input = h('textarea', { name: 'connection', rows: 4, spellcheck: 'false', autocomplete: 'off', required: true });
    const submit = h('button', { type: 'submit' }, 'Register');
    const form = h('form', { class: 'card', novalidate: true },
      field('Connection string', input),
      h('div', { class: 'buttons' }, submit));
    if (ctx.notice) ctx.root.append(h('p', { class: 'error', role: 'alert' }, ctx.notice));
    ctx.root.append(
      h('p', null, 'Paste the connection string your administrator gave you. It is used once: '
        + 'this browser then keeps its own key for this server.'),
      form);

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      clearError(form);
      const work = (async () => {
        const decoded = decodeConnectionString(input.value);
        const check = checkAgainstPage(decoded, location);
        if (!check.ok) throw new Error(check.message);
        if (check.hostDiffers && !(await confirmDialog(check.message))) return;
        await ctx.register(decoded);
      })();
      busy(submit, work).catch((err) => {
        showError(form, err);
        input.focus();
      });
    });
    input.focus();
  },
};
