// The WebSocket session with the server: transactions, registration, login,
// keepAlive, and reconnection after a lost connection.

import { decryptChallenge, sha256Hex } from './crypto.js';

export const SYNC_VERSION = '1';
const KEEPALIVE_MS = 30_000;
const BACKOFF_MAX_S = 30;

const FAILURE_WORDS = {
  NAME_EXISTS: 'the name is already taken',
};

// Words for a refused request. The server's "_FAIL" answers carry no text,
// at most an error code in the payload.
export function describeFailure(resource, action, result, payload) {
  if (result === 'CONNECTION_LOST') return 'the connection to the server was lost';
  if (result === 'NOT_CONNECTED') return 'not connected to the server';
  const code = payload && typeof payload === 'object' && typeof payload.error === 'string' ? payload.error : '';
  if (code && FAILURE_WORDS[code]) return FAILURE_WORDS[code];
  if (result && result.endsWith('_FAIL_SYNC_API')) return 'the server and this page speak different protocol versions';
  if (result && result.endsWith('_FAIL_SESSION')) return 'the session has ended; logging in again';
  if (resource === 'auth' && action === 'LOGIN') {
    return 'the server refused the login: this device is no longer registered or its person has been deactivated';
  }
  if (resource === 'auth' && action === 'REGISTER') {
    return 'the server refused the registration: the connection string is wrong, has expired or has been used already';
  }
  return `the server refused “${resource} ${action}” (${result || 'no answer'})${code ? `: ${code}` : ''}`;
}

export class RequestError extends Error {
  constructor(resource, action, result, payload) {
    super(describeFailure(resource, action, result, payload));
    this.name = 'RequestError';
    this.resource = resource;
    this.action = action;
    this.result = result;
    this.payload = payload;
  }
}

const NO_ANSWER = new Set(['CONNECTION_LOST', 'NOT_CONNECTED']);

// Whether an error of login or registration is the server's refusal (not a lost connection).
export function isRefusal(err) {
  return err instanceof RequestError && err.resource === 'auth' && !NO_ANSWER.has(err.result);
}

const isEmptyObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length === 0;

export class Session {
  // backoffUnitMs and keepAliveMs are for tests.
  constructor({ url, WebSocketImpl = globalThis.WebSocket, backoffUnitMs = 1000, keepAliveMs = KEEPALIVE_MS }) {
    this.url = url;
    this.WebSocketImpl = WebSocketImpl;
    this.backoffUnitMs = backoffUnitMs;
    this.keepAliveMs = keepAliveMs;
    this.ws = null;
    this.sessionKey = '';
    this.clientUuid = '';
    this.admin = false;
    this.state = 'offline';
    this.nextNr = 1;
    this.pending = [];          // {nr, resolve, reject} in send order; the server answers in order
    this.listeners = new Map();
    this.credentials = null;    // {uuid, secret} after a successful login: used to log in again
    this.keepAliveTimer = null;
    this.reconnectTimer = null;
    this.backoff = 1;
    this.closed = false;
    this.checkingSession = false;
  }

  // on(event, fn) -> function that removes the listener. Events: 'state', 'syncUpdate', 'online'
  // (after each login, first or again), 'loginRefused' (err: a stored device the server no longer accepts).
  on(event, fn) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(fn);
    return () => this.listeners.get(event)?.delete(fn);
  }

  emit(event, ...args) {
    for (const fn of [...(this.listeners.get(event) || [])]) {
      try {
        fn(...args);
      } catch (err) {
        console.error(err);
      }
    }
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    this.emit('state', state);
  }

  connect() {
    this.closed = false;
    if (this.state !== 'reconnecting') this.setState('connecting');
    return new Promise((resolve, reject) => {
      let opened = false;
      let ws;
      try {
        ws = new this.WebSocketImpl(this.url);
      } catch (err) {
        reject(new Error(`cannot connect to the server: ${err.message}`));
        return;
      }
      this.ws = ws;
      ws.onopen = () => {
        opened = true;
        resolve();
      };
      ws.onmessage = (ev) => this.onMessage(ev.data);
      ws.onerror = () => {};
      ws.onclose = (ev) => {
        if (this.ws !== ws) return;
        this.ws = null;
        if (!opened) {
          reject(new Error('cannot connect to the server'));
          return;
        }
        this.onLost(ev.code);
      };
    });
  }

  onMessage(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (msg && msg.transactionNr === 0) {
      for (const r of msg.responses || []) if (r.ressource === 'syncUpdate') this.emit('syncUpdate');
      return;
    }
    // Every message is answered once and in order (an unreadable one with "{}").
    const head = this.pending.shift();
    if (!head) return;
    if (msg && msg.transactionNr !== undefined && msg.transactionNr !== head.nr) {
      head.reject(new Error('the server answered out of order'));
      return;
    }
    head.resolve(Array.isArray(msg?.responses) ? msg.responses : []);
  }

  // The connection is gone: fail what waits, then log in again with backoff.
  onLost() {
    this.stopKeepAlive();
    this.sessionKey = '';
    const waiting = this.pending;
    this.pending = [];
    for (const p of waiting) p.reject(new RequestError('connection', '', 'CONNECTION_LOST', null));
    if (this.closed || !this.credentials) {
      this.setState('offline');
      return;
    }
    this.setState('reconnecting');
    this.scheduleReconnect();
  }

  scheduleReconnect() {
    clearTimeout(this.reconnectTimer);
    const delay = this.backoff;
    this.backoff = Math.min(this.backoff * 2, BACKOFF_MAX_S);
    this.reconnectTimer = setTimeout(() => this.reconnect(), delay * this.backoffUnitMs);
  }

  // Logs in with these credentials as soon as the server can be reached (backoff 1, 2, 4 … 30 s).
  keepTrying(uuid, secret) {
    this.closed = false;
    this.credentials = { uuid, secret };
    this.closeSocket();
    this.setState('reconnecting');
    this.scheduleReconnect();
  }

  async reconnect() {
    if (this.closed || !this.credentials) return;
    try {
      await this.connect();
    } catch {
      if (!this.closed) this.scheduleReconnect();
      return;
    }
    try {
      await this.login(this.credentials.uuid, this.credentials.secret);
    } catch (err) {
      if (isRefusal(err)) {
        // The server answered and refused: the device or its person is gone.
        this.credentials = null;
        this.closeSocket();
        this.setState('offline');
        this.emit('loginRefused', err);
      } else if (!this.closed) {
        this.closeSocket();
        this.setState('reconnecting');
        this.scheduleReconnect();
      }
    }
  }

  // Sends one transaction; resolves with the raw responses.
  transact(requests) {
    const ws = this.ws;
    if (!ws || ws.readyState !== 1) {
      const first = requests[0] || {};
      return Promise.reject(new RequestError(first.ressource || '', first.action || '', 'NOT_CONNECTED', null));
    }
    const nr = this.nextNr;
    this.nextNr += 1;
    return new Promise((resolve, reject) => {
      this.pending.push({ nr, resolve, reject });
      ws.send(JSON.stringify({ sessionKey: this.sessionKey, transactionNr: nr, requests }));
    });
  }

  // Several requests in one transaction -> [{result, payload}] in request order.
  async requestMany(list) {
    const requests = list.map(([ressource, action, payload]) => ({ ressource, action, payload: payload ?? {} }));
    const responses = await this.transact(requests);
    return requests.map((req, i) => {
      const r = responses[i] || {};
      return { resource: req.ressource, action: req.action, result: r.result || '', payload: r.payload ?? null };
    });
  }

  // One request -> its payload; rejects with RequestError unless the result is "..._OK" or a login challenge.
  async request(resource, action, payload) {
    const [answer] = await this.requestMany([[resource, action, payload]]);
    const { result } = answer;
    if (result.endsWith('_OK') || result === 'LOGIN_CHALLENGE') return answer.payload;
    const err = new RequestError(resource, action, result, answer.payload);
    if (resource !== 'auth' && resource !== 'keepAlive') this.checkSession(result, answer.payload);
    throw err;
  }

  // A "_FAIL" with an empty payload may mean the session is gone: a keepAlive tells.
  checkSession(result, payload) {
    const lost = result.endsWith('_FAIL_SESSION');
    if (!lost && !(result.endsWith('_FAIL') && isEmptyObject(payload))) return;
    if (lost) {
      this.dropSession();
      return;
    }
    if (this.checkingSession) return;
    this.checkingSession = true;
    this.keepAlive()
      .catch((err) => {
        if (err instanceof RequestError && !NO_ANSWER.has(err.result)) {
          this.dropSession();
        }
      })
      .finally(() => {
        this.checkingSession = false;
      });
  }

  // Ends a session the server no longer knows: close and log in again.
  dropSession() {
    const ws = this.ws;
    if (!ws) return;
    this.ws = null;
    try {
      ws.close();
    } catch { /* already closing */ }
    this.onLost();
  }

  keepAlive() {
    return this.request('keepAlive', 'EXEC', {});
  }

  async register(uuid, token) {
    const answer = await this.request('auth', 'REGISTER', { uuid, token, syncVersion: SYNC_VERSION });
    return { name: answer?.name ?? '', personUuid: answer?.personUuid ?? '', secret: answer?.secret ?? '' };
  }

  async login(uuid, secret) {
    const hello = await this.request('auth', 'LOGIN', { uuid, response: 'HELLO', syncVersion: SYNC_VERSION });
    if (!hello || typeof hello.challenge !== 'string' || !hello.challenge) {
      throw new RequestError('auth', 'LOGIN', 'LOGIN_FAIL', hello);
    }
    const challenge = await decryptChallenge(secret, hello.challenge);
    const response = await sha256Hex(challenge + secret);
    const answer = await this.request('auth', 'LOGIN', { uuid, response, syncVersion: SYNC_VERSION });
    if (!answer || !answer.sessionKey) throw new RequestError('auth', 'LOGIN', 'LOGIN_FAIL', answer);
    this.sessionKey = answer.sessionKey;
    this.clientUuid = uuid;
    this.admin = Boolean(answer.admin);
    this.credentials = { uuid, secret };
    this.backoff = 1;
    this.startKeepAlive();
    this.setState('online');
    this.emit('online');
    return { admin: this.admin };
  }

  startKeepAlive() {
    this.stopKeepAlive();
    this.keepAliveTimer = setInterval(() => {
      if (this.state !== 'online') return;
      this.keepAlive().catch((err) => {
        if (err instanceof RequestError && err.result.endsWith('_FAIL')) this.dropSession();
      });
    }, this.keepAliveMs);
  }

  stopKeepAlive() {
    clearInterval(this.keepAliveTimer);
    this.keepAliveTimer = null;
  }

  closeSocket() {
    const ws = this.ws;
    this.ws = null;
    this.stopKeepAlive();
    if (ws) {
      try {
        ws.close();
      } catch { /* already closing */ }
    }
    const waiting = this.pending;
    this.pending = [];
    for (const p of waiting) p.reject(new RequestError('connection', '', 'CONNECTION_LOST', null));
  }

  // Ends the session for good (no reconnection).
  close() {
    this.closed = true;
    this.credentials = null;
    clearTimeout(this.reconnectTimer);
    this.closeSocket();
    this.sessionKey = '';
    this.setState('offline');
  }
}

// The WebSocket address of the page's own server.
export function socketUrl(loc = globalThis.location) {
  return `${loc.protocol === 'http:' ? 'ws:' : 'wss:'}//${loc.host}/ws`;
}
