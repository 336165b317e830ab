'use strict';
// The bench's network: a hub namespace holding one bridge, a namespace for the cloud and one
// per unit, each joined to the bridge by a veth pair. Delay and jitter come from a vde hub and
// wirefilter between two taps per unit; loss and cuts from an nftables table in the hub.
// Everything carries the run's prefix (with the owner's PID), so runs never meet, and the
// leftovers of a killed run are found by their dead owner.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SUBNET = '10.77';
const CLOUD_ADDRESS = `${SUBNET}.0.1`;
const CLOUD_MAC = '02:5a:ff:00:00:01';
const PREFIX = 'zkf';
const NAME = new RegExp(`^${PREFIX}(\\d+)[hcu]`);
const DIR_NAME = new RegExp(`^${PREFIX}(\\d+)-`);

const unitAddress = (i) => `${SUBNET}.1.${i}`;
const unitMac = (i) => `02:5a:00:00:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}`;

function run(cmd, args, options = {}) {
  return execFileSync(cmd, args, { stdio: [options.input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'], encoding: 'utf8', ...options });
}

function tryRun(cmd, args) {
  try {
    return run(cmd, args);
  } catch {
    return null;
  }
}

// A zombie counts as dead: a killed owner may wait a while for its parent to reap it.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function namespaces() {
  const out = tryRun('ip', ['netns', 'list']) || '';
  return out.split('\n').map((l) => l.split(' ')[0]).filter(Boolean);
}

// Ends every process in `ns` (TERM, then KILL) and deletes it.
function removeNamespace(ns) {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const pids = (tryRun('ip', ['netns', 'pids', ns]) || '').split('\n').map(Number).filter((p) => p > 0);
    for (const pid of pids) {
      try {
        process.kill(pid, signal);
      } catch {
        // already gone
      }
    }
    if (pids.length === 0) break;
    const end = Date.now() + 3000;
    while (Date.now() < end && (tryRun('ip', ['netns', 'pids', ns]) || '').trim() !== '') sleepSync(50);
  }
  tryRun('ip', ['netns', 'del', ns]);
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Removes what runs whose owner is dead left behind: namespaces and temporary folders.
function removeLeftovers() {
  const removed = [];
  for (const ns of namespaces()) {
    const m = NAME.exec(ns);
    if (m && !alive(Number(m[1]))) {
      removeNamespace(ns);
      removed.push(ns);
    }
  }
  for (const entry of fs.readdirSync(os.tmpdir())) {
    const m = DIR_NAME.exec(entry);
    if (m && !alive(Number(m[1]))) fs.rmSync(path.join(os.tmpdir(), entry), { recursive: true, force: true });
  }
  return removed;
}

class FieldNet {
  constructor(pid = process.pid) {
    this.tag = `${PREFIX}${pid}`;
    this.hub = `${this.tag}h`;
    this.cloud = `${this.tag}c`;
    this.made = [];
    this.units = [];
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `${this.tag}-net-`));
  }

  unitNs(i) {
    return `${this.tag}u${i}`;
  }

  ns(name) {
    run('ip', ['netns', 'add', name]);
    this.made.push(name);
    run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  }

  // The hub with its bridge and firewall table, and the cloud's namespace on it.
  create({ lossPerMille = 0 } = {}) {
    this.ns(this.hub);
    run('ip', ['-n', this.hub, 'link', 'add', 'br0', 'type', 'bridge']);
    run('ip', ['-n', this.hub, 'link', 'set', 'br0', 'up']);
    this.ns(this.cloud);
    this.veth(this.cloud, 'cl0', CLOUD_MAC, `${CLOUD_ADDRESS}/16`);
    run('ip', ['-n', this.hub, 'link', 'set', 'cl0', 'master', 'br0']);
    const loss = lossPerMille > 0
      ? [`iifname "u*" numgen random mod 1000 < ${lossPerMille} drop`, `oifname "u*" numgen random mod 1000 < ${lossPerMille} drop`]
      : [];
    const table = [
      'table bridge field {',
      '  set cut { type ifname; }',
      '  chain forward {',
      '    type filter hook forward priority 0; policy accept;',
      '    iifname @cut drop',
      '    oifname @cut drop',
      ...loss.map((r) => `    ${r}`),
      '  }',
      '}',
    ].join('\n');
    run('ip', ['netns', 'exec', this.hub, 'nft', '-f', '-'], { input: table });
  }

  // A veth pair: `hubSide` in the hub, eth0 with `mac` and `address` in `ns`.
  veth(ns, hubSide, mac, address) {
    run('ip', ['-n', this.hub, 'link', 'add', hubSide, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', ns]);
    run('ip', ['-n', ns, 'link', 'set', 'eth0', 'address', mac]);
    run('ip', ['-n', ns, 'addr', 'add', address, 'dev', 'eth0']);
    run('ip', ['-n', ns, 'link', 'set', 'eth0', 'up']);
    run('ip', ['-n', this.hub, 'link', 'set', hubSide, 'up']);
  }

  // Unit `i`: its namespace and link; with `delay` ({ms, jitter} one way) through a vde hub
  // and wirefilter.
  addUnit(i, delay) {
    const ns = this.unitNs(i);
    this.ns(ns);
    const port = `u${i}`;
    this.veth(ns, port, unitMac(i), `${unitAddress(i)}/16`);
    run('ip', ['-n', ns, 'neigh', 'replace', CLOUD_ADDRESS, 'lladdr', CLOUD_MAC, 'dev', 'eth0', 'nud', 'permanent']);
    run('ip', ['-n', this.cloud, 'neigh', 'replace', unitAddress(i), 'lladdr', unitMac(i), 'dev', 'eth0', 'nud', 'permanent']);
    if (!delay) {
      run('ip', ['-n', this.hub, 'link', 'set', port, 'master', 'br0']);
    } else {
      const [bridge, a, b] = [`b${i}`, `t${i}a`, `t${i}b`];
      run('ip', ['-n', this.hub, 'link', 'add', bridge, 'type', 'bridge']);
      run('ip', ['-n', this.hub, 'link', 'set', bridge, 'up']);
      run('ip', ['-n', this.hub, 'link', 'set', port, 'master', bridge]);
      for (const [tap, master] of [[a, bridge], [b, 'br0']]) {
        run('ip', ['-n', this.hub, 'tuntap', 'add', 'dev', tap, 'mode', 'tap']);
        run('ip', ['-n', this.hub, 'link', 'set', tap, 'master', master]);
        run('ip', ['-n', this.hub, 'link', 'set', tap, 'up']);
      }
      const sock = path.join(this.dir, `vde${i}`);
      const log = path.join(this.dir, `vde${i}.log`);
      const quoted = (s) => `'${s}'`;
      run('ip', ['netns', 'exec', this.hub, 'sh', '-c',
        `vde_switch --daemon --hub --tap ${a} --sock ${quoted(sock)} </dev/null >${quoted(log)} 2>&1`]);
      run('ip', ['netns', 'exec', this.hub, 'sh', '-c',
        `setsid -f sh -c 'sleep infinity | wirefilter -v ${sock}:tap://${b} -d ${delay.ms}+${delay.jitter}' </dev/null >>${quoted(log)} 2>&1`]);
    }
    this.units.push(i);
    return { ns, address: unitAddress(i) };
  }

  // Drops every packet of the units' links (`on`), or lets them through again.
  cut(units, on) {
    if (units.length === 0) return;
    const elements = `{ ${units.map((i) => `"u${i}"`).join(', ')} }`;
    run('ip', ['netns', 'exec', this.hub, 'nft', on ? 'add' : 'delete', 'element', 'bridge', 'field', 'cut', elements]);
  }

  // Processes of every namespace of the run, hub last; the namespaces; the folder.
  destroy() {
    const order = [...this.made.filter((n) => n !== this.hub), ...this.made.filter((n) => n === this.hub)];
    for (const ns of order) removeNamespace(ns);
    this.made = [];
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { FieldNet, removeLeftovers, CLOUD_ADDRESS, unitAddress, PREFIX, alive };
