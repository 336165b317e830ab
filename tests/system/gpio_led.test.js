'use strict';
// zk_comm with status LED and buzzer pins on a machine that is not a Raspberry Pi: start-up
// says why there is no notification and the hub runs on.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { programPath, runProgram, makeTempDir } = require('./lib/program');
const { commConfig, startComm } = require('./lib/comm');
const { ModulePeer } = require('./lib/module_peer');

const pins = {
  led_pins: [{ name: 'status', gpio: 17 }, { name: 'spare', gpio: 27 }],
  buzzer_pins: [{ name: 'buzzer', gpio: 22 }],
};

function isRaspberryPi() {
  try {
    return fs.readFileSync('/sys/firmware/devicetree/base/model', 'utf8').startsWith('Raspberry Pi');
  } catch {
    return false;
  }
}

test('GPIO errors at start-up, then modules are served', { skip: isRaspberryPi() && 'drives real pins' }, async () => {
  const comm = await startComm({ config: await commConfig(pins) });
  const peer = new ModulePeer(comm.target);
  try {
    const out = await comm.program.waitForOutput('Error: Could not initialize Buzzer GPIO pins.');
    const lines = [
      'Error: Cannot initialize GPIO because it is not RPI-Board',
      'Error: Could not initialize LED GPIO pins.',
      'Error: Cannot initialize GPIO because it is not RPI-Board',
      'Error: Could not initialize Buzzer GPIO pins.',
    ];
    let at = 0;
    for (const line of lines) {
      at = out.indexOf(line, at);
      assert.ok(at >= 0, `missing in order: ${line}\n${out}`);
      at += line.length;
    }
    assert.doesNotMatch(out, /Initalize (LED|Buzzer) at GPIO/);

    await peer.bind();
    const answer = await peer.register({ a: 'fcb1', b: 'fcb', c: [], d: ['T', 'R'], e: 'key-fcb1', u: 1, v: '1' });
    assert.strictEqual(answer.json.mt, 9100);
  } finally {
    await peer.close();
  }
  const exit = await comm.program.stop('SIGTERM');
  assert.strictEqual(exit.code, 0, comm.program.output());
  const out = comm.program.output();
  assert.match(out, /virtual void notification::CLEDs::uninit\(\) line:\d+  DEBUG: LEDS Unint\n/);
  assert.doesNotMatch(out, /reset (LED|PORTS) at GPIO/);
});

test('pin keys that switch notification off', { skip: isRaspberryPi() && 'drives real pins' }, async (t) => {
  const cases = [
    { name: 'no led_pins', overrides: { buzzer_pins: pins.buzzer_pins }, led: true },
    { name: 'led_pins_enabled false', overrides: { ...pins, led_pins_enabled: false }, led: true },
    { name: 'no buzzer_pins', overrides: { led_pins: pins.led_pins }, led: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const ledLine = 'LEDs pins "led_pins" are not defined. Notification will be DISABLED\n';
      const buzzerLine = 'Buzzer pins "buzzer_pins" are not defined. Notification will be DISABLED\n';
      const comm = await startComm({ config: await commConfig(c.overrides) });
      await comm.program.waitForOutput(c.led ? ledLine : buzzerLine);
      assert.strictEqual((await comm.program.stop('SIGTERM')).code, 0);
      const out = comm.program.output();
      assert.strictEqual(out.includes(ledLine), c.led, out);
      assert.strictEqual(out.includes(buzzerLine), !c.led, out);
      assert.strictEqual(out.includes('Could not initialize LED GPIO pins.'), !c.led, out);
    });
  }
});

test('a malformed pin list stops start-up with status 1', async () => {
  const dir = makeTempDir();
  const config = await commConfig({ led_pins: [{ name: 'status', gpio: 40 }] });
  fs.writeFileSync(path.join(dir, 'zk_comm.config.module.json'), JSON.stringify(config));
  const r = await runProgram(programPath('zk_comm'), [], { cwd: dir });
  assert.strictEqual(r.code, 1, r.output);
  assert.match(r.output, /"led_pins" entry 0 needs a text "name" and a "gpio" from 0 to 31/);
  assert.doesNotMatch(r.output, /GPIO pins\./);
});
