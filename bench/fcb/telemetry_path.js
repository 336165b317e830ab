'use strict';
// Telemetry path: the time from a frame leaving the simulated autopilot to the 6502 batch that
// carries it arriving at the ground station, through zk_mavlink, zk_comm and the devcloud, at
// the stream rates zk_mavlink asks the autopilot for, with the vehicle flying. Prints p50 and
// p99 overall and per message.
//
//   ZK_BUILD_DIR=build node bench/fcb/telemetry_path.js [seconds]

const { STREAMS } = require('../../tools/simvehicle/lib/constants');
const { startFlight, stopFlight, splitFrames, frameKey, stampSentFrames, origin, percentile, waitFor } = require('./lib/flight_env');

const SECONDS = Number(process.argv[2] || 60);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Takes off and flies to a point, so that the position and attitude change in every frame.
async function takeOff(flight) {
  const command = (mt, ms) => flight.gcs.send({ ty: 'i', tg: flight.unitId, mt, ms });
  command(1010, { F: 9 });
  await waitFor(() => flight.unitStates.some((ms) => ms.FM === 9), 10000, 'GUIDED');
  command(1030, { A: true });
  await waitFor(() => flight.unitStates.some((ms) => ms.AR === true), 10000, 'armed');
  command(1031, { a: 30 });
  await waitFor(() => flight.unitStates.some((ms) => ms.FL === true), 20000, 'flying');
  command(1033, { a: -35.37, g: 149.17, l: 30 });
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { n: sorted.length, p50: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1] };
}

function messageName(msgid) {
  const mavlink = require('node-mavlink');
  const registry = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY, ...mavlink.ardupilotmega.REGISTRY };
  return registry[msgid] ? registry[msgid].MSG_NAME : String(msgid);
}

async function main() {
  const flight = await startFlight();
  try {
    const sent = stampSentFrames(flight.sim);
    await takeOff(flight);
    await sleep(2000);
    flight.telemetry.length = 0;
    await sleep(SECONDS * 1000);

    const all = [];
    const byId = new Map();
    let frames = 0;
    let unmatched = 0;
    const unmatchedIds = new Map();
    let repeated = 0;
    for (const batch of flight.telemetry) {
      for (const f of splitFrames(batch.payload)) {
        frames += 1;
        const from = origin(sent.get(frameKey(f)), batch.arrived);
        if (!from) {
          unmatched += 1;
          unmatchedIds.set(f.msgid, (unmatchedIds.get(f.msgid) || 0) + 1);
          continue;
        }
        if (from.repeated) {
          repeated += 1;
          continue;
        }
        const ms = batch.arrived - from.time;
        all.push(ms);
        if (!byId.has(f.msgid)) byId.set(f.msgid, []);
        byId.get(f.msgid).push(ms);
      }
    }
    const total = summary(all);
    const rates = STREAMS.map((stream) => `${stream.suffix} ${flight.sim.params.get(`SR0_${stream.suffix}`) || 0}`);
    console.log(`stream rates asked for (Hz): ${rates.join(', ')}`);
    console.log(`${SECONDS} s, ${flight.telemetry.length} batches, ${frames} frames: ${all.length} timed, ` +
      `${repeated} with a repeated payload (not timed), ${unmatched} not matched`);
    if (unmatched > 0) {
      console.log(`not matched: ${[...unmatchedIds].map(([id, n]) => `${messageName(id)} ${n}`).join(', ')}`);
    }
    console.log(`all timed frames: p50 ${total.p50.toFixed(1)} ms, p99 ${total.p99.toFixed(1)} ms, max ${total.max.toFixed(1)} ms`);
    console.log('| message | frames | p50 ms | p99 ms |');
    console.log('|---|---|---|---|');
    for (const [msgid, values] of [...byId].sort((a, b) => a[0] - b[0])) {
      const s = summary(values);
      console.log(`| ${messageName(msgid)} (${msgid}) | ${s.n} | ${s.p50.toFixed(1)} | ${s.p99.toFixed(1)} |`);
    }
  } finally {
    await stopFlight(flight);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
