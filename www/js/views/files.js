// "Files": the objects of every readable rule, with search, downloads and uploads.

import { h, showError, clearError, busy, formatSize, formatDate, progressBar } from '../lib/ui.js';
import { randomUuid, NIL_UUID } from '../lib/crypto.js';
import { displayName, searchText, matchesSearch } from '../lib/replay.js';
import { uploadVersion, sizeRefusal, transferUrls, TransferError } from '../lib/transfer.js';

const COLUMNS = ['Name', 'Size', 'Changed', 'Tags'];
const SEARCH_DELAY_MS = 200;
const PAGE_RENDER_MS = 3000;
const ROWS_STEP = 500;
const RIGHTS_WRITE = 3;
const RIGHTS_MANAGE = 7;
// Thumbnails are asked for only where a desktop client may have made one.
const THUMB_EXT = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'tif', 'tiff', 'heic']);

// Transfers outlive a re-render of the tables (and a change of view): keyed by object or rule uuid.
const transfers = new Map();   // key -> {element}
const failedThumbs = new Set(); // file event uuids without a thumbnail

// "report.final.pdf" -> {name: "report.final", ext: "pdf"}; a leading dot belongs to the name.
export function splitFileName(fileName) {
  const dot = fileName.lastIndexOf('.');
  if (dot <= 0 || dot === fileName.length - 1) return { name: fileName, ext: '' };
  return { name: fileName.slice(0, dot), ext: fileName.slice(dot + 1) };
}

// The events that name a new object, sent by sync after "ruleObject" "UPDATE".
export function creationEvents(fileName) {
  const { name, ext } = splitFileName(fileName);
  const ev = (type, event, metaValue) => ({ uuid: randomUuid(), type, event, size: 0, metaValue });
  return [ev('object', 'CREATED', ''), ev('name', 'CHANGED', name), ev('extension', 'CHANGED', ext)];
}

// Sizes come in KiB.
export function formatKiB(kib) {
  return kib < 1 ? 'under 1 KiB' : formatSize(kib * 1024);
}

function pickFile() {
  return new Promise((resolve) => {
    const input = h('input', { type: 'file' });
    input.addEventListener('change', () => resolve(input.files[0] || null), { once: true });
    input.addEventListener('cancel', () => resolve(null), { once: true });
    input.click();
  });
}

export default {
  path: 'files',
  title: 'Files',
  admin: false,
  render(ctx) {
    const { session, root, syncer } = ctx;
    const status = h('p', { class: 'sync-status', role: 'status' });
    const syncBox = h('div', { class: 'sync' }, status);
    const syncNow = h('button', { type: 'button' }, 'Sync now');
    syncBox.append(syncNow);
    const search = h('input', { type: 'search', id: 'files-search', autocomplete: 'off' });
    const searchBox = h('div', { class: 'field search', role: 'search' }, h('label', { for: 'files-search' }, 'Search'), search);
    const list = h('div', { class: 'rules' });
    const summary = h('p', { class: 'summary' });
    root.append(syncBox, searchBox, summary, list);

    const searchCache = new Map();   // object uuid -> lower-case search text
    let query = '';
    let renderQueued = false;
    let lastRender = 0;

    function showStatus() {
      clearError(syncBox);
      if (syncer.lastError) {
        status.textContent = 'The files could not be brought up to date.';
        showError(syncBox, syncer.lastError);
      } else if (syncer.lastSynced) {
        status.textContent = `Up to date (${new Date(syncer.lastSynced).toLocaleTimeString()}).`;
      } else {
        status.textContent = 'Synchronising…';
      }
    }

    function textOf(obj) {
      let t = searchCache.get(obj.uuid);
      if (t === undefined) {
        t = searchText(obj);
        searchCache.set(obj.uuid, t);
      }
      return t;
    }

    function transferSlot(key) {
      const t = transfers.get(key);
      return t ? t.element : null;
    }

    // Rows are many: built with plain DOM calls and few attributes. The buttons find their object
    // through the row's data-object and their rule through the section's data-rule.
    function nameCell(td, obj, rule, urls) {
      const file = obj.file;
      const name = displayName(obj);
      if (file && THUMB_EXT.has(obj.ext.toLowerCase()) && !failedThumbs.has(file.uuid)) {
        const img = document.createElement('img');
        img.className = 'thumb';
        img.alt = '';
        img.loading = 'lazy';
        img.dataset.file = file.uuid;
        img.src = urls.thumb + obj.uuid;
        td.append(img);
      }
      if (obj.type === 'url' && obj.url) {
        td.append(h('a', { href: obj.url, rel: 'noopener noreferrer', target: '_blank' }, name));
      } else {
        const span = document.createElement('span');
        span.className = 'name';
        span.textContent = name;
        td.append(span);
      }
      const mayWrite = rule.rights >= RIGHTS_WRITE && obj.type === 'file';
      if (file || mayWrite) {
        const actions = document.createElement('span');
        actions.className = 'actions';
        if (file) {
          const a = document.createElement('a');
          a.href = urls.download + file.uuid;
          a.download = name;
          a.textContent = 'Download';
          actions.append(a);
        }
        if (mayWrite) {
          const b = document.createElement('button');
          b.type = 'button';
          b.dataset.action = 'version';
          b.textContent = 'Upload new version';
          actions.append(b);
        }
        td.append(actions);
      }
      const slot = transferSlot(obj.uuid);
      if (slot) td.append(slot);
    }

    function ruleSection(rule, urls) {
      const { objects } = rule;
      const head = [h('h2', null, rule.name)];
      if (rule.rights >= RIGHTS_MANAGE) head.push(h('button', { type: 'button', 'data-action': 'new' }, 'New file'));
      const section = h('section', { class: 'rule', 'aria-label': rule.name, 'data-rule': rule.uuid },
        h('div', { class: 'rule-head' }, head));
      const slot = transferSlot(`rule:${rule.uuid}`);
      if (slot) section.append(slot);
      const shown = query ? objects.filter((o) => matchesSearch(textOf(o), query)) : objects;
      if (shown.length === 0) {
        section.append(h('p', { class: 'empty' }, objects.length ? 'No file matches the search.' : 'No files yet.'));
        return { section, count: 0 };
      }
      const tbody = document.createElement('tbody');
      const thead = h('thead', null, h('tr', null, COLUMNS.map((c) => h('th', { scope: 'col' }, c))));
      section.append(h('div', { class: 'table-wrap' }, h('table', { class: 'files' }, thead, tbody)));
      // Thousands of rows take the browser seconds to lay out: a slice at a time, the next one
      // when "Show more" is pressed or scrolled into view.
      let done = 0;
      const more = h('button', { type: 'button', class: 'more' });
      const appendRows = () => {
        const upto = Math.max(done + ROWS_STEP, shownRows.get(rule.uuid) || 0);
        tbody.append(rowsFragment(shown.slice(done, upto), rule, urls));
        done = Math.min(upto, shown.length);
        shownRows.set(rule.uuid, done);
        const left = shown.length - done;
        if (left > 0) more.textContent = `Show more (${left} not shown)`;
        else {
          more.remove();
          moreObserver?.unobserve(more);
        }
      };
      more.addEventListener('click', appendRows);
      more.appendMore = appendRows;
      appendRows();
      if (done < shown.length) {
        section.append(more);
        moreObserver?.observe(more);
      }
      return { section, count: shown.length };
    }

    function rowsFragment(objects, rule, urls) {
      const frag = document.createDocumentFragment();
      for (const obj of objects) {
        const tr = document.createElement('tr');
        tr.dataset.object = obj.uuid;
        const name = document.createElement('td');
        nameCell(name, obj, rule, urls);
        const size = document.createElement('td');
        size.textContent = obj.file ? formatKiB(obj.file.size) : '';
        const changed = document.createElement('td');
        changed.textContent = formatDate(obj.changed);
        const tags = document.createElement('td');
        tags.textContent = obj.tags.join(', ');
        tr.append(name, size, changed, tags);
        frag.append(tr);
      }
      return frag;
    }

    // How many rows each rule shows (kept across re-renders, reset by a new search).
    const shownRows = new Map();
    const moreObserver = globalThis.IntersectionObserver
      ? new IntersectionObserver((entries) => {
        for (const e of entries) if (e.isIntersecting) e.target.appendMore();
      }, { rootMargin: '400px' })
      : null;

    // The rules with their sorted objects, kept until the data changes (not per search).
    let groups = null;

    function render() {
      renderQueued = false;
      lastRender = Date.now();
      // Keep the keyboard focus on the same control across the re-render.
      const active = document.activeElement;
      let focusKey = '';
      if (active && list.contains(active) && active.dataset.action) {
        const row = active.closest('tr');
        focusKey = `section[data-rule="${active.closest('section').dataset.rule}"] `
          + `${row ? `tr[data-object="${row.dataset.object}"] ` : ''}[data-action="${active.dataset.action}"]`;
      }
      if (!groups) groups = syncer.objectsByRule();
      moreObserver?.disconnect();
      // The session key is in every link (a new session re-renders).
      const urls = transferUrls(session);
      const frag = document.createDocumentFragment();
      let total = 0;
      for (const rule of groups) {
        const { section, count } = ruleSection(rule, urls);
        total += count;
        frag.append(section);
      }
      list.replaceChildren(frag);
      if (groups.length === 0) {
        list.append(h('p', { class: 'empty' }, syncer.lastSynced
          ? 'You have no rules yet: an administrator gives you access to files through rules.'
          : 'Loading…'));
      }
      summary.textContent = query ? `${total} ${total === 1 ? 'entry matches' : 'entries match'} “${query}”.` : '';
      if (focusKey) list.querySelector(focusKey)?.focus();
    }

    function queueRender() {
      if (renderQueued) return;
      renderQueued = true;
      requestAnimationFrame(render);
    }

    // Starts an upload shown in the slot of key (an object or a rule).
    function startTransfer(key, label, work) {
      const bar = progressBar(`Progress of ${label}`);
      const text = h('span', null, `${label}: checking…`);
      let job = null;
      const stop = new AbortController();
      const cancel = h('button', { type: 'button', onclick: () => { stop.abort(); job?.cancel(); } }, 'Cancel');
      const element = h('div', { class: 'transfer' }, text, bar.element, cancel);
      transfers.set(key, { element });
      queueRender();
      const onProgress = (phase, fraction) => {
        text.textContent = phase === 'hash' ? `${label}: checking…` : `${label}: uploading…`;
        bar.set(phase === 'hash' ? fraction * 0.1 : 0.1 + fraction * 0.9);
      };
      // The element may have moved into another rendering of this view meanwhile: changed in place.
      const finish = (err) => {
        if (!err || err.cancelled) {
          transfers.delete(key);
          element.remove();
          return;
        }
        const box = h('div', { class: 'transfer failed' });
        showError(box, err);
        box.append(h('button', { type: 'button', onclick: () => { transfers.delete(key); box.remove(); } }, 'Dismiss'));
        transfers.set(key, { element: box });
        element.replaceWith(box);
      };
      const setJob = (j) => {
        job = j;
        if (stop.signal.aborted) {
          j.cancel();
          throw new TransferError('the transfer was cancelled', { cancelled: true });
        }
      };
      work(setJob, onProgress).then(() => finish(null), (err) => finish(stop.signal.aborted ? { cancelled: true } : err));
    }

    // After an upload, or a conflict that tells of a newer version: a sync shows it (its failure
    // is told by the sync status, not as the upload's).
    const syncAfter = () => syncer.sync().catch(() => {});

    function uploadNewVersion(objectUuid, ruleUuid) {
      const obj = syncer.state.objects.get(objectUuid);
      const rule = syncer.state.rules[ruleUuid];
      if (!obj || !rule) return;
      pickFile().then((file) => {
        if (!file) return;
        const refusal = sizeRefusal(file, syncer.uploadMaxSizeMb);
        const label = `New version of ${displayName(obj)}`;
        startTransfer(objectUuid, label, async (setJob, onProgress) => {
          if (refusal) throw new Error(refusal);
          const job = uploadVersion({ session, objectUuid, baseEventUuid: obj.fileBase || NIL_UUID, file, onProgress });
          setJob(job);
          try {
            await job.promise;
          } finally {
            syncAfter();
          }
        });
      });
    }

    function newFile(ruleUuid, button) {
      const rule = syncer.state.rules[ruleUuid];
      if (!rule) return;
      pickFile().then((file) => {
        if (!file) return;
        const refusal = sizeRefusal(file, syncer.uploadMaxSizeMb);
        startTransfer(`rule:${ruleUuid}`, `Adding ${file.name}`, async (setJob, onProgress) => {
          if (refusal) throw new Error(refusal);
          const objectUuid = randomUuid();
          await busy(button, session.request('ruleObject', 'UPDATE', {
            ruleUuids: [ruleUuid], objects: [{ uuid: objectUuid, type: 'file' }], state: true,
          }));
          // Named before its content comes: the events go with a sync that must succeed.
          syncer.send(objectUuid, creationEvents(file.name));
          await syncer.sync();
          const job = uploadVersion({ session, objectUuid, baseEventUuid: NIL_UUID, file, onProgress });
          setJob(job);   // cancels it and throws when Cancel was pressed meanwhile
          await job.promise;
          syncAfter();
        });
      });
    }

    list.addEventListener('click', (ev) => {
      const button = ev.target.closest('button[data-action]');
      if (!button) return;
      const ruleUuid = button.closest('section[data-rule]')?.dataset.rule;
      if (button.dataset.action === 'version') uploadNewVersion(button.closest('tr').dataset.object, ruleUuid);
      else if (button.dataset.action === 'new') newFile(ruleUuid, button);
    });
    // A thumbnail that is not there hides (and is not asked for again in this page's life).
    list.addEventListener('error', (ev) => {
      const img = ev.target;
      if (img.tagName !== 'IMG') return;
      failedThumbs.add(img.dataset.file);
      img.remove();
    }, true);

    let searchTimer = null;
    search.addEventListener('input', () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(() => {
        query = search.value.trim();
        shownRows.clear();
        render();
      }, SEARCH_DELAY_MS);
    });
    syncNow.addEventListener('click', () => {
      busy(syncNow, syncer.sync()).catch(() => {});
      showStatus();
    });

    // A long sync (a first one has many pages) shows its progress now and then, not after every page.
    let pending = false;
    let throttle = null;
    const offChange = syncer.onChange((info) => {
      for (const u of info.changed) searchCache.delete(u);
      for (const u of info.removed) searchCache.delete(u);
      showStatus();
      if (info.changed.size || info.removed.size || info.rulesChanged) {
        groups = null;
        pending = true;
      }
      if (!pending) return;
      if (info.finished || info.error || Date.now() - lastRender > PAGE_RENDER_MS) {
        pending = false;
        clearTimeout(throttle);
        queueRender();
      } else if (!throttle) {
        throttle = setTimeout(() => {
          throttle = null;
          if (pending) {
            pending = false;
            queueRender();
          }
        }, PAGE_RENDER_MS);
      }
    });
    // A new session has a new key: the download links change.
    const offOnline = session.on('online', () => queueRender());

    syncer.load().then(() => {
      render();
      showStatus();
    }, (err) => showError(syncBox, err));
    const tick = setInterval(showStatus, 30_000);

    return () => {
      offChange();
      offOnline();
      clearTimeout(searchTimer);
      clearTimeout(throttle);
      clearInterval(tick);
      moreObserver?.disconnect();
    };
  },
};
