'use strict';
// zk_mavlink end to end where a fault would move, stop or mislead the vehicle: the development
// cloud with a ground station, zk_comm, zk_mavlink and the simulated autopilot.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const { withFlight } = require('./lib/flight_env');

const GUIDED = 9;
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
});
