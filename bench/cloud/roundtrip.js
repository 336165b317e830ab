'use strict';
// Round trip ground station -> devcloud -> zk_comm -> echo module -> zk_comm -> devcloud ->
// ground station, beside the same trip echoed by a party connected straight to the devcloud,
// both in the same run. Prints p50 and p99 per rate, and the highest sustainable rate.
//
//   ZK_BUILD_DIR=build node bench/cloud/roundtrip.js [seconds per rate]

const fs = require('node:fs');
const { DevCloud, makeCerts, connectParty } = require('../../tools/devcloud/devcloud');
const { makeTempDir } = require('../../tests/system/lib/program');
const { commConfig, startComm } = require('../../tests/system/lib/comm');
const { ModulePeer } = require('../../tests/system/lib/module_peer');

const ECHO_TYPE = 1099;
const SECONDS = Number(process.argv[2] || 5);
const LOSS_LIMIT = 0.001;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function setUp() {
  const certs = makeCerts(makeTempDir('zk-bench-certs-'));
  const accounts = [
    { acc: 'unit', pwd: 'u', group: '1' },
    { acc: 'echo', pwd: 'e', group: '1' },
    { acc: 'gcs', pwd: 'g', group: '1', gcs: true, p: 4095 },
  ];
  const cloud = new DevCloud({ cert: certs.cert, key: certs.key, accounts });
  await cloud.start();
  const config = await commConfig({
    auth_ip: '127.0.0.1',
    auth_port: cloud.authPort,
    userName: 'unit',
    accessCode: 'u',
    root_certificate_path: certs.ca,
    logger_enabled: false,
  });
  const comm = await startComm({ config });
  await comm.program.waitForOutput('Communication Server Connected: Success', 15000);
  const unitId = comm.program.output().match(/party_id (\d+)/)[1];

  // The echo module sends every cloud message of the echo type back to its sender.
  const module = new ModulePeer(comm.target);
  await module.bind();
  const record = { a: 'echo', b: 'echo', c: [ECHO_TYPE], d: [], e: 'key-echo', u: 1, v: '1' };
  await module.register(record);
  // A module that falls silent for 5 s is taken for dead; a real one announces itself each second.
  const alive = setInterval(() => module.sendId(record).catch(() => {}), 1000);
  module.socket.removeAllListeners('message');
  module.socket.on('message', (buffer) => {
    let json;
    try {
      json = JSON.parse(buffer.toString('utf8'));
    } catch {
      return;
    }
    if (json.mt !== ECHO_TYPE) return;
    const reply = Buffer.from(JSON.stringify({ GU: 'key-echo', ty: 'i', tg: json.sd, mt: ECHO_TYPE, ms: json.ms }));
    module.socket.send(reply, comm.target.port, comm.target.host);
  });

  const ca = fs.readFileSync(certs.ca);
  const direct = await connectParty({ authPort: cloud.authPort, acc: 'echo', pwd: 'e', partyId: 'echo-direct', ca });
  direct.ws.on('message', (data) => {
    const json = JSON.parse(data.toString('utf8'));
    if (json.mt === ECHO_TYPE) direct.send({ ty: 'i', tg: json.sd, mt: ECHO_TYPE, ms: json.ms });
  });
  const gcs = await connectParty({ authPort: cloud.authPort, acc: 'gcs', pwd: 'g', partyId: 'gcs-bench', ca });
  // Announce the station, so the unit does not ask for its ID on every message.
  gcs.send({ ty: 'g', mt: 1004, ms: { UD: 'bench station', DS: 'gcs', GS: true } });
  await sleep(500);
  return { cloud, comm, unitId, module, alive, direct, gcs };
}

// Sends `rate` messages per second on each path for SECONDS; returns the latencies in µs.
async function run(env, rate) {
  const pending = new Map();
  const results = { comm: [], direct: [] };
  const onMessage = (data) => {
    const json = JSON.parse(data.toString('utf8'));
    if (json.mt !== ECHO_TYPE || !json.ms) return;
    const sent = pending.get(json.ms.k);
    if (sent === undefined) return;
    pending.delete(json.ms.k);
    results[json.ms.via].push(Number(process.hrtime.bigint() - sent) / 1000);
  };
  env.gcs.ws.on('message', onMessage);
  const total = rate * SECONDS;
  const start = process.hrtime.bigint();
  let sentCount = 0;
  while (sentCount < total) {
    const due = Math.min(total, Math.floor((Number(process.hrtime.bigint() - start) / 1e9) * rate) + 1);
    for (; sentCount < due; sentCount++) {
      for (const via of ['comm', 'direct']) {
        const k = `${via}${rate}-${sentCount}`;
        pending.set(k, process.hrtime.bigint());
        const tg = via === 'comm' ? env.unitId : 'echo-direct';
        env.gcs.send({ ty: 'i', tg, mt: ECHO_TYPE, ms: { k, via } });
      }
    }
    await new Promise((r) => setImmediate(r));
  }
  await sleep(1000);
  env.gcs.ws.off('message', onMessage);
  const summary = {};
  for (const via of ['comm', 'direct']) {
    const sorted = results[via].sort((a, b) => a - b);
    summary[via] = { p50: percentile(sorted, 50), p99: percentile(sorted, 99), loss: 1 - sorted.length / total };
  }
  return summary;
}

function line(rate, s) {
  const f = (v) => (Number.isNaN(v) ? '   n/a' : v.toFixed(0).padStart(6));
  return `${String(rate).padStart(6)}/s  via zk_comm p50 ${f(s.comm.p50)} µs p99 ${f(s.comm.p99)} µs loss ${(s.comm.loss * 100).toFixed(2)}%` +
    `   direct p50 ${f(s.direct.p50)} µs p99 ${f(s.direct.p99)} µs   median difference ${f(s.comm.p50 - s.direct.p50)} µs`;
}

async function main() {
  const env = await setUp();
  try {
    for (const rate of [100, 1000]) console.log(line(rate, await run(env, rate)));
    let best = null;
    for (const rate of [2000, 4000, 8000, 16000]) {
      const s = await run(env, rate);
      console.log(line(rate, s));
      if (s.comm.loss > LOSS_LIMIT || s.comm.p99 > 50000) break;
      best = rate;
    }
    console.log(`highest sustainable rate (loss <= ${LOSS_LIMIT * 100}%, p99 <= 50 ms): ${best ? `${best}/s` : 'below 2000/s'}`);
  } finally {
    env.gcs.close();
    env.direct.close();
    clearInterval(env.alive);
    await env.module.close();
    await env.comm.program.stop('SIGTERM');
    await env.cloud.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
