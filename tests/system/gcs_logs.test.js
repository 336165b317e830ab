'use strict';
// The Logs panel of the ground-station page in headless Chromium: the page's side of the
// listing, download and fetch messages against a scripted unit (lost chunks, silence, a
// wrong hash, refusals, a reload in the middle), and its SHA-256 against node's.

const { test } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir } = require('./lib/program');
const { skipWithoutChromium, openPage } = require('./lib/chromium');
const { startPageCloud } = require('./lib/page_cloud');
const { Sha256 } = require('../../tools/devcloud/gcs/sha256');

const ARTIFACTS = path.join(__dirname, 'artifacts');
const CHUNK = 16384;
const WINDOW = 8;

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

test('SHA-256 fed in pieces, its state kept and taken up again, equals node\'s', () => {
  for (const size of [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000]) {
    const bytes = crypto.randomBytes(size);
    let hash = new Sha256();
    for (let at = 0; at < size;) {
      const piece = Math.min(size - at, 1 + crypto.randomInt(150));
      hash.update(bytes.subarray(at, at + piece));
      at += piece;
      // As a reload takes it up from IndexedDB.
      if (crypto.randomInt(4) === 0) hash = new Sha256(structuredClone(hash.state()));
    }
    assert.strictEqual(hash.hex(), sha256(bytes), `${size} bytes`);
  }
});

// A unit that answers 1080 with `listing` (its pages) and serves `files` ({name: Buffer}) as
// zk_mavlink does, in chunks under a window of confirmations. `lose(transfer, offset)` true:
// that chunk is not sent (lost on the way); `stall(transfer, offset)` true: nothing more is sent
// until the next 1082; `badHash` names get a wrong SHA-256 at the end; `refuse`: the notice
// every 1082 gets instead.
class ScriptedUnit {
  constructor(party, files) {
    this.party = party;
    this.files = files;
    this.transfers = new Map();
    this.fromPage = [];
    this.lose = () => false;
    this.stall = () => false;
    this.badHash = new Set();
    this.refuse = null;
    this.listing = [];
    const { decodeFrame } = require('../../tools/devcloud/devcloud');
    party.ws.on('message', (data, binary) => {
      const env = decodeFrame(data, binary).json;
      if (!env || typeof env.sd !== 'string' || !env.sd.startsWith('web-')) return;
      this.fromPage.push({ ...env, at: Date.now() });
      this.onPage(env.sd, env.mt, env.ms || {});
    });
  }

  toPage(target, mt, ms, payload) {
    this.party.send({ ty: 'i', tg: target, mt, ms }, payload);
  }

  onPage(from, mt, ms) {
    if (mt === 1080) {
      for (const listingPage of this.listing) this.toPage(from, 1081, listingPage);
    } else if (mt === 1082) {
      if (this.refuse) {
        this.toPage(from, 1008, { EN: this.refuse.EN, IT: 20, NT: 3, DS: this.refuse.DS, d: ms.d });
        return;
      }
      const bytes = this.files[ms.n];
      const o = ms.o || 0;
      const t = { from, d: ms.d, n: ms.n, bytes, next: o, confirmed: o, stalled: false, ended: false, closed: false };
      this.transfers.set(ms.d, t);
      this.toPage(from, 1083, { d: ms.d, n: ms.n, e: 'start', s: bytes.length, o });
      this.pump(t);
    } else if (mt === 1085) {
      const t = this.transfers.get(ms.d);
      if (!t) return;
      if (ms.x === true) {
        t.closed = true;
        return;
      }
      t.confirmed = Math.max(t.confirmed, ms.o);
      this.pump(t);
    }
  }

  pump(t) {
    while (!t.stalled && !t.closed && t.next < t.bytes.length && t.next - t.confirmed < WINDOW * CHUNK) {
      if (this.stall(t, t.next)) {
        t.stalled = true;
        return;
      }
      const piece = t.bytes.subarray(t.next, t.next + CHUNK);
      const head = Buffer.alloc(12);
      head.writeUInt32LE(t.d, 0);
      head.writeBigUInt64LE(BigInt(t.next), 4);
      if (!this.lose(t, t.next)) this.toPage(t.from, 1084, null, Buffer.concat([head, piece]));
      t.next += piece.length;
    }
    if (t.next === t.bytes.length && !t.ended) {
      t.ended = true;
      const h = this.badHash.has(t.n) ? sha256(Buffer.from('other')) : sha256(t.bytes);
      this.toPage(t.from, 1083, { d: t.d, n: t.n, e: 'end', s: t.bytes.length, h });
    }
  }

  sent(mt, check = () => true) {
    return this.fromPage.filter((m) => m.mt === mt && check(m.ms || {}));
  }

  waitFor(mt, check, what, timeoutMs = 15000) {
    const { waitUntil } = require('../../tools/devcloud/devcloud');
    return waitUntil(() => this.sent(mt, check)[0], timeoutMs, what);
  }
}

async function logIn(page, acc, pwd) {
  await page.fill('#acc', acc);
  await page.fill('#pwd', pwd);
  await page.click('#login-button');
  await page.waitForFunction(() => document.getElementById('link').textContent === 'online');
}

const row = (name) => `#log-files tr[data-name="${name}"]`;

// The download's status text once it matches `pattern`.
function waitStatus(page, name, pattern, timeout = 20000) {
  return page.waitForFunction(([sel, source]) => {
    const status = document.querySelector(`${sel} .status`);
    return status && new RegExp(source).test(status.textContent) ? status.textContent : false;
  }, [row(name), pattern.source], { timeout }).then((h) => h.jsonValue());
}

async function savedBytes(download) {
  return fs.readFileSync(await download.path());
}

test('the Logs panel lists, downloads through lost chunks, silence and a reload, checks the SHA-256 and shows refusals', {
  timeout: 180000,
  skip: skipWithoutChromium,
}, async () => {
  const { connectParty } = require('../../tools/devcloud/devcloud');
  const { cloud, certs } = await startPageCloud();
  const files = {
    '2027-01-01_17-03-46_ground.tlog': crypto.randomBytes(10 * CHUNK + 1234),
    '2027-01-01_17-04-10_armed.tlog': crypto.randomBytes(3 * CHUNK),
    '2027-01-01_17-10-00_autopilot-1.bin': crypto.randomBytes(3 * 1048576 + 999),
    '2027-01-01_17-20-00_ground.tlog': crypto.randomBytes(0),
  };
  const [ground, armed, autopilot, empty] = Object.keys(files);
  const profile = makeTempDir('zk-chromium-');
  let context = null;
  let unitParty = null;
  try {
    unitParty = await connectParty({ authPort: cloud.authPort, acc: 'unit', pwd: 'unit-pw', partyId: 'u1', ca: fs.readFileSync(certs.ca) });
    const unit = new ScriptedUnit(unitParty, files);
    let page = null;
    let errors = null;
    const entry = (n, k, extra = {}) => ({ n, b: files[n].length, t: 1798822800, k, x: 0, ...extra });
    unit.listing = [
      { i: 0, c: 2, r: true, f: [entry(ground, 'ground', { x: 12 }), entry(armed, 'armed')], a: [] },
      {
        i: 1, c: 2, r: true, f: [entry(autopilot, 'autopilot', { a: 1 }), entry(empty, 'ground', { w: true })],
        a: [{ i: 1, b: 3146727, t: 1798823400, h: 3146727, n: autopilot }, { i: 2, b: 90000, t: 0, h: 0 }],
      },
    ];
    ({ context, page, errors } = await openPage(profile, { width: 1240, height: 1400 }));
    await page.goto(`https://127.0.0.1:${cloud.gcsPort}/`);
    await logIn(page, 'gcs', 'gcs-pw');
    const unitId = { ty: 'g', mt: 1004, ms: { UD: 'drone-x', VT: 2, TP: 4, FI: true } };
    unitParty.send(unitId);
    const listed = await unit.waitFor(1080, () => true, 'the listing asked at the unit ID');
    await page.waitForSelector(row(empty));
    const cells = await page.$$eval('#log-files tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 5).map((c) => c.textContent)));
    assert.deepStrictEqual(cells, [
      [ground, '161.2 KiB', '2027-01-01 17:00:00', 'ground', '12 frames'],
      [armed, '48.0 KiB', '2027-01-01 17:00:00', 'armed', '0 frames'],
      [autopilot, '3.0 MiB', '2027-01-01 17:00:00', 'autopilot 1', '0 frames'],
      [empty, '0 B, being written', '2027-01-01 17:00:00', 'ground', '0 frames'],
    ]);
    assert.deepStrictEqual(await page.$$eval('#log-autopilot tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 4).map((c) => c.textContent))), [
      ['1', '3.0 MiB', '2027-01-01 17:10:00', autopilot],
      ['2', '87.9 KiB', '-', '0 B of 87.9 KiB'],
    ]);

    // A chunk lost on the way: asked again with the same "d" from that byte; saved whole.
    let lost = false;
    unit.lose = (t, offset) => {
      if (t.n !== ground || offset !== 4 * CHUNK || lost) return false;
      lost = true;
      return true;
    };
    const groundSaved = page.waitForEvent('download', { timeout: 20000 });
    await page.click(`${row(ground)} button.download`);
    const first = await unit.waitFor(1082, (ms) => ms.n === ground, 'the download');
    assert.deepStrictEqual(first.ms, { n: ground, d: first.ms.d, o: 0 });
    const again = await unit.waitFor(1082, (ms) => ms.n === ground && ms.o > 0, 'the download asked again');
    assert.deepStrictEqual(again.ms, { n: ground, d: first.ms.d, o: 4 * CHUNK });
    const download = await groundSaved;
    assert.strictEqual(download.suggestedFilename(), ground);
    assert.ok((await savedBytes(download)).equals(files[ground]));
    await waitStatus(page, ground, /saved, SHA-256 checked/);
    assert.strictEqual(await page.textContent(`${row(ground)} .digest`), sha256(files[ground]));
    await unit.waitFor(1085, (ms) => ms.d === first.ms.d && ms.x === true && ms.o === files[ground].length, 'the end confirmed');
    // Every chunk taken was confirmed at once.
    const confirmed = unit.sent(1085, (ms) => ms.d === first.ms.d && !ms.x).map((m) => m.ms.o);
    for (let o = CHUNK; o < files[ground].length; o += CHUNK) assert.ok(confirmed.includes(o), `${o} confirmed`);

    // Nothing for 5 s with bytes missing: asked again from the next byte wanted.
    let stalled = false;
    unit.stall = (t, offset) => {
      if (t.n !== armed || offset !== 2 * CHUNK || stalled) return false;
      stalled = true;
      return true;
    };
    const armedSaved = page.waitForEvent('download', { timeout: 20000 });
    await page.click(`${row(armed)} button.download`);
    const armedAsk = await unit.waitFor(1082, (ms) => ms.n === armed, 'the second download');
    await unit.waitFor(1085, (ms) => ms.d === armedAsk.ms.d && ms.o === 2 * CHUNK, 'two chunks confirmed');
    const stalledAt = Date.now();
    const reAsk = await unit.waitFor(1082, (ms) => ms.n === armed && ms.o === 2 * CHUNK, 'the download asked again after silence');
    assert.ok(reAsk.at - stalledAt >= 4500, `asked again after ${reAsk.at - stalledAt} ms`);
    assert.strictEqual(reAsk.ms.d, armedAsk.ms.d);
    assert.ok((await savedBytes(await armedSaved)).equals(files[armed]));
    await waitStatus(page, armed, /SHA-256 checked/);

    // A wrong hash: an error, nothing saved, the transfer ended.
    unit.badHash.add(armed);
    let saves = 0;
    page.on('download', () => {
      saves += 1;
    });
    await page.click(`${row(armed)} button.download`);
    assert.match(await waitStatus(page, armed, /mismatch/), /SHA-256 mismatch .*: not saved/);
    await page.waitForTimeout(300);
    assert.strictEqual(saves, 0);
    assert.match(await page.getAttribute(`${row(armed)} .status`, 'class'), /error/);
    const bad = unit.sent(1082, (ms) => ms.n === armed).pop();
    await unit.waitFor(1085, (ms) => ms.d === bad.ms.d && ms.x === true, 'the failed transfer ended');
    assert.strictEqual(await page.$(`${row(armed)} a.saved`), null);

    // A refusal: shown in the panel and on the file's line.
    unit.refuse = { EN: 2, DS: 'LogDownload: two transfers run already.' };
    await page.click(`${row(empty)} button.download`);
    await waitStatus(page, empty, /two transfers run already/);
    await page.waitForFunction(() => /two transfers run already/.test(document.getElementById('log-notices').textContent));
    unitParty.send({ ty: 'i', tg: listed.sd, mt: 1008, ms: { EN: 6, IT: 20, NT: 3, DS: 'LogFetch: the vehicle is armed.' } });
    await page.waitForFunction(() => /the vehicle is armed/.test(document.getElementById('log-notices').textContent));
    assert.doesNotMatch(await page.textContent('#notices'), /vehicle is armed/);
    unit.refuse = null;
    // The empty file being written, as it stood: zero bytes, its hash that of nothing.
    const emptySaved = page.waitForEvent('download', { timeout: 20000 });
    await page.click(`${row(empty)} button.download`);
    assert.strictEqual((await savedBytes(await emptySaved)).length, 0);
    assert.strictEqual(saves, 1);

    // A reload in the middle: what the page kept is resumed with a new "d".
    unit.stall = (t, offset) => t.n === autopilot && offset >= 2 * 1048576 && t.from === listed.sd;
    await page.click(`${row(autopilot)} button.download`);
    const big = await unit.waitFor(1082, (ms) => ms.n === autopilot, 'the big download');
    await unit.waitFor(1085, (ms) => ms.d === big.ms.d && ms.o === 2 * 1048576, 'two MiB confirmed');
    await page.waitForFunction(() => /^\d+ % of 3\.0 MiB, [\d.]+ (B|KiB|MiB)\/s$/.test(
      document.querySelector('#log-files tr[data-name$="autopilot-1.bin"] .status').textContent));
    // The last piece is in IndexedDB before the reload.
    await page.waitForTimeout(500);
    assert.deepStrictEqual(errors, []);
    await page.reload();
    await logIn(page, 'gcs', 'gcs-pw');
    unitParty.send(unitId);
    assert.match(await waitStatus(page, autopilot, /kept/), /^kept from before: 2\.0 MiB of 3\.0 MiB kept$/);
    assert.strictEqual(await page.textContent(`${row(autopilot)} button.download`), 'Resume');
    const bigSaved = page.waitForEvent('download', { timeout: 30000 });
    await page.click(`${row(autopilot)} button.download`);
    const resumed = await unit.waitFor(1082, (ms) => ms.n === autopilot && ms.o > 0, 'the resumed download');
    assert.strictEqual(resumed.ms.o, 2 * 1048576);
    assert.notStrictEqual(resumed.ms.d, big.ms.d);
    assert.notStrictEqual(resumed.sd, big.sd);
    assert.ok((await savedBytes(await bigSaved)).equals(files[autopilot]));
    await waitStatus(page, autopilot, /SHA-256 checked/);

    // A fetch from the autopilot: the bar fills, and the listing is asked again at the end.
    const listings = unit.sent(1080).length;
    await page.click('#log-autopilot tr[data-id="2"] button.fetch');
    const fetch = await unit.waitFor(1086, (ms) => Array.isArray(ms.i), 'the fetch');
    assert.deepStrictEqual(fetch.ms, { i: [2] });
    unit.toPage(fetch.sd, 1087, { i: 2, b: 45000, s: 90000, r: 9000, e: 'fetching', q: [] });
    await page.waitForFunction(() => document.getElementById('fetch-bar').value === 45000);
    assert.strictEqual(await page.getAttribute('#fetch-bar', 'max'), '90000');
    unit.toPage(fetch.sd, 1087, { i: 2, b: 90000, s: 90000, r: 9000, e: 'done', n: '2027-01-01_17-30-00_autopilot-2.bin', q: [] });
    await page.waitForFunction(() => /done, 2027-01-01_17-30-00_autopilot-2\.bin/.test(document.getElementById('fetch-state').textContent));
    assert.strictEqual(await page.$eval('#fetch-bar', (bar) => bar.value === bar.max), true);
    await unit.waitFor(1080, () => unit.sent(1080).length > listings, 'the listing asked again');
    await page.click('#logs-read');
    await unit.waitFor(1086, (ms) => ms.l === true, 'the autopilot list read');
    await page.click('#logs-fetch-stop');
    await unit.waitFor(1086, (ms) => ms.x === true, 'the fetch stopped');

    assert.deepStrictEqual(errors, []);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'gcs_logs.png'), fullPage: true });
  } finally {
    if (context) await context.close();
    if (unitParty) unitParty.close();
    await cloud.stop();
  }
});

test('through the whole system: the page fetches the autopilot\'s log and downloads both kinds, byte for byte, their SHA-256 checked', {
  timeout: 240000,
  skip: skipWithoutChromium,
}, async () => {
  const { withFlight } = require('./lib/flight_env');
  const { GCS_PASSWORD } = require('./lib/cloud_env');
  await withFlight({ config: { mavlink_log: { folder: 'flightlogs' } }, cloud: { gcsPort: 0 } }, async (f) => {
    const folder = path.join(f.dir, 'flightlogs');
    const { context, page, errors } = await openPage(makeTempDir('zk-chromium-'), { width: 1240, height: 1400 });
    try {
      await page.goto(`https://127.0.0.1:${f.cloud.gcsPort}/`);
      await logIn(page, 'gcs@test', GCS_PASSWORD);
      const waitText = (id, pattern, timeout = 30000) => page.waitForFunction(
        ([i, source]) => new RegExp(source).test(document.getElementById(i).textContent), [id, pattern.source], { timeout },
      );
      // One arming: an armed flight log on the board, and a log on the autopilot.
      await waitText('v-link', /online, autopilot connected/);
      await page.selectOption('#mode', '9');
      await page.click('#set-mode');
      await waitText('v-mode', /^GUIDED$/);
      await page.click('#arm');
      await waitText('v-armed', /^yes$/);
      await page.waitForTimeout(3000);
      await page.click('#disarm');
      await waitText('v-armed', /^no$/);

      await page.click('#logs-read');
      await waitText('log-autopilot-state', /^[1-9]\d* logs$/);
      await page.click('#log-autopilot tr[data-id="1"] button.fetch');
      await waitText('fetch-state', /^log 1: .*, done, /, 60000);
      const bar = await page.$eval('#fetch-bar', (b) => ({ value: b.value, max: b.max }));
      assert.ok(bar.max > 1 && bar.value === bar.max, JSON.stringify(bar));

      // The first line of `kind` ("being written" in the size column for the file now written).
      const lineOf = (kind) => page.waitForFunction((k) => {
        const tr = [...document.querySelectorAll('#log-files tbody tr')].find((r) => (k === 'written'
          ? r.cells[1].textContent.endsWith('being written') : r.cells[3].textContent.startsWith(k)));
        return tr ? tr.dataset.name : false;
      }, kind, { timeout: 15000 }).then((h) => h.jsonValue());
      const download = async (name) => {
        const saved = page.waitForEvent('download', { timeout: 60000 });
        await page.click(`${row(name)} button.download`);
        const bytes = await savedBytes(await saved);
        await waitStatus(page, name, /saved, SHA-256 checked/);
        assert.strictEqual(await page.textContent(`${row(name)} .digest`), sha256(bytes));
        return bytes;
      };
      // The fetched log, the time on the ground before the arming (chunks under the window) and
      // the armed flight.
      for (const kind of ['autopilot', 'ground', 'armed']) {
        const name = await lineOf(kind);
        const bytes = await download(name);
        const onBoard = fs.readFileSync(path.join(folder, name));
        assert.ok(bytes.length > 0 && bytes.equals(onBoard), `${name}: ${bytes.length} bytes saved, ${onBoard.length} on the board`);
        if (kind === 'autopilot') {
          assert.strictEqual(bar.max, onBoard.length);
          assert.ok(bytes.equals(f.sim.autopilotLog(1)), 'the autopilot\'s own log');
        }
      }
      // The file being written, as it stood at the request.
      const written = await lineOf('written');
      const bytes = await download(written);
      const onBoard = fs.readFileSync(path.join(folder, written));
      assert.ok(bytes.length > 0 && bytes.equals(onBoard.subarray(0, bytes.length)), `${bytes.length} bytes of ${onBoard.length}`);
      assert.deepStrictEqual(errors, []);
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, 'gcs_logs_system.png'), fullPage: true });
    } finally {
      await context.close();
    }
  });
});
