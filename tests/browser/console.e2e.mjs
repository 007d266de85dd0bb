// End-to-end tests of the browser console in Debian's chromium.
//
// tests/browser_e2e/console_browser_test.cpp starts a server with a fresh
// database whose setup assistant has just created the first administrator,
// and runs this script with:
//   DURIDA_CONSOLE_URL         https://localhost:PORT/ (the console)
//   DURIDA_CONNECTION_STRING   the first administrator's connection string
//                              (not registered yet)
//   DURIDA_SCREENSHOTS         folder for the screenshots of every page and of
//                              the page at a failing step (optional)
//   DURIDA_CHROMIUM            the browser (default /usr/bin/chromium)
// By hand against a server of one's own, with those variables set:
// node tests/browser/console.e2e.mjs (it creates people, a group, a rule and
// a file there). The steps run in order and build on each other; a step
// whose prerequisites failed is skipped. Exit status 0 when every step passed.
import { Buffer } from 'node:buffer';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const BASE = process.env.DURIDA_CONSOLE_URL;
const ADMIN_STRING = process.env.DURIDA_CONNECTION_STRING;
const SHOTS = process.env.DURIDA_SCREENSHOTS || '';
if (!BASE || !ADMIN_STRING) {
  console.error('set DURIDA_CONSOLE_URL and DURIDA_CONNECTION_STRING');
  process.exit(2);
}
const TIMEOUT = 20_000;
const VIEWPORT = { width: 1280, height: 800 };
const ADMIN_NAME = 'Vurarod Zivev';   // the setup assistant's default
// The surname holds "sync": the server's log search finds her logins when
// the page asks for the source "sync", and the page must leave them out.
const PERSON = { forename: 'Pia', surname: 'Synclair' };
const PERSON_NAME = `${PERSON.forename} ${PERSON.surname}`;
const GROUP = 'Editors';
const RULE = 'Projects';
const RIGHTS_ALL = 'Read, write and add files';
const FILE_NAME = 'quarterly-notes.txt';
const ADMIN_VIEWS = ['People', 'Groups', 'Rules', 'Devices', 'Settings', 'Log', 'System'];

// Text content of about the given size, different on every call.
const content = (bytes) => Buffer.from(randomBytes(Math.ceil(bytes * 3 / 4)).toString('base64').slice(0, bytes)
  .replace(/(.{76})/g, '$1\n'));
const VERSION_1 = content(1_500_000);
const VERSION_2 = content(2_600_000);
const VERSION_STALE = content(200_000);

// ---------------------------------------------------------------------------
// A tiny runner: ordered steps with prerequisites, a report per step.

const steps = [];
const results = new Map();
let focus = null;          // the page a failure report describes
const pageErrors = new Map();

function step(name, fn, needs = []) {
  steps.push({ name, fn, needs });
}

class Check extends Error {}
function check(cond, message) {
  if (!cond) throw new Check(message);
}

async function describePage(page) {
  if (!page) return '';
  if (page.isClosed()) return '  (the page is closed)';
  const lines = [`  page: ${page.url()}`];
  try {
    const h1 = await page.locator('h1').allInnerTexts();
    lines.push(`  h1: ${JSON.stringify(h1)}`);
    const alerts = await page.getByRole('alert').allInnerTexts();
    if (alerts.length) lines.push(`  alerts: ${JSON.stringify(alerts)}`);
    const text = (await page.locator('body').innerText({ timeout: 2000 })).replace(/\s+\n/g, '\n').trim();
    lines.push(`  text: ${JSON.stringify(text.length > 900 ? `${text.slice(0, 900)}…` : text)}`);
  } catch (err) {
    lines.push(`  (cannot read the page: ${err.message.split('\n')[0]})`);
  }
  const errors = pageErrors.get(page) || [];
  if (errors.length) lines.push(`  errors in the page: ${JSON.stringify(errors.slice(-5))}`);
  return lines.join('\n');
}

// The text of every page that had its picture taken, for the last step.
const pageTexts = [];

async function shoot(page, name) {
  if (!page || page.isClosed()) return '';
  if (!name.startsWith('failed-')) pageTexts.push({ name, text: await page.locator('body').innerText() });
  if (!SHOTS) return '';
  const path = join(SHOTS, `${name}.png`);
  await page.screenshot({ path, timeout: 10_000 });
  return path;
}

async function run() {
  if (SHOTS) {
    mkdirSync(SHOTS, { recursive: true });
    for (const f of readdirSync(SHOTS)) if (/^failed-.*\.png$/.test(f)) rmSync(join(SHOTS, f));
  }
  let n = 0;
  for (const s of steps) {
    n += 1;
    const missing = s.needs.filter((x) => results.get(x) !== 'pass');
    if (missing.length) {
      results.set(s.name, 'skip');
      console.log(`SKIP ${n} ${s.name} (needs: ${missing.join(', ')})`);
      continue;
    }
    const started = Date.now();
    focus = null;
    try {
      await s.fn();
      results.set(s.name, 'pass');
      console.log(`PASS ${n} ${s.name} (${Date.now() - started} ms)`);
    } catch (err) {
      results.set(s.name, 'fail');
      const message = err instanceof Check ? err.message : (err.stack || String(err)).split('\n').slice(0, 6).join('\n');
      console.log(`FAIL ${n} ${s.name} (${Date.now() - started} ms)\n  ${message.replace(/\n/g, '\n  ')}`);
      const described = await describePage(focus);
      if (described) console.log(described);
      try {
        const path = await shoot(focus, `failed-${String(n).padStart(2, '0')}`);
        if (path) console.log(`  screenshot: ${path}`);
      } catch (e) {
        console.log(`  (no screenshot: ${e.message.split('\n')[0]})`);
      }
    }
  }
  const counts = { pass: 0, fail: 0, skip: 0 };
  for (const r of results.values()) counts[r] += 1;
  console.log(`${counts.pass} passed, ${counts.fail} failed, ${counts.skip} skipped`);
  return counts.fail === 0 && counts.skip === 0;
}

// ---------------------------------------------------------------------------
// Pages, their WebSocket traffic, and what the tests look for.

let browser;
const contexts = [];

async function newContext() {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: VIEWPORT, acceptDownloads: true });
  context.setDefaultTimeout(TIMEOUT);
  // Every value a progress bar takes, whether it stays on screen or not.
  await context.addInitScript(() => {
    window.__progress = [];
    const note = (el) => {
      if (el.nodeType === 1 && el.getAttribute('role') === 'progressbar') window.__progress.push(el.getAttribute('aria-valuenow'));
    };
    new MutationObserver((records) => {
      for (const r of records) {
        note(r.target);
        for (const added of r.addedNodes) {
          note(added);
          if (added.querySelectorAll) added.querySelectorAll('[role=progressbar]').forEach(note);
        }
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'] });
  });
  contexts.push(context);
  return context;
}

// A page whose WebSocket runs through the test: the messages are recorded,
// pushes can be held back, and the test can close the socket from the
// page's side.
async function newPage(context) {
  const page = await context.newPage();
  const errors = [];
  pageErrors.set(page, errors);
  page.on('pageerror', (err) => errors.push(err.message));
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  const tap = { sent: [], received: [], pushes: 0, held: 0, holdPushes: false, refuse: 0, routes: [] };
  await page.routeWebSocket((url) => url.pathname === '/ws', (ws) => {
    if (tap.refuse > 0) {
      tap.refuse -= 1;
      ws.close({ code: 1011, reason: 'refused by the test' });
      return;
    }
    const server = ws.connectToServer();
    tap.routes.push(ws);
    ws.onMessage((m) => {
      tap.sent.push(String(m));
      server.send(m);
    });
    server.onMessage((m) => {
      const text = String(m);
      if (/^\{"transactionNr":0,/.test(text)) {
        tap.pushes += 1;
        if (tap.holdPushes) {
          tap.held += 1;
          return;
        }
      }
      tap.received.push(text);
      ws.send(m);
    });
  });
  page.tap = tap;
  return page;
}

// The requests a page sent, as "resource ACTION", from message index `from` on.
function requestsSent(page, from = 0) {
  const out = [];
  for (const text of page.tap.sent.slice(from)) {
    try {
      for (const r of JSON.parse(text).requests || []) out.push({ name: `${r.ressource} ${r.action}`, payload: r.payload });
    } catch { /* not JSON: the page sent something else */ }
  }
  return out;
}

const link = (page, name) => page.getByRole('link', { name, exact: true });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const heading1 = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
const ruleSection = (page, rule) => page.locator('section').filter({ has: page.getByRole('heading', { level: 2, name: rule, exact: true }) });
const fileRow = (page, rule) => ruleSection(page, rule).getByRole('row').filter({ hasText: 'quarterly-notes' });

async function visible(locator, what, timeout = TIMEOUT) {
  try {
    await locator.first().waitFor({ state: 'visible', timeout });
  } catch {
    throw new Check(`not shown within ${timeout} ms: ${what}`);
  }
}

async function gone(locator, what, timeout = TIMEOUT) {
  try {
    await locator.first().waitFor({ state: 'hidden', timeout });
  } catch {
    throw new Check(`still shown after ${timeout} ms: ${what}`);
  }
}

async function until(fn, what, timeout = TIMEOUT) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Check(`${typeof what === 'function' ? what() : what} (waited ${timeout} ms)`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The person search of Groups and Rules: finds and adds one person.
async function addPerson(scope, search, name) {
  await scope.getByLabel('Find a person to add').fill(search);
  await button(scope, 'Find').click();
  await button(scope, `Add ${name}`).click();
}

async function createPerson(page, forename, surname) {
  await button(page, 'New person').click();
  const form = page.getByRole('form', { name: 'New person' });
  await form.getByLabel('Forename', { exact: true }).fill(forename);
  await form.getByLabel('Surname', { exact: true }).fill(surname);
  await button(form, 'Create').click();
  const row = page.getByRole('row').filter({ hasText: surname });
  await visible(row, `the row of ${forename} ${surname}`);
  return row;
}

async function openView(page, name) {
  await link(page, name).click();
  await visible(heading1(page, name), `the heading "${name}" after clicking the link "${name}"`);
}

// Decoded connection string; and one with another port, encoded the same way.
const decode = (s) => JSON.parse(Buffer.from(s, 'base64url').toString('utf8'));
function encode(record) {
  const b64 = Buffer.from(JSON.stringify(record)).toString('base64url');
  return b64 + '='.repeat((4 - (b64.length % 4)) % 4);
}

async function register(page, connectionString) {
  await page.goto(BASE);
  const box = page.getByLabel('Connection string', { exact: true });
  await visible(box, 'the text box "Connection string" of the register view');
  await box.fill(connectionString);
  await button(page, 'Register').click();
}

// Uploads through the file chooser that clicking `trigger` opens.
async function chooseFile(page, trigger, name, body) {
  const chooser = page.waitForEvent('filechooser', { timeout: TIMEOUT });
  await trigger.click();
  await (await chooser).setFiles({ name, mimeType: 'text/plain', buffer: body });
}

const progressValues = (page) => page.evaluate(() => window.__progress.slice());
const clearProgress = (page) => page.evaluate(() => { window.__progress.length = 0; });

// After an upload: a progress bar was shown, reached 100 and went away.
async function progressFinished(page, what) {
  await until(async () => (await progressValues(page)).includes('100'), `the progress bar of ${what} never reached 100`, 60_000);
  await until(() => page.evaluate(() => [...document.querySelectorAll('[role=progressbar]')]
    .every((e) => e.getAttribute('aria-valuenow') === '100' || !e.getClientRects().length)),
  `an unfinished progress bar is still shown after ${what}`);
}

// ---------------------------------------------------------------------------
// The steps.

let admin;          // the administrator's page (context 1)
let personA;        // the new person's pages (context 2, one device)
let personB;
let personContext;
let personString;
let cleanLogDays;
let adminPushes = 0;

step('the register view refuses a connection string for another port', async () => {
  const context = await newContext();
  admin = await newPage(context);
  focus = admin;
  await admin.goto(BASE);
  await visible(admin.getByLabel('Connection string', { exact: true }), 'the text box "Connection string"');
  await visible(button(admin, 'Register'), 'the button "Register"');
  await shoot(admin, 'register');

  const record = decode(ADMIN_STRING);
  const [host, port] = record.url.split(':');
  check(`https://${host}:${port}/` === BASE, `the administrator's string names ${record.url}, the page is ${BASE}`);
  const other = encode({ ...record, url: `${host}:${Number(port) === 65535 ? 1 : Number(port) + 1}` });
  const alertsBefore = await admin.getByRole('alert').allInnerTexts();
  await admin.getByLabel('Connection string', { exact: true }).fill(other);
  await button(admin, 'Register').click();
  let words = [];
  await until(async () => {
    words = (await admin.getByRole('alert').allInnerTexts()).filter((t) => t.trim() && !alertsBefore.includes(t));
    return words.length > 0;
  }, 'no message says why the string is refused');
  check(await admin.getByLabel('Connection string', { exact: true }).isVisible(), 'the register view went away');
  check(!(await link(admin, 'Files').isVisible()), 'the navigation is shown after a refused string');
  const registers = requestsSent(admin).filter((r) => r.name === 'auth REGISTER');
  check(registers.length === 0, `the string for another port was sent to this server: ${JSON.stringify(registers)}`);
});

step('the first administrator registers with the connection string', async () => {
  focus = admin;
  await admin.getByLabel('Connection string', { exact: true }).fill(ADMIN_STRING);
  await button(admin, 'Register').click();
  await visible(link(admin, 'Files'), 'the navigation after registering');
  for (const name of ADMIN_VIEWS) await visible(link(admin, name), `the administrator's nav link "${name}"`);
  await visible(button(admin, 'Forget this device'), 'the button "Forget this device"');
  check(!(await admin.getByLabel('Connection string', { exact: true }).isVisible()), 'the register view is still shown');
  const sent = requestsSent(admin).map((r) => r.name);
  check(sent.includes('auth REGISTER') && sent.includes('auth LOGIN'), `no registration and login were sent: ${sent.join(', ')}`);
}, ['the register view refuses a connection string for another port']);

step('a reload logs in again and shows the same view', async () => {
  focus = admin;
  await openView(admin, 'People');
  const before = admin.tap.sent.length;
  await admin.reload();
  await visible(heading1(admin, 'People'), 'the heading "People" after the reload');
  await visible(admin.getByRole('row').filter({ hasText: 'Vurarod' }), 'the administrator in the people table');
  check(admin.url().endsWith('#/people'), `the address changed to ${admin.url()}`);
  check(!(await admin.getByLabel('Connection string', { exact: true }).isVisible()), 'the register view is shown after the reload');
  const sent = requestsSent(admin, before).map((r) => r.name);
  check(sent.includes('auth LOGIN'), `no login after the reload: ${sent.join(', ')}`);
  check(!sent.includes('auth REGISTER'), 'the page registered again after the reload');
  await shoot(admin, 'people');
}, ['the first administrator registers with the connection string']);

step('the administrator creates a person', async () => {
  focus = admin;
  const row = await createPerson(admin, PERSON.forename, PERSON.surname);
  const cells = await row.first().getByRole('cell').allInnerTexts();
  check(cells[0] === PERSON.forename && cells[1] === PERSON.surname && cells[2] === 'yes' && cells[3] === 'no',
    `the new person's row: ${JSON.stringify(cells)}`);
}, ['a reload logs in again and shows the same view']);

step('the administrator creates a group with the person', async () => {
  focus = admin;
  await openView(admin, 'Groups');
  await button(admin, 'New group').click();
  const form = admin.getByRole('form', { name: 'New group' });
  await form.getByLabel('Name', { exact: true }).fill(GROUP);
  await button(form, 'Create').click();
  const editor = admin.getByRole('region', { name: `Group ${GROUP}` });
  await visible(editor, `the editor of the group ${GROUP}`);
  await addPerson(editor, PERSON.surname, PERSON_NAME);
  await visible(editor.getByRole('row').filter({ hasText: PERSON.surname }), `${PERSON_NAME} among the members`);
  const row = admin.getByRole('row').filter({ has: admin.getByRole('cell', { name: GROUP, exact: true }) });
  await until(async () => (await row.count()) === 1 && (await row.getByRole('cell').nth(1).innerText()) === '1',
    `the list does not show the group ${GROUP} with 1 member`);
  await shoot(admin, 'groups');
}, ['the administrator creates a person']);

step('the administrator creates a rule granting the group all rights', async () => {
  focus = admin;
  await openView(admin, 'Rules');
  await button(admin, 'New rule').click();
  const editor = admin.getByRole('region', { name: 'New rule' });
  await visible(editor, 'the editor of the new rule');
  await editor.getByLabel('Name', { exact: true }).fill(RULE);
  await editor.getByLabel('Group', { exact: true }).selectOption({ label: GROUP });
  await button(editor, 'Add group').click();
  await editor.getByLabel(`Rights of Group ${GROUP}`).selectOption({ label: RIGHTS_ALL });
  // The administrator too, to see the person's files arrive.
  await addPerson(editor, 'Zivev', ADMIN_NAME);
  await editor.getByLabel(`Rights of ${ADMIN_NAME}`).selectOption({ label: RIGHTS_ALL });
  await shoot(admin, 'rules');
  const before = admin.tap.sent.length;
  await button(editor, 'Save').click();
  await visible(admin.getByRole('row').filter({ hasText: RULE }), `the rule ${RULE} in the list`);
  const cells = await admin.getByRole('row').filter({ hasText: RULE }).first().getByRole('cell').allInnerTexts();
  check(cells[1] === '1' && cells[2] === '1', `the rule's row should count 1 group and 1 person: ${JSON.stringify(cells)}`);
  const create = requestsSent(admin, before).find((r) => r.name === 'rule CREATE');
  check(create && Object.values(create.payload.groupsRights).join() === '7' && Object.values(create.payload.peopleRights).join() === '7',
    `the rule was not created with rights 7: ${JSON.stringify(create)}`);
}, ['the administrator creates a group with the person']);

step('the administrator creates a device for the person', async () => {
  focus = admin;
  await openView(admin, 'People');
  await admin.getByRole('link', { name: `Devices of ${PERSON_NAME}` }).click();
  await visible(admin.getByRole('heading', { name: `Devices of ${PERSON_NAME}` }), `the devices of ${PERSON_NAME}`);
  await button(admin, 'New device').click();
  const form = admin.getByRole('form', { name: 'New device' });
  await form.getByLabel('Name', { exact: true }).fill('Laptop');
  await button(form, 'Create').click();
  const box = admin.getByLabel('Connection string', { exact: true });
  await visible(box, 'the connection string of the new device');
  check(!(await box.isEditable()), 'the connection string box is editable');
  await visible(admin.getByRole('img', { name: 'Connection string QR code' }), 'the QR code');
  await visible(button(admin, 'Copy'), 'the button "Copy"');
  personString = (await box.inputValue()).trim();
  const record = decode(personString);
  const expected = decode(ADMIN_STRING);
  check(JSON.stringify(Object.keys(record)) === '["fingerprint","selfSigned","token","uuid","url"]', `keys: ${Object.keys(record)}`);
  check(record.url === expected.url && record.fingerprint === expected.fingerprint && record.selfSigned === expected.selfSigned,
    `the device's string names another server: ${JSON.stringify(record)}`);
  check(record.token && record.token !== expected.token && record.uuid !== expected.uuid, 'the string is not the new device\'s');
  await shoot(admin, 'devices');
}, ['the administrator creates a rule granting the group all rights']);

step('the device registers in a second browser context; no administration', async () => {
  personContext = await newContext();
  personA = await newPage(personContext);
  focus = personA;
  await register(personA, personString);
  await visible(link(personA, 'Files'), 'the nav link "Files" for the person');
  await visible(ruleSection(personA, RULE), `the section of the rule ${RULE}`);
  for (const name of ADMIN_VIEWS) check(await link(personA, name).count() === 0, `a non-administrator sees the link "${name}"`);
  await visible(ruleSection(personA, RULE).getByRole('button', { name: 'New file' }), `the button "New file" in ${RULE}`);
}, ['the administrator creates a device for the person']);

step('the person uploads a file with "New file"', async () => {
  focus = admin;
  // The administrator watches the files to see the upload arrive.
  await openView(admin, 'Files');
  await visible(ruleSection(admin, RULE), `the section ${RULE} on the administrator's Files`);
  adminPushes = admin.tap.pushes;
  focus = personA;
  await clearProgress(personA);
  await chooseFile(personA, ruleSection(personA, RULE).getByRole('button', { name: 'New file' }), FILE_NAME, VERSION_1);
  await progressFinished(personA, 'the new file');
  check((await personA.getByRole('alert').count()) === 0, `an error after the upload: ${await personA.getByRole('alert').allInnerTexts()}`);
  await visible(fileRow(personA, RULE), `the row of ${FILE_NAME}`, 30_000);
}, ['the device registers in a second browser context; no administration']);

step('the administrator\'s page shows the new file after the push', async () => {
  focus = admin;
  await visible(fileRow(admin, RULE), `${FILE_NAME} on the administrator's page (no reload)`, 30_000);
  check(admin.tap.pushes > adminPushes, 'the file was listed without a push');
  await shoot(admin, 'files');
}, ['the person uploads a file with "New file"']);

step('"Upload new version" stores a second version; a stale page gets a conflict', async () => {
  // Page B of the same person lists version 1 and then hears nothing more.
  personB = await newPage(personContext);
  focus = personB;
  await personB.goto(BASE);
  await visible(fileRow(personB, RULE), `${FILE_NAME} on a second page of the person`);
  personB.tap.holdPushes = true;

  focus = personA;
  const row = fileRow(personA, RULE);
  const rowBefore = await row.first().innerText();
  await clearProgress(personA);
  await chooseFile(personA, row.first().getByRole('button', { name: /Upload new version/ }), FILE_NAME, VERSION_2);
  await progressFinished(personA, 'the new version');
  await until(async () => (await row.first().innerText()) !== rowBefore,
    `the row did not change after the new version: ${JSON.stringify(rowBefore)}`, 30_000);
  check((await personA.getByText('Conflict').count()) === 0, 'page A reports a conflict for its own new version');

  focus = personB;
  const uploadsBefore = personB.tap.sent.length;
  await chooseFile(personB, fileRow(personB, RULE).first().getByRole('button', { name: /Upload new version/ }), FILE_NAME, VERSION_STALE);
  await visible(personB.getByText('Conflict: someone else stored a newer version first'),
    `the conflict message (pushes held back: ${personB.tap.held}; requests since: ${requestsSent(personB, uploadsBefore).map((r) => r.name)})`, 30_000);
  personB.tap.holdPushes = false;
}, ['the person uploads a file with "New file"']);

step('"Download" returns the exact bytes of the newest version', async () => {
  focus = personA;
  const download = personA.waitForEvent('download', { timeout: TIMEOUT });
  await fileRow(personA, RULE).first().getByRole('link', { name: /Download/ }).click();
  const d = await download;
  const path = await d.path();
  const body = readFileSync(path);
  check(body.equals(VERSION_2), `the download has ${body.length} bytes, not the ${VERSION_2.length} of version 2`
    + (body.equals(VERSION_1) ? ' (it is version 1)' : body.equals(VERSION_STALE) ? ' (it is the refused stale version)' : ''));
  check(d.suggestedFilename().startsWith('quarterly-notes'), `the download is named ${d.suggestedFilename()}`);
}, ['"Upload new version" stores a second version; a stale page gets a conflict']);

step('a non-administrator cannot open the administration by address', async () => {
  focus = personA;
  for (const name of ADMIN_VIEWS) {
    const before = personA.tap.sent.length;
    await personA.goto(`${BASE}#/${name.toLowerCase()}`);
    await visible(personA.getByText('This page is for administrators.'), `the refusal on #/${name.toLowerCase()}`);
    check(await personA.getByRole('table').count() === 0, `a table on #/${name.toLowerCase()}`);
    const sent = requestsSent(personA, before).map((r) => r.name).filter((r) => !/^(auth|sync|keepAlive) /.test(r));
    check(sent.length === 0, `#/${name.toLowerCase()} sent administration requests: ${sent.join(', ')}`);
  }
  // A fresh page opened straight at an administration address.
  const page = await newPage(personContext);
  focus = page;
  await page.goto(`${BASE}#/people`);
  await visible(page.getByText('This page is for administrators.'), 'the refusal on a fresh page at #/people');
  check(await page.getByRole('columnheader', { name: 'Forename' }).count() === 0, 'the people table on a fresh page');
  await page.close();
}, ['the device registers in a second browser context; no administration']);

step('settings: a non-number is refused next to its field and nothing is sent', async () => {
  focus = admin;
  await openView(admin, 'Settings');
  const input = admin.getByLabel('cleanLogDays', { exact: true });
  await visible(input, 'the setting cleanLogDays');
  cleanLogDays = Number(await input.inputValue());
  await shoot(admin, 'settings');
  const before = admin.tap.sent.length;
  await input.click();
  await input.press('ControlOrMeta+a');
  await input.pressSequentially('1e');   // what a number box lets one type that is no number
  await button(admin, 'Save').click();
  const alert = input.locator('xpath=..').getByRole('alert');
  await visible(alert, 'a message next to the field cleanLogDays');
  const words = await alert.innerText();
  check(/number/i.test(words), `the message does not say a number is needed: ${words}`);
  await new Promise((r) => setTimeout(r, 500));
  const updates = requestsSent(admin, before).filter((r) => r.name === 'config UPDATE');
  check(updates.length === 0, `a config UPDATE was sent: ${JSON.stringify(updates)}`);
}, ['the first administrator registers with the connection string']);

step('settings: a number is saved and shown after a reload', async () => {
  focus = admin;
  const value = cleanLogDays + 11;
  const input = admin.getByLabel('cleanLogDays', { exact: true });
  await input.fill(String(value));
  const before = admin.tap.sent.length;
  await button(admin, 'Save').click();
  await until(async () => requestsSent(admin, before).some((r) => r.name === 'config UPDATE'), 'no config UPDATE sent');
  const update = requestsSent(admin, before).find((r) => r.name === 'config UPDATE');
  check(JSON.stringify(update.payload) === JSON.stringify({ name: 'cleanLogDays', value }), `sent ${JSON.stringify(update.payload)}`);
  await gone(input.locator('xpath=..').getByRole('alert'), 'the earlier message next to the field');
  await admin.reload();
  await visible(admin.getByLabel('cleanLogDays', { exact: true }), 'the settings after the reload');
  const shown = await admin.getByLabel('cleanLogDays', { exact: true }).inputValue();
  check(shown === String(value), `cleanLogDays shows ${shown} after the reload, saved ${value}`);
}, ['settings: a non-number is refused next to its field and nothing is sent']);

step('the log filters by source', async () => {
  focus = admin;
  await openView(admin, 'Log');
  const sources = async () => {
    const table = admin.getByRole('table').first();
    await visible(table, 'the log table');
    const heads = await table.getByRole('columnheader').allInnerTexts();
    const at = heads.indexOf('Source');
    check(JSON.stringify(heads) === JSON.stringify(['Time', 'Source', 'Level', 'Person', 'Message']), `columns ${JSON.stringify(heads)}`);
    const rows = await table.locator('tbody').getByRole('row').all();
    return Promise.all(rows.map(async (r) => (await r.getByRole('cell').allInnerTexts())[at]));
  };
  const all = await sources();
  check(new Set(all).size > 1, `the unfiltered log shows only the sources ${JSON.stringify([...new Set(all)])}`);
  const before = admin.tap.received.length;
  await admin.getByLabel('Source', { exact: true }).selectOption('sync');
  await button(admin, 'Show').click();
  let shown = [];
  await until(async () => {
    shown = await sources();
    return shown.length > 0 && shown.every((s) => s === 'sync');
  }, () => `the log does not show only rows of the source "sync": ${JSON.stringify(shown)}`);
  // The server's search also found other rows (the logins of ${PERSON_NAME}).
  const answered = admin.tap.received.slice(before).flatMap((t) => JSON.parse(t).responses || [])
    .flatMap((r) => r.payload?.entries || []).map((e) => e.source);
  check(answered.some((s) => s !== 'sync'), `the server answered only sync rows (${answered.length}): the filter went untested`);
  await admin.getByLabel('Source', { exact: true }).selectOption('authentication');
  await button(admin, 'Show').click();
  await until(async () => {
    shown = await sources();
    return shown.length > 0 && shown.every((s) => s === 'authentication');
  }, () => `the log does not show only rows of the source "authentication": ${JSON.stringify(shown)}`);
  await shoot(admin, 'log');
}, ['the first administrator registers with the connection string']);

step('the system page shows the connected devices', async () => {
  focus = admin;
  await openView(admin, 'System');
  await visible(admin.getByText('Devices connected'), 'the number of connected devices');
  const value = admin.locator('dt', { hasText: 'Devices connected' }).locator('xpath=following-sibling::dd[1]');
  await until(async () => Number(await value.innerText()) >= 2, 'fewer than 2 devices connected are shown');
  await shoot(admin, 'system');
}, ['the device registers in a second browser context; no administration']);

step('a lost connection shows "Reconnecting…" and the page logs in again', async () => {
  focus = admin;
  await openView(admin, 'People');
  const before = admin.tap.sent.length;
  admin.tap.refuse = 1;           // the first new attempt fails too
  for (const ws of admin.tap.routes.splice(0)) await ws.close({ code: 1001, reason: 'closed by the test' }).catch(() => {});
  await visible(admin.getByText('Reconnecting…'), 'the state "Reconnecting…"', 10_000);
  await gone(admin.getByText('Reconnecting…'), 'the state "Reconnecting…"', 40_000);
  check(requestsSent(admin, before).some((r) => r.name === 'auth LOGIN'), 'no new login after the reconnection');
  await createPerson(admin, 'Rita', 'Reconnected');
}, ['the first administrator registers with the connection string']);

step('"Forget this device" returns to the register view for good', async () => {
  focus = personA;
  await personA.goto(BASE);
  await button(personA, 'Forget this device').click();
  const ok = personA.getByRole('dialog').getByRole('button', { name: 'OK', exact: true });
  if (await ok.isVisible().catch(() => false)) await ok.click();
  await visible(personA.getByLabel('Connection string', { exact: true }), 'the register view after forgetting the device');
  await personA.reload();
  await visible(personA.getByLabel('Connection string', { exact: true }), 'the register view after a reload');
  check(!(await link(personA, 'Files').isVisible()), 'the files are still reachable');
}, ['the device registers in a second browser context; no administration']);

step('no page shows a program\'s placeholder ("null", "undefined", "NaN", "[object …]")', async () => {
  const junk = /\b(null|undefined|NaN)\b|\[object \w+\]/;
  const found = pageTexts.filter((p) => junk.test(p.text))
    .map((p) => `${SHOTS ? join(SHOTS, `${p.name}.png`) : p.name}: …${p.text.slice(Math.max(0, p.text.search(junk) - 40), p.text.search(junk) + 40).replace(/\n/g, ' / ')}…`);
  check(pageTexts.length >= 9, `only ${pageTexts.length} pages were looked at`);
  check(found.length === 0, `placeholders on the pages:\n${found.join('\n')}`);
});

// ---------------------------------------------------------------------------

const started = Date.now();
let ok = false;
try {
  browser = await chromium.launch({
    executablePath: process.env.DURIDA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  ok = await run();
} catch (err) {
  console.log(`the test run failed: ${err.stack || err}`);
} finally {
  for (const c of contexts) await c.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
}
console.log(`browser tests took ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(ok ? 0 : 1);
