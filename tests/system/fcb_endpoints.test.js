'use strict';
// Local ground stations on zk_mavlink's own endpoints ("mavlink_endpoints"), beside the cloud:
// UDP and TCP stations (node-mavlink) talk to the simulated autopilot through zk_mavlink.

const { test } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const net = require('node:net');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const mavlink = require('node-mavlink');
const { makeTempDir, programPath, runProgram } = require('./lib/program');
const { freeUdpPort, freeTcpPort } = require('./lib/ports');
const { fcbConfig, sleep } = require('./lib/process_env');
const { withFlight, framesOf, REGISTRY } = require('./lib/flight_env');

const BY_NAME = Object.fromEntries(Object.values(REGISTRY).map((clazz) => [clazz.MSG_NAME, clazz]));
const KEY = mavlink.MavLinkPacketSignature.key('local stations passphrase');
const AUTOPILOT = 1;

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await sleep(50);
  }
}

const hex = (buffer) => buffer.toString('hex');

// A ground station (system `sysid`) on UDP, or on TCP with `tcp`; keeps every whole frame it
// receives: { bytes, sysid, msgid, name, data, time }. Frames signed with `key` when given.
class Station {
  constructor(sysid, { tcp = false } = {}) {
    this.sysid = sysid;
    this.tcp = tcp;
    this.seq = 0;
    this.clockMs = 0;
    this.frames = [];
    this.splitter = new mavlink.MavLinkPacketSplitter();
    this.splitter.on('data', ({ buffer }) => {
      const protocol = buffer[0] === 0xfd ? new mavlink.MavLinkProtocolV2() : new mavlink.MavLinkProtocolV1();
      const header = protocol.header(buffer);
      const clazz = REGISTRY[header.msgid];
      this.frames.push({
        bytes: buffer,
        sysid: header.sysid,
        msgid: header.msgid,
        name: clazz ? clazz.MSG_NAME : String(header.msgid),
        data: clazz ? protocol.data(protocol.payload(buffer), clazz) : null,
        time: Date.now(),
      });
    });
  }

  // UDP: bound to loopback (`port`, or any); TCP: connected to `port`.
  async open(port = 0) {
    if (this.tcp) {
      this.socket = net.connect(port, '127.0.0.1');
      this.socket.on('data', (bytes) => this.splitter.write(bytes));
      this.socket.on('error', () => {});
      await new Promise((resolve, reject) => {
        this.socket.once('connect', resolve);
        this.socket.once('error', reject);
      });
      return;
    }
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (bytes, from) => {
      this.from = from;
      this.splitter.write(bytes);
    });
    await new Promise((resolve) => this.socket.bind(port, '127.0.0.1', resolve));
  }

  frame(name, fields, key = null) {
    const message = Object.assign(new BY_NAME[name](), fields);
    const protocol = new mavlink.MavLinkProtocolV2(this.sysid, 190, key ? mavlink.MavLinkProtocolV2.IFLAG_SIGNED : 0);
    const bytes = protocol.serialize(message, this.seq++ & 0xff);
    if (!key) return bytes;
    this.clockMs = Math.max(this.clockMs + 1, Date.now());
    return protocol.sign(bytes, 1, key, this.clockMs);
  }

  // `port`: the endpoint's (UDP only); none answers whoever sent the last datagram.
  send(bytes, port) {
    if (this.tcp) this.socket.write(bytes);
    else if (port === undefined) this.socket.send(bytes, this.from.port, this.from.address);
    else this.socket.send(bytes, port, '127.0.0.1');
    return bytes;
  }

  heartbeat(port) {
    return this.send(this.frame('HEARTBEAT', { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 }), port);
  }

  fromAutopilot(since = 0) {
    return this.frames.slice(since).filter((f) => f.sysid === AUTOPILOT);
  }

  close() {
    if (this.tcp) this.socket.destroy();
    else this.socket.close();
  }
}

// Every frame the simulated autopilot writes to its link, whole, in order.
function tapAutopilot(sim) {
  const frames = [];
  const splitter = new mavlink.MavLinkPacketSplitter();
  splitter.on('data', ({ buffer }) => frames.push({ bytes: buffer, time: Date.now() }));
  const link = sim.channels[0].link;
  const writeRaw = link.writeRaw.bind(link);
  link.writeRaw = (bytes) => {
    splitter.write(Buffer.from(bytes));
    writeRaw(bytes);
  };
  return frames;
}

const command = (sysid, number, param1 = 0) => ({
  targetSystem: sysid, targetComponent: 1, command: number, confirmation: 0, _param1: param1, _param2: 0, _param3: 0, _param4: 0, _param5: 0, _param6: 0, _param7: 0,
});

test('two UDP stations, a broadcast-style UDP client and a TCP station get the autopilot\'s frames byte for byte; a station\'s command is answered to it', async () => {
  const ports = { server: await freeUdpPort(), client: await freeUdpPort(), tcp: await freeTcpPort() };
  await withFlight({
    config: {
      // Locked out by the read-only mode: the cloud's ground stations, not the local ones.
      read_only_mode: true,
      rc_block_channel: 7,
      mavlink_endpoints: [
        { name: 'wifi', type: 'udp-server', ip: '127.0.0.1', port: ports.server },
        { name: 'client', type: 'udp-client', ip: '127.0.0.1', port: ports.client },
        { name: 'tcp', type: 'tcp-server', ip: '127.0.0.1', port: ports.tcp },
        // Already taken by "wifi": said, and the others run.
        { name: 'taken', type: 'udp-server', ip: '127.0.0.1', port: ports.server },
      ],
    },
  }, async (f) => {
    const output = f.program.output();
    assert.match(output, new RegExp(`Endpoint "taken": cannot use udp-server 127.0.0.1:${ports.server}: Address already in use`));
    for (const name of ['wifi', 'client', 'tcp']) assert.match(output, new RegExp(`Endpoint "${name}": [a-z-]+ 127.0.0.1:\\d+, unsigned frames taken`));

    const autopilot = tapAutopilot(f.sim);
    const a = new Station(250);
    const b = new Station(251);
    const c = new Station(252);
    const d = new Station(253, { tcp: true });
    await a.open();
    await b.open();
    await c.open(ports.client);
    await d.open(ports.tcp);
    try {
      a.heartbeat(ports.server);
      b.heartbeat(ports.server);
      d.heartbeat();
      const stations = [a, b, c, d];
      await until(() => stations.every((s) => s.fromAutopilot().length > 0), 'frames at every station');
      await until(() => f.received('HEARTBEAT', (data, r) => r.sysid === 253).length > 0, 'the TCP station heard by the autopilot');

      // Two seconds of the autopilot's stream: every station gets all of it, byte for byte and
      // in order (loopback loses nothing).
      const marks = stations.map((s) => s.frames.length);
      const from = autopilot.length;
      await sleep(2000);
      const to = autopilot.length;
      await sleep(300);
      const sent = autopilot.slice(from, to).map((fr) => hex(fr.bytes));
      assert.ok(sent.length > 50, `${sent.length} frames from the autopilot`);
      stations.forEach((s, i) => {
        const got = s.fromAutopilot(marks[i]).map((fr) => hex(fr.bytes));
        const start = got.indexOf(sent[0]);
        assert.ok(start >= 0, `station ${s.sysid} has the window's first frame`);
        assert.deepStrictEqual(got.slice(start, start + sent.length), sent, `station ${s.sysid}: the autopilot's frames`);
      });

      // The cloud's ground stations are locked out, the local ones are not: a command from the
      // UDP client's station reaches the autopilot byte for byte, and its answer comes back.
      f.toUnit(1010, { F: 9 });
      await sleep(1000);
      assert.deepStrictEqual(f.modeRequests(4), [], 'the cloud is locked out');
      for (const [station, port] of [[c, undefined], [d, undefined], [a, ports.server]]) {
        const since = station.frames.length;
        const bytes = station.send(station.frame('COMMAND_LONG', command(AUTOPILOT, 512, 148)), port);
        const arrived = await f.sim.waitForMessage('COMMAND_LONG', (data, r) => r.sysid === station.sysid, 5000);
        assert.deepStrictEqual(arrived.bytes, bytes, `station ${station.sysid}: the command byte for byte`);
        await until(() => station.frames.slice(since).some((fr) => fr.name === 'COMMAND_ACK' && fr.data.targetSystem === station.sysid && fr.data.command === 512), `the answer at station ${station.sysid}`);
        assert.ok(station.frames.slice(since).some((fr) => fr.msgid === 148), 'AUTOPILOT_VERSION');
      }

      // A station's frame for another station goes to that one only; nothing of it to the cloud.
      const sinceB = b.frames.length;
      const sinceD = d.frames.length;
      const cloudBefore = f.unitMessages(6502).length;
      const forD = a.send(a.frame('COMMAND_LONG', command(253, 31000)), ports.server);
      await until(() => d.frames.slice(sinceD).some((fr) => hex(fr.bytes) === hex(forD)), 'the command at the TCP station');
      await sleep(300);
      assert.ok(!b.frames.slice(sinceB).some((fr) => fr.sysid === 250 && fr.name === 'COMMAND_LONG'), 'not at the other UDP station');
      const toCloud = f.unitMessages(6502).slice(cloudBefore).flatMap((m) => framesOf(m.payload));
      assert.ok(toCloud.length > 0 && !toCloud.some((fr) => fr.sysid >= 250), 'the cloud\'s telemetry holds no station\'s frame');
    } finally {
      for (const s of [a, b, c, d]) s.close();
    }
  });
});

test('an endpoint that requires signing takes only frames signed with the module\'s key; its neighbour without signing takes all', async () => {
  const keyDir = makeTempDir('zk-endpoint-key-');
  const keyFile = path.join(keyDir, 'signing.key');
  fs.writeFileSync(keyFile, `${KEY.toString('hex')}\n`, { mode: 0o600 });
  const ports = { signed: await freeUdpPort(), open: await freeUdpPort() };
  await withFlight({
    sim: { signingKey: KEY.toString('hex') },
    config: {
      mavlink_signing: { key_file: keyFile },
      mavlink_endpoints: [
        { name: 'signed', type: 'udp-server', ip: '127.0.0.1', port: ports.signed, require_signing: true },
        { name: 'open', type: 'udp-server', ip: '127.0.0.1', port: ports.open },
      ],
    },
  }, async (f) => {
    assert.match(f.program.output(), /Endpoint "signed": udp-server 127\.0\.0\.1:\d+, frames must be signed with the signing key/);
    const station = new Station(250);
    await station.open();
    try {
      // Reaching the autopilot: taken, or refused by its own signing check.
      const atAutopilot = () => [...f.sim.received, ...f.sim.refused].filter((r) => r.sysid === 250);
      const signedHeartbeat = () => station.send(station.frame('HEARTBEAT', { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 }, KEY), ports.signed);
      await until(() => {
        signedHeartbeat();
        return atAutopilot().length > 0;
      }, 'a signed heartbeat at the autopilot');
      const good = station.send(station.frame('COMMAND_LONG', command(AUTOPILOT, 512, 148), KEY), ports.signed);
      const arrived = await f.sim.waitForMessage('COMMAND_LONG', (data, r) => r.sysid === 250, 5000);
      assert.deepStrictEqual(arrived.bytes, good, 'the signed command byte for byte, its signature untouched');

      const wrongKey = mavlink.MavLinkPacketSignature.key('another passphrase');
      for (const [what, bytes] of [
        ['unsigned', station.frame('COMMAND_LONG', command(AUTOPILOT, 512, 148))],
        ['signed with another key', station.frame('COMMAND_LONG', command(AUTOPILOT, 512, 148), wrongKey)],
        ['replayed', good],
      ]) {
        const before = atAutopilot().length;
        station.send(bytes, ports.signed);
        signedHeartbeat();
        await until(() => atAutopilot().length > before, `the heartbeat after the ${what} command`);
        assert.deepStrictEqual(atAutopilot().slice(before).map((r) => r.name), ['HEARTBEAT'], `${what} command dropped`);
      }
      await f.program.waitForOutput('Endpoint "signed": ', 5000);
      assert.match(f.program.output(), /Endpoint "signed": \d+ frames from its stations dropped: unsigned or not verifiable/);

      // The endpoint without signing passes the unsigned frame on; the autopilot refuses it.
      const before = atAutopilot().length;
      station.send(station.frame('COMMAND_LONG', command(AUTOPILOT, 512, 148)), ports.open);
      await until(() => atAutopilot().length > before, 'the unsigned command at the autopilot');
      assert.deepStrictEqual(f.sim.refused.filter((r) => r.sysid === 250).map((r) => `${r.name} ${r.reason}`), ['COMMAND_LONG unsigned']);
    } finally {
      station.close();
    }
  }).finally(() => fs.rmSync(keyDir, { recursive: true, force: true }));
});

// A TCP station that can be frozen: socat with a small receive buffer, stopped by SIGSTOP, so
// that what zk_mavlink sends it backs up at once. Whole frames it received are kept.
class FrozenStation {
  constructor(port) {
    this.frames = 0;
    this.splitter = new mavlink.MavLinkPacketSplitter();
    this.splitter.on('data', () => { this.frames += 1; });
    this.child = spawn('socat', ['-u', `TCP:127.0.0.1:${port},rcvbuf=4096`, 'STDOUT'], { stdio: ['ignore', 'pipe', 'ignore'] });
    this.child.stdout.on('data', (bytes) => this.splitter.write(bytes));
    this.ended = new Promise((resolve) => this.child.on('exit', resolve));
  }

  freeze() { this.child.kill('SIGSTOP'); }

  thaw() { this.child.kill('SIGCONT'); }

  async stop() {
    this.child.kill('SIGCONT');
    this.child.kill('SIGTERM');
    await this.ended;
  }
}

test('a TCP station that stops reading loses frames without slowing the autopilot link, the other stations or the cloud\'s telemetry', async () => {
  const ports = { udp: await freeUdpPort(), tcp: await freeTcpPort() };
  await withFlight({
    config: {
      mavlink_endpoints: [
        { name: 'wifi', type: 'udp-server', ip: '127.0.0.1', port: ports.udp },
        { name: 'tcp', type: 'tcp-server', ip: '127.0.0.1', port: ports.tcp },
      ],
    },
  }, async (f) => {
    const fast = new Station(250);
    const quiet = new Station(251);
    await fast.open();
    await quiet.open();
    const slow = new FrozenStation(ports.tcp);
    const timers = [];
    try {
      // The whole stream at 50 Hz.
      fast.send(fast.frame('REQUEST_DATA_STREAM', { targetSystem: AUTOPILOT, targetComponent: 1, reqStreamId: 0, reqMessageRate: 50, startStop: 1 }), ports.udp);
      fast.heartbeat(ports.udp);
      timers.push(setInterval(() => fast.heartbeat(ports.udp), 1000));
      // Heard once, then silent: forgotten after 10 s.
      quiet.heartbeat(ports.udp);
      await until(() => slow.frames > 0 && quiet.fromAutopilot().length > 0, 'frames at the stations');
      await sleep(1500);

      const cloudTimes = [];
      let seen = f.unitMessages(6502).length;
      timers.push(setInterval(() => {
        for (const now = f.unitMessages(6502).length; seen < now; seen++) cloudTimes.push(Date.now());
      }, 50));
      const rate = async (ms) => {
        const since = fast.fromAutopilot().length;
        await sleep(ms);
        return ((fast.fromAutopilot().length - since) * 1000) / ms;
      };
      const before = await rate(2000);
      assert.ok(before > 200, `${before} frames/s at the full rate`);

      slow.freeze();
      const frozenAt = Date.now();
      await f.program.waitForOutput(/Endpoint "tcp": \d+ frames dropped for stations that did not take them in time/, 15000);
      const during = await rate(3000);
      // A stalled reading thread would stop the stream; the margin is for a loaded machine.
      assert.ok(during > before * 0.6, `${during} frames/s at the fast station while the slow one is stuck, ${before} before`);
      const fromModule = f.received('HEARTBEAT', (data, r) => r.compid === 100 && r.time > frozenAt).length;
      assert.ok(fromModule >= 5, `${fromModule} camera heartbeats from zk_mavlink at the autopilot meanwhile`);
      const window = cloudTimes.filter((t) => t > frozenAt);
      const gaps = window.map((t, i) => (i === 0 ? t - frozenAt : t - window[i - 1]));
      assert.ok(window.length >= 6 && Math.max(...gaps) < 2000, `cloud telemetry while stuck: ${window.length} batches, gaps ${gaps}`);
      assert.strictEqual(f.program.output().split('frames dropped for stations').length, 2, 'one drop line a minute');

      // Stations that went away are forgotten: the UDP one silent for 10 s, the TCP one that
      // neither speaks nor reads.
      await f.program.waitForOutput(/Endpoint "wifi": station 127\.0\.0\.1:\d+ forgotten, silent for 10 s/, 15000);
      const forgottenAt = quiet.frames.length;
      await sleep(500);
      assert.ok(quiet.frames.length - forgottenAt <= 2, 'nothing more for the forgotten station');
      await f.program.waitForOutput(/Endpoint "tcp": station 127\.0\.0\.1:\d+ closed, silent and not reading for 10 s/, 20000);
      // What the frozen station still had to read is whole frames only.
      const frozenFrames = slow.frames;
      slow.thaw();
      await slow.ended;
      assert.ok(slow.frames > frozenFrames, 'the frames kept for it arrive');
      assert.strictEqual(slow.splitter._invalidPackagesCount, 0, 'no torn frame in the slow station\'s stream');
    } finally {
      for (const timer of timers) clearInterval(timer);
      fast.close();
      quiet.close();
      await slow.stop();
    }
  });
});

test('a bad endpoint entry stops zk_mavlink with one configuration line and status 1', async (t) => {
  const good = { name: 'wifi', type: 'udp-server', ip: '127.0.0.1', port: 14550 };
  for (const [what, endpoints, problem] of [
    ['not a list', { name: 'wifi' }, 'must be a list of endpoints, each {"name", "type", "ip", "port"}'],
    ['an unknown type', [{ ...good, type: 'udp' }], 'entry 1 ("wifi"): "type" must be "udp-server", "udp-client" or "tcp-server"'],
    ['a host name', [good, { ...good, name: 'b', ip: 'wlan0' }], 'entry 2 ("b"): "ip" must be an IPv4 address such as "192.168.1.10"'],
    ['a misspelt key', [{ ...good, require_signed: true }], 'entry 1 ("wifi"): has the unknown key "require_signed"'],
    ['signing without a key', [{ ...good, require_signing: true }], 'entry 1 ("wifi"): "require_signing" needs "mavlink_signing", whose key checks the frames'],
  ]) {
    await t.test(what, async () => {
      const dir = makeTempDir('zk-endpoints-');
      const config = await fcbConfig(1, { mavlink_endpoints: endpoints });
      fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
      const { code, signal, output } = await runProgram(programPath('zk_mavlink'), [], { cwd: dir, timeoutMs: 10000 })
        .finally(() => fs.rmSync(dir, { recursive: true, force: true }));
      assert.deepStrictEqual({ code, signal }, { code: 1, signal: null }, output);
      assert.deepStrictEqual(output.split('\n').filter((line) => line.includes('Configuration error')),
        [`Configuration error in zk_mavlink.config.module.json: "mavlink_endpoints" ${problem}`], output);
    });
  }
});
