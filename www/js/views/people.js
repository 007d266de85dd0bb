// "People": the persons of the team, their admin flag and activation.
// Also exports the person search that Groups, Rules and Devices use.

import { h, showError, clearError, busy, table, field, formatDate, pager, confirmDialog } from '../lib/ui.js';

const PAGE = 20;

export const fullName = (p) => `${p.forename} ${p.surname}`;
const yesNo = (v) => (Number(v) ? 'yes' : 'no');

// A table that scrolls sideways on a narrow screen instead of the page.
export const listTable = (columns, rows, rowFn) => h('div', { class: 'table-wrap' }, table(columns, rows, rowFn));

// "person" "UPDATE" always carries all five fields; flags are sent as 0/1.
export function personUpdate(person, changes = {}) {
  const p = { ...person, ...changes };
  return {
    id: p.id,
    active: Number(p.active) ? 1 : 0,
    admin: Number(p.admin) ? 1 : 0,
    forename: String(p.forename).trim(),
    surname: String(p.surname).trim(),
  };
}

// Words for what is missing, or '' when both names are there.
export function missingName(forename, surname) {
  if (!forename.trim()) return 'Forename is missing';
  if (!surname.trim()) return 'Surname is missing';
  return '';
}

// A search box with the matching people; onPick(person) for the chosen one.
export function personPicker(session, { label = 'Find person', pickText = 'Choose', activeOnly = false, onPick }) {
  const input = h('input', { type: 'search', autocomplete: 'off' });
  const results = h('ul', { class: 'picks' });
  const form = h('form', { class: 'picker', role: 'search' },
    field(label, input), h('button', { type: 'submit' }, 'Find'), results);
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    clearError(form);
    const search = session.request('person', 'RETRIEVE', { byString: input.value.trim(), activeOnly, limit: PAGE })
      .then((answer) => {
        const people = answer?.people || [];
        results.replaceChildren(...people.map((p) => h('li', null,
          `${fullName(p)}${Number(p.active) ? '' : ' (inactive)'} `,
          h('button', { type: 'button', 'aria-label': `${pickText} ${fullName(p)}`, onclick: () => onPick(p) }, pickText))));
        if (!people.length) results.append(h('li', null, 'Nobody matches.'));
        if (people.length === PAGE) results.append(h('li', null, `Only the first ${PAGE} are shown: search for more of the name.`));
      })
      .catch((err) => showError(form, err));
    busy(form.querySelector('button[type=submit]'), search);
  });
  return form;
}

function personForm(session, person, done) {
  const forename = h('input', { type: 'text', value: person?.forename || '', autocomplete: 'off' });
  const surname = h('input', { type: 'text', value: person?.surname || '', autocomplete: 'off' });
  const admin = h('input', { type: 'checkbox', checked: Boolean(Number(person?.admin)) });
  const save = h('button', { type: 'submit' }, person ? 'Save' : 'Create');
  const title = person ? `Edit ${fullName(person)}` : 'New person';
  const form = h('form', { class: 'editor', 'aria-label': title },
    h('h2', null, title), field('Forename', forename), field('Surname', surname), field('Admin', admin),
    h('div', { class: 'buttons' }, save, h('button', { type: 'button', onclick: () => done(false) }, 'Cancel')));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    clearError(form);
    const missing = missingName(forename.value, surname.value);
    if (missing) {
      showError(form, missing);
      return;
    }
    const p = personUpdate({ active: 1, ...person, forename: forename.value, surname: surname.value, admin: admin.checked });
    const sent = person
      ? session.request('person', 'UPDATE', p)
      : session.request('person', 'CREATE', { admin: p.admin, forename: p.forename, surname: p.surname });
    busy(save, sent.then(() => done(true), (err) => showError(form, err)));
  });
  setTimeout(() => forename.focus());
  return form;
}

export default {
  path: 'people',
  title: 'People',
  admin: true,
  render({ session, root }) {
    let offset = 0;
    let byString = '';
    const editor = h('div');
    const list = h('div', { 'aria-live': 'polite' });
    const search = h('input', { type: 'search', autocomplete: 'off' });
    const searchForm = h('form', { role: 'search' }, field('Search', search), h('button', { type: 'submit' }, 'Search'));
    searchForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      byString = search.value.trim();
      offset = 0;
      load();
    });

    const newButton = h('button', { type: 'button', onclick: () => edit(null) }, 'New person');
    const edit = (person) => editor.replaceChildren(personForm(session, person, (changed) => {
      editor.replaceChildren();
      newButton.focus();
      if (changed) load();
    }));

    async function setActive(person, active, cell) {
      clearError(cell);
      if (!active && !(await confirmDialog(`Deactivate ${fullName(person)}? Their devices can no longer log in.`))) return;
      try {
        await session.request('person', 'UPDATE', personUpdate(person, { active }));
        load();
      } catch (err) {
        showError(cell, err);
      }
    }

    async function load() {
      let answer;
      try {
        answer = await session.request('person', 'RETRIEVE',
          { details: true, total: true, limit: PAGE, offset, byString });
      } catch (err) {
        showError(list, err);
        return;
      }
      const people = answer?.people || [];
      const total = Number(answer?.total) || 0;
      const rows = listTable(['Forename', 'Surname', 'Active', 'Admin', 'Devices', 'Last connection', 'Actions'], people, (p) => {
        const cell = h('div', { class: 'buttons' });
        const active = Number(p.active);
        cell.append(
          h('button', { type: 'button', 'aria-label': `Edit ${fullName(p)}`, onclick: () => edit(p) }, 'Edit'),
          h('button', { type: 'button', 'aria-label': `${active ? 'Deactivate' : 'Activate'} ${fullName(p)}`,
            onclick: (ev) => busy(ev.currentTarget, setActive(p, active ? 0 : 1, cell)) }, active ? 'Deactivate' : 'Activate'),
          h('a', { href: `#/devices?person=${p.id}`, 'aria-label': `Devices of ${fullName(p)}` }, 'Devices'));
        return [p.forename, p.surname, yesNo(p.active), yesNo(p.admin), String(p.countClients ?? 0),
          formatDate(p.connectDate) || 'never', cell];
      });
      list.replaceChildren(people.length ? rows : h('p', null, byString ? 'Nobody matches the search.' : 'No people yet.'),
        pager({ offset, limit: PAGE, total, count: people.length, onPage: (o) => { offset = o; load(); } }));
    }

    root.append(
      h('div', { class: 'toolbar' }, newButton),
      editor, searchForm, list);
    load();
  },
};
