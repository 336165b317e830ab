'use strict';
// Ground-station page of the development cloud: logs in as a ground station, shows the units
// of its group and sends them commands, lists their logs and downloads them. MAVLink batches
// arrive decoded by the server.

const MODES = [
  [2, 'RTL'], [3, 'FOLLOW_ME'], [5, 'AUTO'], [6, 'STABILIZE'], [7, 'ALT_HOLD'], [8, 'MANUAL'],
  [9, 'GUIDED'], [10, 'LOITER'], [11, 'POSITION_HOLD'], [12, 'LAND'], [13, 'CIRCLE'],
  [14, 'FBWA'], [15, 'CRUISE'], [16, 'FBWB'], [17, 'BRAKE'], [21, 'SMART_RTL'], [22, 'TAKEOFF'],
  [23, 'QHOVER'], [24, 'QLOITER'], [25, 'QSTABILIZE'], [26, 'QLAND'], [27, 'QRTL'], [28, 'ACRO'],
  [99, 'INITIALIZING'], [101, 'SURFACE'], [200, 'PX4_MANUAL'], [201, 'PX4_ALT_HOLD'],
  [202, 'PX4_AUTO_TAKEOFF'], [203, 'PX4_AUTO_MISSION'], [204, 'PX4_AUTO_HOLD'],
  [205, 'PX4_AUTO_RETURN'], [206, 'PX4_AUTO_LAND'], [207, 'PX4_AUTO_FOLLOW_ME'],
  [208, 'PX4_AUTO_PRECLAND'], [209, 'PX4_AUTO_VTOL_TAKEOFF'], [999, 'UNKNOWN'],
];
const MODE_NAMES = new Map(MODES);
const VEHICLE_TYPES = new Map([
  [0, 'unknown'], [1, 'tricopter'], [2, 'multirotor'], [3, 'plane'], [4, 'rover'],
  [5, 'helicopter'], [6, 'boat'], [12, 'submarine'],
]);
const MODE_RTL = 2;
const REMOTE_EXECUTE = 1005;
const CMD_UNIT_ID = 1004;
const CMD_RELOAD_MISSION = 501;
const CMD_FENCES = 1023;
const LINK_STALE_MS = 15000;
const TRACK_POINTS = 2000;
const NOTICES_SHOWN = 8;
const EARTH_RADIUS_M = 6371000;
const LOG_LIST = 1080;
const LOG_LISTING = 1081;
const LOG_DOWNLOAD = 1082;
const LOG_TRANSFER = 1083;
const LOG_CHUNK = 1084;
const LOG_CONFIRM = 1085;
const LOG_FETCH = 1086;
const LOG_FETCH_PROGRESS = 1087;
const LOG_NOTICE = 20;
// Notice numbers ("EN") about a download: it cannot go on, two run already, it was dropped.
const DOWNLOAD_FAILED = new Set([1, 3, 4]);
const DOWNLOAD_BUSY = 2;
const DOWNLOAD_DROPPED = 5;
const DOWNLOAD_SILENCE_MS = 5000;
// Received bytes go to IndexedDB in pieces of this size: the most the page holds of a
// download, and the most a reload loses of it.
const KEEP_PIECE_BYTES = 1 << 20;
const RATE_WINDOW_MS = 3000;

const units = new Map();
let selected = null;
let socket = null;
let registered = false;
let view = null;

const $ = (id) => document.getElementById(id);

// A number the unit must read as a JSON floating-point literal (it tells integers apart).
class Float {
  constructor(value) {
    this.value = value;
  }
}

function serialise(envelope) {
  const text = JSON.stringify(envelope, (key, value) => {
    if (!(value instanceof Float)) return value;
    const fixed = Number.isInteger(value.value) ? value.value.toFixed(1) : String(value.value);
    return `\u0000float:${fixed}`;
  });
  return text.replace(/"\\u0000float:([-0-9.e+]+)"/g, '$1');
}

function unit(partyId) {
  let u = units.get(partyId);
  if (!u) {
    u = {
      id: partyId, state: {}, position: null, track: [], mission: new Map(), fences: new Map(), notices: [], heard: 0,
      logs: { files: [], autopilot: [], read: false, version: 0 }, listing: null, downloads: new Map(), fetch: null, logNotices: [],
    };
    units.set(partyId, u);
    if (!selected) selected = partyId;
    loadKept(u);
  }
  u.heard = Date.now();
  return u;
}

function send(mt, ms, target = selected) {
  if (!socket || socket.readyState !== WebSocket.OPEN || !registered) return false;
  const envelope = target ? { ty: 'i', tg: target, mt, ms } : { ty: 'g', mt, ms };
  socket.send(serialise(envelope));
  return true;
}

function notice(u, text, list = u.notices) {
  list.unshift(`${new Date().toLocaleTimeString()} ${text}`);
  list.length = Math.min(list.length, 50);
}

// --- messages from the cloud -------------------------------------------------------------

function onEnvelope(env) {
  if (!env || typeof env.ty !== 'string' || !Number.isInteger(env.mt)) return;
  if (env.ty === 's') {
    if (env.mt === 9007) onRegistered(env.ms && typeof env.ms.s === 'string' && env.ms.s.startsWith('OK'));
    return;
  }
  if (typeof env.sd !== 'string' || env.sd === '_SYS_') return;
  const ms = env.ms && typeof env.ms === 'object' ? env.ms : {};
  if (env.mt === 1004 && ms.GS === true) return;
  const u = unit(env.sd);
  switch (env.mt) {
    case 1004:
      if (!u.askedFences) u.askedFences = send(REMOTE_EXECUTE, { C: CMD_FENCES }, u.id);
      if (!u.askedLogs) u.askedLogs = send(LOG_LIST, {}, u.id);
      // The whole record each time: a flag left out ("AR", "FL") is false.
      u.state = { ...ms };
      break;
    case 1008:
      if (ms.IT === LOG_NOTICE) onLogNotice(u, ms);
      else if (typeof ms.DS === 'string') notice(u, ms.DS);
      break;
    case 1023:
      if (typeof ms.n === 'string') u.fences.set(ms.n, { ...ms, hit: false });
      break;
    case 1025:
      onFenceHit(u, ms);
      break;
    case 1027:
      onWaypoints(u, ms);
      break;
    case 1037:
      if (typeof ms.T === 'number' && typeof ms.O === 'number') u.target = { lat: ms.T, lon: ms.O };
      break;
    case 6502:
      if (Array.isArray(env.mavlink)) env.mavlink.forEach((m) => onMavlink(u, m));
      break;
    case LOG_LISTING:
      onListing(u, ms);
      break;
    case LOG_TRANSFER:
      onTransfer(u, ms);
      break;
    case LOG_FETCH_PROGRESS:
      onFetchProgress(u, ms);
      break;
    default:
      break;
  }
}

// A binary frame: the envelope up to the first zero byte, the payload after it. Only a
// unit's log chunks come this way to the page.
function onBinaryFrame(bytes) {
  const zero = bytes.indexOf(0);
  if (zero < 0) return;
  let env = null;
  try {
    env = JSON.parse(new TextDecoder().decode(bytes.subarray(0, zero)));
  } catch {
    return;
  }
  const payload = bytes.subarray(zero + 1);
  if (!env || env.ty === 's' || env.mt !== LOG_CHUNK || typeof env.sd !== 'string' || env.sd === '_SYS_' || payload.length < 12) return;
  const view = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  const offset = view.getUint32(4, true) + view.getUint32(8, true) * 0x100000000;
  onChunk(unit(env.sd), view.getUint32(0, true), offset, payload.subarray(12));
}

function onRegistered(ok) {
  registered = ok;
  $('link').textContent = ok ? 'online' : 'refused';
  $('link').classList.toggle('online', ok);
  if (ok) send(REMOTE_EXECUTE, { C: CMD_UNIT_ID }, null);
}

function onFenceHit(u, ms) {
  if (typeof ms.n !== 'string') return;
  const fence = u.fences.get(ms.n);
  if (fence) fence.hit = ms.z === true;
  notice(u, `fence ${ms.n}: ${ms.z ? 'inside' : 'outside'} (${Number(ms.d).toFixed(0)} m)`);
}

// Pages of two items; "n" 0 is an empty mission, "i" 999 the last page.
function onWaypoints(u, ms) {
  if (ms.n === 0) {
    u.mission.clear();
    u.missionComplete = true;
    return;
  }
  if (u.missionComplete) {
    u.mission.clear();
    u.missionComplete = false;
  }
  for (const key of ['0', '1']) {
    const item = ms[key];
    if (item && Number.isInteger(item.s)) u.mission.set(item.s, item);
  }
  if (ms.i === 999) u.missionComplete = true;
}

function onMavlink(u, m) {
  switch (m.name) {
    case 'GLOBAL_POSITION_INT':
      u.position = { lat: m.lat / 1e7, lon: m.lon / 1e7, relAlt: m.relativeAlt / 1000, heading: m.hdg / 100 };
      if (m.lat !== 0 || m.lon !== 0) {
        const last = u.track[u.track.length - 1];
        if (!last || last.lat !== u.position.lat || last.lon !== u.position.lon) u.track.push({ lat: u.position.lat, lon: u.position.lon });
        if (u.track.length > TRACK_POINTS) u.track.shift();
      }
      break;
    case 'VFR_HUD':
      u.hud = { alt: m.alt, groundspeed: m.groundspeed, heading: m.heading };
      break;
    case 'BATTERY_STATUS':
      u.battery = { remaining: m.batteryRemaining, voltage: Array.isArray(m.voltages) && m.voltages[0] !== 65535 ? m.voltages[0] / 1000 : null };
      break;
    default:
      break;
  }
}

// --- logs --------------------------------------------------------------------------------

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

// --- view --------------------------------------------------------------------------------

function yesNo(value) {
  if (value === true) return 'yes';
  if (value === false) return 'no';
  return '-';
}

function renderUnits(list) {
  list.replaceChildren(...[...units.values()].map((u) => {
    const li = document.createElement('li');
    li.textContent = `${u.state.UD || u.id} (${u.id})`;
    li.className = u.id === selected ? 'selected' : '';
    li.addEventListener('click', () => {
      selected = u.id;
      view = null;
    });
    return li;
  }));
}

let unitsShown = '';

function render() {
  const list = $('units');
  // Rebuilt only on a change, so that a click on the list is never lost to a redraw.
  const shown = JSON.stringify([selected, ...[...units.values()].map((u) => [u.id, u.state.UD])]);
  if (shown !== unitsShown) renderUnits(list);
  unitsShown = shown;
  const u = units.get(selected);
  if (!u) {
    drawMap(null);
    return;
  }
  const s = u.state;
  const live = Date.now() - u.heard < LINK_STALE_MS;
  $('v-name').textContent = s.UD || u.id;
  $('v-link').textContent = `${live ? 'online' : 'lost'}, autopilot ${s.TP === 4 ? 'connected' : s.FI ? 'no heartbeat' : 'none'}`;
  $('v-type').textContent = VEHICLE_TYPES.get(s.VT) || (s.VT === undefined ? '-' : String(s.VT));
  $('v-mode').textContent = MODE_NAMES.get(s.FM) || (s.FM === undefined ? '-' : String(s.FM));
  $('v-armed').textContent = s.FI ? yesNo(s.AR === true) : '-';
  $('v-flying').textContent = s.FI ? yesNo(s.FL === true) : '-';
  $('v-position').textContent = u.position ? `${u.position.lat.toFixed(7)}, ${u.position.lon.toFixed(7)}` : '-';
  $('v-alt').textContent = u.position ? u.position.relAlt.toFixed(1) : '-';
  $('v-speed').textContent = u.hud ? u.hud.groundspeed.toFixed(1) : '-';
  $('v-battery').textContent = u.battery ? `${u.battery.remaining} %${u.battery.voltage ? ` ${u.battery.voltage.toFixed(2)} V` : ''}` : '-';
  $('notices').replaceChildren(...u.notices.slice(0, NOTICES_SHOWN).map((t) => {
    const li = document.createElement('li');
    li.textContent = t;
    return li;
  }));
  drawMap(u);
  renderLogs(u);
}

function bytesText(n) {
  if (!Number.isFinite(n)) return '-';
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unitName = 'KiB';
  for (const next of ['MiB', 'GiB']) {
    if (value < 1024) break;
    value /= 1024;
    unitName = next;
  }
  return `${value.toFixed(1)} ${unitName}`;
}

function utcText(seconds) {
  return Number.isInteger(seconds) && seconds > 0 ? new Date(seconds * 1000).toISOString().slice(0, 19).replace('T', ' ') : '-';
}

function cell(text, className = '') {
  const td = document.createElement('td');
  td.textContent = text;
  td.className = className;
  return td;
}

// The view is redrawn at once after a click, so that no button stays up that no longer fits.
function button(text, className, onClick) {
  const b = document.createElement('button');
  b.textContent = text;
  b.className = className;
  b.addEventListener('click', () => {
    onClick();
    render();
  });
  return b;
}

function downloadStatus(t) {
  if (t.state === 'running' && t.size !== null) {
    const first = t.samples[0];
    const seconds = first ? (Date.now() - first.at) / 1000 : 0;
    const rate = first && seconds > 0 ? (t.have - first.have) / seconds : 0;
    const share = t.size > 0 ? Math.floor((t.have * 100) / t.size) : 100;
    return `${share} % of ${bytesText(t.size)}, ${bytesText(Math.round(rate))}/s${t.text ? `; ${t.text}` : ''}`;
  }
  if (t.state === 'stopped' && t.have > 0) return `${t.text}: ${bytesText(t.have)}${t.size ? ` of ${bytesText(t.size)}` : ''} kept`;
  return t.text;
}

// Elements of the download cells that change while the tables stay.
const downloadViews = new Map();
let logsShown = '';

function downloadCell(u, name) {
  const t = u.downloads.get(name);
  const td = cell('');
  const running = Boolean(t && t.state === 'running');
  const label = running ? 'Stop' : t && t.state === 'stopped' && t.have > 0 ? 'Resume' : 'Download';
  // A click acts only while the download is still as the button shows it.
  const main = button(label, 'download', () => {
    const now = u.downloads.get(name);
    if (now !== t || (now && now.state === 'checking')) return;
    if (running && now.state === 'running') stopDownload(now, 'stopped');
    else if (!running && (!now || now.state !== 'running')) startDownload(u, name);
  });
  main.disabled = Boolean(t && t.state === 'checking');
  td.append(main);
  if (!t) return td;
  if (t.state === 'stopped' && t.have > 0) {
    td.append(button('Discard', 'discard', () => {
      if (u.downloads.get(name) !== t || t.state !== 'stopped') return;
      u.downloads.delete(name);
      t.keeping = t.keeping.then(() => dropKept(u.id, name));
    }));
  }
  const bar = document.createElement('progress');
  bar.className = 'bar';
  if (t.state === 'saved') td.append(saveLink(t));
  else if (t.state !== 'failed') td.append(bar);
  const status = document.createElement('span');
  status.className = t.state === 'failed' ? 'status error' : 'status';
  td.append(status);
  if (t.digest) {
    const digest = document.createElement('code');
    digest.className = 'digest';
    digest.textContent = t.digest;
    td.append(digest);
  }
  downloadViews.set(name, { t, bar, status });
  return td;
}

function logFileRow(u, f) {
  const tr = document.createElement('tr');
  tr.dataset.name = f.n;
  const kind = f.k === 'autopilot' && Number.isInteger(f.a) ? `autopilot ${f.a}` : f.k || '-';
  tr.append(
    cell(f.n, 'name'), cell(f.w ? `${bytesText(f.b)}, being written` : bytesText(f.b)), cell(utcText(f.t)), cell(kind),
    cell(Number.isInteger(f.x) ? `${f.x} frames` : '-'), downloadCell(u, f.n),
  );
  return tr;
}

function autopilotRow(u, a) {
  const tr = document.createElement('tr');
  tr.dataset.id = String(a.i);
  const onBoard = typeof a.n === 'string' ? a.n : `${bytesText(a.h || 0)} of ${bytesText(a.b)}`;
  const fetchCell = cell('');
  fetchCell.append(button('Fetch', 'fetch', () => send(LOG_FETCH, { i: [a.i] }, u.id)));
  tr.append(cell(String(a.i)), cell(bytesText(a.b)), cell(utcText(a.t)), cell(onBoard, 'name'), fetchCell);
  return tr;
}

function renderLogs(u) {
  // Rebuilt only on a change, so that a click on a button is never lost to a redraw.
  const shown = JSON.stringify([u.id, u.logs.version, [...u.downloads.values()].map((t) => [t.name, t.state, t.have > 0])]);
  if (shown !== logsShown) {
    downloadViews.clear();
    const listed = new Set(u.logs.files.map((f) => f.n));
    // Downloads of files no longer listed stay in view, to be discarded.
    const unlisted = [...u.downloads.keys()].filter((n) => !listed.has(n)).map((n) => ({ n }));
    $('log-files').tBodies[0].replaceChildren(...[...u.logs.files, ...unlisted].map((f) => logFileRow(u, f)));
    $('log-autopilot').tBodies[0].replaceChildren(...u.logs.autopilot.map((a) => autopilotRow(u, a)));
    $('log-autopilot-state').textContent = u.logs.read ? `${u.logs.autopilot.length} logs` : 'not read';
  }
  logsShown = shown;
  for (const { t, bar, status } of downloadViews.values()) {
    bar.max = t.size || 1;
    bar.value = t.state === 'saved' ? bar.max : Math.min(t.have, bar.max);
    status.textContent = downloadStatus(t);
  }
  const f = u.fetch;
  $('fetch-bar').max = f && f.s > 0 ? f.s : 1;
  $('fetch-bar').value = f && f.s > 0 ? Math.min(f.b, f.s) : 0;
  $('fetch-state').textContent = f
    ? `log ${f.i}: ${bytesText(f.b)} of ${bytesText(f.s)}, ${bytesText(f.r)}/s, ${f.e}${f.n ? `, ${f.n}` : ''}${Array.isArray(f.q) && f.q.length > 0 ? `; then ${f.q.join(', ')}` : ''}`
    : '-';
  $('log-notices').replaceChildren(...u.logNotices.slice(0, NOTICES_SHOWN).map((text) => {
    const li = document.createElement('li');
    li.textContent = text;
    return li;
  }));
}

// Fence vertices "0", "1", ... as {lat, lon}.
function fenceVertices(fence) {
  const points = [];
  for (let i = 0; fence[String(i)] && typeof fence[String(i)] === 'object'; i += 1) {
    const v = fence[String(i)];
    if (typeof v.a === 'number' && typeof v.g === 'number') points.push({ lat: v.a, lon: v.g });
  }
  return points;
}

function missionPoints(u) {
  return [...u.mission.values()]
    .sort((a, b) => a.s - b.s)
    .filter((item) => typeof item.a === 'number' && typeof item.g === 'number' && (item.a !== 0 || item.g !== 0))
    .map((item) => ({ lat: item.a, lon: item.g, seq: item.s }));
}

// A local flat projection around a centre, metres per pixel chosen so that everything fits.
function makeView(u, canvas) {
  const points = [...u.track, ...missionPoints(u)];
  for (const fence of u.fences.values()) points.push(...fenceVertices(fence));
  if (u.position && (u.position.lat !== 0 || u.position.lon !== 0)) points.push(u.position);
  if (u.target) points.push(u.target);
  if (points.length === 0) return null;
  const lats = points.map((p) => p.lat);
  const lons = points.map((p) => p.lon);
  const centre = { lat: (Math.min(...lats) + Math.max(...lats)) / 2, lon: (Math.min(...lons) + Math.max(...lons)) / 2 };
  const k = (Math.PI / 180) * EARTH_RADIUS_M;
  const cos = Math.cos((centre.lat * Math.PI) / 180);
  let span = 200;
  for (const fence of u.fences.values()) if (fence.t === 3 && typeof fence.r === 'number') span = Math.max(span, fence.r * 2.4);
  for (const p of points) {
    span = Math.max(span, Math.abs(p.lat - centre.lat) * k * 2.4, Math.abs(p.lon - centre.lon) * k * cos * 2.4);
  }
  const scale = Math.min(canvas.width, canvas.height) / span;
  return {
    centre,
    scale,
    toXY: (p) => ({
      x: canvas.width / 2 + (p.lon - centre.lon) * k * cos * scale,
      y: canvas.height / 2 - (p.lat - centre.lat) * k * scale,
    }),
    toLatLon: (x, y) => ({
      lat: centre.lat - (y - canvas.height / 2) / scale / k,
      lon: centre.lon + (x - canvas.width / 2) / scale / k / cos,
    }),
  };
}

function viewCovers(v, u, canvas) {
  if (!v) return false;
  const margin = 20;
  const inside = (p) => {
    const xy = v.toXY(p);
    return xy.x > margin && xy.y > margin && xy.x < canvas.width - margin && xy.y < canvas.height - margin;
  };
  const fences = [...u.fences.values()].flatMap(fenceVertices);
  return [...u.track.slice(-1), ...missionPoints(u), ...fences].every(inside);
}

function drawMap(u) {
  const canvas = $('map');
  const ctx = canvas.getContext('2d');
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!u) return;
  if (!viewCovers(view, u, canvas)) view = makeView(u, canvas);
  if (!view) {
    $('map-info').textContent = 'no position yet';
    return;
  }
  const v = view;
  drawGrid(ctx, canvas, v);
  for (const fence of u.fences.values()) drawFence(ctx, v, fence);
  const mission = missionPoints(u);
  ctx.strokeStyle = '#d08000';
  ctx.fillStyle = '#d08000';
  ctx.setLineDash([6, 4]);
  polyline(ctx, mission.map(v.toXY));
  ctx.setLineDash([]);
  ctx.font = '11px sans-serif';
  for (const p of mission) {
    const xy = v.toXY(p);
    ctx.beginPath();
    ctx.arc(xy.x, xy.y, 4, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillText(String(p.seq), xy.x + 6, xy.y - 6);
  }
  ctx.strokeStyle = '#2060d0';
  ctx.lineWidth = 2;
  polyline(ctx, u.track.map(v.toXY));
  ctx.lineWidth = 1;
  if (u.target) {
    const t = v.toXY(u.target);
    ctx.strokeStyle = '#a020a0';
    ctx.beginPath();
    ctx.arc(t.x, t.y, 7, 0, 2 * Math.PI);
    ctx.stroke();
  }
  if (u.position) drawVehicle(ctx, v.toXY(u.position), u.position.heading);
  $('map-info').textContent = `centre ${v.centre.lat.toFixed(6)}, ${v.centre.lon.toFixed(6)}; ${(1 / v.scale).toFixed(2)} m per pixel`;
}

function polyline(ctx, xys) {
  if (xys.length < 2) return;
  ctx.beginPath();
  ctx.moveTo(xys[0].x, xys[0].y);
  for (const p of xys.slice(1)) ctx.lineTo(p.x, p.y);
  ctx.stroke();
}

function drawGrid(ctx, canvas, v) {
  const metres = [10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000].find((m) => m * v.scale >= 60) || 10000;
  const step = metres * v.scale;
  ctx.strokeStyle = '#e6e6e6';
  for (let x = (canvas.width / 2) % step; x < canvas.width; x += step) polyline(ctx, [{ x, y: 0 }, { x, y: canvas.height }]);
  for (let y = (canvas.height / 2) % step; y < canvas.height; y += step) polyline(ctx, [{ x: 0, y }, { x: canvas.width, y }]);
  ctx.strokeStyle = '#333';
  ctx.fillStyle = '#333';
  polyline(ctx, [{ x: 10, y: canvas.height - 12 }, { x: 10 + step, y: canvas.height - 12 }]);
  ctx.fillText(`${metres} m`, 12, canvas.height - 16);
}

function drawFence(ctx, v, fence) {
  const vertices = fenceVertices(fence);
  ctx.strokeStyle = fence.hit ? '#d02020' : '#20a040';
  ctx.fillStyle = fence.o === 1 ? 'rgba(208, 32, 32, 0.12)' : 'rgba(32, 160, 64, 0.08)';
  ctx.lineWidth = 2;
  if (fence.t === 3 && vertices.length > 0 && typeof fence.r === 'number') {
    const c = v.toXY(vertices[0]);
    ctx.beginPath();
    ctx.arc(c.x, c.y, fence.r * v.scale, 0, 2 * Math.PI);
    ctx.fill();
    ctx.stroke();
  } else if (fence.t === 2 && vertices.length > 2) {
    const xys = vertices.map(v.toXY);
    ctx.beginPath();
    ctx.moveTo(xys[0].x, xys[0].y);
    for (const p of xys.slice(1)) ctx.lineTo(p.x, p.y);
    ctx.closePath();
    ctx.fill();
    ctx.stroke();
  } else if (fence.t === 1 && vertices.length > 1) {
    ctx.save();
    ctx.globalAlpha = 0.25;
    ctx.lineWidth = Math.max(2, (typeof fence.r === 'number' ? fence.r : 1) * 2 * v.scale);
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    polyline(ctx, vertices.map(v.toXY));
    ctx.restore();
  }
  ctx.lineWidth = 1;
  if (vertices.length > 0) {
    const at = v.toXY(vertices[0]);
    ctx.fillStyle = '#206030';
    ctx.fillText(fence.n, at.x + 8, at.y + 14);
  }
}

function drawVehicle(ctx, xy, headingDeg) {
  const a = ((headingDeg || 0) * Math.PI) / 180;
  ctx.save();
  ctx.translate(xy.x, xy.y);
  ctx.rotate(a);
  ctx.fillStyle = '#1030a0';
  ctx.beginPath();
  ctx.moveTo(0, -12);
  ctx.lineTo(8, 9);
  ctx.lineTo(0, 4);
  ctx.lineTo(-8, 9);
  ctx.closePath();
  ctx.fill();
  ctx.restore();
}

// --- commands ----------------------------------------------------------------------------

function altitudeField() {
  const value = Number($('takeoff-alt').value);
  return Number.isFinite(value) && value > 0 ? value : null;
}

function bindCommands() {
  $('arm').addEventListener('click', () => send(1030, { A: true }));
  $('disarm').addEventListener('click', () => send(1030, { A: false }));
  $('land').addEventListener('click', () => send(1032, {}));
  $('rtl').addEventListener('click', () => send(1010, { F: MODE_RTL }));
  $('takeoff').addEventListener('click', () => {
    const alt = altitudeField();
    if (alt !== null) send(1031, { a: Number.isInteger(alt) ? alt : new Float(alt) });
  });
  $('set-mode').addEventListener('click', () => send(1010, { F: Number($('mode').value) }));
  $('download').addEventListener('click', () => send(REMOTE_EXECUTE, { C: CMD_RELOAD_MISSION }));
  $('upload').addEventListener('click', () => {
    const file = $('plan').files[0];
    if (!file) return;
    file.text().then((text) => {
      const u = units.get(selected);
      if (send(1046, { a: text }) && u) notice(u, `mission ${file.name} sent`);
    });
  });
  $('map').addEventListener('click', (event) => {
    if (!$('guided').checked || !view) return;
    const rect = event.target.getBoundingClientRect();
    const canvas = $('map');
    const x = ((event.clientX - rect.left) * canvas.width) / rect.width;
    const y = ((event.clientY - rect.top) * canvas.height) / rect.height;
    const p = view.toLatLon(x, y);
    const alt = altitudeField();
    const ms = { a: new Float(p.lat), g: new Float(p.lon) };
    if (alt !== null) ms.l = Number.isInteger(alt) ? alt : new Float(alt);
    send(1033, ms);
  });
  $('mode').replaceChildren(...MODES.map(([value, name]) => {
    const option = document.createElement('option');
    option.value = String(value);
    option.textContent = name;
    return option;
  }));
  $('mode').value = '9';
  $('logs-list').addEventListener('click', () => send(LOG_LIST, {}));
  $('logs-read').addEventListener('click', () => send(LOG_FETCH, { l: true }));
  $('logs-fetch-stop').addEventListener('click', () => send(LOG_FETCH, { x: true }));
  $('logs-fetch-all').addEventListener('click', () => {
    const u = units.get(selected);
    const ids = u ? u.logs.autopilot.filter((a) => typeof a.n !== 'string').map((a) => a.i) : [];
    if (ids.length > 0) send(LOG_FETCH, { i: ids });
  });
}

// --- login and link ----------------------------------------------------------------------

async function login(event) {
  event.preventDefault();
  $('login-error').textContent = '';
  const body = new URLSearchParams({ acc: $('acc').value, pwd: $('pwd').value });
  let reply = null;
  try {
    const res = await fetch('login', { method: 'POST', body });
    reply = await res.json();
  } catch (error) {
    $('login-error').textContent = `login failed: ${error.message}`;
    return;
  }
  if (reply.e !== 0) {
    $('login-error').textContent = `login refused: ${reply.em}`;
    return;
  }
  $('pwd').value = '';
  $('login').hidden = true;
  $('station').hidden = false;
  connect(reply.f, reply.s);
}

function connect(key, partyId) {
  const url = new URL(`ws?f=${encodeURIComponent(key)}&s=${encodeURIComponent(partyId)}`, window.location.href);
  url.protocol = 'wss:';
  socket = new WebSocket(url.href);
  socket.binaryType = 'arraybuffer';
  socket.addEventListener('message', (event) => {
    if (typeof event.data !== 'string') {
      onBinaryFrame(new Uint8Array(event.data));
      return;
    }
    let env = null;
    try {
      env = JSON.parse(event.data);
    } catch {
      // a frame that is not JSON is not for the page
    }
    onEnvelope(env);
  });
  socket.addEventListener('close', () => {
    registered = false;
    $('link').textContent = 'offline: log in again';
    $('link').classList.remove('online');
  });
}

document.addEventListener('DOMContentLoaded', () => {
  bindCommands();
  $('login').addEventListener('submit', login);
  setInterval(render, 250);
  setInterval(watchDownloads, 1000);
});
