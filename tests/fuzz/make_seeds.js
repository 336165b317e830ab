'use strict';
// Writes the generated part of the shared seed corpus: a short capture of the simulated
// autopilot (what it sends while asked for streams, parameters and its mission, and what its
// ground station sent it), cut into slices, and the module and cloud messages that carry
// MAVLink frames, built from frames of that capture. Usage: node make_seeds.js <seeds folder>

const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { makeMessage, encodeFrame } = require('../../tools/simvehicle/lib/framing');

const SLICE = 1024;
const MAX_SLICES = 24;
const CAPTURE_MS = 4000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The message id of every whole frame in a datagram stream, with the frame's bytes.
function frames(datagrams) {
  const out = [];
  for (const d of datagrams) {
    let at = 0;
    while (at < d.length) {
      const v2 = d[at] === 0xfd;
      if (!v2 && d[at] !== 0xfe) {
        at += 1;
        continue;
      }
      const total = (v2 ? 12 : 8) + d[at + 1] + (v2 && d[at + 2] & 1 ? 13 : 0);
      const bytes = d.subarray(at, at + total);
      out.push({ id: v2 ? bytes.readUIntLE(7, 3) : bytes[5], bytes });
      at += total;
    }
  }
  return out;
}

async function capture() {
  const socket = dgram.createSocket('udp4');
  await new Promise((r) => socket.bind(0, '127.0.0.1', r));
  const downlink = [];
  socket.on('message', (d) => downlink.push(Buffer.from(d)));
  const sim = new SimVehicle({ udpTarget: `127.0.0.1:${socket.address().port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, seed: 1 });
  await sim.start();
  const uplink = [];
  let seq = 0;
  const send = (name, fields) => {
    const bytes = encodeFrame(makeMessage(name, fields), { seq: seq++, sysid: 255, compid: 190, version: 2 });
    uplink.push(bytes);
    const { port } = sim.udpAddress();
    socket.send(bytes, port, '127.0.0.1');
  };
  send('HEARTBEAT', { type: 6, autopilot: 8 });
  send('REQUEST_DATA_STREAM', { targetSystem: 1, targetComponent: 1, reqStreamId: 0, reqMessageRate: 4, startStop: 1 });
  await sleep(500);
  send('PARAM_REQUEST_LIST', { targetSystem: 1, targetComponent: 1 });
  send('COMMAND_LONG', { targetSystem: 1, targetComponent: 1, command: 410 });
  send('MISSION_REQUEST_LIST', { targetSystem: 1, targetComponent: 1, missionType: 0 });
  await sleep(300);
  send('MISSION_REQUEST_INT', { targetSystem: 1, targetComponent: 1, seq: 0, missionType: 0 });
  send('COMMAND_LONG', { targetSystem: 1, targetComponent: 1, command: 176, param1: 1, param2: 4 });
  send('COMMAND_LONG', { targetSystem: 1, targetComponent: 1, command: 400, param1: 1 });
  send('COMMAND_LONG', { targetSystem: 1, targetComponent: 1, command: 22, param7: 10 });
  send('RC_CHANNELS_OVERRIDE', { targetSystem: 1, targetComponent: 1, chan1Raw: 1500, chan2Raw: 1500, chan3Raw: 1500, chan4Raw: 1500 });
  await sleep(CAPTURE_MS);
  await sim.stop();
  socket.close();
  return { downlink, uplink };
}

// Slices spread over the whole capture, so streams, parameters and the mission all appear.
function writeSlices(dir, prefix, bytes) {
  const count = Math.min(MAX_SLICES, Math.ceil(bytes.length / SLICE));
  const step = Math.max(SLICE, Math.floor(bytes.length / count));
  for (let i = 0; i < count; i += 1) {
    fs.writeFileSync(path.join(dir, `${prefix}-${String(i).padStart(3, '0')}`), bytes.subarray(i * step, i * step + SLICE));
  }
}

function binary(envelope, payload) {
  return Buffer.concat([Buffer.from(JSON.stringify(envelope)), Buffer.from([0]), payload]);
}

async function main() {
  const seeds = path.resolve(process.argv[2] || path.join(__dirname, 'seeds'));
  const { downlink, uplink } = await capture();
  const mavlinkDir = path.join(seeds, 'mavlink');
  fs.mkdirSync(mavlinkDir, { recursive: true });
  writeSlices(mavlinkDir, 'sim-downlink', Buffer.concat(downlink));
  fs.writeFileSync(path.join(mavlinkDir, 'sim-uplink'), Buffer.concat(uplink));

  const all = frames(downlink);
  const of = (...ids) => Buffer.concat(ids.map((id) => {
    const found = all.find((f) => f.id === id);
    if (!found) throw new Error(`the capture has no message ${id}`);
    return found.bytes;
  }));
  const batches = {
    nav: of(30, 62, 74),
    gps: of(33, 24),
    power: of(147),
    ekf: of(193),
    vibration: of(241),
    mission: of(42),
    params: Buffer.concat(all.filter((f) => f.id === 22).slice(0, 6).map((f) => f.bytes)),
  };
  const module = { GU: '1700000000123456', ms: {}, mt: 6502, tg: '_GCS_', ty: 'i' };
  for (const [name, payload] of Object.entries(batches)) {
    fs.writeFileSync(path.join(seeds, 'module', `batch_${name}`), binary(module, payload));
    fs.writeFileSync(path.join(seeds, 'cloud', `batch_${name}`),
      Buffer.concat([Buffer.from('B'), binary({ ty: 'i', sd: 'u1', tg: 'gcs1', mt: 6502, ms: null }, payload)]));
  }
  const uplinkBytes = Buffer.concat(uplink);
  const command = { ms: null, mt: 6502, p: 3840, sd: 'G1', tg: 'U1', ty: 'i' };
  fs.writeFileSync(path.join(seeds, 'command', 'frames_ground_station'), binary(command, uplinkBytes));
  fs.writeFileSync(path.join(seeds, 'command', 'light_telemetry_real'), binary({ ...command, mt: 2022 }, batches.nav));
  fs.writeFileSync(path.join(seeds, 'cloud', 'frames_ground_station'),
    Buffer.concat([Buffer.from('B'), binary({ ty: 'i', sd: 'gcs1', tg: 'u1', mt: 6502, ms: null, p: 4095 }, uplinkBytes)]));
}

main().catch((error) => {
  console.error(`make_seeds: ${error.message}`);
  process.exit(1);
});
