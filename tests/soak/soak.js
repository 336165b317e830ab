'use strict';
// Soak run of the whole system: the development cloud with a ground station, zk_comm,
// zk_mavlink and the simulated autopilot, for ZK_SOAK_MINUTES (default 30). Telemetry streams
// all the time; commands, mission uploads and downloads, fence uploads, cloud drops and module
// restarts run in a loop. Both programs are sampled from /proc every 10 s into a CSV; the run
// fails on memory growth after the first minute, a thread or descriptor leak, a dead program
// or a telemetry stall.
//
// Environment: ZK_BUILD_DIR (the build folder), ZK_SOAK_MINUTES, ZK_SOAK_DIR (where the CSV
// and the programs' working folders go; a new temporary folder when unset).

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { DevCloud, makeCerts, connectParty } = require('../../tools/devcloud/devcloud');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { programPath, makeTempDir, stripAnsi } = require('../system/lib/program');
const { ModulePeer, freeUdpPort, flightModuleConfig } = require('../system/lib/module_peer');
const { moduleRecord } = require('../system/lib/cloud_env');

const MINUTES = Number(process.env.ZK_SOAK_MINUTES || 30);
const SAMPLE_MS = 10000;
// The baseline: every kind of activity has run once before it is taken.
const SETTLED_MS = 60000;
const RSS_GROWTH_LIMIT_KIB = 1024;
const TELEMETRY_GAP_LIMIT_MS = 30000;
const RECONNECT_EVERY_MS = 3 * 60000;
const MODULE_RESTART_EVERY_MS = 4 * 60000;
const MISSION_EVERY_MS = 45000;
const FENCE_EVERY_MS = 70000;

const UNIT = { acc: 'unit@soak', pwd: 'unit-soak-pw' };
const GCS = { acc: 'gcs@soak', pwd: 'gcs-soak-pw' };
const HOME = { lat: 47.2591, lon: 11.3962 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const WPL = [
  'QGC WPL 110',
  '0\t1\t0\t16\t0\t0\t0\t0\t47.2591\t11.3962\t574\t1',
  '1\t0\t3\t22\t0\t0\t0\t0\t47.2591\t11.3962\t30\t1',
  '2\t0\t3\t16\t2\t1\t0\t90\t47.2601\t11.3972\t40\t1',
  '3\t0\t3\t16\t0\t0\t0\t0\t47.2611\t11.3962\t40\t1',
  '4\t0\t3\t20\t0\t0\t0\t0\t0\t0\t0\t1',
  '',
].join('\n');

const PLAN = JSON.stringify({
  fileType: 'Plan',
  version: 1,
  groundStation: 'GroundControl',
  mission: {
    plannedHomePosition: [47.2591, 11.3962, 574],
    items: [
      { type: 'SimpleItem', autoContinue: true, command: 22, frame: 3, params: [0, 0, 0, 0, 47.2591, 11.3962, 25] },
      { type: 'SimpleItem', autoContinue: true, command: 16, frame: 3, params: [0, 0, 0, 0, 47.2611, 11.3982, 35] },
      { type: 'SimpleItem', autoContinue: true, command: 21, frame: 3, params: [0, 0, 0, 0, 47.2591, 11.3962, 0] },
    ],
  },
});

// A keep-in square around home (never breached) and a keep-out circle far away.
const FENCES = [
  { t: 2, n: 'soak-square', o: 0, a: 2, c: 4, 0: { a: 47.25, g: 11.38 }, 1: { a: 47.25, g: 11.41 }, 2: { a: 47.27, g: 11.41 }, 3: { a: 47.27, g: 11.38 } },
  { t: 3, n: 'soak-tower', o: 1, a: 2, r: 30, 0: { a: 47.3, g: 11.5 } },
];

// A program of the build with its console going to a file; only the file is searched.
class Child {
  constructor(name, dir) {
    this.name = name;
    this.dir = dir;
    this.consoleFile = path.join(dir, 'console.txt');
    const out = fs.openSync(this.consoleFile, 'a');
    this.child = spawn(programPath(name), [], { cwd: dir, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.pid = this.child.pid;
    this.exit = null;
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      this.exit = { code, signal };
      resolve(this.exit);
    }));
  }

  output() {
    return stripAnsi(fs.readFileSync(this.consoleFile, 'utf8'));
  }

  async waitForOutput(pattern, timeoutMs) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const text = this.output();
      const found = text.match(pattern);
      if (found) return found;
      if (this.exit) throw new Error(`${this.name} exited (${JSON.stringify(this.exit)}) before ${pattern}`);
      if (Date.now() > end) throw new Error(`${this.name}: timed out waiting for ${pattern}`);
      await sleep(200);
    }
  }

  async stop(signal, timeoutMs = 20000) {
    if (this.exit) return this.exit;
    this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// VmRSS (KiB), thread count and open descriptors of a live process.
function sample(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { rss: field('VmRSS'), threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// Keeps only the latest entries of a record that grows with every message.
function trim(list, keep = 2000) {
  if (list.length > keep * 2) list.splice(0, list.length - keep);
}

class Soak {
  constructor() {
    this.runDir = process.env.ZK_SOAK_DIR ? path.resolve(process.env.ZK_SOAK_DIR) : makeTempDir('zk-soak-');
    fs.mkdirSync(this.runDir, { recursive: true });
    this.csvFile = path.join(this.runDir, 'soak.csv');
    this.counts = { commandCycles: 0, commands: 0, missionUploads: 0, missionDownloads: 0, fenceUploads: 0, reconnects: 0, moduleRestarts: 0, telemetryBatches: 0 };
    this.failures = [];
    this.problems = [];
    this.samples = [];
    this.lastTelemetry = Date.now();
    this.longestTelemetryGap = 0;
    this.stopping = false;
    this.stalled = false;
  }

  log(text) {
    const seconds = ((Date.now() - this.startTime) / 1000).toFixed(0).padStart(5);
    console.log(`soak ${seconds}s: ${text}`);
  }

  async start() {
    this.startTime = Date.now();
    const certs = makeCerts(path.join(this.runDir, 'certs'));
    this.cloud = new DevCloud({
      cert: certs.cert,
      key: certs.key,
      accounts: [
        { acc: UNIT.acc, pwd: UNIT.pwd, group: '1', per: 'D1' },
        { acc: GCS.acc, pwd: GCS.pwd, group: '1', per: 'G1', gcs: true, p: 4095 },
      ],
    });
    await this.cloud.start();

    const hubPort = await freeUdpPort();
    this.hub = { host: '127.0.0.1', port: hubPort };
    const commDir = path.join(this.runDir, 'zk_comm');
    fs.mkdirSync(commDir, { recursive: true });
    fs.writeFileSync(path.join(commDir, 'zk_comm.config.module.json'), JSON.stringify({
      module_id: 'comm',
      unitID: 'soak-unit',
      unitDescription: 'soak run',
      groupID: '1',
      s2s_udp_listening_ip: '127.0.0.1',
      s2s_udp_listening_port: String(hubPort),
      auth_ip: '127.0.0.1',
      auth_port: this.cloud.authPort,
      userName: UNIT.acc,
      accessCode: UNIT.pwd,
      root_certificate_path: certs.ca,
      logger_enabled: true,
    }, null, 2));
    this.comm = new Child('zk_comm', commDir);
    this.partyId = (await this.comm.waitForOutput(/party_id (\d+)/, 15000))[1];
    await this.comm.waitForOutput('Communication Server Connected: Success', 20000);
    this.log(`zk_comm ${this.comm.pid} registered as party ${this.partyId}`);

    const autopilotPort = await freeUdpPort();
    this.sim = new SimVehicle({ udpTarget: `127.0.0.1:${autopilotPort}`, udpBind: '127.0.0.1:0', readyAfterMs: 0, recordLimit: 5000, home: { ...HOME, alt: 574 } });
    await this.sim.start();

    const fcbDir = path.join(this.runDir, 'zk_mavlink');
    fs.mkdirSync(fcbDir, { recursive: true });
    fs.writeFileSync(path.join(fcbDir, 'zk_mavlink.config.module.json'), JSON.stringify(await flightModuleConfig(hubPort, {
      fcb_connection_uri: { type: 'udp', ip: '127.0.0.1', port: autopilotPort },
    }), null, 2));
    this.fcb = new Child('zk_mavlink', fcbDir);
    await this.fcb.waitForOutput('Communicator Server Found', 20000);
    this.log(`zk_mavlink ${this.fcb.pid} found the communicator`);

    this.gcs = await connectParty({ authPort: this.cloud.authPort, acc: GCS.acc, pwd: GCS.pwd, partyId: 'gcs-soak', ca: fs.readFileSync(certs.ca) });
    this.gcs.ws.on('message', () => this.onGcsMessage());
    await this.waitUnit(1004, (ms) => ms.FI === true && ms.VT > 0, 'a unit ID with the autopilot', 20000, true);
    await this.waitUnit(1008, (ms) => ms.DS === 'Parameters Loaded Successfully', 'the parameters notice', 30000, true);

    await this.startCamera();
    for (const child of [this.comm, this.fcb]) {
      child.exited.then((exit) => {
        if (!this.stopping) this.failures.push(`${child.name} died: ${JSON.stringify(exit)}`);
      });
    }
  }

  // A second local module, the one that restarts now and then: on its own port again, as
  // its configuration says, with a new instance time stamp.
  async startCamera() {
    this.camera = new ModulePeer(this.hub);
    this.cameraPort = await this.camera.bind(this.cameraPort || 0);
    const record = moduleRecord('soak-camera', 'key-soak-camera', [1030, 1004], { b: 'camera', u: Math.floor(Date.now() / 1000) + this.counts.moduleRestarts });
    await this.camera.register(record);
    this.cameraTimer = setInterval(() => this.camera.sendId(record).catch(() => {}), 1000);
  }

  async restartCamera() {
    clearInterval(this.cameraTimer);
    await this.camera.close();
    await sleep(2000);
    await this.startCamera();
    this.counts.moduleRestarts += 1;
  }

  onGcsMessage() {
    const last = this.gcs.messages[this.gcs.messages.length - 1];
    if (last && last.json && last.json.mt === 6502 && last.json.sd === this.partyId) {
      const now = Date.now();
      this.longestTelemetryGap = Math.max(this.longestTelemetryGap, now - this.lastTelemetry);
      this.lastTelemetry = now;
      this.counts.telemetryBatches += 1;
    }
  }

  unitMessages(mt, check = () => true) {
    return this.gcs.messages.filter((m) => m.json && m.json.mt === mt && m.json.sd === this.partyId && check(m.json.ms || {}, m));
  }

  // Waits for a message from the unit that arrives from now on (or arrived, with `includeOld`).
  async waitUnit(mt, check, what, timeoutMs = 15000, includeOld = false) {
    const seen = new Set(includeOld ? [] : this.unitMessages(mt, check));
    const end = Date.now() + timeoutMs;
    for (;;) {
      const found = this.unitMessages(mt, check).find((m) => !seen.has(m));
      if (found) return found;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  }

  // Like waitUnit, but the current state counts too (a unit ID already sent).
  async waitState(check, what, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const ids = this.unitMessages(1004);
      const latest = ids[ids.length - 1];
      if (latest && check(latest.json.ms)) return latest;
      if (Date.now() > end) {
        throw new Error(`timed out waiting for ${what} (unit ID ${latest ? JSON.stringify(latest.json.ms) : 'none'}, autopilot ${JSON.stringify(this.sim.state())})`);
      }
      await sleep(100);
    }
  }

  toUnit(mt, ms) {
    this.gcs.send({ ty: 'i', tg: this.partyId, mt, ms });
    this.counts.commands += 1;
  }

  // GUIDED, arm, take off, a guided point, speed and yaw, land, until disarmed.
  async commandCycle() {
    this.sim.setBatteryRemaining(100);
    this.toUnit(1010, { F: 9 });
    await this.waitState((ms) => ms.FM === 9, 'GUIDED');
    this.toUnit(1030, { A: true });
    await this.waitState((ms) => ms.AR === true, 'armed');
    this.toUnit(1031, { a: 15 });
    await this.waitState((ms) => ms.FL === true, 'flying', 30000);
    const north = (Math.random() - 0.5) * 0.001;
    const east = (Math.random() - 0.5) * 0.001;
    this.toUnit(1033, { a: HOME.lat + north + 1e-9, g: HOME.lon + east + 1e-9, l: 20 });
    await this.waitUnit(1037, () => true, 'the guided target');
    this.toUnit(1040, { a: 5.5, b: true, c: -1, d: false });
    this.toUnit(1035, { A: 90, R: 20, C: true, L: false });
    await sleep(3000);
    // The cloud link drops while the vehicle flies; the landing is commanded once it is back.
    if (Date.now() >= this.nextReconnect) {
      this.nextReconnect = Date.now() + RECONNECT_EVERY_MS;
      await this.reconnect();
    }
    this.toUnit(1032, {});
    await this.waitState((ms) => ms.FM === 12, 'LAND');
    await this.cloud.waitFor(() => !this.sim.state().flying, 90000, 'the touchdown');
    // The autopilot disarms on touchdown; the unit ID leaves "AR" out once disarmed.
    await this.waitState((ms) => ms.AR === undefined, 'disarmed', 30000);
    this.counts.commandCycles += 1;
  }

  async missionRound() {
    const text = this.counts.missionUploads % 2 === 0 ? WPL : PLAN;
    const count = text === WPL ? 5 : 4;
    this.toUnit(1046, { a: text });
    await this.waitUnit(1008, (ms) => ms.DS === 'mission saved successfully', 'the saved notice', 20000);
    if (this.sim.missionItems().length !== count) {
      throw new Error(`the autopilot holds ${this.sim.missionItems().length} items after an upload of ${count}`);
    }
    this.counts.missionUploads += 1;
    this.toUnit(1005, { C: 501 });
    await this.waitUnit(1027, (ms) => ms.i === 999, 'the last waypoint page', 20000);
    this.counts.missionDownloads += 1;
  }

  async fenceRound() {
    for (const fence of FENCES) this.toUnit(1024, fence);
    for (const fence of FENCES) {
      await sleep(300);
      this.toUnit(1005, { C: 1029, fn: fence.n });
      await this.waitUnit(1029, (ms) => ms.n === fence.n && ms.a === true, `fence ${fence.n} attached`);
    }
    this.counts.fenceUploads += FENCES.length;
    this.toUnit(1005, { C: 503 });
    await sleep(500);
    this.toUnit(1005, { C: 1029, fn: FENCES[0].n });
    await this.waitUnit(1029, (ms) => ms.n === FENCES[0].n && ms.a === false, 'the fences cleared');
  }

  async reconnect() {
    const connections = this.cloud.party(this.partyId).connections;
    this.cloud.dropConnection(this.partyId);
    await this.cloud.waitFor(() => {
      const party = this.cloud.party(this.partyId);
      return party && party.connections > connections && !party.closed;
    }, 60000, 'the unit back on the cloud');
    this.counts.reconnects += 1;
  }

  takeSample() {
    const now = Date.now();
    const row = { t: Math.round((now - this.startTime) / 1000) };
    for (const [key, child] of [['comm', this.comm], ['fcb', this.fcb]]) {
      try {
        const s = sample(child.pid);
        row[`${key}_rss_kib`] = s.rss;
        row[`${key}_threads`] = s.threads;
        row[`${key}_fds`] = s.fds;
      } catch {
        row[`${key}_rss_kib`] = row[`${key}_threads`] = row[`${key}_fds`] = '';
      }
    }
    const gap = now - this.lastTelemetry;
    this.longestTelemetryGap = Math.max(this.longestTelemetryGap, gap);
    row.telemetry_batches = this.counts.telemetryBatches;
    if (this.samples.length === 0) fs.writeFileSync(this.csvFile, `${Object.keys(row).join(',')}\n`);
    fs.appendFileSync(this.csvFile, `${Object.values(row).join(',')}\n`);
    this.samples.push(row);
    // The cloud and the ground station keep every frame; only the latest are needed.
    trim(this.gcs.messages);
    const party = this.cloud.party(this.partyId);
    if (party) {
      trim(party.received);
      trim(party.sent);
    }
    const gcsParty = this.cloud.party('gcs-soak');
    if (gcsParty) {
      trim(gcsParty.received);
      trim(gcsParty.sent);
    }
    return row;
  }

  async run() {
    await this.start();
    const endTime = this.startTime + MINUTES * 60000;
    // One of each before the baseline at minute 1, so first-use allocations are behind it.
    await this.missionRound().catch((e) => this.problems.push(`mission: ${e.message}`));
    await this.fenceRound().catch((e) => this.problems.push(`fence: ${e.message}`));
    await this.restartCamera().catch((e) => this.problems.push(`module restart: ${e.message}`));
    await this.reconnect().catch((e) => this.problems.push(`reconnect: ${e.message}`));
    this.log(`warm-up done: ${JSON.stringify(this.counts)}`);

    const sampler = setInterval(() => {
      const row = this.takeSample();
      this.log(`comm ${row.comm_rss_kib} KiB ${row.comm_threads} thr ${row.comm_fds} fd | fcb ${row.fcb_rss_kib} KiB ${row.fcb_threads} thr ${row.fcb_fds} fd | ${this.counts.telemetryBatches} batches`);
      // One failure per stall, however long it lasts.
      const stalled = Date.now() - this.lastTelemetry > TELEMETRY_GAP_LIMIT_MS;
      if (stalled && !this.stalled) this.failures.push(`telemetry stalled at ${row.t} s`);
      this.stalled = stalled;
    }, SAMPLE_MS);
    this.takeSample();

    // Everything takes turns, so that a failed round names its cause; telemetry streams
    // throughout.
    let nextMission = Date.now() + MISSION_EVERY_MS;
    let nextFence = Date.now() + FENCE_EVERY_MS;
    let nextRestart = Date.now() + MODULE_RESTART_EVERY_MS / 2;
    this.nextReconnect = Date.now() + RECONNECT_EVERY_MS;
    while (Date.now() < endTime) {
      try {
        await this.commandCycle();
        if (Date.now() >= nextMission) {
          nextMission = Date.now() + MISSION_EVERY_MS;
          await this.missionRound();
        }
        if (Date.now() >= nextFence) {
          nextFence = Date.now() + FENCE_EVERY_MS;
          await this.fenceRound();
        }
        if (Date.now() >= nextRestart) {
          nextRestart = Date.now() + MODULE_RESTART_EVERY_MS;
          await this.restartCamera();
        }
      } catch (error) {
        this.problems.push(`round: ${error.message}`);
        this.log(`round failed: ${error.message}`);
        await sleep(2000);
      }
    }

    // A quiet moment so the last samples see no connection or upload in flight.
    await sleep(15000);
    clearInterval(sampler);
    this.finalSamples = [];
    for (let i = 0; i < 3; i += 1) {
      this.finalSamples.push(this.takeSample());
      await sleep(3000);
    }
    if (Date.now() - this.lastTelemetry > TELEMETRY_GAP_LIMIT_MS && !this.stalled) this.failures.push('telemetry stopped before the end');
  }

  async stop() {
    this.stopping = true;
    clearInterval(this.cameraTimer);
    if (this.gcs) this.gcs.close();
    if (this.camera) await this.camera.close().catch(() => {});
    const exits = [];
    if (this.fcb) exits.push(['zk_mavlink', await this.fcb.stop('SIGINT')]);
    if (this.comm) exits.push(['zk_comm', await this.comm.stop('SIGTERM')]);
    if (this.sim) await this.sim.stop();
    if (this.cloud) await this.cloud.stop();
    for (const [name, exit] of exits) {
      if (exit.code !== 0) this.failures.push(`${name} ended with ${JSON.stringify(exit)}`);
    }
  }

  // Minute-1 baseline against the end; the figures and the verdict.
  summary() {
    const baseline = this.samples.find((s) => s.t * 1000 >= SETTLED_MS) || this.samples[this.samples.length - 1];
    const last = this.samples[this.samples.length - 1];
    const finals = this.finalSamples || [last];
    const lines = [`soak: ${MINUTES} min, samples in ${this.csvFile}`];
    for (const [key, name] of [['comm', 'zk_comm'], ['fcb', 'zk_mavlink']]) {
      if (!baseline || baseline[`${key}_rss_kib`] === '' || last[`${key}_rss_kib`] === '') {
        this.failures.push(`${name}: no samples`);
        continue;
      }
      const start = this.samples[0];
      const growth = last[`${key}_rss_kib`] - baseline[`${key}_rss_kib`];
      // Of the quiet samples at the end, the lowest counts: one in-flight connection is not a leak.
      const endThreads = Math.min(...finals.map((s) => s[`${key}_threads`]));
      const endFds = Math.min(...finals.map((s) => s[`${key}_fds`]));
      lines.push(`${name}: RSS ${start[`${key}_rss_kib`]} KiB at start, ${baseline[`${key}_rss_kib`]} KiB at ${baseline.t} s, ` +
        `${last[`${key}_rss_kib`]} KiB at ${last.t} s (growth ${growth} KiB); threads ${baseline[`${key}_threads`]} -> ${endThreads}; ` +
        `fds ${baseline[`${key}_fds`]} -> ${endFds}; peak RSS ${Math.max(...this.samples.map((s) => s[`${key}_rss_kib`]))} KiB`);
      if (growth > RSS_GROWTH_LIMIT_KIB) this.failures.push(`${name}: RSS grew ${growth} KiB after minute 1`);
      if (endThreads > baseline[`${key}_threads`]) this.failures.push(`${name}: threads ${baseline[`${key}_threads`]} -> ${endThreads}`);
      if (endFds > baseline[`${key}_fds`]) this.failures.push(`${name}: descriptors ${baseline[`${key}_fds`]} -> ${endFds}`);
    }
    lines.push(`done: ${Object.entries(this.counts).map(([k, v]) => `${k} ${v}`).join(', ')}; longest telemetry gap ${(this.longestTelemetryGap / 1000).toFixed(1)} s`);
    if (this.problems.length) lines.push(`rounds that failed (${this.problems.length}):\n  ${[...new Set(this.problems)].join('\n  ')}`);
    return lines.join('\n');
  }
}

async function main() {
  const soak = new Soak();
  let error = null;
  try {
    await soak.run();
  } catch (e) {
    error = e;
    soak.failures.push(`run: ${e.message}`);
  } finally {
    await soak.stop();
  }
  if (soak.samples.length > 0) console.log(soak.summary());
  if (error && soak.comm) console.log(`zk_comm console (end):\n${soak.comm.output().slice(-2000)}`);
  if (error && soak.fcb) console.log(`zk_mavlink console (end):\n${soak.fcb.output().slice(-2000)}`);
  if (soak.failures.length) {
    console.log(`soak: FAILED\n  ${soak.failures.join('\n  ')}`);
    process.exit(1);
  }
  console.log('soak: passed');
}

main();
