'use strict';
// Steps of the wall clock while linked: every interval is measured on the monotonic clock, so
// a year forward or back neither restarts the cloud link, nor declares modules dead, nor
// holds back the next connection attempt.

const { test } = require('node:test');
const assert = require('node:assert');
const { withCloud, sleep } = require('./lib/cloud_env');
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
