'use strict';
// The telemetry relay end to end: zk_mavlink asks the development cloud for a UDP relay, and a
// MAVLink ground station (node-mavlink) on the relay's "socket2" talks to the simulated
// autopilot through zk_comm's cloud link and zk_mavlink.

const { test } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const mavlink = require('node-mavlink');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { withCloud, sleep } = require('./lib/cloud_env');
const { Program, programPath, makeTempDir } = require('./lib/program');
const { freeUdpPort, flightModuleConfig } = require('./lib/module_peer');

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY, ...mavlink.ardupilotmega.REGISTRY };

// A ground-station program: one UDP socket, the message ids of every datagram it receives.
class GroundStation {
  constructor() {
    this.socket = dgram.createSocket('udp4');
    this.ids = [];
    this.seq = 0;
    this.socket.on('message', (bytes) => {
      if (bytes[0] === 0xfd && bytes.length >= 10) this.ids.push(bytes.readUIntLE(7, 3));
      else if (bytes[0] === 0xfe && bytes.length >= 6) this.ids.push(bytes[5]);
    });
  }

  bind() {
    return new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
  }

  send(port, clazz, fields) {
    const message = new clazz();
    Object.assign(message, fields);
    const bytes = new mavlink.MavLinkProtocolV2(250, 190).serialize(message, this.seq++ & 0xff);
    this.socket.send(bytes, port, '127.0.0.1');
  }

  heartbeat(port) {
    this.send(port, REGISTRY[0], { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 });
  }

  // Heartbeats every 500 ms, as a ground station sends them, until the autopilot hears one: the
  // relay forwards only once zk_mavlink's proxy has spoken to it, which can follow the relay
  // status by a moment.
  async reach(port, sim, timeoutMs = 10000) {
    sim.clearReceived();
    const heard = sim.waitForMessage('HEARTBEAT', (d, r) => r.sysid === 250, timeoutMs);
    this.heartbeat(port);
    const timer = setInterval(() => this.heartbeat(port), 500);
    try {
      await heard;
    } finally {
      clearInterval(timer);
    }
  }

  // Ids received during the next `ms` milliseconds.
  async listen(ms) {
    const start = this.ids.length;
    await sleep(ms);
    return this.ids.slice(start);
  }

  close() {
    this.socket.close();
  }
}

test('a ground station on the cloud relay: heartbeats until it speaks, its commands, pause, level and a fixed port', async () => {
  await withCloud({}, async (env) => {
    const gcs = await env.gcs();
    const dir = makeTempDir('zk-fcb-');
    const config = await flightModuleConfig(env.comm.target.port, {
      logger_enabled: undefined,
      udp_proxy_enabled: true,
      default_optimization_level: 0,
      message_timeouts: { 30: [0, 0, 1000, 1000] },
    });
    const fcbPort = config.fcb_connection_uri.port;
    fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
    const sim = new SimVehicle({ udpTarget: `127.0.0.1:${fcbPort}`, udpBind: '127.0.0.1:0', readyAfterMs: 0 });
    await sim.start();
    const program = new Program(programPath('zk_mavlink'), [], { cwd: dir });
    const station = new GroundStation();
    await station.bind();
    const unitMessages = (mt, check = () => true) =>
      gcs.messages.filter((m) => m.json && m.json.mt === mt && m.json.sd === env.partyId && check(m.json.ms || {}, m));
    const status = (check) => gcs.waitFor((m) => unitMessages(1071, check).includes(m), 20000, 'a relay status');
    const toUnit = (mt, ms) => gcs.send({ ty: 'i', tg: env.partyId, mt, ms });
    try {
      const relay = (await status((ms) => ms.en === true)).json.ms;
      assert.strictEqual(relay.z, false);
      // No fixed port configured: the relay picks one.
      assert.notStrictEqual(relay.p, 65535);
      const port = relay.p;

      // Nothing flows to a station the relay has not heard yet; once it speaks, the stream.
      await station.reach(port, sim);
      const stream = await station.listen(1500);
      assert.ok(stream.includes(0) && stream.includes(30), JSON.stringify([...new Set(stream)]));
      const attitudeAtZero = stream.filter((id) => id === 30).length;

      // Level 2 thins ATTITUDE to one a second.
      toUnit(1005, { C: 108, Act: 4, LVL: 2 });
      await sleep(300);
      station.heartbeat(port);
      const thinned = await station.listen(2000);
      assert.ok(thinned.filter((id) => id === 30).length <= 3 && attitudeAtZero > 3, `${attitudeAtZero} ${JSON.stringify(thinned)}`);

      // A command from the station reaches the autopilot unfiltered.
      const command = (number) => station.send(port, REGISTRY[76], { targetSystem: 1, targetComponent: 1, command: number, confirmation: 0, _param1: 0, _param2: 0, _param3: 0, _param4: 0, _param5: 0, _param6: 0, _param7: 0 });
      command(400);
      await sim.waitForMessage('COMMAND_LONG', (d, r) => r.sysid === 250 && d.command === 400, 5000);

      // Silent for 5 s: heartbeats only. The margin covers frames relayed just before the 5 s
      // that a loaded host delivers late.
      await sleep(6500);
      const silent = await station.listen(1500);
      assert.ok(silent.length > 0 && silent.every((id) => id === 0), JSON.stringify(silent));

      // Paused: nothing either way; resumed: both ways again. A command from the paused
      // station never arrives, not even before the ones it sends once resumed.
      toUnit(1005, { C: 108, Act: 5 });
      await sleep(300);
      sim.clearReceived();
      station.heartbeat(port);
      command(401);
      assert.deepStrictEqual(await station.listen(1500), []);
      toUnit(1005, { C: 108, Act: 3 });
      const resumed = sim.waitForMessage('COMMAND_LONG', (d, r) => r.sysid === 250 && d.command === 400, 10000);
      const resend = setInterval(() => command(400), 300);
      try {
        await resumed;
      } finally {
        clearInterval(resend);
      }
      assert.ok(!sim.received.some((r) => r.sysid === 250 && (r.name !== 'COMMAND_LONG' || r.data.command !== 400)));
      await station.reach(port, sim);
      assert.ok((await station.listen(1500)).some((id) => id !== 0));

      // 1071 answers to the group.
      const before = unitMessages(1071).length;
      toUnit(1005, { C: 1071 });
      await gcs.waitFor(() => unitMessages(1071).length > before, 5000, 'the relay status');
      assert.deepStrictEqual(unitMessages(1071).slice(-1)[0].json.ms, { en: true, z: false, a: '127.0.0.1', p: port, o: 2 });

      // A fixed port: stored, announced, and a new relay on it.
      const fixed = await freeUdpPort();
      toUnit(1005, { C: 506, P: fixed });
      await gcs.waitFor((m) => unitMessages(1008, (ms) => ms.DS === 'UDPProxy port update initiated.').includes(m), 5000, 'the port notice');
      await status((ms) => ms.en === true && ms.p === fixed);
      assert.strictEqual(JSON.parse(fs.readFileSync(path.join(dir, 'zk_mavlink.local'), 'utf8')).udp_proxy_fixed_port, fixed);
      await station.reach(fixed, sim);

      const exit = await program.stop('SIGINT', 10000);
      assert.deepStrictEqual(exit, { code: 0, signal: null });
    } catch (error) {
      error.message += `\nzk_mavlink:\n${program.output().slice(-3000)}`;
      throw error;
    } finally {
      station.close();
      await program.stop('SIGKILL');
      await sim.stop();
    }
  });
});
