'use strict';
// A unit's logs: its listing, the autopilot fetch, and downloads checked against the unit's
// SHA-256, kept in IndexedDB as they arrive so that a reload can resume them.

const DOWNLOAD_SILENCE_MS = 5000;
// Received bytes go to IndexedDB in pieces of this size: the most the page holds of a
// download, and the most a reload loses of it.
const KEEP_PIECE_BYTES = 1 << 20;
const RATE_WINDOW_MS = 3000;

// Pages "i" 0 to "c"-1 come in order; the listing shown changes once the last has come.
function onListing(u, ms) {
  if (!Number.isInteger(ms.i) || !Number.isInteger(ms.c) || !Array.isArray(ms.f) || !Array.isArray(ms.a)) return;
  if (ms.i === 0) u.listing = { files: [], autopilot: [], read: ms.r === true, next: 0 };
  const listing = u.listing;
  if (!listing || ms.i !== listing.next) return;
  listing.files.push(...ms.f.filter((f) => f && typeof f.n === 'string'));
  listing.autopilot.push(...ms.a.filter((a) => a && Number.isInteger(a.i)));
  listing.next += 1;
  if (listing.next < ms.c) return;
  u.logs = { files: listing.files, autopilot: listing.autopilot, read: listing.read, version: u.logs.version + 1 };
  u.listing = null;
}

function onFetchProgress(u, ms) {
  if (!Number.isInteger(ms.i) || typeof ms.e !== 'string') return;
  const before = u.fetch;
  u.fetch = ms;
  // A log fetched whole is a new file on the board.
  if (ms.e === 'done' && !(before && before.i === ms.i && before.e === 'done')) send(LOG_LIST, {}, u.id);
}

function onLogNotice(u, ms) {
  const text = typeof ms.DS === 'string' ? ms.DS : `refused (${ms.EN})`;
  notice(u, text, u.logNotices);
  const t = Number.isInteger(ms.d) ? downloadOf(u, ms.d) : null;
  if (!t || t.state !== 'running') return;
  if (ms.EN === DOWNLOAD_DROPPED) ask(t);
  else if (ms.EN === DOWNLOAD_BUSY) stopDownload(t, text, false);
  else if (DOWNLOAD_FAILED.has(ms.EN)) endDownload(t, 'failed', text);
}

// A download: the bytes from 0 to "have" arrived in order and went into the hash; those below
// "have" minus "pendingBytes" are kept in IndexedDB, the rest still in "pending".
function newDownload(u, name) {
  return {
    unit: u.id, name, d: 0, size: null, have: 0, hash: new Sha256(), pending: [], pendingBytes: 0,
    keeping: Promise.resolve(), heardAt: 0, askedFrom: -1, end: null, state: 'stopped', text: '', samples: [], url: null, digest: null,
  };
}

function downloadOf(u, d) {
  return [...u.downloads.values()].find((t) => t.d === d && t.state === 'running');
}

// Resumes what the page has of `name` (also from before a reload), else starts from byte 0.
function startDownload(u, name) {
  let t = u.downloads.get(name);
  if (t && t.state === 'running') return;
  if (!t || t.state !== 'stopped') {
    if (t && t.url) URL.revokeObjectURL(t.url);
    t = newDownload(u, name);
    t.keeping = dropKept(u.id, name);
    u.downloads.set(name, t);
  }
  // A new transfer number: one of an earlier page may still be open on the unit.
  t.d = crypto.getRandomValues(new Uint32Array(1))[0];
  Object.assign(t, { state: 'running', text: 'asking', end: null, samples: [] });
  ask(t);
}

function ask(t) {
  t.askedFrom = t.have;
  t.heardAt = Date.now();
  send(LOG_DOWNLOAD, { n: t.name, d: t.d, o: t.have }, t.unit);
}

function onTransfer(u, ms) {
  const t = Number.isInteger(ms.d) ? downloadOf(u, ms.d) : null;
  if (!t || !Number.isInteger(ms.s)) return;
  t.heardAt = Date.now();
  if (ms.e === 'start') {
    Object.assign(t, { size: ms.s, end: null, text: '' });
  } else if (ms.e === 'end' && typeof ms.h === 'string') {
    t.size = ms.s;
    t.end = { s: ms.s, h: ms.h };
    if (t.have === ms.s) finishDownload(t);
    else if (t.askedFrom !== t.have) ask(t);
  }
}

function onChunk(u, d, offset, bytes) {
  const t = downloadOf(u, d);
  if (!t) return;
  if (offset > t.have) {
    // Chunks were lost (the cloud link broke): asked again from the first byte missing.
    if (t.askedFrom !== t.have) ask(t);
    return;
  }
  if (offset === t.have) {
    t.hash.update(bytes);
    t.pending.push(bytes);
    t.pendingBytes += bytes.length;
    t.have += bytes.length;
    t.heardAt = Date.now();
    t.samples.push({ at: t.heardAt, have: t.have });
    while (t.samples[0].at < t.heardAt - RATE_WINDOW_MS) t.samples.shift();
  }
  // A chunk sent again is confirmed too, so that the unit's window moves on.
  send(LOG_CONFIRM, { d: t.d, o: t.have }, t.unit);
  if (t.pendingBytes >= KEEP_PIECE_BYTES) keepPending(t);
  if (t.end && t.have === t.end.s) finishDownload(t);
}

// 5 s without a chunk (or without the end) while a download runs: asked again.
function watchDownloads() {
  const now = Date.now();
  for (const u of units.values()) {
    for (const t of u.downloads.values()) if (t.state === 'running' && now - t.heardAt > DOWNLOAD_SILENCE_MS) ask(t);
  }
}

function keepPending(t) {
  if (t.pendingBytes === 0) return;
  const at = t.have - t.pendingBytes;
  const piece = new Blob(t.pending);
  const record = { unit: t.unit, name: t.name, have: t.have, size: t.size, sha: t.hash.state() };
  t.pending = [];
  t.pendingBytes = 0;
  t.keeping = t.keeping
    .then(() => keptTransaction('readwrite', (s) => {
      s.pieces.put(piece, [t.unit, t.name, at]);
      s.downloads.put(record);
    }))
    .catch((error) => {
      if (t.state === 'running') endDownload(t, 'failed', `cannot keep the file: ${error.message}`);
    });
}

// Ends the unit's transfer; what arrived stays kept for a resume.
function stopDownload(t, text, confirm = true) {
  if (confirm) send(LOG_CONFIRM, { d: t.d, o: t.have, x: true }, t.unit);
  keepPending(t);
  Object.assign(t, { state: 'stopped', text });
}

function endDownload(t, state, text) {
  send(LOG_CONFIRM, { d: t.d, o: t.have, x: true }, t.unit);
  Object.assign(t, { state, text, pending: [], pendingBytes: 0 });
  t.keeping = t.keeping.then(() => dropKept(t.unit, t.name)).catch(() => {});
}

// Saved in the browser only with the unit's SHA-256.
function finishDownload(t) {
  keepPending(t);
  const digest = t.hash.hex();
  if (digest !== t.end.h) {
    endDownload(t, 'failed', `SHA-256 mismatch (here ${digest}, the unit's ${t.end.h}): not saved`);
    return;
  }
  send(LOG_CONFIRM, { d: t.d, o: t.have, x: true }, t.unit);
  Object.assign(t, { state: 'checking', text: 'saving', digest });
  t.keeping = t.keeping
    .then(() => keptTransaction('readonly', (s) => s.pieces.getAll(keptRange(t.unit, t.name))))
    .then((pieces) => {
      const blob = new Blob(pieces, { type: 'application/octet-stream' });
      if (blob.size !== t.end.s) throw new Error(`${blob.size} bytes kept of ${t.end.s}`);
      t.url = URL.createObjectURL(blob);
      Object.assign(t, { state: 'saved', text: 'saved, SHA-256 checked' });
      saveLink(t).click();
      return dropKept(t.unit, t.name);
    })
    .catch((error) => {
      if (t.state === 'checking') endDownload(t, 'failed', `cannot save the file: ${error.message}`);
    });
}

function saveLink(t) {
  const a = document.createElement('a');
  a.href = t.url;
  a.download = t.name;
  a.className = 'saved';
  a.textContent = 'save';
  return a;
}

// --- kept downloads (IndexedDB) ----------------------------------------------------------
// "downloads": {unit, name, have, size, sha} by [unit, name]; "pieces": the bytes as Blobs by
// [unit, name, first byte].

let keptDb = null;

function keptStores() {
  if (!keptDb) {
    keptDb = new Promise((resolve, reject) => {
      const request = indexedDB.open('gcs-downloads', 1);
      request.onupgradeneeded = () => {
        request.result.createObjectStore('downloads', { keyPath: ['unit', 'name'] });
        request.result.createObjectStore('pieces');
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }
  return keptDb;
}

// Runs `body` on both stores in one transaction; resolves with the result of the request it
// returns, once committed.
async function keptTransaction(mode, body) {
  const db = await keptStores();
  return new Promise((resolve, reject) => {
    const tx = db.transaction(['downloads', 'pieces'], mode);
    const request = body({ downloads: tx.objectStore('downloads'), pieces: tx.objectStore('pieces') });
    tx.oncomplete = () => resolve(request ? request.result : undefined);
    tx.onabort = () => reject(tx.error || new Error('aborted'));
  });
}

function keptRange(unitId, name) {
  return IDBKeyRange.bound([unitId, name, 0], [unitId, name, Infinity]);
}

function dropKept(unitId, name) {
  return keptTransaction('readwrite', (s) => {
    s.pieces.delete(keptRange(unitId, name));
    s.downloads.delete([unitId, name]);
  });
}

// Downloads a page before this one left unfinished, to be resumed.
function loadKept(u) {
  keptTransaction('readonly', (s) => s.downloads.getAll())
    .then((records) => {
      for (const r of records.filter((k) => k.unit === u.id && !u.downloads.has(k.name))) {
        const t = newDownload(u, r.name);
        Object.assign(t, { have: r.have, size: r.size, hash: new Sha256(r.sha), text: 'kept from before' });
        u.downloads.set(r.name, t);
      }
    })
    .catch((error) => notice(u, `downloads cannot be kept: ${error.message}`, u.logNotices));
}
