'use strict';
// A ground station's side of the logs through the cloud, as the README's messages describe
// it: the listing, downloads that take chunks in order and confirm each, ask again from where
// they are after a gap or 5 s without a chunk, and check the SHA-256 at the end, and the fetch
// of the autopilot's logs. `party` is a devcloud party (connectParty), `unit` the unit's
// party id.

const crypto = require('node:crypto');
const { decodeFrame } = require('../../../tools/devcloud/devcloud');

const MT = { LIST_REQUEST: 1080, LIST: 1081, DOWNLOAD: 1082, STATUS: 1083, CHUNK: 1084, CONFIRM: 1085, FETCH: 1086, PROGRESS: 1087, NOTICE: 1008 };
const STALL_MS = 5000;

class LogStation {
  constructor(party, unit) {
    this.party = party;
    this.unit = unit;
    this.listeners = new Set();
    this.nextNumber = 1;
    this.downloads = new Set();
    this.onMessage = (data, isBinary) => {
      const frame = decodeFrame(data, isBinary);
      if (!frame.json || frame.json.sd !== this.unit) return;
      for (const listener of [...this.listeners]) listener(frame.json, frame.payload);
    };
    party.ws.on('message', this.onMessage);
  }

  // Stops listening; downloads still running end unfinished.
  close() {
    this.party.ws.off('message', this.onMessage);
    for (const download of this.downloads) download.finish(new Error(`${download.name}: the station closed`));
  }

  send(mt, ms) {
    this.party.send({ ty: 'i', tg: this.unit, mt, ms });
  }

  // Resolves with the first value `check(json, payload)` gives that is not undefined.
  wait(check, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const listener = (json, payload) => {
        let value;
        try {
          value = check(json, payload);
        } catch (error) {
          done();
          reject(error);
          return;
        }
        if (value === undefined) return;
        done();
        resolve(value);
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.listeners.delete(listener);
      };
      this.listeners.add(listener);
    });
  }

  // Every page of the next listing: {files, autopilot, read}.
  collectListing(timeoutMs = 10000) {
    const pages = new Map();
    return this.wait((json) => {
      if (json.mt !== MT.LIST) return undefined;
      pages.set(json.ms.i, json.ms);
      if (pages.size < json.ms.c) return undefined;
      const ordered = [...pages.keys()].sort((a, b) => a - b).map((i) => pages.get(i));
      return { files: ordered.flatMap((p) => p.f), autopilot: ordered.flatMap((p) => p.a), read: json.ms.r };
    }, timeoutMs, 'listing');
  }

  listing(timeoutMs) {
    const answer = this.collectListing(timeoutMs);
    this.send(MT.LIST_REQUEST, {});
    return answer;
  }

  // Reads the autopilot's list; resolves with the listing that answers it.
  readAutopilotList(timeoutMs = 15000) {
    const answer = this.collectListing(timeoutMs);
    this.send(MT.FETCH, { l: true });
    return answer;
  }

  // Fetches the logs; resolves with every progress report once the last one is done, or
  // rejects at a failure or stop.
  fetch(ids, timeoutMs = 60000) {
    const reports = [];
    const last = ids[ids.length - 1];
    const answer = this.wait((json) => {
      if (json.mt === MT.NOTICE && json.ms.IT === 20) throw new Error(`fetch refused: ${json.ms.DS}`);
      if (json.mt !== MT.PROGRESS) return undefined;
      reports.push(json.ms);
      if (['failed', 'stopped'].includes(json.ms.e)) throw new Error(`fetch ${json.ms.e}: ${JSON.stringify(json.ms)}`);
      return json.ms.e === 'done' && json.ms.i === last ? reports : undefined;
    }, timeoutMs, `the fetch of ${ids}`);
    this.send(MT.FETCH, { i: ids });
    return answer;
  }

  // A notice about logs (1008 with "IT" 20) that matches `check`.
  notice(check = () => true, timeoutMs = 10000) {
    return this.wait((json) => (json.mt === MT.NOTICE && json.ms.IT === 20 && check(json.ms) ? json.ms : undefined), timeoutMs, 'a logs notice');
  }

  download(name, options = {}) {
    return new Download(this, name, { number: this.nextNumber++, ...options });
  }
}

// One download. `done` resolves with {bytes, sha256, size} once every byte is there and the
// digest matches, and rejects at a refusal. Options: `number`, `bytes` (a Buffer already held,
// resumed from its end), `confirm` (false: a station that never confirms).
class Download {
  constructor(station, name, { number, bytes = Buffer.alloc(0), confirm = true }) {
    this.station = station;
    this.name = name;
    this.number = number;
    this.parts = [bytes];
    this.length = bytes.length;
    this.confirming = confirm;
    this.starts = [];
    this.askedAgain = 0;
    this.end = null;
    this.lastChunk = Date.now();
    this.gap = false;
    this.done = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
    // Nobody need wait for a download that a failed test left running.
    this.done.catch(() => {});
    this.listener = (json, payload) => this.take(json, payload);
    station.listeners.add(this.listener);
    station.downloads.add(this);
    this.timer = setInterval(() => this.checkStall(), 500);
    this.ask();
  }

  ask() {
    this.lastChunk = Date.now();
    this.station.send(MT.DOWNLOAD, { n: this.name, d: this.number, o: this.length });
  }

  bytes() {
    return Buffer.concat(this.parts, this.length);
  }

  finish(error, value) {
    clearInterval(this.timer);
    this.station.listeners.delete(this.listener);
    this.station.downloads.delete(this);
    if (error) this.reject(error);
    else this.resolve(value);
  }

  // Ends the transfer at the unit; this side forgets it.
  cancel() {
    this.station.send(MT.CONFIRM, { d: this.number, o: this.length, x: true });
    this.finish(null, null);
  }

  checkStall() {
    if (!this.confirming || this.end && this.length === this.end.s) return;
    if (Date.now() - this.lastChunk >= STALL_MS) {
      this.askedAgain += 1;
      this.ask();
    }
  }

  take(json, payload) {
    if (json.mt === MT.NOTICE && json.ms.d === this.number) {
      this.finish(Object.assign(new Error(`refused: ${json.ms.DS}`), { notice: json.ms }));
    } else if (json.mt === MT.STATUS && json.ms.d === this.number) {
      if (json.ms.e === 'start') this.starts.push(json.ms);
      else this.end = json.ms;
    } else if (json.mt === MT.CHUNK && payload && payload.length >= 12 && payload.readUInt32LE(0) === this.number) {
      this.chunk(Number(payload.readBigUInt64LE(4)), payload.subarray(12));
    }
    this.complete();
  }

  chunk(offset, data) {
    if (offset !== this.length) {
      if (offset > this.length && !this.gap && this.confirming) {
        this.gap = true;
        this.askedAgain += 1;
        this.ask();
      }
      return;
    }
    this.gap = false;
    this.parts.push(Buffer.from(data));
    this.length += data.length;
    this.lastChunk = Date.now();
    if (this.confirming) this.station.send(MT.CONFIRM, { d: this.number, o: this.length });
  }

  complete() {
    if (!this.end || this.length !== this.end.s) return;
    const bytes = this.bytes();
    const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    if (sha256 !== this.end.h) {
      this.finish(new Error(`SHA-256 of ${this.name}: ${sha256}, the unit said ${this.end.h}`));
      return;
    }
    if (this.confirming) this.station.send(MT.CONFIRM, { d: this.number, o: this.length, x: true });
    this.finish(null, { bytes, sha256, size: this.end.s });
  }
}

module.exports = { LogStation, MT };
