// How long the console takes to list a rule with many files, and how much
// the page weighs. Run by hand; prints its figures, asserts nothing.
//
//   DURIDA_CONSOLE_URL=https://localhost:8443/ \
//   DURIDA_CONNECTION_STRING=<string of an administrator's unregistered device> \
//   node tests/browser/bench-files.mjs
//
// Optional: DURIDA_BENCH_FILES (default 10000), DURIDA_CHROMIUM (default
// /usr/bin/chromium). The script registers the device, creates a rule
// "Bench <time>" with rights 7 for its own person, 10,000 objects in it
// (one "ruleObject" "UPDATE", one sync with their name events) and a small
// version of each (one /upload each, from the page), and a second device of
// the same person. Then, in a fresh browser profile: the time from
// "Register" with that device to the listed rule (first sync of everything),
// the time from opening "/" again to the listed rule (from the stored state),
// a search over all names, and the bytes the page loaded.
// The objects stay on the server: use a database of its own.
import { readdirSync, statSync } from 'node:fs';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const BASE = process.env.DURIDA_CONSOLE_URL;
const ADMIN_STRING = process.env.DURIDA_CONNECTION_STRING;
const COUNT = Number(process.env.DURIDA_BENCH_FILES || 10000);
if (!BASE || !ADMIN_STRING || !Number.isSafeInteger(COUNT) || COUNT < 1) {
  console.error('set DURIDA_CONSOLE_URL and DURIDA_CONNECTION_STRING (and DURIDA_BENCH_FILES to a count)');
  process.exit(2);
}
const WWW = join(dirname(fileURLToPath(import.meta.url)), '../../www');

const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

// Everything below runs inside a page of the server, with the console's own
// session module: registration, login and requests as the console does them.
async function prepare(page, { connectionString, count }) {
  return page.evaluate(async ({ connectionString, count }) => {
    const { Session, socketUrl } = await import('/js/lib/session.js');
    const { decodeConnectionString, encodeConnectionString } = await import('/js/lib/connstring.js');
    const { randomUuid, NIL_UUID, bytesToHex } = await import('/js/lib/crypto.js');
    const t0 = performance.now();
    const times = {};
    const lap = (name) => { times[name] = Math.round(performance.now() - t0); };

    const cs = decodeConnectionString(connectionString);
    const s = new Session({ url: socketUrl() });
    await s.connect();
    const { secret } = await s.register(cs.uuid, cs.token);
    await s.login(cs.uuid, secret);
    if (!s.admin) throw new Error('the connection string is not an administrator\'s');

    // The person of this device.
    const people = (await s.request('person', 'RETRIEVE', { details: true, limit: 1000, offset: 0 }))?.people || [];
    let me = null;
    for (const p of people.filter((x) => Number(x.admin))) {
      const listing = await s.request('client', 'RETRIEVE', { personId: p.id });
      if ((listing?.clients || []).some((c) => c.uuid === cs.uuid)) me = p;
      if (me) break;
    }
    if (!me) throw new Error('cannot find the person of this device');

    const ruleName = `Bench ${new Date().toISOString().slice(0, 19)}`;
    await s.request('rule', 'CREATE', { name: ruleName, groupsRights: {}, peopleRights: { [me.id]: 7 } });
    const sync = (objectEvents = {}) => s.request('sync', 'EXEC', {
      objectEvents, objectEventsPacks: {}, objectEventUuidOffset: NIL_UUID, objectUuidsDeleted: [],
      objectUuidsFullSync: [], syncDate: 0, syncDateNew: 0,
    });
    // The session's rights follow the new rule a moment later.
    let rule = null;
    for (let i = 0; i < 100 && !rule; i += 1) {
      rule = ((await sync())?.rules || []).find((r) => r.name === ruleName && r.rights === 7);
      if (!rule) await new Promise((r) => setTimeout(r, 200));
    }
    if (!rule) throw new Error(`no sync lists the rule ${ruleName} with rights 7`);
    lap('registered, rule made');

    const objects = Array.from({ length: count }, () => randomUuid());
    await s.request('ruleObject', 'UPDATE', { ruleUuids: [rule.uuid], objects: objects.map((uuid) => ({ uuid, type: 'file' })), state: true });
    lap('objects made');
    const ev = (type, event, metaValue) => ({ uuid: randomUuid(), type, event, size: 0, metaValue });
    const events = {};
    objects.forEach((uuid, i) => {
      events[uuid] = [ev('object', 'CREATED', ''), ev('name', 'CHANGED', `file-${String(i).padStart(5, '0')}`), ev('extension', 'CHANGED', 'txt')];
    });
    await sync(events);
    lap('names sent');

    // A small version of each, six at a time (the browser's connections per host).
    let next = 0;
    let failed = 0;
    const uploadOne = async (i) => {
      const body = new TextEncoder().encode(`file ${i}\n`);
      const form = new FormData();
      form.append('clientUuid', s.clientUuid);
      form.append('sessionKey', s.sessionKey);
      form.append('objectUuid', objects[i]);
      form.append('eventUuid', randomUuid());
      form.append('eventUuidFileBase', NIL_UUID);
      form.append('hash', bytesToHex(new Uint8Array(await crypto.subtle.digest('SHA-256', body))));
      form.append('file', new Blob([body]), `file-${i}.txt`);
      const res = await fetch('/upload', { method: 'POST', body: form });
      const answer = res.ok ? await res.json() : null;
      if (!answer || !answer.eventUuid || answer.eventUuid === NIL_UUID) failed += 1;
    };
    await Promise.all(Array.from({ length: 6 }, async () => {
      while (next < count) await uploadOne(next++);
    }));
    lap('versions uploaded');
    if (failed) throw new Error(`${failed} of ${count} uploads were not stored`);

    // A second device of the same person for the measured browser profile.
    const deviceName = `bench ${Date.now()}`;
    await s.request('client', 'CREATE', { personId: me.id, name: deviceName, validFor: 1 });
    const listing = await s.request('client', 'RETRIEVE', { personId: me.id });
    const device = listing.clients.find((c) => c.name === deviceName);
    const second = encodeConnectionString({
      fingerprint: listing.fingerprint, selfSigned: listing.selfSigned, token: device.token, uuid: device.uuid,
      url: `${listing.hostname}:${listing.port}`,
    });
    s.close();
    return { ruleName, second, times };
  }, { connectionString, count });
}

// Waits until the rule's section lists `count` rows; the time in ms from `since`.
// The rule's section accounts for `count` files: rows shown plus the number
// its "Show more (N not shown)" button names (the console lays out long
// lists a slice at a time). Every 15 s without it, a line says how far the
// page has come.
const accounted = (ruleName) => {
  const section = [...document.querySelectorAll('section')].find((s) => s.querySelector('h2')?.textContent === ruleName);
  if (!section) return -1;
  const more = [...section.querySelectorAll('button')].map((b) => /Show more \((\d+) not shown\)/.exec(b.textContent))
    .find(Boolean);
  return section.querySelectorAll('tbody tr').length + (more ? Number(more[1]) : 0);
};

async function listed(page, ruleName, count, since) {
  for (;;) {
    try {
      await page.waitForFunction(`(${accounted})(${JSON.stringify(ruleName)}) >= ${count}`, null, { polling: 50, timeout: 15_000 });
      return Date.now() - since;
    } catch (err) {
      if (!/Timeout/i.test(err.message) || Date.now() - since > 1_800_000) throw err;
      const state = await page.evaluate(`[(${accounted})(${JSON.stringify(ruleName)}),
        document.querySelector('[role=status]')?.textContent || '',
        [...document.querySelectorAll('[role=alert]')].map((a) => a.textContent).join(' ')]`);
      console.log(`  … ${seconds(Date.now() - since)}: ${state[0]} files accounted for; status: ${state[1]} ${state[2]}`);
    }
  }
}

function wwwWeight() {
  const images = new Set(['.png', '.jpg', '.jpeg', '.gif', '.svg', '.ico', '.webp']);
  let total = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const st = statSync(path);
      if (st.isDirectory()) walk(path);
      else if (!images.has(extname(name).toLowerCase())) total += st.size;
    }
  };
  walk(WWW);
  return total;
}

const browser = await chromium.launch({
  executablePath: process.env.DURIDA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
try {
  const options = { ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } };
  const setupContext = await browser.newContext(options);
  const setup = await setupContext.newPage();
  await setup.goto(BASE);
  const started = Date.now();
  const { ruleName, second, times } = await prepare(setup, { connectionString: ADMIN_STRING, count: COUNT });
  await setupContext.close();
  console.log(`set-up of ${COUNT} files in "${ruleName}": ${seconds(Date.now() - started)} `
    + `(${Object.entries(times).map(([k, v]) => `${k} at ${seconds(v)}`).join(', ')})`);

  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.setDefaultTimeout(600_000);
  const loaded = new Map();   // path -> bytes, of the last load
  page.on('response', async (res) => {
    const url = new URL(res.url());
    if (url.origin !== new URL(BASE).origin || !['document', 'script', 'stylesheet', 'image', 'font'].includes(res.request().resourceType())) return;
    try {
      loaded.set(url.pathname, (await res.body()).length);
    } catch { /* a response without a body */ }
  });
  page.on('dialog', (d) => d.accept());
  await page.goto(BASE);
  await page.getByLabel('Connection string', { exact: true }).fill(second);
  let since = Date.now();
  await page.getByRole('button', { name: 'Register', exact: true }).click();
  const ok = page.getByRole('dialog').getByRole('button', { name: 'OK', exact: true });
  if (await ok.isVisible().catch(() => false)) await ok.click();
  const first = await listed(page, ruleName, COUNT, since);
  console.log(`register to ${COUNT} files listed (first sync of everything): ${seconds(first)}`);
  const rows = await page.evaluate(`document.querySelectorAll('tbody tr').length`);
  console.log(`  (rows laid out at first: ${rows})`);

  for (let i = 1; i <= 3; i += 1) {
    loaded.clear();
    await page.goto('about:blank');
    since = Date.now();
    await page.goto(BASE);
    const again = await listed(page, ruleName, COUNT, since);
    console.log(`opening "/" to ${COUNT} files listed (stored state), run ${i}: ${seconds(again)}`);
  }

  const search = page.getByLabel('Search', { exact: true });
  since = Date.now();
  await search.fill(`file-${String(COUNT - 1).padStart(5, '0')}`);
  await page.waitForFunction(`(${accounted})(${JSON.stringify(ruleName)}) === 1`, null, { polling: 20 });
  console.log(`search for one name among ${COUNT}: ${seconds(Date.now() - since)} (including the input's 200 ms delay)`);

  const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize);
  if (heap) console.log(`JavaScript heap with ${COUNT} files listed: ${(heap / 1048576).toFixed(1)} MiB`);
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  console.log(`elements in the page: ${nodes}`);

  let sum = 0;
  for (const bytes of loaded.values()) sum += bytes;
  console.log(`page weight as loaded (${loaded.size} files): ${kib(sum)}; www/ without images on disk: ${kib(wwwWeight())}`);
  for (const [path, bytes] of [...loaded].sort((a, b) => b[1] - a[1]).slice(0, 5)) console.log(`  ${kib(bytes).padStart(10)}  ${path}`);
  await context.close();
} finally {
  await browser.close();
}
