'use strict';
// Messages between the cloud and the local modules through zk_comm, and the communicator's
// own answers to the cloud.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const dgram = require('node:dgram');
const { withCloud, sleep } = require('./lib/cloud_env');

const toUnit = (env, mt, ms, extra = {}) => ({ ty: 'i', tg: env.partyId, mt, ms, ...extra });
const localFile = (env) => JSON.parse(fs.readFileSync(path.join(env.comm.dir, 'zk_comm.local'), 'utf8'));

describe('messages', { concurrency: true }, () => {
  test('remote execute 1004, 1012 and 110 are answered to the sender', async () => {
    await withCloud({}, async (env) => {
      const gcs = await env.gcs();
      const from = (mt) => gcs.messages.filter((m) => m.json && m.json.mt === mt && m.json.sd === env.partyId && m.json.ty === 'i');

      gcs.send(toUnit(env, 1005, { C: 1004 }));
      const id = await gcs.waitFor((m) => from(1004).includes(m), 5000, 'the unit ID');
      assert.strictEqual(id.json.tg, 'gcs-1');
      assert.strictEqual(id.json.ms.UD, 'unit-test');

      gcs.send(toUnit(env, 1005, { C: 110, Act: false }));
      gcs.send(toUnit(env, 1005, { C: 1012 }));
      const cameras = await gcs.waitFor((m) => from(1012).includes(m), 5000, 'the camera list');
      assert.deepStrictEqual(cameras.json.ms, { R: true, T: [] });
      // The sender has not announced itself yet, so it is asked for its ID, once and not after
      // every message it sends.
      const requests = () => gcs.messages.filter((m) => m.json && m.json.mt === 1005 && m.json.tg === 'gcs-1' && m.json.ms.C === 1004);
      await gcs.waitFor((m) => requests().includes(m), 5000, 'an ID request');
      gcs.send(toUnit(env, 1005, { C: 110, Act: true }));
      await env.cloud.waitFor(() => from(1012).length === 2, 5000, 'the second camera list');
      // Answered after the requests above: no further camera list came of them.
      gcs.send(toUnit(env, 1005, { C: 1004 }));
      await env.cloud.waitFor(() => from(1004).length === 2, 5000, 'the second unit ID');
      assert.strictEqual(from(1012).length, 2);
      assert.strictEqual(requests().length, 1);
    });
  });

  test('rename 1072 with and without PR', async () => {
    await withCloud({}, async (env) => {
      const gcs = await env.gcs();
      const partyBefore = localFile(env).party_id;
      gcs.send(toUnit(env, 1072, { UN: 'renamed', DS: 'new description' }));
      const id = await gcs.waitFor((m) => m.json && m.json.mt === 1004 && m.json.tg === 'gcs-1', 5000, 'the ID after the rename');
      assert.strictEqual(id.json.ms.UD, 'renamed');
      assert.strictEqual(id.json.ms.DS, 'new description');
      let local = localFile(env);
      assert.strictEqual(local.unitID, 'renamed');
      assert.strictEqual(local.unitDescription, 'new description');
      assert.strictEqual(local.party_id, partyBefore);

      gcs.send(toUnit(env, 1072, { UN: 'again', DS: 'd', PR: true }));
      await gcs.waitFor((m) => m.json && m.json.mt === 1004 && m.json.ms.UD === 'again', 5000, 'the second ID');
      local = localFile(env);
      assert.notStrictEqual(local.party_id, partyBefore);
      assert.match(local.party_id, /^\d{16}$/);
      // The running connection keeps its party id.
      const count = env.fromUnit().length;
      await env.cloud.waitFor(() => env.fromUnit().length > count, 5000, 'another message');
      assert.ok(env.fromUnit().slice(count).every((f) => f.json.ty === 's' || f.json.sd === env.partyId));
    });
  });

  test('cloud text and binary messages reach the subscribed module unchanged and no other', async () => {
    await withCloud({}, async (env) => {
      const a = await env.module('fcb', [1030, 6502]);
      const b = await env.module('cam', [1031], { b: 'camera' });
      const gcs = await env.gcs();
      const text = toUnit(env, 1030, { R: 1, x: 'é' });
      gcs.send(text);
      const payload = Buffer.from([0xfe, 0x00, 0x01, 0x00, 0x7d, 0x00]);
      gcs.send(toUnit(env, 6502, null), payload);

      const gotText = await a.waitFor((m) => m.json && m.json.mt === 1030, 5000, true);
      const gotBinary = await a.waitFor((m) => m.json && m.json.mt === 6502, 5000, true);
      const sent = env.cloud.sent(env.partyId);
      const sentText = sent.find((f) => f.json && f.json.mt === 1030);
      const sentBinary = sent.find((f) => f.json && f.json.mt === 6502);
      assert.ok(gotText.buffer.equals(sentText.raw));
      assert.ok(gotBinary.buffer.equals(sentBinary.raw));
      assert.ok(gotBinary.payload.equals(payload));
      assert.strictEqual(gotText.json.sd, 'gcs-1');
      assert.strictEqual(gotText.json.p, 4095);
      // b's own type, sent later, shows that the hub has handled the two above.
      gcs.send(toUnit(env, 1031, { later: true }));
      await b.waitFor((m) => m.json && m.json.mt === 1031, 5000, true);
      assert.ok(!b.received.some((m) => m.json && (m.json.mt === 1030 || m.json.mt === 6502)));
    });
  });

  test('module text, binary and system messages reach the cloud in the right envelope', async () => {
    await withCloud({}, async (env) => {
      const m = await env.module('fcb', [1030]);
      await m.send({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 1020, ms: { w: 3 } });
      await m.send({ GU: 'key-fcb', ty: 'g', tg: 'ignored', mt: 1021, ms: { b: 1, a: 2 } });
      await m.sendBinary({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 6502, ms: { dropped: true } }, Buffer.from([1, 0, 2, 0]));
      await m.send({ ty: 's', mt: 9001, ms: { q: 1 } });

      const sd = env.partyId;
      const t = await env.waitFromUnit((j) => j.mt === 1020);
      assert.strictEqual(t.raw.toString(), `{"ms":{"w":3},"mt":1020,"sd":"${sd}","tg":"_GCS_","ty":"i"}`);
      const g = await env.waitFromUnit((j) => j.mt === 1021);
      assert.strictEqual(g.raw.toString(), `{"ms":{"a":2,"b":1},"mt":1021,"sd":"${sd}","ty":"g"}`);
      const bin = await env.waitFromUnit((j) => j.mt === 6502);
      assert.strictEqual(bin.kind, 'binary');
      assert.ok(bin.raw.equals(Buffer.concat([Buffer.from(`{"ms":null,"mt":6502,"sd":"${sd}","tg":"_GCS_","ty":"i"}`), Buffer.from([0, 1, 0, 2, 0])])));
      const sys = await env.waitFromUnit((j) => j.mt === 9001);
      assert.strictEqual(sys.raw.toString(), '{"ms":{"q":1},"mt":9001,"ty":"s"}');
    });
  });

  test('a located binary 1006 is stamped after a position report and dropped before', async () => {
    await withCloud({}, async (env) => {
      const m = await env.module('fcb', []);
      const located = { GU: 'key-fcb', ty: 'uv', tg: '_GCS_', mt: 1006, ms: { k: 1 } };
      await m.sendBinary(located, Buffer.from([9, 0, 9]));
      await m.send({ GU: 'key-fcb', ty: 'uv', mt: 9102, ms: { la: 473977418, ln: 85455939, a: 488000, r: -1000, ha: 5, y: 9000 } });
      await m.sendBinary(located, Buffer.from([9, 0, 9]));
      const frame = await env.waitFromUnit((j) => j.mt === 1006);
      // The one before the position was dropped, not late: the one after it arrived alone.
      assert.strictEqual(env.fromUnit((j) => j.mt === 1006).length, 1);
      assert.strictEqual(frame.kind, 'binary');
      assert.strictEqual(frame.json.tg, '_GCS_');
      assert.strictEqual(frame.json.ms.prv, 'gps');
      assert.strictEqual(frame.json.ms.lat, 473977418);
      assert.strictEqual(frame.json.ms.lng, 85455939);
      assert.strictEqual(frame.json.ms.alt, 488000);
      assert.strictEqual(frame.json.ms.k, 1);
      assert.ok(frame.payload.equals(Buffer.from([9, 0, 9])));
    });
  });

  test('saved tasks and the UDP relay come back to the module as unit messages from the system', async () => {
    await withCloud({}, async (env) => {
      const m = await env.module('fcb', [1024, 9008]);
      const gcs = await env.gcs();
      gcs.send(toUnit(env, 1024, { fence: 'F1' }));
      await m.waitFor((d) => d.json && d.json.mt === 1024 && d.json.sd === 'gcs-1', 5000, true);

      await m.send({ GU: 'key-fcb', ty: 'uv', mt: 9101, ms: { C: 9001 } });
      const asked = await env.waitFromUnit((j) => j.mt === 9001 && j.ms.mt === 1024);
      assert.deepStrictEqual(asked.json.ms, { lts: 0, ai: 'unit-test', ps: '_any_', gn: '1', s: '', r: '_drone_', mt: 1024, ip: true });
      await env.waitFromUnit((j) => j.mt === 9001 && j.ms.mt === 1046);
      const saved = await m.waitFor((d) => d.json && d.json.mt === 1024 && d.json.sd === '_SYS_', 5000, true);
      assert.deepStrictEqual(saved.json, { ty: 'i', sd: '_SYS_', tg: env.partyId, mt: 1024, ms: { fence: 'F1' } });

      await m.send({ ty: 's', mt: 9008, ms: { en: true, socket1: { address: '0.0.0.0', port: 0 }, socket2: { address: '0.0.0.0', port: 0 } } });
      const relay = await m.waitFor((d) => d.json && d.json.mt === 9008, 5000, true);
      assert.strictEqual(relay.json.sd, '_SYS_');
      assert.strictEqual(relay.json.ms.en, true);
      const { socket1, socket2 } = relay.json.ms;
      const drone = dgram.createSocket('udp4');
      const station = dgram.createSocket('udp4');
      try {
        const atStation = new Promise((resolve) => station.once('message', resolve));
        const atDrone = new Promise((resolve) => drone.once('message', resolve));
        await new Promise((r) => drone.bind(0, '127.0.0.1', r));
        await new Promise((r) => station.bind(0, '127.0.0.1', r));
        station.send(Buffer.from('hello'), socket2.port, socket2.address);
        await sleep(100);
        drone.send(Buffer.from('mavlink'), socket1.port, socket1.address);
        assert.strictEqual((await atStation).toString(), 'mavlink');
        station.send(Buffer.from('command'), socket2.port, socket2.address);
        assert.strictEqual((await atDrone).toString(), 'command');
      } finally {
        drone.close();
        station.close();
      }
    });
  });

  test('a link dropped while the hub delivers and modules send does not hang zk_comm', async () => {
    await withCloud({}, async (env) => {
      const m = await env.module('fcb', [1030]);
      const gcs = await env.gcs();
      let n = 0;
      const traffic = setInterval(() => {
        n += 1;
        if (gcs.ws.readyState === 1) gcs.send(toUnit(env, 1030, { n }));
        m.send({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 1020, ms: { n } }).catch(() => {});
      }, 1);
      try {
        await sleep(500);
        env.cloud.dropConnection(env.partyId);
        await env.comm.program.waitForOutput('Communication Server: Socket Status Error', 5000);
        await env.cloud.waitFor(() => env.cloud.party(env.partyId).connections === 2 && !env.cloud.party(env.partyId).closed, 15000, 'the reconnection');
        const delivered = m.received.length;
        const forwarded = env.fromUnit((j) => j.mt === 1020).length;
        await env.cloud.waitFor(
          () => m.received.length > delivered + 20 && env.fromUnit((j) => j.mt === 1020).length > forwarded + 20,
          5000,
          'traffic both ways after the reconnection',
        );
      } finally {
        clearInterval(traffic);
      }
    });
  });

  test('writers on several threads never interleave frames', async () => {
    await withCloud({}, async (env) => {
      const m = await env.module('fcb', []);
      const gcs = await env.gcs();
      const COUNT = 300;
      const asking = setInterval(() => gcs.send(toUnit(env, 1005, { C: 1004 })), 5);
      try {
        for (let i = 0; i < COUNT; i++) {
          const body = { i, pad: 'x'.repeat(50 + (i % 7) * 900) };
          if (i % 2) await m.send({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 1020, ms: body });
          else await m.sendBinary({ GU: 'key-fcb', ty: 'i', tg: '_GCS_', mt: 6502, ms: null }, Buffer.alloc(2000 + i, i % 256));
          if (i % 5 === 0) await sleep(2);
        }
        await env.cloud.waitFor(() => env.fromUnit((j) => j.mt === 1020 || j.mt === 6502).length === COUNT, 10000, 'every module message');
      } finally {
        clearInterval(asking);
      }
      const party = env.cloud.party(env.partyId);
      assert.deepStrictEqual(party.errors, []);
      assert.ok(party.received.every((f) => f.json !== null));
      const binaries = env.fromUnit((j) => j.mt === 6502);
      assert.ok(binaries.every((f) => f.payload.length >= 2000 && f.payload.every((b) => b === f.payload[0])));
      assert.ok(env.fromUnit((j) => j.mt === 1004 && j.tg === 'gcs-1').length > 10);
    });
  });
});
