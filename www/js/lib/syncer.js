// Sync runs: pages through the server's events from the last sync date,
// applies them (replay.js) and keeps the state in IndexedDB (store.js), so
// that a reload continues where it stopped.
//
// The server dates an event when its request starts and commits it later,
// and its answer tells no window end: the next sync date is taken a safety
// margin behind the server's clock at the start of the run, and the events
// seen again inside the margin are dropped by their uuid.

import * as replay from './replay.js';
import * as store from './store.js';

export const MARGIN_S = 60;
const NIL = replay.NIL_UUID;

// The server's clock, estimated from the Date header of a HEAD request to "/".
export class ServerClock {
  constructor() {
    this.offsetMs = 0;
  }

  async measure(fetchImpl = globalThis.fetch) {
    const before = Date.now();
    const res = await fetchImpl('/', { method: 'HEAD', cache: 'no-store' });
    const after = Date.now();
    const date = Date.parse(res.headers.get('Date') || '');
    // The header has whole seconds: the middle of that second.
    if (!Number.isNaN(date)) this.offsetMs = date + 500 - (before + after) / 2;
  }

  nowSec() {
    return Math.floor((Date.now() + this.offsetMs) / 1000);
  }

  // A seen event date later than the estimate moves it forward.
  observe(dateSec) {
    const ahead = dateSec * 1000 - (Date.now() + this.offsetMs);
    if (ahead > 0) this.offsetMs += ahead;
  }
}

function newMeta() {
  return {
    syncDate: 0,
    run: null,           // an unfinished run: {syncDate, offset, next, rebuilding: [uuids]}
    rules: {},
    people: {},
    recent: {},
    fullSync: [],
    uploadMaxSizeMb: 0,
  };
}

export class Syncer {
  constructor({ session, clock = new ServerClock(), storage = store }) {
    this.session = session;
    this.clock = clock;
    this.storage = storage;
    this.state = replay.emptyState();
    this.meta = newMeta();
    this.loading = null;
    this.running = null;
    this.again = false;
    this.outgoing = {};      // objUuid -> [events] to send with the next sync
    this.listeners = new Set();
    this.lastError = null;
    this.lastSynced = 0;     // local time (ms) of the last finished run
    this.uploadMaxSizeMb = 0;
  }

  // fn({changed, removed, rulesChanged, error}) after every page and failure.
  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  emit(info) {
    for (const fn of [...this.listeners]) fn(info);
  }

  // Reads the stored state once (later calls wait for the same read).
  load() {
    this.loading ||= this.readStored().catch((err) => {
      this.loading = null;
      throw err;
    });
    return this.loading;
  }

  async readStored() {
    const { meta, objects } = await this.storage.loadSyncState();
    this.meta = { ...newMeta(), ...(meta || {}) };
    this.state = {
      objects,
      rules: this.meta.rules,
      people: this.meta.people,
      recent: this.meta.recent,
      fullSync: this.meta.fullSync,
    };
    this.uploadMaxSizeMb = this.meta.uploadMaxSizeMb;
  }

  // Queues events of an object to be sent with the next sync.
  send(objectUuid, events) {
    (this.outgoing[objectUuid] ||= []).push(...events);
  }

  // Runs a sync (a request while one runs makes it run once more afterwards).
  sync() {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          await this.runOnce();
          // Objects first seen without their history are asked for at once.
          if (this.state.fullSync.length > 0) this.again = true;
        } while (this.again);
      } finally {
        this.running = null;
      }
    })();
    return this.running;
  }

  async runOnce() {
    await this.load();
    const meta = this.meta;
    if (!meta.run) {
      meta.run = { syncDate: meta.syncDate, offset: NIL, next: Math.max(0, this.clock.nowSec() - MARGIN_S), rebuilding: [] };
    }
    const run = meta.run;
    const rebuilding = new Set(run.rebuilding);
    let first = true;
    try {
      for (;;) {
        const outgoing = first ? this.outgoing : {};
        const fullSyncSent = first ? [...this.state.fullSync] : [];
        if (first) this.outgoing = {};
        const payload = {
          objectEvents: outgoing,
          objectEventsPacks: {},
          objectEventUuidOffset: run.offset,
          objectUuidsDeleted: [],
          objectUuidsFullSync: fullSyncSent,
          syncDate: run.syncDate,
          syncDateNew: 0,
        };
        let answer;
        try {
          answer = await this.session.request('sync', 'EXEC', payload);
        } catch (err) {
          // Not sent: kept for the next run.
          for (const [u, list] of Object.entries(outgoing)) (this.outgoing[u] ||= []).unshift(...list);
          // An object asked for in full that was deleted meanwhile fails the
          // whole request: ask once more without those objects, so that the
          // page never stays stuck on them.
          if (fullSyncSent.length && err.result === 'EXEC_FAIL') {
            this.state.fullSync = this.state.fullSync.filter((u) => !fullSyncSent.includes(u));
            for (const u of fullSyncSent) {
              const o = this.state.objects.get(u);
              if (o) o.askedFull = true;
            }
            continue;
          }
          throw err;
        }
        first = false;
        answer ||= {};
        for (const list of Object.values(answer.objectEvents || {})) {
          for (const e of list) if (e.date) this.clock.observe(Number(e.date));
        }
        const result = replay.applyAnswer(this.state, answer, { rebuilding, fullSyncSent, now: this.clock.nowSec(), keepFrom: run.next });
        if (Number.isFinite(Number(answer.uploadMaxSizeMb))) this.uploadMaxSizeMb = Number(answer.uploadMaxSizeMb);

        const offset = answer.objectEventUuidOffset;
        const finished = !offset || offset === NIL;
        if (finished) {
          meta.syncDate = run.next;
          meta.run = null;
          replay.pruneRecent(this.state, meta.syncDate);
        } else {
          run.offset = offset;
          run.rebuilding = [...rebuilding];
        }
        await this.persist(result);
        if (finished) {
          this.lastError = null;
          this.lastSynced = Date.now();
        }
        this.emit({ ...result, finished });
        if (finished) break;
      }
    } catch (err) {
      this.lastError = err;
      this.emit({ changed: new Set(), removed: new Set(), rulesChanged: false, error: err });
      throw err;
    }
  }

  async persist(result) {
    const meta = this.meta;
    meta.rules = this.state.rules;
    meta.people = this.state.people;
    meta.recent = this.state.recent;
    meta.fullSync = this.state.fullSync;
    meta.uploadMaxSizeMb = this.uploadMaxSizeMb;
    // The buckets of the changed and removed objects, rewritten whole.
    const buckets = new Map();
    for (const uuid of result.changed) buckets.set(store.bucketOf(uuid), []);
    for (const uuid of result.removed) buckets.set(store.bucketOf(uuid), []);
    if (buckets.size) {
      for (const obj of this.state.objects.values()) buckets.get(store.bucketOf(obj.uuid))?.push(obj);
    }
    await this.storage.saveSyncState(meta, buckets);
  }

  objectsByRule() {
    return replay.objectsByRule(this.state);
  }
}
