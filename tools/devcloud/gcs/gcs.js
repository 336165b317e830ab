'use strict';
// Ground-station page of the development cloud: logs in as a ground station, shows the units
// of its group and sends them commands, lists their logs and downloads them. MAVLink batches
// arrive decoded by the server. This file holds what the page's scripts share (the numbers of
// the unit's messages, the units heard, the one selected) and starts the page; link.js,
// map.js, station.js, logs.js and logs_panel.js hold the rest.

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
const NOTICES_SHOWN = 8;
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

const units = new Map();
let selected = null;
// The map's projection (map.js), also read by a click on the map; null makes a new one.
let view = null;

const $ = (id) => document.getElementById(id);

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

function notice(u, text, list = u.notices) {
  list.unshift(`${new Date().toLocaleTimeString()} ${text}`);
  list.length = Math.min(list.length, 50);
}

// Deferred scripts all run before this event, in the order index.html names them.
document.addEventListener('DOMContentLoaded', () => {
  bindCommands();
  bindLogsPanel();
  $('login').addEventListener('submit', login);
  setInterval(render, 250);
  setInterval(watchDownloads, 1000);
});
