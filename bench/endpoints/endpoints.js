'use strict';
// The autopilot's frames to three local ground stations through zk_mavlink's endpoints (two
// stations on a "udp-server", one on a "tcp-server") against a bare forwarder in the same run
// that sends every datagram on to three stations of its own the same way. Prints, for both
// paths, the frame rate the slowest station receives with the autopilot sending as fast as it
// can, and the latency at a paced 1000 frames/s down each path at once, against frames sent
// straight to a station beside them.
//
//   ZK_BUILD_DIR=build-bench node bench/endpoints/endpoints.js [seconds per phase] [rounds]
//
// The stations and the autopilot's paced stream run in a worker thread and the flood in three
// more; the bare forwarder has the main thread's event loop to itself.

const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { Worker, parentPort, workerData } = require('node:worker_threads');
const mavlink = require('node-mavlink');
const { ATTITUDE, BARE, sleep, percentile, heartbeat, numberedFrames, bindUdp, paced, Flood, run } = require('../lib/flood');

const LATENCY_RATE = 1000;
const SENDERS = 3;
const STATIONS = ['udp1', 'udp2', 'tcp'];

// Calls `onFrame(bytes, offset)` for every whole MAVLink 2 frame of a byte stream.
function streamSplitter(onFrame) {
  let rest = Buffer.alloc(0);
  return (chunk) => {
    const bytes = rest.length ? Buffer.concat([rest, chunk]) : chunk;
    let at = 0;
    while (at + 12 <= bytes.length) {
      if (bytes[at] !== 0xfd) {
        at += 1;
        continue;
      }
      const end = at + 12 + bytes[at + 1] + (bytes[at + 2] & 1 ? 13 : 0);
      if (end > bytes.length) break;
      onFrame(bytes, at);
      at = end;
    }
    rest = bytes.subarray(at);
  };
}

// ---- worker: the stations of both paths and the autopilot's paced stream ----

async function workerMain() {
  const { fcbPort, udpEndpoint, tcpEndpoint } = workerData;
  const autopilot = new mavlink.MavLinkProtocolV2(1, 1);
  const station = new mavlink.MavLinkProtocolV2(250, 190);
  const apSocket = await bindUdp();
  const sent = new Map();
  let received = [];
  let counting = null;
  const counts = {};
  const onFrame = (name, bytes, at) => {
    const now = process.hrtime.bigint();
    if (bytes.length < at + 14 || bytes.readUIntLE(at + 7, 3) !== ATTITUDE) return;
    const counter = bytes.readUInt32LE(at + 10);
    const bare = counter >= BARE;
    if (counting === (bare ? 'bare' : 'endpoints')) counts[name] = (counts[name] || 0) + 1;
    const t = sent.get(counter);
    if (t !== undefined) received.push({ counter, name, bare, us: Number(now - t) / 1000 });
  };
  // Both paths' stations: the endpoints' (UDP ones heard through their heartbeats) and the
  // bare forwarder's.
  const udp = {};
  for (const name of ['udp1', 'udp2']) {
    for (const pathName of ['endpoints', 'bare']) {
      const s = await bindUdp(8 << 20);
      s.on('message', (bytes) => onFrame(name, bytes, 0));
      udp[`${pathName}:${name}`] = s;
    }
  }
  // The latency phase's reference: frames the autopilot sends straight to it.
  const direct = await bindUdp(8 << 20);
  direct.on('message', (bytes) => onFrame('direct', bytes, 0));
  const tcpStation = net.connect(tcpEndpoint, '127.0.0.1');
  tcpStation.on('data', streamSplitter((bytes, at) => onFrame('tcp', bytes, at)));
  const bareTcp = await new Promise((resolve) => {
    const server = net.createServer((socket) => {
      socket.on('data', streamSplitter((bytes, at) => onFrame('tcp', bytes, at)));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });

  let seq = 0;
  const sendHeartbeats = () => {
    apSocket.send(heartbeat(autopilot, seq++), fcbPort, '127.0.0.1');
    for (const name of ['udp1', 'udp2']) udp[`endpoints:${name}`].send(heartbeat(station, seq++, true), udpEndpoint, '127.0.0.1');
  };
  sendHeartbeats();
  setInterval(sendHeartbeats, 1000).unref();
  const next = numberedFrames(autopilot);

  const commands = {
    ready() {
      return {
        bare: { udp1: udp['bare:udp1'].address().port, udp2: udp['bare:udp2'].address().port, tcp: bareTcp.address().port },
      };
    },
    // Every tick one frame down each path and one straight to the direct station, in a
    // rotating order.
    async latency({ endpointsTarget, bareTarget, seconds }) {
      const frames = [];
      for (let i = 0; i < LATENCY_RATE * seconds; i++) frames.push([next(false), next(true), next(false)]);
      const targets = [endpointsTarget, bareTarget, direct.address().port];
      received = [];
      sent.clear();
      await paced(frames.length, LATENCY_RATE, (i) => {
        for (let n = 0; n < 3; n++) {
          const k = (i + n) % 3;
          sent.set(frames[i][k].value, process.hrtime.bigint());
          apSocket.send(frames[i][k].bytes, targets[k], '127.0.0.1');
        }
      });
      await sleep(500);
      // Added latency: a path's frame at a station against the direct frame of the same tick.
      const at = new Map(received.map((r) => [`${r.name}:${r.counter}`, r.us]));
      const added = { endpoints: [], bare: [] };
      const lost = { endpoints: 0, bare: 0 };
      for (const [e, b, d] of frames) {
        const td = at.get(`direct:${d.value}`);
        for (const name of STATIONS) {
          for (const [pathName, f] of [['endpoints', e], ['bare', b]]) {
            const t = at.get(`${name}:${f.value}`);
            if (t === undefined) lost[pathName] += 1;
            else if (td !== undefined) added[pathName].push(t - td);
          }
        }
      }
      const latencies = (bare) => received.filter((r) => r.name !== 'direct' && r.bare === bare).map((r) => r.us);
      return { endpoints: latencies(false), bare: latencies(true), added, lost };
    },
    countFrom({ bare }) {
      counting = bare ? 'bare' : 'endpoints';
      for (const name of STATIONS) counts[name] = 0;
      return {};
    },
    countStop() {
      counting = null;
      return { counts: { ...counts } };
    },
  };
  parentPort.on('message', async ({ name, args }) => {
    parentPort.postMessage(await commands[name](args || {}));
  });
}

// ---- main: a stand-in communicator, zk_mavlink and the bare forwarder ----

async function main() {
  const { Program, programPath, makeTempDir } = require('../../tests/system/lib/program');
  const { fcbConfig, FakeCommunicator } = require('../../tests/system/lib/process_env');
  const { freeUdpPort } = require('../../tests/system/lib/module_peer');
  const seconds = Number(process.argv[2] || 3);
  const rounds = Number(process.argv[3] || 3);

  const communicator = new FakeCommunicator();
  await communicator.bind();
  communicator.answering = true;
  const udpEndpoint = await freeUdpPort();
  const tcpEndpoint = await new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const dir = makeTempDir('zk-bench-endpoints-');
  const config = await fcbConfig(communicator.port, {
    logger_enabled: undefined,
    mavlink_endpoints: [
      { name: 'udp', type: 'udp-server', ip: '127.0.0.1', port: udpEndpoint },
      { name: 'tcp', type: 'tcp-server', ip: '127.0.0.1', port: tcpEndpoint },
    ],
  });
  const fcbPort = config.fcb_connection_uri.port;
  fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
  const program = new Program(programPath('zk_mavlink'), [], { cwd: dir });
  let worker = null;
  let flood = null;
  const forwarder = { udp: null, tcp: null };
  try {
    await program.waitForOutput(`Endpoint "tcp": tcp-server 127.0.0.1:${tcpEndpoint}`, 10000);
    worker = new Worker(__filename, { workerData: { fcbPort, udpEndpoint, tcpEndpoint } });
    const call = (name, args) => new Promise((resolve) => {
      worker.once('message', resolve);
      worker.postMessage({ name, args });
    });
    const { bare } = await call('ready');
    await program.waitForOutput(/Endpoint "udp": station .* heard[\s\S]*Endpoint "udp": station .* heard/, 10000);
    await program.waitForOutput('Endpoint "tcp": station', 10000);

    // The bare forwarder: every datagram on to two UDP stations and one TCP station.
    forwarder.tcp = net.connect(bare.tcp, '127.0.0.1');
    forwarder.tcp.setNoDelay(true);
    await new Promise((r) => forwarder.tcp.once('connect', r));
    forwarder.udp = dgram.createSocket('udp4');
    forwarder.udp.on('message', (msg) => {
      forwarder.udp.send(msg, bare.udp1, '127.0.0.1');
      forwarder.udp.send(msg, bare.udp2, '127.0.0.1');
      forwarder.tcp.write(msg);
    });
    await new Promise((r) => forwarder.udp.bind(0, '127.0.0.1', r));
    const bareTarget = forwarder.udp.address().port;

    flood = new Flood(__filename, SENDERS);
    const run = async (target, isBare) => {
      const t = await flood.run(target, isBare, seconds, () => call('countFrom', { bare: isBare }));
      await sleep(500);
      const { counts } = await call('countStop');
      return { ...t, counts };
    };

    const paths = { endpoints: { target: fcbPort, bare: false }, bare: { target: bareTarget, bare: true } };
    const results = { endpoints: { rates: [], latencies: [], lost: 0 }, bare: { rates: [], latencies: [], lost: 0 } };
    const added = { endpoints: [], bare: [] };
    for (let round = 0; round < rounds; round++) {
      for (const name of ['endpoints', 'bare']) {
        const t = await run(paths[name].target, paths[name].bare);
        const slowest = Math.min(...STATIONS.map((s) => t.counts[s] || 0));
        results[name].rates.push(slowest / t.seconds);
        const each = STATIONS.map((s) => `${s} ${((t.counts[s] || 0) / t.seconds).toFixed(0)}`).join(', ');
        console.log(`round ${round + 1} ${name}: sent ${(t.sent / t.seconds).toFixed(0)}/s, delivered per station ${each} /s`);
      }
      await sleep(2000);
      const l = await call('latency', { endpointsTarget: fcbPort, bareTarget, seconds });
      for (const name of ['endpoints', 'bare']) {
        results[name].latencies.push(...l[name]);
        results[name].lost += l.lost[name];
      }
      for (const name of ['endpoints', 'bare']) added[name].push(...l.added[name]);
    }

    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    console.log('');
    console.log('| Path | Frames/s at the slowest of 3 stations (median of rounds) | Latency p50 | Latency p99 | Lost at 1000/s (of 3 stations) |');
    console.log('|---|---|---|---|---|');
    const summary = {};
    for (const name of ['endpoints', 'bare']) {
      const sorted = results[name].latencies.sort((a, b) => a - b);
      summary[name] = { rate: median(results[name].rates), p50: percentile(sorted, 50), p99: percentile(sorted, 99), lost: results[name].lost };
      const label = name === 'endpoints' ? 'zk_mavlink endpoints' : 'bare forwarder';
      const s = summary[name];
      console.log(`| ${label} | ${s.rate.toFixed(0)} | ${s.p50.toFixed(0)} us | ${s.p99.toFixed(0)} us | ${s.lost} |`);
    }
    console.log('');
    console.log(`rate through zk_mavlink: ${((summary.endpoints.rate / summary.bare.rate) * 100).toFixed(0)}% of the bare forwarder's`);
    for (const name of ['endpoints', 'bare']) {
      const sorted = added[name].sort((a, b) => a - b);
      const label = name === 'endpoints' ? 'through zk_mavlink' : 'through the bare forwarder';
      console.log(`added latency ${label} (a station's frame minus the direct frame of the same tick, ${sorted.length} pairs): p50 ${percentile(sorted, 50).toFixed(0)} us, p99 ${percentile(sorted, 99).toFixed(0)} us`);
    }
  } catch (error) {
    error.message += `\nzk_mavlink:\n${program.output().slice(-3000)}`;
    throw error;
  } finally {
    if (worker) await worker.terminate();
    if (flood) await flood.terminate();
    if (forwarder.udp) forwarder.udp.close();
    if (forwarder.tcp) forwarder.tcp.destroy();
    await program.stop('SIGINT', 10000);
    await communicator.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

run(main, workerMain);
