'use strict';
// The host side of the installation test: the development cloud, a ground station logged in to
// it and the simulated autopilot, all on the loopback that the booted container shares.
//
//   node tests/install/host.js CERT_DIR
//
// The first line on standard output gives the ports the installed programs are to use:
//   ports AUTH_PORT HUB_PORT MODULE_PORT MAVLINK_PORT
// Then each command read from standard input is answered with one line, "ok ..." or
// "fail REASON":
//   unit        the unit has registered with the cloud (answers its party id)
//   telemetry   a new telemetry batch of the unit reached the ground station
//   mode N      the ground station set flight mode N and the unit reports it
//   fly         GUIDED, arm and take off to 3 m: the unit reports itself armed and flying
//   land        LAND, until the unit reports itself disarmed on the ground
//   heartbeats on|off  the simulated autopilot sends its heartbeats, or holds them back
//   quit        stops everything

const fs = require('node:fs');
const readline = require('node:readline');
const { DevCloud, connectParty, makeCerts, waitUntil } = require('../../tools/devcloud/devcloud');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { freeUdpPort } = require('../system/lib/module_peer');

const UNIT = { acc: 'unit@install', pwd: 'install-unit-secret', group: '1', per: 'D1G1' };
const GCS = { acc: 'gcs@install', pwd: 'install-gcs-secret', group: '1', per: 'D1G1', gcs: true, p: 4095 };
const GUIDED = 9;
const LAND = 12;
const WAIT_MS = 30000;

async function main(certDir) {
  const certs = makeCerts(certDir);
  const cloud = new DevCloud({ cert: certs.cert, key: certs.key, accounts: [UNIT, GCS] });
  const { authPort } = await cloud.start();
  let unitId = null;
  cloud.on('connect', (party) => {
    if (!party.gcs) unitId = party.id;
  });
  const gcs = await connectParty({ authPort, acc: GCS.acc, pwd: GCS.pwd, partyId: 'gcs-install', ca: fs.readFileSync(certs.ca) });
  const [hubPort, modulePort, mavlinkPort] = [await freeUdpPort(), await freeUdpPort(), await freeUdpPort()];
  const sim = new SimVehicle({ udpTarget: `127.0.0.1:${mavlinkPort}`, udpBind: '127.0.0.1:0', quiet: true });
  await sim.start();
  console.log(`ports ${authPort} ${hubPort} ${modulePort} ${mavlinkPort}`);

  // A message of the unit of type `mt` that arrives after `since` (an index into the messages).
  const fromUnit = (since, mt, check = () => true) => waitUntil(() => gcs.messages.slice(since).find((m) =>
    m.json && m.json.mt === mt && m.json.sd === unitId && check(m.json.ms || {}, m)), WAIT_MS, `message ${mt} from the unit`);
  // Sent again every 3 s until the unit's state shows it, as an operator would: the simulated
  // autopilot refuses GUIDED until its position estimate is ready.
  const command = async (mt, ms, check) => {
    const since = gcs.messages.length;
    const send = () => gcs.send({ ty: 'i', tg: unitId, mt, ms });
    send();
    const again = setInterval(send, 3000);
    try {
      await fromUnit(since, 1004, check);
    } finally {
      clearInterval(again);
    }
  };
  const commands = {
    unit: async () => {
      await waitUntil(() => unitId, WAIT_MS, 'the unit on the cloud');
      return unitId;
    },
    telemetry: async () => {
      await fromUnit(gcs.messages.length, 6502, (ms, m) => m.payload && m.payload[0] === 0xfd);
      return 'a batch';
    },
    mode: async (mode) => {
      await command(1010, { F: Number(mode) }, (ms) => ms.FM === Number(mode));
      return `mode ${mode}`;
    },
    fly: async () => {
      await command(1010, { F: GUIDED }, (ms) => ms.FM === GUIDED);
      await command(1030, { A: true }, (ms) => ms.AR === true);
      await command(1031, { a: 3 }, (ms) => ms.FL === true);
      return 'armed and flying';
    },
    heartbeats: async (on) => {
      if (on !== 'on' && on !== 'off') throw new Error('heartbeats on or off');
      if (on === 'on') sim.resumeHeartbeats();
      else sim.stopHeartbeats();
      return `heartbeats ${on}`;
    },
    land: async () => {
      // The unit's ID leaves out the flags that are false.
      await command(1010, { F: LAND }, (ms) => ms.FI === true && ms.AR === undefined);
      return 'disarmed';
    },
  };

  const stop = async () => {
    gcs.close();
    await sim.stop();
    await cloud.stop();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [name, ...args] = line.trim().split(/\s+/);
    if (name === 'quit') break;
    try {
      if (!commands[name]) throw new Error(`unknown command ${name}`);
      console.log(`ok ${await commands[name](...args)}`);
    } catch (error) {
      console.log(`fail ${error.message.split('\n')[0]}`);
    }
  }
  await stop();
}

main(process.argv[2]).catch((error) => {
  console.error(`host: ${error.stack}`);
  process.exit(1);
});
