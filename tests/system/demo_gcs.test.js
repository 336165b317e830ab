'use strict';
// The ground-station page of the development cloud in a real headless browser, against the
// whole system started by the demo script: arm, take off, and the altitude rises.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Program, buildDir, makeTempDir } = require('./lib/program');
const { freeUdpPort, freeTcpPort } = require('./lib/ports');
const { skipWithoutChromium, openPage } = require('./lib/chromium');
const { startPageCloud } = require('./lib/page_cloud');

const DEMO = path.join(__dirname, '..', '..', 'scripts', 'demo.sh');
const ARTIFACTS = path.join(__dirname, 'artifacts');

test('arm and take off from the ground-station page', {
  timeout: 240000,
  skip: skipWithoutChromium,
}, async () => {
  const runDir = makeTempDir('zk-demo-gcs-');
  const gcsPort = await freeTcpPort();
  const env = {
    ...process.env,
    ZK_BUILD_DIR: buildDir(),
    ZK_DEMO_RUN_DIR: runDir,
    ZK_DEMO_SKIP_SETUP: '1',
    ZK_DEMO_AUTH_PORT: String(await freeTcpPort()),
    ZK_DEMO_COMM_PORT: String(await freeTcpPort()),
    ZK_DEMO_GCS_PORT: String(gcsPort),
    ZK_DEMO_HUB_PORT: String(await freeUdpPort()),
    ZK_DEMO_MODULE_PORT: String(await freeUdpPort()),
    ZK_DEMO_MAVLINK_PORT: String(await freeUdpPort()),
  };
  const demo = new Program('bash', [DEMO], { env });
  let context = null;
  try {
    await demo.waitForOutput('demo: ready', 120000);
    const accounts = JSON.parse(fs.readFileSync(path.join(runDir, 'devcloud', 'accounts.json'), 'utf8'));
    const account = accounts.find((a) => a.gcs);

    const opened = await openPage(makeTempDir('zk-chromium-'));
    ({ context } = opened);
    const { page, errors } = opened;
    await page.goto(`https://127.0.0.1:${gcsPort}/`);

    await page.fill('#acc', account.acc);
    await page.fill('#pwd', 'wrong');
    await page.click('#login-button');
    await page.waitForFunction(() => /refused/.test(document.getElementById('login-error').textContent));

    await page.fill('#pwd', account.pwd);
    await page.click('#login-button');
    const text = (id) => page.textContent(`#${id}`);
    const waitText = (id, pattern, timeout = 30000) => page.waitForFunction(
      ([i, source]) => new RegExp(source).test(document.getElementById(i).textContent), [id, pattern.source], { timeout },
    );
    await waitText('link', /^online$/);
    await waitText('v-type', /^multirotor$/);
    await waitText('v-link', /online, autopilot connected/);
    await waitText('v-position', /^-?\d+\.\d{7}, -?\d+\.\d{7}$/);
    await waitText('v-battery', /^\d+ %/);

    await page.selectOption('#mode', '9');
    await page.click('#set-mode');
    await waitText('v-mode', /^GUIDED$/);
    await page.click('#arm');
    await waitText('v-armed', /^yes$/);
    const before = Number(await text('v-alt'));
    await page.fill('#takeoff-alt', '15');
    await page.click('#takeoff');
    await waitText('v-flying', /^yes$/);
    await page.waitForFunction(() => Number(document.getElementById('v-alt').textContent) > 5, null, { timeout: 60000 });
    assert.ok(Number(await text('v-alt')) > before + 4, `altitude ${await text('v-alt')} after ${before}`);
    await waitText('v-speed', /^\d+\.\d$/);

    // A guided point clicked on the map: the unit answers with its target, drawn on the map.
    await page.check('#guided');
    await page.click('#map', { position: { x: 600, y: 200 } });
    await page.waitForFunction(() => [...units.values()].some((u) => u.target), null, { timeout: 15000 });
    await page.waitForTimeout(500);
    assert.deepStrictEqual(errors, []);

    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'demo_gcs.png'), fullPage: true });
  } catch (error) {
    error.message += `\ndemo:\n${demo.output().slice(-3000)}`;
    throw error;
  } finally {
    if (context) await context.close();
    const exit = await demo.stop('SIGINT', 60000);
    assert.deepStrictEqual(exit, { code: 0, signal: null }, demo.output());
  }
});

test('the page server: ground-station logins only, its own files only, telemetry decoded', async () => {
  const { connectParty } = require('../../tools/devcloud/devcloud');
  const { makeMessage, encodeFrame } = require('../../tools/simvehicle/lib/framing');
  const { WebSocket } = require('ws');
  const { cloud, certs } = await startPageCloud();
  const ca = fs.readFileSync(certs.ca);
  const request = (method, urlPath, body) => fetchText(cloud.gcsPort, ca, method, urlPath, body);
  let unit = null;
  let ws = null;
  try {
    const index = await request('GET', '/');
    assert.strictEqual(index.status, 200);
    // Every script and style sheet the page names is one the server hands out.
    const named = [...index.body.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => `/${m[1]}`);
    assert.ok(named.length > 1, 'the page names its files');
    for (const p of named) assert.strictEqual((await request('GET', p)).status, 200, p);
    for (const p of ['/../devcloud.js', '/%2e%2e/devcloud.js', '/accounts.example.json', '/gcs/gcs.js']) {
      assert.strictEqual((await request('GET', p)).status, 404, p);
    }
    const login = async (acc, pwd) => JSON.parse((await request('POST', '/login', new URLSearchParams({ acc, pwd }).toString())).body);
    assert.notStrictEqual((await login('unit', 'unit-pw')).e, 0, 'a unit account on the page');
    assert.notStrictEqual((await login('gcs', 'wrong')).e, 0);
    const ok = await login('gcs', 'gcs-pw');
    assert.strictEqual(ok.e, 0);

    ws = new WebSocket(`wss://127.0.0.1:${cloud.gcsPort}/ws?f=${ok.f}&s=${ok.s}`, { ca });
    const frames = [];
    ws.on('message', (data, binary) => frames.push({ binary, json: JSON.parse(data.toString('utf8')) }));
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    await cloud.waitFor(() => frames.find((f) => f.json.mt === 9007), 5000, '9007');

    unit = await connectParty({ authPort: cloud.authPort, acc: 'unit', pwd: 'unit-pw', partyId: 'u1', ca });
    const position = encodeFrame(makeMessage('GLOBAL_POSITION_INT', { lat: 473977420, lon: 85455940, relativeAlt: 12500 }));
    const corrupt = Buffer.from(encodeFrame(makeMessage('VFR_HUD', { alt: 3 })));
    corrupt[corrupt.length - 1] ^= 0xff;
    const hud = encodeFrame(makeMessage('VFR_HUD', { alt: 12.5, groundspeed: 4 }), { version: 1 });
    unit.send({ ty: 'i', tg: '_GCS_', mt: 6502, ms: null }, Buffer.concat([position, corrupt, Buffer.from([0, 0xfd]), hud]));
    const batch = await cloud.waitFor(() => frames.find((f) => f.json.mt === 6502), 5000, 'the batch');
    assert.strictEqual(batch.binary, false);
    assert.strictEqual(batch.json.sd, 'u1');
    assert.deepStrictEqual(batch.json.mavlink.map((m) => m.name), ['GLOBAL_POSITION_INT', 'VFR_HUD']);
    assert.deepStrictEqual([batch.json.mavlink[0].lat, batch.json.mavlink[0].relativeAlt, batch.json.mavlink[1].alt], [473977420, 12500, 12.5]);
  } finally {
    if (ws) ws.terminate();
    if (unit) unit.close();
    await cloud.stop();
  }
});

test('the page uploads and downloads missions, draws fences and sends guided points as decimals', {
  timeout: 120000,
  skip: skipWithoutChromium,
}, async () => {
  const { connectParty } = require('../../tools/devcloud/devcloud');
  const { makeMessage, encodeFrame } = require('../../tools/simvehicle/lib/framing');
  const { cloud, certs } = await startPageCloud();
  let context = null;
  let unit = null;
  try {
    unit = await connectParty({ authPort: cloud.authPort, acc: 'unit', pwd: 'unit-pw', partyId: 'u1', ca: fs.readFileSync(certs.ca) });
    const fromPage = (mt, check = () => true) => unit.waitFor((m) => m.json && m.json.mt === mt && check(m.json.ms || {}, m), 10000, `${mt} from the page`);
    const toPage = (mt, ms, payload) => unit.send({ ty: 'i', tg: '_GCS_', mt, ms }, payload);

    const opened = await openPage(makeTempDir('zk-chromium-'));
    ({ context } = opened);
    const { page, errors } = opened;
    await page.goto(`https://127.0.0.1:${cloud.gcsPort}/`);
    await page.fill('#acc', 'gcs');
    await page.fill('#pwd', 'gcs-pw');
    await page.click('#login-button');
    await fromPage(1005, (ms) => ms.C === 1004);

    unit.send({ ty: 'g', mt: 1004, ms: { UD: 'drone-x', VT: 2, FM: 5, AR: false, FL: false, TP: 4, FI: true } });
    await fromPage(1005, (ms) => ms.C === 1023);
    const home = { a: 47.2591, g: 11.3962 };
    const at = (dn, de) => ({ a: home.a + dn / 111195, g: home.g + de / (111195 * Math.cos((home.a * Math.PI) / 180)) });
    toPage(1023, { t: 2, n: 'field', o: 0, a: 2, c: 4, 0: at(-80, -80), 1: at(-80, 80), 2: at(80, 80), 3: at(80, -80) });
    toPage(1023, { t: 3, n: 'tower', o: 1, a: 2, 0: at(40, 40), r: 15 });
    const gpi = makeMessage('GLOBAL_POSITION_INT', { lat: Math.round(home.a * 1e7), lon: Math.round(home.g * 1e7), relativeAlt: 7000, hdg: 9000 });
    toPage(6502, null, encodeFrame(gpi));

    const plan = 'QGC WPL 110\n0\t1\t0\t16\t0\t0\t0\t0\t47.2591\t11.3962\t0\t1\n';
    await page.setInputFiles('#plan', { name: 'survey.waypoints', mimeType: 'text/plain', buffer: Buffer.from(plan) });
    await page.click('#upload');
    const upload = await fromPage(1046);
    assert.strictEqual(upload.json.ms.a, plan);
    assert.match(upload.json.sd, /^web-/);
    assert.strictEqual(upload.json.p, 4095);

    await page.click('#download');
    await fromPage(1005, (ms) => ms.C === 501);
    const wp = (s, dn, de) => ({ t: 16, s, ...at(dn, de), l: 20, h: 0.0, y: 0.0 });
    toPage(1027, { n: 2, i: 1, 0: wp(0, 0, 0), 1: wp(1, 60, -50) });
    toPage(1027, { n: 1, i: 999, 0: wp(2, 60, 60) });
    toPage(1025, { n: 'tower', d: 3.5, z: true, o: true });
    toPage(1008, { EN: 0, IT: 7, NT: 3, DS: 'Fence breach' });
    await page.waitForFunction(() => {
      const u = units.get('u1');
      return u && u.mission.size === 3 && u.missionComplete && u.fences.size === 2 && u.fences.get('tower').hit;
    });
    await page.waitForFunction(() => /Fence breach/.test(document.getElementById('notices').textContent) &&
      /fence tower: inside/.test(document.getElementById('notices').textContent));

    // The unit tells integers from decimals: a guided point is always sent with decimals.
    await page.check('#guided');
    await page.fill('#takeoff-alt', '12');
    await page.click('#map', { position: { x: 500, y: 250 } });
    const guided = await fromPage(1033);
    const raw = guided.raw.toString('utf8');
    assert.match(raw, /"a":-?\d+\.\d+[,}]/, raw);
    assert.match(raw, /"g":-?\d+\.\d+[,}]/, raw);
    assert.match(raw, /"l":12[,}]/, raw);
    assert.ok(Math.abs(guided.json.ms.a - home.a) < 0.01 && Math.abs(guided.json.ms.g - home.g) < 0.01, raw);

    await page.click('#rtl');
    assert.deepStrictEqual((await fromPage(1010)).json.ms, { F: 2 });
    assert.deepStrictEqual(errors, []);
    await page.waitForTimeout(500);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'demo_gcs_mission.png'), fullPage: true });
  } finally {
    if (context) await context.close();
    if (unit) unit.close();
    await cloud.stop();
  }
});

function fetchText(port, ca, method, urlPath, body) {
  const https = require('node:https');
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, path: urlPath, method, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
