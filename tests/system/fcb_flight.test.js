'use strict';
// zk_mavlink end to end: the development cloud with ground stations, zk_comm, zk_mavlink and
// the simulated autopilot over UDP, each a process or a peer of its own.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const mavlink = require('node-mavlink');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { connectParty } = require('../../tools/devcloud/devcloud');
const { withCloud, sleep } = require('./lib/cloud_env');
const { Program, programPath, programVersions, makeTempDir, stripAnsi } = require('./lib/program');
const { flightModuleConfig } = require('./lib/module_peer');

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY, ...mavlink.ardupilotmega.REGISTRY };
const WEAK_PASSWORD = 'weak-secret';

const fcbConfig = (overrides = {}) => flightModuleConfig(9, overrides);

function startFcb(config, dir = makeTempDir('zk-fcb-'), args = [], env = process.env) {
  const text = typeof config === 'string' ? config : JSON.stringify(config, null, 2);
  fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), text);
  return { dir, program: new Program(programPath('zk_mavlink'), args, { cwd: dir, env }) };
}

function logText(dir) {
  const logs = path.join(dir, 'logs');
  if (!fs.existsSync(logs)) return '';
  return fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
}

// Whole frames of a 6502 payload, split by node-mavlink; frames with a bad checksum counted.
async function splitFrames(bytes) {
  assert.ok(Buffer.isBuffer(bytes) && bytes.length > 0, 'a 6502 payload');
  const frames = [];
  let crcErrors = 0;
  const splitter = new mavlink.MavLinkPacketSplitter({}, { onCrcError: () => { crcErrors += 1; } });
  splitter.on('data', ({ buffer }) => frames.push(buffer));
  await new Promise((resolve, reject) => {
    splitter.on('end', resolve);
    splitter.on('error', reject);
    Readable.from([bytes]).pipe(splitter);
  });
  const ids = frames.map((f) => (f[0] === 0xfd ? f.readUIntLE(7, 3) : f[5]));
  return { frames, ids, crcErrors };
}

async function waitForFile(file, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!fs.existsSync(file)) {
    if (Date.now() > end) throw new Error(`${file} did not appear`);
    await sleep(50);
  }
}

function frame(clazz, fields, seq = 0) {
  const message = new clazz();
  Object.assign(message, fields);
  return new mavlink.MavLinkProtocolV2(250, 190).serialize(message, seq);
}

// A devcloud with zk_comm logged in, a full-control ground station ("gcs-1"), the simulated
// autopilot and zk_mavlink between them. zk_mavlink must end with status 0 on SIGINT.
async function withFlight(options, body) {
  const { personality = 'copter', serial = false, tcp = false, px4 = false, readyAfterMs = 0, runtimeDir = null, udpIp = '127.0.0.1' } = options;
  await withCloud({
    before: (cloud) => cloud.accounts.set('weak@test', { acc: 'weak@test', pwd: WEAK_PASSWORD, group: '1', per: 'G2', gcs: true, p: 0x100 }),
  }, async (env) => {
    const gcs = await env.gcs();
    const config = await fcbConfig({ s2s_udp_target_port: String(env.comm.target.port) });
    config.fcb_connection_uri.ip = udpIp;
    let socat = null;
    let link = { udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0' };
    if (serial) {
      const dir = makeTempDir('zk-fcb-pty-');
      const [simEnd, fcbEnd] = [path.join(dir, 'sim'), path.join(dir, 'fcb')];
      socat = new Program('socat', [`pty,raw,echo=0,link=${simEnd}`, `pty,raw,echo=0,link=${fcbEnd}`]);
      await waitForFile(fcbEnd);
      await waitForFile(simEnd);
      link = { serial: simEnd };
      config.fcb_connection_uri = { type: 'serial', port: fcbEnd, baudrate: 115200 };
    }
    if (tcp) link = { tcpListen: 0 };
    const sim = new SimVehicle({ ...link, readyAfterMs, personality, px4 });
    await sim.start();
    if (tcp) config.fcb_connection_uri = { type: 'tcp', ip: 'localhost', port: sim.tcpAddress().port };
    // The runtime directory systemd would give the service, where the armed state is kept.
    const fcb = startFcb(config, undefined, [], runtimeDir ? { ...process.env, RUNTIME_DIRECTORY: runtimeDir } : process.env);
    const unitMessages = (mt, check = () => true) =>
      gcs.messages.filter((m) => m.json && m.json.mt === mt && m.json.sd === env.partyId && check(m.json.ms || {}, m));
    const flight = {
      ...env,
      gcs,
      sim,
      fcb,
      unitMessages,
      toUnit: (party, mt, ms, payload) => party.send({ ty: 'i', tg: env.partyId, mt, ms }, payload),
      waitUnit: (mt, check, what, timeoutMs = 15000) =>
        gcs.waitFor((m) => unitMessages(mt, check).includes(m), timeoutMs, what),
      // A vehicle type is known once a heartbeat arrived, so the autopilot's port is known too.
      ready: () => flight.waitUnit(1004, (ms) => ms.FI === true && ms.VT > 0, 'a unit ID with the autopilot'),
      weakGcs: () => connectParty({ authPort: env.cloud.authPort, acc: 'weak@test', pwd: WEAK_PASSWORD, partyId: 'weak-1', ca: fs.readFileSync(env.certs.ca) }),
    };
    try {
      await fcb.program.waitForOutput('Communicator Server Found', 15000);
      await body(flight).catch((error) => {
        error.message += `\nzk_mavlink:\n${fcb.program.output().slice(-3000)}`;
        throw error;
      });
      const exit = await fcb.program.stop('SIGINT', 10000);
      assert.deepStrictEqual(exit, { code: 0, signal: null }, fcb.program.output());
      assert.match(fcb.program.output(), /TERMINATING AT USER REQUEST/);
    } finally {
      await fcb.program.stop('SIGKILL');
      await sim.stop();
      if (socat) await socat.stop('SIGTERM');
    }
  });
}

describe('flight module', { concurrency: true }, () => {
  test('a ground station arms, changes mode, takes off, flies to a point and lands', async (t) => {
    const runtimeDir = makeTempDir('zk-fcb-run-');
    const vehicleState = () => fs.readFileSync(path.join(runtimeDir, 'vehicle.state'), 'utf8');
    t.after(() => fs.rmSync(runtimeDir, { recursive: true, force: true }));
    await withFlight({ runtimeDir }, async (f) => {
      // The unit state reaches the cloud in the communicator's unit ID.
      await f.waitUnit(1004, (ms) => ms.VT === 2 && ms.FI === true, 'a copter unit ID');
      assert.strictEqual(vehicleState(), 'disarmed\n');
      await f.waitUnit(1008, (ms) => ms.DS === 'Parameters Loaded Successfully', 'the parameters notice');

      f.toUnit(f.gcs, 1010, { F: 9 });
      await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
      f.toUnit(f.gcs, 1030, { A: true });
      await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
      assert.strictEqual(vehicleState(), 'armed\n');
      assert.deepStrictEqual(fs.readdirSync(runtimeDir), ['vehicle.state']);
      f.toUnit(f.gcs, 1031, { a: 10 });
      await f.waitUnit(1004, (ms) => ms.FL === true, 'flying in the unit ID', 20000);

      f.toUnit(f.gcs, 1033, { a: -35.36, g: 149.165, l: 20 });
      const target = await f.waitUnit(1037, () => true, 'the guided target');
      assert.strictEqual(target.json.tg, 'gcs-1');
      assert.deepStrictEqual(target.json.ms, { T: -35.36, O: 149.165, A: 20000 });

      // Telemetry batches are valid MAVLink frames of the reported ids.
      const nav = await f.waitUnit(6502, (ms, m) => m.payload && m.payload.length > 0 &&
        m.payload[0] === 0xfd && m.payload.readUIntLE(7, 3) === 30, 'a navigation batch');
      const split = await splitFrames(nav.payload);
      assert.strictEqual(split.crcErrors, 0);
      assert.deepStrictEqual(split.ids, [30, 62, 74]);
      assert.strictEqual(nav.json.tg, '_GCS_');

      // The flight in progress is counted in milliseconds ("z").
      f.toUnit(f.gcs, 1032, {});
      await f.waitUnit(1004, (ms) => ms.FM === 12 && ms.z > 0, 'LAND and the flight time in the unit ID');
    });
  });

  test('the vehicle state file is gone while the heartbeats are lost, and back with them', async (t) => {
    const runtimeDir = makeTempDir('zk-fcb-run-');
    const statePath = path.join(runtimeDir, 'vehicle.state');
    t.after(() => fs.rmSync(runtimeDir, { recursive: true, force: true }));
    await withFlight({ runtimeDir }, async (f) => {
      await f.ready();
      await f.cloud.waitFor(() => fs.existsSync(statePath), 5000, 'the state file');
      assert.strictEqual(fs.readFileSync(statePath, 'utf8'), 'disarmed\n');
      f.sim.stopHeartbeats();
      try {
        // The other streams go on: only the heartbeats tell the state.
        await f.fcb.program.waitForOutput(`Vehicle state file ${statePath} removed: no heartbeat from the autopilot`, 10000);
        assert.ok(!fs.existsSync(statePath), 'the state file is still there');
      } finally {
        f.sim.resumeHeartbeats();
      }
      await f.cloud.waitFor(() => fs.existsSync(statePath), 5000, 'the state file with the heartbeats back');
      assert.strictEqual(fs.readFileSync(statePath, 'utf8'), 'disarmed\n');
    });
  });

  test('refused commands and permissions', async () => {
    // A runtime directory that cannot be written costs one warning line and nothing else.
    await withFlight({ runtimeDir: '/nonexistent/zk_mavlink' }, async (f) => {
      await f.ready();
      await f.fcb.program.waitForOutput('Vehicle state file /nonexistent/zk_mavlink/vehicle.state cannot be written', 5000);
      const weak = await f.weakGcs();
      try {
        f.toUnit(weak, 1030, { A: true });
        await f.fcb.program.waitForOutput('Arm: Permission Denied.', 5000);
        await sleep(500);
        assert.strictEqual(f.sim.state().armed, false);
      } finally {
        weak.close();
      }

      // Arming in LAND is refused by the autopilot: its COMMAND_ACK becomes a notice.
      f.toUnit(f.gcs, 1010, { F: 12 });
      await f.waitUnit(1004, (ms) => ms.FM === 12, 'LAND in the unit ID');
      f.toUnit(f.gcs, 1030, { A: true });
      const refused = await f.waitUnit(1008, (ms) => ms.IT === 7 && ms.NT === 3, 'a refused-arm notice');
      assert.strictEqual(refused.json.tg, '_GCS_');

      // Raw frames from a full-control station reach the autopilot; status texts do not. The
      // heartbeat after the text shows that the text has been handled.
      f.sim.clearReceived();
      const bytes = Buffer.concat([
        frame(REGISTRY[253], { severity: 6, text: 'from the ground' }),
        frame(REGISTRY[0], { type: 6, autopilot: 8 }, 1),
      ]);
      f.toUnit(f.gcs, 6502, null, bytes);
      await f.sim.waitForMessage('HEARTBEAT', (d) => d.type === 6, 5000);
      assert.ok(!f.sim.received.some((m) => m.name === 'STATUSTEXT' && m.sysid === 250));
      assert.strictEqual(f.fcb.program.output().split('Vehicle state file').length, 2, 'one warning');
    });
  });

  // With the autopilot's heartbeats held back, only its answers to the commands can bring the
  // new mode and the arming into the unit ID.
  for (const { name, px4, mode } of [{ name: 'ArduPilot', px4: false, mode: 9 }, { name: 'PX4', px4: true, mode: 204 }]) {
    test(`${name}: an accepted mode change and arming are in the unit ID before the next heartbeat`, async () => {
      await withFlight({ px4 }, async (f) => {
        await f.ready();
        f.sim.stopHeartbeats();
        try {
          f.toUnit(f.gcs, 1010, { F: mode });
          await f.waitUnit(1004, (ms) => ms.FM === mode, 'the new mode without a heartbeat', 2500);
          f.toUnit(f.gcs, 1030, { A: true });
          await f.waitUnit(1004, (ms) => ms.FM === mode && ms.AR === true, 'armed without a heartbeat', 2500);
        } finally {
          f.sim.resumeHeartbeats();
        }
        assert.strictEqual(f.sim.state().armed, true);
      });
    });
  }

  test('PX4: take-off above sea level, refused before a home is known; integer parameters as numbers', async () => {
    await withFlight({ px4: true, readyAfterMs: 8000 }, async (f) => {
      await f.ready();
      assert.strictEqual(f.sim.state().home, null, 'the test must start before the position estimate');
      f.toUnit(f.gcs, 1031, { a: 10 });
      const refused = await f.waitUnit(1008, (ms) => /^Take-off refused/.test(ms.DS), 'the refused take-off');
      assert.strictEqual(refused.json.ms.NT, 3);
      assert.ok(!f.sim.receivedOf('COMMAND_LONG').some((m) => m.data.command === 22));

      // A ground station writes RC_MAP_ROLL = 4 in the C-cast form and reads it back as 4.
      await f.waitUnit(1008, (ms) => ms.DS === 'Parameters Loaded Successfully', 'the parameters notice', 20000);
      const write = new REGISTRY[23]();
      Object.assign(write, { targetSystem: 1, targetComponent: 1, paramId: 'RC_MAP_ROLL', paramValue: 4, paramType: 6 });
      const reports = f.unitMessages(6502).length;
      f.toUnit(f.gcs, 6502, null, new mavlink.MavLinkProtocolV2(250, 190).serialize(write, 0));
      await f.cloud.waitFor(() => f.sim.params.get('RC_MAP_ROLL') === 4, 5000, 'RC_MAP_ROLL 4 at the autopilot');
      // The change comes as one PARAM_VALUE frame: value at payload offset 0, name at 8.
      const paramValue = (frame) => ({ value: frame.readFloatLE(10), id: frame.toString('latin1', 18, 34).replace(/\0.*$/, '') });
      const report = await f.cloud.waitFor(() => f.unitMessages(6502).slice(reports)
        .filter((m) => m.payload && m.payload[0] === 0xfd && m.payload.readUIntLE(7, 3) === 22)
        .map((m) => paramValue(m.payload))
        .find((p) => p.id === 'RC_MAP_ROLL'), 5000, 'the changed RC_MAP_ROLL reported');
      assert.strictEqual(report.value, 4);

      // Once the estimate has a home, take-off goes to home + 10 m above sea level.
      await f.cloud.waitFor(() => f.sim.state().home, 15000, 'a home at the autopilot');
      const homeAltitude = f.sim.state().home.alt;
      f.toUnit(f.gcs, 1030, { A: true });
      await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
      f.toUnit(f.gcs, 1031, { a: 10 });
      const takeoff = await f.sim.waitForMessage('COMMAND_LONG', (d) => d.command === 22, 5000);
      assert.ok(Math.abs(takeoff.data._param7 - (homeAltitude + 10)) < 0.01, String(takeoff.data._param7));
      await f.cloud.waitFor(() => f.sim.state().relativeAltitude > 8, 20000, 'the climb to 10 m');
    });
  });

  test('over TCP: start-up, commands, and a server that goes away and comes back', async () => {
    await withFlight({ tcp: true }, async (f) => {
      await f.waitUnit(1008, (ms) => ms.DS === 'Parameters Loaded Successfully', 'the parameters notice', 20000);
      const output = f.fcb.program.output();
      assert.match(output, /TCP Connection Initializing/);
      assert.match(output, /connectTCP on localhost port \d+/);
      assert.match(output, /Mavlink Connected/);
      f.toUnit(f.gcs, 1010, { F: 9 });
      await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');

      f.sim.stopTcpServer();
      await f.waitUnit(1004, (ms) => ms.TP === 0, 'the lost autopilot in the unit ID', 20000);
      await f.sim.resumeTcpServer();
      const lost = f.unitMessages(1004).length;
      await f.gcs.waitFor((m) => f.unitMessages(1004).slice(lost).includes(m) && m.json.ms.TP === 4, 25000, 'the autopilot back in the unit ID');
      const text = f.fcb.program.output();
      assert.strictEqual((text.match(/TCP link to localhost:\d+ is down: /g) || []).length, 1, text);
      assert.strictEqual((text.match(/TCP link to localhost:\d+ is back/g) || []).length, 1, text);

      f.sim.clearReceived();
      f.toUnit(f.gcs, 1040, { a: 5, b: true, c: -1, d: false });
      await f.sim.waitForMessage('COMMAND_LONG', (d) => d.command === 178, 5000);
    });
  });

  test('parameter list in batches, mission download pages and the home location', async () => {
    await withFlight({}, async (f) => {
      await f.waitUnit(1008, (ms) => ms.DS === 'Parameters Loaded Successfully', 'the parameters notice', 20000);
      const before = f.unitMessages(6502).length;
      f.toUnit(f.gcs, 1005, { C: 505 });
      await f.gcs.waitFor(() => f.unitMessages(6502).filter((m) => m.json.tg === 'gcs-1').length > 3, 15000, 'parameter batches');
      await sleep(1000);
      const batches = f.unitMessages(6502).slice(before).filter((m) => m.json.tg === 'gcs-1');
      // Every batch stays binary, whatever its last checksum bytes are, and no parameter is lost.
      assert.ok(batches.every((m) => m.kind === 'binary'), 'a parameter batch arrived as text');
      let count = 0;
      for (const [i, batch] of batches.entries()) {
        const split = await splitFrames(batch.payload);
        assert.strictEqual(split.crcErrors, 0);
        assert.ok(split.ids.every((id) => id === 22));
        if (i < batches.length - 1) assert.ok(batch.payload.length > 500 && batch.payload.length < 600, String(batch.payload.length));
        count += split.ids.length;
      }
      assert.strictEqual(count, f.sim.params.count);

      f.toUnit(f.gcs, 1005, { C: 1022 });
      const home = await f.waitUnit(1022, (ms, m) => m.json.tg === 'gcs-1', 'the home location');
      assert.ok(Math.abs(home.json.ms.T - f.sim.state().home.lat) < 1e-4, JSON.stringify(home.json.ms));

      f.toUnit(f.gcs, 1005, { C: 501 });
      const pages = await f.waitUnit(1027, () => true, 'a waypoint list');
      assert.ok(Number.isInteger(pages.json.ms.n));
    });
  });

  test('commands become MAVLink at the autopilot and swarm changes reach the unit state', async () => {
    await withFlight({}, async (f) => {
      await f.ready();
      const longCommand = (command, check = () => true) => (m) =>
        (m.name === 'COMMAND_LONG' || m.name === 'COMMAND_INT') && m.data.command === command && check(m.data);
      const rows = [
        [6001, { n: 9, v: 0 }, longCommand(183, (d) => d._param1 === 9 && d._param2 === 1000)],
        [6001, { n: 9, v: 9999 }, longCommand(183, (d) => d._param2 === 2000)],
        [6001, { n: 9, v: 1500 }, longCommand(183, (d) => d._param2 === 1500)],
        [1040, { a: 5, b: true, c: -1, d: false }, longCommand(178, (d) => d._param1 === 1 && d._param2 === 5)],
        [1035, { A: 90, R: 10, C: true, L: false }, longCommand(115, (d) => d._param1 === 90)],
        [1048, { T: -35.5, O: 149.25, A: 0 }, longCommand(179)],
        [1005, { C: 504, n: 1 }, (m) => m.name === 'MISSION_SET_CURRENT' && m.data.seq === 1],
        [1005, { C: 502 }, (m) => m.name === 'MISSION_CLEAR_ALL'],
      ];
      for (const [mt, ms, check] of rows) {
        f.sim.clearReceived();
        f.toUnit(f.gcs, mt, ms);
        await f.gcs.waitFor(() => f.sim.received.find(check), 5000, `${mt} ${JSON.stringify(ms)} at the autopilot`);
      }

      const tasks = f.fromUnit((j) => j.mt === 9001).length;
      f.toUnit(f.gcs, 1005, { C: 9001 });
      await f.cloud.waitFor(() => f.fromUnit((j) => j.mt === 9001).length > tasks, 5000, 'a task reload');

      f.toUnit(f.gcs, 1056, { a: 3, b: f.partyId });
      f.toUnit(f.gcs, 1054, { a: 2, c: f.partyId, b: 'leader-1' });
      await f.waitUnit(1004, (ms) => ms.o === 3 && ms.q === 'leader-1', 'the swarm in the unit ID', 15000);
    });
  });

  test('autopilot events: refused pre-arm, lost and resumed heartbeats, a reboot', async () => {
    await withFlight({}, async (f) => {
      await f.ready();
      f.sim.setFaults({ prearmFailure: 'PreArm: Compass not calibrated' });
      f.toUnit(f.gcs, 1030, { A: true });
      const text = await f.waitUnit(1008, (ms) => /Compass not calibrated/.test(ms.DS), 'the pre-arm text');
      assert.strictEqual(text.json.ms.IT, 7);
      f.sim.setFaults({ prearmFailure: null });

      // "TP" follows the heartbeats, checked every 5 s.
      await f.waitUnit(1004, (ms) => ms.TP === 4, 'heartbeats in the unit ID', 15000);
      f.sim.stopHeartbeats();
      await f.waitUnit(1004, (ms) => ms.TP === 0, 'the lost autopilot in the unit ID', 15000);
      const lost = f.unitMessages(1004).length;
      f.sim.resumeHeartbeats();
      await f.gcs.waitFor(() => f.unitMessages(1004).slice(lost).find((m) => m.json.ms.TP === 4), 15000, 'the autopilot back');

      f.sim.reboot({ downMs: 300 });
      await f.waitUnit(1008, (ms) => ms.DS === 'FCB board has been restarted' && ms.NT === 3, 'the restart notice', 15000);
    });
  });

  test('a plane over a serial line changes mode', async () => {
    await withFlight({ personality: 'plane', serial: true }, async (f) => {
      await f.waitUnit(1004, (ms) => ms.VT === 3 && ms.FI === true, 'a plane unit ID');
      f.toUnit(f.gcs, 1010, { F: 14 });
      await f.waitUnit(1004, (ms) => ms.FM === 14, 'FBWA in the unit ID');
      f.toUnit(f.gcs, 1010, { F: 2 });
      await f.waitUnit(1004, (ms) => ms.FM === 2, 'RTL in the unit ID');
    });
  });

  test('an autopilot link bound to every address answers the first datagram without error lines', async () => {
    await withFlight({ udpIp: '0.0.0.0' }, async (f) => {
      await f.ready();
      f.toUnit(f.gcs, 1010, { F: 9 });
      await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
      const console = f.fcb.program.output();
      assert.doesNotMatch(console, /ERROR|Got packet from|Could not write/);
      assert.ok((console.match(/dropped until its first datagram/g) || []).length <= 1, console);
    });
  });

  test('a cloud drop reaches the module as an offline alert', async () => {
    await withFlight({}, async (f) => {
      await f.ready();
      f.cloud.dropConnection(f.partyId);
      await f.cloud.waitFor(() => /Alert: Vantorix is Offline/.test(logText(f.fcb.dir)), 20000, 'the offline alert');
      assert.match(logText(f.fcb.dir), /Communicator Server Connection Status: SOCKET_STATUS_/);
    });
  });
});

describe('flight module start-up', { concurrency: true }, () => {
  // Runs zk_mavlink to its end; waits for its output streams to close, not only for its exit.
  const run = async (args, config, dir) => {
    const workDir = dir || makeTempDir('zk-fcb-');
    if (config) fs.writeFileSync(path.join(workDir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
    const program = new Program(programPath('zk_mavlink'), args, { cwd: workDir });
    const closed = new Promise((resolve) => program.child.on('close', resolve));
    const timer = setTimeout(() => program.child.kill('SIGKILL'), 15000);
    const exit = await program.exited;
    await closed;
    clearTimeout(timer);
    return { ...exit, stdout: stripAnsi(program.stdout), output: program.output() };
  };

  test('options', async () => {
    const only = await run(['-o']);
    const version = programVersions().mavlink;
    assert.deepStrictEqual([only.code, only.stdout], [0, `${version}\n`]);
    const banner = await run(['-v']);
    assert.deepStrictEqual([banner.code, banner.stdout], [0, `\nVantorix FCB Module version ${version}\n`]);
    for (const args of [['-x'], ['-c']]) {
      const bad = await run(args);
      assert.deepStrictEqual([bad.code, bad.stdout], [1, "Unknown option '?'\n"], args.join(' '));
    }
    const help = await run(['-h']);
    assert.strictEqual(help.code, 0);
    assert.match(help.stdout, /--bconfig: {10}name and path of configuration file\. default \[\.\/zk_mavlink\.config\.module\.local\]/);
  });

  test('an unusable autopilot link description stops the start with status 1', async () => {
    const cases = [
      [{ fcb_connection_uri: undefined }, /"fcb_connection_uri" must be an object/],
      [{ fcb_connection_uri: { type: 7 } }, /"fcb_connection_uri"\."type" must be a string/],
      [{ fcb_connection_uri: { type: 'udp', ip: '127.0.0.1', port: '14550' } }, /"fcb_connection_uri"\."port"/],
      [{ fcb_connection_uri: { type: 'Serial', port: '/dev/null' } }, /"fcb_connection_uri"\."baudrate"/],
      [{ fcb_connection_uri: { type: 'tcp', port: 5760 } }, /"fcb_connection_uri"\."ip" must be a string/],
      [{ fcb_connection_uri: { type: 'TCP', ip: 'localhost', port: 0 } }, /"fcb_connection_uri"\."port" must be a TCP port number/],
      [{ fcb_connection_uri: { type: 'can' } }, /Connection to FCB is not in \(serial, udp, tcp\)/],
    ];
    for (const [overrides, pattern] of cases) {
      const result = await run([], await fcbConfig({ logger_enabled: false, ...overrides }));
      assert.strictEqual(result.code, 1, result.output);
      assert.match(result.output, pattern);
    }
  });

  test('an autopilot UDP port that cannot be bound ends the start with status 255', async () => {
    const config = await fcbConfig({ logger_enabled: false });
    const taken = require('node:dgram').createSocket('udp4');
    await new Promise((resolve) => taken.bind(config.fcb_connection_uri.port, '127.0.0.1', resolve));
    try {
      const result = await run([], config);
      assert.strictEqual(result.code, 255, result.output);
      assert.match(result.output, /Cannot open the autopilot link/);
    } finally {
      taken.close();
    }
  });

  test('module key kept across starts; SIGINT shuts down cleanly and SIGTERM at once', async () => {
    const config = await fcbConfig({ logger_enabled: false });
    const first = startFcb(config);
    await first.program.waitForOutput('UDP Connection Initializing');
    await sleep(300);
    const exit = await first.program.stop('SIGINT', 5000);
    assert.deepStrictEqual(exit, { code: 0, signal: null });
    assert.match(first.program.output(), /TERMINATING AT USER REQUEST/);
    const local = JSON.parse(fs.readFileSync(path.join(first.dir, 'zk_mavlink.local'), 'utf8'));
    assert.match(local.module_key, /^\d{16}$/);

    const second = startFcb(config, first.dir);
    await second.program.waitForOutput('UDP Connection Initializing');
    await sleep(300);
    const term = await second.program.stop('SIGTERM', 5000);
    assert.deepStrictEqual(term, { code: null, signal: 'SIGTERM' });
    assert.doesNotMatch(second.program.output(), /TERMINATING AT USER REQUEST/);
    assert.deepStrictEqual(JSON.parse(fs.readFileSync(path.join(first.dir, 'zk_mavlink.local'), 'utf8')), local);
  });
});
