'use strict';
// The four parties of a flight, as in the field: a devcloud with a ground station, zk_comm
// logged in to it, zk_mavlink and the simulated autopilot over UDP, each of the two programs a
// process of its own (the devcloud, the ground station and the autopilot share this process).

const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { DevCloud, makeCerts, connectParty, decodeFrame } = require('../../../tools/devcloud/devcloud');
const { SimVehicle } = require('../../../tools/simvehicle/simvehicle');
const { Program, programPath, makeTempDir } = require('../../../tests/system/lib/program');
const { commConfig, startComm } = require('../../../tests/system/lib/comm');
const { flightModuleConfig } = require('../../../tests/system/lib/module_peer');

const TELEMETRY_TYPE = 6502;
const UNIT_ID_TYPE = 1004;

// Whole MAVLink frames (v1 and v2) in `bytes`, as {msgid, payload}; anything else is skipped.
function splitFrames(bytes) {
  const frames = [];
  let at = 0;
  while (at < bytes.length) {
    const marker = bytes[at];
    if (marker !== 0xfd && marker !== 0xfe) {
      at += 1;
      continue;
    }
    if (at + 1 >= bytes.length) break;
    const length = bytes[at + 1];
    const v2 = marker === 0xfd;
    const header = v2 ? 10 : 6;
    const signature = v2 && at + 2 < bytes.length && bytes[at + 2] & 1 ? 13 : 0;
    const end = at + header + length + 2 + signature;
    if (end > bytes.length) break;
    const msgid = v2 ? bytes.readUIntLE(at + 7, 3) : bytes[at + 5];
    frames.push({ msgid, payload: bytes.subarray(at + header, at + header + length) });
    at = end;
  }
  return frames;
}

// The same message re-encoded by another sender has the same key: id and payload without the
// trailing zeros that MAVLink 2 leaves out.
function frameKey({ msgid, payload }) {
  let end = payload.length;
  while (end > 0 && payload[end - 1] === 0) end -= 1;
  return `${msgid}:${payload.subarray(0, end).toString('hex')}`;
}

// Records when every frame left the autopilot, by key: the send times of each payload.
function stampSentFrames(sim) {
  const sent = new Map();
  for (const channel of sim.channels) {
    const transmit = channel.link.transmit.bind(channel.link);
    channel.link.transmit = (frame) => {
      const time = performance.now();
      for (const f of splitFrames(frame)) {
        const key = frameKey(f);
        if (!sent.has(key)) sent.set(key, []);
        sent.get(key).push(time);
      }
      return transmit(frame);
    };
  }
  return sent;
}

// The sends of a payload before `arrived`: the latest, and whether it was sent before too (a
// message whose fields did not change cannot be told apart from its earlier copies).
function origin(times, arrived) {
  if (!times) return null;
  let i = times.length - 1;
  while (i >= 0 && times[i] > arrived) i -= 1;
  if (i < 0) return null;
  return { time: times[i], repeated: i > 0 };
}

// `fcb`: keys of zk_mavlink's configuration over the usual ones. Every message of the unit to
// the ground station also goes to each function of `parts.listeners`, with its arrival time.
async function startFlight({ logs = true, fcb = {} } = {}) {
  const certs = makeCerts(makeTempDir('zk-bench-fcb-certs-'));
  const cloud = new DevCloud({
    cert: certs.cert,
    key: certs.key,
    accounts: [
      { acc: 'unit', pwd: 'u', group: '1', per: 'D1' },
      { acc: 'gcs', pwd: 'g', group: '1', per: 'G1', gcs: true, p: 4095 },
    ],
  });
  await cloud.start();
  const parts = { cloud };
  try {
    const config = await commConfig({
      auth_ip: '127.0.0.1',
      auth_port: cloud.authPort,
      userName: 'unit',
      accessCode: 'u',
      root_certificate_path: certs.ca,
      logger_enabled: logs,
    });
    parts.comm = await startComm({ config });
    await parts.comm.program.waitForOutput('Communication Server Connected: Success', 15000);
    const unitId = parts.comm.program.output().match(/party_id (\d+)/)[1];
    parts.unitId = unitId;

    parts.gcs = await connectParty({ authPort: cloud.authPort, acc: 'gcs', pwd: 'g', partyId: 'gcs-1', ca: fs.readFileSync(certs.ca) });
    // Only the messages the benchmarks need are kept, with their arrival time.
    parts.gcs.ws.removeAllListeners('message');
    parts.telemetry = [];
    parts.unitStates = [];
    parts.listeners = [];
    parts.gcs.ws.on('message', (data, isBinary) => {
      const arrived = performance.now();
      const m = decodeFrame(data, isBinary);
      if (!m.json || m.json.sd !== unitId) return;
      for (const listener of parts.listeners) listener(m, arrived);
      if (m.json.mt === TELEMETRY_TYPE && m.payload) parts.telemetry.push({ arrived, payload: m.payload });
      else if (m.json.mt === UNIT_ID_TYPE) parts.unitStates.push(m.json.ms || {});
    });

    const fcbConfig = await flightModuleConfig(parts.comm.target.port, { logger_enabled: logs, ...fcb });
    const fcbPort = fcbConfig.fcb_connection_uri.port;
    parts.sim = new SimVehicle({ udpTarget: `127.0.0.1:${fcbPort}`, udpBind: '127.0.0.1:0', readyAfterMs: 0 });
    await parts.sim.start();

    const dir = makeTempDir('zk-bench-fcb-');
    parts.dir = dir;
    fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(fcbConfig, null, 2));
    parts.fcb = { dir, program: new Program(programPath('zk_mavlink'), [], { cwd: dir }) };
    await parts.fcb.program.waitForOutput('Communicator Server Found', 15000);
    await waitFor(() => parts.unitStates.some((ms) => ms.FI === true && ms.VT > 0), 20000, 'a unit ID with the autopilot');
    return parts;
  } catch (error) {
    await stopFlight(parts);
    throw error;
  }
}

async function stopFlight(parts) {
  if (parts.gcs) parts.gcs.close();
  if (parts.fcb) await parts.fcb.program.stop('SIGINT', 10000);
  if (parts.sim) await parts.sim.stop();
  if (parts.comm) await parts.comm.program.stop('SIGTERM', 20000);
  await parts.cloud.stop();
}

async function waitFor(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

module.exports = { startFlight, stopFlight, splitFrames, frameKey, stampSentFrames, origin, percentile, waitFor };
