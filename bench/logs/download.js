'use strict';
// A log download beside telemetry and commands: the four parties of a flight (devcloud with a
// ground station, zk_comm, zk_mavlink, the simulated autopilot), phases without and with a
// download alternated. In every phase a guided point every 250 ms (its round trip to the
// guided target, 1037) and the telemetry frames zk_mavlink sends on at once (DISTANCE_SENSOR:
// from the autopilot's socket to the ground station) are timed; in the phases with a download,
// an 8 MiB log goes to the ground station again and again, its SHA-256 checked each time.
//
//   ZK_BUILD_DIR=build-bench node bench/logs/download.js [seconds per phase, default 20] [rounds, default 3]

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startFlight, stopFlight, splitFrames, frameKey, stampSentFrames, origin, percentile, waitFor } = require('../fcb/lib/flight_env');
const { LogStation } = require('../../tests/system/lib/log_station');

const PHASE_S = Number(process.argv[2] || 20);
const ROUNDS = Number(process.argv[3] || 3);
const LOG = '2026-12-31_10-00-00_armed.tlog';
const LOG_BYTES = 8 * 1048576;
const COMMAND_MS = 250;
const DISTANCE_SENSOR = 132;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p99: percentile(sorted, 99) };
}

// Guided points one after the other: each waits for its answer, or 5 s.
async function commands(flight, until, into) {
  for (let k = 0; Date.now() < until; k += 1) {
    const sentAt = performance.now();
    const answered = new Promise((resolve) => {
      const listener = (m, arrived) => {
        if (m.json.mt !== 1037) return;
        flight.listeners.splice(flight.listeners.indexOf(listener), 1);
        resolve(arrived);
      };
      flight.listeners.push(listener);
      setTimeout(() => resolve(null), 5000);
    });
    const d = ((k % 7) - 3) * 0.0002;
    flight.gcs.send({ ty: 'i', tg: flight.unitId, mt: 1033, ms: { a: -35.36 + d, g: 149.16 - d, l: 20 } });
    const arrived = await answered;
    if (arrived !== null) into.push(arrived - sentAt);
    await sleep(COMMAND_MS);
  }
}

// Downloads the log again and again until `until`; the bytes that arrived.
async function downloads(station, data, until) {
  let bytes = 0;
  let whole = 0;
  while (Date.now() < until) {
    const download = station.download(LOG);
    const stop = setTimeout(() => download.cancel(), Math.max(0, until - Date.now()));
    const got = await download.done;
    clearTimeout(stop);
    bytes += download.length;
    if (got) {
      if (!got.bytes.equals(data)) throw new Error('a download differs from the log');
      whole += 1;
    }
  }
  return { bytes, whole };
}

async function main() {
  const flight = await startFlight({ fcb: { mavlink_log: { folder: 'flightlogs' } } });
  try {
    const sent = stampSentFrames(flight.sim);
    const folder = path.join(flight.dir, 'flightlogs');
    await waitFor(() => fs.existsSync(folder), 10000, 'the flight-log folder');
    const data = crypto.randomBytes(LOG_BYTES);
    fs.writeFileSync(path.join(folder, LOG), data);
    const station = new LogStation(flight.gcs, flight.unitId);
    // DISTANCE_SENSOR comes in a batch of its own as it arrives.
    const telemetry = [];
    flight.listeners.push((m, arrived) => {
      if (m.json.mt !== 6502 || !m.payload) return;
      for (const f of splitFrames(m.payload)) {
        if (f.msgid !== DISTANCE_SENSOR) continue;
        const from = origin(sent.get(frameKey(f)), arrived);
        if (from && !from.repeated) telemetry.push({ arrived, ms: arrived - from.time });
      }
    });
    await sleep(3000);
    const results = { without: { commands: [], telemetry: [], bytes: 0, seconds: 0, whole: 0 }, with: { commands: [], telemetry: [], bytes: 0, seconds: 0, whole: 0 } };
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const phase of ['without', 'with']) {
        const start = performance.now();
        const until = Date.now() + PHASE_S * 1000;
        const into = results[phase];
        const running = phase === 'with' ? downloads(station, data, until) : Promise.resolve({ bytes: 0, whole: 0 });
        await commands(flight, until, into.commands);
        const got = await running;
        const end = performance.now();
        into.bytes += got.bytes;
        into.whole += got.whole;
        into.seconds += (end - start) / 1000;
        into.telemetry.push(...telemetry.filter((t) => t.arrived >= start && t.arrived <= end).map((t) => t.ms));
        // The queues of one phase drain before the next.
        await sleep(2000);
      }
    }
    station.close();
    console.log(`${ROUNDS} rounds of ${PHASE_S} s without and with a download of a ${LOG_BYTES / 1048576} MiB log`);
    console.log('| phase | guided point round trip n / p50 / p99 (ms) | DISTANCE_SENSOR path n / p50 / p99 (ms) | download MiB/s | downloads whole |');
    console.log('|---|---|---|---|---|');
    for (const phase of ['without', 'with']) {
      const r = results[phase];
      const c = summary(r.commands);
      const t = summary(r.telemetry);
      const rate = r.bytes / r.seconds / 1048576;
      console.log(`| ${phase} | ${c.n} / ${c.p50.toFixed(1)} / ${c.p99.toFixed(1)} | ${t.n} / ${t.p50.toFixed(1)} / ${t.p99.toFixed(1)} | ${rate.toFixed(2)} | ${r.whole} |`);
    }
  } finally {
    await stopFlight(flight);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
