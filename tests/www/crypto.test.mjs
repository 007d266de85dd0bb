import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { decryptChallenge, sha256Hex, base64UrlToBytes, bytesToBase64Url } from '../../www/js/lib/crypto.js';

// Ciphertexts made once by OpenSSL's command line, as the server encrypts a login challenge
// (base64url of IV + AES-256-CFB ciphertext, key = SHA-256(secret)):
//   KEY=$(printf '%s' 'Kq7vX2pLm9RtZ4wB' | openssl dgst -sha256 -hex | awk '{print $NF}')
//   printf '%s' "$TEXT" | openssl enc -aes-256-cfb -K $KEY -iv $IV -nosalt > ct.bin
//   (printf "$(echo $IV | sed 's/../\\x&/g')"; cat ct.bin) | base64 -w0 | tr '+/' '-_'
// (OpenSSL 3.0.19.)
const SECRET = 'Kq7vX2pLm9RtZ4wB';
const FIXTURES = [
  // one whole block, as the server's 16-character challenges are
  { iv: '000102030405060708090a0b0c0d0e0f', text: 'AbCdEfGhIjKlMnOp', cipher: 'AAECAwQFBgcICQoLDA0ODwgNNayuurbBmVJF_ugGzc8=' },
  // two blocks, the last one short; an all-ones IV, where a counter that steps would wrap
  { iv: 'ff'.repeat(16), text: 'fQ3nR8sT1uV6wX0yZ2aB4cD', cipher: '_____________________1XjTpVBbAQjgbpoeTYBRYAnxI5OIIjB' },
  // several blocks of multi-byte UTF-8
  {
    iv: 'ff'.repeat(16),
    text: 'ÄÖü-ünïcödé-and-a-longer-text-over-3-blocks',
    cipher: '______________________A2vm3Q6Fq0DKH94CKaw508QkunAPNeB7h_lyHdSqVwxSnbFEL4fxXChqOOVHGzKkZx',
  },
];

test('decryptChallenge reads what OpenSSL encrypted with AES-256-CFB', async () => {
  for (const f of FIXTURES) {
    assert.equal(Buffer.from(base64UrlToBytes(f.cipher).slice(0, 16)).toString('hex'), f.iv);
    assert.equal(await decryptChallenge(SECRET, f.cipher), f.text, f.text);
  }
});

test('decryptChallenge with the wrong secret or a truncated text', async () => {
  assert.notEqual(await decryptChallenge('another secret', FIXTURES[0].cipher), FIXTURES[0].text);
  await assert.rejects(decryptChallenge(SECRET, 'AAECAwQFBgcICQ=='), /shorter than its initialisation vector/);
  await assert.rejects(decryptChallenge(SECRET, 'not base64!'), /not base64url/);
});

test('the login answer is the lower-case hex SHA-256 of challenge + secret', async () => {
  const expected = createHash('sha256').update('AbCdEfGhIjKlMnOp' + SECRET).digest('hex');
  assert.equal(await sha256Hex('AbCdEfGhIjKlMnOp' + SECRET), expected);
  assert.equal(await sha256Hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
});

test('base64url keeps "=" padding and reads text with or without it', () => {
  for (const n of [0, 1, 2, 3, 4, 31]) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + 251) & 255);
    const text = bytesToBase64Url(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64').replace(/\+/g, '-').replace(/\//g, '_'));
    assert.deepEqual(base64UrlToBytes(text), bytes);
    assert.deepEqual(base64UrlToBytes(text.replace(/=+$/, '')), bytes);
  }
});
