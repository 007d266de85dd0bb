// "Rules": which groups and people may read, change or add files, per rule.

import { h, showError, clearError, busy, field, confirmDialog } from '../lib/ui.js';
import { personPicker, fullName, listTable } from './people.js';

// The levels the server knows, by name.
export const RIGHTS = [
  [0, 'No access'],
  [1, 'Read'],
  [3, 'Read and write'],
  [7, 'Read, write and add files'],
];

// The level a stored number stands for, as the server reads it: 2 is write,
// 4 to 6 manage, anything above 7 read.
export function rightsLevel(n) {
  const v = Number(n);
  if (!Number.isInteger(v) || v < 0) return 0;
  if (v > 7) return 1;
  if (v === 0 || v === 1) return v;
  return v <= 3 ? 3 : 7;
}

export const rightsName = (n) => RIGHTS.find(([v]) => v === rightsLevel(n))[1];

// Grant rows [{kind: 'group'|'person', id, rights}] -> the payload members,
// always complete: "rule" "UPDATE" replaces every grant of the rule.
export function grantsPayload(grants) {
  const groupsRights = {};
  const peopleRights = {};
  for (const g of grants) (g.kind === 'group' ? groupsRights : peopleRights)[String(g.id)] = rightsLevel(g.rights);
  return { groupsRights, peopleRights };
}

// The rule's grants as rows of the editor.
export function grantRows(rule) {
  return [
    ...(rule?.groupsRights || []).map((g) => ({ kind: 'group', id: g.id, label: `Group ${g.name}`, rights: rightsLevel(g.rights) })),
    ...(rule?.peopleRights || []).map((p) => ({ kind: 'person', id: p.id, label: fullName(p), rights: rightsLevel(p.rights) })),
  ];
}

// How many objects of the page's synced state (replay.js: rules by uuid,
// objects by uuid) are in the rule named ruleName and in no other rule it
// can see; null when the state does not know the rule.
export function orphanCount(ruleName, state) {
  const uuid = Object.entries(state?.rules || {}).find(([, r]) => r.name === ruleName)?.[0];
  if (!uuid) return null;
  let n = 0;
  for (const o of state.objects?.values() || []) if (o.rules.length === 1 && o.rules[0] === uuid) n += 1;
  return n;
}

// The sentence the deletion is confirmed with.
export function deleteQuestion(ruleName, count) {
  const known = count === null || count === undefined ? ''
    : ` This page has synced ${count} ${count === 1 ? 'file' : 'files'} of it that ${count === 1 ? 'is' : 'are'} in no other rule it can see.`;
  return `Delete the rule “${ruleName}”?${known} Objects that are in no other rule are deleted with it.`;
}

function rightsSelect(grant) {
  const select = h('select', { 'aria-label': `Rights of ${grant.label}` },
    RIGHTS.map(([v, name]) => h('option', { value: String(v) }, name)));
  select.value = String(grant.rights);
  select.addEventListener('change', () => { grant.rights = Number(select.value); });
  return select;
}

export default {
  path: 'rules',
  title: 'Rules',
  admin: true,
  render({ session, root, syncer }) {
    const editor = h('div');
    const list = h('div');
    let openId = null;
    const newButton = h('button', { type: 'button', onclick: () => edit(null) }, 'New rule');
    const closeEditor = () => {
      openId = null;
      editor.replaceChildren();
      newButton.focus();
    };

    // rule: null for a new one, else the answer of "rule" "RETRIEVE" {id}.
    function edit(rule) {
      openId = rule?.id ?? null;
      const grants = grantRows(rule);
      const name = h('input', { type: 'text', value: rule?.name || '', autocomplete: 'off', oninput: () => clearError(section) });
      const grantBox = h('div');
      const groupSelect = h('select');
      const addGroupBox = h('div', { class: 'add-group' });
      const title = rule ? `Rule “${rule.name}”` : 'New rule';
      const section = h('section', { class: 'editor', 'aria-label': title });

      // where: the part of the editor the grant was added from, for the error.
      const add = (grant, where) => {
        clearError(where);
        if (grants.some((g) => g.kind === grant.kind && g.id === grant.id)) {
          showError(where, `${grant.label} already has rights in this rule`);
          return;
        }
        grants.push(grant);
        drawGrants();
      };
      function drawGrants() {
        grantBox.replaceChildren(grants.length
          ? listTable(['Granted to', 'Rights'], grants, (g) => [g.label, h('div', { class: 'buttons' }, rightsSelect(g),
            h('button', { type: 'button', 'aria-label': `Remove ${g.label}`,
              onclick: () => { grants.splice(grants.indexOf(g), 1); drawGrants(); } }, 'Remove'))])
          : h('p', null, 'Nobody has rights in this rule yet.'));
      }
      drawGrants();

      session.request('group', 'RETRIEVE', { list: true }).then((answer) => {
        const groups = (answer?.groups || []).sort((a, b) => a.name.localeCompare(b.name));
        if (!groups.length) {
          addGroupBox.replaceChildren(h('p', null, 'There are no groups.'));
          return;
        }
        groupSelect.replaceChildren(...groups.map((g) => h('option', { value: String(g.id) }, g.name)));
        addGroupBox.replaceChildren(field('Group', groupSelect), h('button', { type: 'button', onclick: () => {
          const g = groups.find((x) => String(x.id) === groupSelect.value);
          if (g) add({ kind: 'group', id: g.id, label: `Group ${g.name}`, rights: 1 }, addGroupBox);
        } }, 'Add group'));
      }, (err) => showError(addGroupBox, err));

      // Grants of deactivated people are neither listed nor kept by the server's rule editing.
      const picker = personPicker(session, { label: 'Find a person to add', pickText: 'Add', activeOnly: true,
        onPick: (p) => add({ kind: 'person', id: p.id, label: fullName(p), rights: 1 }, picker) });

      const save = h('button', { type: 'button', onclick: () => {
        clearError(section);
        const ruleName = name.value.trim();
        if (!ruleName) {
          showError(section, 'Name is missing');
          name.focus();
          return;
        }
        const payload = { name: ruleName, ...grantsPayload(grants) };
        const sent = rule
          ? session.request('rule', 'UPDATE', { id: rule.id, ...payload })
          : session.request('rule', 'CREATE', payload);
        busy(save, sent.then(() => { closeEditor(); load(); }, (err) => showError(section, err)));
      } }, 'Save');

      section.append(h('h2', null, title), field('Name', name), h('h3', null, 'Rights'), grantBox,
        h('p', { class: 'hint' }, 'Deactivated people are not listed; saving removes their rights in this rule.'),
        addGroupBox,
        picker,
        h('div', { class: 'buttons' }, save, h('button', { type: 'button', onclick: closeEditor }, 'Cancel')));
      editor.replaceChildren(section);
      name.focus();
    }

    async function open(id, cell) {
      clearError(cell);
      try {
        const rule = (await session.request('rule', 'RETRIEVE', { id }))?.rules?.[0];
        if (!rule) throw new Error('the rule no longer exists');
        edit(rule);
      } catch (err) {
        showError(cell, err);
      }
    }

    async function remove(rule, cell) {
      clearError(cell);
      // The Files view's synced state, when app.js shares its syncer.
      const state = syncer?.loaded ? syncer.state : null;
      const count = orphanCount(rule.name, state);
      if (!(await confirmDialog(deleteQuestion(rule.name, count)))) return;
      try {
        await session.request('rule', 'DELETE', { id: rule.id });
        if (openId === rule.id) closeEditor();
        load();
      } catch (err) {
        showError(cell, err);
      }
    }

    async function load() {
      let rules;
      try {
        rules = (await session.request('rule', 'RETRIEVE', { list: true }))?.rules || [];
      } catch (err) {
        showError(list, err);
        return;
      }
      rules.sort((a, b) => a.name.localeCompare(b.name));
      list.replaceChildren(rules.length
        ? listTable(['Name', 'Groups', 'People', 'Actions'], rules, (r) => {
          const cell = h('div', { class: 'buttons' });
          cell.append(
            h('button', { type: 'button', 'aria-label': `Edit ${r.name}`, onclick: (ev) => busy(ev.currentTarget, open(r.id, cell)) }, 'Edit'),
            h('button', { type: 'button', 'aria-label': `Delete ${r.name}`, onclick: (ev) => busy(ev.currentTarget, remove(r, cell)) }, 'Delete'));
          return [r.name, String(r.groupsCount ?? 0), String(r.peopleCount ?? 0), cell];
        })
        : h('p', null, 'No rules yet.'));
    }

    root.append(h('div', { class: 'toolbar' }, newButton), editor, list);
    load();
  },
};
