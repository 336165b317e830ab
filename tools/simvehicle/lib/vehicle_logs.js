'use strict';
// The simulated autopilot's log protocol, as ArduPilot speaks it: LOG_REQUEST_LIST answered by
// a LOG_ENTRY per log (ids from 1, with num_logs, last_log_num, time_utc and size; a single
// entry of none when there is no log), LOG_REQUEST_DATA by LOG_DATA of 90 bytes, the last one
// short, a new request replacing the one being answered. Nothing is answered while armed, and
// logging stops from the first request until LOG_REQUEST_END (or 10 s without a request), when
// it resumes. Methods of SimVehicle, which mixes them in.

const { LogStore } = require('./logs');
const { SEVERITY } = require('./constants');

const PIECE = 90;
const ENTRIES_PER_TICK = 10;
const DEFAULT_PIECES_PER_TICK = 40;
const DEFAULT_LOG_HZ = 10;
const TRANSFER_TIMEOUT_MS = 10000;

const logMethods = {
  resetLogs() {
    this.logStore = this.logStore || new LogStore();
    this.logTransfer = { active: false, lastAt: 0, listing: null, sending: null, warned: false };
    this.currentLog = null;
    this.logDue = 0;
  },

  // ---- the logs ------------------------------------------------------------------------

  autopilotLogs() {
    return this.logStore.logs.map((log) => ({ id: log.id, timeUtc: log.timeUtc, size: log.size }));
  },

  autopilotLog(id) {
    const log = this.logStore.get(id);
    return log ? Buffer.from(log.bytes()) : null;
  },

  addAutopilotLog(bytes, timeUtc = Math.floor(Date.now() / 1000)) {
    return this.logStore.add(bytes, timeUtc).id;
  },

  loggingPaused() {
    return this.logTransfer.active;
  },

  // At arming; a log begins once logging may write again.
  beginFlightLog() {
    if (this.loggingPaused()) {
      this.currentLog = 'pending';
      return;
    }
    const now = Date.now();
    this.currentLog = this.logStore.begin(Math.floor(now / 1000), now * 1000, `SimVehicle flight ${this.logStore.logs.length + 1}`);
    this.logDue = 0;
  },

  endFlightLog() {
    this.currentLog = null;
  },

  recordFlightLog(now) {
    if (!this.armed || this.loggingPaused()) return;
    if (this.currentLog === 'pending') this.beginFlightLog();
    if (!this.currentLog) return;
    const hz = this.options.logHz || DEFAULT_LOG_HZ;
    if (this.logDue === 0) this.logDue = now;
    for (let guard = 0; now >= this.logDue && guard < 1000; guard++) {
      const g = this.global();
      const attitude = { roll: this.fm.roll, pitch: this.fm.pitch, yaw: this.fm.yaw };
      this.currentLog.append(LogStore.sample(this.logDue * 1000, { lat: g.lat, lon: g.lon, alt: g.amsl }, attitude));
      this.logDue += 1000 / hz;
    }
  },

  // ---- the protocol --------------------------------------------------------------------

  logRequest(ctx) {
    if (this.armed) {
      if (!this.logTransfer.warned) this.statusText(SEVERITY.ERROR, 'Disarm for log download');
      this.logTransfer.warned = true;
      return false;
    }
    this.logTransfer.active = true;
    this.logTransfer.lastAt = Date.now();
    this.logTransfer.channel = ctx.channel;
    return true;
  },

  handleLogRequestList(ctx, d) {
    if (!this.logRequest(ctx)) return;
    const count = this.logStore.logs.length;
    this.logTransfer.sending = null;
    this.logTransfer.listing = count === 0 ? { next: 0, last: 0, none: true } : { next: Math.max(1, d.start), last: Math.min(count, d.end), none: false };
  },

  handleLogRequestData(ctx, d) {
    if (!this.logRequest(ctx)) return;
    const log = this.logStore.get(d.id);
    this.logTransfer.listing = null;
    if (!log) {
      this.logTransfer.sending = null;
      return;
    }
    const remaining = d.ofs > log.size ? 0 : Math.min(d.count, log.size - d.ofs);
    this.logTransfer.sending = { log, ofs: d.ofs, remaining, first: true };
  },

  handleLogRequestEnd() {
    this.logTransfer = { active: false, lastAt: 0, listing: null, sending: null, warned: false };
  },

  serviceLogs(now) {
    const transfer = this.logTransfer;
    if (!transfer.active) return;
    if (now - transfer.lastAt > TRANSFER_TIMEOUT_MS) {
      this.handleLogRequestEnd();
      return;
    }
    if (this.armed) return;
    const ctx = { channel: transfer.channel };
    if (transfer.listing) this.sendLogEntries(ctx, transfer);
    if (transfer.sending) this.sendLogData(ctx, transfer);
  },

  sendLogEntries(ctx, transfer) {
    const listing = transfer.listing;
    const count = this.logStore.logs.length;
    if (listing.none) {
      this.reply(ctx, 'LOG_ENTRY', { id: 0, numLogs: 0, lastLogNum: 0, timeUtc: 0, size: 0 });
      transfer.listing = null;
      return;
    }
    for (let sent = 0; sent < ENTRIES_PER_TICK && listing.next <= listing.last; sent++, listing.next++) {
      const log = this.logStore.get(listing.next);
      this.reply(ctx, 'LOG_ENTRY', { id: log.id, numLogs: count, lastLogNum: count, timeUtc: log.timeUtc, size: log.size });
    }
    if (listing.next > listing.last) transfer.listing = null;
  },

  sendLogData(ctx, transfer) {
    const sending = transfer.sending;
    const bytes = sending.log.bytes();
    const pieces = this.options.logPiecesPerTick || DEFAULT_PIECES_PER_TICK;
    for (let sent = 0; sent < pieces; sent++) {
      const count = Math.min(PIECE, sending.remaining);
      const data = new Array(PIECE).fill(0);
      for (let i = 0; i < count; i++) data[i] = bytes[sending.ofs + i];
      const lost = this.faults.dropLogPieces.has(sending.ofs) ||
        (this.faults.dropLogShare > 0 && this.random() < this.faults.dropLogShare);
      if (lost) this.faults.dropLogPieces.delete(sending.ofs);
      else this.reply(ctx, 'LOG_DATA', { id: sending.log.id, ofs: sending.ofs, count, data });
      sending.ofs += count;
      sending.remaining -= count;
      if (count < PIECE || sending.remaining === 0) {
        transfer.sending = null;
        return;
      }
    }
  },
};

module.exports = { logMethods };
