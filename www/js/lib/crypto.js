// Hashing and the login challenge, on Web Crypto (browsers and Node 20 alike).

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();

export function bytesToHex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

// SHA-256 of a (short) UTF-8 text, as lower-case hex.
export async function sha256Hex(text) {
  const digest = await subtle.digest('SHA-256', encoder.encode(text));
  return bytesToHex(new Uint8Array(digest));
}

// base64url with "=" padding (the padding is optional on input) -> bytes.
export function base64UrlToBytes(text) {
  const s = String(text).trim();
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(s)) throw new Error('not base64url text');
  const b64 = s.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/');
  if (b64.length % 4 === 1) throw new Error('not base64url text');
  const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

export function bytesToBase64Url(bytes) {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_');
}

const BLOCK = 16;

// Decrypts the server's login challenge: base64url(IV + AES-256-CFB ciphertext), key = SHA-256(secret).
// Web Crypto has no CFB; one block of CFB decryption is AES(previous cipher block) XOR cipher block,
// which is what AES-CTR computes with the previous cipher block as its counter (one call per block,
// so that the counter never increments into a following block).
export async function decryptChallenge(secret, text) {
  const raw = base64UrlToBytes(text);
  if (raw.length < BLOCK) throw new Error('the challenge is shorter than its initialisation vector');
  const keyBytes = await subtle.digest('SHA-256', encoder.encode(secret));
  const key = await subtle.importKey('raw', keyBytes, { name: 'AES-CTR' }, false, ['encrypt']);
  const out = new Uint8Array(raw.length - BLOCK);
  const calls = [];
  for (let pos = BLOCK; pos < raw.length; pos += BLOCK) {
    const counter = raw.slice(pos - BLOCK, pos);
    const block = raw.slice(pos, Math.min(pos + BLOCK, raw.length));
    calls.push(subtle.encrypt({ name: 'AES-CTR', counter, length: 128 }, key, block)
      .then((plain) => out.set(new Uint8Array(plain), pos - BLOCK)));
  }
  await Promise.all(calls);
  return new TextDecoder().decode(out);
}

// A random version-4 UUID.
export function randomUuid() {
  if (globalThis.crypto.randomUUID) return globalThis.crypto.randomUUID();
  const b = globalThis.crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = bytesToHex(b);
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

export const NIL_UUID = '00000000-0000-0000-0000-000000000000';
