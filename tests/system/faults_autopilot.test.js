'use strict';
// Autopilot faults end to end: the development cloud, zk_comm, zk_mavlink and the simulated
// autopilot. Each fault has its expected outcome and a check that nothing the unit keeps was
// lost: the autopilot's mission, the fences of zk_mavlink, the module's registration with
// zk_comm and the telemetry to the ground stations.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const { sleep } = require('./lib/cloud_env');
const { withFlight, framesOf, nameOf } = require('./lib/flight_env');
const { WPL } = require('./lib/mission_files');

const ORIGIN = { lat: 47.2591, lon: 11.3962 };
// A keep-out circle of 60 m about 300 m north of the vehicle.
const FENCE = { lat: ORIGIN.lat + 0.0027, lon: ORIGIN.lon };
const RTL = 6;

// zk_comm's unit ID, asked for now; its "m1" lists the registered modules.
async function unitId(f) {
  const since = f.unitMessages(1004).length;
  f.toUnit(1005, { C: 1004 });
  const id = await f.waitUnitAfter(since, 1004, (ms, m) => m.json.tg === 'gcs-1' && Array.isArray(ms.m1), 'the unit ID');
  return id.json.ms;
}

// The indices of the parameters zk_mavlink reports to a ground station (505).
async function reportedParameters(f, expected) {
  const indices = new Set();
  let seen = f.unitMessages(6502).length;
  f.toUnit(1005, { C: 505 });
  const end = Date.now() + 20000;
  let quietSince = Date.now();
  while (Date.now() < end && indices.size < expected && Date.now() - quietSince < 3000) {
    await sleep(200);
    const batches = f.unitMessages(6502).slice(seen).filter((m) => m.json.tg === 'gcs-1' && m.payload);
    seen = f.unitMessages(6502).length;
    if (batches.length > 0) quietSince = Date.now();
    for (const batch of batches) {
      for (const frame of framesOf(batch.payload)) {
        if (frame.msgid !== 22) continue;
        const payload = Buffer.concat([frame.payload, Buffer.alloc(25)]);
        indices.add(payload.readUInt16LE(6));
      }
    }
  }
  return indices;
}

// The mission as zk_mavlink reads it from the autopilot (501): the bodies of its pages.
async function readMission(f) {
  const pages = f.unitMessages(1027).length;
  f.toUnit(1005, { C: 501 });
  await f.gcs.waitFor(() => f.unitMessages(1027).slice(pages).find((m) => m.json.ms.i === 999), 15000, 'the last waypoint page');
  return f.unitMessages(1027).slice(pages).map((m) => m.json.ms);
}

// Before the fault: the parameters loaded, a mission on the autopilot, a keep-out fence
// evaluated with the vehicle outside it, and the module's instance as zk_comm knows it.
async function keepState(f) {
  await f.parametersLoaded();
  const saved = f.notices('mission saved successfully').length;
  f.toUnit(1046, { a: WPL });
  await f.gcs.waitFor(() => f.notices('mission saved successfully').length > saved, 20000, 'the saved notice');
  const mission = f.sim.missionItems();
  assert.strictEqual(mission.length, 4);
  const pages = await readMission(f);
  assert.strictEqual(pages.reduce((n, page) => n + page.n, 0), 4);
  f.toUnit(1024, { t: 3, n: 'KO', o: 1, a: 2, r: 60, 0: { a: FENCE.lat, g: FENCE.lon } });
  await f.waitUnit(1025, (ms) => ms.n === 'KO' && ms.z === false, 'the fence evaluated with the vehicle outside');
  const module = (await unitId(f)).m1.find((m) => m.i === 'fcb');
  assert.ok(module && module.d === false, 'zk_mavlink registered');
  return { mission, pages, module };
}

// After the fault: nothing of `kept` is lost.
async function checkNothingLost(f, kept) {
  // The mission on the autopilot, item for item, and zk_mavlink reads the same back.
  assert.deepStrictEqual(f.sim.missionItems(), kept.mission);
  assert.deepStrictEqual(await readMission(f), kept.pages);

  // The fence is still held and evaluated: entering it acts.
  const violations = f.notices('violate fence KO').length;
  const rtl = f.modeRequests(RTL).length;
  f.sim.moveTo(FENCE);
  await f.gcs.waitFor(() => f.notices('violate fence KO').length > violations, 10000, 'the keep-out fence acting');
  await f.gcs.waitFor(() => f.modeRequests(RTL).length > rtl, 5000, 'RTL at the autopilot');
  f.sim.moveTo(ORIGIN);

  // The same module instance, alive, in zk_comm's unit ID, and the autopilot seen again ("TP"
  // is refreshed every 5 s).
  const end = Date.now() + 20000;
  let id = await unitId(f);
  while (id.TP !== 4 && Date.now() < end) {
    await sleep(1000);
    id = await unitId(f);
  }
  assert.strictEqual(id.TP, 4, JSON.stringify(id));
  assert.deepStrictEqual(id.m1.find((m) => m.i === 'fcb'), kept.module);

  // Telemetry reaches the ground stations again.
  const nav = f.unitMessages(6502).length;
  await f.waitUnitAfter(nav, 6502, (ms, m) => m.json.tg === '_GCS_' && m.payload && m.payload[0] === 0xfd && m.payload.readUIntLE(7, 3) === 30, 'navigation telemetry');
}

// The autopilot's frames of each message the relay station received after its first `from`.
function seenSince(f, from) {
  const seen = {};
  for (const frame of f.station.frames.slice(from)) {
    if (frame.sysid !== f.sim.sysid) continue;
    const name = nameOf(frame.msgid);
    seen[name] = (seen[name] || 0) + 1;
  }
  return seen;
}

// Sets `faults` for a window of `ms` and counts the frames the autopilot sent and the frames
// the relay station received of each message. The autopilot is silent at both ends of the
// window so that nothing in flight is counted on one side only; the silence is longer than a
// second, after which zk_mavlink gives up a frame that noise began and reads its bytes again.
// The count waits for the last frames as long as a loaded host may hold them. A window in
// which the host refused the simulator's serial writes (zk_mavlink not scheduled to read) is
// measured again: those bytes never reached the link under test.
async function countFrames(f, faults, ms) {
  for (let attempt = 1; ; attempt += 1) {
    f.sim.setFaults({ silent: true });
    await sleep(1800);
    const sent = {};
    const onSent = ({ name }) => { sent[name] = (sent[name] || 0) + 1; };
    const from = f.station.frames.length;
    const dropped = f.sim.droppedWrites();
    f.sim.on('sent', onSent);
    f.sim.setFaults({ ...faults, silent: false });
    await sleep(ms);
    f.sim.setFaults({ silent: true });
    f.sim.removeListener('sent', onSent);
    const refused = f.sim.droppedWrites() - dropped;
    await sleep(2200);
    const end = Date.now() + 10000;
    while (total(seenSince(f, from)) < total(sent) && Date.now() < end) await sleep(200);
    f.sim.setFaults({ silent: false });
    if (refused === 0 || attempt === 3) return { sent, seen: seenSince(f, from), refused };
    console.log(`the host refused ${refused} serial writes; the window is measured again`);
  }
}

const total = (counts) => Object.values(counts).reduce((a, b) => a + b, 0);
const NO_WIRE_FAULTS = { garbage: false, noise: false, splitSweep: false, splitFrames: 1 };

// Each fault on the wire: every frame sent is relayed, and a mode change still goes through
// both ways (the command out, the autopilot's answer and its heartbeat with the new mode back).
async function wireFaults(f, rows) {
  const figures = [];
  let mode = 9;
  for (const [what, faults] of rows) {
    const { sent, seen, refused } = await countFrames(f, faults, 4000);
    assert.strictEqual(refused, 0, `${what}: serial writes refused by the host in three windows`);
    figures.push(`${what}: sent ${total(sent)} (${sent.HEARTBEAT || 0} heartbeats), seen ${total(seen)}`);
    assert.ok(sent.HEARTBEAT >= 3 && total(sent) > 50, `${what}: ${JSON.stringify(sent)}`);
    assert.deepStrictEqual(seen, sent, what);

    f.sim.setFaults(faults);
    mode = mode === 9 ? 10 : 9;
    const since = f.unitMessages(1004).length;
    const relayed = f.station.frames.length;
    f.toUnit(1010, { F: mode });
    await f.waitUnitAfter(since, 1004, (ms) => ms.FM === mode, `${what}: mode ${mode} in the unit ID`);
    await f.cloud.waitFor(() => f.station.frames.slice(relayed).some((frame) => frame.sysid === f.sim.sysid &&
      frame.msgid === 0 && frame.payload.readUInt32LE(0) === f.sim.customMode), 5000, `${what}: the heartbeat of mode ${mode}`);
    f.sim.setFaults(NO_WIRE_FAULTS);
  }
  return figures;
}

describe('autopilot faults', { concurrency: true }, () => {
  test('heartbeats stop and resume: the cloud hears both and nothing is lost', async () => {
    await withFlight({}, async (f) => {
      const kept = await keepState(f);
      await f.waitUnit(1004, (ms) => ms.TP === 4, 'heartbeats in the unit ID');
      f.sim.stopHeartbeats();
      await f.waitUnitAfter(f.unitMessages(1004).length, 1004, (ms) => ms.TP === 0, 'the lost autopilot in the unit ID', 20000);
      const since = f.unitMessages(1004).length;
      f.sim.resumeHeartbeats();
      await f.waitUnitAfter(since, 1004, (ms) => ms.TP === 4, 'the autopilot back in the unit ID', 20000);
      await checkNothingLost(f, kept);
    });
  });

  // The reboot forgets the requested streams, as ArduPilot does: they are asked for again, and
  // the parameter list is loaded again. A short reboot shows as the boot time going back, a
  // long one as heartbeats back after the loss; a short one whose SYSTEM_TIME comes only in a
  // stream, as on ArduPilot, only as the streams stopping while the heartbeats go on.
  const reboots = [
    ['udp', 2000, {}],
    ['tcp', 7000, {}],
    ['udp', 2000, { systemTimeStreamed: true }],
  ];
  for (const [link, downMs, sim] of reboots) {
    const streamed = sim.systemTimeStreamed ? ', SYSTEM_TIME streamed' : '';
    test(`an autopilot reboot over ${link} (${downMs} ms${streamed}): telemetry comes back, the parameters are loaded again, mission and fences kept`, async () => {
      await withFlight({ tcp: link === 'tcp', sim }, async (f) => {
        const kept = await keepState(f);
        const lists = f.received('PARAM_REQUEST_LIST').length;
        const loaded = f.notices('Parameters Loaded Successfully').length;
        const restarts = f.notices('FCB board has been restarted').length;
        f.sim.reboot({ downMs });
        await f.waitUnit(1008, (ms) => ms.DS === 'FCB board has been restarted' && ms.NT === 3, 'the restart notice', 20000);
        const since = f.unitMessages(6502).length;
        const frames = () => f.unitMessages(6502).slice(since).filter((m) => m.payload).flatMap((m) => framesOf(m.payload).map((fr) => fr.msgid));
        await f.gcs.waitFor(() => frames().includes(30) && frames().includes(33), 20000, 'attitude and position again');
        await f.gcs.waitFor(() => f.notices('Parameters Loaded Successfully').length > loaded, 30000, 'the parameters loaded again');
        assert.ok(f.received('PARAM_REQUEST_LIST').length > lists);
        await checkNothingLost(f, kept);
        assert.strictEqual(f.notices('FCB board has been restarted').length, restarts + 1, 'one restart notice');
        assert.strictEqual((await reportedParameters(f, f.sim.params.count)).size, f.sim.params.count);
      });
    });
  }

  test('the serial device unplugged and plugged in again: zk_mavlink reconnects', async () => {
    await withFlight({ serial: true }, async (f) => {
      const kept = await keepState(f);
      await f.waitUnit(1004, (ms) => ms.TP === 4, 'heartbeats in the unit ID');
      await f.pty.unplug();
      await f.waitUnitAfter(f.unitMessages(1004).length, 1004, (ms) => ms.TP === 0, 'the lost autopilot in the unit ID', 20000);
      const since = f.unitMessages(1004).length;
      await f.pty.plug();
      await f.waitUnitAfter(since, 1004, (ms) => ms.TP === 4, 'the autopilot back in the unit ID', 30000);
      const modes = f.unitMessages(1004).length;
      f.toUnit(1010, { F: 9 });
      await f.waitUnitAfter(modes, 1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
      await checkNothingLost(f, kept);
    });
  });

  test('noise between frames and frames split across datagrams: no frame lost', async () => {
    await withFlight({ relay: true }, async (f) => {
      const kept = await keepState(f);
      const figures = await wireFaults(f, [
        ['garbage between frames', { garbage: true }],
        ['frames cut in two at every position', { splitSweep: true }],
        ['every frame in five datagrams', { splitFrames: 5 }],
        ['garbage and cut frames', { garbage: true, splitSweep: true }],
        ['noise with start markers', { noise: true }],
      ]);
      console.log(`udp wire faults: ${figures.join('; ')}`);
      await checkNothingLost(f, kept);
    });
  });

  test('noise between frames and frames split across serial writes: no frame lost', async () => {
    await withFlight({ serial: true, relay: true }, async (f) => {
      const kept = await keepState(f);
      const figures = await wireFaults(f, [
        ['garbage and cut frames', { garbage: true, splitSweep: true }],
        ['every byte a write of its own', { splitFrames: 300 }],
        ['noise with start markers and cut frames', { noise: true, splitSweep: true }],
      ]);
      console.log(`serial wire faults: ${figures.join('; ')}`);
      await checkNothingLost(f, kept);
    });
  });

  // Lost PARAM_VALUEs inside the list, and the last one lost as well.
  for (const [what, drop] of [['inside the list', [5, 9, 200]], ['and the last one', [5, 9, 'last']]]) {
    test(`parameters lost ${what}: the list reported to a ground station is complete`, async () => {
      const count = 539;
      await withFlight({ faults: { dropParamIndices: drop.map((i) => (i === 'last' ? count - 1 : i)) } }, async (f) => {
        assert.strictEqual(f.sim.params.count, count);
        await f.parametersLoaded();
        const reported = await reportedParameters(f, count);
        const missing = [...Array(count).keys()].filter((i) => !reported.has(i));
        assert.deepStrictEqual(missing, []);
        assert.ok(f.received('PARAM_REQUEST_READ').length >= drop.length);
      });
    });
  }
});
