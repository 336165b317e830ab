'use strict';
// Faults on the module side of zk_comm: modules that restart, go silent or die, datagrams of
// the largest size, garbage flooding the module port, and zk_comm and zk_mavlink restarted
// under each other. After each fault the hub must still hold everything it keeps: the other
// modules registered and answered, their subscriptions routing exactly, the local file as it
// was.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { Worker } = require('node:worker_threads');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { withCloud, moduleRecord, sleep } = require('./lib/cloud_env');
const { startComm } = require('./lib/comm');
const { ModulePeer, freeUdpPort, flightModuleConfig } = require('./lib/module_peer');

async function portOtherThan(used) {
  for (;;) {
    const port = await freeUdpPort();
    if (!used.includes(port)) return port;
  }
}
const { Program, programPath, makeTempDir } = require('./lib/program');

const MAX_DATAGRAM = 65507;
const GCS = 'gcs-1';
// Sanitizer builds run several times slower (ZK_TIME_SCALE, 1 by default): waits grow by it,
// and the flood shrinks by it so that it measures the hub rather than the instrumentation.
const TIME_SCALE = Math.max(1, Number(process.env.ZK_TIME_SCALE) || 1);
const scaled = (ms) => ms * TIME_SCALE;

const localFileOf = (env) => fs.readFileSync(path.join(env.comm.dir, 'zk_comm.local'), 'utf8');

// zk_comm's resident size in KiB.
function residentKiB(program) {
  const status = fs.readFileSync(`/proc/${program.child.pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]);
}

// A sanitizer's allocator holds freed memory back, so resident size says nothing there.
function sanitized(program) {
  const maps = fs.readFileSync(`/proc/${program.child.pid}/maps`, 'utf8');
  return /lib[at]san/.test(maps) || Boolean(process.env.ASAN_OPTIONS || process.env.TSAN_OPTIONS);
}

// CPU seconds a process has used.
function cpuSeconds(program) {
  const fields = fs.readFileSync(`/proc/${program.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Datagrams the kernel dropped on a loopback UDP socket because its queue was full.
function socketDrops(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const line = fs.readFileSync('/proc/net/udp', 'utf8').split('\n')
    .find((l) => l.trim().split(/\s+/)[1] === `0100007F:${hexPort}`);
  return line ? Number(line.trim().split(/\s+/).pop()) : null;
}

// A cloud unit message to the unit, as the server would send it.
function fromCloud(env, mt, ms, sd = GCS) {
  return { ty: 'i', sd, tg: env.partyId, mt, ms };
}

// `text` padded inside "ms"."n" so that `build(pad)` serialises to exactly `size` bytes.
function exactly(size, build) {
  const base = Buffer.byteLength(JSON.stringify(build('')));
  const text = JSON.stringify(build('x'.repeat(size - base)));
  assert.strictEqual(Buffer.byteLength(text), size);
  return text;
}

// Runs `body(hub)` against a devcloud and zk_comm; `hub.module` registers local modules that
// announce themselves every second until silenced or killed.
async function withHub(body) {
  await withCloud({}, async (env) => {
    const modules = [];
    let probes = 0;
    const hub = {
      ...env,
      localBefore: localFileOf(env),
      async module(id, c, { u = 1700000000, port = 0 } = {}) {
        const m = { id, key: `key-${id}`, subs: new Set(c), timer: null };
        await hub.attach(m, { u, port, c });
        modules.push(m);
        return m;
      },
      // Binds a new socket for `m` and registers it with "z" true, as a starting module does.
      async attach(m, { u, port = 0, c }) {
        m.peer = new ModulePeer(env.comm.target);
        await m.peer.bind(port);
        env.modules.push(m.peer);
        m.record = moduleRecord(m.id, m.key, c, { u, d: ['T', 'R'] });
        for (const type of c) m.subs.add(type);
        await m.peer.register(m.record);
        hub.beat(m);
      },
      beat(m) {
        m.timer = setInterval(() => m.peer.sendId(m.record).catch(() => {}), 1000);
      },
      silence(m) {
        clearInterval(m.timer);
        m.timer = null;
      },
      // Gone without a word: no more announcements, and nothing listens at its port.
      async kill(m) {
        hub.silence(m);
        env.modules.splice(env.modules.indexOf(m.peer), 1);
        await m.peer.close();
      },
      // The module started again: a new socket (on `port`, any when 0) and a new "u".
      async restart(m, { u, port = 0, c = [...m.subs] }) {
        await hub.kill(m);
        await hub.attach(m, { u, port, c });
      },
      notices(text) {
        return env.fromUnit((j) => j.mt === 1008 && j.ms && j.ms.DS === text);
      },
      waitNotice(text, timeoutMs) {
        return env.cloud.waitFor(() => hub.notices(text)[0], timeoutMs, `"${text}"`);
      },
      // A message of each type the modules subscribe to, from the cloud and from the module
      // `sender`, must reach exactly the live modules subscribed to it (never the sender);
      // `silent` modules get nothing.
      async checkRouting(sender, live, silent = []) {
        probes += 1;
        const tag = `probe${probes}`;
        const all = [...new Set(live.concat(silent).flatMap((m) => [...m.subs]))];
        for (const type of all) {
          env.cloud.sendRaw(env.partyId, JSON.stringify(fromCloud(env, type, { probe: `${tag}-cloud-${type}` })));
          await sender.peer.send({ GU: sender.key, tg: '', ty: 'uv', mt: type, ms: { probe: `${tag}-module-${type}` } });
        }
        const expected = (m) => all.filter((t) => m.subs.has(t))
          .flatMap((t) => (m === sender ? [`${tag}-cloud-${t}`] : [`${tag}-cloud-${t}`, `${tag}-module-${t}`])).sort();
        const got = (m) => m.peer.received
          .filter((d) => d.json && d.json.ms && typeof d.json.ms.probe === 'string' && d.json.ms.probe.startsWith(`${tag}-`))
          .map((d) => d.json.ms.probe).sort();
        await env.cloud.waitFor(() => live.every((m) => got(m).length >= expected(m).length), scaled(8000), `the probes of ${tag}`)
          .catch(() => {});
        await sleep(400);
        for (const m of live) assert.deepStrictEqual(got(m), expected(m), `probes at ${m.id}`);
        for (const m of silent) assert.deepStrictEqual(got(m), [], `probes at silent ${m.id}`);
      },
      // The unit's own announcement lists the modules, alive or not responding. `waitMs`: how
      // long modules that are still registering again may take to appear.
      async checkRegistered(live, notResponding = [], waitMs = 0) {
        const deadline = Date.now() + waitMs;
        for (;;) {
          const count = env.fromUnit().length;
          env.cloud.sendRaw(env.partyId, JSON.stringify(fromCloud(env, 1005, { C: 1004 })));
          const id = await env.cloud.waitFor(
            () => env.fromUnit().slice(count).find((f) => f.json.mt === 1004 && f.json.tg === GCS), scaled(5000), 'the unit ID');
          const listed = Object.fromEntries(id.json.ms.m1.map((e) => [e.i, e]));
          const state = (m) => listed[m.id] && listed[m.id].d;
          if (Date.now() < deadline && !(live.every((m) => state(m) === false) && notResponding.every((m) => state(m) === true))) {
            await sleep(300);
            continue;
          }
          for (const m of live) assert.strictEqual(state(m), false, `${m.id} alive in ${JSON.stringify(listed)}`);
          for (const m of notResponding) assert.strictEqual(state(m), true, `${m.id} not responding in ${JSON.stringify(listed)}`);
          return listed;
        }
      },
      async checkNothingLost(sender, live, silent = [], notResponding = silent) {
        await hub.checkRegistered(live.concat(sender), notResponding);
        await hub.checkRouting(sender, live, silent);
        assert.strictEqual(localFileOf(env), hub.localBefore, 'the local file');
        assert.strictEqual(env.comm.program.exit, null, 'zk_comm is running');
      },
    };
    try {
      await body(hub);
    } finally {
      for (const m of modules) hub.silence(m);
    }
  });
}

// The garbage sender: one worker thread per socket, each sending its share of `rate`
// datagrams a second for `seconds`; resolves with what each sent.
const GARBAGE_WORKER = `
const { parentPort, workerData } = require('node:worker_threads');
const dgram = require('node:dgram');
const crypto = require('node:crypto');
const { port, rate, seconds, seed } = workerData;
const random = crypto.randomBytes(70000);
let at = seed;
const bytes = (n) => { at = (at + 7919) % (random.length - n); return random.subarray(at, at + n); };
const real = [
  '{"GU":"key-a","tg":"","ty":"uv","mt":1040,"ms":{"seq":1,"pad":"abcdefghijklmnopqrstuvwxyz"}}',
  '{"ty":"uv","mt":9100,"ms":{"a":"ghost","b":"fcb","c":[1030,1040],"d":["T"],"e":"key-ghost","u":1,"z":true}}',
  '{"GU":"key-b","tg":"_GCS_","ty":"i","mt":1020,"ms":{"w":3}}',
];
const wrongTypes = ['{"ty":5,"mt":1040}', '{"ty":"uv","mt":"1040"}', '{"ty":"uv","mt":-1}', '{"ty":"uv","mt":1040.5}',
  '{"ty":"uv"}', '{"mt":1040,"GU":"key-a"}', '{"ty":"uv","mt":4294968336,"GU":"key-a"}', '[]', '"uv"', 'null', '{}'];
const pool = [];
for (let i = 0; i < 4000; i++) {
  const kind = i % 8;
  const json = real[i % real.length];
  if (kind === 0 || kind === 1) pool.push(Buffer.from(bytes(1 + (i * 37) % 600)));
  else if (kind === 2 || kind === 3) pool.push(Buffer.from(json.slice(0, 1 + (i * 13) % (json.length - 2))));
  else if (kind === 4) pool.push(Buffer.concat([Buffer.from(json.slice(0, 5 + i % 40)), Buffer.from([0]), bytes(1 + i % 280)]));
  else if (kind === 5) pool.push(Buffer.concat([Buffer.from([0xfd, 9, 0, 0, i & 255, 1, 1, 0, 0, 0]), bytes(11)]));
  else if (kind === 6) pool.push(Buffer.from(wrongTypes[i % wrongTypes.length]));
  else pool.push(i % 500 === 7 ? Buffer.from(bytes(${MAX_DATAGRAM})) : Buffer.concat([Buffer.from('{"ty":"uv","mt":'), bytes(20)]));
}
const socket = dgram.createSocket('udp4');
let sent = 0;
let errors = 0;
socket.bind(0, '127.0.0.1', () => {
  const start = process.hrtime.bigint();
  const tick = () => {
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    if (elapsed >= seconds) {
      socket.close(() => parentPort.postMessage({ sent, errors, elapsed }));
      return;
    }
    const due = Math.min(Math.floor(elapsed * rate) - sent, 2000);
    for (let i = 0; i < due; i++) {
      socket.send(pool[(sent + seed) % pool.length], port, '127.0.0.1', (e) => { if (e) errors += 1; });
      sent += 1;
    }
    setImmediate(tick);
  };
  tick();
});
`;

function floodGarbage(port, { rate, seconds, sockets }) {
  return Promise.all([...Array(sockets)].map((_, i) => new Promise((resolve, reject) => {
    const worker = new Worker(GARBAGE_WORKER, { eval: true, workerData: { port, rate: rate / sockets, seconds, seed: i * 977 } });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
}

function startFcb(dir) {
  return new Program(programPath('zk_mavlink'), [], { cwd: dir });
}

describe('module faults', { concurrency: true }, () => {
  test('a module restarted quickly several times is served again with its last subscriptions', async () => {
    await withHub(async (hub) => {
      const probe = await hub.module('probe', []);
      const stay = await hub.module('stay', [1030, 1040]);
      const other = await hub.module('other', [1031]);
      const r = await hub.module('r', [1030, 1052], { u: 1000 });

      // New "u" each time, alternating a new port and the port of the instance before.
      // The system may hand back a port it gave before, so the new ports are picked here.
      const first = r.peer.port;
      const second = await portOtherThan([first]);
      await hub.restart(r, { u: 1001, port: second });
      await hub.restart(r, { u: 1002, port: second });
      const fourth = await portOtherThan([first, second]);
      await hub.restart(r, { u: 1003, port: fourth, c: [1030, 1052, 1061] });
      await hub.restart(r, { u: 1004, port: fourth });
      assert.strictEqual(r.peer.port, fourth);

      const text = 'Module r has been restarted.';
      await hub.cloud.waitFor(() => hub.notices(text).length === 4, scaled(5000), 'four restart reports');
      const listed = await hub.checkRegistered([stay, other, r, probe]);
      assert.strictEqual(listed.r.t, 1004);
      await hub.checkNothingLost(probe, [stay, other, r]);
      assert.strictEqual(hub.notices(text).length, 4);
    });
  });

  test('a silent module and a killed one are reported, the rest unaffected, and both come back', async () => {
    await withHub(async (hub) => {
      const probe = await hub.module('probe', []);
      const stay = await hub.module('stay', [1030, 1031]);
      const quiet = await hub.module('quiet', [1030, 1040]);
      const killed = await hub.module('killed', [1030, 1031], { u: 1 });
      const killedPort = killed.peer.port;

      hub.silence(quiet);
      await hub.kill(killed);
      const lastId = Date.now();
      await Promise.all(['quiet', 'killed'].map((id) => hub.waitNotice(`Module ${id} is not responding.`, scaled(16000))));
      // Declared between 5 and 10 s after the last 9100; generous slack for a loaded machine.
      assert.ok(Date.now() - lastId > 4500, `declared after ${Date.now() - lastId} ms`);
      await hub.checkNothingLost(probe, [stay], [quiet], [quiet, killed]);

      hub.beat(quiet);
      await quiet.peer.sendId(quiet.record);
      await hub.attach(killed, { u: 2, port: killedPort, c: [1030, 1031] });
      await Promise.all(['quiet', 'killed'].map((id) => hub.waitNotice(`Module ${id} is back online.`, scaled(9000))));
      await hub.checkNothingLost(probe, [stay, quiet, killed]);
      for (const id of ['quiet', 'killed']) {
        assert.strictEqual(hub.notices(`Module ${id} is not responding.`).length, 1, id);
        assert.strictEqual(hub.notices(`Module ${id} is back online.`).length, 1, id);
      }
    });
  });

  test('65,507-byte datagrams pass whole in every direction; larger cloud messages are dropped cleanly', async () => {
    await withHub(async (hub) => {
      const probe = await hub.module('probe', []);
      const a = await hub.module('a', [1030, 6502]);
      const b = await hub.module('b', [1040]);
      const payload = Buffer.concat([Buffer.from([0, 0xfd, 0x7d, 0]), crypto.randomBytes(1 << 20)]);
      const binaryOf = (object, size) => {
        const head = Buffer.from(JSON.stringify(object));
        return Buffer.concat([head, Buffer.from([0]), payload.subarray(0, size - head.length - 1 - 1), Buffer.from([7])]);
      };
      const tagged = (peer, tag) => peer.received.filter((d) => d.json && d.json.ms && d.json.ms.tag === tag);

      // Module to module, text and binary.
      const text = exactly(MAX_DATAGRAM, (n) => ({ GU: a.key, tg: '', ty: 'uv', mt: 1040, ms: { n, tag: 'mm' } }));
      await a.peer.send(text);
      assert.ok((await b.peer.waitFor((d) => d.json && d.json.ms.tag === 'mm')).buffer.equals(Buffer.from(text)));
      const binary = binaryOf({ GU: a.key, tg: '', ty: 'uv', mt: 1040, ms: { tag: 'mmb' } }, MAX_DATAGRAM);
      assert.strictEqual(binary.length, MAX_DATAGRAM);
      await a.peer.send(binary);
      assert.ok((await b.peer.waitFor((d) => d.json && d.json.ms.tag === 'mmb')).buffer.equals(binary));

      // Module to cloud: the rebuilt envelope carries the body, or the payload, unchanged.
      const sd = hub.partyId;
      const body = { n: 'é"\\/\t'.repeat(100), tag: 'mc' };
      const toCloud = exactly(MAX_DATAGRAM, (n) => ({ GU: b.key, tg: '_GCS_', ty: 'i', mt: 1020, ms: { ...body, n: body.n + n } }));
      await b.peer.send(toCloud);
      const frame = await hub.waitFromUnit((j) => j.mt === 1020 && j.ms.tag === 'mc');
      const ms = JSON.parse(toCloud).ms;
      assert.strictEqual(frame.kind, 'text');
      assert.strictEqual(frame.raw.toString('utf8'), JSON.stringify({ ms, mt: 1020, sd, tg: '_GCS_', ty: 'i' }));
      const binaryToCloud = binaryOf({ GU: b.key, tg: '_GCS_', ty: 'i', mt: 6502, ms: null }, MAX_DATAGRAM);
      await b.peer.send(binaryToCloud);
      const binaryFrame = await hub.waitFromUnit((j, f) => j.mt === 6502 && f.kind === 'binary' && f.payload.length > 60000);
      const sentPayload = binaryToCloud.subarray(binaryToCloud.indexOf(0) + 1);
      assert.ok(binaryFrame.raw.equals(Buffer.concat([
        Buffer.from(JSON.stringify({ ms: null, mt: 6502, sd, tg: '_GCS_', ty: 'i' })), Buffer.from([0]), sentPayload])));

      // Cloud to module: the largest datagram arrives byte for byte, one byte more never.
      for (const [size, binaryFrameWanted] of [[MAX_DATAGRAM, false], [MAX_DATAGRAM, true], [MAX_DATAGRAM + 1, false],
        [MAX_DATAGRAM + 1, true], [200000, false], [1 << 20, true]]) {
        const tag = `cm-${size}-${binaryFrameWanted}`;
        const data = binaryFrameWanted
          ? binaryOf(fromCloud(hub, 6502, { tag }), size)
          : Buffer.from(exactly(size, (n) => fromCloud(hub, 1030, { n, tag })));
        assert.strictEqual(data.length, size);
        hub.cloud.sendRaw(hub.partyId, data, binaryFrameWanted);
        if (size <= MAX_DATAGRAM) {
          const got = await a.peer.waitFor((d) => d.json && d.json.ms && d.json.ms.tag === tag);
          assert.ok(got.buffer.equals(data), tag);
        }
      }
      // Still in order behind the dropped ones: a small message, and nothing cut short before it.
      hub.cloud.sendRaw(hub.partyId, JSON.stringify(fromCloud(hub, 1030, { tag: 'after' })));
      await a.peer.waitFor((d) => d.json && d.json.ms && d.json.ms.tag === 'after', scaled(5000), true);
      for (const size of [MAX_DATAGRAM + 1, 200000, 1 << 20]) {
        for (const kind of [true, false]) assert.deepStrictEqual(tagged(a.peer, `cm-${size}-${kind}`), [], `${size} ${kind}`);
      }
      assert.ok(a.peer.received.every((d) => d.buffer.length <= MAX_DATAGRAM && (d.json || d.payload)), 'no truncated delivery');
      await hub.checkNothingLost(probe, [a, b]);
    });
  });

  test('garbage at 50,000 datagrams a second: real traffic all arrives, memory stays bounded', async (t) => {
    await withHub(async (hub) => {
      const probe = await hub.module('probe', []);
      const a = await hub.module('a', [1030]);
      const b = await hub.module('b', [1040, 6502]);
      const port = hub.comm.target.port;
      const memoryBefore = residentKiB(hub.comm.program);
      const dropsBefore = socketDrops(port);
      const cpuBefore = cpuSeconds(hub.comm.program);
      const logBefore = hub.logText().length;

      // Real traffic every 20 ms while the flood runs: module to module, module to cloud (text
      // and binary) and cloud to module.
      const counts = { sent: 0 };
      const traffic = setInterval(() => {
        const seq = counts.sent;
        counts.sent += 1;
        a.peer.send({ GU: a.key, tg: '', ty: 'uv', mt: 1040, ms: { real: seq } }).catch(() => {});
        b.peer.send({ GU: b.key, tg: '_GCS_', ty: 'i', mt: 1020, ms: { real: seq } }).catch(() => {});
        b.peer.sendBinary({ GU: b.key, tg: '_GCS_', ty: 'i', mt: 6502, ms: null }, Buffer.from([0xfd, seq & 255, seq >> 8, 0])).catch(() => {});
        hub.cloud.sendRaw(hub.partyId, JSON.stringify(fromCloud(hub, 1030, { real: seq })));
      }, 20);
      const samples = [];
      const sampler = setInterval(() => samples.push(residentKiB(hub.comm.program)), 500);
      let senders;
      try {
        senders = await floodGarbage(port, { rate: 50000 / TIME_SCALE, seconds: 6, sockets: 2 });
      } finally {
        clearInterval(traffic);
        clearInterval(sampler);
      }
      const sent = senders.reduce((s, w) => s + w.sent, 0);
      const rate = Math.round(sent / Math.max(...senders.map((w) => w.elapsed)));

      const realAt = (peer, mt) => new Set(peer.received.filter((d) => d.json && d.json.mt === mt && d.json.ms && Number.isInteger(d.json.ms.real)).map((d) => d.json.ms.real));
      const binaryAtCloud = () => new Set(hub.fromUnit((j, f) => j.mt === 6502 && f.kind === 'binary' && f.payload.length === 4)
        .map((f) => f.payload[1] + (f.payload[2] << 8)));
      const textAtCloud = () => new Set(hub.fromUnit((j) => j.mt === 1020 && Number.isInteger(j.ms.real)).map((f) => f.json.ms.real));
      const tally = () => ({
        moduleToModule: realAt(b.peer, 1040).size,
        moduleToCloud: textAtCloud().size,
        binaryToCloud: binaryAtCloud().size,
        cloudToModule: realAt(a.peer, 1030).size,
      });
      await hub.cloud.waitFor(() => Object.values(tally()).every((n) => n === counts.sent), scaled(10000), 'all real traffic').catch(() => {});
      const delivered = tally();
      const memoryAfter = residentKiB(hub.comm.program);
      const drops = socketDrops(port) - dropsBefore;
      const logGrowth = hub.logText().length - logBefore;
      const figures = { garbageSent: sent, rate, realSentEachWay: counts.sent, delivered, kernelDrops: drops,
        commCpuSeconds: Math.round((cpuSeconds(hub.comm.program) - cpuBefore) * 100) / 100, logGrowth,
        memoryKiB: { before: memoryBefore, peak: Math.max(...samples), after: memoryAfter } };
      t.diagnostic(JSON.stringify(figures));

      // The rate reached is in the diagnostic; below this the test would prove little.
      assert.ok(rate > 10000 / TIME_SCALE, `garbage rate ${rate}/s`);
      assert.deepStrictEqual(delivered, { moduleToModule: counts.sent, moduleToCloud: counts.sent, binaryToCloud: counts.sent, cloudToModule: counts.sent },
        JSON.stringify(figures));
      if (!sanitized(hub.comm.program)) assert.ok(memoryAfter - memoryBefore < 16 * 1024, JSON.stringify(figures));
      // Garbage is dropped without a log line: a flood must not fill the board's disk.
      assert.ok(logGrowth < 64 * 1024, JSON.stringify(figures));
      await hub.checkNothingLost(probe, [a, b]);
    });
  });

  test('zk_mavlink finds zk_comm again after a restart of either, and the cloud sees its telemetry again', async () => {
    await withHub(async (hub) => {
      const gcs = await hub.gcs();
      const probe = await hub.module('probe', []);
      // A type zk_mavlink does not subscribe to, so the probes stay out of its parser.
      const other = await hub.module('other', [1021]);
      const config = await flightModuleConfig(hub.comm.target.port);
      const fcbDir = makeTempDir('zk-fcb-');
      fs.writeFileSync(path.join(fcbDir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
      const sim = new SimVehicle({ udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0 });
      await sim.start();
      let fcb = startFcb(fcbDir);
      const telemetrySince = (count, what) => gcs.waitFor(
        (m) => gcs.messages.indexOf(m) >= count && m.json && m.json.mt === 6502 && m.json.sd === hub.partyId && m.payload && m.payload.length > 0,
        scaled(20000), what);
      try {
        await fcb.waitForOutput('Communicator Server Found', scaled(15000));
        await telemetrySince(0, 'telemetry');
        const fcbLocal = fs.readFileSync(path.join(fcbDir, 'zk_mavlink.local'), 'utf8');

        // zk_comm stopped, then killed, and each time started again on the same port, folder and
        // local file.
        const mavlink = { id: 'fcb' };
        let count;
        for (const signal of ['SIGTERM', 'SIGKILL']) {
          const exit = await hub.comm.program.stop(signal, 20000);
          if (signal === 'SIGTERM') assert.strictEqual(exit.code, 0, hub.comm.program.output());
          await sleep(1500);
          count = gcs.messages.length;
          const framesBefore = hub.fromUnit().length;
          const restarted = await startComm({ config: hub.comm.config, dir: hub.comm.dir });
          hub.comm.program = restarted.program;
          await restarted.program.waitForOutput('Communication Server Connected: Success', scaled(20000));
          await telemetrySince(count, `telemetry after zk_comm ended by ${signal}`);
          // It learns that the new link is up, and so asks again for the saved tasks.
          await hub.cloud.waitFor(() => hub.fromUnit().slice(framesBefore).find((f) => f.json.mt === 9001 && f.json.ms.mt === 1024),
            scaled(15000), `the saved tasks asked for again after ${signal}`);
          // zk_mavlink and the other modules register again from their next announcement.
          await hub.checkRegistered([probe, other, mavlink], [], scaled(5000));
          await hub.checkRouting(probe, [other]);
          assert.strictEqual(localFileOf(hub), hub.localBefore);
        }

        // zk_mavlink killed and started again: a new instance under the running zk_comm.
        await sleep(1100);
        await fcb.stop('SIGKILL');
        count = gcs.messages.length;
        fcb = startFcb(fcbDir);
        await fcb.waitForOutput('Communicator Server Found', scaled(15000));
        await hub.waitNotice('Module fcb has been restarted.', scaled(10000));
        await telemetrySince(count, 'telemetry after zk_mavlink restarted');
        await hub.checkNothingLost(probe, [other]);
        await hub.checkRegistered([probe, other, mavlink]);
        assert.strictEqual(fs.readFileSync(path.join(fcbDir, 'zk_mavlink.local'), 'utf8'), fcbLocal);
        assert.deepStrictEqual(await fcb.stop('SIGINT', 10000), { code: 0, signal: null }, fcb.output());
      } finally {
        await fcb.stop('SIGKILL');
        await sim.stop();
      }
    });
  });
});
