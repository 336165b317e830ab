'use strict';
// Steps of the wall clock while linked: every interval is measured on the monotonic clock, so
// a year forward or back neither restarts the cloud link, nor declares modules dead, nor
// holds back the next connection attempt, nor takes the autopilot for lost or bends the flight
// time.

const { test } = require('node:test');
const assert = require('node:assert');
const { withCloud, sleep } = require('./lib/cloud_env');
const { withFlight } = require('./lib/flight_env');
const { steppedClock } = require('./lib/clock_step');

const CONNECTED = 'Communication Server Connected: Success';
const occurrences = (text, needle) => text.split(needle).length - 1;

test('zk_comm: the wall clock a year forward and back while linked', { timeout: 120000 }, async () => {
  const clock = steppedClock();
  // Certificates are not valid a year away from now; what is tested here is the timing.
  await withCloud({ env: clock.env, configOverrides: { auth_verify_ssl: false } }, async (env) => {
    await env.module('fcb', [1030]);
    await sleep(1500);
    const connections = env.cloud.party(env.partyId).connections;
    const quiet = (what) => {
      const output = env.comm.program.output();
      for (const text of ['Restarting Sockets has been Engaged', 'Socket Status Error']) {
        assert.ok(!output.includes(text), `${what}: "${text}" shown`);
      }
      const notices = env.fromUnit((j) => j.mt === 1008 && JSON.stringify(j.ms).includes('not responding'));
      assert.deepStrictEqual(notices, [], what);
      assert.strictEqual(env.cloud.party(env.partyId).connections, connections, what);
    };
    // Longer than the silence limit with a ping period, and than the dead-module check.
    for (const offset of ['+365d', '-365d']) {
      clock.step(offset);
      await sleep(11000);
      quiet(`clock at ${offset}`);
    }
    // A year back, a lost connection is tried again after the usual spacing, not in a year.
    const connected = occurrences(env.comm.program.output(), CONNECTED);
    env.cloud.dropConnection(env.partyId);
    await env.cloud.waitFor(
      () => occurrences(env.comm.program.output(), CONNECTED) > connected,
      25000,
      'the link registered again',
    );
    clock.step('+0');
  });
});

test('zk_mavlink: the wall clock a year forward and back in flight', { timeout: 180000 }, async () => {
  const clock = steppedClock();
  await withFlight({ env: clock.env }, async (f) => {
    await f.waitUnit(1004, (ms) => ms.VT === 2 && ms.FI === true, 'a copter unit ID');
    f.toUnit(1010, { F: 9 });
    await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
    f.toUnit(1030, { A: true });
    await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
    f.toUnit(1031, { a: 10 });
    await f.waitUnit(1004, (ms) => ms.FL === true, 'flying in the unit ID', 20000);
    const versionRequests = () => f.received('COMMAND_LONG', (d) => d.command === 512).length;
    for (const offset of ['+365d', '-365d']) {
      const requests = versionRequests();
      const since = f.unitMessages(1004).length;
      clock.step(offset);
      // The module reports its state at least every 10 s.
      await sleep(12000);
      const ids = f.unitMessages(1004).slice(since).map((m) => m.json.ms);
      assert.ok(ids.length > 0, `clock at ${offset}: no unit ID`);
      assert.ok(ids.every((ms) => ms.FI === true), `clock at ${offset}: the autopilot taken for lost`);
      const times = ids.map((ms) => ms.z);
      assert.ok(times.every((z) => z < 600000), `clock at ${offset}: flight times ${times} ms`);
      // A heartbeat after a silence asks the autopilot who it is again.
      assert.strictEqual(versionRequests(), requests, `clock at ${offset}: the heartbeat taken for resumed`);
    }
    clock.step('+0');
  });
});
