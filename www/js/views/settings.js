// "Settings": the server's run-time settings, numbers and texts.

import { h, showError, clearError, busy, field } from '../lib/ui.js';

const LIMIT = 2n ** 64n; // number settings are unsigned 64-bit

// The value to send for a setting's text, or words for what is wrong with it.
// Numbers above 2^53 keep their digits only through JSON.rawJSON.
export function parseSetting(name, kind, text, rawJSON = JSON.rawJSON) {
  if (kind === 'string') return { value: String(text) };
  const t = String(text).trim();
  if (/^-\d+$/.test(t)) return { error: `${name} must not be negative` };
  if (!/^\d+$/.test(t)) return { error: `${name} must be a whole number` };
  const n = BigInt(t);
  if (n >= LIMIT) return { error: `${name} must be at most ${LIMIT - 1n}` };
  if (n <= BigInt(Number.MAX_SAFE_INTEGER)) return { value: Number(n) };
  if (typeof rawJSON !== 'function') return { error: `${name}: this browser cannot send numbers above ${Number.MAX_SAFE_INTEGER}` };
  return { value: rawJSON(n.toString()) };
}

// Whether the text differs from the stored value (numbers by value: "007" is 7).
export function isChanged(kind, stored, text) {
  if (kind === 'string') return text !== String(stored);
  const t = String(text).trim();
  if (!/^\d+$/.test(t)) return true;
  try {
    return BigInt(t) !== BigInt(stored);
  } catch {
    return true;
  }
}

// The "config" "UPDATE" requests for the changed settings, and the errors of
// the wrong ones. settings: [{name, kind, stored, text}].
export function settingRequests(settings, rawJSON = JSON.rawJSON) {
  const requests = [];
  const errors = [];
  for (const s of settings) {
    if (!isChanged(s.kind, s.stored, s.text)) continue;
    const parsed = parseSetting(s.name, s.kind, s.text, rawJSON);
    if (parsed.error) errors.push({ name: s.name, error: parsed.error });
    else requests.push({ name: s.name, request: ['config', 'UPDATE', { name: s.name, value: parsed.value }] });
  }
  return { requests, errors };
}

export default {
  path: 'settings',
  title: 'Settings',
  admin: true,
  async render({ session, root }) {
    let stores;
    try {
      stores = await session.request('config', 'RETRIEVE', {});
    } catch (err) {
      showError(root, err);
      return;
    }
    const settings = [];
    const fieldsOf = (kind, values) => Object.keys(values || {}).sort().map((name) => {
      const input = h('input', kind === 'number'
        ? { type: 'number', min: 0, step: 1, inputmode: 'numeric', name }
        : { type: 'text', name });
      input.value = String(values[name]);
      const s = { name, kind, stored: values[name], input, box: field(name, input) };
      settings.push(s);
      return s.box;
    });
    const save = h('button', { type: 'submit' }, 'Save');
    const status = h('p', { role: 'status' });
    const form = h('form', { class: 'settings', 'aria-label': 'Settings', novalidate: true },
      h('h2', null, 'Numbers'), fieldsOf('number', stores?.storeNumber),
      h('h2', null, 'Texts'), fieldsOf('string', stores?.storeString),
      h('div', { class: 'buttons' }, save), status);

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      clearError(form);
      status.textContent = '';
      for (const s of settings) clearError(s.box);
      // A number box with text that is no number reports an empty value.
      const current = settings.map((s) => ({ ...s, text: s.input.validity?.badInput ? 'x' : s.input.value }));
      const { requests, errors } = settingRequests(current);
      const byName = new Map(settings.map((s) => [s.name, s]));
      for (const e of errors) showError(byName.get(e.name).box, e.error);
      if (errors.length) {
        byName.get(errors[0].name).input.focus();
        return;
      }
      if (!requests.length) {
        status.textContent = 'Nothing has changed.';
        return;
      }
      busy(save, session.requestMany(requests.map((r) => r.request)).then((answers) => {
        let saved = 0;
        answers.forEach((a, i) => {
          const s = byName.get(requests[i].name);
          if (a.result.endsWith('_OK')) {
            saved += 1;
            s.stored = s.kind === 'number' ? s.input.value.trim() : s.input.value;
          } else {
            showError(s.box, `the server refused this value of ${s.name} (${a.result || 'no answer'})`);
          }
        });
        status.textContent = saved === answers.length ? `Saved ${saved} ${saved === 1 ? 'setting' : 'settings'}.`
          : `Saved ${saved} of ${answers.length} changed settings.`;
      }, (err) => showError(form, err)));
    });
    root.append(form);
  },
};
