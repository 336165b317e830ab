'use strict';
// What the UDP benchmarks share: ATTITUDE frames whose time_boot_ms carries a counter (its top
// bit marks the bare path's frames), a paced sender, and sender threads that flood a port as
// fast as they can.

const dgram = require('node:dgram');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const mavlink = require('node-mavlink');

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY };
const ATTITUDE = 30;
const BARE = 0x80000000;
const BATCH = 32;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function frame(protocol, id, fields, seq) {
  const message = new REGISTRY[id]();
  Object.assign(message, fields);
  return protocol.serialize(message, seq & 0xff);
}

// The counter of `value` (31 bits), on the bare path when `bare`.
function counterOf(value, bare) {
  return ((value & 0x7fffffff) | (bare ? BARE : 0)) >>> 0;
}

function attitude(protocol, counter, seq) {
  return frame(protocol, ATTITUDE, { timeBootMs: counter, roll: 0.1, pitch: 0.2, yaw: 0.3, rollspeed: 0.01, pitchspeed: 0.02, yawspeed: 0.03 }, seq);
}

// A heartbeat of the stand-in autopilot, or of a ground station.
function heartbeat(protocol, seq, station = false) {
  const fields = station
    ? { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4, mavlinkVersion: 3 }
    : { type: 2, autopilot: 3, baseMode: 81, customMode: 0, systemStatus: 4, mavlinkVersion: 3 };
  return frame(protocol, 0, fields, seq);
}

// next(bare) → { value, bytes }: ATTITUDE frames with counters 1, 2, ... in send order.
function numberedFrames(protocol) {
  let counter = 1;
  return (bare) => {
    const value = counterOf(counter, bare);
    return { value, bytes: attitude(protocol, value, counter++) };
  };
}

function bindUdp(receiveBuffer = 0) {
  return new Promise((resolve) => {
    const s = dgram.createSocket({ type: 'udp4', recvBufferSize: receiveBuffer || undefined });
    s.bind(0, '127.0.0.1', () => resolve(s));
  });
}

// Calls `tick(i)` for i from 0 to count - 1, `rate` times a second.
async function paced(count, rate, tick) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) {
    const due = start + BigInt(Math.round((i * 1e9) / rate));
    while (process.hrtime.bigint() < due) {
      if (due - process.hrtime.bigint() > 2000000n) await sleep(1);
      else await new Promise((r) => setImmediate(r));
    }
    tick(i);
  }
}

// A sender thread: for each request it builds more frames than one thread can send in the
// phase, says it is ready, and on the go sends them to the target for the phase's seconds.
async function senderMain() {
  const autopilot = new mavlink.MavLinkProtocolV2(1, 1);
  const socket = await bindUdp();
  parentPort.on('message', async ({ go, target, bare, seconds, base }) => {
    // The start signal is taken by the wait below.
    if (go) return;
    const frames = [];
    for (let i = 0; i < 150000 * seconds; i++) frames.push(attitude(autopilot, counterOf(base + i, bare), i));
    parentPort.postMessage({ ready: true });
    await new Promise((r) => parentPort.once('message', r));
    const start = process.hrtime.bigint();
    const end = start + BigInt(seconds * 1e9);
    let i = 0;
    while (i < frames.length && process.hrtime.bigint() < end) {
      for (let b = 0; b < BATCH && i < frames.length; b++, i++) socket.send(frames[i], target, '127.0.0.1');
      await new Promise((r) => setImmediate(r));
    }
    parentPort.postMessage({ sent: i, seconds: Number(process.hrtime.bigint() - start) / 1e9 });
  });
}

// `count` sender threads of `file`, a script that runs senderMain() in a worker whose
// workerData has `sender` set; each sends from its own socket.
class Flood {
  constructor(file, count) {
    this.senders = Array.from({ length: count }, () => new Worker(file, { workerData: { sender: true } }));
    this.base = 0x10000000;
  }

  // All senders to `target` for `seconds`; `beforeGo` runs once the frames are built.
  async run(target, bare, seconds, beforeGo) {
    const next = (w) => new Promise((resolve) => w.once('message', resolve));
    const ready = this.senders.map(next);
    this.senders.forEach((w, k) => w.postMessage({ target, bare, seconds, base: this.base + k * 0x1000000 }));
    this.base += this.senders.length * 0x1000000;
    await Promise.all(ready);
    await beforeGo();
    const done = this.senders.map(next);
    this.senders.forEach((w) => w.postMessage({ go: true }));
    const results = await Promise.all(done);
    return { sent: results.reduce((a, r) => a + r.sent, 0), seconds: Math.max(...results.map((r) => r.seconds)) };
  }

  terminate() {
    return Promise.all(this.senders.map((w) => w.terminate()));
  }
}

// What a benchmark script runs: `main` in the main thread, senderMain() in a sender thread
// of Flood, and `worker` in any other worker thread.
function run(main, worker) {
  if (isMainThread) {
    main().catch((error) => {
      console.error(error);
      process.exitCode = 1;
    });
  } else if (workerData.sender) {
    senderMain();
  } else {
    worker();
  }
}

module.exports = { ATTITUDE, BARE, sleep, percentile, counterOf, heartbeat, numberedFrames, bindUdp, paced, Flood, run };
