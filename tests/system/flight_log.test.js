'use strict';
// zk_mavlink's flight logs: every frame between the simulated autopilot and zk_mavlink, taken
// on the wire by a relay between them, is found again, in order and byte for byte, in the
// telemetry logs as node-mavlink reads them; one file per arming; and on a small file system
// the size limit, the free-space floor and a full disk.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const mavlink = require('node-mavlink');
const { withFlight } = require('./lib/flight_env');
const { sleep } = require('./lib/cloud_env');
const { makeTempDir, scaled, programPath, runProgram } = require('./lib/program');
const { freeUdpPort, flightModuleConfig } = require('./lib/module_peer');
const { mountTinyFs } = require('./lib/process_env');

const MIB = 1048576;
const ARMED_FLAG = 0x80;

// Whether a socket is bound to 127.0.0.1:`port` on this machine.
function udpBound(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/udp', 'utf8').split('\n').some((line) => line.trim().split(/\s+/)[1] === local);
}

// Whole frames of a datagram, byte for byte.
function framesIn(bytes) {
  const frames = [];
  let at = 0;
  while (at < bytes.length) {
    const v2 = bytes[at] === 0xfd;
    const end = at + (v2 ? 12 + bytes[at + 1] + (bytes[at + 2] & 1 ? 13 : 0) : 8 + bytes[at + 1]);
    frames.push(bytes.subarray(at, end));
    at = end;
  }
  return frames;
}

// A relay on the autopilot link: the simulator sends to it, it passes every datagram on to
// zk_mavlink and back, and keeps the frames of each direction. Datagrams that come before
// zk_mavlink has bound its port are neither passed on nor kept.
class LinkTap {
  constructor(modulePort) {
    this.modulePort = modulePort;
    this.simSide = dgram.createSocket('udp4');
    this.moduleSide = dgram.createSocket('udp4');
    this.fromAutopilot = [];
    this.toAutopilot = [];
    this.simPeer = null;
    this.open = false;
  }

  async start() {
    await new Promise((resolve) => this.simSide.bind(0, '127.0.0.1', resolve));
    await new Promise((resolve) => this.moduleSide.bind(0, '127.0.0.1', resolve));
    this.simSide.on('message', (bytes, peer) => {
      this.simPeer = peer;
      this.open = this.open || udpBound(this.modulePort);
      if (!this.open) return;
      for (const frame of framesIn(bytes)) this.fromAutopilot.push({ frame, time: Date.now() });
      this.moduleSide.send(bytes, this.modulePort, '127.0.0.1');
    });
    this.moduleSide.on('message', (bytes) => {
      for (const frame of framesIn(bytes)) this.toAutopilot.push({ frame, time: Date.now() });
      if (this.simPeer) this.simSide.send(bytes, this.simPeer.port, this.simPeer.address);
    });
    return `127.0.0.1:${this.simSide.address().port}`;
  }

  close() {
    this.simSide.close();
    this.moduleSide.close();
  }
}

// A telemetry log as node-mavlink's log reader gives it: every frame with its time (ms).
async function readLog(file) {
  const splitter = new mavlink.MavLinkTLogPacketSplitter();
  const records = [];
  const reader = fs.createReadStream(file).pipe(splitter).pipe(new mavlink.MavLinkPacketParser());
  reader.on('data', (packet) => records.push({ frame: packet.buffer, header: packet.header, time: Number(packet.header.timestamp) }));
  await new Promise((resolve, reject) => {
    reader.on('end', resolve);
    reader.on('error', reject);
  });
  // Nothing but whole records: the reader skipped no byte and refused no frame.
  const bytes = records.reduce((sum, r) => sum + 8 + r.frame.length, 0);
  assert.strictEqual(bytes, fs.statSync(file).size, `${file}: bytes outside the records`);
  assert.strictEqual(splitter.invalidPackages, 0, `${file}: frames with a bad checksum`);
  return records;
}

// The logs of `folder` in the order they were written, each with its records.
async function readLogs(folder) {
  const logs = [];
  for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.tlog'))) {
    logs.push({ name, records: await readLog(path.join(folder, name)) });
  }
  return logs.filter((l) => l.records.length > 0).sort((a, b) => a.records[0].time - b.records[0].time);
}

const isAutopilotHeartbeat = (r) => r.header.msgid === 0 && r.header.sysid === 1 && r.header.compid === 1;
const baseMode = (r) => r.frame[r.frame[0] === 0xfd ? 10 + 6 : 6 + 6];

// Sizes of the files in `folder` by name, taken twice in a row: the log may remove one file and
// write another between two looks, so only a total seen twice counts.
function folderSizes(folder) {
  const look = () => {
    const sizes = {};
    for (const name of fs.readdirSync(folder)) {
      try {
        sizes[name] = fs.statSync(path.join(folder, name)).size;
      } catch { /* removed meanwhile */ }
    }
    return sizes;
  };
  const total = (sizes) => Object.values(sizes).reduce((a, b) => a + b, 0);
  const [first, second] = [look(), look()];
  return total(first) <= total(second) ? first : second;
}

const sum = (sizes, test = () => true) => Object.entries(sizes).filter(([n]) => test(n)).reduce((a, [, b]) => a + b, 0);
const isLog = (name) => name.endsWith('.tlog');

// Runs `body(f, disk, folder)` in a flight whose logs are on a tmpfs of `kib`, or skips.
async function withLogsOnTinyFs(t, kib, log, body) {
  const { fs: disk, reason } = mountTinyFs(kib);
  if (!disk) {
    t.skip(reason);
    return;
  }
  const folder = path.join(disk.dir, 'flights');
  try {
    await withFlight({ config: { mavlink_log: { folder, ...log } } }, (f) => body(f, disk, folder));
  } finally {
    disk.unmount();
  }
}

const count = (text, part) => text.split(part).length - 1;

// The logs of a flight against what `tap` saw on the link between `started` and `ended`.
async function checkFlightLogs(folder, tap, started, ended) {
  const logs = await readLogs(folder);
  const kind = (name) => (/^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_(ground|armed)(-\d+)?\.tlog$/.exec(name) || [])[1];
  assert.deepStrictEqual(logs.map((l) => kind(l.name)), ['ground', 'armed', 'ground'], logs.map((l) => l.name).join(' '));
  assert.deepStrictEqual(fs.readdirSync(folder).filter((n) => n.endsWith('.dropped')), []);

  // The autopilot's heartbeats tell the files apart: armed in the flight's, never beside.
  for (const [i, log] of logs.entries()) {
    const heartbeats = log.records.filter(isAutopilotHeartbeat);
    assert.ok(heartbeats.length > 0, `${log.name}: no heartbeat`);
    assert.ok(heartbeats.every((r) => Boolean(baseMode(r) & ARMED_FLAG) === (i === 1)), `${log.name}: a heartbeat of another state`);
  }

  // Each direction in the order it passed; the two interleave as they happened.
  const records = logs.flatMap((l) => l.records);
  let up = 0;
  let down = 0;
  let last = started;
  for (const [i, record] of records.entries()) {
    const seen = tap.fromAutopilot[up] && record.frame.equals(tap.fromAutopilot[up].frame) ? tap.fromAutopilot[up++]
      : tap.toAutopilot[down] && record.frame.equals(tap.toAutopilot[down].frame) ? tap.toAutopilot[down++] : null;
    assert.ok(seen, `record ${i} (${record.header.msgid} from ${record.header.sysid}) is not the next frame of either direction`);
    assert.ok(record.time >= last - 1 && record.time <= ended, `record ${i}: time ${record.time} out of order`);
    assert.ok(Math.abs(record.time - seen.time) < scaled(2000), `record ${i}: logged at ${record.time}, passed at ${seen.time}`);
    last = record.time;
  }
  assert.strictEqual(up, tap.fromAutopilot.length, 'frames from the autopilot missing from the logs');
  assert.strictEqual(down, tap.toAutopilot.length, 'frames to the autopilot missing from the logs');
  const ids = new Set(records.map((r) => r.header.msgid));
  for (const id of [0, 22, 30, 33, 76, 77]) assert.ok(ids.has(id), `no message ${id} in the logs`);
}

describe('flight logs', { concurrency: 1 }, () => {
  test('bad settings stop the start with the configuration line', async (t) => {
    const cases = [
      ['"folder"', { max_total_mb: 10 }],
      ['"max_total_mb" must be a number of MiB above 0', { folder: 'logs', max_total_mb: 0 }],
      ['"min_free_mb" must be a number of MiB, 0 or more', { folder: 'logs', min_free_mb: '100' }],
      ['the unknown key "max_size"', { folder: 'logs', max_size: 10 }],
    ];
    for (const [problem, log] of cases) {
      const dir = makeTempDir('zk-flightlog-config-');
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(await flightModuleConfig(9, { mavlink_log: log })));
      const result = await runProgram(programPath('zk_mavlink'), [], { cwd: dir });
      assert.strictEqual(result.code, 1, result.output);
      assert.ok(result.stdout.includes('Configuration error in zk_mavlink.config.module.json: "mavlink_log" ') && result.stdout.includes(problem), result.output);
      assert.ok(!fs.existsSync(path.join(dir, 'logs')) || !fs.readdirSync(path.join(dir, 'logs')).some((n) => n.endsWith('.tlog')));
    }
  });

  test('a simulated flight is logged frame for frame as it passed, one file per arming', { timeout: scaled(180000) }, async (t) => {
    const modulePort = await freeUdpPort();
    const tap = new LinkTap(modulePort);
    const simTarget = await tap.start();
    const dir = makeTempDir('zk-flightlog-');
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const folder = path.join(dir, 'flights');
    const started = Date.now();
    try {
      await withFlight({
        config: {
          fcb_connection_uri: { type: 'udp', ip: '127.0.0.1', port: modulePort },
          mavlink_log: { folder, max_total_mb: 50, min_free_mb: 0 },
        },
        sim: { udpTarget: simTarget },
      }, async (f) => {
        await f.parametersLoaded();
        f.toUnit(1010, { F: 9 });
        await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
        f.toUnit(1030, { A: true });
        await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
        f.toUnit(1031, { a: 5 });
        await f.waitUnit(1004, (ms) => ms.FL === true, 'flying in the unit ID', 20000);
        const since = f.unitMessages(1004).length;
        f.toUnit(1032, {});
        await f.waitUnitAfter(since, 1004, (ms) => ms.AR !== true, 'disarmed after the landing', 60000);
        await sleep(1500);
        // Whatever the autopilot sent has reached zk_mavlink before it stops.
        await f.sim.stop();
        await sleep(1500);
      });
    } finally {
      tap.close();
    }
    await checkFlightLogs(folder, tap, started, Date.now());
  });

  test('on a small file system the folder keeps under its limit, oldest files first, and logging pauses below the floor', { timeout: scaled(240000) }, async (t) => {
    const LIMIT = Math.round(0.06 * MIB);
    await withLogsOnTinyFs(t, 3072, { max_total_mb: 0.06, min_free_mb: 1 }, async (f, disk, folder) => {
      const seen = [];
      let largest = 0;
      let order = true;
      const watch = setInterval(() => {
        if (!fs.existsSync(folder)) return;
        const sizes = folderSizes(folder);
        largest = Math.max(largest, sum(sizes));
        for (const name of Object.keys(sizes).filter(isLog)) if (!seen.includes(name)) seen.push(name);
        // Those still there are the newest of all the log has made.
        const kept = seen.map((name) => name in sizes);
        order = order && kept.every((present, i) => !present || kept.slice(i).every(Boolean));
      }, 50);
      try {
        await f.parametersLoaded();
        f.toUnit(1010, { F: 9 });
        await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
        const end = Date.now() + scaled(120000);
        while (!(seen.length > 0 && !fs.existsSync(path.join(folder, seen[0])) && seen.length >= 5)) {
          assert.ok(Date.now() < end, `the first log was never removed: ${seen.join(' ')}`);
          const since = f.unitMessages(1004).length;
          f.toUnit(1030, { A: true });
          await f.waitUnitAfter(since, 1004, (ms) => ms.AR === true, 'armed in the unit ID');
          await sleep(1000);
          const armed = f.unitMessages(1004).length;
          f.toUnit(1030, { A: false });
          await f.waitUnitAfter(armed, 1004, (ms) => ms.AR !== true, 'disarmed in the unit ID');
          await sleep(1000);
        }
      } finally {
        clearInterval(watch);
      }
      assert.ok(largest <= LIMIT, `the folder held ${largest} bytes, more than ${LIMIT}`);
      assert.ok(order, `a newer log went before an older one: ${seen.join(' ')}`);

      // Below 1 MiB free: paused, said once, nothing more written until the space is back.
      const free = fs.statfsSync(disk.dir).bavail * fs.statfsSync(disk.dir).bsize;
      fs.writeFileSync(path.join(disk.dir, 'filler'), Buffer.alloc(free - Math.round(0.5 * MIB)));
      await f.program.waitForOutput('Flight log paused', 5000);
      const paused = sum(folderSizes(folder), isLog);
      await sleep(2500);
      assert.strictEqual(sum(folderSizes(folder), isLog), paused, 'written while paused');
      fs.rmSync(path.join(disk.dir, 'filler'));
      await f.program.waitForOutput('Flight log resumed', 5000);
      await f.gcs.waitFor(() => sum(folderSizes(folder), isLog) !== paused, 5000, 'writing again');
      const output = f.program.output();
      assert.strictEqual(count(output, 'Flight log paused'), 1, output);
      assert.strictEqual(count(output, 'Flight log resumed'), 1, output);
      const dropped = fs.readdirSync(folder).filter((n) => n.endsWith('.dropped'))
        .map((n) => JSON.parse(fs.readFileSync(path.join(folder, n), 'utf8')));
      assert.ok(dropped.some((d) => d.low_free_space > 0), JSON.stringify(dropped));
    });
  });

  test('a full disk drops frames while the flight module goes on, and the logs stay whole', { timeout: scaled(180000) }, async (t) => {
    await withLogsOnTinyFs(t, 1024, { max_total_mb: 10, min_free_mb: 0 }, async (f, disk, folder) => {
      await f.parametersLoaded();
      disk.fill();
      await f.program.waitForOutput(/Flight log: cannot write .*: No space left on device/, 5000);
      // Telemetry and commands go on.
      const batches = f.unitMessages(6502).length;
      f.toUnit(1010, { F: 9 });
      await f.waitUnit(1004, (ms) => ms.FM === 9, 'GUIDED in the unit ID');
      await f.waitUnitAfter(batches + 5, 6502, () => true, 'telemetry on a full disk');
      fs.rmSync(path.join(disk.dir, 'filler'));
      fs.rmSync(path.join(disk.dir, 'filler2'));
      await f.program.waitForOutput(/Flight log: writing .* again/, 5000);
      await sleep(1500);
      const output = f.program.output();
      assert.strictEqual(count(output, 'Flight log: cannot write'), 1, output);
      const logs = await readLogs(folder);
      assert.ok(logs.length > 0 && logs.every((l) => l.records.length > 0));
      const dropped = fs.readdirSync(folder).filter((n) => n.endsWith('.dropped'))
        .map((n) => JSON.parse(fs.readFileSync(path.join(folder, n), 'utf8')));
      assert.ok(dropped.some((d) => d.write_failed > 0), JSON.stringify(dropped));
    });
  });
});
