import test from 'node:test';
import assert from 'node:assert/strict';
import { Syncer, MARGIN_S } from '../../www/js/lib/syncer.js';
import { bucketOf } from '../../www/js/lib/store.js';
import { NIL_UUID } from '../../www/js/lib/replay.js';
import { RequestError } from '../../www/js/lib/session.js';

const R = 'aaaaaaaa-0000-4000-8000-000000000001';
const obj = (i) => `${String(i).padStart(2, '0')}bbbbbb-0000-4000-8000-000000000000`;
let n = 0;
const ev = (type, event, fields = {}) => {
  n += 1;
  return { uuid: `eeeeeeee-0000-4000-8000-${String(n).padStart(12, '0')}`, ruleUuid: null, objectType: 'file', type, event, size: 0, version: 0, metaValue: '', date: 500, ...fields };
};
const named = (name) => [ev('object', 'CREATED'), ev('rule', 'ADDED', { ruleUuid: R }), ev('name', 'CHANGED', { metaValue: name })];

// The server's event list, paged by event order after the offset like the real one.
function fakeSession(events, pageSize = 2) {
  const s = {
    requests: [], failAt: null,
    async request(resource, action, payload) {
      s.requests.push(structuredClone(payload));
      if (s.failAt === s.requests.length) throw new Error('the connection to the server was lost');
      const all = events.filter((e) => e.date >= payload.syncDate && !payload.objectUuidsFullSync.includes(e.obj));
      const from = payload.objectEventUuidOffset === NIL_UUID ? 0 : all.findIndex((e) => e.uuid === payload.objectEventUuidOffset) + 1;
      const page = all.slice(from, from + pageSize);
      const objectEvents = {};
      for (const e of events.filter((x) => payload.objectUuidsFullSync.includes(x.obj))) (objectEvents[e.obj] ||= []).push(e);
      for (const e of page) (objectEvents[e.obj] ||= []).push(e);
      const full = page.length === pageSize && from + pageSize < all.length;
      return {
        deletions: [], objectEvents, objectEventsPacks: {}, people: [], uploadMaxSizeMb: 7, syncDateNew: 0,
        objectEventUuidOffset: full ? page.at(-1).uuid : NIL_UUID,
        rules: payload.syncDate === 0 ? [{ uuid: R, name: 'Projects', rights: 7 }] : [],
      };
    },
  };
  return s;
}

// IndexedDB stand-in: keeps copies, as the real one does.
function memoryStorage() {
  const m = { meta: null, buckets: new Map(), writes: 0 };
  m.loadSyncState = async () => {
    const objects = new Map();
    for (const list of m.buckets.values()) for (const o of list) objects.set(o.uuid, structuredClone(o));
    return { meta: structuredClone(m.meta), objects };
  };
  m.saveSyncState = async (meta, buckets) => {
    m.writes += 1;
    m.meta = structuredClone(meta);
    for (const [k, list] of buckets) {
      if (list.length) m.buckets.set(k, structuredClone(list));
      else m.buckets.delete(k);
    }
  };
  return m;
}

const clockAt = (sec) => ({ nowSec: () => sec, observe() {} });
const withObj = (i, list) => list.map((e) => ({ ...e, obj: obj(i) }));

test('a run pages with one sync date; the next starts a margin behind the server clock', async () => {
  const events = [...withObj(1, named('one')), ...withObj(2, named('two')), ...withObj(3, named('three'))];
  const session = fakeSession(events);
  const storage = memoryStorage();
  const syncer = new Syncer({ session, storage, clock: clockAt(10_000) });
  await syncer.sync();
  assert.equal(session.requests.length, 5);
  assert.ok(session.requests.every((r) => r.syncDate === 0));
  assert.deepEqual(session.requests.map((r) => r.objectEventUuidOffset), [NIL_UUID, events[1].uuid, events[3].uuid, events[5].uuid, events[7].uuid]);
  assert.deepEqual(syncer.objectsByRule().map((g) => [g.name, g.objects.map((o) => o.name)]), [['Projects', ['one', 'three', 'two']]]);
  assert.equal(syncer.uploadMaxSizeMb, 7);
  assert.equal(storage.meta.syncDate, 10_000 - MARGIN_S);
  assert.equal(storage.meta.run, null);
  // Stored by bucket, three objects in three buckets.
  assert.deepEqual([...storage.buckets.keys()].sort(), [bucketOf(obj(1)), bucketOf(obj(2)), bucketOf(obj(3))].sort());

  // Events inside the margin come again and are dropped; a later rename applies.
  const rename = { ...ev('name', 'CHANGED', { metaValue: 'one, renamed', date: 9_990 }), obj: obj(1) };
  const resent = events.slice(0, 3).map((e) => ({ ...e, date: 9_950 }));
  const s2 = fakeSession([...resent, rename], 10);
  const again = new Syncer({ session: s2, storage, clock: clockAt(10_100) });
  await again.sync();
  assert.equal(s2.requests[0].syncDate, 10_000 - MARGIN_S);
  assert.equal(again.state.objects.get(obj(1)).name, 'one, renamed');
  assert.equal(storage.meta.syncDate, 10_100 - MARGIN_S);
});

test('a run broken off continues after a reload from its offset, with its sync date', async () => {
  const events = [...withObj(1, named('one')), ...withObj(2, named('two'))];
  const storage = memoryStorage();
  const first = fakeSession(events);
  first.failAt = 2;
  const syncer = new Syncer({ session: first, storage, clock: clockAt(20_000) });
  await assert.rejects(syncer.sync(), /lost/);
  assert.equal(syncer.lastError.message, 'the connection to the server was lost');
  assert.equal(storage.meta.run.offset, events[1].uuid);

  const second = fakeSession(events);
  const reloaded = new Syncer({ session: second, storage, clock: clockAt(20_500) });
  await reloaded.sync();
  assert.equal(second.requests[0].objectEventUuidOffset, events[1].uuid);
  assert.equal(second.requests[0].syncDate, 0);
  assert.deepEqual([...reloaded.state.objects.values()].map((o) => o.name).sort(), ['one', 'two']);
  // The next date is the one of the run that began before the reload.
  assert.equal(storage.meta.syncDate, 20_000 - MARGIN_S);
});

test('own events go with the first page of the next run, and again after a failure', async () => {
  const session = fakeSession([], 2);
  const syncer = new Syncer({ session, storage: memoryStorage(), clock: clockAt(30_000) });
  const mine = named('mine');
  syncer.send(obj(5), mine);
  session.failAt = 1;
  await assert.rejects(syncer.sync());
  await syncer.sync();
  assert.deepEqual(session.requests.map((r) => Object.keys(r.objectEvents)), [[obj(5)], [obj(5)]]);
  assert.deepEqual(session.requests[1].objectEvents[obj(5)].map((e) => e.uuid), mine.map((e) => e.uuid));
  await syncer.sync();
  assert.deepEqual(session.requests[2].objectEvents, {});
});

test('an object seen without its history is asked for in full by a run that follows at once', async () => {
  const history = withObj(4, [...named('four'), ev('file', 'CHANGED', { version: 1, size: 3, metaValue: 'h', date: 40_000 })]);
  // Only the upload is after the sync date.
  const session = fakeSession(history.map((e, i) => ({ ...e, date: i < 3 ? 100 : 40_000 })), 5);
  const storage = memoryStorage();
  storage.meta = { syncDate: 39_000, run: null, rules: { [R]: { name: 'Projects', rights: 7 } }, people: {}, recent: {}, fullSync: [], uploadMaxSizeMb: 0 };
  const syncer = new Syncer({ session, storage, clock: clockAt(40_050) });
  await syncer.sync();
  assert.deepEqual(session.requests.map((r) => r.objectUuidsFullSync), [[], [obj(4)]]);
  const o = syncer.state.objects.get(obj(4));
  assert.equal(o.name, 'four');
  assert.equal(o.file.version, 1);
  assert.deepEqual(storage.meta.fullSync, []);
});

// The server fails a whole sync that asks for an object no longer there (an
// administrator deleted it outright after the page first saw it).
test('an object asked for in full that no longer exists does not stop the syncs', async () => {
  const session = fakeSession(withObj(5, named('five')), 5);
  const answer = session.request;
  session.request = async (resource, action, payload) => {
    if (!payload.objectUuidsFullSync.includes(obj(9))) return answer(resource, action, payload);
    session.requests.push(structuredClone(payload));
    throw new RequestError(resource, action, 'EXEC_FAIL', {});
  };
  const storage = memoryStorage();
  storage.meta = { syncDate: 0, run: null, rules: {}, people: {}, recent: {}, fullSync: [obj(9)], uploadMaxSizeMb: 0 };
  const syncer = new Syncer({ session, storage, clock: clockAt(10_000) });
  syncer.send(obj(5), [{ uuid: 'ffffffff-0000-4000-8000-000000000001', type: 'tags', event: 'ADDED', size: 0, metaValue: 'x' }]);
  await syncer.sync();
  assert.deepEqual(session.requests.map((r) => r.objectUuidsFullSync), [[obj(9)], []]);
  // The page's own events went with the request that was answered.
  assert.deepEqual(Object.keys(session.requests[1].objectEvents), [obj(5)]);
  assert.equal(syncer.state.objects.get(obj(5)).name, 'five');
  assert.deepEqual(storage.meta.fullSync, []);
  await syncer.sync();
  assert.ok(session.requests.slice(2).every((r) => r.objectUuidsFullSync.length === 0));
});
