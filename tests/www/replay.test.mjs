import test from 'node:test';
import assert from 'node:assert/strict';
import {
  emptyState, applyAnswer, pruneRecent, replayObject, objectsByRule, displayName, searchText, matchesSearch, NIL_UUID,
} from '../../www/js/lib/replay.js';

const R1 = 'aaaaaaaa-0000-4000-8000-000000000001';
const R2 = 'aaaaaaaa-0000-4000-8000-000000000002';
const O1 = 'bbbbbbbb-0000-4000-8000-000000000001';
const O2 = 'bbbbbbbb-0000-4000-8000-000000000002';

let n = 0;
// An event as the server sends it; uuids are unique per call.
function ev(type, event, fields = {}) {
  n += 1;
  return {
    uuid: `eeeeeeee-0000-4000-8000-${String(n).padStart(12, '0')}`,
    personUuid: 'cccccccc-0000-4000-8000-000000000001',
    ruleUuid: null, objectType: 'file', type, event, size: 0, version: 0, metaValue: '', date: 1000 + n, ...fields,
  };
}
const page = (objectEvents, more = {}) => ({ objectEvents, deletions: [], rules: [], people: [], ...more });
const newRun = (now = 5000) => ({ rebuilding: new Set(), fullSyncSent: [], now });

function history() {
  return [
    ev('object', 'CREATED'),
    ev('rule', 'ADDED', { ruleUuid: R1 }),
    ev('name', 'CHANGED', { metaValue: 'draft' }),
    ev('extension', 'CHANGED', { metaValue: 'odt' }),
    ev('tags', 'ADDED', { metaValue: 'alpha beta' }),
    ev('file', 'CHANGED', { version: 1, size: 12, metaValue: 'h1' }),
    ev('name', 'CHANGED', { metaValue: 'final' }),
    ev('tags', 'REMOVED', { metaValue: 'alpha' }),
    ev('tags', 'ADDED', { metaValue: 'gamma' }),
    ev('file', 'CHANGED', { version: 2, size: 30, metaValue: 'h2' }),
  ];
}

test('an object is rebuilt from its events', () => {
  const events = history();
  const obj = replayObject(O1, events);
  assert.equal(obj.name, 'final');
  assert.equal(obj.ext, 'odt');
  assert.deepEqual(obj.tags, ['beta', 'gamma']);
  assert.deepEqual(obj.rules, [R1]);
  assert.deepEqual(obj.file, { uuid: events[9].uuid, size: 30, hash: 'h2', version: 2, date: events[9].date });
  assert.equal(obj.fileBase, events[9].uuid);
  assert.equal(obj.complete, true);
  assert.equal(obj.changed, events[9].date);

  // A file event without a stored version is what a next upload is based on, not a version to download.
  const unstored = ev('file', 'CHANGED', { version: 0, metaValue: '' });
  const later = replayObject(O1, [...events, unstored, ev('rule', 'REMOVED', { ruleUuid: R1 })]);
  assert.equal(later.file.version, 2);
  assert.equal(later.fileBase, unstored.uuid);
  assert.deepEqual(later.rules, []);
  assert.equal(displayName(later), 'final.odt');
});

test('events seen again inside the safety margin are dropped by their uuid', () => {
  const state = emptyState();
  const events = history();
  applyAnswer(state, page({ [O1]: events }), newRun());
  // The next run starts before the last events: they come again, with a newer rename after them.
  const rename = ev('name', 'CHANGED', { metaValue: 'renamed' });
  const tag = ev('tags', 'ADDED', { metaValue: 'alpha' });
  const { changed } = applyAnswer(state, page({ [O1]: [...events.slice(6), rename, tag] }), newRun());
  const obj = state.objects.get(O1);
  assert.deepEqual([...changed], [O1]);
  assert.equal(obj.name, 'renamed');
  assert.deepEqual(obj.tags, ['beta', 'gamma', 'alpha']);
  assert.equal(obj.file.version, 2);
});

test('an object first seen without its history is asked for in full, once', () => {
  const state = emptyState();
  const events = history();
  // Only its upload is new enough: the naming events were stored while it was still "created".
  applyAnswer(state, page({ [O1]: events.slice(5, 6) }), newRun());
  assert.deepEqual(state.fullSync, [O1]);
  assert.equal(state.objects.get(O1).name, '');

  const run = newRun();
  run.fullSyncSent = [...state.fullSync];
  applyAnswer(state, page({ [O1]: events }, { objectUuidsFullSync: [O1] }), run);
  assert.deepEqual(state.fullSync, []);
  const obj = state.objects.get(O1);
  assert.equal(obj.name, 'final');
  assert.deepEqual(obj.tags, ['beta', 'gamma']);
  assert.equal(obj.complete, true);

  // One whose full sync brings nothing (no longer readable) is not asked for again.
  applyAnswer(state, page({ [O2]: [ev('tags', 'ADDED', { metaValue: 'x' })] }), newRun());
  assert.deepEqual(state.fullSync, [O2]);
  const empty = newRun();
  empty.fullSyncSent = [O2];
  applyAnswer(state, page({}), empty);
  assert.deepEqual(state.fullSync, []);
  applyAnswer(state, page({ [O2]: [ev('tags', 'ADDED', { metaValue: 'y' })] }), newRun());
  assert.deepEqual(state.fullSync, []);
});

test('a whole history that comes again (a newly readable rule) replaces the state, also over two pages', () => {
  const state = emptyState();
  const events = history();
  applyAnswer(state, page({ [O1]: events }), newRun());
  const rename = ev('name', 'CHANGED', { metaValue: 'latest' });
  applyAnswer(state, page({ [O1]: [rename] }), newRun());
  // The new rule brings everything, old and recent; the recent rename was held already.
  const grant = ev('rule', 'ADDED', { ruleUuid: R2 });
  const run = newRun();
  applyAnswer(state, page({ [O1]: events.slice(0, 4) }), run);
  applyAnswer(state, page({ [O1]: [...events.slice(4), rename, grant] }), run);
  const obj = state.objects.get(O1);
  assert.equal(obj.name, 'latest');
  assert.deepEqual(obj.rules, [R1, R2]);
  assert.deepEqual(obj.tags, ['beta', 'gamma']);
});

test('deletions, lost rules, people and packs', () => {
  const state = emptyState();
  const a = history();
  const b = [ev('object', 'CREATED'), ev('rule', 'ADDED', { ruleUuid: R1 }), ev('rule', 'ADDED', { ruleUuid: R2 })];
  const c = [ev('object', 'CREATED', { objectType: 'url' }), ev('rule', 'ADDED', { ruleUuid: R2 }),
    ev('url', 'CHANGED', { objectType: 'url', metaValue: 'https://example.org/' })];
  const O3 = 'bbbbbbbb-0000-4000-8000-000000000003';
  const PACK = 'dddddddd-0000-4000-8000-000000000001';
  applyAnswer(state, page({ [O1]: a, [O2]: b, [O3]: c }, {
    rules: [{ uuid: R1, name: 'Projects', rights: 7 }, { uuid: R2, name: 'Archive', rights: 1 }],
    people: [{ uuid: 'p1', forename: 'Ada', surname: 'Byron' }],
    objectEventsPacks: { [O2]: PACK, [O3]: NIL_UUID },
  }), newRun());
  assert.equal(state.objects.get(O2).pack, PACK);
  assert.equal(state.objects.get(O3).pack, '');
  assert.equal(displayName(state.objects.get(O3)), 'https://example.org/');
  assert.deepEqual(state.people.p1, { forename: 'Ada', surname: 'Byron' });

  // Rule R1 is deleted: O1 was only in R1 and goes, O2 stays in R2.
  const r = applyAnswer(state, page({}, { deletions: [{ uuid: R1, entity: 'rule' }, { uuid: O3, entity: 'object' }] }), newRun(6000));
  assert.equal(r.rulesChanged, true);
  assert.deepEqual([...state.objects.keys()], [O2]);
  assert.deepEqual(state.objects.get(O2).rules, [R2]);
  assert.deepEqual(Object.keys(state.rules), [R2]);
  assert.deepEqual([...r.removed].sort(), [O1, O3].sort());

  // O3 is recovered; the deletion seen again in the margin does not remove it a second time.
  applyAnswer(state, page({ [O3]: c }), newRun(6010));
  applyAnswer(state, page({}, { deletions: [{ uuid: O3, entity: 'object' }] }), newRun(6020));
  assert.ok(state.objects.has(O3));

  // Rights 0: the rule is lost.
  applyAnswer(state, page({}, { rules: [{ uuid: R2, name: 'Archive', rights: 0 }] }), newRun());
  assert.deepEqual(state.rules, {});
});

test('pruneRecent keeps only what a sync from the new date can bring again', () => {
  // Events older than the next sync date are not remembered at all.
  const fresh = emptyState();
  const events = history();
  applyAnswer(fresh, page({ [O1]: events }), { ...newRun(), keepFrom: events[7].date });
  assert.deepEqual(Object.keys(fresh.recent), events.slice(7).map((e) => e.uuid));

  const state = emptyState();
  state.recent = { old: 100, edge: 200, young: 300 };
  pruneRecent(state, 200);
  assert.deepEqual(state.recent, { edge: 200, young: 300 });
});

test('objects by rule, sorted, and the search over name, extension and tags', () => {
  const state = emptyState();
  const mk = (name, ext, tags, rules) => ({ ...replayObject(name, []), uuid: name, name, ext, tags, rules });
  for (const o of [mk('b10', 'txt', [], [R1]), mk('B2', 'pdf', ['Invoice'], [R1, R2]), mk('a', '', ['x'], ['unreadable'])]) {
    state.objects.set(o.uuid, o);
  }
  state.rules = { [R1]: { name: 'Zeta', rights: 3 }, [R2]: { name: 'alpha', rights: 1 } };
  const groups = objectsByRule(state);
  assert.deepEqual(groups.map((g) => [g.name, g.rights, g.objects.map((o) => o.name)]),
    [['alpha', 1, ['B2']], ['Zeta', 3, ['B2', 'b10']]]);

  const b2 = searchText(state.objects.get('B2'));
  const cases = [['', true], ['invoice', true], ['PDF', true], ['b2 inv', true], ['b2 txt', false], ['zzz', false]];
  for (const [q, want] of cases) assert.equal(matchesSearch(b2, q), want, q);
});
