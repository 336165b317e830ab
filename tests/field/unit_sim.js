'use strict';
// A unit's autopilot: the simulated vehicle on the namespace's loopback. Writes its boot time
// to STATE at once and its mission beside it at SIGTERM. The battery is topped up every minute
// so that a long run keeps flying.
//   unit_sim.js AUTOPILOT_PORT STATE.json

const fs = require('node:fs');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { watchLag } = require('./lib/lag');

const [port, stateFile] = process.argv.slice(2);

async function main() {
  const sim = new SimVehicle({ udpTarget: `127.0.0.1:${port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, recordLimit: 1000 });
  await sim.start();
  const lag = watchLag();
  const write = () => fs.writeFileSync(stateFile, JSON.stringify({ bootTime: sim.bootTime, mission: sim.missionItems(), lag: lag() }));
  write();
  const charge = setInterval(() => sim.setBatteryRemaining(100), 60000);
  process.on('SIGTERM', async () => {
    clearInterval(charge);
    write();
    await sim.stop();
    process.exit(0);
  });
}

main().catch((e) => {
  console.error(`unit_sim: ${e.stack}`);
  process.exit(1);
});
