'use strict';
// The page's link to the cloud: the login, the WebSocket, envelopes sent and received, and what
// a unit's messages change in its record (vehicle state, track, mission, fences). Log
// messages go on to logs.js.

const TRACK_POINTS = 2000;

let socket = null;
let registered = false;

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

function send(mt, ms, target = selected) {
  if (!socket || socket.readyState !== WebSocket.OPEN || !registered) return false;
  const envelope = target ? { ty: 'i', tg: target, mt, ms } : { ty: 'g', mt, ms };
  socket.send(serialise(envelope));
  return true;
}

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
