'use strict';
// The field bench: N units on impaired links to the devcloud, each in a network namespace of
// its own, flown by a ground station; prints one table per run and writes it with a CSV.
// See tests/field/field.sh and the README.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { makeCerts } = require('../../tools/devcloud/devcloud');
const { FieldNet, removeLeftovers, CLOUD_ADDRESS, PREFIX } = require('./lib/net');
const { parseOptions, PROFILES, USAGE } = require('./lib/options');
const { FieldUnit, procSample, spawnIn, EARLIER_LOG } = require('./lib/unit');
const { summarise, table, csv, fleetTable, smokeFaults } = require('./lib/report');

const ROOT = path.resolve(__dirname, '..', '..');
const PORTS = { authPort: 8443, commPort: 8444, gcsPort: 8445, probe: 7000, bulk: 7001 };
// How long one TCP connection is timed on unit 1's link, for the link's capacity.
const CAPACITY_S = 10;
const GCS_ACCOUNT = { acc: 'gcs@field', pwd: 'field-gcs', group: '1', per: 'G1', gcs: true, p: 4095 };
const SAMPLE_MS = 5000;
const COMMAND_PERIOD_MS = 3000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (text) => console.log(`field: ${text}`);

let current = null;
let interrupted = false;

// Removes what the current run made; safe to call twice.
function cleanUp() {
  if (!current) return;
  const { net, children, tmp } = current;
  current = null;
  for (const child of children) {
    try {
      child.kill('SIGKILL');
    } catch {
      // gone
    }
  }
  net.destroy();
  fs.rmSync(tmp, { recursive: true, force: true });
}

function onSignal(signal) {
  if (interrupted) return;
  interrupted = true;
  log(`${signal}: removing what the run made`);
  cleanUp();
  process.exit(signal === 'SIGINT' ? 130 : 143);
}

function waitLine(child, pattern, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms`)), timeoutMs);
    rl.on('line', (line) => {
      if (pattern.test(line)) {
        clearTimeout(timer);
        resolve(line);
      }
    });
    child.on('exit', () => reject(new Error(`${what}: the process ended`)));
  });
}

// The link's round trip under the run's load, from unit `unit` to the cloud.
function probeRtt(net, unit) {
  return new Promise((resolve) => {
    execFile('ip', ['netns', 'exec', net.unitNs(unit), process.execPath, path.join(__dirname, 'probe.js'), 'ping', CLOUD_ADDRESS, String(PORTS.probe), '40'],
      { encoding: 'utf8', timeout: 20000 }, (error, out) => {
        if (error) log(`round-trip probe failed: ${error.message.split('\n')[0]}`);
        try {
          resolve(JSON.parse(out.trim()));
        } catch {
          resolve(null);
        }
      });
  });
}

// What one TCP connection carries from unit `unit` to the cloud: bytes per second.
function probeCapacity(net, unit) {
  return new Promise((resolve) => {
    execFile('ip', ['netns', 'exec', net.unitNs(unit), process.execPath, path.join(__dirname, 'probe.js'), 'bulk', CLOUD_ADDRESS, String(PORTS.bulk), String(CAPACITY_S)],
      { encoding: 'utf8', timeout: (CAPACITY_S + 40) * 1000 }, (error, out) => {
        if (error) log(`capacity probe failed: ${error.message.split('\n')[0]}`);
        try {
          resolve(JSON.parse(out.trim()));
        } catch {
          resolve(null);
        }
      });
  });
}

// The fault plan: [cut at, restore at] in ms after the start, for every unit at once.
function faultPlan(options, profile) {
  const d = options.duration * 1000;
  if (profile.outage) {
    const at = Math.round(d / 2 - (options.outage * 1000) / 2);
    return [[at, at + options.outage * 1000]];
  }
  if (profile.flap) {
    const plan = [];
    const startAt = 60000;
    for (let t = startAt; t + profile.flap.downS * 1000 < Math.min(startAt + profile.flap.forS * 1000, d - 30000); t += (profile.flap.downS + profile.flap.upS) * 1000) {
      plan.push([t, t + profile.flap.downS * 1000]);
    }
    return plan;
  }
  return [];
}

async function runOnce(options, units) {
  const profile = PROFILES[options.profile];
  const net = new FieldNet();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `${PREFIX}${process.pid}-run-`));
  const children = [];
  current = { net, children, tmp };
  const stamp = new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
  const out = path.join(options.out || path.join(ROOT, 'build', 'field'), `${options.profile}-${units}-${stamp}`);
  const logDir = path.join(out, 'logs');
  fs.mkdirSync(logDir, { recursive: true });

  log(`${options.profile}, ${units} units, ${options.duration} s; results in ${out}`);
  net.create({ lossPerMille: profile.lossPerMille });
  const certs = makeCerts(path.join(tmp, 'certs'), [CLOUD_ADDRESS]);
  const fleet = [];
  for (let i = 1; i <= units; i += 1) {
    const { ns } = net.addUnit(i, profile.delay);
    fleet.push(new FieldUnit({
      index: i, ns, dir: path.join(tmp, `u${i}`), build: options.build, root: ROOT,
      cloud: { host: CLOUD_ADDRESS, authPort: PORTS.authPort, ca: certs.ca }, partyId: String(1800000000 + i), logs: options.logs,
    }));
  }

  const cloudSettings = path.join(tmp, 'cloud.json');
  const cloudStats = path.join(tmp, 'cloud-stats.json');
  fs.writeFileSync(cloudSettings, JSON.stringify({
    host: CLOUD_ADDRESS, ...PORTS, cert: certs.cert, key: certs.key, accounts: [GCS_ACCOUNT, ...fleet.map((u) => u.account)],
  }));
  const cloud = spawn('ip', ['netns', 'exec', net.cloud, process.execPath, path.join(__dirname, 'cloud_host.js'), cloudSettings, cloudStats], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(cloud);
  await waitLine(cloud, /^cloud ready/, 15000, 'cloud');
  const echo = spawn('ip', ['netns', 'exec', net.cloud, process.execPath, path.join(__dirname, 'probe.js'), 'echo', CLOUD_ADDRESS, String(PORTS.probe), String(options.duration + 120)], { stdio: 'ignore' });
  children.push(echo);
  // With logs, the link's capacity is measured first, while nothing else uses it.
  let capacity = null;
  if (options.logs) {
    const sink = spawn('ip', ['netns', 'exec', net.cloud, process.execPath, path.join(__dirname, 'probe.js'), 'sink', CLOUD_ADDRESS, String(PORTS.bulk), String(CAPACITY_S + 60)], { stdio: 'ignore' });
    children.push(sink);
    await sleep(500);
    capacity = await probeCapacity(net, 1);
  }

  const driverSettings = path.join(tmp, 'driver.json');
  const driverResults = path.join(tmp, 'driver-results.json');
  fs.writeFileSync(driverSettings, JSON.stringify({
    host: CLOUD_ADDRESS, gcsPort: PORTS.gcsPort, ca: certs.ca, acc: GCS_ACCOUNT.acc, pwd: GCS_ACCOUNT.pwd,
    periodMs: COMMAND_PERIOD_MS, maxSeconds: options.duration + 60, units: fleet.map((u) => ({ index: u.index, partyId: u.partyId })),
    download: options.download ? EARLIER_LOG : null, ground: options.ground,
  }));
  const driver = spawn('ip', ['netns', 'exec', net.cloud, process.execPath, path.join(__dirname, 'gcs_driver.js'), driverSettings, driverResults], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(driver);
  await waitLine(driver, /^driver ready/, 15000, 'ground station');
  const tell = (line) => driver.stdin.write(`${line}\n`);

  const t0 = Date.now();
  for (const unit of fleet) {
    unit.start(logDir);
    children.push(...Object.values(unit.children));
  }
  const cloudSamples = [];
  const driverSamples = [];
  const sampler = setInterval(() => {
    for (const unit of fleet) unit.sample();
    const c = procSample(cloud.pid);
    if (c) cloudSamples.push(c);
    const d = procSample(driver.pid);
    if (d) driverSamples.push(d);
  }, SAMPLE_MS);

  const plan = faultPlan(options, profile);
  const all = fleet.map((u) => u.index);
  const duration = options.duration * 1000;
  const steadyFrom = t0 + Math.min(60000, duration / 3);
  const snapshotAt = plan.length ? plan[0][0] - 5000 : duration / 2;
  const events = [];
  for (const [cut, restore] of plan) {
    events.push([cut, () => { net.cut(all, true); tell(`cut ${all.join(',')}`); cuts.push(Date.now()); }]);
    events.push([restore, () => { net.cut(all, false); tell(`restore ${all.join(',')}`); restores.push(Date.now()); }]);
    if (restore + 15000 < duration - 20000) events.push([restore + 15000, () => tell('check after-fault')]);
  }
  events.push([snapshotAt, () => { for (const u of fleet) u.localBefore = u.localFiles(); }]);
  events.push([Math.min(30000, duration / 3), () => { probing = probeRtt(net, 1); }]);
  events.push([duration - 15000, () => tell('check end')]);
  events.sort((a, b) => a[0] - b[0]);
  const restores = [];
  const cuts = [];
  let probing = Promise.resolve(null);
  for (const [at, action] of events) {
    await sleep(Math.max(0, t0 + at - Date.now()));
    action();
  }
  await sleep(Math.max(0, t0 + duration - Date.now()));
  const end = Date.now();
  clearInterval(sampler);
  const probe = await probing;
  for (const u of fleet) u.localAfter = u.localFiles();

  tell('stop');
  await new Promise((resolve) => driver.once('exit', resolve));
  await Promise.all(fleet.map(async (unit) => { unit.exits = await unit.stop(); }));
  cloud.kill('SIGTERM');
  await new Promise((resolve) => cloud.once('exit', resolve));

  const run = {
    options, units: fleet, times: { t0, end, steadyFrom, restores, cuts },
    driver: JSON.parse(fs.readFileSync(driverResults, 'utf8')),
    cloud: JSON.parse(fs.readFileSync(cloudStats, 'utf8')),
    cloudSamples, driverSamples, probe, capacity,
  };
  const { summary, perUnit } = summarise(run);
  summary.date = new Date(t0).toISOString();
  const text = table(summary);
  console.log(text);
  fs.writeFileSync(path.join(out, 'table.txt'), `${text}\n`);
  fs.writeFileSync(path.join(out, 'summary.csv'), csv(summary));
  fs.writeFileSync(path.join(out, 'summary.json'), JSON.stringify({ summary, perUnit }, null, 1));
  cleanUp();
  return summary;
}

async function main() {
  let options;
  try {
    options = parseOptions(process.argv.slice(2), ROOT);
  } catch (e) {
    console.error(`field: ${e.message}`);
    process.exit(2);
  }
  if (options.help) {
    console.log(USAGE);
    return;
  }
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => onSignal(signal));
  const removed = removeLeftovers();
  if (removed.length) log(`removed ${removed.length} namespaces of runs that were killed`);
  if (options.probe) {
    const net = new FieldNet();
    current = { net, children: [], tmp: fs.mkdtempSync(path.join(os.tmpdir(), `${PREFIX}${process.pid}-probe-`)) };
    try {
      net.create();
    } catch (e) {
      cleanUp();
      console.log(`field: network namespaces cannot be made here (${e.message.split('\n')[0]})`);
      process.exit(3);
    }
    cleanUp();
    return;
  }
  const sizes = options.fleet || [options.units];
  const summaries = [];
  for (const n of sizes) summaries.push(await runOnce(options, n));
  if (options.smoke) {
    const faults = summaries.flatMap(smokeFaults);
    if (faults.length) {
      console.error(`field smoke failed: ${faults.join('; ')}`);
      process.exit(1);
    }
    log('smoke passed');
  }
  if (options.fleet) {
    const text = fleetTable(summaries);
    console.log(text);
    const dir = options.out || path.join(ROOT, 'build', 'field');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `fleet-${options.profile}.txt`), `${text}\n`);
  }
}

function fail(e) {
  console.error(`field: ${e.stack}`);
  cleanUp();
  process.exit(1);
}

process.on('uncaughtException', fail);
main().catch(fail);
