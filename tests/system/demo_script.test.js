'use strict';
// The one-command demo: every link comes up in order, and Ctrl-C leaves no process behind.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Program, buildDir, makeTempDir } = require('./lib/program');
const { freeUdpPort, freeTcpPort } = require('./lib/ports');

const DEMO = path.join(__dirname, '..', '..', 'scripts', 'demo.sh');

// The demo in a fresh run folder on free ports, using the build under test.
async function startDemo(runDir = makeTempDir('zk-demo-')) {
  const env = {
    ...process.env,
    ZK_BUILD_DIR: buildDir(),
    ZK_DEMO_RUN_DIR: runDir,
    ZK_DEMO_SKIP_SETUP: '1',
    ZK_DEMO_AUTH_PORT: String(await freeTcpPort()),
    ZK_DEMO_COMM_PORT: String(await freeTcpPort()),
    ZK_DEMO_GCS_PORT: String(await freeTcpPort()),
    ZK_DEMO_HUB_PORT: String(await freeUdpPort()),
    ZK_DEMO_MODULE_PORT: String(await freeUdpPort()),
    ZK_DEMO_MAVLINK_PORT: String(await freeUdpPort()),
  };
  return { runDir, env, program: new Program('bash', [DEMO], { env }) };
}

function children(pid) {
  try {
    return execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' })
      .split('\n').map((s) => Number(s.trim())).filter((n) => n > 0);
  } catch {
    return [];
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('the demo reports each link, and Ctrl-C stops every program it started', { timeout: 180000 }, async () => {
  const demo = await startDemo();
  try {
    const output = await demo.program.waitForOutput('demo: ready', 120000);
    const steps = [
      'development cloud up',
      'simulated autopilot up',
      'zk_comm: logged in to the cloud',
      'zk_comm: WebSocket registered',
      'zk_mavlink: module found by zk_comm',
      'zk_mavlink: autopilot heartbeat received',
      'demo: ready',
    ];
    const at = steps.map((s) => output.indexOf(s));
    assert.ok(at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])), output);
    assert.match(output, /ground-station page {2}https:\/\/127\.0\.0\.1:\d+\//);
    // The secret of the unit account is in its configuration, never on the console.
    const accounts = JSON.parse(fs.readFileSync(path.join(demo.runDir, 'devcloud', 'accounts.json'), 'utf8'));
    for (const a of accounts) assert.ok(!output.includes(a.pwd), 'a password on the console');

    for (const name of ['devcloud', 'simvehicle', 'zk_comm', 'zk_mavlink']) {
      assert.ok(fs.existsSync(path.join(demo.runDir, name, 'console.log')), name);
    }
    assert.ok(fs.readdirSync(path.join(demo.runDir, 'zk_mavlink', 'logs')).length > 0);
    const comm = fs.readFileSync(path.join(demo.runDir, 'zk_comm', 'zk_comm.config.module.json'), 'utf8');
    assert.match(comm, /\/\/ Cloud login/, 'the example comments are kept');
    assert.strictEqual(fs.statSync(path.join(demo.runDir, 'zk_comm', 'zk_comm.config.module.json')).mode & 0o077, 0);

    const started = children(demo.program.child.pid);
    assert.ok(started.length >= 4, `started: ${started}`);
    const exit = await demo.program.stop('SIGINT', 60000);
    assert.deepStrictEqual(exit, { code: 0, signal: null }, demo.program.output());
    assert.match(demo.program.output(), /demo: stopped/);
    assert.deepStrictEqual(started.filter(alive), [], demo.program.output());
    assert.match(fs.readFileSync(path.join(demo.runDir, 'zk_mavlink', 'console.log'), 'utf8'), /TERMINATING AT USER REQUEST/);

    // A second run in the same folder reuses the build and the certificates.
    const ca = fs.readFileSync(path.join(demo.runDir, 'certs', 'ca.pem'));
    const again = await startDemo(demo.runDir);
    try {
      const second = await again.program.waitForOutput('demo: ready', 120000);
      assert.match(second, /reusing the programs/);
      assert.doesNotMatch(second, /making test certificates/);
      assert.deepStrictEqual(fs.readFileSync(path.join(demo.runDir, 'certs', 'ca.pem')), ca);
      // A plain kill (SIGTERM) stops everything as well.
      const startedAgain = children(again.program.child.pid);
      assert.deepStrictEqual(await again.program.stop('SIGTERM', 60000), { code: 0, signal: null }, again.program.output());
      assert.deepStrictEqual(startedAgain.filter(alive), [], again.program.output());
    } finally {
      await again.program.stop('SIGKILL');
    }
  } finally {
    await demo.program.stop('SIGKILL');
  }
});
