'use strict';
// zk_comm's CPU per MB sent to the cloud while it carries the relay's stream, beside a bare TLS
// WebSocket client (bare_ws_client.cpp) that sends the same messages to the same devcloud in
// the same run. A stand-in module (relay_module.cpp) sends vtol.tlog's frames as zk_mavlink's
// binary 6502 datagrams, the frames of each 64-byte read of a 921,600 baud line in one, on that
// line's schedule, to one program a pass; the two take turns, pair after pair, the first of a
// pair alternating. The devcloud checks every message of either program byte for byte. Each
// pair gives a ratio of CPU per MB; the median of those is the figure. CPU is utime + stime of
// /proc/PID/stat over the pass (the last datagram's way included): of the program fed, per second
// of stream and per MB (10^6 bytes) of messages the cloud received; of the resting one, per
// second of the pass.
//
//   ZK_BUILD_DIR=build-bench node bench/cloud/relay_cost.js [pairs, 5] [replays of the log a pass, 2]
//
// ZK_BENCH_COMM names another zk_comm to run (an older build, say). ZK_BENCH_BARE_HANDOFF=1 has
// the bare client hand each message from its receiving thread to a writing one, as zk_comm does.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const { DevCloud, makeCerts, postForm } = require('../../tools/devcloud/devcloud');
const { Program, programPath, makeTempDir, buildDir } = require('../../tests/system/lib/program');
const { commConfig } = require('../../tests/system/lib/comm');
const { freeUdpPort } = require('../../tests/system/lib/ports');

const PAIRS = Math.max(1, Number(process.argv[2] || 5));
const REPLAYS = Math.max(1, Number(process.argv[3] || 2));
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const MAVLINK_FRAMES = 6502;
const BARE_PARTY = 'bare-client';
const HANDOFF = process.env.ZK_BENCH_BARE_HANDOFF === '1';
// What is still on its way when the module's last datagram leaves belongs to the pass.
const TAIL_MS = 300;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// utime and stime in clock ticks, the fields after the command name.
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { user: Number(fields[11]), system: Number(fields[12]) };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

function range(values, digits) {
  return `${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)}`;
}

// A child of the bench whose standard output is read line by line.
function startHelper(file, args) {
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const waiter = waiters.shift();
    if (waiter) waiter(line);
    else lines.push(line);
  });
  child.nextLine = (timeoutMs = 10000) => {
    if (lines.length > 0) return Promise.resolve(lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${path.basename(file)} said nothing`)), timeoutMs);
      waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  };
  return child;
}

function readPayloads(file) {
  const data = fs.readFileSync(file);
  const payloads = [];
  for (let at = 0; at < data.length;) {
    const length = data.readUInt32LE(at);
    payloads.push(data.subarray(at + 4, at + 4 + length));
    at += 4 + length;
  }
  return payloads;
}

// Counts what a program's party sends in a pass and checks each 6502 against what it must be.
class Receiver {
  constructor(expected) {
    this.expected = expected;
    this.reset();
  }

  reset() {
    this.messages = 0;
    this.bytes = 0;
    this.wrong = 0;
    this.otherBytes = 0;
  }

  take(frame) {
    if (frame.kind !== 'binary' || !frame.json || frame.json.mt !== MAVLINK_FRAMES) {
      this.otherBytes += frame.raw.length;
      return;
    }
    const want = this.expected[this.messages % this.expected.length];
    if (!frame.raw.equals(want)) this.wrong += 1;
    this.messages += 1;
    this.bytes += frame.raw.length;
  }
}

async function setUp(children) {
  const certs = makeCerts(makeTempDir('zk-bench-relay-certs-'));
  const accounts = [
    { acc: 'unit', pwd: 'u', group: '1' },
    { acc: 'bare', pwd: 'b', group: '1' },
  ];
  const cloud = new DevCloud({ cert: certs.cert, key: certs.key, accounts });
  await cloud.start();
  // Logging on, as in the example configuration.
  const config = await commConfig({
    auth_ip: '127.0.0.1',
    auth_port: cloud.authPort,
    userName: 'unit',
    accessCode: 'u',
    root_certificate_path: certs.ca,
    logger_enabled: true,
  });
  const commDir = makeTempDir('zk-bench-relay-comm-');
  fs.writeFileSync(path.join(commDir, 'zk_comm.config.module.json'), JSON.stringify(config));
  const comm = new Program(process.env.ZK_BENCH_COMM || programPath('zk_comm'), [], { cwd: commDir });
  children.push(comm.child);
  await comm.waitForOutput('Communication Server Connected: Success', 60000);
  const unitId = comm.output().match(/party_id (\d+)/)[1];
  const commPort = Number(config.s2s_udp_listening_port);

  const dir = makeTempDir('zk-bench-relay-');
  const payloadFile = path.join(dir, 'payloads.bin');
  const module = startHelper(path.join(buildDir(), 'bench/cloud/bench_cloud_relay_module'), [
    String(commPort), payloadFile, String(REPLAYS),
  ]);
  children.push(module);
  const registered = await module.nextLine(30000);
  if (!registered.startsWith('registered')) throw new Error(`stand-in module: ${registered}`);

  // The envelope zk_comm puts on a module's 6502 to "_GCS_"; the bare client sends the same.
  const envelope = JSON.stringify({ ms: null, mt: MAVLINK_FRAMES, sd: unitId, tg: '_GCS_', ty: 'i' });
  const head = Buffer.concat([Buffer.from(envelope), Buffer.from([0])]);
  const expected = readPayloads(payloadFile).map((p) => Buffer.concat([head, p]));

  const reply = await postForm({
    host: '127.0.0.1', port: cloud.authPort, path: '/agent/al/', ca: fs.readFileSync(certs.ca),
    fields: { acc: 'bare', pwd: 'b', gr: '1', app: 'kovra', ver: '1', ex: 'kovra', at: 'g' },
  });
  if (reply.e !== 0 || !reply.cs) throw new Error(`bare client's login refused: ${reply.em}`);
  const barePort = await freeUdpPort();
  const bare = startHelper(path.join(buildDir(), 'bench/cloud/bench_bare_ws_client'), [
    reply.cs.g, String(reply.cs.h), `/?f=${reply.cs.f}&s=${BARE_PARTY}`, certs.ca, envelope, String(barePort),
    ...(HANDOFF ? ['handoff'] : []),
  ]);
  children.push(bare);
  const connected = await bare.nextLine(15000);
  if (connected !== 'connected') throw new Error(`bare client: ${connected}`);
  await cloud.waitFor(() => cloud.party(BARE_PARTY), 5000, 'the bare client at the cloud');

  const receivers = { zk_comm: new Receiver(expected), bare: new Receiver(expected) };
  const partyOf = { [unitId]: receivers.zk_comm, [BARE_PARTY]: receivers.bare };
  cloud.on('message', (party, frame) => {
    const receiver = partyOf[party.id];
    if (receiver) receiver.take(frame);
    // Kept frames would grow for the whole run.
    party.received.length = 0;
  });
  const programs = {
    zk_comm: { pid: comm.child.pid, port: commPort },
    bare: { pid: bare.pid, port: barePort },
  };
  return { cloud, comm, module, bare, receivers, programs, datagrams: expected.length };
}

// One pass of the stream to `name`; the other program rests meanwhile.
async function pass(env, name) {
  const other = name === 'zk_comm' ? 'bare' : 'zk_comm';
  const receiver = env.receivers[name];
  receiver.reset();
  const before = { [name]: cpuTicks(env.programs[name].pid), [other]: cpuTicks(env.programs[other].pid) };
  const start = process.hrtime.bigint();
  const load = os.loadavg()[0];
  env.module.stdin.write(`send ${env.programs[name].port}\n`);
  const sent = (await env.module.nextLine(REPLAYS * 60000)).split(' ');
  await sleep(TAIL_MS);
  const fed = cpuTicks(env.programs[name].pid);
  const rested = cpuTicks(env.programs[other].pid);
  // The rest is measured over the whole pass; the program fed per second of stream.
  const passSeconds = Number(process.hrtime.bigint() - start) / 1e9;
  const seconds = Number(sent[3]);
  const user = (fed.user - before[name].user) / TICKS_PER_SECOND;
  const system = (fed.system - before[name].system) / TICKS_PER_SECOND;
  const restSeconds = (rested.user + rested.system - before[other].user - before[other].system) / TICKS_PER_SECOND;
  const result = {
    name,
    load,
    seconds,
    datagrams: Number(sent[1]),
    messages: receiver.messages,
    wrong: receiver.wrong,
    mb: receiver.bytes / 1e6,
    cpuPercent: ((user + system) / seconds) * 100,
    systemShare: user + system > 0 ? system / (user + system) : 0,
    msPerMb: receiver.bytes > 0 ? ((user + system) * 1000) / (receiver.bytes / 1e6) : NaN,
    rest: { name: other, seconds: passSeconds, cpu: restSeconds },
  };
  console.log(
    `${name.padEnd(7)} ${result.cpuPercent.toFixed(2)} % of a core (${(result.systemShare * 100).toFixed(0)} % system), ` +
    `${result.msPerMb.toFixed(0)} ms CPU per MB, ${result.messages}/${result.datagrams} messages ` +
    `(${(result.messages / seconds).toFixed(0)}/s, ${(receiver.bytes / seconds / 1000).toFixed(1)} kB/s), ` +
    `${result.wrong} not as expected; ${other} at rest ${((restSeconds / passSeconds) * 100).toFixed(2)} %; load ${load.toFixed(2)}`,
  );
  return result;
}

async function main() {
  const children = [];
  // Before the temporary folders' handler, which ends the process.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.prependOnceListener(signal, () => children.forEach((c) => c.kill('SIGKILL')));
  }
  let env = null;
  try {
    env = await setUp(children);
    console.log(`${env.datagrams} datagrams a replay of vtol.tlog, ${REPLAYS} replays a pass, ${PAIRS} pairs after one to warm up` +
      (HANDOFF ? '; the bare client hands each message to a second thread' : ''));
    const results = { zk_comm: [], bare: [] };
    const ratios = [];
    const rest = { zk_comm: { cpu: 0, seconds: 0 }, bare: { cpu: 0, seconds: 0 } };
    for (let pair = 0; pair <= PAIRS; pair += 1) {
      const order = pair % 2 === 0 ? ['bare', 'zk_comm'] : ['zk_comm', 'bare'];
      const got = {};
      for (const name of order) got[name] = await pass(env, name);
      if (pair === 0) continue;
      for (const name of order) {
        results[name].push(got[name]);
        rest[got[name].rest.name].cpu += got[name].rest.cpu;
        rest[got[name].rest.name].seconds += got[name].rest.seconds;
      }
      ratios.push(got.zk_comm.msPerMb / got.bare.msPerMb);
    }

    const all = [...results.zk_comm, ...results.bare];
    const complete = all.every((r) => r.messages === r.datagrams && r.wrong === 0);
    console.log('\n| program | CPU % of a core, median (range) | ms CPU per MB, median (range) | system share | at rest, % of a core |');
    console.log('|---|---|---|---|---|');
    for (const name of ['zk_comm', 'bare']) {
      const r = results[name];
      const percent = r.map((x) => x.cpuPercent);
      const perMb = r.map((x) => x.msPerMb);
      const share = r.map((x) => x.systemShare * 100);
      console.log(
        `| ${name} | ${median(percent).toFixed(2)} (${range(percent, 2)}) | ${median(perMb).toFixed(0)} (${range(perMb, 0)}) | ` +
        `${range(share, 0)} % | ${((rest[name].cpu / rest[name].seconds) * 100).toFixed(3)} |`,
      );
    }
    const mbPerSecond = results.zk_comm.map((r) => r.mb / r.seconds);
    console.log(`\nratio of CPU per MB, zk_comm / bare client: median ${median(ratios).toFixed(2)} (${range(ratios, 2)}) over ${ratios.length} pairs`);
    console.log(`stream ${(median(mbPerSecond) * 1000).toFixed(1)} kB/s of messages, ${(env.datagrams * REPLAYS / median(results.zk_comm.map((r) => r.seconds))).toFixed(0)} messages/s; load average ${range(all.map((r) => r.load), 2)}`);
    console.log(complete ? 'every message reached the cloud as expected in every pass' : 'MESSAGES MISSING OR NOT AS EXPECTED');
    if (!complete) process.exitCode = 1;
  } finally {
    if (env) {
      env.module.stdin.end();
      env.bare.kill('SIGTERM');
      await env.comm.stop('SIGTERM');
      await env.cloud.stop();
    } else {
      children.forEach((c) => c.kill('SIGKILL'));
    }
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
