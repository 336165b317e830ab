'use strict';
// The whole flight chain for system tests: the development cloud with a ground station
// ("gcs-1", full control), zk_comm, zk_mavlink and the simulated autopilot over UDP or over a
// socat pty pair that can be unplugged and plugged in again; optionally a MAVLink ground
// station on the cloud's telemetry relay that sees every frame zk_mavlink relays.

const assert = require('node:assert');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const mavlink = require('node-mavlink');
const { SimVehicle } = require('../../../tools/simvehicle/simvehicle');
const { withCloud, sleep } = require('./cloud_env');
const { Program, programPath, makeTempDir, stripAnsi } = require('./program');
const { flightModuleConfig } = require('./module_peer');

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY, ...mavlink.ardupilotmega.REGISTRY };

async function waitForFile(file, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!fs.existsSync(file)) {
    if (Date.now() > end) throw new Error(`${file} did not appear`);
    await sleep(50);
  }
}

// Whole MAVLink frames in `bytes`: {msgid, sysid, seq, payload} each; stray bytes skipped.
function framesOf(bytes) {
  const frames = [];
  let at = 0;
  while (at < bytes.length) {
    const v2 = bytes[at] === 0xfd;
    if (!v2 && bytes[at] !== 0xfe) {
      at += 1;
      continue;
    }
    const header = v2 ? 10 : 6;
    if (at + header > bytes.length) break;
    const length = bytes[at + 1];
    const signed = v2 && (bytes[at + 2] & 1) ? 13 : 0;
    const end = at + header + length + 2 + signed;
    if (end > bytes.length) break;
    frames.push({
      msgid: v2 ? bytes.readUIntLE(at + 7, 3) : bytes[at + 5],
      sysid: bytes[at + (v2 ? 5 : 3)],
      seq: bytes[at + (v2 ? 4 : 2)],
      payload: bytes.subarray(at + header, at + header + length),
    });
    at = end;
  }
  return frames;
}

const nameOf = (msgid) => (REGISTRY[msgid] ? REGISTRY[msgid].MSG_NAME : `MSG${msgid}`);

// A ground-station program on the relay: keeps the full stream coming with a heartbeat a
// second and keeps every frame it receives.
class RelayStation {
  constructor() {
    this.socket = dgram.createSocket('udp4');
    this.frames = [];
    this.seq = 0;
    this.timer = null;
    this.socket.on('message', (bytes) => {
      for (const frame of framesOf(bytes)) this.frames.push({ ...frame, time: Date.now() });
    });
  }

  async start(port) {
    await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
    this.port = port;
    this.heartbeat();
    this.timer = setInterval(() => this.heartbeat(), 1000);
  }

  heartbeat() {
    const message = new REGISTRY[0]();
    Object.assign(message, { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 });
    const bytes = new mavlink.MavLinkProtocolV2(250, 190).serialize(message, this.seq++ & 0xff);
    this.socket.send(bytes, this.port, '127.0.0.1');
  }

  close() {
    clearInterval(this.timer);
    this.socket.close();
  }
}

// A pty pair made by socat; `unplug` ends socat (both device paths go), `plug` makes the pair
// again at the same paths.
class PtyPair {
  constructor() {
    const dir = makeTempDir('zk-fcb-pty-');
    this.simEnd = path.join(dir, 'sim');
    this.fcbEnd = path.join(dir, 'fcb');
    this.socat = null;
  }

  async plug() {
    this.socat = new Program('socat', [`pty,raw,echo=0,link=${this.simEnd}`, `pty,raw,echo=0,link=${this.fcbEnd}`]);
    await waitForFile(this.fcbEnd);
    await waitForFile(this.simEnd);
  }

  async unplug() {
    if (!this.socat) return;
    await this.socat.stop('SIGTERM');
    this.socat = null;
    for (const end of [this.simEnd, this.fcbEnd]) fs.rmSync(end, { force: true });
  }
}

// Runs `body(f)` with the chain started and the autopilot seen by the cloud; zk_mavlink must
// end with status 0 on SIGINT. Options: `serial` (a pty instead of UDP), `tcp` (the simulator
// as a TCP server instead of UDP), `relay` (a station on
// the telemetry relay, `f.station`), `sim` (simulator options), `faults` (simulator faults from
// its start), `config` (zk_mavlink keys), `env` (zk_mavlink's environment), `cloud` (options
// of withCloud).
async function withFlight(options, body) {
  const { serial = false, tcp = false, relay = false, sim: simOptions = {}, faults = {}, config: overrides = {}, env: fcbEnv, cloud = {} } = options;
  await withCloud(cloud, async (env) => {
    const gcs = await env.gcs();
    const dir = makeTempDir('zk-fcb-');
    const config = await flightModuleConfig(env.comm.target.port, {
      ...(relay ? { udp_proxy_enabled: true, default_optimization_level: 0 } : {}),
      ...overrides,
    });
    let link = { udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0' };
    const pty = serial ? new PtyPair() : null;
    if (pty) {
      await pty.plug();
      link = { serial: pty.simEnd };
      config.fcb_connection_uri = { type: 'serial', port: pty.fcbEnd, baudrate: 115200 };
    }
    const writeConfig = (changes) =>
      fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify({ ...config, ...changes }, null, 2));
    if (tcp) link = { tcpListen: 0 };
    const sim = new SimVehicle({ ...link, readyAfterMs: 0, ...simOptions });
    sim.setFaults(faults);
    await sim.start();
    if (tcp) config.fcb_connection_uri = { type: 'tcp', ip: '127.0.0.1', port: sim.tcpAddress().port };
    writeConfig({});
    const program = new Program(programPath('zk_mavlink'), [], { cwd: dir, env: fcbEnv });
    const station = relay ? new RelayStation() : null;
    const unitMessages = (mt, check = () => true) =>
      gcs.messages.filter((m) => m.json && m.json.mt === mt && m.json.sd === env.partyId && check(m.json.ms || {}, m));
    const f = {
      ...env,
      gcs,
      sim,
      program,
      dir,
      pty,
      station,
      // Rewrites zk_mavlink's configuration with `changes` over the keys it started with.
      writeConfig,
      unitMessages,
      toUnit: (mt, ms) => gcs.send({ ty: 'i', tg: env.partyId, mt, ms }),
      waitUnit: (mt, check, what, timeoutMs = 15000) =>
        gcs.waitFor((m) => unitMessages(mt, check).includes(m), timeoutMs, what),
      // The next matching message of type `mt` from the unit after the first `since` of that type.
      waitUnitAfter: (since, mt, check, what, timeoutMs = 15000) =>
        gcs.waitFor((m) => unitMessages(mt).slice(since).filter((u) => check(u.json.ms || {}, u)).includes(m), timeoutMs, what),
      notices: (text) => unitMessages(1008, (ms) => ms.DS === text),
      received: (name, check = () => true) => sim.received.filter((r) => r.name === name && check(r.data, r)),
      modeRequests: (custom) => f.received('COMMAND_LONG', (d) => d.command === 176 && d._param2 === custom),
      // GUIDED, armed and a take-off to `altitude` m, each seen in the unit ID.
      guidedTakeOff: async (altitude) => {
        f.toUnit(1010, { F: 9 });
        await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
        f.toUnit(1030, { A: true });
        await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
        f.toUnit(1031, { a: altitude });
        await f.waitUnit(1004, (ms) => ms.FL === true, 'flying in the unit ID', 20000);
      },
      parametersLoaded: () => f.waitUnit(1008, (ms) => ms.DS === 'Parameters Loaded Successfully', 'the parameters notice', 30000),
    };
    try {
      await program.waitForOutput('Communicator Server Found', 15000);
      await f.waitUnit(1004, (ms) => ms.FI === true && ms.VT > 0, 'a unit ID with the autopilot', 20000);
      if (station) {
        const status = await f.waitUnit(1071, (ms) => ms.en === true, 'the relay status', 20000);
        await station.start(status.json.ms.p);
      }
      await body(f).catch((error) => {
        error.message += `\nzk_mavlink:\n${program.output().slice(-3000)}`;
        throw error;
      });
      const [stdoutAtStop, stderrAtStop] = [program.stdout.length, program.stderr.length];
      const exit = await program.stop('SIGINT', 10000);
      assert.deepStrictEqual(exit, { code: 0, signal: null }, program.output().slice(-3000));
      // A normal stop prints no error.
      const shutdown = stripAnsi(program.stdout.slice(stdoutAtStop) + program.stderr.slice(stderrAtStop));
      assert.doesNotMatch(shutdown, /ERROR/i, shutdown);
    } finally {
      if (station) station.close();
      await program.stop('SIGKILL');
      await sim.stop();
      if (pty) await pty.unplug();
    }
  });
}

module.exports = { withFlight, framesOf, nameOf, REGISTRY };
