// File transfers: uploads by XHR multipart (progress and abort), download and thumbnail URLs.

import { randomUuid, NIL_UUID } from './crypto.js';
import { hashBlob } from './sha256.js';

export const CONFLICT_TEXT = 'Conflict: someone else stored a newer version first';
const MIB = 1024 * 1024;

export class TransferError extends Error {
  constructor(message, { conflict = false, status = 0, cancelled = false } = {}) {
    super(message);
    this.name = 'TransferError';
    this.conflict = conflict;
    this.status = status;
    this.cancelled = cancelled;
  }
}

// The URL prefixes of a session's downloads and thumbnails (the uuid is appended): a page of
// thousands of links builds them once.
export function transferUrls(session) {
  const cred = new URLSearchParams({ clientUuid: session.clientUuid, sessionKey: session.sessionKey }).toString();
  return { download: `/download?${cred}&eventUuid=`, thumb: `/thumbs?${cred}&objectUuid=` };
}

export function downloadUrl(session, eventUuid) {
  return transferUrls(session).download + encodeURIComponent(eventUuid);
}

export function thumbUrl(session, objectUuid) {
  return transferUrls(session).thumb + encodeURIComponent(objectUuid);
}

// Words when a file is over the server's limit, else ''.
export function sizeRefusal(file, uploadMaxSizeMb) {
  const limit = Number(uploadMaxSizeMb) || 0;
  if (limit > 0 && file.size > limit * MIB) {
    return `“${file.name}” is larger than the server accepts (at most ${limit} MiB)`;
  }
  return '';
}

function describeStatus(status) {
  if (status === 401) return 'the server refused the upload: the session has ended or you may not change this file';
  if (status === 413) return 'the server refused the upload: the file is too large';
  if (status === 400) return 'the server could not read the upload';
  return `the upload failed (HTTP ${status})`;
}

// Uploads a file as the object's next version.
// -> {promise (resolves {eventUuid}), cancel()}; onProgress(phase 'hash'|'upload', fraction).
export function uploadVersion({ session, objectUuid, baseEventUuid, file, onProgress }) {
  const controller = new AbortController();
  let xhr = null;
  const cancelled = () => new TransferError('the transfer was cancelled', { cancelled: true });

  const promise = (async () => {
    let hash;
    try {
      hash = await hashBlob(file, { signal: controller.signal, onProgress: (f) => onProgress?.('hash', f) });
    } catch (err) {
      if (controller.signal.aborted) throw cancelled();
      throw new TransferError(`cannot read “${file.name}”: ${err.message}`);
    }
    const eventUuid = randomUuid();
    // The server reads the parts in this order; the file comes last.
    const form = new FormData();
    form.append('clientUuid', session.clientUuid);
    form.append('sessionKey', session.sessionKey);
    form.append('objectUuid', objectUuid);
    form.append('eventUuid', eventUuid);
    form.append('eventUuidFileBase', baseEventUuid || NIL_UUID);
    form.append('hash', hash);
    form.append('file', file, file.name);

    const answer = await new Promise((resolve, reject) => {
      if (controller.signal.aborted) {
        reject(cancelled());
        return;
      }
      xhr = new XMLHttpRequest();
      xhr.open('POST', '/upload');
      xhr.responseType = 'text';
      xhr.upload.onprogress = (ev) => {
        if (ev.lengthComputable && ev.total > 0) onProgress?.('upload', ev.loaded / ev.total);
      };
      xhr.onload = () => {
        if (xhr.status !== 200) {
          reject(new TransferError(describeStatus(xhr.status), { status: xhr.status }));
          return;
        }
        try {
          resolve(JSON.parse(xhr.responseText));
        } catch {
          reject(new TransferError('the server answered the upload with something unreadable'));
        }
      };
      xhr.onerror = () => reject(new TransferError('the upload failed: the connection to the server broke off'));
      xhr.onabort = () => reject(cancelled());
      xhr.send(form);
    });

    if (answer.conflict) throw new TransferError(CONFLICT_TEXT, { conflict: true });
    if (!answer.eventUuid || answer.eventUuid === NIL_UUID) {
      throw new TransferError('the server did not store the file (too large, damaged on the way, or a server error: see the log)');
    }
    return { eventUuid: answer.eventUuid, hash };
  })();

  return {
    promise,
    cancel() {
      controller.abort();
      if (xhr) xhr.abort();
    },
  };
}
