// The console: boot, login, header and navigation, and the views addressed by the URL's fragment.

import { h, errorText, confirmDialog } from './lib/ui.js';
import { Session, isRefusal, socketUrl } from './lib/session.js';
import * as store from './lib/store.js';
import { Syncer } from './lib/syncer.js';
import register from './views/register.js';
import files from './views/files.js';
import people from './views/people.js';
import groups from './views/groups.js';
import rules from './views/rules.js';
import devices from './views/devices.js';
import settings from './views/settings.js';
import log from './views/log.js';
import system from './views/system.js';

// In nav order.
const VIEWS = [files, people, groups, rules, devices, settings, log, system];
const DEFAULT_PATH = 'files';

const STATE_WORDS = {
  connecting: 'Connecting…',
  online: 'Online',
  reconnecting: 'Reconnecting…',
  offline: 'Offline',
};

const el = {
  title: document.getElementById('server-title'),
  nav: document.getElementById('nav'),
  badge: document.getElementById('state'),
  forget: document.getElementById('forget'),
  main: document.getElementById('view'),
};

const app = {
  mode: 'boot',        // 'register' | 'connecting' | 'app' | 'refused'
  device: null,
  session: null,
  syncer: null,
  cleanup: null,
  renderNr: 0,
};

function setBadge(state) {
  el.badge.textContent = STATE_WORDS[state] || '';
  el.badge.dataset.state = state;
}

function setTitle(text) {
  el.title.textContent = text || 'Duvaza Server';
  document.title = text ? `${text} – Duvaza console` : 'Duvaza console';
}

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const q = raw.indexOf('?');
  const path = (q < 0 ? raw : raw.slice(0, q)) || DEFAULT_PATH;
  return { path, params: new URLSearchParams(q < 0 ? '' : raw.slice(q + 1)) };
}

function navigate(hash) {
  const target = hash.startsWith('#') ? hash : `#/${hash.replace(/^\//, '')}`;
  if (location.hash === target) route();
  else location.hash = target;
}

async function leaveView() {
  const cleanup = app.cleanup;
  app.cleanup = null;
  if (typeof cleanup === 'function') {
    try {
      cleanup();
    } catch (err) {
      console.error(err);
    }
  }
}

// Shows a view module in <main>; ctx gets the extra fields given.
async function show(view, extra = {}) {
  await leaveView();
  const nr = ++app.renderNr;
  // The view's <h1> is its title; the view fills the rest.
  const root = h('section', { class: `view view-${view.path}` }, h('h1', { tabindex: -1 }, view.title));
  el.main.replaceChildren(root);
  const ctx = { session: app.session, root, params: new URLSearchParams(), navigate, ...extra };
  try {
    const cleanup = await view.render(ctx);
    if (nr !== app.renderNr) {
      if (typeof cleanup === 'function') cleanup();
      return;
    }
    app.cleanup = cleanup;
  } catch (err) {
    if (nr !== app.renderNr) return;
    root.append(h('p', { class: 'error', role: 'alert' }, `This page could not be shown: ${errorText(err)}`));
  }
  if (nr === app.renderNr) focusHeading(root);
}

function focusHeading(root) {
  const h1 = root.querySelector('h1');
  if (!h1) return;
  if (!h1.hasAttribute('tabindex')) h1.setAttribute('tabindex', '-1');
  if (!root.contains(document.activeElement) || document.activeElement === document.body) h1.focus();
}

function buildNav() {
  const admin = Boolean(app.session?.admin);
  const links = VIEWS.filter((v) => admin || !v.admin)
    .map((v) => h('li', null, h('a', { href: `#/${v.path}`, 'data-path': v.path }, v.title)));
  el.nav.replaceChildren(h('ul', null, links));
  el.nav.hidden = false;
}

function markNav(path) {
  for (const a of el.nav.querySelectorAll('a[data-path]')) {
    if (a.dataset.path === path) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

async function route() {
  if (app.mode !== 'app') return;
  if (!location.hash) history.replaceState(null, '', `#/${DEFAULT_PATH}`);
  const { path, params } = parseHash();
  const view = VIEWS.find((v) => v.path === path);
  markNav(path);
  if (!view) {
    await show({
      path: 'missing',
      title: 'Not found',
      render: ({ root }) => root.append(
        h('p', null, 'There is no such page. ', h('a', { href: '#/files' }, 'Go to the files.'))),
    });
    return;
  }
  if (view.admin && !app.session.admin) {
    await show({
      path: view.path,
      title: view.title,
      render: ({ root }) => root.append(h('p', { role: 'alert' }, 'This page is for administrators.')),
    });
    return;
  }
  await show(view, { params, syncer: app.syncer });
}

// ---- register, login, refusal ----

async function showRegister(notice) {
  app.mode = 'register';
  el.nav.hidden = true;
  el.nav.replaceChildren();
  el.forget.hidden = true;
  setBadge('');   // nothing is connected before a device is registered
  setTitle('');
  await show(register, { register: registerDevice, notice });
}

async function registerDevice(decoded) {
  const session = newSession();
  await session.connect();
  let answer;
  try {
    answer = await session.register(decoded.uuid, decoded.token);
  } catch (err) {
    session.close();
    throw err;
  }
  session.close();
  const device = { uuid: decoded.uuid, secret: answer.secret, title: answer.name, personUuid: answer.personUuid };
  await store.saveDevice(device);
  // Registered: from here on like every visit (a failed first login is retried like any other).
  start(device);
}

function newSession() {
  if (app.session) app.session.close();
  const session = new Session({ url: socketUrl() });
  app.session = session;
  session.on('state', (state) => {
    if (app.session === session) setBadge(state);
  });
  session.on('loginRefused', (err) => {
    if (app.session === session) showRefused(err);
  });
  session.on('online', () => {
    if (app.session !== session) return;
    if (app.mode !== 'app') enterApp();
    else app.syncer?.sync().catch(() => {});
  });
  session.on('syncUpdate', () => {
    if (app.session === session) app.syncer?.sync().catch(() => {});
  });
  return session;
}

async function login(session) {
  try {
    await session.login(app.device.uuid, app.device.secret);
  } catch (err) {
    if (isRefusal(err)) {
      session.close();
      showRefused(err);
      return;
    }
    throw err;
  }
}

async function start(device) {
  app.mode = 'connecting';
  app.device = device;
  setTitle(device.title);
  el.forget.hidden = false;
  const session = newSession();
  await show({
    path: 'connecting',
    title: 'Connecting…',
    render: ({ root }) => root.append(h('p', { role: 'status' }, 'Logging in to the server.')),
  });
  try {
    await session.connect();
    await login(session);
  } catch (err) {
    if (app.session !== session || app.mode !== 'connecting') return;
    // The server cannot be reached: keep trying; the first login shows the console.
    el.main.querySelector('p').textContent = `Cannot reach the server (${errorText(err)}); trying again…`;
    session.keepTrying(device.uuid, device.secret);
  }
}

function enterApp() {
  app.mode = 'app';
  el.forget.hidden = false;
  if (!app.syncer || app.syncer.session !== app.session) app.syncer = new Syncer({ session: app.session });
  const syncer = app.syncer;
  buildNav();
  syncer.clock.measure().catch(() => {}).finally(() => syncer.sync().catch(() => {}));
  route();
}

async function showRefused(err) {
  app.mode = 'refused';
  el.nav.hidden = true;
  el.forget.hidden = true;   // offered in the page itself
  setBadge('offline');
  const forget = h('button', { type: 'button', onclick: () => forgetDevice(false) }, 'Forget this device');
  const retry = h('button', { type: 'button', onclick: () => start(app.device) }, 'Try again');
  await show({
    path: 'refused',
    title: 'Login refused',
    render: ({ root }) => root.append(
      h('p', { class: 'error', role: 'alert' }, errorText(err)),
      h('p', null, 'If this device has been removed, forget it here and register it again with a new connection string.'),
      h('div', { class: 'buttons' }, forget, retry)),
  });
}

async function forgetDevice(ask) {
  if (ask && !(await confirmDialog('Forget this device? This browser then needs a new connection string to log in again.'))) return;
  app.session?.close();
  app.session = null;
  app.syncer = null;
  app.device = null;
  try {
    await store.forgetDevice();
  } catch (err) {
    showRegister(`The local data could not be removed: ${errorText(err)}`);
    return;
  }
  showRegister();
}

// ---- boot ----

el.forget.addEventListener('click', () => forgetDevice(app.mode === 'app' || app.mode === 'connecting'));
window.addEventListener('hashchange', () => route());

(async () => {
  let device = null;
  try {
    device = await store.getDevice();
  } catch (err) {
    el.main.replaceChildren(h('h1', null, 'Cannot start'), h('p', { class: 'error', role: 'alert' }, errorText(err)));
    return;
  }
  if (device) start(device);
  else showRegister();
})();
