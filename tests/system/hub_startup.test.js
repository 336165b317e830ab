'use strict';
// zk_comm's command line, configuration checks, local file, logging and termination.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const dgram = require('node:dgram');
const { spawnSync } = require('node:child_process');
const { programPath, programVersions, runProgram, makeTempDir } = require('./lib/program');
const { commConfig, startComm } = require('./lib/comm');

const comm = () => programPath('zk_comm');
const VERSION = programVersions().comm;

test('options that only print', async (t) => {
  const dir = makeTempDir();
  await t.test('-o prints the version only', async () => {
    const r = await runProgram(comm(), ['-o'], { cwd: dir });
    assert.strictEqual(r.code, 0);
    assert.strictEqual(r.stdout, `${VERSION}\n`);
    assert.strictEqual(r.stderr, '');
  });
  for (const option of ['-v', '--version']) {
    await t.test(`${option} prints the banner`, async () => {
      const r = await runProgram(comm(), [option], { cwd: dir });
      assert.strictEqual(r.code, 0);
      assert.strictEqual(r.stdout, `\nVantorix Communicator Server version ${VERSION}\n`);
    });
  }
  await t.test('-h prints the usage', async () => {
    const r = await runProgram(comm(), ['-h'], { cwd: dir });
    assert.strictEqual(r.code, 0);
    assert.strictEqual(r.stdout, `\nVantorix Communicator Server version ${VERSION}\n\nOptions` +
      '\n\t--config:          -c ./config.json   default [./zk_comm.config.module.json]' +
      '\n\t--bconfig:         -b ./bconfig.json  default [./zk_comm.local]' +
      '\n\t--version:         -v');
  });
  await t.test('an unknown option ends with status 1', async () => {
    const r = await runProgram(comm(), ['-x'], { cwd: dir });
    assert.strictEqual(r.code, 1);
    assert.strictEqual(r.stdout, "Unknown option 'x'\n");
  });
  await t.test('an unknown long option is named as given', async () => {
    const r = await runProgram(comm(), ['-c', 'x.json', '--bogus'], { cwd: dir });
    assert.strictEqual(r.code, 1);
    assert.strictEqual(r.stdout, "Unknown option '--bogus'\n");
  });
  await t.test('a missing option argument ends with status 1', async () => {
    const r = await runProgram(comm(), ['-c'], { cwd: dir });
    assert.strictEqual(r.code, 1);
  });
  // Nothing was read or written.
  assert.deepStrictEqual(fs.readdirSync(dir), []);
});

test('console colours only on a terminal or with --color', async (t) => {
  const dir = makeTempDir();
  const escape = '\x1b[1;32m';
  for (const name of ['zk_comm', 'zk_mavlink']) {
    await t.test(name, () => {
      const run = (file, args) => spawnSync(file, args, { cwd: dir, encoding: 'utf8', timeout: 10000 });
      const piped = run(programPath(name), ['-v']);
      assert.strictEqual(piped.status, 0);
      assert.ok(!piped.stdout.includes('\x1b'), JSON.stringify(piped.stdout));
      const forced = run(programPath(name), ['--color', '-v']);
      assert.strictEqual(forced.status, 0);
      assert.ok(forced.stdout.includes(escape), JSON.stringify(forced.stdout));
      // script(1) gives the program a terminal.
      const terminal = run('script', ['-qec', `${programPath(name)} -v`, '/dev/null']);
      assert.ok(terminal.stdout.includes(escape), JSON.stringify(terminal.stdout));
    });
  }
  assert.deepStrictEqual(fs.readdirSync(dir), []);
});

test('configuration errors stop start-up with one line naming file and key', async (t) => {
  const cases = [
    { name: 'missing file', config: null, expect: /FAILED/ },
    { name: 'no listening port', overrides: { s2s_udp_listening_port: undefined },
      expect: /zk_comm\.config\.module\.json: "s2s_udp_listening_port" is missing/ },
    { name: 'port not a string', overrides: { s2s_udp_listening_port: 60000 },
      expect: /"s2s_udp_listening_port" must be a string/ },
    { name: 'port not decimal', overrides: { s2s_udp_listening_port: '60x' },
      expect: /"s2s_udp_listening_port" must be a string holding a port number/ },
    { name: 'port out of range', overrides: { s2s_udp_listening_port: '70000' },
      expect: /"s2s_udp_listening_port" must be a string holding a port number/ },
    { name: 'no listening ip', overrides: { s2s_udp_listening_ip: undefined },
      expect: /"s2s_udp_listening_ip" is missing/ },
    { name: 'no groupID', overrides: { groupID: undefined }, expect: /"groupID" is missing/ },
    { name: 'groupID a number', overrides: { groupID: 1 }, expect: /"groupID" must be a string/ },
    { name: 'no unitID on a first start', overrides: { unitID: undefined }, expect: /"unitID" is missing/ },
    { name: 'no module_id', overrides: { module_id: undefined }, expect: /"module_id" is missing/ },
    { name: 'logger_enabled not a boolean', overrides: { logger_enabled: 'yes' },
      expect: /"logger_enabled" must be true or false/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = makeTempDir();
      if (c.config !== null) {
        fs.writeFileSync(path.join(dir, 'zk_comm.config.module.json'), JSON.stringify(await commConfig(c.overrides)));
      }
      const r = await runProgram(comm(), [], { cwd: dir });
      assert.strictEqual(r.code, 1, r.output);
      assert.match(r.output, c.expect);
      assert.doesNotMatch(r.output, /party_id/);
    });
  }
  await t.test('unitID may be missing once the local file holds it', async () => {
    const config = await commConfig({ unitID: undefined, unitDescription: undefined });
    const { program } = await startComm({
      config, local: '{"module_key":"1","party_id":"2","unitDescription":"d","unitID":"u"}',
    });
    assert.strictEqual((await program.stop('SIGTERM')).code, 0);
  });
});

test('a second zk_comm on the same port ends with 255 and the BAD BIND lines', async () => {
  const config = await commConfig();
  const first = await startComm({ config });
  const second = await startComm({ config, waitReady: false });
  const exit = await second.program.exited;
  assert.strictEqual(exit.code, 255, second.program.output());
  assert.match(second.program.output(), new RegExp(`UDP Listener {3}BAD BIND: 127\\.0\\.0\\.1:${config.s2s_udp_listening_port}\\n`));
  assert.strictEqual((await first.program.stop('SIGINT')).code, 0);
});

test('SIGINT and SIGTERM end with status 0 after the termination line', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async () => {
      const { program, target } = await startComm();
      const exit = await program.stop(signal);
      assert.deepStrictEqual(exit, { code: 0, signal: null });
      assert.match(program.output(), /\nTERMINATING AT USER REQUEST\n/);
      // The module port is released.
      const s = dgram.createSocket('udp4');
      await new Promise((resolve, reject) => { s.on('error', reject); s.bind(target.port, '127.0.0.1', resolve); });
      s.close();
    });
  }
});

test('the local file: defaults on the first start, kept across restarts, sorted keys', async () => {
  const config = await commConfig();
  const first = await startComm({ config });
  const before = Math.floor(Date.now() / 1000);
  await first.program.stop();
  const localPath = path.join(first.dir, 'zk_comm.local');
  const text = fs.readFileSync(localPath, 'utf8');
  assert.match(text, /^\{"module_key":"\d{16}","party_id":"\d{16}","unitDescription":"unit under test","unitID":"unit-test"\}$/);
  const local = JSON.parse(text);
  // The start second, then random digits.
  assert.ok(Math.abs(Number(local.party_id.slice(0, -6)) - before) <= 5);
  assert.match(first.program.output(), new RegExp(`party_id ${local.party_id}\\nmodule_key ${local.module_key}\\n`));

  // A changed unitID in the configuration does not replace the stored one.
  const second = await startComm({ config: { ...config, unitID: 'renamed' }, dir: first.dir });
  await second.program.stop();
  assert.strictEqual(fs.readFileSync(localPath, 'utf8'), text);
});

test('-c and -b name the two files; the local file is created when missing', async () => {
  const dir = makeTempDir();
  const config = await commConfig();
  fs.writeFileSync(path.join(dir, 'other.json'), `// comment\n${JSON.stringify(config)}\n/* end */`);
  const { Program } = require('./lib/program');
  const program = new Program(comm(), ['-c', 'other.json', '--bconfig=other.local'], { cwd: dir });
  await program.waitForOutput(/module_key \d+/);
  await program.stop();
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['other.json', 'other.local']);
  assert.match(program.output(), /trying to create one/);
});

test('./logs/ only when "logger_enabled" is true', async (t) => {
  for (const [name, overrides, logs] of [
    ['absent', {}, false], ['false', { logger_enabled: false }, false], ['true', { logger_enabled: true }, true],
  ]) {
    await t.test(name, async () => {
      const { program, dir } = await startComm({ config: await commConfig(overrides) });
      await program.stop();
      assert.strictEqual(fs.existsSync(path.join(dir, 'logs')), logs);
      if (logs) {
        const files = fs.readdirSync(path.join(dir, 'logs'));
        assert.strictEqual(files.length, 1);
        assert.match(files[0], /^log_\d{2}-\d{2}-\d{4}_\d{2}-\d{2}-\d{2}\.log$/);
        const log = fs.readFileSync(path.join(dir, 'logs', files[0]), 'utf8');
        assert.match(log, /INFO .*Vantorix Communicator Server version 2\.9\.0/);
        assert.match(program.output(), /Logging is ENABLED/);
      } else {
        assert.match(program.output(), /Logging is DISABLED/);
      }
    });
  }
});
