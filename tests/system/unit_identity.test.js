'use strict';
// Fresh units made from one image and started on one clock still get identities of their own:
// the party id the cloud knows them by, the module key, and a party id renewed from the cloud.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { withCloud } = require('./lib/cloud_env');
const { commConfig, startComm } = require('./lib/comm');
const { stoppedClock } = require('./lib/clock_step');

const identity = (output) => {
  const [, partyId, moduleKey] = output.match(/party_id (\d+)\nmodule_key (\d+)\n/);
  return { partyId, moduleKey };
};

test('two fresh units on one stopped clock register with party ids of their own', { timeout: 90000 }, async () => {
  // A minute ahead, so that the test certificates made now are already valid then.
  const second = Math.floor(Date.now() / 1000) + 60;
  const clock = stoppedClock(second);
  await withCloud({ env: clock.env }, async (env) => {
    // The first unit's cloud settings, on a module port of its own.
    const shared = Object.fromEntries(Object.entries(env.comm.config).filter(([key]) => key !== 's2s_udp_listening_port'));
    const two = await startComm({ config: await commConfig({ ...shared, unitID: 'unit-two' }), env: clock.env });
    try {
      await two.program.waitForOutput('Communication Server Connected: Success', 15000);
      const units = [identity(env.comm.program.output()), identity(two.program.output())];
      assert.notStrictEqual(units[0].partyId, units[1].partyId);
      assert.notStrictEqual(units[0].moduleKey, units[1].moduleKey);
      for (const { partyId, moduleKey } of units) {
        for (const id of [partyId, moduleKey]) {
          assert.match(id, new RegExp(`^${second}\\d{6}$`), 'the stopped second, then six digits');
          assert.ok(Number.isSafeInteger(Number(id)), `${id} is exact as a JSON number`);
        }
      }

      // Each is answered by its own unit, and neither pushed the other off the cloud.
      const gcs = await env.gcs();
      for (const [index, name] of ['unit-test', 'unit-two'].entries()) {
        const { partyId } = units[index];
        gcs.send({ ty: 'i', tg: partyId, mt: 1005, ms: { C: 1004 } });
        const id = await gcs.waitFor((m) => m.json && m.json.mt === 1004 && m.json.sd === partyId, 5000, `the ID of ${name}`);
        assert.strictEqual(id.json.ms.UD, name);
        assert.strictEqual(env.cloud.party(partyId).connections, 1, `${name} connected once`);
        assert.ok(!env.cloud.party(partyId).closed, `${name} still connected`);
      }

      // A renewal in that same second gives another party id.
      const localOf = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'zk_comm.local'), 'utf8'));
      gcs.send({ ty: 'i', tg: units[0].partyId, mt: 1072, ms: { UN: 'renewed', DS: 'd', PR: true } });
      await gcs.waitFor((m) => m.json && m.json.mt === 1004 && m.json.ms.UD === 'renewed', 5000, 'the ID after the renewal');
      const renewed = localOf(env.comm.dir).party_id;
      assert.match(renewed, new RegExp(`^${second}\\d{6}$`));
      assert.notStrictEqual(renewed, units[0].partyId);
      assert.strictEqual(localOf(two.dir).party_id, units[1].partyId);
    } finally {
      const exit = await two.program.stop('SIGTERM', 20000);
      assert.strictEqual(exit.code, 0, two.program.output());
    }
  });
});
