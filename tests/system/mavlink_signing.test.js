'use strict';
// MAVLink 2 signing: the simulated autopilot with a key, zk_mavlink's autopilot link (the key
// file's start-up checks, the key never shown or logged, signed commands, checked telemetry) and
// the cloud relay, through which only signed frames reach the autopilot when signing is
// required. Signatures on the test side are node-mavlink's.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const mavlink = require('node-mavlink');
const { SimVehicle, parseCommandLine } = require('../../tools/simvehicle/simvehicle');
const { makeTempDir } = require('./lib/program');
const { launch, fcbConfig, FakeCommunicator, endWithin, CRASH_TEXT, sleep } = require('./lib/process_env');
const { withFlight, REGISTRY } = require('./lib/flight_env');
const { freeUdpPort } = require('./lib/ports');

const PASSPHRASE = 'correct horse battery staple';
const KEY = mavlink.MavLinkPacketSignature.key(PASSPHRASE);
const KEY_HEX = KEY.toString('hex');
const WRONG_KEY = mavlink.MavLinkPacketSignature.key('battery horse staple correct');
const BY_NAME = Object.fromEntries(Object.values(REGISTRY).map((clazz) => [clazz.MSG_NAME, clazz]));

// A MAVLink peer on UDP (system 250, a ground station): frames signed with `key` when given,
// each with a timestamp above the last; every frame it receives is kept.
class Peer {
  constructor() {
    this.socket = dgram.createSocket('udp4');
    this.seq = 0;
    this.clockMs = 0;
    this.packets = [];
    this.splitter = new mavlink.MavLinkPacketSplitter();
    this.splitter.pipe(new mavlink.MavLinkPacketParser()).on('data', (packet) => this.packets.push(packet));
    this.socket.on('message', (bytes, rinfo) => {
      this.from = rinfo;
      this.splitter.write(bytes);
    });
  }

  bind() {
    return new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
  }

  // clockMs: the signer's clock, this machine's unless given.
  frame(name, fields, key = null, clockMs = Date.now()) {
    const message = Object.assign(new BY_NAME[name](), fields);
    const protocol = new mavlink.MavLinkProtocolV2(250, 190, key ? mavlink.MavLinkProtocolV2.IFLAG_SIGNED : 0);
    const bytes = protocol.serialize(message, this.seq++ & 0xff);
    if (!key) return bytes;
    this.clockMs = Math.max(this.clockMs + 1, clockMs);
    return protocol.sign(bytes, 1, key, this.clockMs);
  }

  send(port, bytes) {
    this.socket.send(bytes, port, '127.0.0.1');
    return bytes;
  }

  close() {
    this.socket.close();
  }
}

const heartbeat = { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 };
// A harmless command the simulator answers: request AUTOPILOT_VERSION.
const command = { targetSystem: 1, targetComponent: 1, command: 512, confirmation: 0, _param1: 148 };

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await sleep(50);
  }
}

function signatureOf(bytes) {
  return new mavlink.MavLinkPacketSignature(bytes);
}

function writeKey(dir, text, mode = 0o600) {
  const file = path.join(dir, 'signing.key');
  fs.writeFileSync(file, text, { mode });
  fs.chmodSync(file, mode);
  return file;
}

function logText(dir) {
  const logs = path.join(dir, 'logs');
  if (!fs.existsSync(logs)) return '';
  return fs.readdirSync(logs).map((name) => fs.readFileSync(path.join(logs, name), 'utf8')).join('');
}

// Neither the key nor a recognisable part of it, in any case.
function assertNoKey(text) {
  for (const part of [KEY_HEX, KEY_HEX.toUpperCase(), KEY_HEX.slice(16, 40)]) {
    assert.ok(!text.includes(part), 'the key was shown or logged');
  }
}

test('an unusable key file stops zk_mavlink with one configuration line naming it', async (t) => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  try {
    for (const [name, content, mode, problem] of [
      ['missing', null, 0o600, 'is missing'],
      ['readable by the group', `${KEY_HEX}\n`, 0o640, 'is readable by group or others'],
      ['readable by anyone', `${KEY_HEX}\n`, 0o644, 'is readable by group or others'],
      ['short', KEY_HEX.slice(1), 0o600, 'must hold the key as 64 hexadecimal characters'],
      ['the passphrase itself', PASSPHRASE, 0o600, 'must hold the key as 64 hexadecimal characters'],
    ]) {
      await t.test(name, async () => {
        const dir = makeTempDir('zk-signing-');
        const file = content === null ? path.join(dir, 'signing.key') : writeKey(dir, content, mode);
        const config = await fcbConfig(communicator.port, { mavlink_signing: { key_file: file } });
        const program = launch('zk_mavlink', dir, config);
        const result = await endWithin(program, 10000);
        const output = program.output();
        assert.ok(!result.hung, output);
        assert.doesNotMatch(output, CRASH_TEXT);
        assert.deepStrictEqual(result.exit, { code: 1, signal: null }, output);
        const lines = output.split('\n').filter((line) => line.includes('Configuration error'));
        assert.strictEqual(lines.length, 1, output);
        assert.ok(lines[0].includes(
          `Configuration error in zk_mavlink.config.module.json: "mavlink_signing" key file ${file} ${problem}`), output);
        assertNoKey(output + logText(dir));
        assert.ok(!output.includes(PASSPHRASE), output);
      });
    }
  } finally {
    await communicator.close();
  }
});

test('signed relay frames required without a signing key stop zk_mavlink with one configuration line', async () => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  try {
    const config = await fcbConfig(communicator.port, { udp_proxy_enabled: true, udp_proxy_require_signing: true });
    const program = launch('zk_mavlink', makeTempDir('zk-signing-'), config);
    const result = await endWithin(program, 10000);
    const output = program.output();
    assert.ok(!result.hung, output);
    assert.deepStrictEqual(result.exit, { code: 1, signal: null }, output);
    const lines = output.split('\n').filter((line) => line.includes('Configuration error'));
    assert.deepStrictEqual(lines, [
      'Configuration error in zk_mavlink.config.module.json: "udp_proxy_require_signing" needs "mavlink_signing", the key the frames are checked with',
    ], output);
  } finally {
    await communicator.close();
  }
});

test('with a good key zk_mavlink runs, keeps its timestamp in the local file and never shows the key', async () => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  try {
    const dir = makeTempDir('zk-signing-');
    const file = writeKey(dir, `${KEY_HEX}\n`);
    const config = await fcbConfig(communicator.port, {
      logger_debug: true, mavlink_signing: { key_file: file, link_id: 3, require_signed: true },
    });
    const program = launch('zk_mavlink', dir, config);
    try {
      await program.waitForOutput('MAVLink signing: ', 10000);
      await program.waitForOutput('Mavlink Communicator Started', 10000);
      const local = () => JSON.parse(fs.readFileSync(path.join(dir, 'zk_mavlink.local'), 'utf8'));
      const reserved = Number(local().mavlink_signing_timestamp);
      const clock = (Date.now() - Date.UTC(2015, 0, 1)) * 100;
      assert.ok(reserved > clock && reserved < clock + 60 * 100000, `${reserved} against the clock ${clock}`);
      const exit = await program.stop('SIGINT', 10000);
      assert.deepStrictEqual(exit, { code: 0, signal: null }, program.output());
      // The last run's next timestamp replaces the reservation at a clean stop.
      assert.ok(Number(local().mavlink_signing_timestamp) <= reserved);
      assert.match(program.output(), /MAVLink signing: .*ENABLED.* link id 3, unsigned frames from the autopilot refused/);
      assertNoKey(program.output() + logText(dir));
    } finally {
      await program.stop('SIGKILL');
    }
  } finally {
    await communicator.close();
  }
});

describe('the simulated autopilot with a key', () => {
  test('takes its key from the command line', () => {
    assert.strictEqual(parseCommandLine(['--udp-target', '127.0.0.1:1', '--signing-key', KEY_HEX]).options.signingKey, KEY_HEX);
    assert.throws(() => parseCommandLine(['--udp-target', '127.0.0.1:1', '--signing-key', 'abc']), /64 hexadecimal/);
  });

  test('signs its frames, refuses unsigned and forged ones but RADIO_STATUS, and takes SETUP_SIGNING', async () => {
    const peer = new Peer();
    await peer.bind();
    const sim = new SimVehicle({ udpTarget: `127.0.0.1:${peer.socket.address().port}`, udpBind: '127.0.0.1:0', quiet: true });
    await sim.start();
    try {
      const port = sim.udpAddress().port;
      const setup = (key) => ({ targetSystem: 1, targetComponent: 1, secretKey: [...key], initialTimestamp: 0n });
      peer.send(port, peer.frame('SETUP_SIGNING', setup(KEY)));
      await until(() => sim.signing !== null, 'signing on');

      peer.send(port, peer.frame('COMMAND_LONG', command));
      peer.send(port, peer.frame('COMMAND_LONG', command, WRONG_KEY));
      const replayed = peer.frame('RADIO_STATUS', { rssi: 100 }, KEY);
      peer.send(port, replayed);
      peer.send(port, replayed);
      peer.send(port, peer.frame('RADIO_STATUS', { rssi: 101 }));
      const good = peer.send(port, peer.frame('COMMAND_LONG', command, KEY));
      await sim.waitForMessage('COMMAND_LONG', (d, r) => r.signed);
      await until(() => sim.received.filter((r) => r.name === 'RADIO_STATUS').length === 2, 'two radio statuses');
      assert.deepStrictEqual(sim.refused.map((r) => `${r.name} ${r.reason}`),
        ['COMMAND_LONG unsigned', 'COMMAND_LONG bad signature', 'RADIO_STATUS replay']);
      assert.deepStrictEqual(sim.receivedOf('COMMAND_LONG').map((r) => r.bytes), [good]);

      const since = peer.packets.length;
      await until(() => peer.packets.length > since + 5, 'frames from the simulator');
      const signatures = peer.packets.slice(since).map((p) => p.signature);
      assert.ok(signatures.every((signature) => signature && signature.matches(KEY)), 'every frame signed with the key');
      const stamps = signatures.map((signature) => signature.timestamp);
      assert.ok(stamps.every((t, i) => i === 0 || t > stamps[i - 1]), 'timestamps rise');

      // An all-zero key turns signing off again.
      peer.send(port, peer.frame('SETUP_SIGNING', setup(Buffer.alloc(32)), KEY));
      await until(() => sim.signing === null, 'signing off');
    } finally {
      await sim.stop();
      peer.close();
    }
  });
});

describe('zk_mavlink signing its link to an autopilot that requires it', { concurrency: true }, () => {
  const keyFile = (key) => writeKey(makeTempDir('zk-signing-key-'), `${key.toString('hex')}\n`);

  test('with the key: commands are carried out, telemetry is used, every frame is signed', async () => {
    await withFlight({
      sim: { signingKey: KEY_HEX },
      config: { mavlink_signing: { key_file: keyFile(KEY), link_id: 2, require_signed: true } },
    }, async (f) => {
      f.toUnit(1010, { F: 9 });
      await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
      assert.ok(f.modeRequests(4).length > 0, 'the mode command reached the autopilot');
      assert.deepStrictEqual(f.sim.refused, []);
      const fromModule = f.sim.received.filter((r) => r.sysid === 255 || r.compid === 100);
      assert.ok(fromModule.length > 0);
      for (const record of fromModule) {
        assert.ok(record.signed, `${record.name} signed`);
        assert.strictEqual(signatureOf(record.bytes).linkId, 2);
      }
    });
  });

  test('without a key: its commands are refused by the autopilot', async () => {
    await withFlight({ sim: { signingKey: KEY_HEX } }, async (f) => {
      f.toUnit(1010, { F: 9 });
      await until(() => f.sim.refused.some((r) => r.name === 'COMMAND_LONG' && r.reason === 'unsigned'), 'the refused command');
      assert.deepStrictEqual(f.received('COMMAND_LONG'), []);
      assert.notStrictEqual(f.sim.customMode, 4);
    });
  });

  test('with another key: the autopilot refuses its frames and it drops the autopilot\'s', async () => {
    const communicator = new FakeCommunicator();
    await communicator.bind();
    const dir = makeTempDir('zk-signing-');
    const config = await fcbConfig(communicator.port, { mavlink_signing: { key_file: keyFile(WRONG_KEY) } });
    const sim = new SimVehicle({
      udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, signingKey: KEY_HEX, quiet: true,
    });
    await sim.start();
    const program = launch('zk_mavlink', dir, config);
    try {
      await program.waitForOutput('frames from the autopilot dropped: ', 10000);
      await until(() => sim.refused.some((r) => r.reason === 'bad signature'), 'a refused frame from zk_mavlink');
      assert.deepStrictEqual([...new Set(sim.refused.map((r) => r.reason))], ['bad signature']);
      assert.deepStrictEqual(sim.received, []);
      assert.doesNotMatch(program.output(), /Mavlink Connected/);
      // One report a minute, however many frames are dropped.
      assert.strictEqual(program.output().split('frames from the autopilot dropped').length, 2);
    } finally {
      await program.stop('SIGKILL');
      await sim.stop();
      await communicator.close();
    }
  });
});

test('through the relay with signing required only frames signed with the key reach the autopilot, unaltered', async () => {
  const keyFile = writeKey(makeTempDir('zk-signing-key-'), `${KEY_HEX}\n`);
  await withFlight({
    sim: { signingKey: KEY_HEX },
    config: {
      mavlink_signing: { key_file: keyFile }, udp_proxy_enabled: true, default_optimization_level: 0, udp_proxy_require_signing: true,
    },
  }, async (f) => {
    const status = await f.waitUnit(1071, (ms) => ms.en === true, 'the relay status', 20000);
    const relay = status.json.ms.p;
    const peer = new Peer();
    await peer.bind();
    try {
      const fromStation = (name) => f.sim.received.filter((r) => r.sysid === 250 && r.name === name);
      const refusedFromStation = () => f.sim.refused.filter((r) => r.sysid === 250);
      // Signed heartbeats until the autopilot hears one: the relay forwards once the proxy spoke.
      const heartbeats = () => fromStation('HEARTBEAT').length;
      await until(() => {
        peer.send(relay, peer.frame('HEARTBEAT', heartbeat, KEY));
        return heartbeats() > 0;
      }, 'a signed heartbeat through the relay', 15000);

      const good = peer.send(relay, peer.frame('COMMAND_LONG', command, KEY));
      await until(() => fromStation('COMMAND_LONG').length === 1, 'the signed command');
      assert.deepStrictEqual(fromStation('COMMAND_LONG')[0].bytes, good, 'the frame arrives byte for byte');

      // Each refused frame is followed by a signed heartbeat, which comes through after it.
      const mavlinkOne = new mavlink.MavLinkProtocolV1(250, 190).serialize(Object.assign(new BY_NAME.HEARTBEAT(), heartbeat), 0);
      for (const [what, bytes] of [
        ['unsigned command', peer.frame('COMMAND_LONG', command)],
        ['command signed with another key', peer.frame('COMMAND_LONG', command, WRONG_KEY)],
        ['replayed command', good],
        ['unsigned heartbeat', peer.frame('HEARTBEAT', heartbeat)],
        ['MAVLink 1 heartbeat', mavlinkOne],
      ]) {
        const before = heartbeats();
        peer.send(relay, bytes);
        peer.send(relay, peer.frame('HEARTBEAT', heartbeat, KEY));
        await until(() => heartbeats() > before, `the heartbeat after the ${what}`);
        assert.strictEqual(fromStation('COMMAND_LONG').length, 1, `${what} kept from the autopilot`);
        assert.deepStrictEqual(refusedFromStation(), [], `${what} dropped before the autopilot`);
      }

      // Radios cannot sign: RADIO_STATUS passes unsigned.
      peer.send(relay, peer.frame('RADIO_STATUS', { rssi: 100 }));
      await until(() => fromStation('RADIO_STATUS').length === 1, 'the unsigned radio status');
      assert.strictEqual(f.program.output().split('frames from the relay dropped').length, 2, 'one warning line');
    } finally {
      peer.close();
    }
  });
});

// The relay and a signing endpoint share one record of signing streams, and unsigned radio
// reports from senders without the key make no station on the endpoint.
test('a signed frame passes once across the relay and a signing endpoint; keyless radio reports reach nothing', async () => {
  const keyFile = writeKey(makeTempDir('zk-signing-key-'), `${KEY_HEX}\n`);
  const endpointPort = await freeUdpPort();
  await withFlight({
    sim: { signingKey: KEY_HEX },
    config: {
      mavlink_signing: { key_file: keyFile },
      udp_proxy_enabled: true,
      default_optimization_level: 0,
      udp_proxy_require_signing: true,
      mavlink_endpoints: [{ name: 'signed', type: 'udp-server', ip: '127.0.0.1', port: endpointPort, require_signing: true }],
    },
  }, async (f) => {
    const relay = (await f.waitUnit(1071, (ms) => ms.en === true, 'the relay status', 20000)).json.ms.p;
    const station = new Peer();
    const stranger = new Peer();
    await station.bind();
    await stranger.bind();
    try {
      const fromStation = (name) => f.sim.received.filter((r) => r.sysid === 250 && r.name === name);
      // Radio reports claiming the operator's target, 1:1, from a sender without the key.
      const radio = () => new mavlink.MavLinkProtocolV2(1, 1).serialize(Object.assign(new BY_NAME.RADIO_STATUS(), { rssi: 100 }), 0);
      for (let i = 0; i < 200; i += 1) stranger.send(endpointPort, radio());
      await until(() => {
        station.send(endpointPort, station.frame('HEARTBEAT', heartbeat, KEY));
        return fromStation('HEARTBEAT').length > 0;
      }, 'the station\'s signed heartbeat');
      const good = station.send(endpointPort, station.frame('COMMAND_LONG', command, KEY));
      await until(() => fromStation('COMMAND_LONG').length === 1, 'the signed command through the endpoint');
      station.send(relay, good);
      const viaRelay = station.send(relay, station.frame('COMMAND_LONG', command, KEY));
      station.send(endpointPort, viaRelay);
      const before = fromStation('HEARTBEAT').length;
      await until(() => {
        station.send(relay, station.frame('HEARTBEAT', heartbeat, KEY));
        return fromStation('HEARTBEAT').length > before;
      }, 'a signed heartbeat through the relay', 15000);
      await sleep(300);
      assert.deepStrictEqual(fromStation('COMMAND_LONG').map((r) => r.bytes), [good, viaRelay], 'each command once');
      assert.deepStrictEqual(f.sim.received.filter((r) => r.name === 'RADIO_STATUS'), [], 'no keyless radio report at the autopilot');
      assert.deepStrictEqual(stranger.packets, [], 'the keyless sender got neither telemetry nor the command');
      assert.match(f.program.output(), /Endpoint "signed": \d+ frames from its stations dropped: unsigned or not verifiable/);
    } finally {
      station.close();
      stranger.close();
    }
  });
});

test('after a restart with the clock behind, frames signed before it are refused at the relay', async () => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  communicator.answering = true;
  const dir = makeTempDir('zk-signing-');
  const keyFile = writeKey(makeTempDir('zk-signing-key-'), `${KEY_HEX}\n`);
  const config = await fcbConfig(communicator.port, { mavlink_signing: { key_file: keyFile }, udp_proxy_require_signing: true });
  // The last run's clock was 10 minutes ahead of this one's (a board without a real-time clock).
  const MINUTE = 60 * 1000;
  const stored = (Date.now() + 10 * MINUTE - Date.UTC(2015, 0, 1)) * 100;
  fs.writeFileSync(path.join(dir, 'zk_mavlink.local'), JSON.stringify({ mavlink_signing_timestamp: String(stored) }));
  const sim = new SimVehicle({
    udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, signingKey: KEY_HEX, quiet: true,
  });
  await sim.start();
  const relay = new Peer();
  await relay.bind();
  const program = launch('zk_mavlink', dir, config);
  try {
    await program.waitForOutput('Communicator Server Found', 10000);
    const end = { address: '127.0.0.1', port: relay.socket.address().port };
    await communicator.peer.send({ ty: 'i', sd: '_SYS_', tg: 'unit-1', mt: 9008, ms: { socket1: end, socket2: end, en: true } });
    await until(() => relay.from, 'the autopilot\'s heartbeat through the relay');
    // Captured in the last run, 5 minutes before its end; then a station with the true clock.
    relay.send(relay.from.port, relay.frame('COMMAND_LONG', command, KEY, Date.now() + 5 * MINUTE));
    const fresh = relay.send(relay.from.port, relay.frame('COMMAND_LONG', command, KEY, Date.now() + 11 * MINUTE));
    const commands = () => sim.received.filter((r) => r.sysid === 250 && r.name === 'COMMAND_LONG');
    await until(() => commands().length > 0, 'the fresh command');
    assert.deepStrictEqual(commands().map((r) => r.bytes), [fresh]);
    assert.deepStrictEqual(sim.refused.filter((r) => r.sysid === 250), [], 'the captured frame stopped before the autopilot');
  } finally {
    await program.stop('SIGKILL');
    relay.close();
    await sim.stop();
    await communicator.close();
  }
});

test('timestamps go on rising across a restart, even from a stored value ahead of the clock', async () => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  const dir = makeTempDir('zk-signing-');
  const keyFile = writeKey(makeTempDir('zk-signing-key-'), `${KEY_HEX}\n`);
  const config = await fcbConfig(communicator.port, { mavlink_signing: { key_file: keyFile, require_signed: true } });
  // As after a run whose clock was 20 s ahead of this one's.
  const stored = (Date.now() - Date.UTC(2015, 0, 1)) * 100 + 20 * 100000;
  fs.writeFileSync(path.join(dir, 'zk_mavlink.local'), JSON.stringify({ mavlink_signing_timestamp: String(stored) }));
  const sim = new SimVehicle({
    udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, signingKey: KEY_HEX, quiet: true,
  });
  await sim.start();
  const fromModule = () => sim.received.filter((r) => r.compid === 100 || r.sysid === 255);
  try {
    for (const run of ['first run', 'after a restart']) {
      const since = fromModule().length;
      const program = launch('zk_mavlink', dir, config);
      try {
        await until(() => fromModule().length > since + 2, `signed frames in the ${run}`);
        const stamps = fromModule().slice(since).map((r) => signatureOf(r.bytes).timestamp);
        assert.ok(stamps.every((t) => t >= stored), `${run}: timestamps from the stored one on`);
        assert.deepStrictEqual(sim.refused, [], `${run}: nothing refused, no replay`);
        const exit = await program.stop('SIGINT', 10000);
        assert.deepStrictEqual(exit, { code: 0, signal: null }, program.output());
      } finally {
        await program.stop('SIGKILL');
      }
    }
  } finally {
    await sim.stop();
    await communicator.close();
  }
});
