'use strict';
// zk_mavlink end to end where a fault would move, stop or mislead the vehicle: the development
// cloud with a ground station, zk_comm, zk_mavlink and the simulated autopilot.

const { describe, test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { connectParty } = require('../../tools/devcloud/devcloud');
const { SimVehicle } = require('../../tools/simvehicle/simvehicle');
const { sleep } = require('./lib/cloud_env');
const { commConfig, startComm } = require('./lib/comm');
const { withFlight } = require('./lib/flight_env');
const { WPL } = require('./lib/mission_files');
const { flightModuleConfig } = require('./lib/module_peer');
const { Program, programPath, makeTempDir, runProgram } = require('./lib/program');

const GUIDED = 9;
const AUTO = 5;
const ARDUCOPTER_RTL = 6;
const channels = (enabled) => ({
  rc_channel_enabled: enabled,
  rc_channel_reverse: Array(18).fill(0),
  rc_channel_limits_max: Array(18).fill(2000),
  rc_channel_limits_min: Array(18).fill(1000),
  rc_smart_channels: { active: false },
});

// Metres between two points, near enough for a few hundred metres.
const metresBetween = (a, b) => Math.hypot((a.lat - b.lat) * 111320, (a.lon - b.lon) * 111320 * Math.cos((a.lat * Math.PI) / 180));

// Another unit of the same group with its own zk_comm, zk_mavlink (the example configuration's
// keys: no event channels) and simulated autopilot. `stop()` ends all three.
async function startSecondUnit(f) {
  f.cloud.accounts.set('unit2@test', { acc: 'unit2@test', pwd: 'unit2-secret', group: '1', per: 'D2' });
  const comm = await startComm({
    config: await commConfig({
      unitID: 'unit-two', auth_ip: '127.0.0.1', auth_port: f.cloud.authPort, userName: 'unit2@test',
      accessCode: 'unit2-secret', root_certificate_path: f.certs.ca,
    }),
  });
  const partyId = comm.program.output().match(/party_id (\d+)/)[1];
  assert.notStrictEqual(partyId, f.partyId, 'the second unit has a party id of its own');
  const config = await flightModuleConfig(comm.target.port);
  const dir = makeTempDir('zk-fcb-two-');
  fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(config));
  const sim = new SimVehicle({ udpTarget: `127.0.0.1:${config.fcb_connection_uri.port}`, udpBind: '127.0.0.1:0', readyAfterMs: 0 });
  await sim.start();
  const program = new Program(programPath('zk_mavlink'), [], { cwd: dir });
  const stop = async () => {
    await program.stop('SIGKILL');
    await sim.stop();
    await comm.program.stop('SIGTERM', 20000);
  };
  return { partyId, sim, program, stop };
}

describe('flight safety', { concurrency: true }, () => {
  test('an altitude change after a guided take-off climbs where the vehicle is', async () => {
    await withFlight({}, async (f) => {
      f.toUnit(1010, { F: GUIDED });
      await f.waitUnit(1004, (ms) => ms.FM === GUIDED, 'GUIDED in the unit ID');
      f.toUnit(1030, { A: true });
      await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
      f.toUnit(1031, { a: 10 });
      await f.cloud.waitFor(() => f.sim.state().relativeAltitude > 9.5, 30000, 'the take-off to 10 m');
      const start = f.sim.state();

      f.toUnit(1031, { a: 20 });
      const { data } = await f.sim.waitForMessage('MISSION_ITEM', (d) => d.current === 2, 10000);
      assert.ok(metresBetween({ lat: data.x, lon: data.y }, start) < 2, `guided point ${data.x}, ${data.y}`);
      assert.strictEqual(data.z, 20);
      await f.cloud.waitFor(() => f.sim.state().relativeAltitude > 19.5, 30000, 'the climb to 20 m');
      assert.ok(metresBetween(f.sim.state(), start) < 5, 'the vehicle stayed where it was');
    });
  });

  test('guided sticks without smart channels: a disabled or undriven channel moves nothing', async () => {
    // Throttle (channel 3) may not be driven.
    const enabled = Array(18).fill(1);
    enabled[2] = 0;
    await withFlight({ config: { rc_channels: channels(enabled) } }, async (f) => {
      f.toUnit(1010, { F: GUIDED });
      await f.waitUnit(1004, (ms) => ms.FM === GUIDED, 'GUIDED in the unit ID');
      f.toUnit(1047, { b: 8 });
      await f.waitUnit(1008, (ms) => ms.DS === 'RX Joystick Guided Mode', 'the guided joystick notice');
      f.toUnit(1052, { R: 500, T: 500, A: 500, E: 1000 });
      const { data } = await f.sim.waitForMessage('SET_POSITION_TARGET_LOCAL_NED', () => true, 10000);
      assert.deepStrictEqual([data.vx, data.vy, data.vz, data.yawRate], [5, 0, 0, 0]);
    });
  });

  test('a fence needs the mission permission and no lock-out to switch the vehicle to its recovery mode', async () => {
    await withFlight({ config: { rc_block_channel: 8 } }, async (f) => {
      f.cloud.accounts.set('pilot@test', { acc: 'pilot@test', pwd: 'pilot-secret', group: '1', per: 'G3', gcs: true, p: 0x200 });
      const pilot = await connectParty({ authPort: f.cloud.authPort, acc: 'pilot@test', pwd: 'pilot-secret', partyId: 'pilot-1', ca: fs.readFileSync(f.certs.ca) });
      try {
        const here = f.sim.state();
        const around = (name) => ({ t: 3, n: name, o: 1, a: 2, r: 100, 0: { a: here.lat, g: here.lon } });
        // Messages are handled in order, so the answer to the status query comes after the fence.
        const attached = async (name) => {
          f.toUnit(1005, { C: 1029, fn: name });
          const status = await f.waitUnit(1029, (ms, m) => ms.n === name && m.json.tg === 'gcs-1', `the status of ${name}`);
          return status.json.ms.a;
        };

        // Flight control but no mission permission.
        pilot.send({ ty: 'i', tg: f.partyId, mt: 1024, ms: around('pilot-fence') });
        assert.strictEqual(await attached('pilot-fence'), false);

        // Locked out: not even a full-control station sets a fence.
        f.writeConfig({ rc_block_channel: 8, read_only_mode: true });
        await sleep(2500);
        f.toUnit(1024, around('locked-fence'));
        assert.strictEqual(await attached('locked-fence'), false);

        f.writeConfig({ rc_block_channel: 8 });
        await f.waitUnit(1008, (ms) => ms.DS === 'GCS is in Control.', 'the end of the lock-out', 10000);
        f.toUnit(1024, around('gcs-fence'));
        await f.waitUnit(1008, (ms) => ms.DS === 'violate fence gcs-fence', 'the violation of the permitted fence');
        await f.cloud.waitFor(() => f.modeRequests(ARDUCOPTER_RTL).length === 1, 5000, 'RTL at the autopilot');
        assert.deepStrictEqual(f.unitMessages(1008, (ms) => /^violate fence/.test(ms.DS)).map((m) => m.json.ms.DS), ['violate fence gcs-fence']);
      } finally {
        pilot.close();
      }
    });
  });

  test('mission sync events: an undriven output is never one, and a unit without event channels takes no part', async () => {
    await withFlight({ config: { event_fire_channel: 13, event_wait_channel: 12 } }, async (f) => {
      // This unit waits on channel 12 (undriven) in AUTO with a mission of four items.
      f.toUnit(1046, { a: WPL });
      await f.waitUnit(1008, (ms) => ms.DS === 'mission saved successfully', 'the saved mission');
      f.toUnit(1010, { F: AUTO });
      await f.waitUnit(1004, (ms) => ms.FM === AUTO, 'AUTO in the unit ID');

      // A second unit of the group starts with the example configuration.
      const other = await startSecondUnit(f);
      try {
        await f.gcs.waitFor((m) => m.json && m.json.sd === other.partyId && m.json.mt === 1004 && m.json.ms.VT > 0, 20000, 'the second unit with its autopilot');
        const servoStream = (sim) => sim.sentCounts.SERVO_OUTPUT_RAW || 0;
        const after = servoStream(other.sim) + 15;
        await f.cloud.waitFor(() => servoStream(other.sim) >= after && servoStream(f.sim) >= 15, 20000, 'servo outputs read by both units');
        f.toUnit(1061, { a: 0 });
        f.toUnit(1005, { C: 1029, fn: 'marker' });
        await f.waitUnit(1029, (ms) => ms.n === 'marker', 'the answer after the event 0');
        assert.deepStrictEqual(f.received('MISSION_SET_CURRENT'), [], 'the mission did not move');
        const events = f.gcs.messages.filter((m) => m.json && m.json.mt === 1061);
        assert.deepStrictEqual(events.map((m) => m.json), [], 'no unit announced an event');

        // A real event still moves the waiting unit on: last reached item 0 + 3.
        f.toUnit(6001, { n: 12, v: 1700 });
        await f.waitUnit(1008, (ms) => ms.DS === 'Wait Event:1700', 'the awaited event');
        f.toUnit(1061, { a: 1700 });
        const moved = await f.sim.waitForMessage('MISSION_SET_CURRENT', () => true, 10000);
        assert.strictEqual(moved.data.seq, 3);
      } finally {
        await other.stop();
      }
    });
  });

  test('gimbals, cameras, onboard computers, other stations and vehicles on the link: commands reach the autopilot and only its heartbeat is the vehicle', async () => {
    await withFlight({}, async (f) => {
      const others = [
        { sysid: 1, compid: 154, type: 26, autopilot: 8 },
        { sysid: 1, compid: 100, type: 30, autopilot: 8 },
        { sysid: 1, compid: 191, type: 18, autopilot: 8 },
        { sysid: 254, compid: 190, type: 6, autopilot: 8 },
        // Another vehicle behind the same router, armed and flying.
        { sysid: 2, compid: 1, type: 2, autopilot: 3, baseMode: 128 + 1 },
      ];
      let rounds = 0;
      const chatter = setInterval(() => {
        for (const o of others) {
          const heartbeat = { type: o.type, autopilot: o.autopilot, baseMode: o.baseMode || 0, customMode: 3, systemStatus: 4, mavlinkVersion: 3 };
          f.sim.sendMessage('HEARTBEAT', heartbeat, { sysid: o.sysid, compid: o.compid });
        }
        rounds += 1;
      }, 200);
      const afterRounds = async (count, what) => {
        const until = rounds + count;
        await f.cloud.waitFor(() => rounds >= until, 10000, what);
      };
      try {
        await afterRounds(5, 'the other components heard');
        const ids = () => f.unitMessages(1004).map((m) => m.json.ms);
        // The others all report AUTO (custom mode 3).
        assert.ok(ids().every((ms) => ms.AR !== true && ms.FL !== true && ms.FM !== 5), JSON.stringify(ids()));

        f.toUnit(1010, { F: GUIDED });
        await f.waitUnit(1004, (ms) => ms.FM === GUIDED, 'GUIDED in the unit ID');
        f.toUnit(1030, { A: true });
        const armed = await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
        const commands = f.received('COMMAND_LONG', (d) => d.command === 176 || d.command === 400);
        assert.deepStrictEqual(commands.map((r) => [r.data.command, r.data.targetSystem, r.data.targetComponent]), [[176, 1, 1], [400, 1, 1]]);
        await afterRounds(5, 'more of the other components');
        const since = f.unitMessages(1004).slice(f.unitMessages(1004).indexOf(armed)).map((m) => m.json.ms);
        assert.ok(since.every((ms) => ms.AR === true && ms.FL !== true && ms.FM === GUIDED), JSON.stringify(since));

        // The autopilot falls silent while the others go on: the link is down.
        f.sim.stopHeartbeats();
        await f.waitUnitAfter(f.unitMessages(1004).length, 1004, (ms) => ms.TP === 0, 'the lost autopilot in the unit ID', 20000);
      } finally {
        clearInterval(chatter);
      }
    });
  });

  test('an upload whose clear the autopilot refuses ends with one notice and the flown mission kept', async () => {
    await withFlight({}, async (f) => {
      f.toUnit(1046, { a: WPL });
      await f.waitUnit(1008, (ms) => ms.DS === 'mission saved successfully', 'the first mission saved');
      f.toUnit(1010, { F: GUIDED });
      await f.waitUnit(1004, (ms) => ms.FM === GUIDED, 'GUIDED in the unit ID');
      f.toUnit(1030, { A: true });
      await f.waitUnit(1004, (ms) => ms.AR === true, 'armed in the unit ID');
      f.toUnit(1031, { a: 10 });
      await f.waitUnit(1004, (ms) => ms.FL === true, 'flying in the unit ID', 20000);
      f.toUnit(1010, { F: AUTO });
      await f.waitUnit(1004, (ms) => ms.FM === AUTO, 'AUTO in the unit ID: the mission is flown');
      const flown = f.sim.missionItems();

      const before = f.unitMessages(1008).length;
      const counts = f.received('MISSION_COUNT').length;
      const other = WPL.replace('47.2601\t11.3972\t40', '47.2611\t11.3982\t60');
      f.toUnit(1046, { a: other });
      const refusal = 'Generic error / not accepting mission commands at all right now.';
      await f.waitUnitAfter(before, 1008, (ms) => ms.DS === refusal, 'the refusal');
      // Messages are handled in order: the upload would have begun before this answer.
      f.toUnit(1005, { C: 1029, fn: 'marker' });
      await f.waitUnit(1029, (ms) => ms.n === 'marker', 'the answer after the upload');
      assert.strictEqual(f.received('MISSION_COUNT').length, counts, 'no upload after the refused clear');
      const notices = f.unitMessages(1008).slice(before).map((m) => m.json.ms.DS);
      assert.deepStrictEqual(notices.filter((t) => t === refusal || t === 'mission saved successfully'), [refusal]);
      assert.deepStrictEqual(f.sim.missionItems(), flown);
    });
  });

  test('an unanswered mission clear is sent again; after the last try the upload ends with one notice', async () => {
    await withFlight({}, async (f) => {
      const clears = () => f.received('MISSION_CLEAR_ALL').length;
      const saved = f.notices('mission saved successfully').length;
      f.sim.setFaults({ unansweredClears: 2 });
      f.toUnit(1046, { a: WPL });
      await f.gcs.waitFor(() => f.notices('mission saved successfully').length > saved, 15000, 'the mission saved after two resends');
      assert.strictEqual(clears(), 3);
      const kept = f.sim.missionItems();
      assert.ok(kept.length > 0);

      const before = { clears: clears(), counts: f.received('MISSION_COUNT').length, notices: f.unitMessages(1008).length };
      f.sim.setFaults({ unansweredClears: 100 });
      f.toUnit(1046, { a: WPL.replace('47.2601\t11.3972\t40', '47.2611\t11.3982\t60') });
      const notice = 'Mission upload ended: the autopilot did not answer the clear.';
      await f.waitUnitAfter(before.notices, 1008, (ms) => ms.DS === notice, 'the notice', 15000);
      await sleep(2000);
      assert.strictEqual(clears() - before.clears, 5, 'five tries');
      assert.strictEqual(f.received('MISSION_COUNT').length, before.counts, 'no upload');
      assert.deepStrictEqual(f.unitMessages(1008).slice(before.notices).map((m) => m.json.ms.DS), [notice]);
      assert.deepStrictEqual(f.sim.missionItems(), kept);
    });
  });

  test('mistyped safety settings stop the start with the configuration error; on a re-read the last good ones stay', async () => {
    const cases = [
      [{ rc_block_channel: '7' }, /Configuration error in zk_mavlink\.config\.module\.json: "rc_block_channel" must be a receiver channel number/],
      [{ rc_block_channel: 7.5 }, /"rc_block_channel" must be a receiver channel number/],
      [{ read_only_mode: 'true' }, /"read_only_mode" must be true or false/],
      [{ rc_channels: { rc_channel_enabled: [1], rc_channel_reverse: [0], rc_channel_limits_max: [1900.5], rc_channel_limits_min: [1100] } },
        /"rc_channels"\."rc_channel_limits_max" must hold integers/],
    ];
    for (const [overrides, pattern] of cases) {
      const dir = makeTempDir('zk-fcb-mistyped-');
      fs.writeFileSync(path.join(dir, 'zk_mavlink.config.module.json'), JSON.stringify(await flightModuleConfig(9, { logger_enabled: false, ...overrides })));
      const result = await runProgram(programPath('zk_mavlink'), [], { cwd: dir });
      assert.strictEqual(result.code, 1, result.output);
      assert.match(result.stdout, pattern);
    }

    const rc = {
      rc_channel_enabled: Array(18).fill(1),
      rc_channel_reverse: Array(18).fill(0),
      rc_channel_limits_max: Array(18).fill(1900),
      rc_channel_limits_min: Array(18).fill(1100),
    };
    await withFlight({ config: { rc_channels: rc, rc_block_channel: 1 } }, async (f) => {
      await f.parametersLoaded();
      // The channel written as 1.0, as an editor that keeps numbers as floats writes it.
      const file = path.join(f.dir, 'zk_mavlink.config.module.json');
      fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('"rc_block_channel": 1', '"rc_block_channel": 1.0'));
      await f.program.waitForOutput(/"rc_block_channel" must be a receiver channel number \(1-18\), or -1; keeping the last settings/, 5000);
      // The lock-out switch still works: full roll drives the receiver's channel 1 above 1800.
      f.toUnit(1047, { b: 4 });
      await f.waitUnit(1004, (ms) => ms.C === 4, 'joystick in the unit ID');
      const sticks = setInterval(() => f.toUnit(1052, { R: 500, T: 500, A: 0, E: 500 }), 200);
      try {
        await f.waitUnit(1008, (ms) => ms.DS === 'GCS is Blocked.', 'the block notice', 10000);
      } finally {
        clearInterval(sticks);
      }
      const warnings = f.program.output().split('\n').filter((line) => line.includes('keeping the last settings'));
      assert.strictEqual(warnings.length, 1, 'one warning, not one a second');
    });
  });
});
