'use strict';
// The MAVLink SDK (through its test driver) against the simulated autopilot, over UDP, over
// socat ptys and over TCP: connection, stream requests, vehicle events, parameters, missions,
// device search, a serial device and a TCP server that go away and come back.

const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { freeUdpPort, freeTcpPort } = require('./lib/ports');
const { makeTempDir } = require('./lib/program');

const ANSI = /\x1b\[[0-9;]*m/g;
const STREAMS_IN_ORDER = [0, 4, 1, 3, 2, 10, 11, 12];

function driverPath() {
  const build = path.resolve(process.env.ZK_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
  return path.join(build, 'tests', 'unit', 'sdk', 'sdk_driver');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));


const count = (text, pattern) => (text.match(pattern) || []).length;

// The driver process: "@" lines are its events and answers.
class Driver {
  constructor(args) {
    this.output = '';
    this.partial = '';
    this.lines = [];
    this.child = spawn(driverPath(), args);
    this.child.stdout.on('data', (d) => this.take(d));
    this.child.stderr.on('data', (d) => { this.output += d.toString('utf8'); });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  take(data) {
    const text = data.toString('utf8').replace(ANSI, '');
    this.output += text;
    const lines = (this.partial + text).split('\n');
    this.partial = lines.pop();
    for (const line of lines) if (line.startsWith('@')) this.lines.push(line.slice(1));
  }

  events() {
    return this.lines;
  }

  send(command) {
    this.child.stdin.write(`${command}\n`);
  }

  async waitFor(matcher, timeoutMs = 10000, from = 0) {
    const test = typeof matcher === 'string' ? (l) => l === matcher : (l) => matcher.test(l);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.events().slice(from).find(test);
      if (found !== undefined) return found;
      if (Date.now() > deadline) {
        throw new Error(`no "${matcher}" within ${timeoutMs} ms; driver said:\n${this.output.slice(-3000)}`);
      }
      await sleep(20);
    }
  }

  // Sends `command` until `matcher` shows up: the autopilot refuses some commands until its
  // position estimate is ready.
  async retry(command, matcher, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const from = this.events().length;
      this.send(command);
      try {
        return await this.waitFor(matcher, 700, from);
      } catch (err) {
        if (Date.now() > deadline) throw err;
      }
    }
  }

  async ask(command, matcher) {
    const from = this.events().length;
    this.send(command);
    return this.waitFor(matcher, 5000, from);
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.send('quit');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// The simulator on UDP, sending to the driver's port, with the driver bound to `bindAddress`.
async function udpPair(t, { faults = {}, bindAddress = '127.0.0.1', simOptions = {} } = {}) {
  const port = await freeUdpPort();
  const driver = new Driver(['udp', bindAddress, String(port)]);
  await driver.waitFor('started').catch(async (error) => {
    await driver.stop();
    throw error;
  });
  const sim = new SimVehicle({ udpTarget: `127.0.0.1:${port}`, udpBind: '127.0.0.1:0', readyAfterMs: 200, ...simOptions });
  sim.setFaults(faults);
  await sim.start();
  t.after(async () => {
    await driver.stop();
    await sim.stop();
  });
  return { driver, sim };
}

// A socat pty pair: `driverLink` for the SDK, `simLink` for the simulator.
class PtyPair {
  constructor(driverLink, simLink) {
    this.driverLink = driverLink;
    this.simLink = simLink;
  }

  async start() {
    this.process = spawn('socat', ['-d', '-d', `pty,raw,echo=0,link=${this.driverLink}`, `pty,raw,echo=0,link=${this.simLink}`]);
    this.log = '';
    this.process.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
    const deadline = Date.now() + 5000;
    while (!(fs.existsSync(this.driverLink) && fs.existsSync(this.simLink))) {
      if (Date.now() > deadline) throw new Error('socat made no ptys');
      await sleep(20);
    }
  }

  async stop() {
    if (this.process && this.process.exitCode === null) {
      this.process.kill('SIGTERM');
      await this.exited;
    }
  }
}

const haveDriver = fs.existsSync(driverPath());
const haveSocat = spawnSync('socat', ['-V']).status === 0;

test('SDK over UDP', { skip: !haveDriver && `no ${driverPath()}` }, async (t) => {
  await t.test('first heartbeat, the eight stream requests in order, and the peer learned from the first datagram of a wildcard bind', async (t) => {
    const { driver, sim } = await udpPair(t, { bindAddress: '0.0.0.0' });
    await driver.waitFor('OnHeartBeat_First 3');
    await driver.waitFor('OnModeChanges 0 2 3');
    // The first datagram gives the autopilot's address and port: nothing to complain about.
    assert.doesNotMatch(driver.output, /Got packet from|Sending before first packet|Could not write/);
    assert.ok((driver.output.match(/dropped until its first datagram/g) || []).length <= 1, driver.output);
    await sim.waitForMessage('REQUEST_DATA_STREAM', (d) => d.reqStreamId === 12);
    const requests = sim.receivedOf('REQUEST_DATA_STREAM').slice(0, 8);
    assert.deepStrictEqual(requests.map((r) => r.data.reqStreamId), STREAMS_IN_ORDER);
    assert.ok(requests.every((r) => r.data.reqMessageRate === 4 && r.data.startStop === 1));
    assert.strictEqual(driver.events().filter((e) => e === 'OnConnected 1').length, 1);
  });

  await t.test('mode, armed and flying events follow the autopilot', async (t) => {
    const { driver } = await udpPair(t);
    await driver.waitFor('OnHeartBeat_First 3');
    await driver.retry('mode 4', 'OnModeChanges 4 2 3');
    await driver.retry('arm', 'OnArmed 1');
    await driver.retry('takeoff 10', 'OnACK 22 0');
    await driver.waitFor('OnFlying 1');
    await driver.retry('mode 9', 'OnModeChanges 9 2 3');
    await driver.waitFor('OnFlying 0', 30000);
  });

  await t.test('parameters lost from the list are fetched by index', async (t) => {
    const probe = new SimVehicle({});
    const count = probe.params.count;
    const lost = [5, 17, count - 1];
    const { driver, sim } = await udpPair(t, { faults: { dropParamIndices: lost } });
    await driver.waitFor('OnParamReceivedCompleted', 30000);
    assert.strictEqual(await driver.ask('params', /^params /), `params ${count} 1`);
    const reads = sim.receivedOf('PARAM_REQUEST_READ').map((r) => r.data.paramIndex);
    assert.ok(reads.includes(5) && reads.includes(count - 1), `read by index: ${reads.slice(0, 10)}`);
    assert.ok(!reads.includes(4), 'nothing before the first gap is asked again');
    assert.match(await driver.ask('param RCMAP_YAW', /^param RCMAP_YAW/), /^param RCMAP_YAW 4 \d+$/);
  });

  await t.test('mission upload, then download', async (t) => {
    const { driver, sim } = await udpPair(t);
    await driver.waitFor('OnHeartBeat_First 3');
    await sleep(500);
    driver.send('upload 3');
    await driver.waitFor('OnMissionSaveFinished 0');
    await driver.waitFor('OnMissionACK 0');
    assert.strictEqual(sim.missionItems().length, 3);
    assert.deepStrictEqual(sim.receivedOf('MISSION_ITEM_INT').map((r) => r.data.seq), [0, 1, 2]);

    const from = driver.events().length;
    driver.send('download');
    await driver.waitFor('OnWayPointsLoadingCompleted', 10000, from);
    const received = driver.events().slice(from).filter((e) => e.startsWith('OnWayPointReceived'));
    assert.deepStrictEqual(received, ['OnWayPointReceived 0', 'OnWayPointReceived 1', 'OnWayPointReceived 2']);
    const ack = await sim.waitForMessage('MISSION_ACK');
    assert.strictEqual(ack.data.type, 0);
  });

  await t.test('frames batched in one datagram, split across datagrams or among garbage all arrive', async (t) => {
    for (const faults of [{ batchFrames: 3 }, { splitFrames: 3 }, { garbage: true, batchFrames: 2 }]) {
      await t.test(JSON.stringify(faults), async (t) => {
        const { driver, sim } = await udpPair(t, { faults });
        await driver.waitFor('OnParamReceivedCompleted', 30000);
        assert.strictEqual(await driver.ask('params', /^params /), `params ${sim.params.count} 1`);
      });
    }
  });

  await t.test('PX4: take-off in the PX4 form above sea level, flying from the extended system state', async (t) => {
    const { driver, sim } = await udpPair(t, { simOptions: { px4: true } });
    await driver.waitFor('OnHeartBeat_First 12');
    await driver.retry('arm', 'OnArmed 1');
    await driver.retry('takeoff 10', 'OnACK 22 0');
    const takeoff = sim.receivedOf('COMMAND_LONG').filter((r) => r.data.command === 22).pop();
    assert.strictEqual(takeoff.data._param1, -1);
    assert.ok(Number.isNaN(takeoff.data._param4));
    assert.ok(Math.abs(takeoff.data._param7 - (sim.state().home.alt + 10)) < 0.01, String(takeoff.data._param7));
    await driver.waitFor('OnFlying 1');
    // Byte-wise integers read as numbers once AUTOPILOT_VERSION told the encoding.
    await driver.waitFor('OnParamReceivedCompleted', 30000);
    assert.match(await driver.ask('param SYS_AUTOSTART', /^param SYS_AUTOSTART/), /^param SYS_AUTOSTART 4001 \d+$/);
  });

  await t.test('high-latency mode is entered and left', async (t) => {
    const { driver, sim } = await udpPair(t);
    await driver.waitFor('OnHeartBeat_First 3');
    sim.setHighLatency(true);
    await driver.waitFor('OnHighLatencyModeChanged 235');
    sim.setHighLatency(false);
    await driver.waitFor('OnHighLatencyModeChanged 0');
  });

  await t.test('a reboot is reported as a board restart', async (t) => {
    const { driver, sim } = await udpPair(t);
    await driver.waitFor('OnHeartBeat_First 3');
    await sleep(1500);
    sim.reboot({ downMs: 300 });
    await driver.waitFor('OnBoardRestarted', 10000);
  });
});

test('SDK over a serial pty', { skip: (!haveDriver && `no ${driverPath()}`) || (!haveSocat && 'no socat') }, async (t) => {
  const dir = makeTempDir('zk-sdk-serial-');

  await t.test('search mode tries prefix0, prefix1, ... and finds the autopilot', async (t) => {
    const ptys = new PtyPair(path.join(dir, 'ttyAP3'), path.join(dir, 'sim-search'));
    await ptys.start();
    const sim = new SimVehicle({ serial: [ptys.simLink], readyAfterMs: 200 });
    await sim.start();
    const driver = new Driver(['serial', path.join(dir, 'ttyAP'), '115200', '1']);
    t.after(async () => {
      await driver.stop();
      await sim.stop();
      await ptys.stop();
    });
    await driver.waitFor('OnHeartBeat_First 3', 15000);
    const tried = [...driver.output.matchAll(/Try to open serial port: (\S+)/g)].map((m) => path.basename(m[1]));
    assert.deepStrictEqual(tried.slice(0, 4), ['ttyAP0', 'ttyAP1', 'ttyAP2', 'ttyAP3']);
    assert.match(driver.output, /SUCCESS: Connection attempt to port \S+ttyAP3 with 115200 baud/);
    await sim.waitForMessage('REQUEST_DATA_STREAM', (d) => d.reqStreamId === 12);
  });

  await t.test('a device that disappears and comes back is reopened', async (t) => {
    const driverLink = path.join(dir, 'ttyFCB');
    const simLink = path.join(dir, 'sim-fcb');
    let ptys = new PtyPair(driverLink, simLink);
    await ptys.start();
    const sim = new SimVehicle({ serial: [simLink], readyAfterMs: 200 });
    await sim.start();
    const driver = new Driver(['serial', driverLink, '57600', '0']);
    t.after(async () => {
      await driver.stop();
      await sim.stop();
      await ptys.stop();
    });
    await driver.waitFor('OnHeartBeat_First 3', 15000);

    await ptys.stop();
    await sleep(5500);
    assert.strictEqual(await driver.ask('heartbeat', /^heartbeat /), 'heartbeat 0');
    ptys = new PtyPair(driverLink, simLink);
    await ptys.start();
    await driver.waitFor('OnHeartBeat_Resumed', 15000).catch((err) => {
      throw new Error(`${err.message}\nsocat (exit ${ptys.process.exitCode}): ${ptys.log}`);
    });

    sim.clearReceived();
    driver.send('mode 4');
    await sim.waitForMessage('COMMAND_LONG', (d) => d.command === 176);
    await driver.waitFor('OnModeChanges 4 2 3');
  });
});

test('SDK over TCP', { skip: !haveDriver && `no ${driverPath()}` }, async (t) => {
  // The simulator as a TCP server and the driver as its client.
  const tcpPair = async (t, simOptions = {}) => {
    const sim = new SimVehicle({ tcpListen: 0, readyAfterMs: 200, ...simOptions });
    await sim.start();
    const driver = new Driver(['tcp', '127.0.0.1', String(sim.tcpAddress().port)]);
    t.after(async () => {
      await driver.stop();
      await sim.stop();
    });
    return { driver, sim };
  };

  await t.test('a server that goes away and comes back: the mission stays, the parameters are loaded again', async (t) => {
    const { driver, sim } = await tcpPair(t);
    await driver.waitFor('OnHeartBeat_First 3');
    await driver.waitFor('OnParamReceivedCompleted', 30000);
    driver.send('upload 3');
    await driver.waitFor('OnMissionSaveFinished 0');

    sim.stopTcpServer();
    await sleep(6000);
    assert.strictEqual(await driver.ask('heartbeat', /^heartbeat /), 'heartbeat 0');
    const lost = driver.events().length;
    await sim.resumeTcpServer();
    await driver.waitFor('OnHeartBeat_Resumed', 15000);
    assert.strictEqual(count(driver.output, /is down: /g), 1, driver.output);
    assert.strictEqual(count(driver.output, /is back/g), 1, driver.output);
    // Heartbeats back after the loss: the autopilot may have rebooted, its list is read again.
    await driver.waitFor('OnParamReceivedCompleted', 30000, lost);

    assert.strictEqual(await driver.ask('params', /^params /), `params ${sim.params.count} 1`);
    assert.match(await driver.ask('param RCMAP_YAW', /^param RCMAP_YAW/), /^param RCMAP_YAW 4 \d+$/);
    const from = driver.events().length;
    driver.send('download');
    await driver.waitFor('OnWayPointsLoadingCompleted', 10000, from);
    const received = driver.events().slice(from).filter((e) => e.startsWith('OnWayPointReceived'));
    assert.deepStrictEqual(received, ['OnWayPointReceived 0', 'OnWayPointReceived 1', 'OnWayPointReceived 2']);
    sim.clearReceived();
    driver.send('mode 4');
    await sim.waitForMessage('COMMAND_LONG', (d) => d.command === 176);
  });

  await t.test('refused until the autopilot listens, then connected', async (t) => {
    const port = await freeTcpPort();
    const driver = new Driver(['tcp', '127.0.0.1', String(port)]);
    let sim = null;
    t.after(async () => {
      await driver.stop();
      if (sim) await sim.stop();
    });
    await driver.waitFor('started');
    await sleep(1500);
    assert.strictEqual(count(driver.output, /is down: Connection refused/g), 1, driver.output);
    assert.ok(driver.child.exitCode === null, 'the driver must keep running');
    sim = new SimVehicle({ tcpListen: port, readyAfterMs: 200 });
    await sim.start();
    await driver.waitFor('OnHeartBeat_First 3', 10000);
    assert.strictEqual(count(driver.output, /is connected/g), 1, driver.output);
  });

  await t.test('frames cut at every byte position arrive whole', async (t) => {
    const { driver, sim } = await tcpPair(t);
    sim.setFaults({ splitSweep: true });
    await driver.waitFor('OnParamReceivedCompleted', 30000);
    assert.strictEqual(await driver.ask('params', /^params /), `params ${sim.params.count} 1`);
  });
});
