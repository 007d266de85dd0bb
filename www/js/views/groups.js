// "Groups": named sets of people that rules grant rights to.

import { h, showError, clearError, busy, field, confirmDialog } from '../lib/ui.js';
import { personPicker, fullName, listTable } from './people.js';

// A form with one text box; submit(value) runs when the trimmed value is not empty.
function nameForm({ title, label = 'Name', value = '', button, submit, cancel }) {
  const input = h('input', { type: 'text', value, autocomplete: 'off' });
  const save = h('button', { type: 'submit' }, button);
  const form = h('form', { class: 'editor', 'aria-label': title },
    title ? h('h2', null, title) : null, field(label, input),
    h('div', { class: 'buttons' }, save, cancel ? h('button', { type: 'button', onclick: cancel }, 'Cancel') : null));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    clearError(form);
    const name = input.value.trim();
    if (!name) {
      showError(form, `${label} is missing`);
      return;
    }
    busy(save, submit(name).catch((err) => showError(form, err)));
  });
  return form;
}

export default {
  path: 'groups',
  title: 'Groups',
  admin: true,
  render({ session, root }) {
    const editor = h('div');
    const list = h('div');
    let openId = null;
    const newButton = h('button', { type: 'button', onclick: () => newGroup() }, 'New group');
    const closeEditor = () => {
      openId = null;
      editor.replaceChildren();
      newButton.focus();
    };

    // where: the container for the error of reading the group; focus: what
    // gets the keyboard focus in the editor.
    async function openGroup(id, where = list, focus = 'h2') {
      let group;
      try {
        group = (await session.request('group', 'RETRIEVE', { id }))?.groups?.[0];
        if (!group) throw new Error('the group no longer exists');
      } catch (err) {
        showError(where, err);
        return;
      }
      openId = id;
      const members = group.members || [];
      const memberBox = h('div', { class: 'members' });
      const change = async (payload) => {
        clearError(memberBox);
        try {
          await session.request('group', 'UPDATE', { id, ...payload });
        } catch (err) {
          showError(memberBox, err);
          return;
        }
        await openGroup(id, memberBox, 'form.picker input');
        load();
      };
      memberBox.append(
        h('h3', null, `Members (${members.length})`),
        members.length
          ? listTable(['Forename', 'Surname', 'Actions'], members, (m) => [m.forename, m.surname,
            h('button', { type: 'button', 'aria-label': `Remove ${fullName(m)}`,
              onclick: (ev) => busy(ev.currentTarget, change({ memberIdsRemove: [m.id] })) }, 'Remove')])
          : h('p', null, 'No members yet.'),
        personPicker(session, {
          label: 'Find a person to add',
          pickText: 'Add',
          onPick: (p) => (members.some((m) => m.id === p.id)
            ? showError(memberBox, `${fullName(p)} is already a member`)
            : change({ memberIdsAdd: [p.id] })),
        }));
      editor.replaceChildren(h('section', { class: 'editor', 'aria-label': `Group ${group.name}` },
        h('h2', { tabindex: -1 }, `Group “${group.name}”`),
        nameForm({ button: 'Rename', value: group.name,
          submit: (name) => session.request('group', 'UPDATE', { id, name }).then(() => { openGroup(id, list, 'form.editor input'); load(); }) }),
        memberBox,
        h('button', { type: 'button', onclick: closeEditor }, 'Close')));
      editor.querySelector(focus)?.focus();
    }

    function newGroup() {
      const form = nameForm({ title: 'New group', button: 'Create', cancel: closeEditor,
        submit: async (name) => {
          const answer = await session.request('group', 'CREATE', { name, memberIdsAdd: [] });
          load();
          if (answer?.id) await openGroup(answer.id, list, 'form.picker input');
        } });
      editor.replaceChildren(form);
      form.querySelector('input').focus();
    }

    async function remove(group, cell) {
      clearError(cell);
      if (!(await confirmDialog(`Delete the group “${group.name}”? Its members lose the rights they have only through it.`))) return;
      try {
        await session.request('group', 'DELETE', { id: group.id });
        if (openId === group.id) closeEditor();
        load();
      } catch (err) {
        showError(cell, err);
      }
    }

    async function load() {
      let groups;
      try {
        groups = (await session.request('group', 'RETRIEVE', { list: true }))?.groups || [];
      } catch (err) {
        showError(list, err);
        return;
      }
      groups.sort((a, b) => a.name.localeCompare(b.name));
      list.replaceChildren(groups.length
        ? listTable(['Name', 'Members', 'Actions'], groups, (g) => {
          const cell = h('div', { class: 'buttons' },
            h('button', { type: 'button', 'aria-label': `Edit ${g.name}`, onclick: (ev) => busy(ev.currentTarget, openGroup(g.id, cell)) }, 'Edit'),
            h('button', { type: 'button', 'aria-label': `Delete ${g.name}`,
              onclick: (ev) => busy(ev.currentTarget, remove(g, cell)) }, 'Delete'));
          return [g.name, String(g.memberCount ?? 0), cell];
        })
        : h('p', null, 'No groups yet.'));
    }

    root.append(h('div', { class: 'toolbar' }, newButton), editor, list);
    load();
  },
};
