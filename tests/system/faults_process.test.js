'use strict';
// Process faults: SIGINT and SIGTERM at every stage of the start-up of both programs, at many
// moments of a first start and twice in a row; a full disk while the local file is written; a
// login setting found missing on a thread. Every run must end in time, without a crash, with no
// process left behind, the local file whole and no temporary file beside it.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const dgram = require('node:dgram');
const { DevCloud, connectParty } = require('../../tools/devcloud/devcloud');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { Program, programPath, makeTempDir } = require('./lib/program');
const { ModulePeer } = require('./lib/module_peer');
const { testCerts, moduleRecord } = require('./lib/cloud_env');
const {
  scaled, sleep, CRASH_TEXT, launch, commProcessConfig, fcbConfig, FakeCommunicator, ptyPair, endWithin, signalWithin, processesIn, strayEntries, mountTinyFs,
} = require('./lib/process_env');

const SIGNALS = ['SIGINT', 'SIGTERM'];
const SPAWN_DELAYS_MS = [0, 2, 5, 10, 20, 50];
// Longest acceptable shutdown: the scheduler tick, the UDP receive time-out and the watchdog
// steps are all well below it.
const SHUTDOWN_LIMIT_MS = 5000;
const UNIT_PASSWORD = 'unit-secret';
const GCS_PASSWORD = 'gcs-secret';

const afterSpawn = (ms) => () => (ms === 0 ? Promise.resolve() : sleep(ms));

async function startCloud() {
  const c = testCerts();
  const cloud = new DevCloud({
    cert: c.cert,
    key: c.key,
    accounts: [
      { acc: 'unit@test', pwd: UNIT_PASSWORD, group: '1', per: 'D1' },
      { acc: 'gcs@test', pwd: GCS_PASSWORD, group: '1', per: 'G1', gcs: true, p: 4095 },
    ],
  });
  await cloud.start();
  return cloud;
}

function cloudOverrides(cloud) {
  return {
    auth_port: cloud.authPort,
    userName: 'unit@test',
    accessCode: UNIT_PASSWORD,
    root_certificate_path: testCerts().ca,
  };
}

function udpPortFree(port) {
  const s = dgram.createSocket('udp4');
  return new Promise((resolve) => {
    s.on('error', () => resolve(false));
    s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// The local file of zk_comm after a run that began without one: absent only when the program
// never got to it; otherwise valid JSON holding nothing but the expected values, and all four
// of them once the identity was printed.
function checkCommLocal(dir, config, output) {
  const file = path.join(dir, 'zk_comm.local');
  if (!fs.existsSync(file)) {
    assert.doesNotMatch(output, /Write internal config file: .* succeeded/, 'a written local file is gone');
    return;
  }
  const text = fs.readFileSync(file, 'utf8');
  const printed = output.match(/party_id (\d+)\nmodule_key (\d+)\n/);
  if (printed) {
    assert.strictEqual(text, JSON.stringify({
      module_key: printed[2], party_id: printed[1], unitDescription: config.unitDescription, unitID: config.unitID,
    }));
    return;
  }
  const local = JSON.parse(text);
  if (local === null) return;
  const expected = {
    party_id: (v) => /^\d{16}$/.test(v),
    module_key: (v) => /^\d{16}$/.test(v),
    unitID: (v) => v === config.unitID,
    unitDescription: (v) => v === config.unitDescription,
  };
  for (const [key, value] of Object.entries(local)) {
    assert.ok(expected[key] && expected[key](value), `unexpected ${key}: ${JSON.stringify(value)} in ${text}`);
  }
}

// zk_comm after `signal`: ended in time without a crash, by the signal only before its handlers
// were installed and otherwise with status 0 after the termination line; nothing left running,
// nothing beside its files, the local file whole and the module port free.
async function checkCommEnd(program, dir, config, signal, result) {
  const output = program.output();
  assert.ok(!result.hung, `still running ${scaled(SHUTDOWN_LIMIT_MS)} ms after ${signal}:\n${output}`);
  assert.doesNotMatch(output, CRASH_TEXT);
  if (result.exit.signal === signal) {
    // The handlers are installed before any file is read.
    assert.doesNotMatch(output, /Read config file/, output);
  } else {
    assert.deepStrictEqual(result.exit, { code: 0, signal: null }, output);
    assert.match(output, /\nTERMINATING AT USER REQUEST\n/);
  }
  assert.deepStrictEqual(processesIn(dir), []);
  assert.deepStrictEqual(strayEntries(dir, ['zk_comm.config.module.json', 'zk_comm.local', 'logs']), []);
  checkCommLocal(dir, config, output);
  assert.ok(await udpPortFree(Number(config.s2s_udp_listening_port)), 'the module port is released');
}

// zk_mavlink after `signal`: as checkCommEnd, except that SIGTERM keeps its default action and
// ends the process at once without the shutdown.
async function checkFcbEnd(program, dir, config, signal, result) {
  const output = program.output();
  assert.ok(!result.hung, `still running ${scaled(SHUTDOWN_LIMIT_MS)} ms after ${signal}:\n${output}`);
  assert.doesNotMatch(output, CRASH_TEXT);
  if (signal === 'SIGTERM') {
    assert.deepStrictEqual(result.exit, { code: null, signal: 'SIGTERM' }, output);
    assert.doesNotMatch(output, /TERMINATING AT USER REQUEST/);
  } else if (result.exit.signal === 'SIGINT') {
    assert.doesNotMatch(output, /STARTING PLUGIN/, output);
  } else {
    assert.deepStrictEqual(result.exit, { code: 0, signal: null }, output);
    assert.match(output, /\nTERMINATING AT USER REQUEST\n/);
  }
  assert.deepStrictEqual(processesIn(dir), []);
  assert.deepStrictEqual(strayEntries(dir, ['zk_mavlink.config.module.json', 'zk_mavlink.local', 'logs']), []);
  const file = path.join(dir, 'zk_mavlink.local');
  if (fs.existsSync(file)) {
    const local = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (local !== null) assert.match(JSON.stringify(local), /^\{"module_key":"\d{16}"\}$/);
  } else {
    assert.doesNotMatch(output, /Write internal config file: .* succeeded/, 'a written local file is gone');
  }
  assert.ok(await udpPortFree(Number(config.s2s_udp_listening_port)), 'the module port is released');
}

const COMM_STAGES = [
  ...SPAWN_DELAYS_MS.map((ms) => ({ name: `${ms} ms after spawn`, reach: afterSpawn(ms) })),
  {
    name: 'with the configuration read',
    reach: ({ program }) => program.waitForOutput(/Read config file: \S+ \.\.\.\. succeeded/),
  },
  {
    name: 'during a login that is never answered',
    cloud: (cloud) => cloud.setAuthMode('hang'),
    reach: async ({ program, cloud }) => {
      await program.waitForOutput('Connecting to server', scaled(10000));
      await cloud.waitFor(() => cloud.logins.length > 0, scaled(10000), 'the login request');
    },
  },
  {
    name: 'during a TLS handshake that never ends',
    cloud: (cloud) => cloud.delayHandshake(Infinity),
    reach: async ({ program, cloud }) => {
      await program.waitForOutput('Velaron Authentication Process Done', scaled(10000));
      await cloud.waitFor(() => cloud.heldHandshakes > 0, scaled(10000), 'the held handshake');
    },
  },
  {
    name: 'registered',
    cloud: () => {},
    reach: ({ program }) => program.waitForOutput('Communication Server Connected: Success', scaled(15000)),
  },
  {
    name: 'while a module registers',
    cloud: () => {},
    reach: async (env) => {
      await env.program.waitForOutput('Communication Server Connected: Success', scaled(15000));
      const peer = new ModulePeer(env.target);
      await peer.bind();
      env.peers.push(peer);
      await peer.sendId({ ...moduleRecord('fcb', 'key-fcb', [1030, 1046]), z: true });
    },
  },
  {
    name: 'while the silent cloud link restarts',
    cloud: () => {},
    config: { ping_server_rate_in_ms: 200, max_allowed_ping_delay_in_ms: 1000 },
    reach: async ({ program, cloud }) => {
      await program.waitForOutput('Communication Server Connected: Success', scaled(15000));
      cloud.goSilent();
      await program.waitForOutput('Restarting Sockets has been Engaged...', scaled(10000));
    },
  },
];

describe('zk_comm: SIGINT and SIGTERM at every stage of start-up', { concurrency: 4 }, () => {
  for (const stage of COMM_STAGES) {
    for (const signal of SIGNALS) {
      test(`${signal} ${stage.name}`, { timeout: scaled(60000) }, async (t) => {
        const cloud = stage.cloud ? await startCloud() : null;
        if (cloud) stage.cloud(cloud);
        const dir = makeTempDir('zk-fault-comm-');
        const config = await commProcessConfig({
          logger_enabled: true, ...(cloud ? cloudOverrides(cloud) : {}), ...(stage.config || {}),
        });
        const env = { dir, cloud, peers: [], target: { host: '127.0.0.1', port: Number(config.s2s_udp_listening_port) } };
        env.program = launch('zk_comm', dir, config);
        try {
          await stage.reach(env);
          const result = await signalWithin(env.program, signal, SHUTDOWN_LIMIT_MS);
          t.diagnostic(`${JSON.stringify(result.exit)} ${result.ms} ms after the signal`);
          await checkCommEnd(env.program, dir, config, signal, result);
        } finally {
          await env.program.stop('SIGKILL');
          await Promise.all(env.peers.map((p) => p.close()));
          if (cloud) await cloud.stop();
        }
      });
    }
  }
});

// Twelve waypoints; the autopilot loses item 6 once, so the upload is still going a second
// after it began.
const WPL = ['QGC WPL 110', '0\t1\t0\t16\t0\t0\t0\t0\t47.2591\t11.3962\t574\t1',
  ...Array.from({ length: 11 }, (_, i) => `${i + 1}\t0\t3\t16\t0\t0\t0\t0\t${(47.26 + i / 1000).toFixed(4)}\t11.3962\t30\t1`),
  ''].join('\n');

const FCB_STAGES = [
  ...SPAWN_DELAYS_MS.map((ms) => ({ name: `${ms} ms after spawn`, reach: afterSpawn(ms) })),
  {
    name: 'before the communicator answers',
    reach: async ({ program }) => {
      await program.waitForOutput('Expected Comm Server at');
      // The link has sent its announcements by now.
      await sleep(1200);
    },
  },
  {
    name: 'with the communicator found and no autopilot',
    answer: true,
    reach: ({ program }) => program.waitForOutput('Communicator Server Found', scaled(10000)),
  },
  ...['udp', 'serial'].map((link) => ({
    name: `with the autopilot connected and streaming over ${link}`,
    answer: true,
    sim: link,
    reach: async ({ program, sim }) => {
      await program.waitForOutput('Mavlink Connected', scaled(10000));
      await sim.waitForMessage('REQUEST_DATA_STREAM', () => true, scaled(10000));
      await sleep(300);
    },
  })),
  {
    name: 'during a mission upload',
    answer: true,
    sim: 'udp',
    reach: async ({ program, sim, communicator }) => {
      await program.waitForOutput('Communicator Server Found', scaled(10000));
      await program.waitForOutput('Mavlink Connected', scaled(10000));
      sim.setFaults({ dropMissionSeqs: [6] });
      await communicator.sendCloud(1046, { a: WPL });
      await sim.waitForMessage('MISSION_ITEM_INT', (d) => d.seq >= 3, scaled(10000));
    },
  },
];

describe('zk_mavlink: SIGINT and SIGTERM at every stage of start-up', { concurrency: 4 }, () => {
  for (const stage of FCB_STAGES) {
    for (const signal of SIGNALS) {
      test(`${signal} ${stage.name}`, { timeout: scaled(60000) }, async (t) => {
        const communicator = new FakeCommunicator();
        await communicator.bind();
        communicator.answering = Boolean(stage.answer);
        const dir = makeTempDir('zk-fault-fcb-');
        const config = await fcbConfig(communicator.port);
        const pty = stage.sim === 'serial' ? await ptyPair() : null;
        let sim = null;
        if (pty) {
          config.fcb_connection_uri = { type: 'serial', port: pty.fcb, baudrate: 115200 };
          sim = new SimVehicle({ serial: pty.sim, readyAfterMs: 0 });
        } else if (stage.sim) {
          sim = new SimVehicle({ udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0 });
        }
        if (sim) await sim.start();
        const env = { dir, communicator, sim, program: launch('zk_mavlink', dir, config) };
        try {
          await stage.reach(env);
          const result = await signalWithin(env.program, signal, SHUTDOWN_LIMIT_MS);
          t.diagnostic(`${JSON.stringify(result.exit)} ${result.ms} ms after the signal`);
          await checkFcbEnd(env.program, dir, config, signal, result);
        } finally {
          await env.program.stop('SIGKILL');
          await communicator.close();
          if (sim) await sim.stop();
          if (pty) await pty.stop();
        }
      });
    }
  }
});

// A second signal while the first one's shutdown runs (an impatient operator, or a service
// manager that repeats itself): one orderly shutdown, as after one signal.
describe('a second signal during the shutdown', { concurrency: 4 }, () => {
  const cases = [
    ['zk_comm', 'SIGINT', 'SIGINT'], ['zk_comm', 'SIGTERM', 'SIGTERM'], ['zk_comm', 'SIGINT', 'SIGTERM'],
    ['zk_comm', 'SIGTERM', 'SIGINT'], ['zk_mavlink', 'SIGINT', 'SIGINT'],
  ];
  for (const [name, first, second] of cases) {
    test(`${name}: ${first} then ${second}`, { timeout: scaled(60000) }, async () => {
      // zk_mavlink's communicator; zk_comm runs without a cloud.
      const communicator = new FakeCommunicator();
      await communicator.bind();
      communicator.answering = true;
      const dir = makeTempDir('zk-fault-twice-');
      const config = name === 'zk_comm' ? await commProcessConfig({ logger_enabled: true }) : await fcbConfig(communicator.port);
      const program = launch(name, dir, config);
      try {
        await program.waitForOutput(name === 'zk_comm' ? /module_key \d+\n/ : 'Communicator Server Found', scaled(10000));
        await sleep(300);
        program.child.kill(first);
        await sleep(5);
        const result = await signalWithin(program, second, SHUTDOWN_LIMIT_MS);
        await (name === 'zk_comm' ? checkCommEnd : checkFcbEnd)(program, dir, config, first, result);
        assert.strictEqual(program.output().split('TERMINATING AT USER REQUEST').length, 2, program.output());
      } finally {
        await program.stop('SIGKILL');
        await communicator.close();
      }
    });
  }
});

// Runs `run(i)` for i in 0..count-1, `width` at a time.
async function pool(count, width, run) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < count) await run(next++);
  }));
}

// The first start writes the local file several times within its first milliseconds; signals
// at moments spread over that time find every write at some point of its course.
describe('signals at many moments of a first start', { concurrency: 1 }, () => {
  const MOMENTS = 60;
  const STEP_MS = 0.5;
  for (const [name, signal] of [['zk_comm', 'SIGTERM'], ['zk_comm', 'SIGINT'], ['zk_mavlink', 'SIGTERM'], ['zk_mavlink', 'SIGINT']]) {
    test(`${name} ${signal}: whole local file, no temporary file`, { timeout: scaled(120000) }, async () => {
      await pool(MOMENTS, 6, async (i) => {
        const dir = makeTempDir('zk-fault-sweep-');
        const config = name === 'zk_comm' ? await commProcessConfig({ logger_enabled: false }) : await fcbConfig(9, { logger_enabled: false });
        const program = launch(name, dir, config);
        try {
          await sleep(i * STEP_MS);
          const result = await signalWithin(program, signal, SHUTDOWN_LIMIT_MS);
          await (name === 'zk_comm' ? checkCommEnd : checkFcbEnd)(program, dir, config, signal, result);
        } finally {
          await program.stop('SIGKILL');
        }
      });
    });
  }
});

// Runs `body(disk)` with a tiny filesystem mounted, or skips with the reason it can't have one.
async function withFullDisk(t, body) {
  const { fs: disk, reason } = mountTinyFs();
  if (!disk) {
    t.skip(reason);
    return;
  }
  try {
    await body(disk);
  } finally {
    disk.unmount();
  }
}

// The end of a program whose local file could not be written: " FAILED ", status 1, the old
// file byte for byte, nothing beside it, nothing left running. Where logging is on, the log
// cannot be written either, as on a board whose card is full.
async function checkWriteFailed(program, disk, localName, oldText, names) {
  const result = await endWithin(program, 15000);
  const output = program.output();
  assert.ok(!result.hung, `still running after the failed write:\n${output}`);
  assert.doesNotMatch(output, CRASH_TEXT);
  assert.deepStrictEqual(result.exit, { code: 1, signal: null }, output);
  assert.match(output, new RegExp(`Write internal config file: ${localName} \\.\\.\\.\\. FAILED \\n`));
  assert.strictEqual(fs.readFileSync(path.join(disk.dir, localName), 'utf8'), oldText);
  assert.deepStrictEqual(strayEntries(disk.dir, [...names, localName, 'filler', 'filler2']), []);
  assert.deepStrictEqual(processesIn(disk.dir), []);
}

function writeFiles(dir, files) {
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
}

describe('a full disk while the local file is written', { concurrency: 2 }, () => {
  test('zk_comm adding a key on start-up', { timeout: scaled(60000) }, async (t) => {
    await withFullDisk(t, async (disk) => {
      const old = '{"module_key":"1700000000123456","party_id":"1700000000","unitID":"kept"}';
      const config = await commProcessConfig({ logger_enabled: true });
      writeFiles(disk.dir, { 'zk_comm.config.module.json': JSON.stringify(config), 'zk_comm.local': old });
      disk.fill();
      const program = new Program(programPath('zk_comm'), [], { cwd: disk.dir });
      await checkWriteFailed(program, disk, 'zk_comm.local', old, ['zk_comm.config.module.json', 'logs']);
      assert.doesNotMatch(program.output(), /party_id /);
    });
  });

  test('zk_comm renamed from the cloud', { timeout: scaled(60000) }, async (t) => {
    await withFullDisk(t, async (disk) => {
      const cloud = await startCloud();
      let gcs = null;
      try {
        const config = await commProcessConfig(cloudOverrides(cloud));
        writeFiles(disk.dir, { 'zk_comm.config.module.json': JSON.stringify(config) });
        const program = new Program(programPath('zk_comm'), [], { cwd: disk.dir });
        try {
          await program.waitForOutput('Communication Server Connected: Success', scaled(15000));
          const partyId = program.output().match(/party_id (\d+)/)[1];
          const old = fs.readFileSync(path.join(disk.dir, 'zk_comm.local'), 'utf8');
          disk.fill();
          gcs = await connectParty({
            authPort: cloud.authPort, acc: 'gcs@test', pwd: GCS_PASSWORD, partyId: 'gcs-1', ca: fs.readFileSync(testCerts().ca),
          });
          gcs.send({ ty: 'i', tg: partyId, mt: 1072, ms: { UN: 'renamed', DS: 'renamed unit' } });
          await checkWriteFailed(program, disk, 'zk_comm.local', old, ['zk_comm.config.module.json']);
        } finally {
          await program.stop('SIGKILL');
        }
      } finally {
        if (gcs) gcs.close();
        await cloud.stop();
      }
    });
  });

  test('zk_mavlink making its module key on start-up', { timeout: scaled(60000) }, async (t) => {
    await withFullDisk(t, async (disk) => {
      const old = '{"udp_proxy_fixed_port":14550}';
      const communicator = new FakeCommunicator();
      await communicator.bind();
      try {
        const config = await fcbConfig(communicator.port, { logger_enabled: false });
        writeFiles(disk.dir, { 'zk_mavlink.config.module.json': JSON.stringify(config), 'zk_mavlink.local': old });
        disk.fill();
        const program = new Program(programPath('zk_mavlink'), [], { cwd: disk.dir });
        await checkWriteFailed(program, disk, 'zk_mavlink.local', old, ['zk_mavlink.config.module.json']);
      } finally {
        await communicator.close();
      }
    });
  });

  test('zk_mavlink storing a proxy port from the cloud', { timeout: scaled(60000) }, async (t) => {
    await withFullDisk(t, async (disk) => {
      const communicator = new FakeCommunicator();
      await communicator.bind();
      communicator.answering = true;
      try {
        const config = await fcbConfig(communicator.port, { logger_enabled: true });
        writeFiles(disk.dir, { 'zk_mavlink.config.module.json': JSON.stringify(config) });
        const program = new Program(programPath('zk_mavlink'), [], { cwd: disk.dir });
        try {
          await program.waitForOutput('Communicator Server Found', scaled(10000));
          const old = fs.readFileSync(path.join(disk.dir, 'zk_mavlink.local'), 'utf8');
          assert.match(old, /^\{"module_key":"\d{16}"\}$/);
          disk.fill();
          await communicator.sendCloud(1005, { C: 506, P: 14560 });
          await checkWriteFailed(program, disk, 'zk_mavlink.local', old, ['zk_mavlink.config.module.json', 'logs']);
        } finally {
          await program.stop('SIGKILL');
        }
      } finally {
        await communicator.close();
      }
    });
  });

  test('zk_mavlink keeps running while its signing timestamp cannot be written', { timeout: scaled(90000) }, async (t) => {
    await withFullDisk(t, async (disk) => {
      const communicator = new FakeCommunicator();
      await communicator.bind();
      try {
        const keyFile = path.join(disk.dir, 'signing.key');
        fs.writeFileSync(keyFile, `${'5a'.repeat(32)}\n`, { mode: 0o600 });
        const config = await fcbConfig(communicator.port, { logger_enabled: true, mavlink_signing: { key_file: keyFile } });
        writeFiles(disk.dir, { 'zk_mavlink.config.module.json': JSON.stringify(config) });
        const program = new Program(programPath('zk_mavlink'), [], { cwd: disk.dir });
        const stored = () => Number(JSON.parse(fs.readFileSync(path.join(disk.dir, 'zk_mavlink.local'), 'utf8')).mavlink_signing_timestamp);
        const WARNING = 'MAVLink signing: the local file cannot be written (No space left on device)';
        try {
          await program.waitForOutput('Mavlink Communicator Started', scaled(10000));
          const reserved = stored();
          disk.fill();
          // The timestamp is written every 15 s.
          await program.waitForOutput(WARNING, scaled(25000));
          await sleep(scaled(3000));
          assert.strictEqual(program.exit, null, program.output());
          assert.strictEqual(program.output().split(WARNING).length, 2, 'one warning a minute');
          assert.strictEqual(stored(), reserved);
          fs.rmSync(path.join(disk.dir, 'filler'));
          await program.waitForOutput('the local file is written again', scaled(5000));
          assert.ok(stored() > reserved);
          const result = await signalWithin(program, 'SIGINT', SHUTDOWN_LIMIT_MS);
          assert.deepStrictEqual(result.exit, { code: 0, signal: null }, program.output());
          assert.doesNotMatch(program.output(), CRASH_TEXT);
        } finally {
          await program.stop('SIGKILL');
        }
      } finally {
        await communicator.close();
      }
    });
  });
});

test('a login setting found missing by the connect watchdog ends zk_comm with status 1', async (t) => {
  for (const [name, overrides, message] of [
    ['no "auth_ip"', { auth_ip: undefined }, 'FATAL:: Missing login info in config file !!'],
    ['"auth_port" a string', { auth_port: '443' }, 'FATAL:: Missing auth_port info in config file !!'],
    ['no "userName"', { userName: undefined }, 'FATAL:: Missing userName info in config file !!'],
    ['"accessCode" a number', { accessCode: 1234 }, 'FATAL:: Missing accessCode info in config file !!'],
  ]) {
    await t.test(name, async () => {
      const dir = makeTempDir('zk-fault-comm-');
      const program = launch('zk_comm', dir, await commProcessConfig(overrides));
      const result = await endWithin(program, 10000);
      const output = program.output();
      assert.ok(!result.hung, output);
      assert.doesNotMatch(output, CRASH_TEXT);
      assert.deepStrictEqual(result.exit, { code: 1, signal: null }, output);
      assert.ok(output.includes(`${message}\n`), output);
      assert.deepStrictEqual(processesIn(dir), []);
    });
  }
});

// The module link starts after the controller's threads; a link that cannot start ends the
// process while they run.
test('a module link that cannot start ends zk_mavlink while its controller runs', async (t) => {
  for (const [name, overrides, takePort, status, message] of [
    ['module port already taken', {}, true, 255, /BAD BIND: 127\.0\.0\.1:\d+\n/],
    ['no communicator address', { s2s_udp_target_ip: undefined }, false, 1, /"s2s_udp_target_ip" is missing\n/],
    ['the wildcard as the communicator address', { s2s_udp_target_ip: '0.0.0.0' }, false, 1, /"s2s_udp_target_ip" must name the communicator's address, not the wildcard 0\.0\.0\.0\n/],
  ]) {
    await t.test(name, async () => {
      const communicator = new FakeCommunicator();
      await communicator.bind();
      const dir = makeTempDir('zk-fault-fcb-');
      const config = await fcbConfig(communicator.port, overrides);
      const taken = dgram.createSocket('udp4');
      if (takePort) await new Promise((resolve) => taken.bind(Number(config.s2s_udp_listening_port), '127.0.0.1', resolve));
      try {
        const program = launch('zk_mavlink', dir, config);
        const result = await endWithin(program, 10000);
        const output = program.output();
        assert.ok(!result.hung, output);
        assert.doesNotMatch(output, CRASH_TEXT);
        assert.deepStrictEqual(result.exit, { code: status, signal: null }, output);
        assert.match(output, message);
        assert.deepStrictEqual(processesIn(dir), []);
      } finally {
        taken.close();
        await communicator.close();
      }
    });
  }
});
