// "System": what the server is doing right now, refreshed every 5 seconds.

import { h, showError, clearError, formatDate } from '../lib/ui.js';

const REFRESH_MS = 5000;

export default {
  path: 'system',
  title: 'System',
  admin: true,
  render({ session, root }) {
    const values = h('dl', { class: 'facts' });
    const box = h('div', null, values);
    let running = false;

    async function refresh() {
      if (running) return;
      running = true;
      try {
        const info = await session.request('systemInfo', 'RETRIEVE', {});
        clearError(box);
        values.replaceChildren(...[
          ['Devices connected', String(info?.clientsConnected ?? 0)],
          ['People connected', String(info?.usersConnected ?? 0)],
          ['Server version', info?.appVersion || ''],
          ['Running since', formatDate(info?.runningSince)],
        ].flatMap(([name, value]) => [h('dt', null, name), h('dd', null, value)]));
      } catch (err) {
        showError(box, err);
      } finally {
        running = false;
      }
    }

    root.append(box);
    refresh();
    const timer = setInterval(refresh, REFRESH_MS);
    return () => clearInterval(timer);
  },
};
