// Rebuilds the objects' state from their events. Pure: no DOM, no storage.
//
// An object's state comes from its events in the order the server lists
// them (its id order). Name, extension, URL and pack take the last value,
// tags and rules are sets changed by ADDED/REMOVED, the current file is the
// highest stored version (version >= 1). Replaying a suffix of an object's
// history again leaves its state unchanged, which the sync's safety margin
// relies on; events already held are dropped by their uuid all the same.
//
// An object whose "object" CREATED event arrives is rebuilt from there on:
// the events that follow in the same sync run are its whole history (a
// newly readable rule, a full sync, or an object newer than the sync date).

export const NIL_UUID = '00000000-0000-0000-0000-000000000000';

export function emptyState() {
  return {
    objects: new Map(),   // uuid -> object record (see blankObject)
    rules: {},            // ruleUuid -> {name, rights}
    people: {},           // personUuid -> {forename, surname}
    recent: {},           // event uuid or "entity:uuid" of a deletion -> server date after which it cannot come again
    fullSync: [],         // object uuids to ask for in full in the next sync
  };
}

export function blankObject(uuid) {
  return {
    uuid,
    type: '',
    name: '',
    ext: '',
    tags: [],
    file: null,          // {uuid, size (KiB), hash, version, date}: the current stored version
    fileBase: NIL_UUID,  // the newest "file" event: what an upload of a new version is based on
    rules: [],
    pack: '',
    url: '',
    complete: false,     // its "object" CREATED event has been seen
    askedFull: false,    // asked for in full once already
    changed: 0,          // date of its newest event (seconds)
  };
}

function splitTags(text) {
  return String(text || '').split(/\s+/).filter(Boolean);
}

// Applies one event to an object record (mutates it).
export function applyEvent(obj, e) {
  if (e.objectType) obj.type = e.objectType;
  const date = Number(e.date) || 0;
  if (date > obj.changed) obj.changed = date;
  switch (e.type) {
    case 'object':
      if (e.event === 'CREATED') obj.complete = true;
      break;
    case 'name':
      if (e.event === 'CHANGED') obj.name = e.metaValue ?? '';
      break;
    case 'extension':
      if (e.event === 'CHANGED') obj.ext = e.metaValue ?? '';
      break;
    case 'url':
      if (e.event === 'CHANGED') obj.url = e.metaValue ?? '';
      break;
    case 'tags': {
      const tags = splitTags(e.metaValue);
      if (e.event === 'ADDED') {
        for (const t of tags) if (!obj.tags.includes(t)) obj.tags.push(t);
      } else if (e.event === 'REMOVED') {
        obj.tags = obj.tags.filter((t) => !tags.includes(t));
      }
      break;
    }
    case 'file': {
      if (e.event !== 'CHANGED') break;
      obj.fileBase = e.uuid;
      const version = Number(e.version) || 0;
      if (version >= 1 && (!obj.file || version >= obj.file.version)) {
        obj.file = { uuid: e.uuid, size: Number(e.size) || 0, hash: e.metaValue ?? '', version, date };
      }
      break;
    }
    case 'rule':
      if (!e.ruleUuid) break;
      if (e.event === 'ADDED' && !obj.rules.includes(e.ruleUuid)) obj.rules.push(e.ruleUuid);
      else if (e.event === 'REMOVED') obj.rules = obj.rules.filter((r) => r !== e.ruleUuid);
      break;
    default:
      break;
  }
  return obj;
}

// Replays a whole list of events from scratch.
export function replayObject(uuid, events) {
  const obj = blankObject(uuid);
  for (const e of events) applyEvent(obj, e);
  return obj;
}

const isCreation = (e) => e.type === 'object' && e.event === 'CREATED';

// Applies one sync answer (one page) to the state (mutated).
// run: {rebuilding: Set of object uuids rebuilt in this sync run (mutated),
//       fullSyncSent: uuids asked for in full by this page's request, now: the server's time in seconds,
//       keepFrom: the next sync date (events older than it cannot come again and are not remembered)}.
// -> {changed: Set of object uuids, removed: Set of object uuids, rulesChanged: boolean}
export function applyAnswer(state, answer, run) {
  const changed = new Set();
  const removed = new Set();
  let rulesChanged = false;
  const now = Number(run.now) || 0;
  const keepFrom = Number(run.keepFrom) || 0;
  const { objects, recent } = state;

  for (const p of answer.people || []) {
    if (p && p.uuid) state.people[p.uuid] = { forename: p.forename ?? '', surname: p.surname ?? '' };
  }

  for (const r of answer.rules || []) {
    if (!r || !r.uuid) continue;
    rulesChanged = true;
    if (Number(r.rights) > 0) state.rules[r.uuid] = { name: r.name ?? '', rights: Number(r.rights) };
    else delete state.rules[r.uuid];
  }

  const removeObject = (uuid) => {
    if (objects.delete(uuid)) removed.add(uuid);
    changed.delete(uuid);
  };

  for (const d of answer.deletions || []) {
    if (!d || !d.uuid) continue;
    const key = `${d.entity}:${d.uuid}`;
    if (key in recent) continue;
    // A deletion carries no date; it cannot come again once the sync date has passed now.
    recent[key] = now + 5;
    if (d.entity === 'object') {
      removeObject(d.uuid);
    } else if (d.entity === 'rule') {
      rulesChanged = true;
      delete state.rules[d.uuid];
      for (const obj of objects.values()) {
        if (!obj.rules.includes(d.uuid)) continue;
        obj.rules = obj.rules.filter((r) => r !== d.uuid);
        if (obj.rules.length === 0) removeObject(obj.uuid);
        else changed.add(obj.uuid);
      }
    }
  }

  const events = answer.objectEvents || {};
  for (const uuid of run.fullSyncSent || []) {
    const list = events[uuid];
    state.fullSync = state.fullSync.filter((u) => u !== uuid);
    if (list && list.length) {
      const fresh = blankObject(uuid);
      fresh.askedFull = true;
      objects.set(uuid, fresh);
      run.rebuilding.add(uuid);
    } else if (objects.has(uuid)) {
      objects.get(uuid).askedFull = true;
    }
  }

  for (const [uuid, list] of Object.entries(events)) {
    if (!Array.isArray(list) || list.length === 0) continue;
    let obj = objects.get(uuid);
    if (list.some(isCreation) && !run.rebuilding.has(uuid)) {
      const fresh = blankObject(uuid);
      fresh.askedFull = obj ? obj.askedFull : false;
      obj = fresh;
      objects.set(uuid, obj);
      run.rebuilding.add(uuid);
    }
    const rebuilding = run.rebuilding.has(uuid);
    if (!obj) {
      // First seen without its history: asked for in full in the next sync.
      obj = blankObject(uuid);
      objects.set(uuid, obj);
      if (!state.fullSync.includes(uuid)) state.fullSync.push(uuid);
    }
    for (const e of list) {
      if (!rebuilding && e.uuid in recent) continue;
      applyEvent(obj, e);
      // Only what the next sync can bring again is remembered.
      const date = Number(e.date) || 0;
      if (date >= keepFrom) recent[e.uuid] = date;
    }
    changed.add(uuid);
  }

  for (const [uuid, pack] of Object.entries(answer.objectEventsPacks || {})) {
    const obj = objects.get(uuid);
    if (!obj) continue;
    obj.pack = pack && pack !== NIL_UUID ? pack : '';
    changed.add(uuid);
  }

  // An object never held complete that was asked for in full once stays as it is.
  state.fullSync = state.fullSync.filter((u) => objects.has(u) && !objects.get(u).askedFull);
  return { changed, removed, rulesChanged };
}

// Drops what cannot be delivered again once the sync date is syncDate.
export function pruneRecent(state, syncDate) {
  for (const [key, bound] of Object.entries(state.recent)) {
    if (bound < syncDate) delete state.recent[key];
  }
}

// ---- presentation helpers (still pure) ----

export function displayName(obj) {
  const name = obj.name || (obj.type === 'url' ? obj.url : '') || '(unnamed)';
  if (!obj.ext) return name;
  return obj.ext.startsWith('.') ? name + obj.ext : `${name}.${obj.ext}`;
}

// Lower-case text a search looks through: name, extension and tags.
export function searchText(obj) {
  return `${obj.name} ${obj.ext} ${obj.tags.join(' ')}`.toLowerCase();
}

// Every word of the query must occur in the object's search text.
export function matchesSearch(text, query) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  return words.every((w) => text.includes(w));
}

// The readable rules (by name) with their objects (by name) -> [{uuid, name, rights, objects: [...]}].
export function objectsByRule(state) {
  const byRule = new Map();
  for (const [uuid, rule] of Object.entries(state.rules)) {
    byRule.set(uuid, { uuid, name: rule.name, rights: rule.rights, objects: [] });
  }
  for (const obj of state.objects.values()) {
    for (const r of obj.rules) byRule.get(r)?.objects.push(obj);
  }
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const list = [...byRule.values()].sort((a, b) => collator.compare(a.name, b.name));
  for (const entry of list) {
    entry.objects.sort((a, b) => collator.compare(displayName(a), displayName(b)));
  }
  return list;
}
