'use strict';
// Installation of the build: cmake --install under a prefix of our own and staged under
// DESTDIR, the sandbox of the systemd units as systemd rates it, the service users of the
// sysusers.d file, and the Debian package's configurations and scripts.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { buildDir, makeTempDir } = require('./lib/program');

const PROGRAMS = ['zk_comm', 'zk_mavlink'];
const MAX_EXPOSURE = 2.5;

const made = [];
function tempDir(prefix) {
  const dir = makeTempDir(prefix);
  made.push(dir);
  return dir;
}
test.after(() => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

function has(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
}

// Installs the build with `prefix` (and DESTDIR when `destdir` is given); the files written.
function install(prefix, destdir) {
  const env = { ...process.env };
  if (destdir) env.DESTDIR = destdir;
  else delete env.DESTDIR;
  const out = execFileSync('cmake', ['--install', buildDir(), '--prefix', prefix], { env, encoding: 'utf8' });
  return out.split('\n').filter((l) => /^-- (Installing|Up-to-date): /.test(l)).map((l) => l.replace(/^-- [^:]+: /, ''));
}

function mode(file) {
  return (fs.statSync(file).mode & 0o777).toString(8);
}

function execStart(unitFile) {
  return fs.readFileSync(unitFile, 'utf8').match(/^ExecStart=(.*)$/m)[1];
}

// Staged once for the tests below that read the /usr layout.
let staged = null;
function stagedUsr() {
  if (!staged) {
    const root = tempDir('zk-stage-');
    staged = { root, files: install('/usr', root) };
  }
  return staged;
}

test('cmake --install --prefix DIR puts every file under DIR, the units name them there', () => {
  const dir = tempDir('zk-prefix-');
  const files = install(dir);
  assert.ok(files.length >= 12, files.join('\n'));
  for (const file of files) assert.ok(file.startsWith(`${dir}/`), `${file} outside ${dir}`);
  for (const program of PROGRAMS) {
    const config = path.join(dir, 'etc/zk_velaron', `${program}.config.module.json`);
    assert.strictEqual(mode(config), '640', config);
    assert.strictEqual(execStart(path.join(dir, 'lib/systemd/system', `${program}.service`)),
      `${dir}/bin/${program} -c ${config}`);
    assert.ok(fs.statSync(path.join(dir, 'bin', program)).mode & 0o111);
  }
  assert.ok(fs.existsSync(path.join(dir, 'lib/sysusers.d/zk-velaron.conf')));
});

test('DESTDIR staging of a /usr installation: configurations in /etc', () => {
  const { root, files } = stagedUsr();
  for (const file of files) assert.ok(file.startsWith(`${root}/`), `${file} outside ${root}`);
  const inside = files.map((f) => f.slice(root.length)).sort();
  assert.deepStrictEqual(inside, [
    '/etc/zk_velaron/zk_comm.config.module.json',
    '/etc/zk_velaron/zk_mavlink.config.module.json',
    '/usr/bin/zk_comm',
    '/usr/bin/zk_mavlink',
    '/usr/lib/systemd/system/zk_comm.service',
    '/usr/lib/systemd/system/zk_mavlink.service',
    '/usr/lib/sysusers.d/zk-velaron.conf',
    '/usr/share/doc/zk-velaron/changelog.gz',
    '/usr/share/doc/zk-velaron/copyright',
    '/usr/share/lintian/overrides/zk-velaron',
    '/usr/share/man/man1/zk_comm.1.gz',
    '/usr/share/man/man1/zk_mavlink.1.gz',
  ]);
  for (const program of PROGRAMS) {
    assert.strictEqual(execStart(path.join(root, 'usr/lib/systemd/system', `${program}.service`)),
      `/usr/bin/${program} -c /etc/zk_velaron/${program}.config.module.json`);
  }
});

test('each unit runs unprivileged in a sandbox rated 2.5 or lower', { skip: !has('systemd-analyze') && 'no systemd-analyze' }, () => {
  const { root } = stagedUsr();
  for (const [program, user] of [['zk_comm', 'zk-comm'], ['zk_mavlink', 'zk-mavlink']]) {
    const unit = path.join(root, 'usr/lib/systemd/system', `${program}.service`);
    assert.match(fs.readFileSync(unit, 'utf8'), new RegExp(`^User=${user}$`, 'm'));
    const result = spawnSync('systemd-analyze', ['security', '--offline=yes', '--no-pager', unit], { encoding: 'utf8' });
    const level = (result.stdout + result.stderr).match(/Overall exposure level for \S+: ([\d.]+)/);
    assert.ok(level, result.stdout + result.stderr);
    assert.ok(Number(level[1]) <= MAX_EXPOSURE, `${program}: ${level[0]}\n${result.stdout}`);
  }
});

// Every value of `key` in a unit file, the space-separated lists split.
function unitValues(unitFile, key) {
  const text = fs.readFileSync(unitFile, 'utf8');
  return [...text.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].flatMap((m) => m[1].trim().split(/\s+/));
}

test('the units load cleanly, zk_mavlink waits for the USB serial drivers and zk_comm only, and stops with SIGINT', { skip: !has('systemd-analyze') && 'no systemd-analyze' }, () => {
  // Installed under a prefix of our own, so that the programs the units name exist here.
  const dir = tempDir('zk-verify-');
  install(dir);
  const units = path.join(dir, 'lib/systemd/system');
  const mavlinkUnit = path.join(units, 'zk_mavlink.service');
  const commUnit = path.join(units, 'zk_comm.service');
  const result = spawnSync('systemd-analyze', ['verify', '--man=no', mavlinkUnit, commUnit], { encoding: 'utf8' });
  assert.strictEqual(result.status, 0, result.stdout + result.stderr);
  assert.strictEqual(result.stdout + result.stderr, '', 'no warnings');

  const drivers = ['modprobe@cdc_acm.service', 'modprobe@usbserial.service'];
  assert.deepStrictEqual(unitValues(mavlinkUnit, 'Wants').sort(), drivers);
  assert.deepStrictEqual(unitValues(mavlinkUnit, 'After').sort(), [...drivers, 'zk_comm.service']);
  assert.deepStrictEqual(unitValues(mavlinkUnit, 'KillSignal'), ['SIGINT']);
  assert.deepStrictEqual(unitValues(mavlinkUnit, 'RuntimeDirectory'), ['zk_mavlink']);
  // zk_mavlink starts after zk_comm, so zk_comm must not wait for the uplink either.
  for (const unit of [mavlinkUnit, commUnit]) {
    assert.doesNotMatch(fs.readFileSync(unit, 'utf8'), /network-online/, unit);
  }
  // getifaddrs and the name lookups read the interfaces over netlink.
  for (const unit of [mavlinkUnit, commUnit]) {
    assert.ok(unitValues(unit, 'RestrictAddressFamilies').includes('AF_NETLINK'), unit);
  }
});

test('the sysusers.d file makes both users, zk-mavlink in dialout', { skip: !has('systemd-sysusers') && 'no systemd-sysusers' }, () => {
  const { root } = stagedUsr();
  const target = tempDir('zk-sysusers-');
  fs.mkdirSync(path.join(target, 'etc'));
  fs.writeFileSync(path.join(target, 'etc/passwd'), 'root:x:0:0:root:/root:/bin/sh\n');
  fs.writeFileSync(path.join(target, 'etc/group'), 'root:x:0:\ndialout:x:20:\n');
  execFileSync('systemd-sysusers', [`--root=${target}`, path.join(root, 'usr/lib/sysusers.d/zk-velaron.conf')]);
  const passwd = fs.readFileSync(path.join(target, 'etc/passwd'), 'utf8');
  const group = fs.readFileSync(path.join(target, 'etc/group'), 'utf8');
  for (const [user, home] of [['zk-comm', '/var/lib/zk_comm'], ['zk-mavlink', '/var/lib/zk_mavlink']]) {
    const entry = passwd.split('\n').find((l) => l.startsWith(`${user}:`));
    assert.ok(entry, passwd);
    const [, , uid, , , entryHome, shell] = entry.split(':');
    assert.ok(Number(uid) > 0 && Number(uid) < 1000, entry);
    assert.strictEqual(entryHome, home);
    assert.match(shell, /nologin/);
  }
  assert.match(group, /^dialout:x:20:zk-mavlink$/m);
  assert.doesNotMatch(group, /^gpio:/m, 'group gpio only where the board has one');
});

// What the package's postinst restarts after an upgrade, for each state of the services: its
// decision run from the script itself, with a systemctl that answers as systemd would and a
// deb-systemd-invoke that only notes what it was asked.
test('an upgrade restarts the services only on the ground or with zk_mavlink stopped for good', () => {
  const bin = tempDir('zk-postinst-bin-');
  fs.writeFileSync(path.join(bin, 'systemctl'), `#!/bin/sh
for unit in "$@"; do :; done
state=$ZK_MAVLINK_STATE
[ "$unit" = zk_comm.service ] && state=$ZK_COMM_STATE
case $1 in
    is-active) [ "\${state%%/*}" = active ] ;;
    show) case $2 in
        --property=ActiveState) echo "\${state%%/*}" ;;
        --property=SubState) echo "\${state#*/}" ;;
        *) exit 1 ;;
    esac ;;
    *) exit 1 ;;
esac
`, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'deb-systemd-invoke'), '#!/bin/sh\necho "$*" >> "$ZK_INVOKED"\n', { mode: 0o755 });
  const run = tempDir('zk-postinst-run-');
  const rows = [
    // zk_comm, zk_mavlink (ActiveState/SubState), vehicle.state, restarted or null for the refusal
    ['active/running', 'active/running', 'disarmed\n', 'try-restart zk_comm zk_mavlink'],
    ['active/running', 'active/running', 'armed\n', null],
    ['active/running', 'active/running', null, null],
    ['inactive/dead', 'active/running', 'disarmed\n', 'try-restart zk_mavlink'],
    // Crashed in flight and waiting RestartSec=: a file it left says nothing now.
    ['active/running', 'activating/auto-restart', 'disarmed\n', null],
    ['active/running', 'activating/auto-restart-queued', null, null],
    ['active/running', 'activating/start', null, null],
    ['active/running', 'deactivating/stop-sigint', 'disarmed\n', null],
    ['active/running', 'failed/failed', null, 'try-restart zk_comm'],
    ['active/running', 'inactive/dead', null, 'try-restart zk_comm'],
    ['inactive/dead', 'inactive/dead', null, ''],
  ];
  for (const [comm, mavlink, state, restarted] of rows) {
    const what = `zk_comm ${comm}, zk_mavlink ${mavlink}, vehicle.state ${JSON.stringify(state)}`;
    const stateFile = path.join(run, 'vehicle.state');
    const invoked = path.join(run, 'invoked');
    fs.rmSync(stateFile, { force: true });
    fs.writeFileSync(invoked, '');
    if (state !== null) fs.writeFileSync(stateFile, state);
    const result = spawnSync('sh', ['-c', '. "$0"; vehicle_state=$1; restart_on_the_ground', path.join(buildDir(), 'debian/postinst'), stateFile], {
      env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, ZK_COMM_STATE: comm, ZK_MAVLINK_STATE: mavlink, ZK_INVOKED: invoked },
      encoding: 'utf8',
    });
    assert.strictEqual(result.status, 0, `${what}: ${result.stderr}`);
    const calls = fs.readFileSync(invoked, 'utf8').trim();
    if (restarted === null) {
      assert.strictEqual(calls, '', what);
      assert.match(result.stdout, /^zk-velaron: not restarted, the vehicle is armed or its state unknown; on the ground run: sudo systemctl restart zk_comm/, what);
    } else {
      assert.strictEqual(calls, restarted, what);
      assert.strictEqual(result.stdout, '', what);
    }
  }
});

// The package of the build, made once for the tests below: its folder and its file name.
let packaged = null;
function builtPackage() {
  if (!packaged) {
    const out = tempDir('zk-package-');
    execFileSync('cpack', ['-G', 'DEB', '--config', path.join(buildDir(), 'CPackConfig.cmake'), '-B', out], { stdio: 'ignore' });
    const deb = fs.readdirSync(out).find((f) => f.endsWith('.deb'));
    assert.ok(deb, fs.readdirSync(out).join(' '));
    packaged = { out, deb };
  }
  return packaged;
}

test('the Debian package keeps edited configurations and gives each to its user only', { skip: !has('dpkg-deb') && 'no dpkg-deb' }, () => {
  const { out, deb } = builtPackage();
  const control = path.join(out, 'control');
  execFileSync('dpkg-deb', ['-e', path.join(out, deb), control]);
  const contents = execFileSync('dpkg-deb', ['-c', path.join(out, deb)], { encoding: 'utf8' });
  const conffiles = fs.readFileSync(path.join(control, 'conffiles'), 'utf8').trim().split('\n');
  assert.strictEqual(conffiles.length, 2);
  const postinst = fs.readFileSync(path.join(control, 'postinst'), 'utf8');
  for (const script of ['postinst', 'prerm', 'postrm']) {
    assert.strictEqual(mode(path.join(control, script)), '755', script);
    execFileSync('sh', ['-n', path.join(control, script)]);
  }
  for (const [index, program] of PROGRAMS.entries()) {
    const config = conffiles[index];
    assert.strictEqual(config, `/etc/zk_velaron/${program}.config.module.json`);
    assert.match(contents, new RegExp(`^-rw-r----- root/root .* \\.${config.replace(/\./g, '\\.')}$`, 'm'));
    assert.ok(postinst.includes(path.dirname(config)), postinst);
    assert.match(contents, new RegExp(` \\./usr/bin/${program}$`, 'm'));
  }
  assert.match(contents, / \.\/usr\/lib\/sysusers\.d\/zk-velaron\.conf$/m);
  assert.match(postinst, /systemd-sysusers \/usr\/lib\/sysusers\.d\/zk-velaron\.conf/);

  // The changelog's latest entry is this version.
  const version = execFileSync('dpkg-deb', ['-f', path.join(out, deb), 'Version'], { encoding: 'utf8' }).trim();
  const data = path.join(out, 'data');
  execFileSync('dpkg-deb', ['-x', path.join(out, deb), data]);
  const changelog = execFileSync('gzip', ['-dc', path.join(data, 'usr/share/doc/zk-velaron/changelog.gz')], { encoding: 'utf8' });
  assert.strictEqual(changelog.split('\n')[0], `zk-velaron (${version}) stable; urgency=medium`);
});

test('lintian finds no error and no warning in the package but the overrides it ships', { skip: !(has('dpkg-deb') && has('lintian')) && 'no lintian' }, () => {
  const { out, deb } = builtPackage();
  const result = spawnSync('lintian', ['--fail-on', 'error,warning', path.join(out, deb)], { encoding: 'utf8' });
  const tags = result.stdout.split('\n').filter((l) => /^[EW]: /.test(l));
  assert.deepStrictEqual(tags, [], result.stdout + result.stderr);
  assert.strictEqual(result.status, 0, result.stdout + result.stderr);
});
