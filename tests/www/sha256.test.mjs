import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { Sha256, hashBlob } from '../../www/js/lib/sha256.js';

const nodeHex = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 255);

test('known digests', () => {
  assert.equal(new Sha256().hex(), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(new Sha256().update(new TextEncoder().encode('abc')).hex(),
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(new Sha256().update(new TextEncoder().encode('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')).hex(),
    '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1');
});

test('lengths around the padding boundaries, fed in uneven pieces', () => {
  for (const n of [1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70001]) {
    const bytes = bytesOf(n);
    for (const piece of [1, 7, 64, 100, n]) {
      const h = new Sha256();
      for (let i = 0; i < n; i += piece) h.update(bytes.subarray(i, i + piece));
      assert.equal(h.hex(), nodeHex(bytes), `n=${n} piece=${piece}`);
    }
  }
});

test('hashBlob reads a blob slice by slice and can be cancelled', async () => {
  const bytes = bytesOf(300_000);
  const fractions = [];
  assert.equal(await hashBlob(new Blob([bytes]), { chunkSize: 65536, onProgress: (f) => fractions.push(f) }), nodeHex(bytes));
  assert.equal(fractions.length, 5);
  assert.equal(fractions.at(-1), 1);
  assert.equal(await hashBlob(new Blob([])), nodeHex(new Uint8Array(0)));
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(hashBlob(new Blob([bytes]), { signal: controller.signal }), { name: 'AbortError' });
});

test('a finished hash takes no more bytes and keeps its value', () => {
  const h = new Sha256().update(bytesOf(10));
  const first = h.hex();
  assert.equal(h.hex(), first);
  assert.throws(() => h.update(bytesOf(1)), /finished/);
});
