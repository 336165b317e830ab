'use strict';
// The simulated autopilot against a ground station built on node-mavlink:
// heartbeats and streams, arming rules, take-off, parameters, missions, faults,
// the serial link over a socat pty and the command line.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const mavlink = require('node-mavlink');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY, ...mavlink.standard.REGISTRY, ...mavlink.ardupilotmega.REGISTRY };
const { common } = mavlink;
const SIM_SCRIPT = path.join(__dirname, '../../tools/simvehicle/simvehicle.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A ground station on UDP: node-mavlink frames out, node-mavlink parser in.
class GroundStation {
  constructor() {
    this.messages = [];
    this.datagrams = [];
    this.listeners = new Set();
    this.protocol = new mavlink.MavLinkProtocolV2(255, 190);
    this.seq = 0;
    this.splitter = new mavlink.MavLinkPacketSplitter();
    const parser = new mavlink.MavLinkPacketParser();
    this.splitter.pipe(parser).on('data', (packet) => this.onPacket(packet));
  }

  async open() {
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (bytes, rinfo) => {
      this.peer = rinfo;
      this.datagrams.push(bytes);
      this.splitter.write(bytes);
    });
    await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
    return this.socket.address().port;
  }

  onPacket(packet) {
    const clazz = REGISTRY[packet.header.msgid];
    if (!clazz) return;
    const version = packet.protocol instanceof mavlink.MavLinkProtocolV1 ? 1 : 2;
    const msg = { name: clazz.MSG_NAME, header: packet.header, version, data: packet.protocol.data(packet.payload, clazz), at: Date.now() };
    this.messages.push(msg);
    for (const listener of this.listeners) listener(msg);
  }

  send(message) {
    const frame = this.protocol.serialize(message, this.seq++ & 0xff);
    this.socket.send(frame, this.peer.port, this.peer.address);
  }

  of(name, since = 0) {
    return this.messages.filter((m) => m.name === name && m.at >= since);
  }

  waitFor(name, predicate = () => true, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const listener = (msg) => {
        if (msg.name !== name || !predicate(msg.data)) return;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(msg.data);
      };
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no matching ${name} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.listeners.add(listener);
    });
  }

  async command(command, params = [], { timeoutMs = 3000 } = {}) {
    const msg = new common.CommandLong();
    Object.assign(msg, { targetSystem: 1, targetComponent: 1, command, confirmation: 0 });
    params.forEach((value, i) => {
      msg[`_param${i + 1}`] = value;
    });
    const ack = this.waitFor('COMMAND_ACK', (d) => d.command === command, timeoutMs);
    this.send(msg);
    return (await ack).result;
  }

  message(Clazz, fields) {
    const msg = new Clazz();
    Object.assign(msg, { targetSystem: 1, targetComponent: 1 }, fields);
    this.send(msg);
  }

  setParam(name, value) {
    const reply = this.waitFor('PARAM_VALUE', (d) => d.paramId === name);
    this.message(common.ParamSet, { paramId: name, paramValue: value, paramType: 9 });
    return reply;
  }

  close() {
    this.socket.close();
  }
}

async function startPair(options = {}) {
  const gcs = new GroundStation();
  const port = await gcs.open();
  const sim = new SimVehicle({ udpTarget: `127.0.0.1:${port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, ...options });
  sim.on('warning', (text) => assert.fail(`simulator warning: ${text}`));
  await sim.start();
  await gcs.waitFor('HEARTBEAT');
  return { sim, gcs, stop: async () => { await sim.stop(); gcs.close(); } };
}

async function position(gcs) {
  return gcs.waitFor('GLOBAL_POSITION_INT');
}

async function flyingCopter(gcs, altitude = 5) {
  gcs.message(common.RequestDataStream, { reqStreamId: 0, reqMessageRate: 10, startStop: 1 });
  assert.equal(await gcs.command(176, [1, 4]), 0);
  assert.equal(await gcs.command(400, [1]), 0);
  assert.equal(await gcs.command(22, [0, 0, 0, 0, 0, 0, altitude]), 0);
  await gcs.waitFor('GLOBAL_POSITION_INT', (d) => d.relativeAlt > (altitude - 0.4) * 1000, 10000);
}

test('heartbeat identity per personality', async (t) => {
  const cases = [
    { options: {}, type: 2, autopilot: 3, customMode: 0 },
    { options: { personality: 'plane' }, type: 1, autopilot: 3, customMode: 0 },
    { options: { px4: true }, type: 2, autopilot: 12, customMode: 3 << 16 },
    { options: { mavlinkVersion: 1 }, type: 2, autopilot: 3, customMode: 0, version: 1 },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.options), async () => {
      const { gcs, stop } = await startPair(c.options);
      try {
        const hb = await gcs.waitFor('HEARTBEAT');
        assert.deepEqual([hb.type, hb.autopilot, hb.customMode, hb.systemStatus, hb.mavlinkVersion], [c.type, c.autopilot, c.customMode, 3, 3]);
        assert.equal(gcs.of('HEARTBEAT').pop().version, c.version || 2);
        assert.equal(hb.baseMode & 128, 0);
        if (c.options.px4) await gcs.waitFor('EXTENDED_SYS_STATE', (d) => d.landedState === 1);
      } finally {
        await stop();
      }
    });
  }
});

test('heartbeats at 1 Hz and streams only as requested', async () => {
  const { sim, gcs, stop } = await startPair();
  try {
    const first = await gcs.waitFor('SYSTEM_TIME');
    const second = await gcs.waitFor('SYSTEM_TIME');
    const gap = second.timeBootMs - first.timeBootMs;
    assert.ok(gap >= 800 && gap <= 1300, `SYSTEM_TIME every ${gap} ms`);
    assert.equal(gcs.of('GLOBAL_POSITION_INT').length, 0);

    // The order a ground station asks in is kept in the record.
    for (const id of [0, 4, 1, 3, 2, 10, 11, 12]) gcs.message(common.RequestDataStream, { reqStreamId: id, reqMessageRate: 4, startStop: 1 });
    await gcs.waitFor('GLOBAL_POSITION_INT');
    const since = Date.now();
    await sleep(1000);
    for (const name of ['GLOBAL_POSITION_INT', 'GPS_RAW_INT', 'ATTITUDE', 'VFR_HUD', 'NAV_CONTROLLER_OUTPUT', 'SYS_STATUS', 'BATTERY_STATUS', 'RC_CHANNELS', 'SERVO_OUTPUT_RAW', 'EKF_STATUS_REPORT', 'VIBRATION', 'WIND', 'TERRAIN_REPORT', 'DISTANCE_SENSOR']) {
      const n = gcs.of(name, since).length;
      assert.ok(n >= 2 && n <= 6, `${name} came ${n} times in a second`);
    }
    assert.deepEqual(sim.receivedOf('REQUEST_DATA_STREAM').map((r) => r.data.reqStreamId), [0, 4, 1, 3, 2, 10, 11, 12]);
    assert.equal(sim.params.get('SR0_POSITION'), 4);

    gcs.message(common.RequestDataStream, { reqStreamId: 0, reqMessageRate: 0, startStop: 0 });
    await sleep(300);
    const stopped = Date.now();
    await sleep(600);
    assert.equal(gcs.of('GLOBAL_POSITION_INT', stopped).length, 0);
    assert.ok(gcs.of('HEARTBEAT', stopped - 400).length >= 1);
  } finally {
    await stop();
  }
});

test('UDP answers every peer that talks to it; single messages on request', async () => {
  const { sim, gcs, stop } = await startPair();
  const other = new GroundStation();
  try {
    await other.open();
    other.peer = sim.udpAddress();
    const reply = other.waitFor('PARAM_VALUE', (d) => d.paramId === 'RCMAP_THROTTLE');
    other.message(common.ParamRequestRead, { paramIndex: -1, paramId: 'RCMAP_THROTTLE' });
    assert.equal((await reply).paramValue, 3);
    await other.waitFor('HEARTBEAT', () => true, 1500);

    assert.equal(await gcs.command(512, [148]), 0);
    const version = gcs.of('AUTOPILOT_VERSION').pop().data;
    assert.ok((version.capabilities & 4n) !== 0n, 'MISSION_INT');
    assert.equal(await gcs.command(511, [30, 100000]), 0);
    const since = Date.now();
    await sleep(1000);
    const n = gcs.of('ATTITUDE', since).length;
    assert.ok(n >= 7 && n <= 12, `ATTITUDE ${n} times at 10 Hz`);
    assert.equal(await gcs.command(511, [30, -1]), 0);
    assert.equal(await gcs.command(31337), 3);
  } finally {
    other.close();
    await stop();
  }
});

test('arming rules', async (t) => {
  const { sim, gcs, stop } = await startPair();
  try {
    const refusal = async (params, textStart) => {
      const text = gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith(textStart));
      assert.equal(await gcs.command(400, params), 4);
      await text;
      assert.equal(sim.armed, false);
    };
    await t.test('a mode that does not allow arming', async () => {
      assert.equal(await gcs.command(176, [1, 6]), 0);
      await refusal([1], 'Arm: RTL mode does not allow arming');
      // Force does not override the mode rule.
      await refusal([1, 2989], 'Arm: RTL');
    });
    await t.test('a failing pre-arm check, and force', async () => {
      assert.equal(await gcs.command(176, [1, 5]), 0);
      sim.setFaults({ prearmFailure: 'Compass not calibrated' });
      await refusal([1], 'PreArm: Compass not calibrated');
      assert.equal(await gcs.command(400, [1, 2989]), 0);
      assert.equal(sim.armed, true);
      assert.equal(await gcs.command(400, [0]), 0);
      sim.setFaults({ prearmFailure: '' });
    });
    await t.test('throttle up in a manual-throttle mode', async () => {
      assert.equal(await gcs.command(176, [1, 0]), 0);
      gcs.message(common.RcChannelsOverride, { chan3Raw: 1600 });
      await sleep(100);
      await refusal([1], 'Arm: throttle is not at minimum');
      gcs.message(common.RcChannelsOverride, { chan3Raw: 0 });
      await sleep(100);
      assert.equal(await gcs.command(400, [1]), 0);
      const hb = await gcs.waitFor('HEARTBEAT', (d) => (d.baseMode & 128) !== 0);
      assert.equal(hb.systemStatus, 3, 'armed on the ground is not flying');
      assert.equal(await gcs.command(400, [0]), 0);
    });
    await t.test('disarm in the air needs force', async () => {
      await flyingCopter(gcs, 3);
      const text = gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith('Disarm:'));
      assert.equal(await gcs.command(400, [0]), 4);
      await text;
      assert.equal(await gcs.command(400, [0, 21196]), 0);
      assert.equal(sim.armed, false);
    });
  } finally {
    await stop();
  }
});

test('arming before the position estimate is ready is refused', async () => {
  const { gcs, stop } = await startPair({ readyAfterMs: 60000 });
  try {
    const text = gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith('PreArm: '));
    assert.equal(await gcs.command(400, [1]), 4);
    await text;
    assert.equal(await gcs.command(410), 4, 'no home before the first fix');
  } finally {
    await stop();
  }
});

test('take-off climbs, holds, and landing disarms', async () => {
  const { sim, gcs, stop } = await startPair();
  try {
    assert.equal(await gcs.command(22, [0, 0, 0, 0, 0, 0, 5]), 4, 'take-off refused while disarmed');
    await gcs.setParam('LAND_SPEED', 250);
    const start = Date.now();
    await flyingCopter(gcs, 5);
    const climbed = gcs.of('GLOBAL_POSITION_INT', start).map((m) => m.data.relativeAlt);
    assert.ok(climbed.some((alt) => alt > 1000 && alt < 4000), 'the climb is gradual');
    const hb = await gcs.waitFor('HEARTBEAT');
    assert.equal(hb.systemStatus, 4);
    await sleep(1000);
    const held = await position(gcs);
    assert.ok(Math.abs(held.relativeAlt - 5000) < 300, `holds at ${held.relativeAlt} mm`);

    assert.equal(await gcs.command(410), 0);
    const home = gcs.of('HOME_POSITION').pop().data;
    assert.equal(home.latitude, Math.trunc(sim.origin.lat * 1e7));

    assert.equal(await gcs.command(176, [1, 9]), 0);
    await gcs.waitFor('STATUSTEXT', (d) => d.text === 'Touchdown: motors disarmed', 10000);
    const landed = await gcs.waitFor('HEARTBEAT');
    assert.equal(landed.baseMode & 128, 0);
    assert.equal(landed.systemStatus, 3);
  } finally {
    await stop();
  }
});

test('guided flight: goto, reposition, yaw, speed, servo, RC override, velocity', async (t) => {
  const { sim, gcs, stop } = await startPair();
  try {
    await flyingCopter(gcs, 5);
    await t.test('MISSION_ITEM with current 2 is a guided target', async () => {
      const target = { lat: sim.origin.lat + 0.0002, lon: sim.origin.lon };
      const ack = gcs.waitFor('MISSION_ACK');
      gcs.message(common.MissionItem, { seq: 0, command: 16, frame: 3, current: 2, autocontinue: 1, x: target.lat, y: target.lon, z: 8 });
      assert.equal((await ack).type, 0);
      const pt = await gcs.waitFor('POSITION_TARGET_GLOBAL_INT');
      assert.ok(Math.abs(pt.latInt - target.lat * 1e7) < 5);
      const before = await position(gcs);
      await sleep(1500);
      const after = await position(gcs);
      assert.ok(after.lat > before.lat + 50, 'moves north');
      assert.ok(after.relativeAlt > before.relativeAlt, 'climbs toward 8 m');
    });
    await t.test('DO_REPOSITION as COMMAND_INT', async () => {
      const msg = new common.CommandInt();
      Object.assign(msg, { targetSystem: 1, targetComponent: 1, command: 192, frame: 6, _param1: -1, _param2: 1, _param4: NaN });
      Object.assign(msg, { _param5: Math.trunc(sim.origin.lat * 1e7), _param6: Math.trunc((sim.origin.lon + 0.0003) * 1e7), _param7: 6 });
      const ack = gcs.waitFor('COMMAND_ACK', (d) => d.command === 192);
      gcs.send(msg);
      assert.equal((await ack).result, 0);
      const pt = await gcs.waitFor('POSITION_TARGET_GLOBAL_INT', (d) => d.lonInt > sim.origin.lon * 1e7 + 2000);
      assert.ok(Math.abs(pt.alt - (sim.origin.alt + 6)) < 0.01);
    });
    await t.test('CONDITION_YAW turns the heading', async () => {
      assert.equal(await gcs.command(115, [90, 30, 1, 0]), 0);
      await gcs.waitFor('VFR_HUD', (d) => Math.abs(d.heading - 90) <= 1, 6000);
      assert.equal(await gcs.command(115, [400, 30, 1, 0]), 4, 'angle out of range');
    });
    await t.test('DO_CHANGE_SPEED', async () => {
      assert.equal(await gcs.command(178, [1, 3, -1, 0]), 0);
      assert.equal(sim.speedOverride, 3);
      assert.equal(await gcs.command(178, [1, -5, -1, 0]), 4);
    });
    await t.test('DO_SET_SERVO shows in SERVO_OUTPUT_RAW, motors refuse', async () => {
      assert.equal(await gcs.command(183, [12, 1900]), 0);
      await gcs.waitFor('SERVO_OUTPUT_RAW', (d) => d.servo12Raw === 1900);
      assert.equal(await gcs.command(183, [1, 1900]), 4, 'servo 1 drives a motor');
      assert.equal(await gcs.command(183, [17, 1900]), 4);
    });
    await t.test('RC_CHANNELS_OVERRIDE shows in RC_CHANNELS until released', async () => {
      gcs.message(common.RcChannelsOverride, { chan1Raw: 65535, chan2Raw: 65535, chan3Raw: 65535, chan4Raw: 65535, chan5Raw: 65535, chan6Raw: 1234, chan7Raw: 65535, chan8Raw: 65535, chan9Raw: 1777 });
      await gcs.waitFor('RC_CHANNELS', (d) => d.chan6Raw === 1234 && d.chan9Raw === 1777 && d.chan1Raw === 1500);
      gcs.message(common.RcChannelsOverride, { chan1Raw: 65535, chan2Raw: 65535, chan3Raw: 65535, chan4Raw: 65535, chan5Raw: 65535, chan6Raw: 0, chan7Raw: 65535, chan8Raw: 65535, chan9Raw: 65534 });
      await gcs.waitFor('RC_CHANNELS', (d) => d.chan6Raw === 1000 && d.chan9Raw === 1000);
    });
    await t.test('an override from a sender that is not the ground station is ignored', async () => {
      const other = new mavlink.MavLinkProtocolV2(42, 1);
      const msg = new common.RcChannelsOverride();
      Object.assign(msg, { targetSystem: 1, targetComponent: 1, chan6Raw: 1444 });
      gcs.socket.send(other.serialize(msg, 0), gcs.peer.port, gcs.peer.address);
      await sleep(300);
      assert.notEqual(sim.rcChannels()[5], 1444);
    });
    await t.test('SET_POSITION_TARGET_LOCAL_NED velocities in the body frame', async () => {
      assert.equal(await gcs.command(176, [1, 4]), 0);
      for (let i = 0; i < 15; i++) {
        gcs.message(common.SetPositionTargetLocalNed, { coordinateFrame: 9, typeMask: 1479, vx: 3, vy: 0, vz: 0, yawRate: 0 });
        await sleep(200);
      }
      // Heading 90: body forward is east.
      const moving = await position(gcs);
      assert.ok(Math.abs(moving.vy - 300) < 30 && Math.abs(moving.vx) < 30, `velocity ${moving.vx}, ${moving.vy}`);
      assert.equal(sim.receivedOf('SET_POSITION_TARGET_LOCAL_NED').length, 15);
    });
    await t.test('RC sticks move the vehicle in LOITER through RCMAP', async () => {
      assert.equal(await gcs.command(176, [1, 5]), 0);
      await gcs.setParam('RCMAP_PITCH', 6);
      const override = (pwm) => gcs.message(common.RcChannelsOverride, { chan1Raw: 65535, chan2Raw: 65535, chan3Raw: 65535, chan4Raw: 65535, chan5Raw: 65535, chan6Raw: pwm, chan7Raw: 65535, chan8Raw: 65535 });
      override(1100);
      // Stick forward at heading 90 flies east.
      await gcs.waitFor('GLOBAL_POSITION_INT', (d) => d.vy > 400, 5000);
      override(0);
      await gcs.waitFor('GLOBAL_POSITION_INT', (d) => Math.abs(d.vy) < 20, 8000);
      await gcs.setParam('RCMAP_PITCH', 2);
    });
    await t.test('a low battery returns home', async () => {
      const low = gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith('Battery 1 low'));
      sim.setBatteryRemaining(15);
      await low;
      await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 6);
      const battery = await gcs.waitFor('BATTERY_STATUS');
      assert.deepEqual([battery.batteryRemaining, battery.chargeState], [15, 2]);
    });
    await t.test('losing the GPS in a position mode lands', async () => {
      assert.equal(await gcs.command(176, [1, 5]), 0);
      const failsafe = gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith('EKF failsafe'));
      sim.setFaults({ gpsFix: false });
      await failsafe;
      await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 9);
      assert.equal((await gcs.waitFor('GPS_RAW_INT')).fixType, 1);
      assert.equal(await gcs.command(176, [1, 4]), 4, 'GUIDED needs a position');
      sim.setFaults({ gpsFix: true });
    });
  } finally {
    await stop();
  }
});

test('parameter list, read by index and by name, and set', async (t) => {
  const { sim, gcs, stop } = await startPair();
  try {
    const count = sim.params.count;
    assert.ok(count >= 300, `${count} parameters`);
    const listed = new Map();
    const all = new Promise((resolve) => {
      gcs.listeners.add((m) => {
        if (m.name !== 'PARAM_VALUE') return;
        listed.set(m.data.paramIndex, m.data);
        if (listed.size === count) resolve();
      });
    });
    gcs.message(common.ParamRequestList, {});
    await all;
    const names = new Set([...listed.values()].map((p) => p.paramId));
    assert.equal(names.size, count, 'names are unique');
    for (const name of ['RCMAP_ROLL', 'RCMAP_PITCH', 'RCMAP_THROTTLE', 'RCMAP_YAW']) assert.ok(names.has(name), name);
    assert.ok([...listed.values()].every((p) => p.paramCount === count));

    await t.test('read by index and by name', async () => {
      const index = sim.params.entry('RCMAP_YAW').index;
      const byIndex = gcs.waitFor('PARAM_VALUE', (d) => d.paramId === 'RCMAP_YAW');
      gcs.message(common.ParamRequestRead, { paramIndex: index, paramId: '' });
      assert.deepEqual([(await byIndex).paramIndex, (await byIndex).paramValue], [index, 4]);
      const byName = gcs.waitFor('PARAM_VALUE', (d) => d.paramId === 'WPNAV_SPEED');
      gcs.message(common.ParamRequestRead, { paramIndex: -1, paramId: 'WPNAV_SPEED' });
      assert.equal((await byName).paramValue, 1000);
    });
    await t.test('set', async () => {
      const cases = [
        { name: 'RCMAP_ROLL', value: 2.6, stored: 3, type: 2 },
        { name: 'WPNAV_SPEED', value: 750.5, stored: 750.5, type: 9 },
        { name: 'STAT_BOOTCNT', value: 1, stored: 42, type: 6 },
        { name: 'RCMAP_YAW', value: 1000, stored: 127, type: 2 },
      ];
      for (const c of cases) {
        const reply = await gcs.setParam(c.name, c.value);
        assert.deepEqual([reply.paramValue, reply.paramType, reply.paramIndex], [c.stored, c.type, 65535], c.name);
        assert.equal(sim.params.get(c.name), c.stored);
      }
      gcs.message(common.ParamSet, { paramId: 'NO_SUCH_PARAM', paramValue: 1, paramType: 9 });
      await sleep(200);
      assert.equal(gcs.of('PARAM_VALUE').filter((m) => m.data.paramId === 'NO_SUCH_PARAM').length, 0);
    });
  } finally {
    await stop();
  }
});

test('PX4 encodes integer parameters byte-wise and reads modes as main/sub', async () => {
  const { sim, gcs, stop } = await startPair({ px4: true });
  try {
    const reply = gcs.waitFor('PARAM_VALUE', (d) => d.paramId === 'RC_MAP_ROLL');
    const set = new common.ParamSet();
    const bits = Buffer.alloc(4);
    bits.writeInt32LE(1);
    Object.assign(set, { targetSystem: 1, targetComponent: 1, paramId: 'RC_MAP_ROLL', paramValue: bits.readFloatLE(0), paramType: 6 });
    gcs.send(set);
    const value = await reply;
    const back = Buffer.alloc(4);
    back.writeFloatLE(value.paramValue);
    assert.equal(back.readInt32LE(0), 1);
    assert.equal(value.paramIndex, sim.params.entry('RC_MAP_ROLL').index);

    assert.equal(await gcs.command(176, [1, 4, 5]), 0);
    await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 0x05040000);
    const refusal = gcs.waitFor('STATUSTEXT', (d) => d.text === 'Arming denied: AUTO_RTL mode does not allow arming');
    assert.equal(await gcs.command(400, [1]), 4);
    await refusal;
    assert.equal(await gcs.command(176, [1, 4, 3]), 0);
    assert.equal(await gcs.command(400, [1]), 0);
    // Take-off altitude is above sea level; below the minimum it climbs to it.
    const minimum = gcs.waitFor('STATUSTEXT', (d) => d.text === 'Takeoff altitude below minimum, using 2.50 m');
    assert.equal(await gcs.command(22, [-1, 0, 0, NaN, NaN, NaN, 6]), 0);
    await minimum;
    await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 0x03040000, 8000);
    assert.equal(await gcs.command(21), 0);
    await gcs.waitFor('EXTENDED_SYS_STATE', (d) => d.landedState === 4);
    await gcs.waitFor('EXTENDED_SYS_STATE', (d) => d.landedState === 1, 10000);
    await gcs.waitFor('HEARTBEAT', (d) => (d.baseMode & 128) === 0, 5000);
    assert.equal(await gcs.command(176, [1, 4, 3]), 0);
    assert.equal(await gcs.command(400, [1]), 0);
    assert.equal(await gcs.command(22, [-1, 0, 0, NaN, NaN, NaN, sim.origin.alt + 6]), 0);
    await gcs.waitFor('EXTENDED_SYS_STATE', (d) => d.landedState === 3);
    await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 0x03040000, 8000);
    const pos = await position(gcs);
    assert.ok(Math.abs(pos.relativeAlt - 6000) < 400);
    await gcs.waitFor('EXTENDED_SYS_STATE', (d) => d.landedState === 2);
  } finally {
    await stop();
  }
});

function item(seq, command, lat, lon, z, extra = {}) {
  return { seq, command, frame: 3, current: 0, autocontinue: 1, param1: 0, param2: 0, param3: 0, param4: 0, x: Math.trunc(lat * 1e7), y: Math.trunc(lon * 1e7), z, missionType: 0, ...extra };
}

async function upload(gcs, items, { requestName = 'MISSION_REQUEST_INT', type = 0 } = {}) {
  const requested = [];
  const listener = (m) => {
    if (m.name !== requestName) return;
    requested.push(m.data.seq);
    const msg = new common.MissionItemInt();
    Object.assign(msg, { targetSystem: 1, targetComponent: 1 }, items[m.data.seq]);
    gcs.send(msg);
  };
  gcs.listeners.add(listener);
  const ack = gcs.waitFor('MISSION_ACK');
  gcs.message(common.MissionCount, { count: items.length, missionType: type });
  const result = await ack;
  gcs.listeners.delete(listener);
  return { result: result.type, requested };
}

async function download(gcs, { asFloat = false } = {}) {
  const count = gcs.waitFor('MISSION_COUNT');
  gcs.message(common.MissionRequestList, { missionType: 0 });
  const n = (await count).count;
  const items = [];
  for (let seq = 0; seq < n; seq++) {
    const reply = gcs.waitFor(asFloat ? 'MISSION_ITEM' : 'MISSION_ITEM_INT', (d) => d.seq === seq, 3000);
    gcs.message(asFloat ? common.MissionRequest : common.MissionRequestInt, { seq, missionType: 0 });
    items.push(await reply);
  }
  gcs.message(common.MissionAck, { type: 0, missionType: 0 });
  return items;
}

test('mission upload and download', async (t) => {
  const { sim, gcs, stop } = await startPair();
  const { lat, lon } = sim.origin;
  const mission = [item(0, 16, lat, lon, 0), item(1, 22, 0, 0, 10), item(2, 16, lat + 0.001, lon, 20, { param1: 3 }), item(3, 183, 0, 0, 0, { frame: 2, param1: 11, param2: 1800 }), item(4, 20, 0, 0, 0)];
  try {
    await t.test('upload is requested item by item and accepted', async () => {
      const { result, requested } = await upload(gcs, mission);
      assert.equal(result, 0);
      assert.deepEqual(requested, [0, 1, 2, 3, 4]);
      assert.equal(sim.params.get('MIS_TOTAL'), 4);
    });
    await t.test('download returns the items, item 0 being home', async () => {
      const items = await download(gcs);
      assert.equal(items.length, 5);
      assert.equal(items[0].x, Math.trunc(sim.home.lat * 1e7));
      for (const seq of [1, 2, 3, 4]) {
        for (const key of ['command', 'frame', 'x', 'y', 'z', 'param1', 'param2']) assert.equal(items[seq][key], mission[seq][key], `${seq}.${key}`);
      }
      const floats = await download(gcs, { asFloat: true });
      assert.ok(Math.abs(floats[2].x - (lat + 0.001)) < 1e-5, 'float form in degrees');
    });
    await t.test('the float request form on upload', async () => {
      sim.setFaults({ missionRequestFloat: true });
      const { result, requested } = await upload(gcs, mission, { requestName: 'MISSION_REQUEST' });
      sim.setFaults({ missionRequestFloat: false });
      assert.deepEqual([result, requested.length], [0, 5]);
    });
    await t.test('bad items are rejected with their result code', async () => {
      const cases = [
        { items: [mission[0], item(1, 16, 95, lon, 10)], result: 10 },
        { items: [mission[0], item(1, 16, lat, 190, 10)], result: 11 },
        { items: [mission[0], item(1, 16, lat, lon, 10, { frame: 1 })], result: 2 },
        { items: [mission[0], item(1, 31337, lat, lon, 10)], result: 3 },
      ];
      for (const c of cases) assert.equal((await upload(gcs, c.items)).result, c.result);
      assert.equal(sim.missionItems().length, 5, 'the stored mission is kept');
      const ack = gcs.waitFor('MISSION_ACK');
      gcs.message(common.MissionCount, { count: 800, missionType: 0 });
      assert.equal((await ack).type, 4);
    });
    await t.test('an item out of sequence', async () => {
      const request = gcs.waitFor('MISSION_REQUEST_INT');
      gcs.message(common.MissionCount, { count: 3, missionType: 0 });
      await request;
      const ack = gcs.waitFor('MISSION_ACK');
      const msg = new common.MissionItemInt();
      Object.assign(msg, { targetSystem: 1, targetComponent: 1 }, mission[2]);
      gcs.send(msg);
      assert.equal((await ack).type, 13);
    });
    await t.test('set current and clear', async () => {
      const current = gcs.waitFor('MISSION_CURRENT', (d) => d.seq === 2);
      gcs.message(common.MissionSetCurrent, { seq: 2 });
      assert.equal((await current).total, 4);
      const ack = gcs.waitFor('MISSION_ACK');
      gcs.message(common.MissionClearAll, { missionType: 0 });
      assert.equal((await ack).type, 0);
      const count = gcs.waitFor('MISSION_COUNT');
      gcs.message(common.MissionRequestList, { missionType: 0 });
      assert.equal((await count).count, 1, 'only home is left');
    });
    await t.test('fence list kept apart from the mission', async () => {
      const fence = [0, 1, 2].map((seq) => item(seq, 5001, lat + seq * 0.001, lon + (seq % 2) * 0.001, 0, { frame: 0, param1: 3, missionType: 1 }));
      assert.equal((await upload(gcs, fence, { type: 1 })).result, 0);
      assert.equal(sim.missionItems(1).length, 3);
      assert.equal(sim.missionItems(0).length, 0);
    });
  } finally {
    await stop();
  }
});

test('AUTO flies the mission and reports reached items', async () => {
  const { sim, gcs, stop } = await startPair();
  const { lat, lon } = sim.origin;
  try {
    await gcs.setParam('LAND_SPEED', 250);
    const mission = [item(0, 16, lat, lon, 0), item(1, 22, 0, 0, 4), item(2, 16, lat + 0.0001, lon, 4), item(3, 183, 0, 0, 0, { frame: 2, param1: 13, param2: 1700 }), item(4, 21, 0, 0, 0)];
    assert.equal((await upload(gcs, mission)).result, 0);
    gcs.message(common.RequestDataStream, { reqStreamId: 0, reqMessageRate: 5, startStop: 1 });
    assert.equal(await gcs.command(176, [1, 4]), 0);
    assert.equal(await gcs.command(400, [1]), 0);
    assert.equal(await gcs.command(176, [1, 3]), 0);
    const reached = [];
    gcs.listeners.add((m) => m.name === 'MISSION_ITEM_REACHED' && reached.push(m.data.seq));
    await gcs.waitFor('STATUSTEXT', (d) => d.text === 'Mission complete', 25000);
    assert.deepEqual(reached, [1, 2, 4]);
    await gcs.waitFor('SERVO_OUTPUT_RAW', (d) => d.servo13Raw === 1700);
    await gcs.waitFor('HEARTBEAT', (d) => (d.baseMode & 128) === 0);
    const seqs = gcs.of('MISSION_CURRENT').map((m) => m.data.seq);
    assert.ok(seqs.includes(2) && seqs.includes(4));
  } finally {
    await stop();
  }
});

test('plane takes off in TAKEOFF mode and loiters', async () => {
  const { gcs, stop } = await startPair({ personality: 'plane' });
  try {
    gcs.message(common.RequestDataStream, { reqStreamId: 0, reqMessageRate: 5, startStop: 1 });
    assert.equal(await gcs.command(176, [1, 17]), 4, 'Q modes need the VTOL functions');
    assert.equal(await gcs.command(176, [1, 5]), 0);
    assert.equal(await gcs.command(400, [1]), 0);
    assert.equal(await gcs.command(22, [0, 0, 0, 0, 0, 0, 12]), 0);
    await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 13);
    await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 12 && d.systemStatus === 4, 20000);
    const hud = await gcs.waitFor('VFR_HUD');
    assert.ok(hud.airspeed > 12, `airspeed ${hud.airspeed}`);
    const pos = await position(gcs);
    assert.ok(Math.abs(pos.relativeAlt - 12000) < 1500, `altitude ${pos.relativeAlt}`);
  } finally {
    await stop();
  }
});

test('log protocol: one log per arming, listed, sent in 90-byte pieces, logging paused until the end', async (t) => {
  const { sim, gcs, stop } = await startPair({ logHz: 200 });
  try {
    const entries = async (since) => {
      gcs.message(common.LogRequestList, { start: 0, end: 0xffff });
      await sleep(300);
      return gcs.of('LOG_ENTRY', since).map((m) => ({ ...m.data }));
    };
    await t.test('without logs: one entry of none', async () => {
      assert.deepEqual(await entries(Date.now()), [{ id: 0, numLogs: 0, lastLogNum: 0, timeUtc: 0, size: 0 }]);
      gcs.message(common.LogRequestEnd, {});
    });

    await t.test('each arming makes a log of its own; ids from 1', async () => {
      for (let flight = 0; flight < 2; flight++) {
        assert.equal(await gcs.command(400, [1]), 0);
        await sleep(400);
        assert.equal(await gcs.command(400, [0]), 0);
      }
      const since = Date.now();
      const listed = await entries(since);
      assert.deepEqual(listed.map((e) => [e.id, e.numLogs, e.lastLogNum]), [[1, 2, 2], [2, 2, 2]]);
      assert.deepEqual(listed.map((e) => e.size), sim.autopilotLogs().map((l) => l.size));
      assert.ok(listed.every((e) => Math.abs(e.timeUtc - Date.now() / 1000) < 10));
      // Logging is paused for the transfer: the logs stay as listed.
      assert.ok(sim.loggingPaused());
    });

    await t.test('LOG_DATA: the bytes asked for in 90-byte pieces, the last one short', async () => {
      const log = sim.autopilotLog(2);
      assert.ok(log.length > 1000 && log.length % 90 !== 0, `log of ${log.length} bytes`);
      const since = Date.now();
      gcs.message(common.LogRequestData, { id: 2, ofs: 90, count: 0xffffffff });
      await sleep(500);
      const pieces = gcs.of('LOG_DATA', since).map((m) => m.data);
      assert.equal(pieces.at(-1).count, (log.length - 90) % 90);
      assert.ok(pieces.slice(0, -1).every((p) => p.count === 90));
      const bytes = Buffer.concat(pieces.map((p) => Buffer.from(p.data.slice(0, p.count))));
      assert.deepEqual(bytes, log.subarray(90));
      assert.deepEqual(pieces.map((p) => p.ofs), pieces.map((_, i) => 90 + 90 * i));
      // A range, and a request past the end: one empty piece.
      const later = Date.now();
      gcs.message(common.LogRequestData, { id: 2, ofs: 180, count: 200 });
      await sleep(200);
      assert.deepEqual(gcs.of('LOG_DATA', later).map((m) => [m.data.ofs, m.data.count]), [[180, 90], [270, 90], [360, 20]]);
      const past = Date.now();
      gcs.message(common.LogRequestData, { id: 2, ofs: log.length + 5, count: 90 });
      await sleep(200);
      assert.deepEqual(gcs.of('LOG_DATA', past).map((m) => m.data.count), [0]);
    });

    await t.test('armed, nothing is answered; LOG_REQUEST_END resumes logging', async () => {
      assert.equal(await gcs.command(400, [1]), 0);
      const since = Date.now();
      await entries(since);
      assert.equal(gcs.of('LOG_ENTRY', since).length, 0);
      assert.equal(sim.autopilotLogs().length, 2, 'no log while the transfer holds logging');
      gcs.message(common.LogRequestEnd, {});
      await sleep(300);
      assert.equal(sim.autopilotLogs().length, 3);
      const size = sim.autopilotLogs()[2].size;
      await sleep(300);
      assert.ok(sim.autopilotLogs()[2].size > size);
      assert.equal(await gcs.command(400, [0]), 0);
    });
  } finally {
    await stop();
  }
});

test('faults: lost parameters and mission items', async (t) => {
  const { sim, gcs, stop } = await startPair();
  try {
    await t.test('chosen PARAM_VALUEs are dropped from the list, still readable by index', async () => {
      sim.setFaults({ dropParamIndices: [3, 10, 200] });
      const last = gcs.waitFor('PARAM_VALUE', (d) => d.paramIndex === sim.params.count - 1);
      const since = Date.now();
      gcs.message(common.ParamRequestList, {});
      await last;
      const seen = new Set(gcs.of('PARAM_VALUE', since).map((m) => m.data.paramIndex));
      assert.equal(seen.size, sim.params.count - 3);
      for (const index of [3, 10, 200]) assert.ok(!seen.has(index));
      const reply = gcs.waitFor('PARAM_VALUE', (d) => d.paramIndex === 10);
      gcs.message(common.ParamRequestRead, { paramIndex: 10, paramId: '' });
      assert.equal((await reply).paramId, sim.params.at(10).name);
      sim.setFaults({ dropParamIndices: [] });
    });
    await t.test('a share of PARAM_VALUEs is dropped', async () => {
      sim.setFaults({ dropParamShare: 0.25 });
      const since = Date.now();
      gcs.message(common.ParamRequestList, {});
      // The list is over once nothing new came for a while.
      let n = -1;
      while (n !== gcs.of('PARAM_VALUE', since).length) {
        n = gcs.of('PARAM_VALUE', since).length;
        await sleep(400);
      }
      const share = 1 - n / sim.params.count;
      assert.ok(share > 0.15 && share < 0.35, `dropped ${share}`);
      sim.setFaults({ dropParamShare: 0 });
    });
    await t.test('a dropped mission item is sent when asked again', async () => {
      const { lat, lon } = sim.origin;
      assert.equal((await upload(gcs, [item(0, 16, lat, lon, 0), item(1, 16, lat, lon, 10)])).result, 0);
      sim.setFaults({ dropMissionSeqs: [1] });
      const count = gcs.waitFor('MISSION_COUNT');
      gcs.message(common.MissionRequestList, { missionType: 0 });
      assert.equal((await count).count, 2);
      gcs.message(common.MissionRequestInt, { seq: 1, missionType: 0 });
      await assert.rejects(gcs.waitFor('MISSION_ITEM_INT', (d) => d.seq === 1, 500));
      const again = gcs.waitFor('MISSION_ITEM_INT', (d) => d.seq === 1);
      gcs.message(common.MissionRequestInt, { seq: 1, missionType: 0 });
      assert.equal((await again).z, 10);
    });
    await t.test('an upload whose items never come is re-requested, then cancelled', async () => {
      const since = Date.now();
      const ack = gcs.waitFor('MISSION_ACK', () => true, 9000);
      gcs.message(common.MissionCount, { count: 2, missionType: 0 });
      assert.equal((await ack).type, 15);
      assert.equal(gcs.of('MISSION_REQUEST_INT', since).length, 6);
    });
  } finally {
    await stop();
  }
});

// As on ArduPilot: SYSTEM_TIME only once the EXTRA3 stream is asked for, and none after a
// quick reboot, which forgets the stream rates, while the heartbeats go on.
test('SYSTEM_TIME streamed: only in EXTRA3, so not after a quick reboot', async () => {
  const { sim, gcs, stop } = await startPair({ systemTimeStreamed: true });
  try {
    let since = Date.now();
    await sleep(1500);
    assert.equal(gcs.of('SYSTEM_TIME', since).length, 0);
    gcs.message(common.RequestDataStream, { reqStreamId: 12, reqMessageRate: 4, startStop: 1 });
    await gcs.waitFor('SYSTEM_TIME', () => true, 1000);
    sim.reboot({ downMs: 1000 });
    await gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith('SimVehicle Copter'), 3000);
    since = Date.now();
    await sleep(2500);
    assert.ok(gcs.of('HEARTBEAT', since).length >= 2);
    assert.equal(gcs.of('SYSTEM_TIME', since).length, 0);
  } finally {
    await stop();
  }
});

test('faults: heartbeats, silence, reboot, high latency', async (t) => {
  const { sim, gcs, stop } = await startPair();
  try {
    await t.test('heartbeats stop while the rest goes on', async () => {
      sim.stopHeartbeats();
      await sleep(50);
      const since = Date.now();
      await sleep(1500);
      sim.resumeHeartbeats();
      assert.equal(gcs.of('HEARTBEAT', since).length, 0);
      assert.ok(gcs.of('SYSTEM_TIME', since).length >= 1);
      await gcs.waitFor('HEARTBEAT', () => true, 1500);
    });
    await t.test('silent sends nothing', async () => {
      sim.setFaults({ silent: true });
      await sleep(50);
      const since = Date.now();
      await sleep(1200);
      sim.setFaults({ silent: false });
      assert.equal(gcs.messages.filter((m) => m.at >= since).length, 0);
      await gcs.waitFor('HEARTBEAT', () => true, 1500);
    });
    await t.test('reboot restarts time_boot_ms, keeps the saved parameters and forgets the requested streams', async () => {
      await gcs.setParam('WPNAV_SPEED', 555);
      gcs.message(common.RequestDataStream, { reqStreamId: 6, reqMessageRate: 4, startStop: 1 });
      await gcs.waitFor('GLOBAL_POSITION_INT');
      assert.equal(await gcs.command(400, [1]), 0);
      const before = await gcs.waitFor('SYSTEM_TIME');
      assert.equal(await gcs.command(246, [1]), 4, 'no reboot while armed');
      assert.equal(await gcs.command(400, [0]), 0);
      const banner = gcs.waitFor('STATUSTEXT', (d) => d.text.startsWith('SimVehicle Copter'), 5000);
      assert.equal(await gcs.command(246, [1]), 0);
      const after = await gcs.waitFor('SYSTEM_TIME', (d) => d.timeBootMs < before.timeBootMs, 5000);
      assert.ok(after.timeBootMs < 1500);
      await banner;
      assert.equal(sim.params.get('WPNAV_SPEED'), 555);
      assert.equal(sim.params.get('SR0_POSITION'), 0);
      const since = Date.now();
      await sleep(1200);
      assert.equal(gcs.of('GLOBAL_POSITION_INT', since).length, 0);
      sim.reboot({ downMs: 300 });
      await gcs.waitFor('SYSTEM_TIME', (d) => d.timeBootMs < 1000, 3000);
    });
    await t.test('high latency sends HIGH_LATENCY2 instead of heartbeats', async () => {
      assert.equal(await gcs.command(2600, [1]), 0);
      await sleep(50);
      const since = Date.now();
      const hl = await gcs.waitFor('HIGH_LATENCY2', () => true, 2000);
      assert.deepEqual([hl.type, hl.autopilot], [2, 3]);
      await sleep(1200);
      sim.setFaults({ highLatency: false });
      assert.equal(gcs.of('HEARTBEAT', since).length, 0);
      await gcs.waitFor('HEARTBEAT', () => true, 1500);
    });
  } finally {
    await stop();
  }
});

test('faults on the wire: split frames, garbage, several frames per datagram', async (t) => {
  const cases = [
    { faults: { splitFrames: 3 }, check: (gcs) => assert.ok(gcs.datagrams.some((d) => d[0] !== 0xfd), 'datagrams start inside frames') },
    { faults: { garbage: true }, check: (gcs) => assert.ok(gcs.datagrams.every((d) => d[0] !== 0xfd), 'bytes before every frame') },
    { faults: { batchFrames: 4 }, check: (gcs) => assert.ok(gcs.datagrams.length < gcs.messages.length / 2, `${gcs.datagrams.length} datagrams`) },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.faults), async () => {
      const { sim, gcs, stop } = await startPair();
      try {
        sim.setFaults(c.faults);
        await sleep(50);
        gcs.datagrams = [];
        gcs.messages = [];
        gcs.message(common.RequestDataStream, { reqStreamId: 0, reqMessageRate: 10, startStop: 1 });
        await gcs.waitFor('HEARTBEAT', () => true, 1500);
        await gcs.waitFor('ATTITUDE');
        assert.equal(await gcs.command(176, [1, 4]), 0);
        c.check(gcs);
      } finally {
        await stop();
      }
    });
  }
});

function spawnSocat(dir) {
  const socat = spawn('socat', [`pty,raw,echo=0,link=${dir}/sim`, `pty,raw,echo=0,link=${dir}/gcs`], { stdio: 'ignore' });
  return socat;
}

async function waitForPath(file, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  while (!fs.existsSync(file)) {
    if (Date.now() > end) throw new Error(`${file} did not appear`);
    await sleep(50);
  }
}

// The ground station end of a pty.
function openSerialStation(file) {
  const tty = require('tty');
  const gcs = new GroundStation();
  const readFd = fs.openSync(file, 'r+');
  gcs.input = new tty.ReadStream(readFd);
  gcs.input.setRawMode(true);
  gcs.input.on('data', (bytes) => gcs.splitter.write(bytes));
  gcs.input.on('error', () => {});
  gcs.writeFd = fs.openSync(file, 'w');
  gcs.send = (message) => fs.writeSync(gcs.writeFd, gcs.protocol.serialize(message, gcs.seq++ & 0xff));
  gcs.close = () => {
    gcs.input.destroy();
    fs.closeSync(gcs.writeFd);
  };
  return gcs;
}

test('serial link over a socat pty, which goes away and comes back', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'simvehicle-'));
  let socat = spawnSocat(dir);
  await waitForPath(`${dir}/sim`);
  const sim = new SimVehicle({ serial: `${dir}/sim`, readyAfterMs: 0 });
  await sim.start();
  let gcs = openSerialStation(`${dir}/gcs`);
  try {
    await gcs.waitFor('HEARTBEAT', () => true, 3000);
    assert.equal(await gcs.command(176, [1, 4]), 0);

    gcs.close();
    const gone = new Promise((resolve) => socat.once('exit', resolve));
    socat.kill('SIGTERM');
    await gone;
    await sleep(700);
    socat = spawnSocat(dir);
    await waitForPath(`${dir}/gcs`);
    gcs = openSerialStation(`${dir}/gcs`);
    await gcs.waitFor('HEARTBEAT', (d) => d.customMode === 4, 4000);
    assert.equal(await gcs.command(176, [1, 5]), 0);
  } finally {
    gcs.close();
    await sim.stop();
    socat.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('command line', async (t) => {
  await t.test('starts from one command and stops on SIGTERM', async () => {
    const gcs = new GroundStation();
    const port = await gcs.open();
    const child = spawn(process.execPath, [SIM_SCRIPT, '--udp-target', `127.0.0.1:${port}`, '--personality', 'plane', '--ready-after-ms', '0', '--quiet'], { stdio: ['pipe', 'ignore', 'pipe'] });
    try {
      const hb = await gcs.waitFor('HEARTBEAT', () => true, 5000);
      assert.equal(hb.type, 1);
      assert.equal(await gcs.command(176, [1, 5]), 0);
    } finally {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      assert.equal(await exited, 0);
      gcs.close();
    }
  });
  await t.test('refuses bad options', async () => {
    const child = spawn(process.execPath, [SIM_SCRIPT, '--udp-target', '127.0.0.1:14550', '--personality', 'boat'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (b) => {
      stderr += b;
    });
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 1);
    assert.match(stderr, /unknown personality "boat"/);
  });
});

test('hostile input leaves the simulator answering', async () => {
  const { sim, gcs, stop } = await startPair();
  try {
    const junk = Buffer.alloc(600);
    for (let i = 0; i < junk.length; i++) junk[i] = (i * 131 + 7) & 0xff;
    gcs.socket.send(junk, gcs.peer.port, gcs.peer.address);
    // A start byte late in the junk holds back up to one frame's length of
    // what follows, as in any byte-wise parser; heartbeats carry us past it.
    for (let i = 0; i < 20; i++) gcs.message(mavlink.minimal.Heartbeat, { type: 6, autopilot: 8, mavlinkVersion: 3 });
    assert.equal(await gcs.command(176, [1, 4]), 0);
    const cases = [
      [common.SetPositionTargetLocalNed, { coordinateFrame: 1, typeMask: 1479, vx: NaN, vy: 1e30, vz: -1e30 }],
      [common.SetPositionTargetLocalNed, { coordinateFrame: 1, typeMask: 1479, vx: 1e30, vy: 0, vz: 0 }],
      [common.MissionItem, { seq: 0, command: 16, frame: 3, current: 2, x: NaN, y: 1e9, z: Infinity }],
      [common.ParamSet, { paramId: 'WPNAV_SPEED', paramValue: NaN, paramType: 9 }],
      [common.MissionCount, { count: 65535, missionType: 7 }],
      [common.MissionRequestInt, { seq: 65535, missionType: 0 }],
      [common.RcChannelsOverride, { chan1Raw: 65533, chan2Raw: 1 }],
    ];
    for (const [Clazz, fields] of cases) gcs.message(Clazz, fields);
    const modes = [
      { params: [NaN, NaN], result: 3 },
      { params: [1, 1e9], result: 4 },
      { params: [1, -3], result: 4 },
    ];
    for (const c of modes) assert.equal(await gcs.command(176, c.params), c.result, JSON.stringify(c.params));
    assert.equal(await gcs.command(183, [NaN, 70000]), 4);
    assert.equal(await gcs.command(179, [0, 0, 0, 0, NaN, NaN, NaN]), 4);
    await gcs.waitFor('HEARTBEAT', () => true, 1500);
    assert.ok(Number.isFinite(sim.state().lat) && Number.isFinite(sim.state().altitude));
    assert.equal(sim.params.get('WPNAV_SPEED'), 1000);
  } finally {
    await stop();
  }
});
