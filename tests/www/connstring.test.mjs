import test from 'node:test';
import assert from 'node:assert/strict';
import { decodeConnectionString, encodeConnectionString, checkAgainstPage } from '../../www/js/lib/connstring.js';

const device = {
  fingerprint: '3F:A1:09', selfSigned: true, token: 'T0kenT0kenT0ken1', uuid: '5b0c6f52-8d3e-4a5f-9c1b-0e2d4f6a8b7c', url: 'files.example.org:8443',
};
// What the server's setup assistant prints for this device (Base64UrlEncode of the compact JSON).
const SERVER_TEXT = Buffer.from('{"fingerprint":"3F:A1:09","selfSigned":true,"token":"T0kenT0kenT0ken1",'
  + '"uuid":"5b0c6f52-8d3e-4a5f-9c1b-0e2d4f6a8b7c","url":"files.example.org:8443"}').toString('base64')
  .replace(/\+/g, '-').replace(/\//g, '_');

test('a server connection string decodes, also with whitespace from copying, and encodes back', () => {
  assert.match(SERVER_TEXT, /=$/, 'the fixture carries padding');
  for (const text of [SERVER_TEXT, ` ${SERVER_TEXT.slice(0, 20)}\n${SERVER_TEXT.slice(20)} `, SERVER_TEXT.replace(/=+$/, '')]) {
    const d = decodeConnectionString(text);
    assert.equal(d.uuid, device.uuid);
    assert.equal(d.token, device.token);
    assert.equal(d.host, 'files.example.org');
    assert.equal(d.port, '8443');
    assert.equal(d.selfSigned, true);
  }
  assert.equal(encodeConnectionString(device), SERVER_TEXT);
});

test('what is not a connection string is refused in words', () => {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const cases = [
    ['', /paste the connection string/],
    ['%%%', /not a connection string/],
    [SERVER_TEXT.slice(0, 40), /not a connection string/],
    [enc([1, 2]), /not a connection string/],
    [enc({ ...device, uuid: 'nope' }), /no valid device/],
    [enc({ ...device, token: '' }), /no token/],
    [enc({ ...device, url: 'files.example.org' }), /no valid server address/],
    [enc({ ...device, url: 'files.example.org:70000' }), /no valid server address/],
  ];
  for (const [text, words] of cases) assert.throws(() => decodeConnectionString(text), words, text);
});

test('the string is checked against the page it is pasted into', () => {
  const d = decodeConnectionString(SERVER_TEXT);
  const page = (hostname, port, protocol = 'https:') => ({ hostname, port, protocol });
  const cases = [
    [page('files.example.org', '8443'), { ok: true }],
    [page('FILES.example.org', '8443'), { ok: true }],
    [page('10.0.0.5', '8443'), { ok: true, hostDiffers: true }],
    [page('files.example.org', ''), { ok: false, reason: 'port' }],
    [page('files.example.org', '8450'), { ok: false, reason: 'port' }],
  ];
  for (const [loc, want] of cases) {
    const got = checkAgainstPage(d, loc);
    assert.equal(got.ok, want.ok, JSON.stringify(loc));
    assert.equal(got.reason, want.reason);
    assert.equal(Boolean(got.hostDiffers), Boolean(want.hostDiffers));
  }
  assert.match(checkAgainstPage(d, page('files.example.org', '8450')).message, /another server/);
  // An empty port is 443 for https.
  const d443 = decodeConnectionString(encodeConnectionString({ ...device, url: 'files.example.org:443' }));
  assert.equal(checkAgainstPage(d443, page('files.example.org', '')).ok, true);
  // A bracketed IPv6 address.
  const d6 = decodeConnectionString(encodeConnectionString({ ...device, url: '[::1]:8443' }));
  assert.deepEqual(checkAgainstPage(d6, page('[::1]', '8443')), { ok: true });
});
