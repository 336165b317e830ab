'use strict';
// One unit of the bench in its namespace: the simulated autopilot, zk_mavlink and zk_comm, each
// a process of its own with its own configuration and account. Keeps the times of the link
// events zk_comm prints and samples every process's CPU, memory, threads and descriptors.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const COMM_PORT = 60000;
const FCB_PORT = 60001;
const AUTOPILOT_PORT = 14550;
const LOG_LIMIT = 4 * 1024 * 1024;
const TICKS = 100;
// The log of an earlier flight that the ground station downloads with --download.
const EARLIER_LOG = '2026-12-31_10-00-00_armed.tlog';
const EARLIER_LOG_BYTES = 32 * 1024 * 1024;

// What zk_comm prints about its cloud link.
const EVENTS = [
  ['registered', /Communication Server (Re)?Connected: Success/],
  ['silence', /Restarting Sockets has been Engaged/],
  ['socket', /WebSocket Disconnected with Communication Server/],
  ['login', /Authentication Process Failed|Error Authentication/],
];

function procSample(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
    return {
      t: Date.now(),
      cpu: (Number(fields[11]) + Number(fields[12])) / TICKS,
      rssKb: field('VmRSS'),
      threads: field('Threads'),
      fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    };
  } catch {
    return null;
  }
}

// A child in namespace `ns`; its output goes to `log` (cut at LOG_LIMIT), lines to `onLine`.
function spawnIn(ns, file, args, { cwd, log, onLine }) {
  const child = spawn('ip', ['netns', 'exec', ns, file, ...args], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = fs.createWriteStream(log);
  let written = 0;
  let partial = '';
  const take = (data) => {
    if (written < LOG_LIMIT) {
      out.write(data);
      written += data.length;
    }
    if (!onLine) return;
    const lines = (partial + data.toString('utf8')).split('\n');
    partial = lines.pop();
    for (const line of lines) onLine(line);
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  // 'close' comes after the last output, 'exit' may come before it.
  child.exited = new Promise((resolve) => child.on('close', (code, signal) => {
    out.end();
    resolve({ code, signal });
  }));
  return child;
}

class FieldUnit {
  constructor({ index, ns, dir, build, root, cloud, partyId, logs = false }) {
    Object.assign(this, { index, ns, dir, build, root, cloud, partyId, logs });
    this.events = [];
    this.samples = { comm: [], fcb: [], sim: [] };
    this.children = {};
  }

  get account() {
    return { acc: `unit${this.index}@field`, pwd: `field-${this.index}`, group: '1', per: 'D1' };
  }

  writeConfigs() {
    for (const d of ['comm', 'fcb']) fs.mkdirSync(path.join(this.dir, d), { recursive: true });
    const comm = {
      module_id: 'comm',
      unitID: `unit-${this.index}`,
      unitDescription: `field unit ${this.index}`,
      groupID: '1',
      s2s_udp_listening_ip: '127.0.0.1',
      s2s_udp_listening_port: String(COMM_PORT),
      auth_ip: this.cloud.host,
      auth_port: this.cloud.authPort,
      userName: this.account.acc,
      accessCode: this.account.pwd,
      root_certificate_path: this.cloud.ca,
      logger_enabled: false,
    };
    const fcb = {
      module_id: 'fcb',
      s2s_udp_target_ip: '127.0.0.1',
      s2s_udp_target_port: String(COMM_PORT),
      s2s_udp_listening_ip: '127.0.0.1',
      s2s_udp_listening_port: String(FCB_PORT),
      fcb_connection_uri: { type: 'udp', ip: '127.0.0.1', port: AUTOPILOT_PORT },
      udp_proxy_enabled: true,
      logger_enabled: false,
    };
    if (this.logs) {
      fcb.mavlink_log = { folder: 'flightlogs' };
      fs.mkdirSync(path.join(this.dir, 'fcb', 'flightlogs'), { recursive: true });
      fs.writeFileSync(path.join(this.dir, 'fcb', 'flightlogs', EARLIER_LOG), crypto.randomBytes(EARLIER_LOG_BYTES));
    }
    fs.writeFileSync(path.join(this.dir, 'comm', 'zk_comm.config.module.json'), JSON.stringify(comm, null, 2));
    fs.writeFileSync(path.join(this.dir, 'fcb', 'zk_mavlink.config.module.json'), JSON.stringify(fcb, null, 2));
    // A unit in service keeps its party id in its local file; the ground-station driver
    // addresses each unit by the one given here.
    fs.writeFileSync(path.join(this.dir, 'comm', 'zk_comm.local'), JSON.stringify({ party_id: this.partyId }));
  }

  start(logDir) {
    this.writeConfigs();
    const log = (name) => path.join(logDir, `u${this.index}.${name}.log`);
    const node = process.execPath;
    this.children.sim = spawnIn(this.ns, node, [path.join(__dirname, '..', 'unit_sim.js'), String(AUTOPILOT_PORT), this.stateFile], { cwd: this.dir, log: log('sim') });
    this.children.comm = spawnIn(this.ns, path.join(this.build, 'comm', 'zk_comm'), [], {
      cwd: path.join(this.dir, 'comm'),
      log: log('comm'),
      onLine: (line) => this.onCommLine(line),
    });
    this.children.fcb = spawnIn(this.ns, path.join(this.build, 'fcb_module', 'zk_mavlink'), [], { cwd: path.join(this.dir, 'fcb'), log: log('fcb') });
  }

  get stateFile() {
    return path.join(this.dir, 'sim.json');
  }

  onCommLine(line) {
    for (const [kind, pattern] of EVENTS) {
      if (pattern.test(line)) {
        this.events.push({ t: Date.now(), kind });
        return;
      }
    }
  }

  sample() {
    for (const [name, child] of Object.entries(this.children)) {
      const s = child.exitCode === null ? procSample(child.pid) : null;
      if (s) this.samples[name].push(s);
    }
  }

  localFiles() {
    const read = (f) => (fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : null);
    return { comm: read(path.join(this.dir, 'comm', 'zk_comm.local')), fcb: read(path.join(this.dir, 'fcb', 'zk_mavlink.local')) };
  }

  // zk_comm on SIGTERM, zk_mavlink on SIGINT, the autopilot last; their exit statuses.
  async stop() {
    const exits = {};
    for (const [name, signal] of [['comm', 'SIGTERM'], ['fcb', 'SIGINT'], ['sim', 'SIGTERM']]) {
      const child = this.children[name];
      if (!child) continue;
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      exits[name] = await child.exited;
      clearTimeout(timer);
    }
    return exits;
  }

  simState() {
    try {
      return JSON.parse(fs.readFileSync(this.stateFile, 'utf8'));
    } catch {
      return null;
    }
  }
}

module.exports = { FieldUnit, procSample, spawnIn, EARLIER_LOG };
