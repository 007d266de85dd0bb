import test from 'node:test';
import assert from 'node:assert/strict';
import { parseSetting, isChanged, settingRequests } from '../../www/js/views/settings.js';

// Stands in for JSON.rawJSON where the engine lacks it: marks what would be sent as raw digits.
const raw = (digits) => ({ raw: digits });

test('number settings accept whole numbers from 0 to 2^64 - 1 only', () => {
  const cases = [
    ['7', { value: 7 }],
    [' 30 ', { value: 30 }],
    ['0', { value: 0 }],
    ['9007199254740991', { value: 9007199254740991 }],
    ['9007199254740993', { value: { raw: '9007199254740993' } }],
    ['18446744073709551615', { value: { raw: '18446744073709551615' } }],
    ['018446744073709551615', { value: { raw: '18446744073709551615' } }],
    ['18446744073709551616', { error: 'cleanLogDays must be at most 18446744073709551615' }],
    ['-1', { error: 'cleanLogDays must not be negative' }],
    ['2.5', { error: 'cleanLogDays must be a whole number' }],
    ['1e3', { error: 'cleanLogDays must be a whole number' }],
    ['abc', { error: 'cleanLogDays must be a whole number' }],
    ['', { error: 'cleanLogDays must be a whole number' }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseSetting('cleanLogDays', 'number', text, raw), expected, text);
  assert.deepEqual(parseSetting('cleanLogDays', 'number', '9007199254740993', undefined),
    { error: 'cleanLogDays: this browser cannot send numbers above 9007199254740991' });
  assert.deepEqual(parseSetting('serverTitle', 'string', ' 12 '), { value: ' 12 ' }, 'texts are sent as typed');
});

test('only changed settings are sent, numbers compared by value', () => {
  const cases = [
    ['number', 7, '7', false],
    ['number', 7, '007', false],
    ['number', 7, '8', true],
    ['number', 7, '', true],
    ['string', 'Team', 'Team', false],
    ['string', 'Team', 'Team ', true],
    ['string', '5', '5', false],
  ];
  for (const [kind, stored, text, changed] of cases) assert.equal(isChanged(kind, stored, text), changed, `${kind} ${text}`);
});

test('changed settings become one request each; wrong ones are named', () => {
  const { requests, errors } = settingRequests([
    { name: 'cleanLogDays', kind: 'number', stored: 30, text: '14' },
    { name: 'logLevelWww', kind: 'number', stored: 1, text: '1' },
    { name: 'maxUploadMb', kind: 'number', stored: 100, text: 'lots' },
    { name: 'serverTitle', kind: 'string', stored: 'Duvaza', text: 'Team Share' },
  ], raw);
  assert.equal(JSON.stringify(requests.map((r) => r.request)),
    '[["config","UPDATE",{"name":"cleanLogDays","value":14}],["config","UPDATE",{"name":"serverTitle","value":"Team Share"}]]');
  assert.deepEqual(errors, [{ name: 'maxUploadMb', error: 'maxUploadMb must be a whole number' }]);
});
