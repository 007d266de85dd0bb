import test from 'node:test';
import assert from 'node:assert/strict';
import { personUpdate, missingName } from '../../www/js/views/people.js';

test('a person update always carries all five fields', () => {
  const ann = { id: 5, active: 1, admin: 0, forename: 'Ann', surname: 'Zivev', countClients: 2, connectDate: 7 };
  const cases = [
    [{ active: 0 }, '{"id":5,"active":0,"admin":0,"forename":"Ann","surname":"Zivev"}'],
    [{ admin: true, forename: ' Anna ' }, '{"id":5,"active":1,"admin":1,"forename":"Anna","surname":"Zivev"}'],
    [{}, '{"id":5,"active":1,"admin":0,"forename":"Ann","surname":"Zivev"}'],
  ];
  for (const [changes, json] of cases) assert.equal(JSON.stringify(personUpdate(ann, changes)), json);
});

test('both names are needed', () => {
  assert.equal(missingName('Ann', 'Zivev'), '');
  assert.equal(missingName('  ', 'Zivev'), 'Forename is missing');
  assert.equal(missingName('Ann', ''), 'Surname is missing');
});
