'use strict';
// Idle cost: CPU time of zk_comm and zk_mavlink over a window (60 s by default) with the
// simulated autopilot streaming at the rates zk_mavlink asks for and a ground station
// connected, in percent of one core, and their resident sizes (VmRSS, the peak VmHWM, and
// how much of VmRSS is the program's own memory (RssAnon) or mapped files and libraries).
//
//   ZK_BUILD_DIR=build node bench/fcb/idle_cost.js [seconds]

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { startFlight, stopFlight } = require('./lib/flight_env');

const SECONDS = Number(process.argv[2] || 60);
const CPU_TARGET_PERCENT = 2;
const RSS_TARGET_KIB = 16 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// utime + stime in clock ticks; the fields after the command name, which may hold spaces.
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function memoryKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [])[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM'), anon: field('RssAnon'), file: field('RssFile') };
}

async function main() {
  const flight = await startFlight();
  try {
    const programs = { zk_comm: flight.comm.program.child.pid, zk_mavlink: flight.fcb.program.child.pid };
    // Past start-up: the parameter list and the first reports are done.
    await sleep(5000);
    const start = {};
    for (const [name, pid] of Object.entries(programs)) start[name] = cpuTicks(pid);
    const begun = process.hrtime.bigint();
    const batchesBefore = flight.telemetry.length;
    await sleep(SECONDS * 1000);
    const seconds = Number(process.hrtime.bigint() - begun) / 1e9;
    const batches = flight.telemetry.length - batchesBefore;

    console.log(`${seconds.toFixed(1)} s, ${batches} telemetry batches at the ground station`);
    console.log('| program | CPU % of one core | VmRSS MiB | VmHWM MiB | RssAnon MiB | RssFile MiB | within targets |');
    console.log('|---|---|---|---|---|---|---|');
    let allWithin = true;
    for (const [name, pid] of Object.entries(programs)) {
      const percent = ((cpuTicks(pid) - start[name]) / TICKS_PER_SECOND / seconds) * 100;
      const { rss, hwm, anon, file } = memoryKib(pid);
      const within = percent < CPU_TARGET_PERCENT && rss < RSS_TARGET_KIB;
      allWithin = allWithin && within;
      console.log(`| ${name} | ${percent.toFixed(2)} | ${(rss / 1024).toFixed(1)} | ${(hwm / 1024).toFixed(1)} | ${(anon / 1024).toFixed(1)} | ${(file / 1024).toFixed(1)} | ${within ? 'yes' : 'no'} |`);
    }
    if (batches === 0) throw new Error('no telemetry reached the ground station');
    if (!allWithin) process.exitCode = 1;
  } finally {
    await stopFlight(flight);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
