'use strict';
// Starts a program of the build as a child process, collects its output and waits for lines.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ANSI = /\x1b\[[0-9;]*m/g;

// Programs built with sanitizers start and run several times slower: ZK_TIME_SCALE (default 1)
// stretches every wait of these helpers.
const TIME_SCALE = Math.max(1, Number(process.env.ZK_TIME_SCALE) || 1);

function scaled(ms) {
  return ms * TIME_SCALE;
}

// The build folder (ZK_BUILD_DIR, else ./build) and a program in it.
function buildDir() {
  return path.resolve(process.env.ZK_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build'));
}

function programPath(name) {
  const candidates = [
    path.join(buildDir(), 'comm', name),
    path.join(buildDir(), 'fcb_module', name),
    path.join(buildDir(), name),
  ];
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`${name} not found in ${buildDir()}`);
  return found;
}

// The versions set in the top-level CMakeLists.txt: `comm` (project()) and `mavlink` (zk_mavlink's
// module version), which the programs must print and announce.
function programVersions() {
  const text = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'CMakeLists.txt'), 'utf8');
  return {
    comm: text.match(/^project\(\S+ VERSION (\S+)/m)[1],
    mavlink: text.match(/^set\(ZK_MAVLINK_MODULE_VERSION (\S+)\)/m)[1],
  };
}

// Folders of makeTempDir, removed with everything in them when this test process ends, also on
// SIGINT and SIGTERM.
const tempDirs = new Set();

function removeTempDirs() {
  for (const dir of tempDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch { /* a mount point that a failed test left mounted */ }
  }
  tempDirs.clear();
}

process.on('exit', removeTempDirs);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    removeTempDirs();
    process.kill(process.pid, signal);
  });
}

function makeTempDir(prefix = 'zk-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

function stripAnsi(text) {
  return text.replace(ANSI, '');
}

class Program {
  // `file`: a path, `args`: its arguments, `options.cwd`: its working directory.
  constructor(file, args = [], options = {}) {
    this.stdout = '';
    this.stderr = '';
    this.exit = null;
    this.waiters = [];
    this.child = spawn(file, args, { cwd: options.cwd, env: options.env || process.env });
    this.child.stdout.on('data', (d) => this.onData('stdout', d));
    this.child.stderr.on('data', (d) => this.onData('stderr', d));
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
        this.check();
      });
    });
  }

  onData(stream, data) {
    this[stream] += data.toString('utf8');
    this.check();
  }

  // Standard output and error, without colour escapes.
  output() {
    return stripAnsi(this.stdout + this.stderr);
  }

  check() {
    const text = this.output();
    this.waiters = this.waiters.filter((w) => {
      if (w.match(text)) {
        w.resolve(text);
        return false;
      }
      if (this.exit) {
        w.reject(new Error(`exited (${JSON.stringify(this.exit)}) before ${w.what}:\n${text}`));
        return false;
      }
      return true;
    });
  }

  // Resolves with the whole output once it contains `pattern` (a string or a RegExp).
  waitForOutput(pattern, timeoutMs = 10000) {
    const match = (text) => (typeof pattern === 'string' ? text.includes(pattern) : pattern.test(text));
    return new Promise((resolve, reject) => {
      const w = { match, what: String(pattern) };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${pattern}:\n${this.output()}`));
      }, scaled(timeoutMs));
      w.resolve = (text) => { clearTimeout(timer); resolve(text); };
      w.reject = (error) => { clearTimeout(timer); reject(error); };
      this.waiters.push(w);
      this.check();
    });
  }

  // Sends `signal` and resolves with {code, signal} when the program ended; SIGKILL after
  // `timeoutMs`.
  async stop(signal = 'SIGTERM', timeoutMs = 15000) {
    if (this.exit) return this.exit;
    this.child.kill(signal);
    const timer = setTimeout(() => this.child.kill('SIGKILL'), scaled(timeoutMs));
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// Runs a program to its end; resolves with {code, signal, stdout, stderr, output}.
async function runProgram(file, args = [], options = {}) {
  const program = new Program(file, args, options);
  const timer = setTimeout(() => program.child.kill('SIGKILL'), scaled(options.timeoutMs || 15000));
  const exit = await program.exited;
  clearTimeout(timer);
  return { ...exit, stdout: stripAnsi(program.stdout), stderr: stripAnsi(program.stderr), output: program.output() };
}

module.exports = { buildDir, programPath, programVersions, makeTempDir, stripAnsi, scaled, Program, runProgram };
