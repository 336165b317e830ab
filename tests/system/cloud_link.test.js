'use strict';
// Keeping the cloud link up: pings, silence, dropped connections, and the unit ID.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const { withCloud, sleep } = require('./lib/cloud_env');
const { scaled, programVersions } = require('./lib/program');

const statusOf = (m) => m.json && m.json.mt === 9100 && m.json.ms.g;
const statuses = (peer) => peer.received.map(statusOf).filter((g) => g);
// Waits until the module has heard each of `wanted` in this order.
function heard(env, peer, wanted, timeoutMs = 15000) {
  return env.cloud.waitFor(() => {
    let at = 0;
    for (const g of statuses(peer)) if (g === wanted[at]) at += 1;
    return at === wanted.length;
  }, timeoutMs, `link statuses ${wanted} (heard ${statuses(peer)})`);
}

describe('link', { concurrency: true }, () => {
  test('pings every 1.5 s and a link that hears answers is never restarted', async () => {
    await withCloud({}, async (env) => {
      await sleep(7600);
      const pings = env.fromUnit((j) => j.ty === 's' && j.mt === 9005);
      assert.ok(pings.length >= 4 && pings.length <= 7, `${pings.length} pings`);
      for (const ping of pings) {
        assert.deepStrictEqual(Object.keys(ping.json).sort(), ['ms', 'mt', 'ty']);
        assert.ok(Number.isInteger(ping.json.ms.t) && ping.json.ms.t > 1.6e15);
      }
      const t = pings.map((p) => p.json.ms.t / 1000);
      for (let i = 1; i < t.length; i++) {
        const gap = t[i] - t[i - 1];
        assert.ok(gap > 1250 && gap < 2000, `ping gap ${gap} ms`);
      }
      assert.ok(!env.comm.program.output().includes('Restarting Sockets'));
      assert.strictEqual(env.cloud.party(env.partyId).connections, 1);
    });
  });

  test('silence beyond max_allowed_ping_delay_in_ms restarts the client within a ping period, and it reconnects', async () => {
    const LIMIT_MS = 3000;
    const PING_MS = 500;
    const config = { max_allowed_ping_delay_in_ms: LIMIT_MS, ping_server_rate_in_ms: PING_MS };
    await withCloud({ configOverrides: config }, async (env) => {
      const peer = await env.module('fcb', [1030]);
      // Silent at once after a ping answer, so that the answer is the last message heard.
      const sent = env.cloud.party(env.partyId).sent;
      const answers = () => sent.filter((s) => s.json && s.json.mt === 9005).length;
      const before = answers();
      for (let i = 0; i < 2500 && answers() === before; i++) await sleep(2);
      assert.ok(answers() > before, 'a ping answer');
      env.cloud.goSilent(true);
      const silentAt = Date.now();
      await env.comm.program.waitForOutput('Restarting Sockets has been Engaged...', 10000);
      const silence = Date.now() - silentAt;
      // The check runs once a ping period: after the limit, and at most one period later.
      assert.ok(silence >= LIMIT_MS - 50 && silence <= LIMIT_MS + PING_MS + scaled(700), `restarted after ${silence} ms of silence`);
      await heard(env, peer, [6, 4]);
      env.cloud.goSilent(false);
      await heard(env, peer, [6, 4, 6]);
      assert.strictEqual(env.cloud.party(env.partyId).connections, 2);
      assert.strictEqual(env.cloud.logins.length, 2);
    });
  });

  test('a dropped connection is reported to the modules and the unit reconnects', async () => {
    await withCloud({}, async (env) => {
      const peer = await env.module('fcb', [1030]);
      const before = Date.now();
      env.cloud.dropConnection(env.partyId);
      await env.comm.program.waitForOutput('Communication Server: Socket Status Error', 5000);
      await heard(env, peer, [6, 8, 6]);
      assert.strictEqual(env.cloud.party(env.partyId).connections, 2);
      assert.ok(Date.now() - before < 12000);
    });
  });

  test('the unit ID goes to the group every 10 s and after module changes', async () => {
    await withCloud({}, async (env) => {
      const gcs = await env.gcs();
      const ids = () => env.fromUnit((j) => j.mt === 1004 && j.ty === 'g');
      const first = await env.waitFromUnit((j) => j.mt === 1004 && j.ty === 'g', 12000, 'the periodic ID');
      assert.deepStrictEqual(Object.keys(first.json.ms).sort(), ['B', 'C', 'DS', 'FM', 'GM', 'GS', 'TP', 'UD', 'VR', 'VT', 'dv', 'm1', 'p']);
      assert.strictEqual(first.json.ms.GM, 2);
      assert.strictEqual(first.json.ms.UD, 'unit-test');
      assert.strictEqual(first.json.ms.dv, programVersions().comm);
      assert.strictEqual(first.json.sd, env.partyId);
      await gcs.waitFor((m) => m.json && m.json.mt === 1004 && m.json.sd === env.partyId, 5000, 'the ID at the ground station');

      const count = ids().length;
      await env.module('fcb', [1030], { d: ['T', 'R'] });
      const changed = await env.cloud.waitFor(() => ids().slice(count).find((f) => f.json.ms.m1.length === 1), 3000, 'the ID after registration');
      assert.strictEqual(changed.json.ms.p, 'XXXXTXRXXXXX');
      assert.strictEqual(changed.json.ms.m1[0].i, 'fcb');

      // The flight-control module's unit state shows in the next ID, optional keys included.
      const fcb = env.modules[0];
      const before = ids().length;
      await fcb.send({ GU: 'key-fcb', ty: 'uv', mt: 1004, ms: { FI: true, AP: 3, AR: true, FL: true, VT: 2, o: 1, q: 'lead', z: 60000, a: 7200000 } });
      const state = await env.cloud.waitFor(() => ids().slice(before).find((f) => f.json.ms.FI), 3000, 'the ID with the state');
      assert.deepStrictEqual(
        { FI: state.json.ms.FI, AP: state.json.ms.AP, AR: state.json.ms.AR, FL: state.json.ms.FL, VT: state.json.ms.VT, o: state.json.ms.o, q: state.json.ms.q, z: state.json.ms.z, a: state.json.ms.a },
        { FI: true, AP: 3, AR: true, FL: true, VT: 2, o: 1, q: 'lead', z: 60000, a: 7200000 },
      );
      assert.ok(!('SD' in state.json.ms) && !('x' in state.json.ms) && !('b' in state.json.ms));

      await env.cloud.waitFor(() => ids().length >= count + 3, 12000, 'the next periodic ID');
    });
  });
});
