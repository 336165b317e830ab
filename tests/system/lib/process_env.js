'use strict';
// Start-up stages of zk_comm and zk_mavlink under signals and disk faults: programs started in
// folders of their own, a stand-in communicator for zk_mavlink, a tiny filesystem, and the
// checks made once a program has ended.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Program, programPath, makeTempDir, scaled } = require('./program');
const { commConfig } = require('./comm');
const { ModulePeer } = require('./module_peer');
const { freeUdpPort } = require('./ports');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What a crash, an abort or a sanitizer leaves on the console.
const CRASH_TEXT = /Sanitizer|runtime error:|terminate called|Aborted|Segmentation fault|core dumped|double free|stack smashing/;

// Writes `config` into `dir` under the program's default name and starts the program there.
function launch(name, dir, config, args = []) {
  fs.writeFileSync(path.join(dir, `${name}.config.module.json`), JSON.stringify(config, null, 2));
  return new Program(programPath(name), args, { cwd: dir });
}

// zk_comm's configuration of ./comm.js with its module port from freeUdpPort().
async function commProcessConfig(overrides = {}) {
  return commConfig({ s2s_udp_listening_port: String(await freeUdpPort()), ...overrides });
}

async function fcbConfig(communicatorPort, overrides = {}) {
  const config = {
    module_id: 'fcb',
    s2s_udp_target_ip: '127.0.0.1',
    s2s_udp_target_port: String(communicatorPort),
    s2s_udp_listening_ip: '127.0.0.1',
    s2s_udp_listening_port: String(await freeUdpPort()),
    fcb_connection_uri: { type: 'udp', ip: '127.0.0.1', port: await freeUdpPort() },
    logger_enabled: true,
    ...overrides,
  };
  for (const key of Object.keys(config)) if (config[key] === undefined) delete config[key];
  return config;
}

// What zk_mavlink sees of zk_comm: a socket on the configured communicator port that answers
// the module's 9100 with a communicator ID record once `answering` is set.
class FakeCommunicator {
  constructor(partyId = 'unit-1') {
    this.partyId = partyId;
    this.answering = false;
    this.peer = null;
  }

  async bind() {
    this.port = await freeUdpPort();
    this.peer = new ModulePeer(null);
    await this.peer.bind(this.port);
    this.peer.socket.on('message', (buffer, rinfo) => {
      if (!this.answering) return;
      let message = null;
      try { message = JSON.parse(buffer.toString('utf8')); } catch { return; }
      if (message.mt !== 9100) return;
      this.peer.target = { host: rinfo.address, port: rinfo.port };
      this.peer.send({
        ty: 'uv',
        mt: 9100,
        ms: { a: 'comm', b: 'comm', c: '', d: null, e: '1', f: { sd: this.partyId, gr: '1' }, g: 6, z: false },
      }).catch(() => {});
    });
    return this.port;
  }

  // A cloud message as the hub delivers it, from a ground station with every permission.
  sendCloud(mt, ms) {
    return this.peer.send({ ty: 'i', sd: 'gcs-1', tg: this.partyId, mt, ms, p: 0xfff });
  }

  close() {
    return this.peer ? this.peer.close() : Promise.resolve();
  }
}

// A serial line as a pty pair made by socat: `sim` for the autopilot, `fcb` for zk_mavlink.
async function ptyPair() {
  const dir = makeTempDir('zk-pty-');
  const ends = { sim: path.join(dir, 'sim'), fcb: path.join(dir, 'fcb') };
  const socat = new Program('socat', [`pty,raw,echo=0,link=${ends.sim}`, `pty,raw,echo=0,link=${ends.fcb}`]);
  const end = Date.now() + scaled(5000);
  while (!fs.existsSync(ends.sim) || !fs.existsSync(ends.fcb)) {
    if (Date.now() > end || socat.exit) {
      await socat.stop('SIGKILL');
      throw new Error(`socat made no pty pair:\n${socat.output()}`);
    }
    await sleep(20);
  }
  return { ...ends, stop: () => socat.stop('SIGTERM') };
}

// Waits up to `limitMs` (scaled) for the program to end by itself; a program still running
// then is killed and `hung` is set.
async function endWithin(program, limitMs) {
  const started = Date.now();
  let hung = false;
  const timer = setTimeout(() => {
    hung = true;
    program.child.kill('SIGKILL');
  }, scaled(limitMs));
  const exit = await program.exited;
  clearTimeout(timer);
  // Output written just before the end is in once the streams close.
  if (!program.child.stdout.readableEnded) {
    await new Promise((resolve) => program.child.stdout.once('end', resolve));
  }
  return { exit, ms: Date.now() - started, hung };
}

// Sends `signal`, then as endWithin.
function signalWithin(program, signal, limitMs) {
  if (!program.exit) program.child.kill(signal);
  return endWithin(program, limitMs);
}

// Processes whose working folder is `dir`: the program itself, or anything it left running.
function processesIn(dir) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/cwd`) === dir) found.push(Number(entry));
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// Names in `dir` other than the `expected` ones (a temporary file left behind, for example).
function strayEntries(dir, expected) {
  return fs.readdirSync(dir).filter((name) => !expected.includes(name));
}

// A filesystem of `kib` KiB mounted on a new folder; null (with `reason`) when this process
// may not mount one.
function mountTinyFs(kib = 64) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return { fs: null, reason: 'mounting a tmpfs needs root' };
  }
  const dir = makeTempDir('zk-tinyfs-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${kib}k,mode=0755`, 'tmpfs', dir], { stdio: 'pipe' });
  } catch (error) {
    fs.rmdirSync(dir);
    return { fs: null, reason: `mount -t tmpfs failed: ${String(error.stderr || error.message).trim()}` };
  }
  return {
    fs: {
      dir,
      // Takes every free block, so that the next write of any size fails.
      fill() {
        const fd = fs.openSync(path.join(dir, 'filler'), 'w');
        const block = Buffer.alloc(4096, 0x55);
        try {
          for (;;) fs.writeSync(fd, block);
        } catch (error) {
          if (error.code !== 'ENOSPC') throw error;
        } finally {
          fs.closeSync(fd);
        }
        // A partial block may still fit.
        const small = fs.openSync(path.join(dir, 'filler2'), 'w');
        try {
          for (;;) fs.writeSync(small, Buffer.alloc(1));
        } catch (error) {
          if (error.code !== 'ENOSPC') throw error;
        } finally {
          fs.closeSync(small);
        }
      },
      unmount() {
        try {
          execFileSync('umount', ['-l', dir], { stdio: 'pipe' });
          fs.rmdirSync(dir);
        } catch { /* already gone */ }
      },
    },
    reason: null,
  };
}

module.exports = { scaled, sleep, CRASH_TEXT, launch, commProcessConfig, fcbConfig, FakeCommunicator, ptyPair, endWithin, signalWithin, processesIn, strayEntries, mountTinyFs };
