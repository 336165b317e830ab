'use strict';
// The Logs panel: the board's files and the autopilot's logs as tables, each download's
// buttons and progress, the fetch's state and the log notices.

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

function bindLogsPanel() {
  $('logs-list').addEventListener('click', () => send(LOG_LIST, {}));
  $('logs-read').addEventListener('click', () => send(LOG_FETCH, { l: true }));
  $('logs-fetch-stop').addEventListener('click', () => send(LOG_FETCH, { x: true }));
  $('logs-fetch-all').addEventListener('click', () => {
    const u = units.get(selected);
    const ids = u ? u.logs.autopilot.filter((a) => typeof a.n !== 'string').map((a) => a.i) : [];
    if (ids.length > 0) send(LOG_FETCH, { i: ids });
  });
}
