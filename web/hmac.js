/* ===== HMAC-SHA256 without WebCrypto ==========================================
 * Pages loaded over plain http from another machine have no crypto.subtle, yet
 * the password must never travel in clear. This small SHA-256 also lets the
 * page remember a password as the two HMAC key states (the hash states after
 * absorbing key^ipad and key^opad): enough to answer any challenge, useless to
 * recover the password. */
const SHA256_K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);
const SHA256_IV = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

// Absorbs the 64-byte blocks of data[off, end) into the state h (Uint32Array(8)).
function sha256Blocks(h, data, off, end) {
  const w = new Uint32Array(64);
  for (; off < end; off += 64) {
    for (let i = 0; i < 16; i++) {
      const j = off + 4 * i;
      w[i] = (data[j] << 24) | (data[j + 1] << 16) | (data[j + 2] << 8) | data[j + 3];
    }
    for (let i = 16; i < 64; i++) {
      const x = w[i - 15], y = w[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (let i = 0; i < 64; i++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (k + S1 + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }
}

// Finishes a hash whose state has absorbed `done` bytes (a multiple of 64) with `msg`.
function sha256Finish(state, done, msg) {
  const h = Uint32Array.from(state);
  const full = msg.length - (msg.length % 64);
  sha256Blocks(h, msg, 0, full);
  const rest = msg.length - full;
  const tail = new Uint8Array(rest + 9 > 64 ? 128 : 64);
  tail.set(msg.subarray(full));
  tail[rest] = 0x80;
  const bits = (done + msg.length) * 8;
  const dv = new DataView(tail.buffer);
  dv.setUint32(tail.length - 8, Math.floor(bits / 0x100000000));
  dv.setUint32(tail.length - 4, bits >>> 0);
  sha256Blocks(h, tail, 0, tail.length);
  const out = new Uint8Array(32);
  const ov = new DataView(out.buffer);
  for (let i = 0; i < 8; i++) ov.setUint32(4 * i, h[i]);
  return out;
}

function hmacKeyStates(key) {
  if (key.length > 64) key = sha256Finish(SHA256_IV, 0, key);
  const ipad = new Uint8Array(64).fill(0x36), opad = new Uint8Array(64).fill(0x5c);
  for (let i = 0; i < key.length; i++) { ipad[i] ^= key[i]; opad[i] ^= key[i]; }
  const inner = Uint32Array.from(SHA256_IV), outer = Uint32Array.from(SHA256_IV);
  sha256Blocks(inner, ipad, 0, 64);
  sha256Blocks(outer, opad, 0, 64);
  return { inner, outer };
}

function hmacWithStates(states, msg) {
  return sha256Finish(states.outer, 64, sha256Finish(states.inner, 64, msg));
}

const utf8 = (s) => new TextEncoder().encode(s);
const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const wordsHex = (words) => Array.from(words, (w) => w.toString(16).padStart(8, '0')).join('');
const KEY_PREFIX = 'hmac-sha256:';

function encodeKey(states) {
  return KEY_PREFIX + wordsHex(states.inner) + wordsHex(states.outer);
}

function decodeKey(text) {
  const m = /^hmac-sha256:([0-9a-f]{64})([0-9a-f]{64})$/.exec(text);
  if (!m) return null;
  const words = (hex) => Uint32Array.from(hex.match(/.{8}/g), (w) => parseInt(w, 16));
  return { inner: words(m[1]), outer: words(m[2]) };
}

// Where the key is remembered: in cloud mode one page serves every Mac, so
// each device code has its own entry and a key is only ever tried against
// the Mac it was typed for.
const keyName = () => (CLOUD ? 'tl_pwd:' + device : 'tl_pwd');

// The remembered key: HMAC key states from tl_pwd. A value left there by an
// older page is a password in clear: it is turned into key states at once and
// never sent.
function loadRememberedKey() {
  const text = store.get(keyName());
  if (!text) return null;
  const states = decodeKey(text);
  if (states) return states;
  const converted = hmacKeyStates(utf8(text));
  store.set(keyName(), encodeKey(converted));
  return converted;
}

