'use strict';
// zk_comm's login to the cloud and its WebSocket registration, against the devcloud.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { WebSocket } = require('ws');
const { withCloud, untrustedCa, sleep, UNIT_PASSWORD } = require('./lib/cloud_env');
const { programVersions } = require('./lib/program');

// The password and the login body must never be shown or logged.
function assertNoSecret(env) {
  const texts = [env.comm.program.stdout, env.comm.program.stderr, env.logText()];
  const bodies = env.cloud.logins.map((l) => l.body);
  for (const text of texts) {
    assert.ok(!text.includes(UNIT_PASSWORD), 'password shown');
    assert.ok(!text.includes(encodeURIComponent(UNIT_PASSWORD)), 'encoded password shown');
    for (const body of bodies) assert.ok(!text.includes(body), 'login body shown');
  }
}

function linkStatuses(peer) {
  return peer.received.filter((m) => m.json && m.json.mt === 9100).map((m) => m.json.ms.g);
}

describe('login', { concurrency: true }, () => {
  test('accepted: the form is exact, the unit registers, modules hear status 6 and the group is asked for IDs', async () => {
    await withCloud({ waitRegistered: false }, async (env) => {
      const a = await env.module('fcb', [1030]);
      const b = await env.module('cam', [1031], { b: 'camera' });
      await env.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
      for (const peer of [a, b]) {
        await peer.waitFor((m) => m.json && m.json.mt === 9100 && m.json.ms.g === 6, 5000, true);
      }
      const login = env.cloud.logins[0];
      assert.deepStrictEqual(Object.keys(login.fields), ['acc', 'pwd', 'gr', 'app', 'ver', 'ex', 'at']);
      assert.deepStrictEqual(login.fields, {
        acc: 'unit@test', pwd: UNIT_PASSWORD, gr: '1', app: 'kovra', ver: programVersions().comm, ex: 'kovra', at: 'd',
      });
      const party = env.cloud.party(env.partyId);
      assert.match(party.request.url, /^\/\?f=[0-9a-f]+&s=\d+$/);
      const ask = await env.waitFromUnit((j) => j.mt === 1005);
      assert.strictEqual(ask.raw.toString(), `{"ms":{"C":1004},"mt":1005,"sd":"${env.partyId}","ty":"g"}`);
      assertNoSecret(env);
    });
  });

  test('refused: error shown, modules hear status 8, attempts at least 10 s apart', async () => {
    await withCloud(
      { waitRegistered: false, configOverrides: { accessCode: 'wrong&pwd' } },
      async (env) => {
        const peer = await env.module('fcb', [1030]);
        await env.comm.program.waitForOutput('Error Velaron Authentication:  (3 - bad account', 10000);
        await peer.waitFor((m) => m.json && m.json.mt === 9100 && m.json.ms.g === 8, 5000, true);
        await env.cloud.waitFor(() => env.cloud.logins.length >= 2, 15000, 'a second login');
        const gap = env.cloud.logins[1].time - env.cloud.logins[0].time;
        assert.ok(gap >= 9900, `attempts ${gap} ms apart`);
        assert.strictEqual(env.cloud.logins[0].fields.pwd, 'wrong&pwd');
        assert.ok(!linkStatuses(peer).includes(6));
        assert.strictEqual(env.cloud.parties.size, 0);
        assertNoSecret(env);
      },
    );
  });

  test('unreadable and incomplete replies are failed logins', async () => {
    await withCloud(
      { waitRegistered: false, before: (cloud) => cloud.setAuthMode('unreadable') },
      async (env) => {
        await env.comm.program.waitForOutput('Velaron Authentication Process Failed !!', 10000);
        env.cloud.setAuthMode('incomplete');
        await env.cloud.waitFor(() => env.cloud.logins.length >= 2, 15000, 'a second login');
        await sleep(500);
        env.cloud.setAuthMode('normal');
        await env.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
        assert.strictEqual(env.cloud.logins.length, 3);
      },
    );
  });

  test('an untrusted server certificate fails the login; nothing is sent; retried', async () => {
    await withCloud(
      { waitRegistered: false, configOverrides: { root_certificate_path: untrustedCa() } },
      async (env) => {
        await env.comm.program.waitForOutput('Error Authentication:  (', 10000);
        await sleep(10500);
        const attempts = env.comm.program.output().split('Error Authentication:  (').length - 1;
        assert.strictEqual(attempts, 2);
        assert.strictEqual(env.cloud.logins.length, 0);
        assert.strictEqual(env.cloud.parties.size, 0);
      },
    );
  });

  test('"auth_verify_ssl" false turns verification off for the login and the WebSocket', async () => {
    await withCloud(
      { waitRegistered: false, configOverrides: { auth_verify_ssl: false, root_certificate_path: untrustedCa() } },
      async (env) => {
        await env.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
        assert.ok(env.comm.program.output().includes('Verify SSL: NO Validation .. WARNING'));
      },
    );
  });

  test('a login server that never answers times out after 30 s and the next attempt follows', async () => {
    await withCloud(
      { waitRegistered: false, before: (cloud) => cloud.setAuthMode('hang') },
      async (env) => {
        await env.cloud.waitFor(() => env.cloud.logins.length === 1, 10000, 'the login');
        const started = Date.now();
        env.cloud.setAuthMode('normal');
        await env.comm.program.waitForOutput('Velaron Authentication Process Failed !!', 40000);
        const waited = Date.now() - started;
        assert.ok(waited > 25000 && waited < 36000, `gave up after ${waited} ms`);
        await env.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
      },
    );
  });

  test('a TLS handshake that never ends is abandoned after 30 s and the next attempt follows', async () => {
    await withCloud(
      { waitRegistered: false, before: (cloud) => cloud.delayHandshake(Infinity) },
      async (env) => {
        await env.cloud.waitFor(() => env.cloud.heldHandshakes === 1, 10000, 'the TCP connection');
        const started = Date.now();
        env.cloud.delayHandshake(0);
        await env.comm.program.waitForOutput('ssl_handshake: ', 40000);
        const waited = Date.now() - started;
        assert.ok(waited > 25000 && waited < 36000, `gave up after ${waited} ms`);
        await env.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
        assert.strictEqual(env.cloud.logins.length, 2);
      },
    );
  });

  test('a WebSocket that is never confirmed is closed after 30 s and the next attempt follows', async () => {
    await withCloud(
      { waitRegistered: false, before: (cloud) => cloud.withholdNext9007() },
      async (env) => {
        await env.cloud.waitFor(() => env.cloud.party(env.partyId), 10000, 'the WebSocket');
        const started = Date.now();
        await env.comm.program.waitForOutput('Communication Server: Socket Status Error', 40000);
        const waited = Date.now() - started;
        assert.ok(waited > 29000 && waited < 36000, `gave up after ${waited} ms`);
        await env.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
        assert.strictEqual(env.cloud.party(env.partyId).connections, 2);
      },
    );
  });

  test('a bad key is refused at the WebSocket and a refused 9007 leaves the link in error until the server speaks again', async () => {
    await withCloud(
      { waitRegistered: false, before: (cloud) => cloud.refuseNext9007() },
      async (env) => {
        const peer = await env.module('fcb', [1030]);
        await env.comm.program.waitForOutput('Communication Server Connected: Failed', 15000);
        await peer.waitFor((m) => m.json && m.json.mt === 9100 && m.json.ms.g === 8, 5000, true);
        // Pings are dropped while the link is in error, so the server speaks first.
        env.cloud.sendRaw(env.partyId, '{"ty":"s","mt":9005,"ms":{"t":1}}');
        await env.comm.program.waitForOutput('Communication Server ReConnected: Success', 5000);
        await peer.waitFor((m) => m.json && m.json.mt === 9100 && m.json.ms.g === 6, 5000, true);
        await env.waitFromUnit((j) => j.mt === 9005, 5000, 'a ping');

        const ws = new WebSocket(`wss://127.0.0.1:${env.cloud.commPort}/?f=bad&s=x`, { ca: fs.readFileSync(env.certs.ca) });
        const refusal = await new Promise((resolve) => {
          ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
          ws.on('open', () => resolve('open'));
          ws.on('error', () => {});
        });
        assert.strictEqual(refusal, 401);
      },
    );
  });
});
