'use strict';
// MAVLink 2 signing of zk_mavlink's autopilot link: the key file's start-up checks, and the key
// never shown or logged.

const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const mavlink = require('node-mavlink');
const { makeTempDir } = require('./lib/program');
const { launch, fcbConfig, FakeCommunicator, endWithin, CRASH_TEXT } = require('./lib/process_env');

const PASSPHRASE = 'correct horse battery staple';
const KEY = mavlink.MavLinkPacketSignature.key(PASSPHRASE);
const KEY_HEX = KEY.toString('hex');

function writeKey(dir, text, mode = 0o600) {
  const file = path.join(dir, 'signing.key');
  fs.writeFileSync(file, text, { mode });
  fs.chmodSync(file, mode);
  return file;
}

function logText(dir) {
  const logs = path.join(dir, 'logs');
  if (!fs.existsSync(logs)) return '';
  return fs.readdirSync(logs).map((name) => fs.readFileSync(path.join(logs, name), 'utf8')).join('');
}

// Neither the key nor a recognisable part of it, in any case.
function assertNoKey(text) {
  for (const part of [KEY_HEX, KEY_HEX.toUpperCase(), KEY_HEX.slice(16, 40)]) {
    assert.ok(!text.includes(part), 'the key was shown or logged');
  }
}

test('an unusable key file stops zk_mavlink with one configuration line naming it', async (t) => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  try {
    for (const [name, content, mode, problem] of [
      ['missing', null, 0o600, 'is missing'],
      ['readable by the group', `${KEY_HEX}\n`, 0o640, 'is readable by group or others'],
      ['readable by anyone', `${KEY_HEX}\n`, 0o644, 'is readable by group or others'],
      ['short', KEY_HEX.slice(1), 0o600, 'must hold the key as 64 hexadecimal characters'],
      ['the passphrase itself', PASSPHRASE, 0o600, 'must hold the key as 64 hexadecimal characters'],
    ]) {
      await t.test(name, async () => {
        const dir = makeTempDir('zk-signing-');
        const file = content === null ? path.join(dir, 'signing.key') : writeKey(dir, content, mode);
        const config = await fcbConfig(communicator.port, { mavlink_signing: { key_file: file } });
        const program = launch('zk_mavlink', dir, config);
        const result = await endWithin(program, 10000);
        const output = program.output();
        assert.ok(!result.hung, output);
        assert.doesNotMatch(output, CRASH_TEXT);
        assert.deepStrictEqual(result.exit, { code: 1, signal: null }, output);
        const lines = output.split('\n').filter((line) => line.includes('Configuration error'));
        assert.strictEqual(lines.length, 1, output);
        assert.ok(lines[0].includes(
          `Configuration error in zk_mavlink.config.module.json: "mavlink_signing" key file ${file} ${problem}`), output);
        assertNoKey(output + logText(dir));
        assert.ok(!output.includes(PASSPHRASE), output);
      });
    }
  } finally {
    await communicator.close();
  }
});

test('with a good key zk_mavlink runs, keeps its timestamp in the local file and never shows the key', async () => {
  const communicator = new FakeCommunicator();
  await communicator.bind();
  try {
    const dir = makeTempDir('zk-signing-');
    const file = writeKey(dir, `${KEY_HEX}\n`);
    const config = await fcbConfig(communicator.port, {
      logger_debug: true, mavlink_signing: { key_file: file, link_id: 3, require_signed: true },
    });
    const program = launch('zk_mavlink', dir, config);
    try {
      await program.waitForOutput('MAVLink signing: ', 10000);
      await program.waitForOutput('Mavlink Communicator Started', 10000);
      const local = () => JSON.parse(fs.readFileSync(path.join(dir, 'zk_mavlink.local'), 'utf8'));
      const reserved = Number(local().mavlink_signing_timestamp);
      const clock = (Date.now() - Date.UTC(2015, 0, 1)) * 100;
      assert.ok(reserved > clock && reserved < clock + 60 * 100000, `${reserved} against the clock ${clock}`);
      const exit = await program.stop('SIGINT', 10000);
      assert.deepStrictEqual(exit, { code: 0, signal: null }, program.output());
      // The last run's next timestamp replaces the reservation at a clean stop.
      assert.ok(Number(local().mavlink_signing_timestamp) <= reserved);
      assert.match(program.output(), /MAVLink signing: .*ENABLED.* link id 3, unsigned frames from the autopilot refused/);
      assertNoKey(program.output() + logText(dir));
    } finally {
      await program.stop('SIGKILL');
    }
  } finally {
    await communicator.close();
  }
});
