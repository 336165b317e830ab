'use strict';
// docs/architecture.md names the files each road passes through: every path it names must
// exist, so that the page cannot go stale when sources move.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');

test('every path docs/architecture.md names exists', () => {
  const text = fs.readFileSync(path.join(ROOT, 'docs', 'architecture.md'), 'utf8').replace(/```[\s\S]*?```/g, '');
  const paths = [...text.matchAll(/`([^`\s]+\/[^`\s]*)`/g)].map((match) => match[1]);
  assert.ok(paths.length > 0, 'the page names its files');
  const missing = paths.filter((name) => !fs.existsSync(path.join(ROOT, name)));
  assert.deepStrictEqual(missing, []);
});
