'use strict';
// zk_comm against the development cloud: test certificates, a devcloud with a unit and a
// ground-station account, and zk_comm configured to log in to it with verification on.

const fs = require('node:fs');
const path = require('node:path');
const { DevCloud, makeCerts, connectParty } = require('../../../tools/devcloud/devcloud');
const { makeTempDir } = require('./program');
const { commConfig, startComm } = require('./comm');
const { ModulePeer } = require('./module_peer');

// Characters that would change the form's fields if they were not percent-encoded.
const UNIT_PASSWORD = 'pw&acc=evil=1+ %25';
const GCS_PASSWORD = 'gcs-secret';

let certs = null;
function testCerts() {
  if (!certs) certs = makeCerts(makeTempDir('zk-devcloud-certs-'));
  return certs;
}

let otherCa = null;
// A CA that did not sign the devcloud's certificate.
function untrustedCa() {
  if (!otherCa) otherCa = makeCerts(makeTempDir('zk-devcloud-other-')).ca;
  return otherCa;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function moduleRecord(id, key, c, extra = {}) {
  return { a: id, b: 'fcb', c, d: [], e: key, u: 1700000000, v: '1.0', ...extra };
}

// Runs `body(env)` with a devcloud and zk_comm logged in to it (unless `waitRegistered` is
// false), zk_comm with the environment `options.env` when given; stops both afterwards and
// checks that zk_comm ended cleanly. `gcsPort`: the devcloud serves the ground-station page
// there (0: any free port, in `env.cloud.gcsPort`).
async function withCloud(options, body) {
  const { configOverrides = {}, waitRegistered = true, before, env: commEnv, gcsPort } = options;
  const c = testCerts();
  const cloud = new DevCloud({
    cert: c.cert,
    key: c.key,
    gcsPort,
    accounts: [
      { acc: 'unit@test', pwd: UNIT_PASSWORD, group: '1', per: 'D1' },
      { acc: 'gcs@test', pwd: GCS_PASSWORD, group: '1', per: 'G1', gcs: true, p: 4095 },
    ],
  });
  await cloud.start();
  if (before) before(cloud);
  const config = await commConfig({
    auth_ip: '127.0.0.1',
    auth_port: cloud.authPort,
    userName: 'unit@test',
    accessCode: UNIT_PASSWORD,
    root_certificate_path: c.ca,
    logger_enabled: true,
    ...configOverrides,
  });
  const comm = await startComm({ config, env: commEnv });
  const partyId = comm.program.output().match(/party_id (\d+)/)[1];
  const peers = [];
  const timers = [];
  const gcsList = [];
  const env = {
    cloud,
    comm,
    partyId,
    certs: c,
    modules: peers,
    // A local module registered with zk_comm.
    async module(id, subscriptions, extra = {}) {
      const peer = new ModulePeer(comm.target);
      await peer.bind();
      peers.push(peer);
      const record = moduleRecord(id, `key-${id}`, subscriptions, extra);
      await peer.register(record);
      // Announced every second like a real module, or the hub takes it for dead after 5 s.
      timers.push(setInterval(() => peer.sendId(record).catch(() => {}), 1000));
      return peer;
    },
    // A ground station of the unit's group.
    async gcs(partyIdOfGcs = 'gcs-1') {
      const party = await connectParty({
        authPort: cloud.authPort,
        acc: 'gcs@test',
        pwd: GCS_PASSWORD,
        partyId: partyIdOfGcs,
        ca: fs.readFileSync(c.ca),
      });
      gcsList.push(party);
      return party;
    },
    // Frames zk_comm sent to the cloud that match `check`.
    fromUnit(check = () => true) {
      return cloud.received(partyId).filter((f) => f.json && check(f.json, f));
    },
    waitFromUnit(check, timeoutMs = 10000, what = 'a message from the unit') {
      return cloud.waitFor(() => env.fromUnit(check)[0], timeoutMs, what);
    },
    logText() {
      const logs = path.join(comm.dir, 'logs');
      if (!fs.existsSync(logs)) return '';
      return fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
    },
  };
  try {
    if (waitRegistered) {
      await comm.program.waitForOutput('Communication Server Connected: Success', 15000);
      await cloud.waitFor(() => cloud.party(partyId), 5000, 'the unit on the devcloud');
    }
    await body(env);
  } finally {
    for (const timer of timers) clearInterval(timer);
    for (const g of gcsList) g.close();
    await Promise.all(peers.map((p) => p.close()));
    const exit = await comm.program.stop('SIGTERM', 20000);
    await cloud.stop();
    if (exit.code !== 0) throw new Error(`zk_comm ended with ${JSON.stringify(exit)}:\n${comm.program.output()}`);
  }
}

module.exports = { withCloud, moduleRecord, testCerts, untrustedCa, sleep, UNIT_PASSWORD, GCS_PASSWORD };
