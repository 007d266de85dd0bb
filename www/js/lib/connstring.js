// Connection strings: base64url (with "=" padding) of the compact JSON
// {"fingerprint","selfSigned","token","uuid","url"}, url being "host:port".

import { base64UrlToBytes, bytesToBase64Url } from './crypto.js';

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// Splits "host:port" (a bracketed IPv6 host too) -> {host, port} or null.
export function splitHostPort(url) {
  const m = /^(\[[^\]]+\]|[^:/\s]+):(\d{1,5})$/.exec(String(url || ''));
  if (!m) return null;
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return null;
  return { host: m[1].replace(/^\[|\]$/g, '').toLowerCase(), port: String(port) };
}

// -> {fingerprint, selfSigned, token, uuid, url, host, port}; throws an Error with words.
export function decodeConnectionString(text) {
  const s = String(text || '').replace(/\s+/g, '');
  if (!s) throw new Error('paste the connection string first');
  let record;
  try {
    record = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(base64UrlToBytes(s)));
  } catch {
    throw new Error('this is not a connection string (it may be cut off: copy it again in full)');
  }
  if (!record || typeof record !== 'object' || Array.isArray(record)) {
    throw new Error('this is not a connection string');
  }
  const { fingerprint = '', selfSigned = false, token, uuid, url } = record;
  if (typeof uuid !== 'string' || !UUID_RE.test(uuid)) throw new Error('the connection string names no valid device');
  if (typeof token !== 'string' || !token) throw new Error('the connection string carries no token');
  const where = splitHostPort(url);
  if (!where) throw new Error('the connection string names no valid server address');
  return { fingerprint: String(fingerprint), selfSigned: Boolean(selfSigned), token, uuid, url, ...where };
}

// The inverse, with the keys in the server's order.
export function encodeConnectionString({ fingerprint = '', selfSigned = false, token, uuid, url }) {
  const json = JSON.stringify({ fingerprint, selfSigned, token, uuid, url });
  return bytesToBase64Url(new TextEncoder().encode(json));
}

// Whether a decoded string belongs to the page's own server:
// {ok: true} | {ok: false, reason: 'port', message} | {ok: true, hostDiffers: true, message}.
// One server is often reached by several names, so another host name only asks for confirmation;
// another port is another server.
export function checkAgainstPage(decoded, loc) {
  const pagePort = String(loc.port || (loc.protocol === 'http:' ? '80' : '443'));
  const pageHost = String(loc.hostname || '').replace(/^\[|\]$/g, '').toLowerCase();
  if (decoded.port !== pagePort) {
    return {
      ok: false,
      reason: 'port',
      message: `this connection string is for another server (${decoded.url}); this page belongs to the server on port ${pagePort}`,
    };
  }
  if (decoded.host !== pageHost) {
    return {
      ok: true,
      hostDiffers: true,
      message: `The connection string names the server “${decoded.host}”, but this page was opened as “${pageHost}”. `
        + 'One server is often reached by several names. Register this device with this server?',
    };
  }
  return { ok: true };
}
