'use strict';
// The bench's ground station, in the cloud's namespace: logs in as the page does and flies every
// unit. Per unit: GUIDED, arm, take off, a mission uploaded and read back, a keep-in fence,
// then guided points and mode changes at a steady rate, and with "download" in the settings
// that log downloaded from the unit over and over; with "ground", no arming and no take-off.
// Standard input steers it:
//   cut I,J,...      the units' links are down: their commands are not counted
//   restore I,J,...  the links are back
//   check            every unit reads its mission back and reports its fence
//   stop             writes RESULTS and ends
//   gcs_driver.js SETTINGS.json RESULTS.json

const crypto = require('node:crypto');
const dgram = require('node:dgram');
const fs = require('node:fs');
const readline = require('node:readline');
const { WebSocket } = require('ws');
const mavlink = require('node-mavlink');
const { postForm } = require('../../tools/devcloud/devcloud');
const { WPL } = require('../system/lib/mission_files');
const { watchLag } = require('./lib/lag');

const lag = watchLag();

const [settingsFile, resultsFile] = process.argv.slice(2);
const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
const ca = fs.readFileSync(settings.ca);
const COMMAND_TIMEOUT_MS = 15000;
const ORIGIN = { lat: 47.2591, lon: 11.3962 };
const FENCE = { 0: { a: 47.25, g: 11.38 }, 1: { a: 47.25, g: 11.41 }, 2: { a: 47.27, g: 11.41 }, 3: { a: 47.27, g: 11.38 } };
const GUIDED = 9;
const BRAKE = 17;
const STALL_MS = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A MAVLink ground station on a unit's UDP relay: a heartbeat a second keeps the unit's proxy
// sending; counts the datagrams that come back.
class RelayStation {
  constructor(address, port, unit) {
    this.address = address;
    this.port = port;
    this.seq = 0;
    this.socket = dgram.createSocket('udp4');
    this.created = Date.now();
    this.first = null;
    this.socket.on('message', () => unit.onRelayDatagram(this));
    this.socket.on('error', () => {});
    this.socket.bind(0, settings.host, () => this.heartbeat());
    this.timer = setInterval(() => this.heartbeat(), 1000);
    // Bounded: never longer than the run.
    this.until = Date.now() + settings.maxSeconds * 1000;
  }

  heartbeat() {
    if (Date.now() > this.until) {
      this.close();
      return;
    }
    const message = new mavlink.minimal.Heartbeat();
    Object.assign(message, { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 });
    const bytes = new mavlink.MavLinkProtocolV2(250, 190).serialize(message, this.seq++ & 0xff);
    this.socket.send(bytes, this.port, this.address);
  }

  close() {
    clearInterval(this.timer);
    try {
      this.socket.close();
    } catch {
      // closed already
    }
  }
}

function login() {
  return postForm({
    host: settings.host, port: settings.gcsPort, path: '/login', ca, timeoutMs: 10000, fields: { acc: settings.acc, pwd: settings.pwd },
  });
}

// A unit's log of an earlier flight, downloaded again and again: chunks taken in order and
// confirmed at once, asked again after a gap or 5 s without one, the SHA-256 checked at the
// end. Only a running digest is kept, and the bytes that came each second.
class LogReceiver {
  constructor(unit) {
    this.unit = unit;
    this.number = 0;
    this.perSecond = {};
    this.whole = 0;
    this.shaFailures = 0;
    this.asks = 0;
    this.notices = 0;
    this.timer = setInterval(() => this.checkStall(), 500);
  }

  start() {
    if (this.unit.driver.stopping) return;
    this.number += 1;
    this.length = 0;
    this.hash = crypto.createHash('sha256');
    this.end = null;
    this.gap = false;
    this.ask();
  }

  ask() {
    this.asks += 1;
    this.lastChunk = Date.now();
    this.unit.send(1082, { n: settings.download, d: this.number, o: this.length });
  }

  checkStall() {
    if (this.unit.driver.stopping) {
      clearInterval(this.timer);
      return;
    }
    if (!this.unit.down && Date.now() - this.lastChunk >= STALL_MS) this.ask();
  }

  onMessage(env, payload) {
    if (env.mt === 1008 && env.ms && env.ms.IT === 20 && env.ms.d === this.number) {
      this.notices += 1;
      setTimeout(() => this.start(), 1000);
    } else if (env.mt === 1083 && env.ms && env.ms.d === this.number && env.ms.e === 'end') {
      this.end = env.ms;
    } else if (env.mt === 1084 && payload && payload.length >= 12 && payload.readUInt32LE(0) === this.number) {
      this.chunk(Number(payload.readBigUInt64LE(4)), payload.subarray(12));
    }
    if (this.end && this.length === this.end.s) this.finish();
  }

  chunk(offset, data) {
    if (offset !== this.length) {
      if (offset > this.length && !this.gap) {
        this.gap = true;
        this.ask();
      }
      return;
    }
    this.gap = false;
    this.hash.update(data);
    this.length += data.length;
    this.lastChunk = Date.now();
    const second = Math.floor(this.lastChunk / 1000);
    this.perSecond[second] = (this.perSecond[second] || 0) + data.length;
    this.unit.send(1085, { d: this.number, o: this.length });
  }

  finish() {
    if (this.hash.digest('hex') === this.end.h) this.whole += 1;
    else this.shaFailures += 1;
    this.unit.send(1085, { d: this.number, o: this.length, x: true });
    this.start();
  }

  results() {
    return { perSecond: this.perSecond, whole: this.whole, shaFailures: this.shaFailures, asks: this.asks, notices: this.notices };
  }
}

class Unit {
  constructor(index, partyId, driver) {
    this.index = index;
    this.partyId = partyId;
    this.driver = driver;
    this.pending = [];
    this.commands = [];
    this.batches = [];
    this.checks = [];
    this.setup = {};
    this.down = false;
    this.faults = [];
    this.ready = false;
    this.baseline = null;
    this.relay = null;
    this.relayDatagrams = 0;
    this.restore = null;
    this.relayBack = [];
    // Every unit its own keep-in fence: the cloud hands a group's fences to each of its units.
    this.fence = `K${index}`;
    this.logs = null;
  }

  send(mt, ms) {
    this.driver.send({ ty: 'i', tg: this.partyId, mt, ms });
  }

  // Sends and resolves with the answer `match` accepts (or null after the time-out); notices
  // that arrive meanwhile are kept with it.
  ask(what, mt, ms, match, timeoutMs = COMMAND_TIMEOUT_MS) {
    return new Promise((resolve) => {
      const p = { what, match, sentAt: Date.now(), notices: [], resolve, cut: this.down };
      p.timer = setTimeout(() => this.finish(p, null), timeoutMs);
      this.pending.push(p);
      this.send(mt, ms);
    });
  }

  finish(p, answer) {
    clearTimeout(p.timer);
    this.pending = this.pending.filter((x) => x !== p);
    p.resolve(answer ? { ...answer, rtt: Date.now() - p.sentAt, notices: p.notices } : null);
    p.answeredAt = Date.now();
  }

  onMessage(env, payload) {
    if (this.logs) this.logs.onMessage(env, payload);
    if (env.mt === 1004 && env.ms && env.ms.FI === true && env.ms.VT > 0) this.ready = true;
    if (env.mt === 1071 && env.ms && env.ms.en === true && env.ms.p > 0 && !this.driver.stopping) {
      if (!this.relay || this.relay.port !== env.ms.p || this.relay.address !== env.ms.a) {
        if (this.relay) this.relay.close();
        this.relay = new RelayStation(env.ms.a, env.ms.p, this);
      }
    }
    if (env.mt === 6502) {
      const attitude = (env.mavlink || []).find((m) => m.name === 'ATTITUDE');
      this.batches.push([Date.now(), attitude ? attitude.timeBootMs : -1, env.ft || 0]);
    }
    for (const p of [...this.pending]) {
      if (env.mt === 1008) p.notices.push(env.ms && env.ms.DS);
      if (p.match(env)) this.finish(p, { env });
    }
  }

  onRelayDatagram(station) {
    this.relayDatagrams += 1;
    const now = Date.now();
    if (station.first === null) station.first = now;
    if (this.restore && station.created < this.restore.at && this.restore.old === null) this.restore.old = now;
  }

  // When the relay carried again after the last restore: the relay the unit set up anew after
  // it, or the old one when the unit kept its link.
  settleRelay() {
    if (!this.restore) return;
    const { at, old } = this.restore;
    const s = this.relay;
    let back = null;
    if (s && s.created >= at) back = s.first === null ? null : s.first - at;
    else if (old !== null) back = old - at;
    this.relayBack.push(back === null ? null : back / 1000);
    this.restore = null;
  }

  // A command of the steady stream: its round trip, or how it was lost.
  async command(what, mt, ms, match) {
    const sentAt = Date.now();
    const cutBefore = this.down;
    const answer = await this.ask(what, mt, ms, match);
    const cut = cutBefore || this.down || this.faults.some((f) => f[0] < Date.now() && (f[1] === null || f[1] > sentAt));
    this.commands.push({ what, sentAt, rtt: answer ? answer.rtt : null, notices: answer ? answer.notices.length : 0, cut });
    return answer;
  }

  async start() {
    const until = Date.now() + 120000;
    while (!this.ready && Date.now() < until && !this.driver.stopping) await sleep(200);
    const step = async (name, fn, tries = 5) => {
      for (let t = 0; t < tries && !this.driver.stopping; t += 1) {
        const answer = await fn();
        if (answer) {
          this.setup[name] = answer.rtt;
          return true;
        }
        await sleep(2000);
      }
      this.setup[name] = null;
      return false;
    };
    const notice = (text) => (env) => env.mt === 1008 && env.ms && env.ms.DS === text;
    await step('guided', () => this.ask('guided', 1010, { F: GUIDED }, (e) => e.mt === 1004 && e.ms.FM === GUIDED));
    if (!settings.ground) {
      await step('arm', () => this.ask('arm', 1030, { A: true }, (e) => e.mt === 1004 && e.ms.AR === true));
      await step('takeoff', () => this.ask('takeoff', 1031, { a: 10 }, (e) => e.mt === 1004 && e.ms.FL === true, 30000));
    }
    await step('mission', () => this.ask('mission', 1046, { a: WPL }, notice('mission saved successfully')));
    await step('fence', () => this.ask('fence', 1024, { t: 2, n: this.fence, o: 0, a: 2, c: 4, ...FENCE }, notice(`safe fence ${this.fence}`)));
    await step('readback', async () => {
      this.baseline = await this.readMission();
      return this.baseline && { rtt: 0 };
    });
    if (settings.download) {
      this.logs = new LogReceiver(this);
      this.logs.start();
    }
    this.fly();
  }

  // Answers come to the asker, or to the whole group.
  forUs(env) {
    return env.tg === undefined || env.tg === this.driver.partyId;
  }

  // Every waypoint page of the mission (1005 C 501), or null when one did not come.
  async readMission() {
    const pages = [];
    const collect = (e) => {
      if (e.mt !== 1027 || !this.forUs(e)) return false;
      pages.push(e.ms);
      return e.ms.n === 0 || e.ms.i === 999;
    };
    const answer = await this.ask('readback', 1005, { C: 501 }, collect);
    return answer ? pages : null;
  }

  async check(label) {
    if (this.down || !this.baseline) return;
    const at = Date.now();
    const pages = await this.readMission();
    const fence = await this.ask('fence-status', 1005, { C: 1029, fn: this.fence }, (e) => e.mt === 1029 && this.forUs(e) && e.ms && e.ms.n === this.fence);
    const items = this.baseline.reduce((n, p) => n + (p.n || 0), 0);
    this.checks.push({
      label,
      at,
      missionIntact: pages !== null && items === 4 && JSON.stringify(pages) === JSON.stringify(this.baseline),
      fenceInForce: Boolean(fence && fence.env.ms && fence.env.ms.a === true),
    });
  }

  async fly() {
    const period = settings.periodMs;
    let k = 0;
    while (!this.driver.stopping) {
      const next = Date.now() + period;
      if (!this.down) {
        const turn = k % 3;
        if (turn === 0) {
          const d = ((k % 7) - 3) * 0.0002;
          await this.command('point', 1033, { a: ORIGIN.lat + d, g: ORIGIN.lon - d, l: 20 }, (e) => e.mt === 1037);
        } else {
          const mode = turn === 1 ? BRAKE : GUIDED;
          await this.command('mode', 1010, { F: mode }, (e) => e.mt === 1004 && e.ms.FM === mode);
        }
        k += 1;
      }
      await sleep(Math.max(0, next - Date.now()));
    }
  }
}

class Driver {
  constructor() {
    this.units = new Map();
    this.stopping = false;
    this.connections = 0;
  }

  async connect() {
    const reply = await login();
    if (reply.e !== 0) throw new Error(`login refused: ${reply.em}`);
    this.partyId = reply.s;
    this.ws = new WebSocket(`wss://${settings.host}:${settings.gcsPort}/ws?f=${reply.f}&s=${this.partyId}`, { ca });
    this.ws.on('message', (data, isBinary) => {
      const bytes = Buffer.from(data);
      const zero = isBinary ? bytes.indexOf(0) : -1;
      let env = null;
      try {
        env = JSON.parse((zero >= 0 ? bytes.subarray(0, zero) : bytes).toString('utf8'));
      } catch {
        return;
      }
      if (process.env.FIELD_DEBUG && env.mt !== 6502 && env.mt !== 1084) console.error(JSON.stringify(env).slice(0, 300));
      const unit = this.units.get(env.sd);
      if (unit) unit.onMessage(env, zero >= 0 ? bytes.subarray(zero + 1) : null);
    });
    await new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.connections += 1;
  }

  send(envelope) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(envelope));
  }

  onLine(line) {
    const [word, arg] = line.trim().split(/\s+/);
    const chosen = (arg || '').split(',').map(Number);
    const units = [...this.units.values()].filter((u) => chosen.includes(u.index));
    if (word === 'cut') {
      for (const u of units) {
        u.settleRelay();
        u.down = true;
        u.faults.push([Date.now(), null]);
      }
    } else if (word === 'restore') {
      for (const u of units) {
        u.down = false;
        u.faults[u.faults.length - 1][1] = Date.now();
        u.restore = { at: Date.now(), old: null };
      }
    } else if (word === 'check') {
      for (const u of this.units.values()) u.check(arg || 'check');
    } else if (word === 'stop') {
      this.stop();
    }
  }

  stop() {
    this.stopping = true;
    const out = [...this.units.values()].map((u) => {
      u.settleRelay();
      if (u.relay) u.relay.close();
      return {
        index: u.index, partyId: u.partyId, setup: u.setup, commands: u.commands, batches: u.batches, checks: u.checks, faults: u.faults,
        relayDatagrams: u.relayDatagrams, relayBack: u.relayBack, download: u.logs ? u.logs.results() : null,
      };
    });
    fs.writeFileSync(resultsFile, JSON.stringify({ connections: this.connections, lag: lag(), units: out }));
    this.ws.terminate();
    process.exit(0);
  }
}

async function main() {
  const driver = new Driver();
  for (const u of settings.units) driver.units.set(u.partyId, new Unit(u.index, u.partyId, driver));
  await driver.connect();
  readline.createInterface({ input: process.stdin }).on('line', (line) => driver.onLine(line));
  process.on('SIGTERM', () => driver.stop());
  console.log('driver ready');
  for (const unit of driver.units.values()) unit.start();
}

main().catch((e) => {
  console.error(`gcs_driver: ${e.stack}`);
  process.exit(1);
});
