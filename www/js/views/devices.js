// "Devices": a person's client devices, new devices and their connection strings.

import { h, showError, clearError, busy, field, formatDate, confirmDialog } from '../lib/ui.js';
import { encodeConnectionString } from '../lib/connstring.js';
import { personPicker, fullName, listTable } from './people.js';

export const MAX_DAYS = 3650;

// The members of a device's connection string, from the answer of
// "client" "RETRIEVE" and one of its clients.
export function connectionFields(listing, client) {
  return {
    fingerprint: listing.fingerprint,
    selfSigned: listing.selfSigned,
    token: client.token,
    uuid: client.uuid,
    url: `${listing.hostname}:${listing.port}`,
  };
}

// Whether a device has registered, still may, or no longer can.
export function deviceState(client, nowSeconds) {
  if (!client.token) return { text: 'registered', waiting: false };
  const until = Number(client.tokenValid) || 0;
  if (until > nowSeconds) return { text: `waiting for registration until ${formatDate(until)}`, waiting: true };
  return { text: `registration expired on ${formatDate(until)}`, waiting: false };
}

// Words for a wrong number of days, or '' for a good one.
export function badDays(text) {
  const t = String(text).trim();
  if (!/^\d+$/.test(t) || Number(t) < 1 || Number(t) > MAX_DAYS) {
    return `Days valid must be a whole number from 1 to ${MAX_DAYS}`;
  }
  return '';
}

function connectionPanel(deviceName, text) {
  const box = h('textarea', { readonly: true, rows: 5, spellcheck: 'false' });
  box.value = text;
  const status = h('span', { role: 'status' });
  const copy = h('button', { type: 'button', onclick: async () => {
    try {
      await navigator.clipboard.writeText(text);
      status.textContent = 'Copied.';
    } catch {
      box.focus();
      box.select();
      let copied = false;
      try {
        copied = document.execCommand('copy');
      } catch { /* no copy command: the text stays selected */ }
      status.textContent = copied ? 'Copied.' : 'The text is selected: copy it with Ctrl+C.';
    }
  } }, 'Copy');
  const image = h('img', { alt: 'Connection string QR code', class: 'qr' });
  const section = h('section', { class: 'connection', 'aria-label': `Registration of ${deviceName}` },
    h('h3', null, `Connection string of “${deviceName}”`),
    h('p', null, 'Paste it into the client application or scan the code; it registers one device once.'),
    field('Connection string', box), h('div', { class: 'buttons' }, copy, status), image);
  // The encoder is loaded with the first code drawn, not with every page.
  import('../../vendor/qrcode.js').then(({ default: qrcode }) => {
    const qr = qrcode(0, 'M');
    qr.addData(text);
    qr.make();
    image.src = qr.createDataURL(4);
  }).catch((err) => showError(section, err));
  return section;
}

function pickPerson(session, root, navigate) {
  root.append(h('p', null, 'Whose devices? Search for the person.'),
    personPicker(session, { label: 'Search', pickText: 'Show devices',
      onPick: (p) => navigate(`#/devices?person=${p.id}`) }));
}

export default {
  path: 'devices',
  title: 'Devices',
  admin: true,
  async render({ session, root, params, navigate }) {
    const personId = Number(params.get('person'));
    if (!Number.isSafeInteger(personId) || personId <= 0) {
      pickPerson(session, root, navigate);
      return;
    }
    const heading = h('h2', null, 'Devices');
    const panel = h('div');
    const list = h('div');
    const name = h('input', { type: 'text', autocomplete: 'off' });
    const days = h('input', { type: 'number', min: 1, max: MAX_DAYS, step: 1, value: '7' });
    const create = h('button', { type: 'submit' }, 'Create');
    const form = h('form', { class: 'editor', 'aria-label': 'New device', hidden: true, novalidate: true },
      h('h3', null, 'New device'), field('Name', name), field('Days valid', days),
      h('div', { class: 'buttons' }, create, h('button', { type: 'button', onclick: () => { form.hidden = true; } }, 'Cancel')));
    let listing = null;

    const show = (client) => {
      panel.replaceChildren(connectionPanel(client.name, encodeConnectionString(connectionFields(listing, client))));
      panel.querySelector('textarea').focus();
    };

    async function load() {
      try {
        listing = await session.request('client', 'RETRIEVE', { personId });
      } catch (err) {
        showError(list, err);
        return null;
      }
      const clients = (listing?.clients || []).sort((a, b) => a.name.localeCompare(b.name));
      const now = Date.now() / 1000;
      list.replaceChildren(clients.length
        ? listTable(['Name', 'State', 'Last connection', 'Actions'], clients, (c) => {
          const state = deviceState(c, now);
          const cell = h('div', { class: 'buttons' },
            state.waiting ? h('button', { type: 'button', 'aria-label': `Show registration of ${c.name}`,
              onclick: () => show(c) }, 'Show registration') : null,
            h('button', { type: 'button', 'aria-label': `Delete ${c.name}`,
              onclick: (ev) => busy(ev.currentTarget, remove(c, cell)) }, 'Delete'));
          const own = c.uuid === session.clientUuid ? ' (this browser)' : '';
          return [c.name + own, state.text, formatDate(c.connectDate) || 'never', cell];
        })
        : h('p', null, 'No devices yet.'));
      return clients;
    }

    async function remove(client, cell) {
      clearError(cell);
      const own = client.uuid === session.clientUuid ? ' This is the device of this browser: the console will lose its session.' : '';
      if (!(await confirmDialog(`Delete the device “${client.name}”? It can no longer log in.${own}`))) return;
      try {
        await session.request('client', 'DELETE', { id: client.id });
        panel.replaceChildren();
        await load();
      } catch (err) {
        showError(cell, err);
      }
    }

    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      clearError(form);
      const deviceName = name.value.trim();
      const problem = !deviceName ? 'Name is missing'
        : listing?.clients?.some((c) => c.name === deviceName) ? 'This person already has a device with this name'
          : badDays(days.value);
      if (problem) {
        showError(form, problem);
        return;
      }
      busy(create, (async () => {
        try {
          await session.request('client', 'CREATE', { personId, name: deviceName, validFor: Number(days.value) });
        } catch (err) {
          showError(form, err);
          return;
        }
        const clients = await load();
        const made = clients?.find((c) => c.name === deviceName && c.token);
        form.hidden = true;
        name.value = '';
        if (made) show(made);
      })());
    });

    root.append(heading, h('p', null, h('a', { href: '#/devices' }, 'Other person')));
    try {
      const person = (await session.request('person', 'RETRIEVE', { id: personId }))?.people?.[0];
      if (!person) {
        showError(root, 'There is no person with this number.');
        return;
      }
      heading.textContent = `Devices of ${fullName(person)}`;
    } catch (err) {
      showError(root, err);
      return;
    }
    root.append(
      h('div', { class: 'toolbar' }, h('button', { type: 'button', onclick: () => { form.hidden = false; name.focus(); } }, 'New device')),
      form, panel, list);
    await load();
  },
};
