'use strict';
// zk_comm as the hub of local modules: registration, routing between modules, liveness.

const test = require('node:test');
const assert = require('node:assert');
const { startComm } = require('./lib/comm');
const { ModulePeer } = require('./lib/module_peer');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function moduleRecord(id, key, c, extra = {}) {
  return { a: id, b: 'fcb', c, d: ['T', 'R'], e: key, u: 1700000000, v: '3.6.1', ...extra };
}

async function withComm(body) {
  const comm = await startComm();
  const peers = [];
  const peer = async () => {
    const p = new ModulePeer(comm.target);
    await p.bind();
    peers.push(p);
    return p;
  };
  try {
    await body(comm, peer);
  } finally {
    await Promise.all(peers.map((p) => p.close()));
    const exit = await comm.program.stop('SIGTERM');
    assert.strictEqual(exit.code, 0, comm.program.output());
  }
}

test('registration handshake: exactly one answer, the communicator ID', async () => {
  await withComm(async (comm, peer) => {
    // m0 sees the link-status notices the communicator sends to every module, so that they
    // are not taken for answers.
    const m0 = await peer();
    await m0.register(moduleRecord('m0', 'k0', []));
    const isId = (m) => m.json && m.json.mt === 9100;

    const m1 = await peer();
    await m1.sendId(moduleRecord('m1', 'k1', [1030], { z: true }));
    const [replies, notices] = await Promise.all([m1.collect(1500, isId), m0.collect(1500, isId)]);
    // m1 sees at most the notices m0 sees (one may go out before m1 is registered): beyond
    // them, exactly one answer.
    assert.ok(replies.length >= 1 && replies.length <= 1 + notices.length, `${replies.length} replies, ${notices.length} notices`);
    const id = replies[0].json;
    assert.strictEqual(id.ty, 'uv');
    assert.strictEqual(id.mt, 9100);
    assert.deepStrictEqual(Object.keys(id).sort(), ['ms', 'mt', 'ty']);
    assert.strictEqual(id.ms.a, 'comm');
    assert.strictEqual(id.ms.b, 'comm');
    assert.strictEqual(id.ms.c, '');
    assert.strictEqual(id.ms.d, null);
    assert.strictEqual(id.ms.z, false);
    assert.strictEqual(id.ms.f.gr, '1');
    assert.match(id.ms.f.sd, /^\d+$/);
    assert.match(id.ms.e, /^\d+$/);
    assert.ok([1, 2, 8].includes(id.ms.g), `link status ${id.ms.g}`);
    // The compact text with sorted keys.
    assert.strictEqual(replies[0].text, JSON.stringify(id));

    // "z" false: registered or refreshed without an answer.
    const m2 = await peer();
    await m1.sendId(moduleRecord('m1', 'k1', [1030], { z: false }));
    await m2.sendId(moduleRecord('m2', 'k2', [1030], { z: false }));
    const [at1, at2, atM0] = await Promise.all([m1.collect(1000, isId), m2.collect(1000, isId), m0.collect(1000, isId)]);
    assert.strictEqual(at1.length, atM0.length);
    assert.ok(at2.length <= atM0.length);
  });
});

test('routing between modules: subscribers get the exact bytes, the sender never', async () => {
  await withComm(async (comm, peer) => {
    const a = await peer();
    const b = await peer();
    const c = await peer();
    await a.register(moduleRecord('a', 'key-a', [1030, 6502]));
    await b.register(moduleRecord('b', 'key-b', [1030]));
    await c.register(moduleRecord('c', 'key-c', [6502]));

    const text = { GU: 'key-a', tg: '', ty: 'uv', mt: 1030, ms: { A: true, n: 'x'.repeat(2000) } };
    await a.send(text);
    const atB = await b.waitFor((m) => m.json && m.json.mt === 1030);
    assert.strictEqual(atB.text, JSON.stringify(text));

    // A binary message with zero bytes inside its payload, from b to a and c.
    const payload = Buffer.from([0xfd, 0, 1, 2, 0, 0xff, 0x7d, 0x7d, 0]);
    const binary = Buffer.concat([Buffer.from(JSON.stringify({ GU: 'key-c', tg: '_GCS_', ty: 'uv', mt: 6502, ms: {} })), Buffer.from([0]), payload]);
    await c.send(binary);
    const atA = await a.waitFor((m) => m.json && m.json.mt === 6502);
    assert.ok(atA.buffer.equals(binary));

    // Nobody got its own message back; c is not subscribed to 1030, b not to 6502. Later
    // messages that reach every checked module show that the hub has handled the ones above.
    await c.send({ GU: 'key-c', tg: '', ty: 'uv', mt: 1030, ms: { later: true } });
    await a.send({ GU: 'key-a', tg: '', ty: 'uv', mt: 6502, ms: { later: true } });
    const later = (mt) => (m) => m.json && m.json.mt === mt && m.json.ms.later === true;
    await Promise.all([a.waitFor(later(1030), 5000, true), b.waitFor(later(1030), 5000, true), c.waitFor(later(6502), 5000, true)]);
    assert.ok(!a.received.some((m) => m.json && m.json.mt === 1030 && m.json.GU === 'key-a'));
    assert.ok(!c.received.some((m) => m.json && m.json.mt === 6502 && m.json.GU === 'key-c'));
    assert.ok(!c.received.some((m) => m.json && m.json.mt === 1030));
    assert.ok(!b.received.some((m) => m.json && m.json.mt === 6502));

    // A system message (no "GU") goes to no module.
    const seen = b.received.length;
    await a.send({ tg: '_SYS_', ty: 's', mt: 1030, ms: {} });
    await a.send({ GU: 'key-a', tg: '', ty: 'uv', mt: 1030, ms: { last: true } });
    await b.waitFor((m) => m.json && m.json.mt === 1030 && m.json.ms.last === true, 5000, true);
    assert.deepStrictEqual(b.received.slice(seen).filter((m) => m.json && m.json.mt === 1030).map((m) => m.json.ms), [{ last: true }]);
  });
});

test('malformed datagrams are dropped and no module is lost', async () => {
  await withComm(async (comm, peer) => {
    const a = await peer();
    const b = await peer();
    await a.register(moduleRecord('a', 'key-a', [1030]));
    await b.register(moduleRecord('b', 'key-b', [1030]));
    const junk = [
      Buffer.from('not json'),
      Buffer.alloc(65507, 0x7b),
      Buffer.from('{"ty":"uv","mt":9100,"ms":{"a":"a","c":{"x":1},"d":[5,{}]}}'),
      Buffer.from('{"ty":"uv","mt":9100,"ms":{"a":"a","c":"1030"}}'),
      Buffer.from('{"ty":"uv","mt":9100,"ms":{"a":7}}'),
      Buffer.from('{"ty":"uv","mt":9100,"ms":{"a":"z","d":[1,null,"T"],"m":5}}'),
      Buffer.from('{"ty":"uv","mt":9100.0,"ms":{"a":"q"}}'),
      Buffer.from('{"ty":"uv","mt":1004,"ms":{"VT":"x","FI":3}}'),
      Buffer.from('{"ty":"uv","mt":9102,"ms":{"la":"x"}}'),
      Buffer.from('{"ty":"uv","mt":1006,"ms":[1]}\0payload'),
      Buffer.from('{"ty":["uv"],"mt":1030}'),
      Buffer.from('[' .repeat(30000) + ']'.repeat(30000)),
      Buffer.from('{"ty":"uv","mt":1030,"GU":"key-a","ms":"\0\0\0"}'),
      Buffer.from([0xff, 0xfe, 0, 0x7d, 0x7d]),
    ];
    for (const datagram of junk) await a.send(datagram);
    await sleep(300);
    await a.send({ GU: 'key-a', tg: '', ty: 'uv', mt: 1030, ms: { probe: 1 } });
    const probe = await b.waitFor((m) => m.json && m.json.ms && m.json.ms.probe === 1);
    assert.ok(probe);
    assert.ok(!comm.program.exit, 'zk_comm is still running');
  });
});

test('a silent module is not responding after 5 to 10 s and back within 5 s of speaking', async () => {
  await withComm(async (comm, peer) => {
    const quiet = await peer();
    const talker = await peer();
    await quiet.register(moduleRecord('quiet', 'key-q', [1030]));
    const lastId = Date.now();
    await talker.register(moduleRecord('talker', 'key-t', []));
    const heartbeat = setInterval(() => talker.sendId(moduleRecord('talker', 'key-t', [], { z: false })), 1000);
    try {
      // Probe every 250 ms until the quiet module stops receiving.
      let n = 0;
      const probe = async () => {
        n += 1;
        const id = n;
        await talker.send({ GU: 'key-t', tg: '', ty: 'uv', mt: 1030, ms: { probe: id } });
        try {
          await quiet.waitFor((m) => m.json && m.json.ms && m.json.ms.probe === id, 200);
          return true;
        } catch {
          return false;
        }
      };
      let deadAt = null;
      while (Date.now() - lastId < 12000) {
        if (!(await probe())) { deadAt = Date.now(); break; }
        await sleep(50);
      }
      assert.ok(deadAt, 'the silent module kept receiving');
      const silentFor = deadAt - lastId;
      assert.ok(silentFor > 4800 && silentFor < 10800, `declared after ${silentFor} ms`);

      await quiet.sendId(moduleRecord('quiet', 'key-q', [1030], { z: false }));
      const spokeAt = Date.now();
      let backAt = null;
      while (Date.now() - spokeAt < 7000) {
        if (await probe()) { backAt = Date.now(); break; }
        await sleep(50);
      }
      assert.ok(backAt, 'the module did not come back');
      assert.ok(backAt - spokeAt < 5800, `back after ${backAt - spokeAt} ms`);
    } finally {
      clearInterval(heartbeat);
    }
  });
});

test('a restarted module (new "u") is answered at its new address', async () => {
  await withComm(async (comm, peer) => {
    const before = await peer();
    await before.register(moduleRecord('m', 'key-m', [1030], { u: 1 }));
    const after = await peer();
    await after.sendId(moduleRecord('m', 'key-m', [1030], { u: 2, z: true }));
    const answer = await after.waitFor((m) => m.json && m.json.mt === 9100);
    assert.strictEqual(answer.json.ms.z, false);
    assert.strictEqual((await before.collect(500)).length, 0);
  });
});
