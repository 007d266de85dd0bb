import test from 'node:test';
import assert from 'node:assert/strict';
import { rightsLevel, rightsName, grantsPayload, grantRows, orphanCount, deleteQuestion } from '../../www/js/views/rules.js';

test('stored rights numbers read as the server reads them', () => {
  const cases = [[0, 0], [1, 1], [2, 3], [3, 3], [4, 7], [6, 7], [7, 7], [8, 1], [1000, 1], [-1, 0], ['x', 0], ['3', 3]];
  for (const [stored, level] of cases) assert.equal(rightsLevel(stored), level, `rights ${stored}`);
  assert.deepEqual([0, 1, 3, 7, 5].map(rightsName),
    ['No access', 'Read', 'Read and write', 'Read, write and add files', 'Read, write and add files']);
});

test('the grants payload is the complete set, keyed by decimal ids', () => {
  const rule = {
    groupsRights: [{ id: 4, name: 'Sales', rights: 3 }],
    peopleRights: [{ id: 12, forename: 'Ann', surname: 'Zivev', rights: 5 }, { id: 2, forename: 'Bo', surname: 'Li', rights: 0 }],
  };
  const rows = grantRows(rule);
  assert.deepEqual(rows.map((r) => r.label), ['Group Sales', 'Ann Zivev', 'Bo Li']);
  rows[0].rights = 7; // changed in the editor
  assert.equal(JSON.stringify(grantsPayload(rows)),
    '{"groupsRights":{"4":7},"peopleRights":{"2":0,"12":7}}');
  assert.deepEqual(grantsPayload([]), { groupsRights: {}, peopleRights: {} });
});

test('objects deleted with a rule are those of the synced state in no other rule', () => {
  const state = {
    rules: { r1: { name: 'Docs', rights: 3 }, r2: { name: 'Photos', rights: 1 } },
    objects: new Map([
      ['o1', { rules: ['r1'] }],
      ['o2', { rules: ['r1'] }],
      ['o3', { rules: ['r1', 'r2'] }],
      ['o4', { rules: ['r2'] }],
      ['o5', { rules: [] }],
    ]),
  };
  assert.equal(orphanCount('Docs', state), 2);
  assert.equal(orphanCount('Photos', state), 1);
  assert.equal(orphanCount('Unknown', state), null, 'a rule this page cannot read');
  assert.equal(orphanCount('Docs', null), null, 'no synced state');
});

test('the deletion question always says that objects go with the rule', () => {
  const always = 'Objects that are in no other rule are deleted with it.';
  const cases = [
    [null, 'Delete the rule “Docs”? ' + always],
    [0, 'Delete the rule “Docs”? This page has synced 0 files of it that are in no other rule it can see. ' + always],
    [1, 'Delete the rule “Docs”? This page has synced 1 file of it that is in no other rule it can see. ' + always],
  ];
  for (const [count, text] of cases) assert.equal(deleteQuestion('Docs', count), text);
});
