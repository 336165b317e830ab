'use strict';
// A ground station that keeps talking to a udp-server endpoint of zk_mavlink stays a station:
// real ground stations beat once a second, and one that was heard only when it came would be
// dropped every 10 s.

const { test } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const mavlink = require('node-mavlink');
const { freeUdpPort } = require('./lib/ports');
const { sleep } = require('./lib/process_env');
const { scaled } = require('./lib/program');
const { withFlight, REGISTRY } = require('./lib/flight_env');

const BY_NAME = Object.fromEntries(Object.values(REGISTRY).map((clazz) => [clazz.MSG_NAME, clazz]));
const AUTOPILOT = 1;
const SYSID = 250;
// Past the 10 s after which a silent station is forgotten.
const TALK_MS = 15000;

async function until(check, what, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await sleep(20);
  }
}

// A UDP ground station on loopback that sends to the endpoint's port and keeps every whole
// frame it receives: { sysid, name, data, time }.
class Station {
  constructor(port) {
    this.port = port;
    this.seq = 0;
    this.frames = [];
    this.splitter = new mavlink.MavLinkPacketSplitter();
    this.splitter.on('data', ({ buffer }) => {
      const protocol = buffer[0] === 0xfd ? new mavlink.MavLinkProtocolV2() : new mavlink.MavLinkProtocolV1();
      const header = protocol.header(buffer);
      const clazz = REGISTRY[header.msgid];
      this.frames.push({
        sysid: header.sysid,
        name: clazz ? clazz.MSG_NAME : String(header.msgid),
        data: clazz ? protocol.data(protocol.payload(buffer), clazz) : null,
        time: Date.now(),
      });
    });
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (bytes) => this.splitter.write(bytes));
  }

  async open() {
    await new Promise((resolve) => this.socket.bind(0, '127.0.0.1', resolve));
    return this.socket.address().port;
  }

  send(name, fields) {
    const message = Object.assign(new BY_NAME[name](), fields);
    this.socket.send(new mavlink.MavLinkProtocolV2(SYSID, 190).serialize(message, this.seq++ & 0xff), this.port, '127.0.0.1');
  }

  heartbeat() {
    this.send('HEARTBEAT', { type: 6, autopilot: 8, baseMode: 0, customMode: 0, systemStatus: 4 });
  }

  // The first frame named `name` after the first `since`, for which `check` holds.
  async waitFor(since, name, check, what) {
    const match = () => this.frames.slice(since).find((f) => f.name === name && check(f.data));
    await until(match, what, scaled(3000));
    return match();
  }

  close() {
    this.socket.close();
  }
}

test('a UDP station that beats once a second for 15 s is never forgotten: its telemetry has no gap and its answers keep coming', async () => {
  const port = await freeUdpPort();
  await withFlight({
    config: { mavlink_endpoints: [{ name: 'wifi', type: 'udp-server', ip: '127.0.0.1', port }] },
  }, async (f) => {
    const station = new Station(port);
    const own = await station.open();
    const address = `127\\.0\\.0\\.1:${own}`;
    let beats = 0;
    const timer = setInterval(() => {
      if (beats < TALK_MS / 1000) {
        station.heartbeat();
        beats += 1;
      }
    }, 1000);
    try {
      station.heartbeat();
      await until(() => station.frames.some((fr) => fr.sysid === AUTOPILOT), 'telemetry at the station', scaled(5000));
      const start = Date.now();

      // Every 2 s a parameter read and a command, each answered to this station.
      for (let round = 0; Date.now() - start < TALK_MS; round += 1) {
        const since = station.frames.length;
        station.send('PARAM_REQUEST_READ', { targetSystem: AUTOPILOT, targetComponent: 1, paramId: 'SYSID_MYGCS', paramIndex: -1 });
        await station.waitFor(since, 'PARAM_VALUE', (d) => d.paramId === 'SYSID_MYGCS', `the parameter of round ${round}`);
        station.send('COMMAND_LONG', {
          targetSystem: AUTOPILOT, targetComponent: 1, command: 512, confirmation: 0, _param1: 148, _param2: 0, _param3: 0, _param4: 0, _param5: 0, _param6: 0, _param7: 0,
        });
        await station.waitFor(since, 'COMMAND_ACK', (d) => d.command === 512 && d.targetSystem === SYSID, `the command's answer of round ${round}`);
        await sleep(Math.max(0, start + (round + 1) * 2000 - Date.now()));
      }
      const end = Date.now();

      const output = f.program.output();
      assert.doesNotMatch(output, new RegExp(`station ${address} forgotten`), 'the station forgotten while it talked');
      assert.strictEqual(output.split(new RegExp(`Endpoint "wifi": station ${address} heard`)).length, 2, 'heard once, as it came');
      const times = station.frames.filter((fr) => fr.sysid === AUTOPILOT && fr.time >= start).map((fr) => fr.time);
      const gaps = times.map((t, i) => (i === 0 ? t - start : t - times[i - 1]));
      gaps.push(end - times[times.length - 1]);
      assert.ok(Math.max(...gaps) < scaled(2000), `the longest gap in the station's telemetry: ${Math.max(...gaps)} ms over ${times.length} frames`);
    } finally {
      clearInterval(timer);
      station.close();
    }
  });
});
