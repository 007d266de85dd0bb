import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createCipheriv, randomBytes } from 'node:crypto';
import { Session, RequestError, describeFailure, isRefusal } from '../../www/js/lib/session.js';

const DEVICE = { uuid: '5b0c6f52-8d3e-4a5f-9c1b-0e2d4f6a8b7c', secret: 'Kq7vX2pLm9RtZ4wB' };
const sha256 = (t) => createHash('sha256').update(t).digest();

// A server in memory, speaking the protocol as the real one does (the challenge encrypted like
// the server: base64url of IV + AES-256-CFB, key = SHA-256(secret)).
function fakeServer() {
  const server = {
    sockets: [], log: [], known: true, refuseConnect: false, sessions: new Set(), onRequest: null,
    answer(ws, tx) {
      if (tx.requests[0]?.ressource === 'unanswered') return;
      const responses = tx.requests.map((r) => {
        server.log.push(`${r.ressource} ${r.action}`);
        const own = server.onRequest?.(r, tx);
        if (own) return own;
        if (r.ressource === 'auth' && r.payload.response === 'HELLO') {
          if (!server.known) return { ressource: 'auth', result: 'LOGIN_FAIL', payload: { admin: false, challenge: '', sessionKey: '' } };
          ws.challenge = randomBytes(8).toString('hex');
          const iv = randomBytes(16);
          const c = createCipheriv('aes-256-cfb', sha256(DEVICE.secret), iv);
          const text = Buffer.concat([iv, c.update(ws.challenge), c.final()]).toString('base64url');
          return { ressource: 'auth', result: 'LOGIN_CHALLENGE', payload: { admin: false, challenge: text, sessionKey: '' } };
        }
        if (r.ressource === 'auth') {
          const ok = server.known && r.payload.response === sha256(ws.challenge + DEVICE.secret).toString('hex');
          if (!ok) return { ressource: 'auth', result: 'LOGIN_FAIL', payload: { admin: false, challenge: '', sessionKey: '' } };
          const key = `key-${server.sessions.size + 1}`;
          server.sessions.add(key);
          return { ressource: 'auth', result: 'LOGIN_OK', payload: { admin: true, challenge: '', sessionKey: key } };
        }
        if (!server.sessions.has(tx.sessionKey)) return { ressource: r.ressource, result: `${r.action}_FAIL`, payload: {} };
        return { ressource: r.ressource, result: `${r.action}_OK`, payload: { echo: r.payload } };
      });
      setTimeout(() => ws.onmessage?.({ data: JSON.stringify({ transactionNr: tx.transactionNr, responses }) }), 1);
    },
    push(ws) {
      ws.onmessage({ data: JSON.stringify({ transactionNr: 0, responses: [{ ressource: 'syncUpdate', result: 'OK', payload: {} }] }) });
    },
  };
  server.WebSocket = class {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      server.sockets.push(this);
      setTimeout(() => {
        if (server.refuseConnect) {
          this.readyState = 3;
          this.onclose?.({ code: 1006 });
          return;
        }
        this.readyState = 1;
        this.onopen?.();
      }, 1);
    }

    send(text) { server.answer(this, JSON.parse(text)); }

    close(code = 1000) {
      if (this.readyState === 3) return;
      this.readyState = 3;
      setTimeout(() => this.onclose?.({ code }), 1);
    }
  };
  return server;
}

const waitFor = async (cond, what) => {
  for (let i = 0; i < 500 && !cond(); i += 1) await new Promise((r) => setTimeout(r, 2));
  assert.ok(cond(), `timed out waiting for ${what}`);
};

const opened = [];
test.afterEach(() => {
  for (const s of opened.splice(0)) s.close();
});

function newSession(server) {
  const s = new Session({ url: 'wss://h:1/ws', WebSocketImpl: server.WebSocket, backoffUnitMs: 5, keepAliveMs: 20 });
  opened.push(s);
  const states = [];
  s.on('state', (st) => states.push(st));
  return { s, states };
}

test('login answers the challenge; requests are answered in order; pushes are told', async () => {
  const server = fakeServer();
  const { s, states } = newSession(server);
  await s.connect();
  assert.deepEqual(await s.login(DEVICE.uuid, DEVICE.secret), { admin: true });
  assert.equal(s.sessionKey, 'key-1');
  assert.equal(s.clientUuid, DEVICE.uuid);
  const answers = await Promise.all([s.request('a', 'RETRIEVE', { n: 1 }), s.request('b', 'RETRIEVE', { n: 2 })]);
  assert.deepEqual(answers, [{ echo: { n: 1 } }, { echo: { n: 2 } }]);
  const many = await s.requestMany([['x', 'UPDATE', { v: 1 }], ['y', 'DELETE']]);
  assert.deepEqual(many.map((m) => m.result), ['UPDATE_OK', 'DELETE_OK']);
  let pushes = 0;
  s.on('syncUpdate', () => { pushes += 1; });
  server.push(server.sockets[0]);
  assert.equal(pushes, 1);
  await waitFor(() => server.log.includes('keepAlive EXEC'), 'a keepAlive');
  assert.deepEqual(states, ['connecting', 'online']);
  s.close();
  assert.equal(states.at(-1), 'offline');
});

test('refusals are RequestErrors in words', async () => {
  const server = fakeServer();
  server.known = false;
  const { s } = newSession(server);
  await s.connect();
  const err = await s.login(DEVICE.uuid, DEVICE.secret).catch((e) => e);
  assert.ok(err instanceof RequestError);
  assert.equal(isRefusal(err), true);
  assert.match(err.message, /refused the login/);
  s.close();

  const cases = [
    [['group', 'CREATE', 'CREATE_FAIL', { error: 'NAME_EXISTS', id: 0 }], 'the name is already taken'],
    [['auth', 'LOGIN', 'LOGIN_FAIL_SYNC_API', null], 'the server and this page speak different protocol versions'],
    [['person', 'UPDATE', 'UPDATE_FAIL', null], 'the server refused “person UPDATE” (UPDATE_FAIL)'],
    [['rule', 'UPDATE', 'UPDATE_FAIL', { error: 'SOMETHING' }], 'the server refused “rule UPDATE” (UPDATE_FAIL): SOMETHING'],
    [['auth', 'LOGIN', 'NOT_CONNECTED', null], 'not connected to the server'],
  ];
  for (const [args, words] of cases) assert.equal(describeFailure(...args), words);
  assert.equal(isRefusal(new RequestError('auth', 'LOGIN', 'CONNECTION_LOST', null)), false);
});

test('a lost connection: "reconnecting", then a new login with backoff', async () => {
  const server = fakeServer();
  const { s, states } = newSession(server);
  let onlines = 0;
  s.on('online', () => { onlines += 1; });
  await s.connect();
  await s.login(DEVICE.uuid, DEVICE.secret);
  const waiting = s.request('unanswered', 'RETRIEVE', {});
  server.refuseConnect = true;
  server.sockets[0].close(1006);
  await assert.rejects(waiting, /connection to the server was lost/);
  assert.equal(states.at(-1), 'reconnecting');
  await assert.rejects(s.request('during', 'RETRIEVE', {}), /not connected/);
  await waitFor(() => server.sockets.length >= 3, 'two refused attempts');
  server.refuseConnect = false;
  await waitFor(() => onlines === 2, 'the second login');
  assert.equal(s.sessionKey, 'key-2');
  assert.deepEqual(await s.request('after', 'RETRIEVE', {}), { echo: {} });
  assert.deepEqual(states.filter((x, i) => x !== states[i - 1]), ['connecting', 'online', 'reconnecting', 'online']);
  s.close();
});

test('a device deleted meanwhile: the new login is refused and told', async () => {
  const server = fakeServer();
  const { s, states } = newSession(server);
  await s.connect();
  await s.login(DEVICE.uuid, DEVICE.secret);
  const refused = new Promise((resolve) => s.on('loginRefused', resolve));
  server.known = false;
  server.sockets[0].close(1008);
  const err = await refused;
  assert.equal(isRefusal(err), true);
  assert.equal(states.at(-1), 'offline');
  assert.equal(s.credentials, null);
});

test('a session the server forgot: a "_FAIL" with {} and a failing keepAlive lead to a new login', async () => {
  const server = fakeServer();
  const { s } = newSession(server);
  let onlines = 0;
  s.on('online', () => { onlines += 1; });
  await s.connect();
  await s.login(DEVICE.uuid, DEVICE.secret);
  // A refusal with a payload of its own is not a lost session.
  server.onRequest = (r) => (r.ressource === 'group' ? { ressource: 'group', result: 'CREATE_FAIL', payload: { error: 'NAME_EXISTS' } } : null);
  await assert.rejects(s.request('group', 'CREATE', {}), /already taken/);
  server.sessions.clear();
  await assert.rejects(s.request('person', 'RETRIEVE', {}), /person RETRIEVE/);
  await waitFor(() => onlines === 2, 'a new login');
  assert.equal(s.sessionKey, 'key-1');  // the server's counter restarted with the cleared sessions
  assert.deepEqual(await s.request('person', 'RETRIEVE', {}), { echo: {} });
  // "_FAIL_SESSION" ends the session at once.
  server.onRequest = (r) => (r.ressource === 'log' ? { ressource: 'log', result: 'RETRIEVE_FAIL_SESSION', payload: null } : null);
  await assert.rejects(s.request('log', 'RETRIEVE', {}), /session has ended/);
  await waitFor(() => onlines === 3, 'the login after _FAIL_SESSION');
  s.close();
});

test('keepTrying logs in once the server can be reached', async () => {
  const server = fakeServer();
  server.refuseConnect = true;
  const { s, states } = newSession(server);
  const online = new Promise((resolve) => s.on('online', resolve));
  s.keepTrying(DEVICE.uuid, DEVICE.secret);
  await waitFor(() => server.sockets.length >= 2, 'attempts');
  server.refuseConnect = false;
  await online;
  assert.equal(states[0], 'reconnecting');
  assert.equal(states.at(-1), 'online');
  s.close();
});
