import test from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'UTC';
const { logQuery, levelName } = await import('../../www/js/views/log.js');

const rows = [
  { source: 'authentication', level: '2', person: 'Ann Zivev', message: 'login refused' },
  { source: 'sync', level: '3', person: '', message: 'authentication of 2 rules' },
  { source: 'webServer', level: '1', person: 'Bo Li', message: 'request sync EXEC failure' },
  { source: 'authentication', level: '3', person: 'Bo Li', message: 'login' },
];

test('the server search and the exact filter for each combination', () => {
  const cases = [
    { what: 'no filter', f: {}, payload: {}, kept: [0, 1, 2, 3] },
    { what: 'source only', f: { source: 'authentication' }, payload: { byString: 'authentication' }, kept: [0, 3] },
    { what: 'level only', f: { level: '2' }, payload: { byString: '2' }, kept: [0] },
    { what: 'source and level', f: { source: 'authentication', level: '3' }, payload: { byString: 'authentication' }, kept: [3] },
    { what: 'person by full name', f: { person: ' bo  li ' }, payload: { byString: 'bo' }, kept: [2, 3] },
    { what: 'person and source', f: { person: 'Zivev', source: 'sync' }, payload: { byString: 'Zivev' }, kept: [] },
    { what: 'person and level', f: { person: 'Bo', level: '1' }, payload: { byString: 'Bo' }, kept: [2] },
  ];
  for (const c of cases) {
    const q = logQuery(c.f, 100, 50);
    assert.deepEqual(q.payload, { limit: 50, offset: 100, ...c.payload }, c.what);
    assert.deepEqual(rows.flatMap((r, i) => (q.keep(r) ? [i] : [])), c.kept, c.what);
  }
});

test('dates are whole local days in seconds, both ends inclusive', () => {
  assert.deepEqual(logQuery({ from: '2001-09-09', to: '2001-09-10' }).payload,
    { limit: 50, offset: 0, dateFrom: 1000000000 - 6400, dateTo: 1000000000 - 6400 + 2 * 86400 - 1 });
  assert.deepEqual(logQuery({ to: '2001-09-09' }).payload, { limit: 50, offset: 0, dateTo: 1000000000 - 6400 + 86399 });
  assert.deepEqual(logQuery({ from: '2001-09-10', to: '2001-09-09' }), { error: '“From” is later than “To”' });
  assert.deepEqual(logQuery({ from: '1970-01-01' }).payload, { limit: 50, offset: 0 }, 'zero means no bound to the server');
});

test('levels are named', () => {
  assert.deepEqual(['1', '2', '3', 3, '9'].map(levelName), ['error', 'warning', 'information', 'information', '9']);
});
