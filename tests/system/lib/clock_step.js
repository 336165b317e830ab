'use strict';
// The wall clock a program sees, through libfaketime: stepped, as the network time service does
// on a board without a real-time clock, or stopped; the monotonic clock stays the real one.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, programPath } = require('./program');

function libfaketime() {
  const lib = fs.readdirSync('/usr/lib', { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .map((d) => path.join('/usr/lib', d.name, 'faketime', 'libfaketimeMT.so.1'))
    .find((p) => fs.existsSync(p));
  if (!lib) throw new Error('libfaketimeMT.so.1 not found: run scripts/setup.sh');
  return lib;
}

// A sanitizer runtime the programs link (AddressSanitizer must come first of the preloaded
// libraries, so it is preloaded before libfaketime).
function sanitizerRuntimes() {
  const libraries = execFileSync('ldd', [programPath('zk_comm')], { encoding: 'utf8' });
  return [...libraries.matchAll(/=>\s*(\S*lib[at]san\.so[.\d]*)/g)].map((m) => m[1]);
}

// A wall clock to step: `env` runs a program on it; step('+365d') or step('-365d') moves it
// from the real time, step('+0') puts it back. A program sees a step within a second.
function steppedClock() {
  const file = path.join(makeTempDir('zk-clock-'), 'offset');
  fs.writeFileSync(file, '+0\n');
  return {
    env: {
      ...process.env,
      LD_PRELOAD: [...sanitizerRuntimes(), libfaketime()].join(':'),
      FAKETIME_TIMESTAMP_FILE: file,
      FAKETIME_CACHE_DURATION: '1',
      FAKETIME_DONT_FAKE_MONOTONIC: '1',
    },
    step(offset) {
      fs.writeFileSync(file, `${offset}\n`);
    },
  };
}

// A wall clock that stands still at `second` (seconds since the Epoch) for every program run
// with `env`, as on boards without a real-time clock that boot to the same time.
function stoppedClock(second) {
  const at = new Date(second * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, '');
  return {
    env: {
      ...process.env,
      LD_PRELOAD: [...sanitizerRuntimes(), libfaketime()].join(':'),
      TZ: 'UTC',
      FAKETIME: at,
      FAKETIME_DONT_FAKE_MONOTONIC: '1',
    },
  };
}

module.exports = { steppedClock, stoppedClock };
