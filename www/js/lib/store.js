// IndexedDB: the registered device and the sync state.
// Stores: "device" (one record, key "device"), "meta" (one record, key "sync": sync date,
// paging position, rules, people, recent event uuids) and "buckets": the objects in 256
// records by the first two hex digits of their uuid. Measured with 10,000 objects in
// Chromium: one record per object loads in 0.5 s and writes all in 3.7 s; one record for all
// loads in 0.1 s but rewrites 4.6 MB (0.23 s) on every change; the buckets load in 0.35 s,
// write all in 0.2-0.3 s, and a sync that changes a few objects rewrites a few buckets of
// some 40 objects each (2-5 ms).

const DB_NAME = 'duvaza-console';
const DB_VERSION = 2;

export const bucketOf = (uuid) => uuid.slice(0, 2).toLowerCase();

let opening = null;

function promised(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function open() {
  if (!opening) {
    if (!globalThis.indexedDB) return Promise.reject(new Error('this browser keeps no local data (IndexedDB is unavailable)'));
    const req = indexedDB.open(DB_NAME, DB_VERSION);
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains('device')) db.createObjectStore('device');
      if (!db.objectStoreNames.contains('meta')) db.createObjectStore('meta');
      else req.transaction.objectStore('meta').clear();   // its objects are not kept: sync again
      if (db.objectStoreNames.contains('objects')) db.deleteObjectStore('objects');
      if (!db.objectStoreNames.contains('buckets')) db.createObjectStore('buckets');
    };
    opening = promised(req).then((db) => {
      // Another tab upgrading the database: let it.
      db.onversionchange = () => {
        db.close();
        opening = null;
      };
      return db;
    }, (err) => {
      opening = null;
      throw new Error(`cannot open the local data of this page: ${err?.message || err}`);
    });
  }
  return opening;
}

function done(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error || new Error('the local data could not be written'));
  });
}

// -> {uuid, secret, title, personUuid} or null
export async function getDevice() {
  const db = await open();
  return (await promised(db.transaction('device').objectStore('device').get('device'))) || null;
}

export async function saveDevice(device) {
  const db = await open();
  const tx = db.transaction(['device', 'meta', 'buckets'], 'readwrite');
  const old = await promised(tx.objectStore('device').get('device'));
  // Another device's sync state is not this one's.
  if (!old || old.uuid !== device.uuid) {
    tx.objectStore('meta').clear();
    tx.objectStore('buckets').clear();
  }
  tx.objectStore('device').put(device, 'device');
  await done(tx);
}

// Removes the device and its sync state.
export async function forgetDevice() {
  const db = await open();
  const tx = db.transaction(['device', 'meta', 'buckets'], 'readwrite');
  tx.objectStore('device').clear();
  tx.objectStore('meta').clear();
  tx.objectStore('buckets').clear();
  await done(tx);
}

// -> {meta (or null), objects: Map uuid -> record}
export async function loadSyncState() {
  const db = await open();
  const tx = db.transaction(['meta', 'buckets']);
  const [meta, buckets] = await Promise.all([
    promised(tx.objectStore('meta').get('sync')),
    promised(tx.objectStore('buckets').getAll()),
  ]);
  const objects = new Map();
  for (const list of buckets) for (const obj of list) objects.set(obj.uuid, obj);
  return { meta: meta || null, objects };
}

// Writes the meta record and the given buckets (Map key -> array of objects; an empty one is
// removed) in one transaction.
export async function saveSyncState(meta, buckets) {
  const db = await open();
  const tx = db.transaction(['meta', 'buckets'], 'readwrite');
  const store = tx.objectStore('buckets');
  for (const [key, list] of buckets) {
    if (list.length) store.put(list, key);
    else store.delete(key);
  }
  tx.objectStore('meta').put(meta, 'sync');
  await done(tx);
}

export async function clearSyncState() {
  const db = await open();
  const tx = db.transaction(['meta', 'buckets'], 'readwrite');
  tx.objectStore('meta').clear();
  tx.objectStore('buckets').clear();
  await done(tx);
}
