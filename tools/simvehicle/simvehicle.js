#!/usr/bin/env node
'use strict';
// Simulated MAVLink autopilot for tests and local runs.
//
//   node tools/simvehicle/simvehicle.js --udp-target 127.0.0.1:14550
//       [--udp-bind 0.0.0.0:0] [--serial /dev/pts/N] [--tcp-listen [HOST:]PORT]
//       [--personality copter|plane]
//       [--px4] [--sysid 1] [--home lat,lon,alt] [--mavlink1] ...
//
// As a module: const { SimVehicle } = require('tools/simvehicle/simvehicle');

const readline = require('readline');
const { parseArgs } = require('util');
const { SimVehicle, SEVERITY } = require('./lib/vehicle');

const USAGE = `usage: simvehicle.js --udp-target HOST:PORT | --serial DEVICE | --tcp-listen PORT [options]
  --udp-target HOST:PORT   send telemetry there and answer every peer that talks to us
  --udp-bind ADDR:PORT     local UDP address (default 0.0.0.0:0)
  --serial DEVICE          serial device or pty (repeatable; reopened when it vanishes)
  --tcp-listen [HOST:]PORT TCP server (host 127.0.0.1 unless given) for any number of clients
  --personality KIND       copter (default) or plane
  --px4                    behave like PX4 (autopilot 12, PX4 mode encoding)
  --sysid N, --compid N    MAVLink identity (default 1, 1)
  --home LAT,LON,ALT       start location (altitude in metres above sea level)
  --heading DEG            initial heading
  --ready-after-ms N       time until the position estimate is ready (default 1500)
  --mavlink1               send MAVLink 1 frames
  --system-time-streamed   SYSTEM_TIME only in the EXTRA3 stream (as ArduPilot), not
                           with every heartbeat
  --signing-key HEX        MAVLink 2 signing with this 32-byte key (64 hex digits): frames
                           signed, unsigned ones refused but RADIO_STATUS (or SETUP_SIGNING)
  --log-hz N               samples a second in the log of each arming (default 10)
  --log-pieces N           LOG_DATA pieces sent per 20 ms (default 40)
  --seed N                 seed for the fault shares
  --drop-params SHARE      drop that share of the PARAM_VALUEs of a list request
  --drop-mission-items SHARE  drop that share of the mission items sent on download
  --split-frames N         cut every frame into N writes or datagrams
  --batch-frames N         send N frames per datagram
  --garbage                send stray bytes between frames
  --verbose                print every message received, heartbeats aside
  --quiet                  print nothing but errors
Commands on standard input: status, reboot, hb on|off, hl on|off, gps on|off,
  battery PERCENT, silent on|off, quit.`;

function parseCommandLine(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      'udp-target': { type: 'string' },
      'udp-bind': { type: 'string' },
      serial: { type: 'string', multiple: true },
      'tcp-listen': { type: 'string' },
      personality: { type: 'string', default: 'copter' },
      px4: { type: 'boolean', default: false },
      sysid: { type: 'string' },
      compid: { type: 'string' },
      home: { type: 'string' },
      heading: { type: 'string' },
      'ready-after-ms': { type: 'string' },
      mavlink1: { type: 'boolean', default: false },
      'system-time-streamed': { type: 'boolean', default: false },
      'signing-key': { type: 'string' },
      seed: { type: 'string' },
      'log-hz': { type: 'string' },
      'log-pieces': { type: 'string' },
      'drop-params': { type: 'string' },
      'drop-mission-items': { type: 'string' },
      'split-frames': { type: 'string' },
      'batch-frames': { type: 'string' },
      garbage: { type: 'boolean', default: false },
      quiet: { type: 'boolean', default: false },
      verbose: { type: 'boolean', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) return { help: true };
  if (!['copter', 'plane'].includes(values.personality)) throw new Error(`unknown personality "${values.personality}"`);
  const number = (key) => {
    if (values[key] === undefined) return undefined;
    const n = Number(values[key]);
    if (!Number.isFinite(n)) throw new Error(`--${key} needs a number`);
    return n;
  };
  const signingKey = values['signing-key'];
  if (signingKey !== undefined && !/^[0-9a-fA-F]{64}$/.test(signingKey)) throw new Error('--signing-key needs 64 hexadecimal digits');
  let home;
  if (values.home) {
    const [lat, lon, alt] = values.home.split(',').map(Number);
    if (![lat, lon, alt].every(Number.isFinite)) throw new Error('--home needs LAT,LON,ALT');
    home = { lat, lon, alt };
  }
  return {
    options: {
      udpTarget: values['udp-target'],
      udpBind: values['udp-bind'],
      serial: values.serial,
      tcpListen: values['tcp-listen'],
      personality: values.personality,
      px4: values.px4,
      sysid: number('sysid'),
      compid: number('compid'),
      home,
      heading: number('heading'),
      readyAfterMs: number('ready-after-ms'),
      mavlinkVersion: values.mavlink1 ? 1 : 2,
      systemTimeStreamed: values['system-time-streamed'],
      signingKey,
      seed: number('seed'),
      logHz: number('log-hz'),
      logPiecesPerTick: number('log-pieces'),
    },
    faults: {
      dropParamShare: number('drop-params') || 0,
      dropMissionItemShare: number('drop-mission-items') || 0,
      splitFrames: number('split-frames') || 1,
      batchFrames: number('batch-frames') || 1,
      garbage: values.garbage,
    },
    quiet: values.quiet,
    verbose: values.verbose,
  };
}

function onOff(word) {
  return word === 'on';
}

function runConsoleCommand(sim, line) {
  const [word, arg] = line.trim().split(/\s+/);
  switch (word) {
    case '':
      return;
    case 'status':
      console.log(JSON.stringify(sim.state()));
      return;
    case 'reboot':
      sim.reboot();
      return;
    case 'hb':
      sim.setFaults({ heartbeats: onOff(arg) });
      return;
    case 'hl':
      sim.setHighLatency(onOff(arg));
      return;
    case 'gps':
      sim.setFaults({ gpsFix: onOff(arg) });
      return;
    case 'silent':
      sim.setFaults({ silent: onOff(arg) });
      return;
    case 'battery':
      sim.setBatteryRemaining(Number(arg));
      return;
    case 'quit':
      process.kill(process.pid, 'SIGTERM');
      return;
    default:
      console.log(`unknown command "${word}"`);
  }
}

async function main() {
  let parsed;
  try {
    parsed = parseCommandLine(process.argv.slice(2));
  } catch (err) {
    console.error(`simvehicle: ${err.message}\n${USAGE}`);
    process.exit(1);
  }
  if (parsed.help) {
    console.log(USAGE);
    return;
  }
  const sim = new SimVehicle(parsed.options);
  sim.setFaults(parsed.faults);
  sim.on('warning', (text) => console.error(`simvehicle: ${text}`));
  if (!parsed.quiet) {
    sim.on('statustext', ({ severity, text }) => console.log(`${severity <= SEVERITY.WARNING ? '!' : '-'} ${text}`));
    sim.on('mode', (mode) => console.log(`mode ${mode}`));
    sim.on('link', (text) => console.log(text));
  }
  if (parsed.verbose) {
    const text = (data) => JSON.stringify(data, (_key, value) => (typeof value === 'bigint' ? value.toString() : value));
    sim.on('message', (r) => {
      if (r.name !== 'HEARTBEAT') console.log(`< ${r.sysid}/${r.compid} ${r.name} ${text(r.data)}`);
    });
  }
  try {
    await sim.start();
  } catch (err) {
    console.error(`simvehicle: ${err.message}`);
    process.exit(1);
  }
  const address = sim.udpAddress();
  if (address && !parsed.quiet) console.log(`udp bound to ${address.address}:${address.port}`);
  const tcp = sim.tcpAddress();
  if (tcp && !parsed.quiet) console.log(`tcp listening on ${tcp.address}:${tcp.port}`);
  const shutdown = async () => {
    await sim.stop();
    process.exit(0);
  };
  process.on('SIGINT', shutdown);
  process.on('SIGTERM', shutdown);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => runConsoleCommand(sim, line));
}

if (require.main === module) main();

module.exports = { SimVehicle, parseCommandLine };
