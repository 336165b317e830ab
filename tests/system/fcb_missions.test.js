'use strict';
// zk_mavlink end to end with mission files, fences and remote control: the development cloud
// with a ground station, zk_comm, zk_mavlink and the simulated autopilot, each a process or a
// peer of its own.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const { sleep } = require('./lib/cloud_env');
const { withFlight: withChain } = require('./lib/flight_env');
const { WPL, PLAN } = require('./lib/mission_files');

const ORIGIN = { lat: 47.2591, lon: 11.3962 };
// Degrees as mission items carry them: × 10^7, truncated.
const e7 = (degrees) => Math.trunc(degrees * 1e7);
const BRAKE = 17;
const RTL = 6;
const LAND = 9;

// A ground station ("gcs-1", full control), the autopilot (`sim` options) and zk_mavlink with
// the other options in its configuration; the body gets helpers to talk to the unit.
function withFlight(options, body) {
  const { sim, ...config } = options;
  return withChain({ sim, config }, body);
}

// The sticks held centred once the parameters placed them, the override resent.
async function holdCentred(f) {
  await f.parametersLoaded();
  f.toUnit(1047, { b: 1 });
  await f.waitUnit(1004, (ms) => ms.C === 1, 'centred in the unit ID');
  await f.gcs.waitFor(() => f.received('RC_CHANNELS_OVERRIDE', (d) => d.chan1Raw === 1500).length >= 2, 5000, 'centred overrides resent');
}

describe('flight module features', { concurrency: true }, () => {
  test('missions upload as a list and as a plan, download in pages and survive broken files', async () => {
    await withFlight({}, async (f) => {
      const upload = async (text, count) => {
        const saved = f.notices('mission saved successfully').length;
        f.toUnit(1046, { a: text });
        await f.gcs.waitFor(() => f.notices('mission saved successfully').length > saved, 15000, 'the saved notice');
        const items = f.sim.missionItems();
        assert.strictEqual(items.length, count);
        return items;
      };
      let items = await upload(WPL, 4);
      assert.deepStrictEqual(items.map((i) => [i.seq, i.command, i.frame]), [[0, 16, 0], [1, 22, 3], [2, 16, 3], [3, 20, 3]]);
      assert.deepStrictEqual([items[2].param1, items[2].param2, items[2].param4, items[2].x, items[2].y, items[2].z], [2, 1, 90, e7(47.2601), e7(11.3972), 40]);

      items = await upload(PLAN, 5);
      assert.deepStrictEqual(items.map((i) => i.command), [16, 22, 16, 16, 21]);
      assert.deepStrictEqual([items[3].x, items[3].y, items[3].z], [e7(47.2621), e7(11.3992), 45]);

      // 501: pages of two, the last marked 999.
      const pages = f.unitMessages(1027).length;
      f.toUnit(1005, { C: 501 });
      await f.gcs.waitFor(() => f.unitMessages(1027).length >= pages + 3, 15000, 'three waypoint pages');
      const sent = f.unitMessages(1027).slice(pages, pages + 3).map((m) => m.json.ms);
      assert.deepStrictEqual(sent.map((ms) => [ms.n, ms.i]), [[2, 1], [2, 1], [1, 999]]);

      // Broken texts: the notice, and the vehicle keeps its mission.
      const counts = f.received('MISSION_COUNT').length;
      for (const text of ['{"fileType": "Plan", "mission": {"items": [', '{"fileType":"GeoFence","mission":{"items":[{"command":16}]}}', 'QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t1\t2\t3\t1\n2\t0\t3\t16\t0\t0\t0\t0\t1\t2\t3\t1\n']) {
        const bad = f.notices('Bad input plan file').length;
        f.toUnit(1046, { a: text });
        await f.gcs.waitFor(() => f.notices('Bad input plan file').length > bad, 5000, 'the bad-file notice');
      }

      // A later command reaches the autopilot: no upload began before it.
      f.toUnit(1005, { C: 504, n: 2 });
      await f.gcs.waitFor(() => f.received('MISSION_SET_CURRENT', (d) => d.seq === 2)[0], 5000, 'the current item');
      assert.strictEqual(f.received('MISSION_COUNT').length, counts);
      assert.strictEqual(f.sim.missionItems().length, 5);
      f.toUnit(1005, { C: 502 });
      await f.gcs.waitFor(() => f.sim.missionItems().length === 0, 5000, 'the mission cleared');
    });
  });

  // Every mode family of the cloud's numbering becomes the autopilot's own custom mode.
  const MODE_FAMILIES = [
    ['copter', {}, [[6, 0], [28, 1], [7, 2], [5, 3], [9, 4], [10, 5], [2, 6], [13, 7], [12, 9], [11, 16], [17, 17], [21, 21], [3, 23]]],
    ['plane', { personality: 'plane' }, [[8, 0], [13, 1], [6, 2], [28, 4], [14, 5], [16, 6], [15, 7], [5, 10], [2, 11], [10, 12], [22, 13], [9, 15], [25, 17], [23, 18], [24, 19], [26, 20], [27, 21]]],
  ];
  for (const [name, sim, families] of MODE_FAMILIES) {
    test(`1010 sets every ${name} mode family at the autopilot`, async () => {
      await withFlight({ sim }, async (f) => {
        for (const [mode, custom] of families) {
          f.toUnit(1010, { F: mode });
          await f.gcs.waitFor(() => f.modeRequests(custom)[0], 5000, `custom mode ${custom} for mode ${mode}`);
        }
      });
    });
  }

  test('an upload whose items are lost on the way is completed from the repeated requests', async () => {
    await withFlight({}, async (f) => {
      f.sim.setFaults({ dropUploadSeqs: [1, 3] });
      const saved = f.notices('mission saved successfully').length;
      f.toUnit(1046, { a: WPL });
      await f.gcs.waitFor(() => f.notices('mission saved successfully').length > saved, 20000, 'the saved notice');
      const items = f.sim.missionItems();
      assert.deepStrictEqual(items.map((i) => [i.seq, i.command]), [[0, 16], [1, 22], [2, 16], [3, 20]]);
      assert.ok(f.received('MISSION_ITEM_INT', (d) => d.seq === 1).length >= 2, 'item 1 sent again');
    });
  });

  test('a keep-out fence acts on entry only; fence queries answer the asker; clearing ends it', async () => {
    await withFlight({}, async (f) => {
      f.toUnit(1024, { t: 3, n: 'F1', o: 1, a: 2, r: 100, 0: { a: ORIGIN.lat, g: ORIGIN.lon } });
      await f.waitUnit(1008, (ms) => ms.DS === 'violate fence F1' && ms.NT === 3, 'the violation notice');
      await f.gcs.waitFor(() => f.modeRequests(RTL)[0], 5000, 'RTL at the autopilot');
      const hit = await f.waitUnit(1025, (ms) => ms.n === 'F1', 'the hit report');
      assert.strictEqual(hit.json.ms.z, true);
      assert.ok(Math.abs(hit.json.ms.d + 100) < 5, String(hit.json.ms.d));
      await sleep(1500);

      // A keep-in polygon around the vehicle is safe. Its notice comes from an evaluation after
      // the wait, so F1 has been evaluated again and again while the vehicle stayed inside.
      const square = { 0: { a: 47.25, g: 11.38 }, 1: { a: 47.25, g: 11.41 }, 2: { a: 47.27, g: 11.41 }, 3: { a: 47.27, g: 11.38 } };
      f.toUnit(1024, { t: 2, n: 'K1', o: 0, a: 2, c: 4, ...square });
      await f.waitUnit(1008, (ms) => ms.DS === 'safe fence K1' && ms.NT === 5, 'the safe notice');
      assert.strictEqual(f.notices('violate fence F1').length, 1);
      assert.strictEqual(f.modeRequests(RTL).length, 1);

      f.toUnit(1005, { C: 1023, fn: 'K1' });
      const fence = await f.waitUnit(1023, (ms, m) => m.json.tg === 'gcs-1', 'the fence to the asker');
      assert.strictEqual(fence.json.ms.n, 'K1');
      f.toUnit(1005, { C: 1029, fn: 'F1' });
      const attached = await f.waitUnit(1029, (ms, m) => m.json.tg === 'gcs-1', 'the attachment to the asker');
      assert.deepStrictEqual(attached.json.ms, { n: 'F1', a: true });

      // A keep-out corridor along a line through the vehicle: LAND.
      f.toUnit(1024, { t: 1, n: 'L1', o: 1, a: 12, r: 20, c: 2, 0: { a: ORIGIN.lat - 0.01, g: ORIGIN.lon }, 1: { a: ORIGIN.lat + 0.01, g: ORIGIN.lon } });
      await f.waitUnit(1008, (ms) => ms.DS === 'violate fence L1', 'the corridor violation');
      await f.gcs.waitFor(() => f.modeRequests(LAND)[0], 5000, 'LAND at the autopilot');

      f.toUnit(1005, { C: 503 });
      await sleep(500);
      f.toUnit(1005, { C: 1029, fn: 'F1' });
      await f.waitUnit(1029, (ms, m) => m.json.tg === 'gcs-1' && ms.a === false, 'no fence after clearing');
    });
  });

  test('remote control: centred, sticks under edited limits and the stick watchdog', async () => {
    const ones = (value) => Array(18).fill(value);
    const channels = (max) => ({
      rc_channel_enabled: ones(1),
      rc_channel_reverse: ones(0),
      rc_channel_limits_max: [max, ...ones(2000).slice(1)],
      rc_channel_limits_min: ones(1000),
      rc_smart_channels: { active: true },
    });
    await withFlight({ rc_channels: channels(1900) }, async (f) => {
      await f.parametersLoaded();
      const overrides = (check) => f.received('RC_CHANNELS_OVERRIDE', check);

      f.toUnit(1047, { b: 1 });
      await f.waitUnit(1004, (ms) => ms.C === 1, 'centred in the unit ID');
      await f.gcs.waitFor(() => overrides((d) => d.chan1Raw === 1500 && d.chan4Raw === 1500 && d.chan5Raw === 0).length >= 3, 5000, 'centred overrides resent');

      f.toUnit(1047, { b: 4 });
      await f.waitUnit(1004, (ms) => ms.C === 4, 'joystick in the unit ID');
      const sticks = { R: 500, T: 500, A: 0, E: 500 };
      f.toUnit(1052, sticks);
      await f.gcs.waitFor(() => overrides((d) => d.chan1Raw === 1900 && d.chan2Raw === 1500)[0], 5000, 'roll at its configured maximum');

      // The limits are re-read while running.
      f.writeConfig({ rc_channels: channels(1700) });
      await sleep(1500);
      f.toUnit(1052, sticks);
      await f.gcs.waitFor(() => overrides((d) => d.chan1Raw === 1700)[0], 5000, 'roll at the edited maximum');

      // No sticks for 3 s: released; on the ground no BRAKE, which would keep it from arming.
      await f.waitUnit(1008, (ms) => ms.DS === 'RX Released.', 'the release notice', 8000);

      // In GUIDED the sticks become velocities.
      f.toUnit(1010, { F: 9 });
      await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
      f.toUnit(1047, { b: 8 });
      await f.waitUnit(1004, (ms) => ms.C === 8, 'guided joystick in the unit ID');
      f.toUnit(1052, { R: 500, T: 500, A: 500, E: 0 });
      await f.gcs.waitFor(() => f.received('SET_POSITION_TARGET_LOCAL_NED')[0], 5000, 'a velocity target');
      const { data } = f.received('SET_POSITION_TARGET_LOCAL_NED')[0];
      // Elevator 0 is inverted to full pitch input, 2000 µs: 5 m/s backwards.
      assert.deepStrictEqual([data.vx, data.vy, data.vz], [-5, 0, 0]);
      assert.deepStrictEqual(f.modeRequests(BRAKE), []);
    });
  });

  test('the stick watchdog brakes a vehicle flown with the sticks and leaves a return alone', async () => {
    await withFlight({}, async (f) => {
      await f.parametersLoaded();
      await f.guidedTakeOff(10);
      const sticksLost = async (mode) => {
        f.toUnit(1010, { F: mode });
        await f.waitUnit(1004, (ms) => ms.FM === mode, `mode ${mode} in the unit ID`);
        const released = f.notices('RX Released.').length;
        f.toUnit(1047, { b: 4 });
        await f.waitUnit(1004, (ms) => ms.C === 4, 'joystick in the unit ID');
        f.toUnit(1052, { R: 500, T: 500, A: 500, E: 500 });
        await f.gcs.waitFor(() => f.notices('RX Released.').length > released, 8000, 'the release by the watchdog');
      };
      // LOITER: the vehicle is held where it is.
      await sticksLost(10);
      await f.gcs.waitFor(() => f.modeRequests(BRAKE)[0], 5000, 'BRAKE at the autopilot');
      await f.waitUnit(1004, (ms) => ms.FM === 17, 'BRAKE in the unit ID');
      // RTL flies home by itself.
      await sticksLost(2);
      await sleep(1000);
      assert.strictEqual(f.modeRequests(BRAKE).length, 1);
      assert.strictEqual(f.sim.state().mode, 'RTL');
    });
  });

  test('a cloud link lost for more than 3 s ends a held override; the ground stations hear of it when it is back', async () => {
    await withFlight({}, async (f) => {
      await holdCentred(f);

      // Logins fail until the release is seen, so that the link stays down.
      f.cloud.setAuthMode('unreadable');
      const lostAt = Date.now();
      f.cloud.dropConnection(f.partyId);
      const released = await f.sim.waitForMessage('RC_CHANNELS_OVERRIDE', (d) => d.chan1Raw === 0 && d.chan9Raw === 65534, 10000);
      const after = Date.now() - lostAt;
      assert.ok(after >= 3000, `released ${after} ms after the loss`);
      f.cloud.setAuthMode('normal');

      await f.waitUnit(1008, (ms) => ms.DS === 'RX Released: the cloud link was lost for more than 3 s.' && ms.NT === 4, 'the failsafe notice', 30000);
      await f.waitUnit(1004, (ms) => ms.C === 0, 'released in the unit ID');
      // Seconds later: the centred override was not resent after the release, and a vehicle on
      // the ground was not switched to BRAKE.
      const since = f.sim.received.indexOf(released);
      assert.ok(!f.sim.received.slice(since).some((r) => r.name === 'RC_CHANNELS_OVERRIDE' && r.data.chan1Raw === 1500));
      assert.deepStrictEqual(f.modeRequests(BRAKE), []);
    });
  });

  test('a communicator that hangs with its port open: a held override ends within 6 s', async () => {
    await withFlight({}, async (f) => {
      await holdCentred(f);
      const { pid } = f.comm.program.child;
      const ids = f.unitMessages(1004).length;
      const hungAt = Date.now();
      process.kill(pid, 'SIGSTOP');
      let after;
      try {
        await f.sim.waitForMessage('RC_CHANNELS_OVERRIDE', (d, r) => r.time >= hungAt && d.chan1Raw === 0 && d.chan9Raw === 65534, 10000);
        after = Date.now() - hungAt;
      } finally {
        process.kill(pid, 'SIGCONT');
      }
      assert.ok(after >= 4500 && after <= 6500, `released ${after} ms after the communicator hung`);
      await f.waitUnitAfter(ids, 1004, (ms) => ms.C === 0, 'released in the unit ID once the communicator runs again', 30000);
    });
  });

  test('the block channel locks the ground stations out and ends the override; read-only mode', async () => {
    const channels = {
      rc_channel_enabled: Array(18).fill(1),
      rc_channel_reverse: Array(18).fill(0),
      rc_channel_limits_max: Array(18).fill(1900),
      rc_channel_limits_min: Array(18).fill(1100),
    };
    await withFlight({ rc_channels: channels, rc_block_channel: 1 }, async (f) => {
      await f.parametersLoaded();
      // Full roll drives the receiver's channel 1 above 1800: the override blocks itself.
      f.toUnit(1047, { b: 4 });
      await f.waitUnit(1004, (ms) => ms.C === 4, 'joystick in the unit ID');
      const sticks = setInterval(() => f.toUnit(1052, { R: 500, T: 500, A: 0, E: 500 }), 200);
      try {
        await f.waitUnit(1008, (ms) => ms.DS === 'GCS is Blocked.', 'the block notice', 10000);
      } finally {
        clearInterval(sticks);
      }
      // Released with the block, not 3 s later by the stick watchdog: the first unit ID that
      // shows the block shows the override released, and the release notice came first.
      const blocked = await f.waitUnit(1004, (ms) => ms.B === true, 'blocked in the unit ID');
      assert.strictEqual(blocked.json.ms.C, 0);
      const notices = f.unitMessages(1008).map((m) => m.json.ms.DS);
      assert.ok(notices.indexOf('RX Released.') >= 0 && notices.indexOf('RX Released.') < notices.indexOf('GCS is Blocked.'), JSON.stringify(notices));
      await f.waitUnit(1008, (ms) => ms.DS === 'GCS is in Control.', 'the unblock notice', 10000);

      // Read-only: always blocked, commands ignored.
      f.writeConfig({ rc_channels: channels, rc_block_channel: 1, read_only_mode: true });
      // Re-read within a second, then checked every 500 ms.
      await sleep(2500);
      f.sim.clearReceived();
      f.toUnit(1010, { F: 9 });
      // Fence queries are answered while blocked: the answer shows the mode change was handled.
      f.toUnit(1005, { C: 1029, fn: 'none' });
      await f.waitUnit(1029, (ms, m) => m.json.tg === 'gcs-1', 'the fence answer while blocked');
      assert.strictEqual(f.received('COMMAND_LONG', (d) => d.command === 176).length, 0);
    });
  });
});
