'use strict';
// The cloud link under faults and load. Each fault has its expected outcome, and afterwards
// nothing the communicator keeps is lost: the local file is unchanged, every module is still
// registered under its ID and answered, each subscribed cloud message reaches exactly its
// subscribers, module messages reach the cloud, and the link is registered again.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { withCloud, moduleRecord, sleep } = require('./lib/cloud_env');

const CONNECTED = 'Communication Server Connected: Success';
const SOCKET_ERROR = 'Communication Server: Socket Status Error';
const RESTART = 'Restarting Sockets has been Engaged...';
const LOGIN_FAILED = 'Error Authentication:  (';
const STORM = 10000;

// Each cloud type reaches a different set of modules: 1030 the fcb only, 1031 both, 1040 the
// camera only.
const MODULES = [
  ['fcb', [1030, 1031], {}],
  ['cam', [1031, 1040], { b: 'camera' }],
];

const toUnit = (env, mt, ms) => ({ ty: 'i', tg: env.partyId, mt, ms });
const occurrences = (text, needle) => text.split(needle).length - 1;
const localFile = (env) => fs.readFileSync(path.join(env.comm.dir, 'zk_comm.local'), 'utf8');
const linkStatuses = (peer) => peer.received.filter((m) => m.json && m.json.mt === 9100).map((m) => m.json.ms.g);
// The statuses a module heard, repeats of the same one counted once.
const statusChanges = (peer) => linkStatuses(peer).filter((g, i, all) => i === 0 || g !== all[i - 1]);
let probes = 0;

// Datagrams the kernel dropped at the loopback UDP socket bound to `port` (its receive buffer
// was full).
function udpDrops(port) {
  const suffix = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const row = fs.readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .find((columns) => columns[1] && columns[1].endsWith(suffix));
  return row ? Number(row[12]) : 0;
}

// Times at which `needle` shows in the program's output, from now on.
function watchOutput(program, needle) {
  const times = [];
  let seen = occurrences(program.output(), needle);
  const onData = () => {
    const now = occurrences(program.output(), needle);
    for (; seen < now; seen += 1) times.push(Date.now());
  };
  program.child.stdout.on('data', onData);
  program.child.stderr.on('data', onData);
  return times;
}

// Calls send(i) for i from 0 to total - 1, spread evenly over `ms`; resolves with the time taken.
async function paced(total, ms, send) {
  const start = Date.now();
  let i = 0;
  while (i < total) {
    const due = Math.min(total, Math.ceil((total * (Date.now() - start + 1)) / ms));
    while (i < due) send(i++);
    await new Promise((r) => setImmediate(r));
  }
  return Date.now() - start;
}

async function addModule(fixture, id, c, extra = {}) {
  const peer = await fixture.env.module(id, c, extra);
  fixture.modules.push({ id, c, extra, peer });
  return peer;
}

// Modules, a ground station the unit knows, and a record of what must survive the fault.
async function setUp(env) {
  const gcs = await env.gcs();
  gcs.send({ ty: 'g', mt: 1004, ms: { UD: 'station', DS: 'ground station', GS: true, VT: 0 } });
  const fixture = { env, gcs, modules: [] };
  for (const [id, c, extra] of MODULES) await addModule(fixture, id, c, extra);
  await assertServed(fixture);
  fixture.local = localFile(env);
  fixture.connected = occurrences(env.comm.program.output(), CONNECTED);
  fixture.connections = env.cloud.party(env.partyId).connections;
  return fixture;
}

// Registry, subscriptions and both directions of routing, as they were set up.
async function assertServed(fixture) {
  const { env, gcs, modules } = fixture;
  const probe = `probe-${(probes += 1)}`;

  const at = gcs.messages.length;
  gcs.send(toUnit(env, 1005, { C: 1004 }));
  const id = await env.cloud.waitFor(
    () => gcs.messages.slice(at).find((m) => m.json && m.json.mt === 1004 && m.json.sd === env.partyId && m.json.tg === gcs.id),
    5000,
    'the unit ID',
  );
  assert.deepStrictEqual(
    id.json.ms.m1.map((m) => `${m.i}:${m.d}`).sort(),
    modules.map((m) => `${m.id}:false`).sort(),
  );

  for (const m of modules) {
    const answer = await m.peer.register(moduleRecord(m.id, `key-${m.id}`, m.c, m.extra), 5000);
    assert.strictEqual(answer.json.ms.g, 6, `${m.id} hears the link registered`);
  }

  const types = [...new Set(modules.flatMap((m) => m.c))];
  const isProbe = (mt) => (d) => d.json && d.json.mt === mt && d.json.ms && d.json.ms.probe === probe;
  for (const mt of types) gcs.send(toUnit(env, mt, { probe }));
  for (const m of modules) {
    for (const mt of m.c) await m.peer.waitFor(isProbe(mt), 5000, true);
  }
  await sleep(300);
  for (const m of modules) {
    for (const mt of types) {
      const got = m.peer.received.filter(isProbe(mt)).length;
      assert.strictEqual(got, m.c.includes(mt) ? 1 : 0, `${m.id} got ${got} of ${mt}`);
    }
  }

  for (const m of modules) {
    await m.peer.send({ GU: `key-${m.id}`, ty: 'i', tg: '_GCS_', mt: 1020, ms: { probe, from: m.id } });
  }
  for (const m of modules) {
    await gcs.waitFor((f) => f.json && f.json.mt === 1020 && f.json.ms.probe === probe && f.json.ms.from === m.id, 5000, `1020 of ${m.id}`);
  }
}

// The link registered again (on a new connection unless `reconnected` is false) and
// everything kept.
async function assertKept(fixture, { reconnected = true, timeoutMs = 20000 } = {}) {
  const { env } = fixture;
  if (reconnected) {
    await env.cloud.waitFor(
      () => occurrences(env.comm.program.output(), CONNECTED) > fixture.connected,
      timeoutMs,
      `"${CONNECTED}" again`,
    );
    await env.cloud.waitFor(() => {
      const party = env.cloud.party(env.partyId);
      return party.connections > fixture.connections && !party.closed;
    }, 5000, 'the unit registered on the devcloud again');
  }
  assert.strictEqual(localFile(env), fixture.local);
  await assertServed(fixture);
}

function assertLinkHeld(env, fixture) {
  const output = env.comm.program.output();
  for (const text of [RESTART, SOCKET_ERROR, 'send queue full']) assert.ok(!output.includes(text), `"${text}" shown`);
  const party = env.cloud.party(env.partyId);
  assert.strictEqual(party.connections, fixture.connections);
  assert.ok(!party.closed);
}

describe('cloud faults', { concurrency: true }, () => {
  // A hung server reads nothing either: a module's 12 MB fill the TCP window, so the restart
  // closes a connection with a write stuck in it.
  for (const reading of [true, false]) {
    test(`a ${reading ? 'silent' : 'hung'} server restarts the link after the watchdog delay; it comes back once the server speaks`, { timeout: 120000 }, async () => {
      await withCloud({}, async (env) => {
        const f = await setUp(env);
        const fcb = f.modules[0].peer;
        const silentAt = Date.now();
        env.cloud.goSilent(true, { reading });
        if (!reading) {
          const received = env.fromUnit().length;
          const pad = 'z'.repeat(4000);
          for (let i = 0; i < 3000; i++) {
            await fcb.send({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 1020, ms: { i, pad } });
            if (i % 50 === 0) await sleep(5);
          }
          assert.strictEqual(env.fromUnit().length, received);
        }
        await env.comm.program.waitForOutput(RESTART, 15000);
        // The last answer came at most one ping period before the silence began.
        const waited = Date.now() - silentAt;
        assert.ok(waited > 5000 - 1500 - 200, `restarted after ${waited} ms of silence`);
        // The new connection is opened while the server still says nothing, not even its 9007.
        await env.cloud.waitFor(() => env.cloud.party(env.partyId).connections === 2, 15000, 'the reconnection');
        await sleep(2000);
        assert.ok(!linkStatuses(fcb).slice(-1).includes(6));
        env.cloud.goSilent(false);
        await assertKept(f, { timeoutMs: 50000 });
        assert.deepStrictEqual(statusChanges(fcb).slice(0, 4), [6, 4, 8, 6]);
        assert.strictEqual(occurrences(env.comm.program.output(), RESTART), 1);
      });
    });
  }

  // The server still talks, so the silence watchdog stays quiet, but nothing the unit sends
  // drains: its messages would reach the ground stations ever later.
  test('an uplink that stops draining breaks the link once a queued message waited the silence limit; it comes back', { timeout: 120000 }, async () => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      const fcb = f.modules[0].peer;
      const WRITE_FAILED = /WebSocket Disconnected with Communication Server on write(Text|Binary)/;
      env.cloud.stopReading(env.partyId);
      const stalledAt = Date.now();
      const pad = 'z'.repeat(4000);
      for (let i = 0; !WRITE_FAILED.test(env.comm.program.output()) && Date.now() - stalledAt < 30000; i++) {
        f.gcs.send(toUnit(env, 1040, { keep: i }));
        for (let k = 0; k < 10; k++) await fcb.send({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 1020, ms: { i, k, pad } });
        // About 1.6 MB/s: the socket buffers fill within seconds, and in the 5 s that follow
        // the queue stays well below its byte limit.
        await sleep(25);
      }
      const waited = Date.now() - stalledAt;
      const output = env.comm.program.output();
      assert.match(output, WRITE_FAILED);
      assert.ok(waited > 5000 && waited < 25000, `broken after ${waited} ms`);
      for (const text of [RESTART, 'send queue full']) assert.ok(!output.includes(text), `"${text}" shown`);
      env.cloud.stopReading(env.partyId, false);
      await assertKept(f, { timeoutMs: 30000 });
      assert.strictEqual(occurrences(env.comm.program.output(), SOCKET_ERROR), 1);
    });
  });

  for (const where of ['frame', 'record']) {
    test(`a connection cut in the middle of a ${where === 'frame' ? 'WebSocket frame' : 'TLS record'} is an error, the half message is dropped, the link comes back`, { timeout: 120000 }, async () => {
      await withCloud({}, async (env) => {
        const f = await setUp(env);
        const half = toUnit(env, 1030, { half: true, pad: 'x'.repeat(200) });
        half.sd = 'gcs-1';
        assert.ok(await env.cloud.dropMidMessage(env.partyId, where, half));
        await env.comm.program.waitForOutput(SOCKET_ERROR, 10000);
        assert.match(env.comm.program.output(), /WebSocket Disconnected with Communication Server err:2:/);
        await assertKept(f);
        assert.ok(!f.modules[0].peer.received.some((d) => d.text.includes('"half"')));
        assert.strictEqual(occurrences(env.comm.program.output(), SOCKET_ERROR), 1);
      });
    });
  }

  test('a refused 9007 is an error until the server speaks again on that connection', { timeout: 120000 }, async () => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      const fcb = f.modules[0].peer;
      env.cloud.refuseNext9007();
      env.cloud.dropConnection(env.partyId);
      await env.comm.program.waitForOutput('Communication Server Connected: Failed', 20000);
      await env.cloud.waitFor(() => linkStatuses(fcb).slice(-1)[0] === 8, 5000, 'status 8 at the module');
      env.cloud.sendRaw(env.partyId, '{"ty":"s","mt":9005,"ms":{"t":1}}');
      await env.comm.program.waitForOutput('Communication Server ReConnected: Success', 5000);
      f.connections += 1;
      await assertKept(f, { reconnected: false });
      assert.strictEqual(env.cloud.party(env.partyId).connections, f.connections);
    });
  });

  test('a refused 9007 followed by silence is given up after 30 s and the next attempt registers', { timeout: 120000 }, async () => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      env.cloud.refuseNext9007();
      env.cloud.dropConnection(env.partyId);
      await env.comm.program.waitForOutput('Communication Server Connected: Failed', 20000);
      const refusedAt = Date.now();
      await assertKept(f, { timeoutMs: 50000 });
      const waited = Date.now() - refusedAt;
      assert.ok(waited > 29000, `gave the refused connection up after ${waited} ms`);
      assert.strictEqual(env.cloud.party(env.partyId).connections, f.connections + 2);
    });
  });

  test('a login server that refuses connections is retried every 10 s; once it is back the unit logs in', { timeout: 120000 }, async () => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      const fcb = f.modules[0].peer;
      const failures = watchOutput(env.comm.program, LOGIN_FAILED);
      await env.cloud.setLoginAvailable(false);
      const statusesBefore = linkStatuses(fcb).length;
      env.cloud.dropConnection(env.partyId);
      await env.cloud.waitFor(() => failures.length >= 3, 40000, 'three refused logins');
      await env.cloud.setLoginAvailable(true);
      const logins = env.cloud.logins.length;
      await assertKept(f, { timeoutMs: 15000 });
      for (let i = 1; i < 3; i++) {
        const gap = failures[i] - failures[i - 1];
        assert.ok(gap >= 9900 && gap < 13000, `logins ${gap} ms apart`);
      }
      assert.match(env.comm.program.output(), /Error Authentication: {2}\(Couldn't connect to server\)/);
      // Every failed attempt is reported to the modules.
      const after = linkStatuses(fcb).slice(statusesBefore).filter((g) => g === 8).length;
      assert.ok(after >= 3, `${after} error reports`);
      assert.strictEqual(env.cloud.logins.length, logins + 1);
    });
  });

  test('while a TLS handshake hangs the modules are still served and kept; the next attempt registers', { timeout: 120000 }, async () => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      env.cloud.delayHandshake(Infinity);
      env.cloud.dropConnection(env.partyId);
      await env.cloud.waitFor(() => env.cloud.heldHandshakes === 1, 15000, 'the held TCP connection');
      env.cloud.delayHandshake(0);

      // A module that starts now is registered, and modules still reach each other.
      const late = await addModule(f, 'late', [1031, 6001]);
      const cam = f.modules[1].peer;
      await cam.send({ GU: 'key-cam', ty: 'i', tg: '_GCS_', mt: 6001, ms: { local: true } });
      await late.waitFor((d) => d.json && d.json.mt === 6001 && d.json.ms.local, 5000, true);
      // Longer than the dead-module timeout: the announcements keep every module alive.
      await sleep(8000);
      assert.ok(!env.comm.program.output().includes('ssl_handshake: '));

      await env.comm.program.waitForOutput('ssl_handshake: ', 40000);
      await assertKept(f);
      assert.ok(!env.comm.program.output().includes('is not responding'));
    });
  });
});

describe('cloud storms', () => {
  test(`${STORM} messages in one second from a ground station to a subscribed module`, { timeout: 120000 }, async (t) => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      const fcb = f.modules[0].peer;
      const dropsBefore = udpDrops(fcb.port);
      const isStorm = (d) => d.json && d.json.mt === 1030 && d.json.ms && Number.isInteger(d.json.ms.storm);
      const took = await paced(STORM, 1000, (i) => f.gcs.send(toUnit(env, 1030, { storm: i })));
      const forwarded = () => env.cloud.sent(env.partyId).filter((s) => s.json && s.json.mt === 1030 && Number.isInteger(s.json.ms.storm)).length;
      await env.cloud.waitFor(() => forwarded() === STORM, 20000, 'every message forwarded to the unit');
      // Delivered or dropped by the kernel at the module's full socket: nothing vanishes inside.
      // (The drops may include a datagram of another kind, so the sum may exceed the storm.)
      const drops = () => udpDrops(fcb.port) - dropsBefore;
      const arrived = () => new Set(fcb.received.filter(isStorm).map((d) => d.json.ms.storm)).size;
      await env.cloud.waitFor(() => arrived() + drops() >= STORM, 20000, `every message delivered or dropped (${arrived()} + ${drops()})`);
      assert.strictEqual(fcb.received.filter(isStorm).length, arrived(), 'no message twice');
      assert.ok(!f.modules[1].peer.received.some(isStorm));
      t.diagnostic(`ground station to module: ${STORM} sent in ${took} ms, ${arrived()} arrived, ${drops()} dropped at the module's UDP socket`);
      assertLinkHeld(env, f);
      await assertKept(f, { reconnected: false });
    });
  });

  test(`${STORM} messages in one second from a module to the cloud all arrive`, { timeout: 120000 }, async (t) => {
    await withCloud({}, async (env) => {
      const f = await setUp(env);
      const fcb = f.modules[0].peer;
      const commPort = env.comm.target.port;
      const dropsBefore = udpDrops(commPort);
      // Text reports and binary MAVLink batches, as a flight module sends them; a binary
      // message's number travels in its payload, since the cloud envelope drops "ms".
      const send = (i) => {
        if (i % 2 === 0) return fcb.send({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 1020, ms: { storm: i } });
        const payload = Buffer.alloc(280, 0xfd);
        payload.writeUInt32LE(i, 0);
        return fcb.sendBinary({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 6502, ms: null }, payload);
      };
      const sends = [];
      const took = await paced(STORM, 1000, (i) => sends.push(send(i)));
      await Promise.all(sends);
      const drops = () => udpDrops(commPort) - dropsBefore;
      const number = (frame) => (frame.kind === 'binary' ? frame.payload.readUInt32LE(0) : frame.json.ms.storm);
      const isStorm = (frame) => frame.json && ((frame.json.mt === 1020 && frame.json.ms && Number.isInteger(frame.json.ms.storm)) ||
        (frame.json.mt === 6502 && frame.kind === 'binary' && frame.payload.length === 280));
      const stormFrames = () => env.cloud.received(env.partyId).filter(isStorm);
      await env.cloud.waitFor(() => stormFrames().length + drops() >= STORM, 30000, `every message at the cloud (${stormFrames().length} + ${drops()})`);
      await sleep(500);
      const numbers = stormFrames().map(number);
      assert.strictEqual(new Set(numbers).size, numbers.length, 'no message twice');
      // Every storm message zk_comm read reached the cloud; the kernel's drop count may include
      // a module announcement as well.
      assert.ok(numbers.length + drops() >= STORM, `${numbers.length} + ${drops()}`);
      // What zk_comm read went out whole and in order.
      assert.deepStrictEqual(numbers, [...numbers].sort((a, b) => a - b));
      assert.ok(stormFrames().every((frame) => frame.kind === 'text' || frame.payload.subarray(4).every((b) => b === 0xfd)));
      await env.cloud.waitFor(() => f.gcs.messages.filter(isStorm).length === numbers.length, 10000, 'the storm at the ground station');
      t.diagnostic(`module to cloud: ${STORM} sent in ${took} ms, ${numbers.length} reached the cloud, ${drops()} dropped at zk_comm's UDP socket`);
      assertLinkHeld(env, f);
      await assertKept(f, { reconnected: false });
    });
  });
});
