'use strict';
// Both programs as the services run them: an unprivileged user without capabilities, umask
// 077, with nothing of its own but its configuration (readable by its group only) and its
// state directory as the working directory. Each starts, writes its local file and its log
// there; zk_comm reaches the cloud, zk_mavlink the communicator.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { DevCloud } = require('../../tools/devcloud/devcloud');
const { Program, programPath, makeTempDir } = require('./lib/program');
const { commConfig } = require('./lib/comm');
const { ModulePeer, flightModuleConfig } = require('./lib/module_peer');
const { testCerts, UNIT_PASSWORD } = require('./lib/cloud_env');

// nobody:nogroup, present on every Debian system.
const UID = 65534;
const GID = 65534;

const canSwitchUser = process.getuid() === 0 && spawnSync('sh', ['-c', 'command -v setpriv']).status === 0;
const skip = !canSwitchUser && 'needs root and setpriv to run the programs as another user';

const made = [];
test.after(() => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

// A root-owned folder the user may only pass through, holding `etc/` (root's, with the
// configuration as root:nogroup 0640 and any extra files readable) and `state/` (the user's
// own, 0700).
function serviceTree(program, config, extraFiles = {}) {
  const root = makeTempDir(`zk-service-${program}-`);
  made.push(root);
  fs.chmodSync(root, 0o711);
  const etc = path.join(root, 'etc');
  const state = path.join(root, 'state');
  fs.mkdirSync(etc, { mode: 0o755 });
  fs.mkdirSync(state, { mode: 0o700 });
  fs.chownSync(state, UID, GID);
  for (const [name, source] of Object.entries(extraFiles)) {
    fs.copyFileSync(source, path.join(etc, name));
    fs.chmodSync(path.join(etc, name), 0o644);
  }
  const configFile = path.join(etc, `${program}.config.module.json`);
  const withPaths = typeof config === 'function' ? config(etc) : config;
  fs.writeFileSync(configFile, JSON.stringify(withPaths, null, 2), { mode: 0o640 });
  fs.chownSync(configFile, 0, GID);
  return { root, etc, state, configFile };
}

function startAsService(program, tree) {
  const command = [
    'umask 077 && exec setpriv --reuid=$0 --regid=$1 --clear-groups --inh-caps=-all',
    '--bounding-set=-all --no-new-privs -- "$2" -c "$3"',
  ].join(' ');
  return new Program('sh', ['-c', command, String(UID), String(GID), programPath(program), tree.configFile], { cwd: tree.state });
}

// The local file and one log file, both the user's own, and nothing else. The folder is the
// user's alone (0700, as StateDirectoryMode gives it); the logs follow the umask.
function checkState(program, tree) {
  const local = path.join(tree.state, `${program}.local`);
  assert.ok(fs.existsSync(local), fs.readdirSync(tree.state).join(' '));
  JSON.parse(fs.readFileSync(local, 'utf8'));
  const logs = path.join(tree.state, 'logs');
  const logFiles = fs.readdirSync(logs);
  assert.strictEqual(logFiles.length, 1, logFiles.join(' '));
  assert.ok(fs.statSync(path.join(logs, logFiles[0])).size > 0);
  for (const file of [local, logs, path.join(logs, logFiles[0])]) assert.strictEqual(fs.statSync(file).uid, UID, file);
  for (const file of [logs, path.join(logs, logFiles[0])]) {
    const mode = fs.statSync(file).mode & 0o777;
    assert.strictEqual(mode & 0o077, 0, `${file} is open to others: ${mode.toString(8)}`);
  }
  assert.deepStrictEqual(fs.readdirSync(tree.state).sort(), ['logs', `${program}.local`]);
}

test('zk_comm as an unprivileged user reaches the cloud and keeps its state in its folder', { skip }, async () => {
  const certs = testCerts();
  const cloud = new DevCloud({
    cert: certs.cert,
    key: certs.key,
    accounts: [{ acc: 'unit@test', pwd: UNIT_PASSWORD, group: '1', per: 'D1' }],
  });
  await cloud.start();
  let comm = null;
  try {
    const config = await commConfig({
      auth_ip: '127.0.0.1',
      auth_port: cloud.authPort,
      userName: 'unit@test',
      accessCode: UNIT_PASSWORD,
      logger_enabled: true,
    });
    const tree = serviceTree('zk_comm', (etc) => ({ ...config, root_certificate_path: path.join(etc, 'ca.pem') }), { 'ca.pem': certs.ca });
    comm = startAsService('zk_comm', tree);
    const out = await comm.waitForOutput('Communication Server Connected: Success', 20000);
    const partyId = out.match(/party_id (\d+)/)[1];
    await cloud.waitFor(() => cloud.party(partyId), 5000, 'the unit on the devcloud');
    const exit = await comm.stop('SIGTERM', 20000);
    assert.strictEqual(exit.code, 0, comm.output());
    checkState('zk_comm', tree);
    assert.match(fs.readFileSync(path.join(tree.state, 'zk_comm.local'), 'utf8'), new RegExp(partyId));
  } finally {
    if (comm) await comm.stop('SIGKILL');
    await cloud.stop();
  }
});

test('zk_mavlink as an unprivileged user announces itself and keeps its state in its folder', { skip }, async () => {
  const communicator = new ModulePeer(null);
  await communicator.bind();
  let fcb = null;
  try {
    const tree = serviceTree('zk_mavlink', await flightModuleConfig(communicator.port));
    fcb = startAsService('zk_mavlink', tree);
    await communicator.waitFor((m) => m.json && m.json.mt === 9100, 10000);
    const exit = await fcb.stop('SIGINT', 20000);
    assert.strictEqual(exit.code, 0, fcb.output());
    checkState('zk_mavlink', tree);
  } finally {
    if (fcb) await fcb.stop('SIGKILL');
    await communicator.close();
  }
});

test('zk_mavlink as an unprivileged user reads only a signing key that user owns, and says so', { skip }, async () => {
  const communicator = new ModulePeer(null);
  await communicator.bind();
  let fcb = null;
  try {
    const base = await flightModuleConfig(communicator.port);
    const tree = serviceTree('zk_mavlink', (etc) => ({ ...base, mavlink_signing: { key_file: path.join(etc, 'signing.key') } }));
    const key = path.join(tree.etc, 'signing.key');
    // What `umask 077; ... > key` gives under sudo: root's own file.
    fs.writeFileSync(key, `${'ab'.repeat(32)}\n`, { mode: 0o600 });
    fcb = startAsService('zk_mavlink', tree);
    const refused = await fcb.exited;
    assert.strictEqual(refused.code, 1, fcb.output());
    assert.match(fcb.output(), new RegExp(`key file ${key} cannot be read: Permission denied \\(the program runs as user nobody\\)`));

    fs.chownSync(key, UID, GID);
    fs.chmodSync(key, 0o400);
    fcb = startAsService('zk_mavlink', tree);
    await communicator.waitFor((m) => m.json && m.json.mt === 9100, 10000);
    assert.strictEqual((await fcb.stop('SIGINT', 20000)).code, 0, fcb.output());
  } finally {
    if (fcb) await fcb.stop('SIGKILL');
    await communicator.close();
  }
});
