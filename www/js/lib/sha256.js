// Incremental SHA-256, for hashing large files chunk by chunk (Web Crypto
// only hashes whole buffers). Short texts go through crypto.js instead.

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export class Sha256 {
  constructor() {
    this.h = new Uint32Array([
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
    ]);
    this.w = new Uint32Array(64);
    this.buf = new Uint8Array(64);   // a partial block between updates
    this.bufLen = 0;
    this.length = 0;                 // bytes hashed so far
    this.finished = false;
  }

  // Adds bytes (Uint8Array or ArrayBuffer); returns this.
  update(data) {
    if (this.finished) throw new Error('the hash has been finished');
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    let pos = 0;
    this.length += bytes.length;
    if (this.bufLen > 0) {
      const take = Math.min(64 - this.bufLen, bytes.length);
      this.buf.set(bytes.subarray(0, take), this.bufLen);
      this.bufLen += take;
      pos = take;
      if (this.bufLen < 64) return this;
      this.blocks(this.buf, 0, 64);
      this.bufLen = 0;
    }
    const whole = (bytes.length - pos) & ~63;
    if (whole > 0) {
      this.blocks(bytes, pos, pos + whole);
      pos += whole;
    }
    if (pos < bytes.length) {
      this.buf.set(bytes.subarray(pos), 0);
      this.bufLen = bytes.length - pos;
    }
    return this;
  }

  // Compresses the 64-byte blocks of bytes[from, to).
  blocks(bytes, from, to) {
    const { w, h } = this;
    let h0 = h[0]; let h1 = h[1]; let h2 = h[2]; let h3 = h[3];
    let h4 = h[4]; let h5 = h[5]; let h6 = h[6]; let h7 = h[7];
    for (let off = from; off < to; off += 64) {
      for (let i = 0; i < 16; i += 1) {
        const j = off + i * 4;
        w[i] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (let i = 16; i < 64; i += 1) {
        const a = w[i - 15];
        const b = w[i - 2];
        const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
        const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      let a = h0; let b = h1; let c = h2; let d = h3;
      let e = h4; let f = h5; let g = h6; let hh = h7;
      for (let i = 0; i < 64; i += 1) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const ch = (e & f) ^ (~e & g);
        const t1 = (hh + S1 + ch + K[i] + w[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const maj = (a & b) ^ (a & c) ^ (b & c);
        const t2 = (S0 + maj) | 0;
        hh = g; g = f; f = e; e = (d + t1) | 0;
        d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h0 = (h0 + a) | 0; h1 = (h1 + b) | 0; h2 = (h2 + c) | 0; h3 = (h3 + d) | 0;
      h4 = (h4 + e) | 0; h5 = (h5 + f) | 0; h6 = (h6 + g) | 0; h7 = (h7 + hh) | 0;
    }
    h[0] = h0; h[1] = h1; h[2] = h2; h[3] = h3; h[4] = h4; h[5] = h5; h[6] = h6; h[7] = h7;
  }

  // Finishes the hash -> lower-case hex.
  hex() {
    if (!this.finished) {
      const bits = this.length * 8;
      const pad = new Uint8Array(((this.bufLen < 56 ? 56 : 120) - this.bufLen) + 8);
      pad[0] = 0x80;
      const n = pad.length;
      // Message length in bits, big-endian 64-bit (exact up to 2^53).
      const hi = Math.floor(bits / 0x100000000);
      const lo = bits >>> 0;
      pad[n - 8] = hi >>> 24; pad[n - 7] = hi >>> 16; pad[n - 6] = hi >>> 8; pad[n - 5] = hi;
      pad[n - 4] = lo >>> 24; pad[n - 3] = lo >>> 16; pad[n - 2] = lo >>> 8; pad[n - 1] = lo;
      const length = this.length;
      this.update(pad);
      this.length = length;
      this.finished = true;
    }
    let out = '';
    for (const word of this.h) out += word.toString(16).padStart(8, '0');
    return out;
  }
}

export const FILE_CHUNK = 4 * 1024 * 1024;

// SHA-256 of a Blob/File read slice by slice; onProgress(fraction); an aborted signal stops it.
export async function hashBlob(blob, { onProgress, signal, chunkSize = FILE_CHUNK } = {}) {
  const hash = new Sha256();
  for (let pos = 0; pos < blob.size; pos += chunkSize) {
    if (signal?.aborted) throw new DOMException('the transfer was cancelled', 'AbortError');
    hash.update(new Uint8Array(await blob.slice(pos, pos + chunkSize).arrayBuffer()));
    onProgress?.(Math.min(1, (pos + chunkSize) / blob.size));
  }
  if (signal?.aborted) throw new DOMException('the transfer was cancelled', 'AbortError');
  return hash.hex();
}
