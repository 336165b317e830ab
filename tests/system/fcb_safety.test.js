'use strict';
// zk_mavlink end to end where a fault would move, stop or mislead the vehicle: the development
// cloud with a ground station, zk_comm, zk_mavlink and the simulated autopilot.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { connectParty } = require('../../tools/devcloud/devcloud');
const { sleep } = require('./lib/cloud_env');
const { withFlight } = require('./lib/flight_env');

const GUIDED = 9;
const ARDUCOPTER_RTL = 6;
const channels = (enabled) => ({
  rc_channel_enabled: enabled,
  rc_channel_reverse: Array(18).fill(0),
  rc_channel_limits_max: Array(18).fill(2000),
  rc_channel_limits_min: Array(18).fill(1000),
  rc_smart_channels: { active: false },
});

// Metres between two points, near enough for a few hundred metres.
const metresBetween = (a, b) => Math.hypot((a.lat - b.lat) * 111320, (a.lon - b.lon) * 111320 * Math.cos((a.lat * Math.PI) / 180));

describe('flight safety', { concurrency: true }, () => {
  test('an altitude change after a guided take-off climbs where the vehicle is', async () => {
    await withFlight({}, async (f) => {
      f.toUnit(1010, { F: GUIDED });
      await f.waitUnit(1004, (ms) => ms.FM === GUIDED, 'GUIDED in the unit ID');
      f.toUnit(1030, { A: true });
      await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
      f.toUnit(1031, { a: 10 });
      await f.cloud.waitFor(() => f.sim.state().relativeAltitude > 9.5, 30000, 'the take-off to 10 m');
      const start = f.sim.state();

      f.toUnit(1031, { a: 20 });
      const { data } = await f.sim.waitForMessage('MISSION_ITEM', (d) => d.current === 2, 10000);
      assert.ok(metresBetween({ lat: data.x, lon: data.y }, start) < 2, `guided point ${data.x}, ${data.y}`);
      assert.strictEqual(data.z, 20);
      await f.cloud.waitFor(() => f.sim.state().relativeAltitude > 19.5, 30000, 'the climb to 20 m');
      assert.ok(metresBetween(f.sim.state(), start) < 5, 'the vehicle stayed where it was');
    });
  });

  test('guided sticks without smart channels: a disabled or undriven channel moves nothing', async () => {
    // Throttle (channel 3) may not be driven.
    const enabled = Array(18).fill(1);
    enabled[2] = 0;
    await withFlight({ config: { rc_channels: channels(enabled) } }, async (f) => {
      f.toUnit(1010, { F: GUIDED });
      await f.waitUnit(1004, (ms) => ms.FM === GUIDED, 'GUIDED in the unit ID');
      f.toUnit(1047, { b: 8 });
      await f.waitUnit(1008, (ms) => ms.DS === 'RX Joystick Guided Mode', 'the guided joystick notice');
      f.toUnit(1052, { R: 500, T: 500, A: 500, E: 1000 });
      const { data } = await f.sim.waitForMessage('SET_POSITION_TARGET_LOCAL_NED', () => true, 10000);
      assert.deepStrictEqual([data.vx, data.vy, data.vz, data.yawRate], [5, 0, 0, 0]);
    });
  });

  test('a fence needs the mission permission and no lock-out to switch the vehicle to its recovery mode', async () => {
    await withFlight({ config: { rc_block_channel: 8 } }, async (f) => {
      f.cloud.accounts.set('pilot@test', { acc: 'pilot@test', pwd: 'pilot-secret', group: '1', per: 'G3', gcs: true, p: 0x200 });
      const pilot = await connectParty({ authPort: f.cloud.authPort, acc: 'pilot@test', pwd: 'pilot-secret', partyId: 'pilot-1', ca: fs.readFileSync(f.certs.ca) });
      try {
        const here = f.sim.state();
        const around = (name) => ({ t: 3, n: name, o: 1, a: 2, r: 100, 0: { a: here.lat, g: here.lon } });
        // Messages are handled in order, so the answer to the status query comes after the fence.
        const attached = async (name) => {
          f.toUnit(1005, { C: 1029, fn: name });
          const status = await f.waitUnit(1029, (ms, m) => ms.n === name && m.json.tg === 'gcs-1', `the status of ${name}`);
          return status.json.ms.a;
        };

        // Flight control but no mission permission.
        pilot.send({ ty: 'i', tg: f.partyId, mt: 1024, ms: around('pilot-fence') });
        assert.strictEqual(await attached('pilot-fence'), false);

        // Locked out: not even a full-control station sets a fence.
        f.writeConfig({ rc_block_channel: 8, read_only_mode: true });
        await sleep(2500);
        f.toUnit(1024, around('locked-fence'));
        assert.strictEqual(await attached('locked-fence'), false);

        f.writeConfig({ rc_block_channel: 8 });
        await f.waitUnit(1008, (ms) => ms.DS === 'GCS is in Control.', 'the end of the lock-out', 10000);
        f.toUnit(1024, around('gcs-fence'));
        await f.waitUnit(1008, (ms) => ms.DS === 'violate fence gcs-fence', 'the violation of the permitted fence');
        await f.cloud.waitFor(() => f.modeRequests(ARDUCOPTER_RTL).length === 1, 5000, 'RTL at the autopilot');
        assert.deepStrictEqual(f.unitMessages(1008, (ms) => /^violate fence/.test(ms.DS)).map((m) => m.json.ms.DS), ['violate fence gcs-fence']);
      } finally {
        pilot.close();
      }
    });
  });
});
