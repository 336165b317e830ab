'use strict';
// The simulated autopilot: identity and heartbeat, data streams, commands,
// flight modes, the parameter and mission protocols, a flight model, fault
// injection and a record of every message received.

const { EventEmitter } = require('events');
const { makeMessage, encodeFrame } = require('./framing');
const { Signing } = require('./signing');
const { UdpLink, SerialLink, TcpServerLink } = require('./links');
const { ParameterStore, MAV_PARAM_TYPE, floatBitsOfInt } = require('./params');
const { modeTable } = require('./modes');
const { FlightModel } = require('./flight');
const { LocalFrame, distance, wrap360, toDegrees, toRadians } = require('./geo');
const { MissionStore, checkItem, normaliseItem, NAV_COMMANDS, MAV_MISSION_RESULT } = require('./mission');
const { builders } = require('./telemetry');
const {
  MAV_AUTOPILOT_ARDUPILOTMEGA,
  MAV_AUTOPILOT_PX4,
  MAV_TYPE_FIXED_WING,
  MAV_TYPE_QUADROTOR,
  MAV_STATE,
  MAV_MODE_FLAG,
  MAV_RESULT,
  SEVERITY,
  LANDED,
  STREAMS,
  MAX_STREAM_HZ,
  PX4_STREAMS,
} = require('./constants');
const { HANDLERS } = require('./handlers');
const { COMMANDS } = require('./commands');

const TICK_MS = 20;
const PARAMS_PER_TICK = 20;
const MISSION_RETRY_MS = 1000;
const MISSION_RETRIES = 5;
const HIGH_LATENCY_INTERVAL_MS = 1000;

const DEFAULT_ORIGIN = { lat: 47.2591, lon: 11.3962, alt: 574 };

function parseHostPort(text, defaultHost) {
  if (typeof text === 'object') return text;
  const at = text.lastIndexOf(':');
  const host = at > 0 ? text.slice(0, at) : defaultHost;
  const port = Number(at >= 0 ? text.slice(at + 1) : text);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`bad address "${text}"`);
  return { address: host, port };
}

// Small deterministic generator so that fault shares repeat run after run.
function seededRandom(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 4294967296;
  };
}

class SimVehicle extends EventEmitter {
  constructor(options = {}) {
    super();
    this.personality = options.personality === 'plane' ? 'plane' : 'copter';
    this.px4 = Boolean(options.px4);
    this.options = options;
    this.autopilot = this.px4 ? MAV_AUTOPILOT_PX4 : MAV_AUTOPILOT_ARDUPILOTMEGA;
    this.mavType = this.personality === 'plane' ? MAV_TYPE_FIXED_WING : MAV_TYPE_QUADROTOR;
    this.mavlinkVersion = options.mavlinkVersion === 1 ? 1 : 2;
    this.origin = { ...DEFAULT_ORIGIN, ...(options.home || {}) };
    this.frame = new LocalFrame(this.origin);
    this.readyAfterMs = options.readyAfterMs !== undefined ? options.readyAfterMs : 1500;
    this.random = seededRandom(options.seed || 1);
    this.params = new ParameterStore(this.personality, this.px4);
    this.missions = new MissionStore();
    this.table = modeTable(this.personality, this.px4);
    this.sysid = options.sysid || 1;
    this.compid = options.compid || 1;
    if (this.px4) this.params.set('MAV_SYS_ID', this.sysid);
    else this.params.set('SYSID_THISMAV', this.sysid);
    this.wind = { direction: 250, speed: 3.2 };
    this.faults = {
      heartbeats: true,
      silent: false,
      gpsFix: true,
      prearmFailure: '',
      dropParamShare: 0,
      dropParamIndices: new Set(),
      dropMissionItemShare: 0,
      dropMissionSeqs: new Set(),
      dropUploadSeqs: new Set(),
      missionRequestFloat: false,
      splitFrames: 1,
      splitSweep: false,
      garbage: false,
      noise: false,
      batchFrames: 1,
      highLatency: false,
    };
    this.received = [];
    // Frames refused by signing: { time, name, sysid, compid, reason }.
    this.refused = [];
    this.signing = null;
    if (options.signingKey) this.setSigningKey(Buffer.from(options.signingKey, 'hex'));
    this.recordLimit = options.recordLimit || 100000;
    this.sentCounts = {};
    this.channels = [];
    this.timer = null;
    this.statusTextId = 0;
    this.vibrationClipping = [0, 0, 0];
    this.resetVehicle();
  }

  // ---- lifecycle -------------------------------------------------------

  async start() {
    const { udpTarget, udpBind, serial, tcpListen } = this.options;
    const links = [];
    if (udpTarget) {
      links.push(
        new UdpLink({
          target: parseHostPort(udpTarget, '127.0.0.1'),
          bind: parseHostPort(udpBind || '0.0.0.0:0', '0.0.0.0'),
          faults: this.faults,
          random: this.random,
        }),
      );
    }
    for (const path of [].concat(serial || [])) links.push(new SerialLink({ path, faults: this.faults, random: this.random }));
    if (tcpListen !== undefined) {
      const listen = parseHostPort(String(tcpListen), '127.0.0.1');
      links.push(new TcpServerLink({ listen, faults: this.faults, random: this.random }));
    }
    if (links.length === 0) throw new Error('no link: give a UDP target, a serial device or a TCP port');
    for (const link of links) {
      const channel = { index: this.channels.length, link, seq: 0, due: {}, params: null, intervals: new Map() };
      link.on('message', (msg, peer) => this.onMessage(channel, msg, peer));
      link.on('warning', (text) => this.emit('warning', text));
      link.on('open', (name) => this.emit('link', `${name} open`));
      link.on('close', (name) => this.emit('link', `${name} closed, waiting for it to come back`));
      await link.start();
      this.channels.push(channel);
    }
    this.lastTick = Date.now();
    this.timer = setInterval(() => this.tickSafely(), TICK_MS);
    this.sendBanner();
  }

  async stop() {
    clearInterval(this.timer);
    clearTimeout(this.rebootTimer);
    this.timer = null;
    for (const channel of this.channels) channel.link.stop();
    this.channels = [];
  }

  // Writes a full serial line threw away (the peer did not read in time).
  droppedWrites() {
    return this.channels.reduce((sum, c) => sum + c.link.dropped, 0);
  }

  udpAddress() {
    const channel = this.channels.find((c) => c.link instanceof UdpLink);
    return channel ? channel.link.address() : null;
  }

  tcpAddress() {
    const link = this.tcpLink();
    return link ? link.address() : null;
  }

  // The TCP server goes away (every connection closed) and comes back on the same port;
  // everything else of the vehicle runs on.
  stopTcpServer() {
    const link = this.tcpLink();
    if (link) link.stopListening();
  }

  resumeTcpServer() {
    const link = this.tcpLink();
    return link ? link.listen() : Promise.resolve();
  }

  tcpLink() {
    const channel = this.channels.find((c) => c.link instanceof TcpServerLink);
    return channel ? channel.link : null;
  }

  // Everything the autopilot forgets at a reboot.
  resetVehicle() {
    this.bootTime = Date.now();
    this.rebooting = false;
    this.fm = new FlightModel(this.personality);
    this.fm.yaw = this.options.heading || 0;
    this.armed = false;
    this.armedAt = 0;
    this.landedAt = Date.now();
    this.customMode = this.table.initial;
    this.home = null;
    this.homeLocked = false;
    this.guided = null;
    this.velocityCommand = null;
    this.yawCommand = null;
    this.speedOverride = null;
    this.takeoffTarget = null;
    this.holdPoint = { north: 0, east: 0, up: 0 };
    this.flownSinceArm = false;
    this.circle = null;
    this.rtl = null;
    this.auto = null;
    this.missionSeq = this.px4 ? 0 : 1;
    this.lastReached = -1;
    this.rcOverride = new Array(18).fill(null);
    this.servoSet = new Array(16).fill(null);
    this.uploads = new Map();
    this.lastOffboardSetpoint = 0;
    this.battery = { voltage: 16.8, current: 0.6, remaining: 100, consumedMah: 0, consumedWh: 0, lowReported: false };
    this.ekfFailsafe = false;
    for (const channel of this.channels) {
      channel.due = {};
      channel.params = null;
      channel.intervals = new Map();
    }
  }

  // ---- public state ------------------------------------------------------

  bootMs() {
    return (Date.now() - this.bootTime) >>> 0;
  }

  ready() {
    return this.bootMs() >= this.readyAfterMs;
  }

  gpsHealthy() {
    return this.faults.gpsFix && this.ready();
  }

  get flying() {
    return !this.fm.landed;
  }

  modeInfo(custom = this.customMode) {
    return this.table.modes[custom];
  }

  modeName(custom = this.customMode) {
    const info = this.modeInfo(custom);
    return info ? info.name : `MODE${custom}`;
  }

  global() {
    const g = this.frame.toGlobal(this.fm.north, this.fm.east);
    const amsl = this.origin.alt + this.fm.up;
    return { lat: g.lat, lon: g.lon, amsl, relative: amsl - (this.home ? this.home.alt : this.origin.alt) };
  }

  state() {
    const g = this.global();
    return {
      armed: this.armed,
      flying: this.flying,
      customMode: this.customMode,
      mode: this.modeName(),
      lat: g.lat,
      lon: g.lon,
      altitude: g.amsl,
      relativeAltitude: g.relative,
      heading: this.fm.yaw,
      groundSpeed: this.fm.groundSpeed,
      climbRate: this.fm.vu,
      home: this.home ? { ...this.home } : null,
      missionSeq: this.missionSeq,
      battery: { ...this.battery },
      servos: this.servoOutputs(),
      rc: this.rcChannels(),
    };
  }

  missionItems(type = 0) {
    return this.missions.items(type).map((item) => ({ ...item }));
  }

  // ---- record of received messages -----------------------------------------

  receivedOf(name) {
    return this.received.filter((r) => r.name === name);
  }

  clearReceived() {
    this.received = [];
  }

  waitForMessage(name, predicate = () => true, timeoutMs = 5000) {
    const found = this.received.find((r) => r.name === name && predicate(r.data, r));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const onMessage = (record) => {
        if (record.name !== name || !predicate(record.data, record)) return;
        clearTimeout(timer);
        this.removeListener('message', onMessage);
        resolve(record);
      };
      const timer = setTimeout(() => {
        this.removeListener('message', onMessage);
        reject(new Error(`no ${name} received within ${timeoutMs} ms`));
      }, timeoutMs);
      this.on('message', onMessage);
    });
  }

  // ---- fault injection ---------------------------------------------------------

  setFaults(changes) {
    for (const [key, value] of Object.entries(changes)) {
      if (!(key in this.faults)) throw new Error(`unknown fault "${key}"`);
      if (key === 'highLatency') this.setHighLatency(value);
      else if (value instanceof Array) this.faults[key] = new Set(value);
      else this.faults[key] = value;
    }
    if ('gpsFix' in changes && !changes.gpsFix) this.onGpsLost();
  }

  stopHeartbeats() {
    this.faults.heartbeats = false;
  }

  resumeHeartbeats() {
    this.faults.heartbeats = true;
  }

  // A reboot: silence for downMs, then the board starts again with
  // time_boot_ms from 0; parameters and the stored mission survive.
  reboot({ downMs = 1500 } = {}) {
    this.rebooting = true;
    this.statusText(SEVERITY.CRITICAL, 'Rebooting autopilot');
    clearTimeout(this.rebootTimer);
    this.rebootTimer = setTimeout(() => {
      this.sysid = this.params.get(this.px4 ? 'MAV_SYS_ID' : 'SYSID_THISMAV') || this.sysid;
      this.resetVehicle();
      this.sendBanner();
    }, downMs);
  }

  // Puts the vehicle at a point at once, as if it had flown there (a test shortcut).
  moveTo({ lat, lon }) {
    const local = this.frame.toLocal(lat, lon);
    this.fm.north = local.north;
    this.fm.east = local.east;
    this.holdPoint = { ...this.fm.position };
  }

  setHighLatency(on) {
    this.faults.highLatency = Boolean(on);
    this.highLatencyDue = 0;
    this.statusText(SEVERITY.INFO, on ? 'High latency mode enabled' : 'High latency mode disabled');
  }

  setBatteryRemaining(percent) {
    const capacity = this.batteryCapacity();
    this.battery.consumedMah = capacity * (1 - Math.max(0, Math.min(100, percent)) / 100);
    this.updateBatteryLevel();
  }

  addVibrationClipping(counts) {
    counts.forEach((n, i) => {
      this.vibrationClipping[i] += n;
    });
  }

  // ---- sending -----------------------------------------------------------

  send(channel, name, fields, { sysid = this.sysid, compid = this.compid } = {}) {
    if (this.faults.silent || this.rebooting) return;
    if (this.mavlinkVersion === 1 && makeMessage(name).constructor.MSG_ID > 255) return;
    const signing = this.mavlinkVersion === 2 ? this.signing : null;
    let frame;
    try {
      frame = encodeFrame(makeMessage(name, fields), {
        seq: channel.seq,
        sysid,
        compid,
        version: this.mavlinkVersion,
        incompatFlags: signing ? 1 : 0,
      });
      if (signing) frame = signing.sign(frame);
    } catch (err) {
      this.emit('warning', `encoding ${name}: ${err.message}`);
      return;
    }
    channel.seq = (channel.seq + 1) & 0xff;
    channel.link.transmit(frame);
    this.sentCounts[name] = (this.sentCounts[name] || 0) + 1;
    this.emit('sent', { name, data: fields, channel: channel.index });
  }

  broadcast(name, fields, source) {
    for (const channel of this.channels) this.send(channel, name, fields, source);
  }

  sendBuilt(channel, name) {
    const fields = builders[name](this);
    if (fields) this.send(channel, name, fields);
  }

  // Sends a message on every link: the given fields, or the message as the
  // autopilot would build it now; source may name another sysid/compid (a
  // gimbal's heartbeat, say).
  sendMessage(name, fields, source) {
    const built = fields || (builders[name] ? builders[name](this) : null);
    if (built) this.broadcast(name, built, source);
  }

  // Texts longer than one STATUSTEXT go out in numbered chunks.
  statusText(severity, text) {
    this.emit('statustext', { severity, text });
    if (text.length <= 50) {
      this.broadcast('STATUSTEXT', { severity, text, id: 0, chunkSeq: 0 });
      return;
    }
    this.statusTextId = (this.statusTextId % 65535) + 1;
    for (let i = 0, chunk = 0; i < text.length; i += 50, chunk++) {
      this.broadcast('STATUSTEXT', { severity, text: text.slice(i, i + 50), id: this.statusTextId, chunkSeq: chunk });
    }
  }

  sendBanner() {
    const name = this.px4 ? 'PX4-like' : this.personality === 'plane' ? 'Plane' : 'Copter';
    this.statusText(SEVERITY.INFO, `SimVehicle ${name} V2.4.1 (sim)`);
    this.statusText(SEVERITY.INFO, this.personality === 'plane' ? 'Frame: PLANE' : 'Frame: QUAD/X');
  }

  heartbeatFields() {
    const info = this.modeInfo();
    let baseMode = MAV_MODE_FLAG.CUSTOM | MAV_MODE_FLAG.STABILIZE;
    if (info && ['guided', 'auto', 'rtl', 'takeoff'].includes(info.behaviour)) baseMode |= MAV_MODE_FLAG.GUIDED;
    if (info && info.manualThrottle) baseMode |= MAV_MODE_FLAG.MANUAL;
    if (this.armed) baseMode |= MAV_MODE_FLAG.ARMED;
    let status = this.flying && this.armed ? MAV_STATE.ACTIVE : MAV_STATE.STANDBY;
    if (this.battery.remaining < 10 && this.flying) status = MAV_STATE.CRITICAL;
    return {
      type: this.mavType,
      autopilot: this.autopilot,
      baseMode,
      customMode: this.customMode,
      systemStatus: status,
      mavlinkVersion: 3,
    };
  }

  // ---- receiving ---------------------------------------------------------------

  onMessage(channel, msg, peer) {
    const refusal = this.signing ? this.signing.refusal(msg) : null;
    if (refusal) {
      this.refused.push({ time: Date.now(), name: msg.name, sysid: msg.sysid, compid: msg.compid, reason: refusal });
      if (this.refused.length > this.recordLimit * 1.1) this.refused.splice(0, this.refused.length - this.recordLimit);
      this.emit('refused', msg.name, refusal);
      return;
    }
    const record = { time: Date.now(), channel: channel.index, link: channel.link.name, peer, ...msg };
    this.received.push(record);
    // Long local runs keep only the latest records.
    if (this.received.length > this.recordLimit * 1.1) this.received.splice(0, this.received.length - this.recordLimit);
    this.emit('message', record);
    if (this.rebooting) return;
    const handler = HANDLERS[msg.name];
    if (!handler) return;
    if (!this.addressedToMe(msg.data)) return;
    try {
      handler.call(this, { channel, sysid: msg.sysid, compid: msg.compid, msg }, msg.data);
    } catch (err) {
      this.emit('warning', `handling ${msg.name}: ${err.stack || err.message}`);
    }
  }

  addressedToMe(data) {
    if (data.targetSystem !== undefined && data.targetSystem !== 0 && data.targetSystem !== this.sysid) return false;
    if (data.targetComponent !== undefined && data.targetComponent !== 0 && data.targetComponent !== this.compid) return false;
    return true;
  }

  reply(ctx, name, fields) {
    this.send(ctx.channel, name, fields);
  }

  ack(ctx, command, result) {
    this.reply(ctx, 'COMMAND_ACK', {
      command,
      result,
      progress: 0,
      resultParam2: 0,
      targetSystem: ctx.sysid,
      targetComponent: ctx.compid,
    });
  }

  // A key of 32 bytes turns signing on (the next timestamp at least `timestamp`); all zeros
  // turns it off, as SETUP_SIGNING does.
  setSigningKey(key, timestamp = 0) {
    this.signing = key.every((b) => b === 0) ? null : new Signing(key, { timestamp });
    this.emit('signing', this.signing !== null);
  }

  // ---- periodic work ---------------------------------------------------------------

  tickSafely() {
    try {
      this.tick();
    } catch (err) {
      this.emit('warning', `tick: ${err.stack || err.message}`);
    }
  }

  tick() {
    const now = Date.now();
    const dt = Math.min(0.1, Math.max(0.001, (now - this.lastTick) / 1000));
    this.lastTick = now;
    if (this.rebooting) return;
    // The autopilot takes its home from the first position fix.
    if (!this.home && this.gpsHealthy()) {
      const g = this.global();
      this.setHome({ lat: g.lat, lon: g.lon, alt: g.amsl }, false);
    }
    this.fly(dt, now);
    this.updateBattery(dt);
    this.serviceUploads(now);
    for (const channel of this.channels) this.serviceChannel(channel, now);
  }

  serviceChannel(channel, now) {
    if (this.faults.highLatency) {
      if (now >= (channel.due.HIGH_LATENCY2 || 0)) {
        channel.due.HIGH_LATENCY2 = now + HIGH_LATENCY_INTERVAL_MS;
        this.sendBuilt(channel, 'HIGH_LATENCY2');
      }
      this.serviceParams(channel);
      return;
    }
    if (now >= (channel.due.HEARTBEAT || 0)) {
      channel.due.HEARTBEAT = now + 1000;
      if (this.faults.heartbeats) this.send(channel, 'HEARTBEAT', this.heartbeatFields());
      this.sendBuilt(channel, 'SYSTEM_TIME');
    }
    if (this.px4) {
      for (const [name, hz] of Object.entries(PX4_STREAMS)) this.serviceRate(channel, name, hz, [name], now);
    } else {
      for (const stream of STREAMS) {
        const hz = Math.min(MAX_STREAM_HZ, this.streamRate(channel, stream));
        const messages = stream.messages.filter((name) => !channel.intervals.has(name));
        this.serviceRate(channel, stream.suffix, hz, messages, now);
      }
    }
    for (const [name, intervalMs] of channel.intervals) {
      if (intervalMs > 0) this.serviceRate(channel, `interval:${name}`, 1000 / intervalMs, [name], now);
    }
    this.serviceParams(channel);
  }

  serviceRate(channel, key, hz, messages, now) {
    if (!(hz > 0)) return;
    const due = channel.due[key] || 0;
    if (now < due) return;
    const interval = 1000 / hz;
    channel.due[key] = now - due > interval ? now + interval : due + interval;
    for (const name of messages) if (builders[name]) this.sendBuilt(channel, name);
  }

  // The first four links keep their rates in the SRn_ parameters, so that
  // they survive a reboot as on the real autopilot.
  streamRate(channel, stream) {
    if (channel.index <= 3) return this.params.get(`SR${channel.index}_${stream.suffix}`) || 0;
    return (channel.rates && channel.rates[stream.suffix]) || 0;
  }

  setStreamRate(channel, stream, hz) {
    if (channel.index <= 3) this.params.set(`SR${channel.index}_${stream.suffix}`, hz);
    else channel.rates = { ...(channel.rates || {}), [stream.suffix]: hz };
    channel.due[stream.suffix] = 0;
  }

  // ---- battery -------------------------------------------------------------------

  batteryCapacity() {
    return this.params.get(this.px4 ? 'BAT1_CAPACITY' : 'BATT_CAPACITY') || 5000;
  }

  updateBattery(dt) {
    let current = 0.6;
    if (this.armed) current = this.flying ? (this.fm.plane ? 9 : 17 + this.fm.groundSpeed * 0.6) : 2.2;
    this.battery.current = current;
    this.battery.consumedMah += (current * dt * 1000) / 3600;
    this.updateBatteryLevel();
    this.battery.consumedWh += (this.battery.voltage * current * dt) / 3600;
    this.checkBatteryFailsafe();
  }

  updateBatteryLevel() {
    const remaining = Math.max(0, 100 - (this.battery.consumedMah / this.batteryCapacity()) * 100);
    this.battery.remaining = remaining;
    this.battery.voltage = 4 * (3.3 + (0.9 * remaining) / 100) - this.battery.current * 0.004;
  }

  checkBatteryFailsafe() {
    if (this.px4 || this.battery.lowReported) return;
    const low = this.params.get('BATT_LOW_VOLT');
    if (!(low > 0) || this.battery.voltage >= low) return;
    this.battery.lowReported = true;
    this.statusText(SEVERITY.CRITICAL, `Battery 1 low: ${this.battery.voltage.toFixed(2)}V, ${Math.round(this.battery.consumedMah)} mAh used`);
    if (!this.flying || this.params.get('BATT_FS_LOW_ACT') !== 2) return;
    this.setMode(this.table.rtl, 'battery failsafe');
  }

  onGpsLost() {
    const info = this.modeInfo();
    if (this.px4 || this.fm.plane || !this.flying || !info || !info.gps) return;
    this.statusText(SEVERITY.CRITICAL, 'EKF failsafe: position lost, landing');
    this.setMode(this.table.land, 'EKF failsafe', { force: true });
  }

  // ---- RC and servo outputs ------------------------------------------------------------

  // Input channel (1-based) of a flight axis, 0 when it has none.
  rcMap(axis) {
    return this.params.get(this.px4 ? `RC_MAP_${axis}` : `RCMAP_${axis}`) || 0;
  }

  rcBaseline(n) {
    if (n === this.rcMap('THROTTLE')) return this.params.get(`RC${n}_MIN`) || 1100;
    if (this.px4) return 1500;
    return n <= 4 ? 1500 : n === 5 ? 1165 : 1000;
  }

  rcOverrideActive(index) {
    const o = this.rcOverride[index];
    if (!o) return false;
    const timeout = this.px4 ? 1 : this.params.get('RC_OVERRIDE_TIME');
    if (timeout === 0) return false;
    if (timeout > 0 && Date.now() - o.at > timeout * 1000) return false;
    return true;
  }

  rcChannels() {
    const values = [];
    for (let n = 1; n <= 16; n++) values.push(this.rcOverrideActive(n - 1) ? this.rcOverride[n - 1].value : this.rcBaseline(n));
    return values;
  }

  // The pilot's stick on the mapped axis, -1..1, or 0 when only the radio's
  // resting position is there (nobody holds the sticks of a simulator).
  stick(axis) {
    const n = this.rcMap(axis);
    if (!(n >= 1 && n <= 16) || !this.rcOverrideActive(n - 1)) return 0;
    const pwm = this.rcOverride[n - 1].value;
    const dz = axis === 'THROTTLE' ? 100 : 20;
    const offset = pwm - 1500;
    if (Math.abs(offset) < dz) return 0;
    return Math.max(-1, Math.min(1, (offset - Math.sign(offset) * dz) / (400 - dz)));
  }

  servoFunction(n) {
    if (this.px4) return n <= 4 ? 100 + n : 0;
    return this.params.get(`SERVO${n}_FUNCTION`) || 0;
  }

  servoOutputs() {
    const out = [];
    const yaw = toRadians(this.fm.yaw);
    for (let n = 1; n <= 16; n++) {
      const fn = this.servoFunction(n);
      let pwm = this.servoSet[n - 1] !== null ? this.servoSet[n - 1] : 0;
      if ((fn >= 33 && fn <= 40) || (fn >= 101 && fn <= 108)) {
        const spin = this.flying ? 1000 + this.fm.throttle * 10 + Math.round(Math.sin(yaw * n) * 15) : 1100;
        pwm = this.armed ? spin : 1000;
      } else if (fn === 70) pwm = this.armed ? 1000 + this.fm.throttle * 10 : 1000;
      else if (fn === 4) pwm = 1500 + Math.round(this.fm.roll * 500);
      else if (fn === 19) pwm = 1500 - Math.round(this.fm.pitch * 500);
      else if (fn === 21) pwm = 1500;
      else if (fn === 1) pwm = this.rcChannels()[n - 1];
      out.push(Math.max(0, Math.min(65535, pwm)));
    }
    return out;
  }

  // ---- home ----------------------------------------------------------------------------

  setHome(home, locked) {
    this.home = { ...home };
    this.homeLocked = locked;
    this.sendMessage('HOME_POSITION');
  }

  homeLocal() {
    const base = this.home || this.origin;
    const local = this.frame.toLocal(base.lat, base.lon);
    return { north: local.north, east: local.east, up: base.alt - this.origin.alt };
  }

  // Height of a MAVLink altitude above the simulator's ground.
  upFromFrame(frame, z) {
    if (frame === 0 || frame === 5) return z - this.origin.alt;
    return z + this.homeLocal().up;
  }

  localFromItem(item) {
    if (item.x === 0 && item.y === 0) return { north: this.fm.north, east: this.fm.east };
    return this.frame.toLocal(item.x / 1e7, item.y / 1e7);
  }

  // ---- arming --------------------------------------------------------------------------

  // Returns the text of the first pre-arm check that fails, or ''.
  prearmFailure() {
    if (this.faults.prearmFailure) return this.faults.prearmFailure;
    if (!this.ready()) return this.px4 ? 'system not ready' : 'waiting for the position estimate';
    if (!this.faults.gpsFix) return this.px4 ? 'GPS fix too low' : 'GPS 1: no 3D fix yet';
    const minVolt = this.px4 ? 0 : this.params.get('BATT_ARM_VOLT');
    if (minVolt > 0 && this.battery.voltage < minVolt) {
      return this.px4 ? 'battery level too low' : `Battery 1 at ${this.battery.voltage.toFixed(1)}V, below arming minimum ${minVolt}V`;
    }
    return '';
  }

  refuse(ctx, command, result, text) {
    this.statusText(SEVERITY.CRITICAL, text);
    if (ctx) this.ack(ctx, command, result);
    return false;
  }

  arm(ctx, force) {
    if (this.armed) {
      this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
      return true;
    }
    const info = this.modeInfo();
    const denied = this.px4 ? 'Arming denied: ' : 'Arm: ';
    if (!info || !info.armable) {
      return this.refuse(ctx, 400, MAV_RESULT.FAILED, `${denied}${this.modeName()} mode does not allow arming`);
    }
    const checks = this.px4 ? 1 : this.params.get('ARMING_CHECK');
    if (!force && checks !== 0) {
      const failure = this.prearmFailure();
      if (failure) return this.refuse(ctx, 400, MAV_RESULT.FAILED, this.px4 ? `Arming denied: ${failure}` : `PreArm: ${failure}`);
      if (info.manualThrottle && this.throttleRaised()) {
        return this.refuse(ctx, 400, MAV_RESULT.FAILED, `${denied}throttle is not at minimum`);
      }
    }
    this.armed = true;
    this.armedAt = Date.now();
    this.landedAt = Date.now();
    this.flownSinceArm = false;
    if (!this.homeLocked && this.gpsHealthy()) {
      const g = this.global();
      this.setHome({ lat: g.lat, lon: g.lon, alt: g.amsl }, false);
    }
    this.statusText(SEVERITY.INFO, this.px4 ? 'Armed by external command' : 'Motors armed');
    this.emit('armed', true);
    if (ctx) this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
    this.onArmedInMode();
    return true;
  }

  throttleRaised() {
    const n = this.rcMap('THROTTLE');
    if (!(n >= 1 && n <= 16)) return false;
    const min = this.params.get(`RC${n}_MIN`);
    return this.rcChannels()[n - 1] > min + 50;
  }

  // Modes that start a flight by themselves once armed.
  onArmedInMode() {
    const info = this.modeInfo();
    if (info.behaviour === 'takeoff') {
      const alt = this.px4 ? this.params.get('MIS_TAKEOFF_ALT') : this.params.get('TKOFF_ALT');
      this.startTakeoff(alt);
    }
    if (info.behaviour === 'auto') this.startAuto();
  }

  disarm(ctx, force, reason) {
    if (!this.armed) {
      if (ctx) this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
      return true;
    }
    if (ctx && !force && this.flying) {
      const text = this.px4 ? 'Disarming denied: not landed' : 'Disarm: vehicle is still in the air';
      return this.refuse(ctx, 400, MAV_RESULT.FAILED, text);
    }
    this.armed = false;
    this.takeoffTarget = null;
    this.statusText(SEVERITY.INFO, reason || (this.px4 ? 'Disarmed by external command' : 'Motors disarmed'));
    this.emit('armed', false);
    if (ctx) this.ack(ctx, 400, MAV_RESULT.ACCEPTED);
    return true;
  }

  // ---- modes ---------------------------------------------------------------------------

  // Changes the flight mode; returns '' or the reason it was refused.
  modeRefusal(custom) {
    const info = this.modeInfo(custom);
    if (!info) return `unknown mode ${custom}`;
    if (info.quad && !this.params.get('Q_ENABLE')) return 'VTOL functions are disabled';
    if (info.gps && !this.gpsHealthy()) return 'position estimate not ready';
    if (info.offboard && Date.now() - this.lastOffboardSetpoint > 1000) return 'no offboard setpoints received';
    if (info.behaviour === 'auto' && this.autoItems().length === 0) return 'no mission loaded';
    if (info.behaviour === 'auto' && !this.fm.plane && this.armed && !this.flying && !this.firstNavIsTakeoff()) {
      return 'mission must begin with a take-off';
    }
    return '';
  }

  setMode(custom, reason, { ctx, command, force } = {}) {
    const refusal = force ? '' : this.modeRefusal(custom);
    if (refusal) {
      const text = this.px4 ? `Switching to ${this.modeName(custom)} rejected: ${refusal}` : `Mode change to ${this.modeName(custom)} failed: ${refusal}`;
      return this.refuse(ctx, command, MAV_RESULT.FAILED, text);
    }
    const changed = custom !== this.customMode;
    this.customMode = custom;
    if (changed) {
      this.enterMode();
      this.statusText(SEVERITY.INFO, `Flight mode ${this.modeName()}${reason ? ` (${reason})` : ''}`);
      this.emit('mode', this.modeName());
    }
    if (ctx) this.ack(ctx, command, MAV_RESULT.ACCEPTED);
    return true;
  }

  enterMode() {
    const info = this.modeInfo();
    const here = this.fm.position;
    this.guided = null;
    this.velocityCommand = null;
    this.holdPoint = { ...here };
    this.circle = null;
    this.rtl = null;
    if (this.auto && info.behaviour !== 'auto') this.auto = null;
    if (info.behaviour !== 'guided' && info.behaviour !== 'takeoff') this.takeoffTarget = null;
    if (info.behaviour === 'guided' && this.flying) this.guided = { ...here };
    if (info.behaviour === 'circle') {
      const radius = this.circleRadius();
      const yaw = toRadians(this.fm.yaw);
      const center = this.fm.plane ? { ...here } : { north: here.north + radius * Math.cos(yaw), east: here.east + radius * Math.sin(yaw) };
      this.circle = { center, radius, up: here.up };
    }
    if (info.behaviour === 'rtl') this.rtl = { phase: 'climb' };
    if (info.behaviour === 'auto' && this.armed) this.startAuto();
    if (info.behaviour === 'takeoff' && this.armed && !this.flying) this.onArmedInMode();
  }

  circleRadius() {
    if (this.fm.plane) return this.params.get('WP_LOITER_RAD') || 60;
    if (this.px4) return this.params.get('NAV_LOITER_RAD') || 80;
    return (this.params.get('CIRCLE_RADIUS') || 1000) / 100;
  }

  // ---- flight ------------------------------------------------------------------------

  limits() {
    const p = (name, def) => {
      const v = this.params.get(name);
      return v === undefined ? def : v;
    };
    if (this.px4) {
      return {
        horizontal: this.speedOverride || p('MPC_XY_CRUISE', 5),
        up: p('MPC_Z_VEL_MAX_UP', 3),
        down: p('MPC_Z_VEL_MAX_DN', 1.5),
        landSpeed: p('MPC_LAND_SPEED', 0.7),
        landSlowHeight: 10,
        accel: p('MPC_ACC_HOR', 3),
        accelZ: 3,
        yawRate: 90,
      };
    }
    if (this.fm.plane) {
      return {
        airspeed: this.speedOverride || p('TRIM_ARSPD_CM', 1500) / 100,
        climb: p('TECS_CLMB_MAX', 5),
        sink: p('TECS_SINK_MAX', 5),
      };
    }
    return {
      horizontal: this.speedOverride || p('WPNAV_SPEED', 1000) / 100,
      up: p('WPNAV_SPEED_UP', 250) / 100,
      down: p('WPNAV_SPEED_DN', 150) / 100,
      landSpeed: p('LAND_SPEED', 50) / 100,
      landSlowHeight: p('LAND_ALT_LOW', 1000) / 100,
      accel: p('WPNAV_ACCEL', 250) / 100,
      accelZ: 2.5,
      yawRate: 90,
    };
  }

  fly(dt, now) {
    const wasFlying = this.flying;
    const goal = this.armed ? this.goal(now) : { kind: 'off' };
    goal.armed = this.armed;
    this.fm.step(dt, goal, this.limits());
    if (wasFlying && !this.flying) this.onTouchdown(now);
    if (!wasFlying && this.flying) {
      this.flownSinceArm = true;
      this.emit('flying', true);
    }
    this.checkTakeoffDone();
    if (this.auto) this.serviceAuto(now);
    this.checkAutoDisarm(now);
  }

  goal(now) {
    const info = this.modeInfo() || { behaviour: 'hold' };
    const yawFields = this.yawCommand ? { yaw: this.yawCommand.target, yawRate: this.yawCommand.rate, yawDirection: this.yawCommand.direction } : {};
    if (this.takeoffTarget && !this.fm.plane) {
      return { kind: 'takeoff', north: this.takeoffTarget.north, east: this.takeoffTarget.east, up: this.takeoffTarget.up, ...yawFields };
    }
    if (this.fm.plane) return this.planeGoal(info);
    switch (info.behaviour) {
      case 'guided': {
        const cmd = this.activeVelocityCommand(now);
        if (cmd) return { kind: 'velocity', vn: cmd.vn, ve: cmd.ve, vu: cmd.vu, yawRate: cmd.yawRate, ...this.velocityYaw(cmd) };
        if (this.guided) return { kind: 'position', ...this.guided, faceTravel: true, ...yawFields };
        return { kind: 'position', ...this.holdPoint };
      }
      case 'auto':
        return this.autoGoal(yawFields);
      case 'rtl':
        return this.rtlGoal();
      case 'land':
        return { kind: 'land', north: this.holdPoint.north, east: this.holdPoint.east };
      case 'circle':
        return { kind: 'circle', center: this.circle.center, radius: this.circle.radius, up: this.circle.up, rate: this.params.get('CIRCLE_RATE') || 20 };
      default:
        return this.pilotGoal();
    }
  }

  // Hold modes: the position stays where it is unless RC override sticks
  // move it.
  pilotGoal() {
    const forward = -this.stick('PITCH');
    const right = this.stick('ROLL');
    const climb = this.stick('THROTTLE');
    const yawStick = this.stick('YAW');
    const speed = (this.params.get('LOIT_SPEED') || 1250) / 100;
    if (forward || right || climb || yawStick) {
      const yaw = toRadians(this.fm.yaw);
      const vf = forward * speed;
      const vr = right * speed;
      this.holdPoint = { ...this.fm.position };
      return {
        kind: 'velocity',
        vn: vf * Math.cos(yaw) - vr * Math.sin(yaw),
        ve: vf * Math.sin(yaw) + vr * Math.cos(yaw),
        vu: climb * ((this.params.get('PILOT_SPEED_UP') || 250) / 100),
        yaw: wrap360(this.fm.yaw + yawStick * 45),
        yawRate: Math.abs(yawStick) * (this.params.get('PILOT_Y_RATE') || 200),
      };
    }
    return { kind: 'position', ...this.holdPoint };
  }

  velocityYaw(cmd) {
    if (!cmd.yawRate) return {};
    return { yaw: wrap360(this.fm.yaw + Math.sign(cmd.yawRate) * 45), yawRate: Math.abs(toDegrees(cmd.yawRate)) };
  }

  rtlGoal() {
    const home = this.homeLocal();
    const rtlAlt = this.px4 ? this.params.get('RTL_RETURN_ALT') : (this.params.get('RTL_ALT') || 1500) / 100;
    const cruise = Math.max(this.fm.up, home.up + rtlAlt);
    const here = this.fm.position;
    if (this.rtl.phase === 'climb') {
      if (here.up >= cruise - 0.5) this.rtl.phase = 'return';
      this.rtl.cruise = cruise;
      return { kind: 'position', north: here.north, east: here.east, up: cruise };
    }
    if (this.rtl.phase === 'return') {
      if (distance(here, home) < 1) this.rtl.phase = 'land';
      return { kind: 'position', north: home.north, east: home.east, up: this.rtl.cruise, faceTravel: true };
    }
    return { kind: 'land', north: home.north, east: home.east };
  }

  planeGoal(info) {
    if (!this.flying && info.behaviour !== 'takeoff' && !(info.behaviour === 'auto' && this.auto && this.auto.takeoff)) {
      return { kind: 'off' };
    }
    const loiter = (point, up) => ({ kind: 'point', north: point.north, east: point.east, up, radius: this.circleRadius() });
    switch (info.behaviour) {
      case 'takeoff':
        return { kind: 'takeoff', up: this.takeoffTarget ? this.takeoffTarget.up : this.fm.up };
      case 'guided':
        return loiter(this.guided || this.holdPoint, (this.guided || this.holdPoint).up);
      case 'circle':
        return loiter(this.circle.center, this.circle.up);
      case 'rtl': {
        const home = this.homeLocal();
        return loiter(home, home.up + (this.params.get('ALT_HOLD_RTL') || 10000) / 100);
      }
      case 'auto':
        return this.autoGoal({});
      default:
        return { kind: 'cruise', up: this.holdPoint.up };
    }
  }

  startTakeoff(altitude) {
    const here = this.fm.position;
    this.takeoffTarget = { north: here.north, east: here.east, up: here.up + altitude };
  }

  checkTakeoffDone() {
    if (!this.takeoffTarget || this.fm.up < this.takeoffTarget.up - 0.3) return;
    const target = this.takeoffTarget;
    this.takeoffTarget = null;
    if (this.auto) return;
    const info = this.modeInfo();
    if (info.behaviour === 'takeoff') {
      this.statusText(SEVERITY.INFO, 'Takeoff complete');
      this.setMode(this.table.afterTakeoff, '', { force: true });
    }
    this.guided = { north: target.north, east: target.east, up: target.up, fromTakeoff: true };
    this.holdPoint = { ...this.guided };
  }

  onTouchdown(now) {
    this.landedAt = now;
    this.emit('flying', false);
    const info = this.modeInfo();
    const autoLanding = this.auto && this.auto.item && (this.auto.landing || this.auto.rtl);
    if (!this.armed || !(autoLanding || info.behaviour === 'land' || info.behaviour === 'rtl')) return;
    this.statusText(SEVERITY.INFO, 'Landed');
    if (autoLanding) this.nextItem(true);
    // PX4 and the plane disarm later, after their auto-disarm delay.
    if (!this.fm.plane && !this.px4) this.disarm(null, true, 'Touchdown: motors disarmed');
  }

  // Disarms a vehicle left armed on the ground, as the autopilots do.
  checkAutoDisarm(now) {
    if (!this.armed || this.flying || this.takeoffTarget) return;
    if (this.auto && this.auto.takeoff) return;
    let delay;
    if (this.px4) delay = this.params.get(this.flownSinceArm ? 'COM_DISARM_LAND' : 'COM_DISARM_PRFLT');
    else if (this.fm.plane) delay = this.flownSinceArm ? this.params.get('LAND_DISARMDELAY') : 0;
    else delay = this.params.get('DISARM_DELAY');
    if (!(delay > 0)) return;
    if (now - Math.max(this.armedAt, this.landedAt) < delay * 1000) return;
    this.disarm(null, true, this.px4 ? 'Disarmed: no take-off' : 'Auto disarm: no take-off');
  }

  activeVelocityCommand(now = Date.now()) {
    const cmd = this.velocityCommand;
    if (!cmd) return null;
    const timeout = this.px4 ? 0.5 : this.params.get('GUID_TIMEOUT') || 3;
    return now - cmd.at <= timeout * 1000 ? cmd : null;
  }

  // The point the vehicle is flying to, for the target and navigation reports.
  positionTarget() {
    if (!this.armed) return null;
    if (this.takeoffTarget) return { ...this.takeoffTarget };
    if (this.auto && this.auto.target) return { ...this.auto.target };
    const info = this.modeInfo();
    if (!info) return null;
    if (info.behaviour === 'guided' && this.guided && !this.activeVelocityCommand()) return { ...this.guided };
    if (info.behaviour === 'rtl') {
      const home = this.homeLocal();
      return { ...home, up: this.rtl && this.rtl.cruise ? this.rtl.cruise : home.up };
    }
    return null;
  }

  // What POSITION_TARGET_GLOBAL_INT reports. ArduPilot publishes it only while it holds a
  // global target: not during a guided take-off, nor while holding where one ended.
  globalTarget() {
    const guidedTakeoff = this.takeoffTarget || (this.guided && this.guided.fromTakeoff);
    if (!this.px4 && !this.auto && guidedTakeoff) return null;
    return this.positionTarget();
  }

  landedState() {
    if (!this.flying) return LANDED.ON_GROUND;
    if (this.takeoffTarget) return LANDED.TAKEOFF;
    const info = this.modeInfo();
    if ((info && info.behaviour === 'land') || (this.rtl && this.rtl.phase === 'land') || (this.auto && this.auto.landing)) return LANDED.LANDING;
    return LANDED.IN_AIR;
  }

  // ---- mission execution -------------------------------------------------------------

  firstSeq() {
    return this.px4 ? 0 : 1;
  }

  autoItems() {
    return this.missions.items(0).slice(this.firstSeq());
  }

  firstNavIsTakeoff() {
    const items = this.missions.items(0);
    const first = items.slice(Math.max(this.missionSeq, this.firstSeq())).find((i) => NAV_COMMANDS.has(i.command));
    return first !== undefined && [22, 84].includes(first.command);
  }

  startAuto() {
    this.auto = { jumps: new Map(), target: null };
    this.beginItem(Math.max(this.missionSeq, this.firstSeq()));
  }

  setMissionSeq(seq) {
    if (seq === this.missionSeq) return;
    this.missionSeq = seq;
    this.sendMessage('MISSION_CURRENT');
  }

  missionCurrentFields() {
    const count = this.missions.items(0).length;
    const total = Math.max(0, count - this.firstSeq());
    let state = total === 0 ? 1 : 2;
    if (this.auto) state = this.auto.complete ? 5 : 3;
    return { seq: this.missionSeq, total, missionState: state, missionMode: this.modeInfo().behaviour === 'auto' ? 1 : 0 };
  }

  // Runs do-commands until the next navigation command, which becomes the
  // active one.
  beginItem(seq) {
    const items = this.missions.items(0);
    for (let guard = 0; guard < items.length + 1; guard++) {
      const item = items[seq];
      if (!item) {
        this.missionComplete();
        return;
      }
      this.setMissionSeq(seq);
      if (NAV_COMMANDS.has(item.command) || item.command === 112) {
        this.startNav(item);
        return;
      }
      const next = this.runDoCommand(item);
      seq = next === undefined ? seq + 1 : next;
    }
    this.missionComplete();
  }

  runDoCommand(item) {
    switch (item.command) {
      case 177: {
        const left = this.auto.jumps.has(item.seq) ? this.auto.jumps.get(item.seq) : item.param2;
        if (left === 0) return undefined;
        this.auto.jumps.set(item.seq, left > 0 ? left - 1 : left);
        return Math.trunc(item.param1);
      }
      case 178:
        if (item.param2 > 0) this.speedOverride = item.param2;
        return undefined;
      case 183:
        this.setServo(Math.trunc(item.param1), Math.trunc(item.param2));
        return undefined;
      case 115:
        this.setYawCommand(item.param1, item.param2, item.param3, item.param4);
        return undefined;
      case 179:
        this.doSetHomeFromItem(item);
        return undefined;
      default:
        return undefined;
    }
  }

  startNav(item) {
    const name = { 16: 'Waypoint', 17: 'Loiter', 18: 'Loiter turns', 19: 'Loiter time', 20: 'Return home', 21: 'Land', 22: 'Takeoff', 112: 'Delay' }[item.command] || `Command ${item.command}`;
    this.statusText(SEVERITY.INFO, `Mission: ${item.seq} ${name}`);
    const here = this.fm.position;
    const auto = this.auto;
    auto.item = item;
    auto.holdUntil = null;
    auto.landing = false;
    auto.takeoff = false;
    auto.rtl = null;
    if (item.command === 112) {
      auto.target = null;
      auto.holdUntil = Date.now() + Math.max(0, item.param1) * 1000;
      return;
    }
    if (item.command === 22 || item.command === 84) {
      auto.takeoff = true;
      auto.target = { north: here.north, east: here.east, up: Math.max(here.up, this.upFromFrame(item.frame, item.z)) };
      if (this.fm.plane) this.takeoffTarget = { ...auto.target };
      return;
    }
    if (item.command === 20) {
      auto.rtl = true;
      this.rtl = { phase: 'climb' };
      auto.target = this.homeLocal();
      return;
    }
    const local = this.localFromItem(item);
    const up = item.command === 21 || item.command === 85 ? here.up : this.upFromFrame(item.frame, item.z);
    auto.target = { north: local.north, east: local.east, up };
    if (item.command === 21 || item.command === 85) auto.landApproach = true;
  }

  autoGoal(yawFields) {
    const auto = this.auto;
    if (!auto || auto.complete || !auto.item) {
      const hold = this.holdPoint;
      return this.fm.plane ? { kind: 'point', ...hold, radius: this.circleRadius() } : { kind: 'position', ...hold };
    }
    if (auto.rtl) {
      if (this.fm.plane) {
        const home = this.homeLocal();
        return { kind: 'land', north: home.north, east: home.east };
      }
      return this.rtlGoal();
    }
    if (!auto.target) return this.fm.plane ? { kind: 'point', ...this.fm.position, radius: this.circleRadius() } : { kind: 'position', ...this.holdPoint };
    if (auto.takeoff) return this.fm.plane ? { kind: 'takeoff', up: auto.target.up } : { kind: 'takeoff', ...auto.target, ...yawFields };
    if (auto.landing) return { kind: 'land', north: auto.target.north, east: auto.target.east };
    if (this.fm.plane) return { kind: 'waypoint', ...auto.target };
    return { kind: 'position', ...auto.target, speed: this.speedOverride || undefined, faceTravel: true, ...yawFields };
  }

  serviceAuto(now) {
    const auto = this.auto;
    if (!auto || auto.complete || !auto.item || !this.armed) return;
    const item = auto.item;
    const here = this.fm.position;
    if (item.command === 112) {
      if (now >= auto.holdUntil) this.nextItem(false);
      return;
    }
    if (auto.rtl) return;
    if (auto.takeoff) {
      if (here.up >= auto.target.up - 0.5) {
        this.takeoffTarget = null;
        this.holdPoint = { ...auto.target };
        this.nextItem(true);
      }
      return;
    }
    if (auto.landing) return;
    const radius = this.fm.plane ? this.params.get('WP_RADIUS') || 90 : this.px4 ? this.params.get('NAV_ACC_RAD') || 2 : (this.params.get('WPNAV_RADIUS') || 200) / 100;
    const arrived = distance(here, auto.target) <= radius && (this.fm.plane || Math.abs(here.up - auto.target.up) < 1);
    if (!arrived && auto.holdUntil === null) return;
    if (auto.landApproach) {
      auto.landApproach = false;
      auto.landing = true;
      return;
    }
    if (auto.holdUntil === null) {
      auto.holdUntil = now + this.holdTime(item) * 1000;
      this.holdPoint = { ...auto.target };
    }
    if (item.command === 17) return;
    if (now >= auto.holdUntil) this.nextItem(true);
  }

  holdTime(item) {
    if (item.command === 19) return Math.max(0, item.param1);
    if (item.command === 18) return Math.max(0, item.param1) * ((2 * Math.PI * Math.max(5, Math.abs(item.param3) || 10)) / 5);
    if (item.command === 16 && !this.fm.plane) return Math.max(0, item.param1);
    return 0;
  }

  nextItem(reached) {
    const item = this.auto.item;
    if (reached) {
      this.lastReached = item.seq;
      this.broadcast('MISSION_ITEM_REACHED', { seq: item.seq });
    }
    this.beginItem(item.seq + 1);
  }

  missionComplete() {
    if (!this.auto || this.auto.complete) return;
    this.auto.complete = true;
    this.auto.item = null;
    this.auto.target = null;
    this.holdPoint = { ...this.fm.position };
    this.statusText(SEVERITY.INFO, 'Mission complete');
    this.sendMessage('MISSION_CURRENT');
    if (this.fm.plane && this.flying) this.setMode(this.table.rtl, 'mission complete', { force: true });
    else if (this.px4 && this.flying) this.setMode(this.table.guided, 'mission complete', { force: true });
  }

  // ---- commands ----------------------------------------------------------------------

  setServo(channel, pwm) {
    if (!(channel >= 1 && channel <= 16)) return false;
    const fn = this.servoFunction(channel);
    if (fn !== 0 && fn !== 1) return false;
    this.servoSet[channel - 1] = pwm;
    return true;
  }

  setYawCommand(angle, rate, direction, relative) {
    const target = relative ? wrap360(this.fm.yaw + (direction < 0 ? -angle : angle)) : wrap360(angle);
    this.yawCommand = { target, rate: rate > 0 ? rate : 0, direction: direction === 0 ? 0 : Math.sign(direction) };
  }

  doSetHomeFromItem(item) {
    if (item.param1 >= 1) {
      const g = this.global();
      this.setHome({ lat: g.lat, lon: g.lon, alt: g.amsl }, true);
      return;
    }
    this.setHome({ lat: item.x / 1e7, lon: item.y / 1e7, alt: item.z }, true);
  }

  // Guided target from a MISSION_ITEM with current 2, DO_REPOSITION or
  // SET_POSITION_TARGET_GLOBAL_INT. Returns '' or why it was refused.
  guidedTo(lat, lon, up, { switchMode = false, speed } = {}) {
    if (!this.armed || !this.flying) return 'vehicle is not flying';
    const info = this.modeInfo();
    if (info.behaviour !== 'guided') {
      if (!switchMode && !this.fm.plane) return 'not in a guided mode';
      if (!this.setMode(this.table.guided, 'guided request')) return 'guided mode refused';
    }
    if (!(Math.abs(lat) <= 90 && Math.abs(lon) <= 180)) return 'location out of range';
    const local = this.frame.toLocal(lat, lon);
    this.guided = { north: local.north, east: local.east, up: Number.isFinite(up) ? Math.max(1, up) : this.fm.up };
    this.velocityCommand = null;
    this.takeoffTarget = null;
    if (speed > 0) this.speedOverride = speed;
    return '';
  }

  command(ctx, cmd) {
    const handler = COMMANDS[cmd.command];
    if (!handler) {
      this.ack(ctx, cmd.command, MAV_RESULT.UNSUPPORTED);
      return;
    }
    const result = handler.call(this, ctx, cmd);
    if (result !== undefined) this.ack(ctx, cmd.command, result);
  }

  commandFromLong(d) {
    return { command: d.command, p: [0, d._param1, d._param2, d._param3, d._param4, d._param5, d._param6, d._param7], lat: d._param5, lon: d._param6, alt: d._param7, frame: 0 };
  }

  commandFromInt(d) {
    return {
      command: d.command,
      p: [0, d._param1, d._param2, d._param3, d._param4, d._param5, d._param6, d._param7],
      lat: d._param5 / 1e7,
      lon: d._param6 / 1e7,
      alt: d._param7,
      frame: d.frame,
      isInt: true,
    };
  }

  // ---- parameter protocol --------------------------------------------------------------

  paramValueFields(entry, index) {
    let value = entry.value;
    if (this.px4 && entry.type !== MAV_PARAM_TYPE.REAL32) value = floatBitsOfInt(entry.value);
    return { paramId: entry.name, paramValue: value, paramType: entry.type, paramCount: this.params.count, paramIndex: index };
  }

  serviceParams(channel) {
    const queue = channel.params;
    if (!queue) return;
    for (let sent = 0; sent < PARAMS_PER_TICK && queue.next < this.params.count; queue.next++) {
      const index = queue.next;
      if (this.faults.dropParamIndices.has(index)) continue;
      if (this.faults.dropParamShare > 0 && this.random() < this.faults.dropParamShare) continue;
      this.send(channel, 'PARAM_VALUE', this.paramValueFields(this.params.at(index), index));
      sent++;
    }
    if (queue.next >= this.params.count) channel.params = null;
  }

  // ---- mission protocol ----------------------------------------------------------------

  serviceUploads(now) {
    for (const [key, up] of this.uploads) {
      if (now - up.lastAt < MISSION_RETRY_MS) continue;
      if (up.retries >= MISSION_RETRIES) {
        this.uploads.delete(key);
        this.statusText(SEVERITY.WARNING, 'Mission upload timed out');
        this.missionAck(up.ctx, up.type, MAV_MISSION_RESULT.OPERATION_CANCELLED);
        continue;
      }
      up.retries++;
      this.requestUploadItem(up, now);
    }
  }

  requestUploadItem(up, now = Date.now()) {
    up.lastAt = now;
    const name = this.faults.missionRequestFloat ? 'MISSION_REQUEST' : 'MISSION_REQUEST_INT';
    this.reply(up.ctx, name, { seq: up.items.length, targetSystem: up.ctx.sysid, targetComponent: up.ctx.compid, missionType: up.type });
  }

  missionAck(ctx, type, result) {
    this.reply(ctx, 'MISSION_ACK', { targetSystem: ctx.sysid, targetComponent: ctx.compid, type: result, missionType: type, opaqueId: 0 });
  }

  // Item seq of a stored list as sent on download; the mission's item 0 is
  // always the current home.
  downloadItem(type, seq) {
    if (type === 0 && seq === 0 && !this.px4) {
      const home = this.home || this.origin;
      return { seq: 0, command: 16, frame: 0, autocontinue: 1, x: Math.trunc(home.lat * 1e7), y: Math.trunc(home.lon * 1e7), z: home.alt, param1: 0, param2: 0, param3: 0, param4: 0 };
    }
    return this.missions.items(type)[seq];
  }

  downloadCount(type) {
    const count = this.missions.items(type).length;
    return type === 0 && !this.px4 ? Math.max(1, count) : count;
  }

  dropMissionItem(seq) {
    if (this.faults.dropMissionSeqs.has(seq)) {
      this.faults.dropMissionSeqs.delete(seq);
      return true;
    }
    return this.faults.dropMissionItemShare > 0 && this.random() < this.faults.dropMissionItemShare;
  }

  sendDownloadItem(ctx, type, seq, asFloat) {
    if (seq >= this.downloadCount(type)) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.INVALID_SEQUENCE);
      return;
    }
    if (this.dropMissionItem(seq)) return;
    const item = this.downloadItem(type, seq);
    const fields = {
      ...item,
      seq,
      current: type === 0 && seq === this.missionSeq ? 1 : 0,
      missionType: type,
      targetSystem: ctx.sysid,
      targetComponent: ctx.compid,
    };
    if (asFloat) {
      const global = [0, 3, 10].includes(item.frame);
      this.reply(ctx, 'MISSION_ITEM', { ...fields, x: global ? item.x / 1e7 : item.x, y: global ? item.y / 1e7 : item.y });
    } else {
      this.reply(ctx, 'MISSION_ITEM_INT', fields);
    }
  }

  uploadKey(ctx, type) {
    return `${ctx.channel.index}:${ctx.sysid}:${ctx.compid}:${type}`;
  }

  receiveUploadItem(ctx, item) {
    const type = item.missionType || 0;
    const key = this.uploadKey(ctx, type);
    const up = this.uploads.get(key);
    if (!up) return;
    // A lost item: the request is repeated after MISSION_RETRY_MS.
    if (this.faults.dropUploadSeqs.has(item.seq)) {
      this.faults.dropUploadSeqs.delete(item.seq);
      return;
    }
    const expected = up.items.length;
    if (item.seq < expected) return;
    if (item.seq > expected) {
      this.missionAck(ctx, type, MAV_MISSION_RESULT.INVALID_SEQUENCE);
      return;
    }
    const normal = normaliseItem(item);
    const result = type === 0 && item.seq === 0 && !this.px4 ? MAV_MISSION_RESULT.ACCEPTED : checkItem(normal, type);
    if (result !== MAV_MISSION_RESULT.ACCEPTED) {
      this.uploads.delete(key);
      this.missionAck(ctx, type, result);
      return;
    }
    up.items.push({
      seq: item.seq,
      frame: normal.frame,
      command: item.command,
      current: 0,
      autocontinue: item.autocontinue,
      param1: item.param1,
      param2: item.param2,
      param3: item.param3,
      param4: item.param4,
      x: item.x,
      y: item.y,
      z: item.z,
      missionType: type,
    });
    if (up.items.length < up.count) {
      up.retries = 0;
      this.requestUploadItem(up);
      return;
    }
    this.uploads.delete(key);
    this.commitList(type, up.items);
    this.missionAck(ctx, type, MAV_MISSION_RESULT.ACCEPTED);
  }

  commitList(type, items) {
    this.missions.replace(type, items);
    const total = Math.max(0, items.length - (type === 0 ? this.firstSeq() : 0));
    const param = this.px4 ? null : { 0: 'MIS_TOTAL', 1: 'FENCE_TOTAL', 2: 'RALLY_TOTAL' }[type];
    if (param) this.params.set(param, total);
    if (type !== 0) return;
    if (this.missionSeq >= items.length || this.missionSeq < this.firstSeq()) this.missionSeq = this.firstSeq();
    if (this.auto) this.startAuto();
    this.sendMessage('MISSION_CURRENT');
  }
}

module.exports = { SimVehicle, MAV_RESULT, SEVERITY, parseHostPort };
