'use strict';
// The logs through the cloud: a flight of the simulated autopilot, its log fetched onto the
// board, then both kinds listed and downloaded through the development cloud and compared byte
// for byte; a download resumed across a cloud outage and a restart of zk_mavlink; the
// permission and name refusals; the two-transfer limit; telemetry going on during a fetch over
// serial, UDP and TCP.

const { test } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { withFlight } = require('./lib/flight_env');
const { sleep, GCS_PASSWORD } = require('./lib/cloud_env');
const { Program, programPath, makeTempDir, scaled } = require('./lib/program');
const { LogStation } = require('./lib/log_station');
const { connectParty } = require('../../tools/devcloud/devcloud');

const LOG_FOLDER = 'flightlogs';
const BIG_LOG = '2026-12-31_10-00-00_armed.tlog';

function folderOf(f) {
  return path.join(f.dir, LOG_FOLDER);
}

async function until(check, timeoutMs, what) {
  const end = Date.now() + scaled(timeoutMs);
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A log of a flight before this run, large enough for a download to take a while.
function addBigLog(f, name = BIG_LOG, bytes = 6 * 1048576) {
  const data = crypto.randomBytes(bytes);
  fs.writeFileSync(path.join(folderOf(f), name), data);
  return data;
}

const withLogs = (options, body) =>
  withFlight({ ...options, config: { mavlink_log: { folder: LOG_FOLDER }, ...(options.config || {}) } }, async (f) => {
    await until(() => fs.existsSync(folderOf(f)), 5000, 'the flight-log folder');
    const station = new LogStation(f.gcs, f.partyId);
    try {
      await body(f, station);
    } finally {
      station.close();
    }
  });

test('a flight, its autopilot log fetched, and both kinds downloaded through the cloud byte for byte', async () => {
  await withLogs({ sim: { logHz: 400 } }, async (f, station) => {
    await f.guidedTakeOff(3);
    await sleep(3000);
    f.toUnit(1032, {});
    // The unit ID leaves out what is false; "a" is the flight time once landed.
    await f.waitUnit(1004, (ms) => !ms.AR && !ms.FL && ms.a > 0, 'disarmed after landing', 40000);

    const before = await station.listing();
    assert.deepStrictEqual(before.files.map((file) => file.k), ['ground', 'armed', 'ground']);
    assert.strictEqual(before.files[2].w, true);
    assert.strictEqual(before.read, false);
    assert.deepStrictEqual(before.autopilot, []);

    const list = await station.readAutopilotList();
    const flown = f.sim.autopilotLog(1);
    assert.deepStrictEqual(list.autopilot, [{ i: 1, b: flown.length, t: f.sim.autopilotLogs()[0].timeUtc, h: 0 }]);
    // The autopilot logs again once the list is read.
    assert.strictEqual(f.sim.loggingPaused(), false);

    const reports = await station.fetch([1]);
    const done = reports.at(-1);
    const when = new Date(f.sim.autopilotLogs()[0].timeUtc * 1000).toISOString().slice(0, 19).replace('T', '_').replace(/:/g, '-');
    assert.strictEqual(done.n, `${when}_autopilot-1.bin`);
    assert.strictEqual(done.b, flown.length);
    assert.strictEqual(f.sim.loggingPaused(), false);
    assert.ok(f.received('LOG_REQUEST_DATA').length >= 1);
    assert.ok(f.received('LOG_REQUEST_END').length >= 2);

    // Oldest first: the autopilot's log began with the flight.
    const after = await station.listing();
    assert.deepStrictEqual(after.files.map((file) => file.k), ['ground', 'armed', 'autopilot', 'ground']);
    assert.deepStrictEqual(after.files[2], { n: done.n, b: flown.length, t: f.sim.autopilotLogs()[0].timeUtc, k: 'autopilot', x: 0, a: 1 });
    assert.deepStrictEqual(after.autopilot[0], { i: 1, b: flown.length, t: f.sim.autopilotLogs()[0].timeUtc, h: flown.length, n: done.n });

    for (const file of after.files) {
      const got = await station.download(file.n).done;
      const onDisk = fs.readFileSync(path.join(folderOf(f), file.n));
      // The flight log being written goes as it stood at the request.
      assert.ok(got.size >= file.b && got.size <= onDisk.length, `${file.n}: ${got.size} of ${onDisk.length}`);
      assert.ok(got.bytes.equals(onDisk.subarray(0, got.size)), `${file.n} differs`);
    }
    const fetched = await station.download(done.n).done;
    assert.ok(fetched.bytes.equals(flown), 'the fetched log differs from the autopilot\'s');
    // The cloud forwarded the chunks as binary frames and kept only their lengths.
    const chunks = f.cloud.received(f.partyId).filter((frame) => frame.json.mt === 1084);
    assert.ok(chunks.length > 0 && chunks.every((c) => c.kind === 'binary' && c.raw === null && c.length > 12));
  });
});

test('a download resumes after a cloud outage and after a restart of zk_mavlink', async () => {
  await withLogs({}, async (f, station) => {
    const data = addBigLog(f);
    const download = station.download(BIG_LOG);
    await until(() => download.length > 1048576, 30000, 'the first MiB');

    f.cloud.goSilent(true);
    await sleep(7000);
    f.cloud.goSilent(false);
    await f.comm.program.waitForOutput(/Communication Server Connected: Success[\s\S]*Communication Server Connected: Success/, 20000);
    const atRestart = Math.min(data.length - 1048576, download.length + 1048576);
    await until(() => download.length > atRestart, 60000, 'the download after the outage');
    assert.ok(download.askedAgain >= 1, 'the station never had to ask again');

    const exit = await f.program.stop('SIGINT', 10000);
    assert.deepStrictEqual(exit, { code: 0, signal: null });
    const heldAtStop = download.length;
    const restarted = new Program(programPath('zk_mavlink'), [], { cwd: f.dir });
    try {
      await restarted.waitForOutput('Communicator Server Found', 15000);
      const got = await download.done;
      assert.ok(got.bytes.equals(data), 'the resumed download differs');
      assert.ok(download.starts.length >= 3, `${download.starts.length} starts`);
      assert.ok(download.starts.some((s) => s.o >= heldAtStop && s.o > 0), JSON.stringify(download.starts));
    } finally {
      const end = await restarted.stop('SIGINT', 10000);
      assert.deepStrictEqual(end, { code: 0, signal: null }, restarted.output().slice(-3000));
    }
  });
});

test('listing, downloading and fetching need the mission permission; only listed names are served', async () => {
  await withLogs({}, async (f, station) => {
    f.cloud.accounts.set('flight@test', { acc: 'flight@test', pwd: 'flight', group: '1', per: 'G2', gcs: true, p: 0x200 });
    const weakParty = await connectParty({ authPort: f.cloud.authPort, acc: 'flight@test', pwd: 'flight', partyId: 'gcs-flight', ca: fs.readFileSync(f.certs.ca) });
    const weak = new LogStation(weakParty, f.partyId);
    try {
      const heard = [];
      weak.listeners.add((json) => heard.push(json));
      weak.send(1080, {});
      weak.send(1082, { n: 'x.tlog', d: 1 });
      weak.send(1086, { l: true });
      await f.program.waitForOutput(/LogList: Permission Denied\.[\s\S]*LogDownload: Permission Denied\.[\s\S]*LogFetch: Permission Denied\./, 10000);
      await sleep(1000);
      assert.deepStrictEqual(heard.filter((m) => m.mt >= 1080 && m.mt <= 1087 || m.mt === 1008 && m.ms.IT === 20), []);
    } finally {
      weak.close();
      weakParty.close();
    }

    const outside = makeTempDir('zk-logs-outside-');
    fs.writeFileSync(path.join(outside, 'secret.tlog'), 'not a flight log');
    fs.symlinkSync(path.join(outside, 'secret.tlog'), path.join(folderOf(f), 'link.tlog'));
    fs.writeFileSync(path.join(folderOf(f), 'notes.txt'), 'not a log');
    const listing = await station.listing();
    assert.deepStrictEqual(listing.files.map((file) => file.k), ['ground']);
    for (const name of ['../zk_mavlink.config.module.json', 'zk_mavlink.local', 'link.tlog', 'notes.txt', '/etc/passwd', '..', 'gone.tlog']) {
      await assert.rejects(station.download(name).done, (error) => error.notice && error.notice.EN === 1, name);
    }
    await assert.rejects(station.download(listing.files[0].n, { bytes: Buffer.alloc(listing.files[0].b + 100000) }).done,
      (error) => error.notice && error.notice.EN === 3);
  });
});

test('two downloads at a time: a third is refused with a notice until one ends', async () => {
  await withLogs({}, async (f, station) => {
    const data = addBigLog(f);
    const earlier = '2026-12-31_09-00-00_armed.tlog';
    addBigLog(f, earlier);
    const first = station.download(BIG_LOG, { confirm: false });
    const second = station.download(earlier, { confirm: false });
    await until(() => first.starts.length === 1 && second.starts.length === 1, 10000, 'two starts');
    const otherParty = await connectParty({ authPort: f.cloud.authPort, acc: 'gcs@test', pwd: GCS_PASSWORD, partyId: 'gcs-2', ca: fs.readFileSync(f.certs.ca) });
    const other = new LogStation(otherParty, f.partyId);
    try {
      await assert.rejects(other.download(BIG_LOG).done, (error) => error.notice && error.notice.EN === 2);
      first.cancel();
      const got = await other.download(BIG_LOG).done;
      assert.ok(got.bytes.equals(data));
      second.cancel();
    } finally {
      other.close();
      otherParty.close();
    }
  });
});

for (const kind of ['udp', 'serial', 'tcp']) {
  test(`telemetry goes on while the autopilot's log is fetched over ${kind}`, async () => {
    await withLogs({ serial: kind === 'serial', tcp: kind === 'tcp' }, async (f, station) => {
      const log = crypto.randomBytes(600000);
      f.sim.addAutopilotLog(log, 1798826400);
      const batches = [];
      station.listeners.add((json) => {
        if (json.mt === 6502) batches.push(Date.now());
      });
      await until(() => batches.length >= 2, 5000, 'telemetry');
      const start = Date.now();
      await station.fetch([1]);
      const end = Date.now();
      assert.ok(fs.readFileSync(path.join(folderOf(f), '2027-01-01_18-00-00_autopilot-1.bin')).equals(log));
      assert.ok(end - start > 1500, `the fetch took only ${end - start} ms`);
      // Telemetry batches come several times a second; none stopped for the fetch.
      const during = batches.filter((t) => t >= start - 1000 && t <= end + 1000);
      const gaps = during.slice(1).map((t, i) => t - during[i]);
      assert.ok(Math.max(...gaps) < 1000, `a gap of ${Math.max(...gaps)} ms in the telemetry`);
    });
  });
}
