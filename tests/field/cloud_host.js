'use strict';
// The bench's cloud, in its own namespace: the devcloud with the ground-station page and one
// account per unit. Counts what every party sends and receives per second; writes the counts
// to STATS on SIGUSR2 and on SIGTERM (then ends).
//   cloud_host.js SETTINGS.json STATS.json

const fs = require('node:fs');
const { DevCloud } = require('../../tools/devcloud/devcloud');
const { watchLag } = require('./lib/lag');

const [settingsFile, statsFile] = process.argv.slice(2);
const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
const started = Date.now();
const parties = new Map();
const lag = watchLag();

function stats(id) {
  let s = parties.get(id);
  if (!s) {
    s = { id, connections: 0, fromParty: [], toParty: [], types: {}, toTypes: {} };
    parties.set(id, s);
  }
  return s;
}

function bump(series) {
  const second = Math.floor((Date.now() - started) / 1000);
  series[second] = (series[second] || 0) + 1;
}

function writeStats() {
  const out = { started, lag: lag(), parties: [...parties.values()].map((s) => ({ ...s, fromParty: [...s.fromParty].map((v) => v || 0), toParty: [...s.toParty].map((v) => v || 0) })) };
  fs.writeFileSync(statsFile, JSON.stringify(out));
}

async function main() {
  const cloud = new DevCloud({
    host: settings.host,
    relayHost: settings.host,
    authPort: settings.authPort,
    commPort: settings.commPort,
    gcsPort: settings.gcsPort,
    cert: settings.cert,
    key: settings.key,
    accounts: settings.accounts,
  });
  cloud.on('connect', (party) => {
    stats(party.id).connections += 1;
    const send = party.ws.send.bind(party.ws);
    party.ws.send = (...args) => {
      // The ground station learns when the cloud sent each frame: "ft", ms since the epoch.
      if (party.gcs && typeof args[0] === 'string' && args[0][0] === '{') args[0] = `{"ft":${Date.now()},${args[0].slice(1)}`;
      const s = stats(party.id);
      bump(s.toParty);
      const head = Buffer.from(args[0]).subarray(0, 200).toString('latin1');
      const mt = (head.match(/"mt":(\d+)/) || [])[1];
      s.toTypes[mt] = (s.toTypes[mt] || 0) + 1;
      return send(...args);
    };
  });
  cloud.on('message', (party, frame) => {
    const s = stats(party.id);
    bump(s.fromParty);
    const mt = frame.json && frame.json.mt;
    s.types[mt] = (s.types[mt] || 0) + 1;
  });
  await cloud.start();
  // The devcloud keeps every frame for tests; the bench only counts them.
  const trim = setInterval(() => {
    for (const party of cloud.parties.values()) {
      party.received.length = 0;
      party.sent.length = 0;
    }
  }, 5000);
  process.on('SIGUSR2', writeStats);
  process.on('SIGTERM', async () => {
    clearInterval(trim);
    writeStats();
    await cloud.stop();
    process.exit(0);
  });
  console.log(`cloud ready ${cloud.authPort} ${cloud.commPort} ${cloud.gcsPort}`);
}

main().catch((e) => {
  console.error(`cloud_host: ${e.stack}`);
  process.exit(1);
});
