'use strict';
// Telemetry through the cloud relay: a stand-in autopilot streams ATTITUDE frames to zk_mavlink,
// which forwards them through its UDP proxy to the devcloud relay and on to a ground station on
// the relay's "socket2". The same stream also goes through a bare UDP forwarder in the same
// run. Prints, for both paths, the delivered frame rate with the autopilot sending as fast as
// it can, and the latency at a paced 1000 frames/s down each path at once.
//
//   ZK_BUILD_DIR=build-bench6 node bench/proxy/proxy.js [seconds per phase] [rounds]
//
// The autopilot's paced stream and both ground stations run in a worker thread and the flood
// in three more, so that the relay, which shares the main thread's event loop with the
// devcloud, and the bare forwarder beside it are not slowed down by the measuring side.

const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { Worker, parentPort, workerData } = require('node:worker_threads');
const mavlink = require('node-mavlink');
const { ATTITUDE, sleep, percentile, heartbeat, numberedFrames, bindUdp, paced, Flood, run } = require('../lib/flood');

const LATENCY_RATE = 1000;
// Threads flooding at once: one node thread sends fewer frames than zk_mavlink can take.
const SENDERS = 3;

// ---- worker: the autopilot and the two ground stations ----

async function workerMain() {
  const { fcbPort, relayPort } = workerData;
  const autopilot = new mavlink.MavLinkProtocolV2(1, 1);
  const station = new mavlink.MavLinkProtocolV2(250, 190);
  const apSocket = await bindUdp(0);
  // Big buffers on the measuring side only, so that drops happen on the paths measured.
  const proxyStation = await bindUdp(8 << 20);
  const bareStation = await bindUdp(8 << 20);
  // Send times by the counter carried in time_boot_ms; the counter's top bit tells the path.
  const sent = new Map();
  let received = [];
  let heartbeats = 0;
  let counting = null;
  let counted = 0;
  const onFrame = (bytes) => {
    const now = process.hrtime.bigint();
    if (bytes[0] !== 0xfd || bytes.length < 14) return;
    const id = bytes.readUIntLE(7, 3);
    if (id === 0) heartbeats += 1;
    if (id !== ATTITUDE) return;
    const counter = bytes.readUInt32LE(10);
    if (counting === (counter >= 0x80000000 ? 'bare' : 'proxy')) counted += 1;
    const at = sent.get(counter);
    if (at !== undefined) received.push({ counter, bare: counter >= 0x80000000, us: Number(now - at) / 1000 });
  };
  proxyStation.on('message', onFrame);
  bareStation.on('message', onFrame);

  let seq = 0;
  const sendHeartbeats = () => {
    apSocket.send(heartbeat(autopilot, seq++), fcbPort, '127.0.0.1');
    // The relay forwards only once the station has spoken, and the proxy streams only to a
    // station heard from within 5 s.
    proxyStation.send(heartbeat(station, seq++, true), relayPort, '127.0.0.1');
  };
  sendHeartbeats();
  setInterval(sendHeartbeats, 1000).unref();
  const next = numberedFrames(autopilot);

  const commands = {
    async ready() {
      while (heartbeats === 0) await sleep(100);
      return { ports: { proxyStation: proxyStation.address().port, bareStation: bareStation.address().port } };
    },
    // Paced: every 1/LATENCY_RATE s one frame down each path, so that both see the same
    // load; latencies in microseconds, by path.
    async latency({ proxyTarget, bareTarget, seconds }) {
      const frames = [];
      for (let i = 0; i < LATENCY_RATE * seconds; i++) frames.push([next(false), next(true)]);
      received = [];
      sent.clear();
      await paced(frames.length, LATENCY_RATE, (i) => {
        // Alternate which path goes first.
        for (const k of i % 2 === 0 ? [0, 1] : [1, 0]) {
          sent.set(frames[i][k].value, process.hrtime.bigint());
          apSocket.send(frames[i][k].bytes, k === 0 ? proxyTarget : bareTarget, '127.0.0.1');
        }
      });
      await sleep(500);
      const proxy = received.filter((r) => !r.bare).map((r) => r.us);
      const bare = received.filter((r) => r.bare).map((r) => r.us);
      // Added latency: the proxy's frame against the bare frame of the same tick.
      const byCounter = new Map(received.map((r) => [r.counter, r.us]));
      const added = [];
      for (const [p, b] of frames) {
        if (byCounter.has(p.value) && byCounter.has(b.value)) added.push(byCounter.get(p.value) - byCounter.get(b.value));
      }
      return { sent: frames.length, proxy, bare, added };
    },
    // Counts the path's frames while the senders flood it.
    countFrom({ bare }) {
      counting = bare ? 'bare' : 'proxy';
      counted = 0;
      return {};
    },
    countStop() {
      counting = null;
      return { counted };
    },
  };
  parentPort.on('message', async ({ name, args }) => {
    parentPort.postMessage(await commands[name](args || {}));
  });
}

// ---- main: devcloud, zk_comm, zk_mavlink and the bare forwarder ----

async function main() {
  const { withCloud } = require('../../tests/system/lib/cloud_env');
  const { Program, programPath, makeTempDir } = require('../../tests/system/lib/program');
  const { flightModuleConfig } = require('../../tests/system/lib/module_peer');
  const seconds = Number(process.argv[2] || 3);
  const rounds = Number(process.argv[3] || 3);

  await withCloud({}, async (env) => {
    const gcs = await env.gcs();
    const dir = makeTempDir('zk-bench-proxy-');
    // No "message_timeouts": nothing is thinned.
    const config = await flightModuleConfig(env.comm.target.port, {
      logger_enabled: undefined,
      udp_proxy_enabled: true,
      default_optimization_level: 0,
    });
    const fcbPort = config.fcb_connection_uri.port;
    fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
    const program = new Program(programPath('zk_mavlink'), [], { cwd: dir });
    let worker = null;
    let flood = null;
    let forwarder = null;
    try {
      const relay = await gcs.waitFor((m) => m.json && m.json.mt === 1071 && m.json.sd === env.partyId && m.json.ms && m.json.ms.en === true, 20000, 'a relay status');
      const relayPort = relay.json.ms.p;

      worker = new Worker(__filename, { workerData: { fcbPort, relayPort } });
      const call = (name, args) => new Promise((resolve) => {
        worker.once('message', resolve);
        worker.postMessage({ name, args });
      });
      const { ports } = await call('ready');
      // Senders of the flood, each from its own socket of the autopilot's address.
      flood = new Flood(__filename, SENDERS);
      const run = async (target, bare) => {
        const t = await flood.run(target, bare, seconds, () => call('countFrom', { bare }));
        await sleep(500);
        const { counted } = await call('countStop');
        return { ...t, delivered: counted };
      };

      // The bare forwarder, on the same event loop as the relay.
      forwarder = dgram.createSocket('udp4');
      forwarder.on('message', (msg) => forwarder.send(msg, ports.bareStation, '127.0.0.1'));
      await new Promise((r) => forwarder.bind(0, '127.0.0.1', r));
      const bareTarget = forwarder.address().port;

      const paths = { proxy: { target: fcbPort, bare: false }, bare: { target: bareTarget, bare: true } };
      const results = { proxy: { rates: [], latencies: [], lost: 0 }, bare: { rates: [], latencies: [], lost: 0 } };
      const added = [];
      for (let round = 0; round < rounds; round++) {
        for (const name of ['proxy', 'bare']) {
          const t = await run(paths[name].target, paths[name].bare);
          results[name].rates.push(t.delivered / t.seconds);
          console.log(`round ${round + 1} ${name}: sent ${(t.sent / t.seconds).toFixed(0)}/s, delivered ${(t.delivered / t.seconds).toFixed(0)}/s`);
        }
        // Let the flood drain first: the latency is that of a steady stream.
        await sleep(2000);
        const l = await call('latency', { proxyTarget: fcbPort, bareTarget, seconds });
        for (const name of ['proxy', 'bare']) {
          results[name].latencies.push(...l[name]);
          results[name].lost += l.sent - l[name].length;
        }
        added.push(...l.added);
      }

      const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
      const summary = {};
      for (const name of ['proxy', 'bare']) {
        const sorted = results[name].latencies.sort((a, b) => a - b);
        summary[name] = { rate: median(results[name].rates), p50: percentile(sorted, 50), p99: percentile(sorted, 99), lost: results[name].lost };
      }
      console.log('');
      console.log('| Path | Frames/s delivered (median of rounds) | Latency p50 | Latency p99 | Lost at 1000/s |');
      console.log('|---|---|---|---|---|');
      for (const name of ['proxy', 'bare']) {
        const s = summary[name];
        const label = name === 'proxy' ? 'zk_mavlink and the relay' : 'bare forwarder';
        console.log(`| ${label} | ${s.rate.toFixed(0)} | ${s.p50.toFixed(0)} us | ${s.p99.toFixed(0)} us | ${s.lost} |`);
      }
      const ratio = summary.proxy.rate / summary.bare.rate;
      added.sort((a, b) => a - b);
      const added50 = percentile(added, 50);
      const added99 = percentile(added, 99);
      console.log('');
      console.log(`rate through zk_mavlink: ${(ratio * 100).toFixed(0)}% of the bare rate (target at least 50%)`);
      console.log(`added latency (proxy frame minus the bare frame sent beside it, ${added.length} pairs): p50 ${added50.toFixed(0)} us, p99 ${added99.toFixed(0)} us (target p99 under 1000 us)`);
    } catch (error) {
      error.message += `\nzk_mavlink:\n${program.output().slice(-3000)}`;
      throw error;
    } finally {
      if (worker) await worker.terminate();
      if (flood) await flood.terminate();
      if (forwarder) forwarder.close();
      await program.stop('SIGINT', 10000);
    }
  });
}

run(main, workerMain);
