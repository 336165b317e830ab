'use strict';
// The simulated autopilot: identity and heartbeat, data streams, commands,
// flight modes, the parameter, mission and log protocols, a flight model, fault
// injection and a record of every message received.

const { EventEmitter } = require('events');
const { makeMessage, encodeFrame } = require('./framing');
const { Signing } = require('./signing');
const { UdpLink, SerialLink, TcpServerLink } = require('./links');
const { ParameterStore, MAV_PARAM_TYPE, floatBitsOfInt } = require('./params');
const { modeTable } = require('./modes');
const { FlightModel } = require('./flight');
const { LocalFrame, toRadians } = require('./geo');
const { MissionStore } = require('./mission');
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
  STREAMS,
  MAX_STREAM_HZ,
  PX4_STREAMS,
} = require('./constants');
const { HANDLERS } = require('./handlers');
const { flightMethods } = require('./vehicle_flight');
const { missionMethods } = require('./vehicle_mission');
const { logMethods } = require('./vehicle_logs');

const TICK_MS = 20;
const PARAMS_PER_TICK = 20;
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
      unansweredClears: 0,
      splitFrames: 1,
      splitSweep: false,
      garbage: false,
      noise: false,
      batchFrames: 1,
      highLatency: false,
      dropLogPieces: new Set(),
      dropLogShare: 0,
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
    // The logs are on the card and survive a reboot; a transfer does not.
    this.resetLogs();
    for (const channel of this.channels) {
      channel.due = {};
      channel.rates = null;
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
  // time_boot_ms from 0; saved parameters and the stored mission survive,
  // requested stream rates do not.
  reboot({ downMs = 1500 } = {}) {
    this.rebooting = true;
    this.statusText(SEVERITY.CRITICAL, 'Rebooting autopilot');
    clearTimeout(this.rebootTimer);
    this.rebootTimer = setTimeout(() => {
      this.sysid = this.params.get(this.px4 ? 'MAV_SYS_ID' : 'SYSID_THISMAV') || this.sysid;
      this.params.forgetUnsaved();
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
    this.recordFlightLog(now);
    this.updateBattery(dt);
    this.serviceUploads(now);
    this.serviceLogs(now);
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
      if (!this.systemTimeStreamed()) this.sendBuilt(channel, 'SYSTEM_TIME');
    }
    if (this.px4) {
      for (const [name, hz] of Object.entries(PX4_STREAMS)) this.serviceRate(channel, name, hz, [name], now);
    } else {
      for (const stream of STREAMS) {
        const hz = Math.min(MAX_STREAM_HZ, this.streamRate(channel, stream));
        const all = stream.suffix === 'EXTRA3' && this.systemTimeStreamed() ? [...stream.messages, 'SYSTEM_TIME'] : stream.messages;
        const messages = all.filter((name) => !channel.intervals.has(name));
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

  // With the systemTimeStreamed option SYSTEM_TIME goes in the EXTRA3 stream, as on
  // ArduPilot, instead of with every heartbeat: a rebooted autopilot then sends none until
  // the streams are asked for again.
  systemTimeStreamed() {
    return Boolean(this.options.systemTimeStreamed) && !this.px4;
  }

  // The first four links keep their rates in the SRn_ parameters; as on
  // ArduPilot, requested rates are not saved and a reboot forgets them.
  streamRate(channel, stream) {
    if (channel.index <= 3) return this.params.get(`SR${channel.index}_${stream.suffix}`) || 0;
    return (channel.rates && channel.rates[stream.suffix]) || 0;
  }

  setStreamRate(channel, stream, hz) {
    if (channel.index <= 3) this.params.setUnsaved(`SR${channel.index}_${stream.suffix}`, hz);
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
}

Object.assign(SimVehicle.prototype, flightMethods, missionMethods, logMethods);

module.exports = { SimVehicle, MAV_RESULT, SEVERITY, parseHostPort };
