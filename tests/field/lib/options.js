'use strict';
// Options of the bench. Every fault is found before anything is made: the caller prints the
// message and ends with status 2.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const PROFILES = {
  lan: { delay: null, lossPerMille: 0 },
  // One-way delay and jitter of the wirefilter; loss per direction.
  lte: { delay: { ms: 30, jitter: 8 }, lossPerMille: 5 },
  poor: { delay: { ms: 150, jitter: 50 }, lossPerMille: 30 },
  outage: { delay: { ms: 30, jitter: 8 }, lossPerMille: 5, outage: true },
  flap: { delay: { ms: 30, jitter: 8 }, lossPerMille: 5, flap: { downS: 5, upS: 25, forS: 300 } },
};
const MAX_UNITS = 200;
const USAGE = `usage: field.sh [--profile lan|lte|poor|outage|flap] [--units N] [--duration SECONDS]
                [--outage SECONDS] [--fleet N,N,...] [--out DIR] [--build DIR] [--probe] [--smoke]
                [--logs] [--download] [--ground]
  --logs      every unit keeps flight logs, with a 32 MiB log of an earlier flight in the folder
  --download  the same, and the ground station downloads that log from every unit all along
  --ground    the vehicles are neither armed nor taken off: a download goes at its ground rate`;

function toolMissing(tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return false;
  } catch {
    return true;
  }
}

function integer(name, text, min, max) {
  const n = Number(text);
  if (!/^\d+$/.test(String(text)) || n < min || n > max) throw new Error(`${name} must be a whole number from ${min} to ${max}, not "${text}"`);
  return n;
}

function parseOptions(argv, root) {
  const o = { profile: 'lte', units: 3, duration: 600, outage: 30, fleet: null, out: null, build: path.join(root, 'build'), probe: false, smoke: false, logs: false, download: false, ground: false };
  for (let i = 0; i < argv.length; i += 1) {
    const word = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${word} needs a value`);
      i += 1;
      return argv[i];
    };
    if (word === '--profile') o.profile = value();
    else if (word === '--units') o.units = integer('--units', value(), 1, MAX_UNITS);
    else if (word === '--duration') o.duration = integer('--duration', value(), 30, 7200);
    else if (word === '--outage') o.outage = integer('--outage', value(), 1, 600);
    else if (word === '--fleet') o.fleet = value().split(',').map((n) => integer('--fleet', n, 1, MAX_UNITS));
    else if (word === '--out') o.out = path.resolve(value());
    else if (word === '--build') o.build = path.resolve(value());
    else if (word === '--probe') o.probe = true;
    else if (word === '--smoke') o.smoke = true;
    else if (word === '--logs') o.logs = true;
    else if (word === '--download') {
      o.logs = true;
      o.download = true;
    }
    else if (word === '--ground') o.ground = true;
    else if (word === '-h' || word === '--help') o.help = true;
    else throw new Error(`unknown option "${word}"`);
  }
  if (!PROFILES[o.profile]) throw new Error(`unknown profile "${o.profile}" (lan, lte, poor, outage, flap)`);
  if (o.profile === 'outage' && o.outage * 2 >= o.duration) throw new Error('--outage must be shorter than half of --duration');
  if (o.help || o.probe) return o;
  if (process.getuid && process.getuid() !== 0) throw new Error('the bench makes network namespaces and needs root');
  const tools = ['ip', 'nft', 'setsid', 'sleep'];
  if (PROFILES[o.profile].delay) tools.push('vde_switch', 'wirefilter');
  const missing = tools.filter(toolMissing);
  if (missing.length > 0) throw new Error(`missing tools: ${missing.join(', ')} (run scripts/setup.sh)`);
  for (const program of ['comm/zk_comm', 'fcb_module/zk_mavlink']) {
    if (!fs.existsSync(path.join(o.build, program))) throw new Error(`${path.join(o.build, program)} is missing (build first)`);
  }
  if (!fs.existsSync(path.join(root, 'node_modules', 'ws'))) throw new Error('node_modules is missing (run scripts/setup.sh)');
  return o;
}

module.exports = { parseOptions, PROFILES, USAGE, MAX_UNITS };
