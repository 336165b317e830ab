'use strict';
// Debian's chromium for the page tests, headless, driven by playwright-core: where it is, the
// flags that keep it off the network, and a fresh profile with a page that records its errors.

const fs = require('node:fs');
const path = require('node:path');

const CHROMIUM_FLAGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this folder
    }
  }
  return null;
}

const chromiumPath = findOnPath('chromium');
const skipWithoutChromium = chromiumPath ? false : 'chromium not found on PATH (scripts/setup.sh installs it)';

// The page's certificate comes from a run's own test CA, which a fresh profile does not know.
async function openPage(dir, viewport = { width: 1240, height: 760 }) {
  const { chromium } = require('playwright-core');
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_FLAGS,
    ignoreHTTPSErrors: true,
    viewport,
  });
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return { context, page, errors };
}

module.exports = { chromiumPath, skipWithoutChromium, openPage };
