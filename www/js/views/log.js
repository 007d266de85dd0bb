// "Log": the server's log, newest first, filtered by date, source, level and person.

import { h, showError, clearError, busy, field, pager, formatDateMilli } from '../lib/ui.js';
import { listTable } from './people.js';

const PAGE = 50;
export const SOURCES = ['application', 'authentication', 'database', 'sync', 'webServer'];
export const LEVELS = [[1, 'error'], [2, 'warning'], [3, 'information']];

// The server sends the level as the text of its number.
export const levelName = (level) => LEVELS.find(([n]) => n === Number(level))?.[1] ?? String(level);

// Seconds of the local day's first and last second for an <input type=date> value.
function dayStart(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() / 1000 : null;
}
function dayEnd(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + 1).getTime() / 1000 - 1 : null;
}

// The "log" "RETRIEVE" payload for the filters and the test each answered row
// must pass. The server searches one text in person, source, level and
// message, so source, level and person are also compared exactly here.
// filters: {from, to (YYYY-MM-DD), source, level (number or ''), person}.
export function logQuery(filters, offset = 0, limit = PAGE) {
  const person = (filters.person || '').trim();
  const source = filters.source || '';
  const level = filters.level ? Number(filters.level) : 0;
  const from = dayStart(filters.from);
  const to = dayEnd(filters.to);
  if (from !== null && to !== null && from > to) return { error: '“From” is later than “To”' };

  const payload = { limit, offset };
  // The longest word of the name finds "Ann Zivev" although the server
  // compares forename and surname apart.
  const word = person.split(/\s+/).reduce((a, b) => (b.length > a.length ? b : a), '');
  const byString = word || source || (level ? String(level) : '');
  if (byString) payload.byString = byString;
  if (from !== null && from > 0) payload.dateFrom = from;
  if (to !== null && to > 0) payload.dateTo = to;

  const lowerPerson = person.toLowerCase().replace(/\s+/g, ' ');
  const keep = (row) => (!source || row.source === source)
    && (!level || Number(row.level) === level)
    && (!person || String(row.person || '').toLowerCase().includes(lowerPerson));
  return { payload, keep };
}

export default {
  path: 'log',
  title: 'Log',
  admin: true,
  render({ session, root }) {
    const from = h('input', { type: 'date' });
    const to = h('input', { type: 'date' });
    const source = h('select', null, h('option', { value: '' }, 'all'), SOURCES.map((s) => h('option', { value: s }, s)));
    const level = h('select', null, h('option', { value: '' }, 'all'),
      LEVELS.map(([n, name]) => h('option', { value: String(n) }, name)));
    const person = h('input', { type: 'text', autocomplete: 'off' });
    const show = h('button', { type: 'submit' }, 'Show');
    const form = h('form', { class: 'filters', 'aria-label': 'Filters' },
      field('From', from), field('To', to), field('Source', source), field('Level', level), field('Person', person),
      h('div', { class: 'buttons' }, show));
    const list = h('div');
    let offset = 0;

    async function load() {
      clearError(form);
      const query = logQuery({ from: from.value, to: to.value, source: source.value, level: level.value, person: person.value }, offset);
      if (query.error) {
        showError(form, query.error);
        return;
      }
      let entries;
      try {
        entries = (await session.request('log', 'RETRIEVE', query.payload))?.entries || [];
      } catch (err) {
        showError(form, err);
        return;
      }
      const shown = entries.filter(query.keep);
      list.replaceChildren(...[
        shown.length
          ? listTable(['Time', 'Source', 'Level', 'Person', 'Message'], shown,
            (e) => [formatDateMilli(e.dateMilli, true), e.source, levelName(e.level), e.person || '', e.message])
          : h('p', null, 'No entries.'),
        shown.length < entries.length ? h('p', null, `${shown.length} of the ${entries.length} entries read match the filters.`) : null,
        pager({ offset, limit: PAGE, count: entries.length, onPage: (o) => { offset = o; load(); } }),
      ].filter(Boolean));
    }

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      offset = 0;
      busy(show, load());
    });
    root.append(form, list);
    load();
  },
};
