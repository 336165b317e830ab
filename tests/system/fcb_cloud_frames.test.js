'use strict';
// Raw MAVLink from the cloud (type 6502) and from the telemetry relay reaching the simulated
// autopilot: every message and every datagram is parsed on its own, so a frame left one byte
// short cannot be completed by the next sender's frame (each of them starts with 0xFD), and
// SETUP_SIGNING never re-keys the autopilot.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const mavlink = require('node-mavlink');
const { connectParty } = require('../../tools/devcloud/devcloud');
const { sleep } = require('./lib/cloud_env');
const { withFlight, REGISTRY } = require('./lib/flight_env');
const { scaled } = require('./lib/program');

const BY_NAME = Object.fromEntries(Object.values(REGISTRY).map((clazz) => [clazz.MSG_NAME, clazz]));
const ARM_DISARM = 400;
const FORCE_ARM = 21196;
const REQUEST_MESSAGE = 512;

function frame(name, fields, seq = 0) {
  return new mavlink.MavLinkProtocolV2(250, 190).serialize(Object.assign(new BY_NAME[name](), fields), seq);
}

// A forced arm whose last byte (its checksum's high byte) is 0xFD, without that byte: the next
// frame's start marker would complete it.
function forcedArmOneByteShort() {
  for (let confirmation = 0; confirmation < 256; confirmation++) {
    for (let seq = 0; seq < 256; seq++) {
      const bytes = frame('COMMAND_LONG', {
        targetSystem: 1, targetComponent: 1, command: ARM_DISARM, confirmation, _param1: 1, _param2: FORCE_ARM,
      }, seq);
      if (bytes[bytes.length - 1] === 0xfd) return bytes.subarray(0, bytes.length - 1);
    }
  }
  throw new Error('no forced arm ends in 0xFD');
}

const requestVersion = (seq) => frame('COMMAND_LONG', {
  targetSystem: 1, targetComponent: 1, command: REQUEST_MESSAGE, _param1: 148,
}, seq);

const setupSigning = () => frame('SETUP_SIGNING', {
  targetSystem: 1, targetComponent: 1, secretKey: [...mavlink.MavLinkPacketSignature.key('cloud key')], initialTimestamp: 0n,
});

// The station's commands that reached the autopilot, once `count` of them have or 3 s (scaled)
// passed.
async function commandsAtAutopilot(f, count) {
  const commands = () => f.received('COMMAND_LONG', (d, r) => r.sysid === 250);
  const end = Date.now() + scaled(3000);
  while (commands().length < count && Date.now() < end) await sleep(50);
  await sleep(300);
  return commands();
}

test('a frame never spans two cloud messages or two relay datagrams, and SETUP_SIGNING never reaches the autopilot', async (t) => {
  await withFlight({ relay: true }, async (f) => {
    f.cloud.accounts.set('viewer@test', { acc: 'viewer@test', pwd: 'viewer-secret', group: '1', per: 'G2', gcs: true, p: 0 });
    const viewer = await connectParty({
      authPort: f.cloud.authPort, acc: 'viewer@test', pwd: 'viewer-secret', partyId: 'viewer-1', ca: fs.readFileSync(f.certs.ca),
    });
    try {
      await t.test('a party without permission leaves a frame one byte short, a full-control station\'s follows', async () => {
        f.sim.clearReceived();
        viewer.send({ ty: 'i', tg: f.partyId, mt: 6502, ms: null }, forcedArmOneByteShort());
        // Routed on to the unit, in order, before the station's message arrives.
        await f.cloud.waitFor(() => f.cloud.received('viewer-1').some((m) => m.json && m.json.mt === 6502), 5000, 'the viewer\'s frames');
        const whole = requestVersion(1);
        f.gcs.send({ ty: 'i', tg: f.partyId, mt: 6502, ms: null }, whole);
        const commands = await commandsAtAutopilot(f, 1);
        assert.deepStrictEqual(commands.map((r) => r.bytes), [whole], 'only the station\'s frame, whole');
        assert.strictEqual(f.sim.armed, false);
        await f.program.waitForOutput('MAVLINK: ', 5000);
      });

      await t.test('a datagram from the relay ends one byte short, the next holds a whole frame', async () => {
        // The relay carries both ways once the unit's frames reach the station.
        await f.cloud.waitFor(() => f.station.frames.length > 0, scaled(10000), 'frames over the relay');
        f.sim.clearReceived();
        const send = (bytes) => f.station.socket.send(bytes, f.station.port, '127.0.0.1');
        send(forcedArmOneByteShort());
        const whole = requestVersion(2);
        send(whole);
        const commands = await commandsAtAutopilot(f, 1);
        assert.deepStrictEqual(commands.map((r) => r.bytes), [whole], 'only the second datagram\'s frame, whole');
        assert.strictEqual(f.sim.armed, false);
      });

      await t.test('SETUP_SIGNING from a full-control station and from the relay is dropped', async () => {
        f.sim.clearReceived();
        f.gcs.send({ ty: 'i', tg: f.partyId, mt: 6502, ms: null }, Buffer.concat([setupSigning(), requestVersion(3)]));
        f.station.socket.send(Buffer.concat([setupSigning(), requestVersion(4)]), f.station.port, '127.0.0.1');
        // The frames after them arrive, so the set-ups were read and dropped.
        assert.strictEqual((await commandsAtAutopilot(f, 2)).length, 2);
        assert.deepStrictEqual(f.received('SETUP_SIGNING'), []);
        assert.strictEqual(f.sim.signing, null, 'the autopilot is not re-keyed');
      });
    } finally {
      viewer.close();
    }
  });
});
