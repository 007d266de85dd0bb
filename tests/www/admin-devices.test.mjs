import test from 'node:test';
import assert from 'node:assert/strict';
import { connectionFields, deviceState, badDays } from '../../www/js/views/devices.js';
import { encodeConnectionString, decodeConnectionString } from '../../www/js/lib/connstring.js';

const listing = {
  clients: [],
  fingerprint: 'AB:CD:EF',
  hostname: 'files.example.org',
  port: 8443,
  selfSigned: true,
};
const waiting = { id: 3, uuid: '0c1f8a7e-53d2-4e8b-9a51-2f3c6b7d8e90', name: 'laptop', token: 'x7Kp2QmZ9tLr4VbN', tokenValid: 2000, connectDate: 0 };

test('the connection string of a waiting device, in the server key order', () => {
  const text = encodeConnectionString(connectionFields(listing, waiting));
  const json = Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64').toString('utf8');
  assert.equal(json, '{"fingerprint":"AB:CD:EF","selfSigned":true,"token":"x7Kp2QmZ9tLr4VbN",'
    + '"uuid":"0c1f8a7e-53d2-4e8b-9a51-2f3c6b7d8e90","url":"files.example.org:8443"}');
  const back = decodeConnectionString(text);
  assert.equal(back.host, 'files.example.org');
  assert.equal(back.port, '8443');
  assert.equal(back.token, waiting.token);
});

test('a device is registered, waiting or expired', () => {
  assert.deepEqual(deviceState({ ...waiting, token: '', tokenValid: 0 }, 1000), { text: 'registered', waiting: false });
  assert.equal(deviceState(waiting, 1999).waiting, true);
  assert.match(deviceState(waiting, 1999).text, /^waiting for registration until \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
  assert.equal(deviceState(waiting, 2000).waiting, false);
  assert.match(deviceState(waiting, 2000).text, /^registration expired on /);
});

test('days valid is a whole number from 1 to 3650', () => {
  for (const ok of ['1', '7', ' 30 ', '3650']) assert.equal(badDays(ok), '', ok);
  for (const bad of ['0', '3651', '-1', '1.5', '', 'week']) {
    assert.equal(badDays(bad), 'Days valid must be a whole number from 1 to 3650', bad);
  }
});
