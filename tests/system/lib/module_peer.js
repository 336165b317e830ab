'use strict';
// A local module as zk_comm sees it: a UDP socket that sends inter-module datagrams and keeps
// what it receives.

const dgram = require('node:dgram');
const { freeUdpPort } = require('./ports');



// A received datagram: its bytes, the JSON part (null when not JSON) and the payload after the
// first zero byte (null when there is none).
function decode(buffer) {
  const zero = buffer.indexOf(0);
  const text = buffer.subarray(0, zero < 0 ? buffer.length : zero).toString('utf8');
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { buffer, text, json, payload: zero < 0 ? null : buffer.subarray(zero + 1) };
}

class ModulePeer {
  // `target`: {host, port} of the communicator.
  constructor(target) {
    this.target = target;
    this.received = [];
    this.waiters = [];
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (buffer) => {
      const message = decode(buffer);
      this.received.push(message);
      this.waiters = this.waiters.filter((w) => {
        if (!w.predicate(message)) return true;
        w.resolve(message);
        return false;
      });
    });
  }

  bind(port = 0) {
    return new Promise((resolve) => this.socket.bind(port, '127.0.0.1', () => resolve(this.socket.address().port)));
  }

  get port() { return this.socket.address().port; }

  // Sends a Buffer as it is, an object as its JSON text.
  send(data) {
    const buffer = Buffer.isBuffer(data) ? data : Buffer.from(typeof data === 'string' ? data : JSON.stringify(data));
    return new Promise((resolve, reject) => {
      this.socket.send(buffer, this.target.port, this.target.host, (e) => (e ? reject(e) : resolve()));
    });
  }

  // JSON text, a zero byte and the payload.
  sendBinary(object, payload) {
    return this.send(Buffer.concat([Buffer.from(JSON.stringify(object)), Buffer.from([0]), Buffer.from(payload)]));
  }

  // A module's 9100; `record` holds the ID record's keys ("a", "b", "c", ...).
  sendId(record) {
    return this.send({ ty: 'uv', mt: 9100, ms: record });
  }

  // Sends the 9100 with "z" true every 200 ms, as a starting module does, until the
  // communicator answers with its own 9100; resolves with that answer.
  async register(record, timeoutMs = 10000) {
    const answer = this.waitFor((m) => m.json && m.json.mt === 9100, timeoutMs);
    const timer = setInterval(() => this.sendId({ ...record, z: true }).catch(() => {}), 200);
    this.sendId({ ...record, z: true }).catch(() => {});
    try {
      return await answer;
    } finally {
      clearInterval(timer);
    }
  }

  // The first message received from now on (or already received, with `includeOld`) that
  // satisfies `predicate`.
  waitFor(predicate = () => true, timeoutMs = 5000, includeOld = false) {
    if (includeOld) {
      const old = this.received.find(predicate);
      if (old) return Promise.resolve(old);
    }
    return new Promise((resolve, reject) => {
      const w = { predicate };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no matching datagram within ${timeoutMs} ms on port ${this.port}`));
      }, timeoutMs);
      w.resolve = (m) => { clearTimeout(timer); resolve(m); };
      this.waiters.push(w);
    });
  }

  // The messages received during the next `ms` milliseconds that satisfy `predicate`.
  async collect(ms, predicate = () => true) {
    const start = this.received.length;
    await new Promise((r) => setTimeout(r, ms));
    return this.received.slice(start).filter(predicate);
  }

  close() {
    return new Promise((resolve) => this.socket.close(resolve));
  }
}

// zk_mavlink's configuration for a communicator on `communicatorPort` and an autopilot over UDP
// on a free port, with `overrides` on top (a key set to undefined is left out).
async function flightModuleConfig(communicatorPort, overrides = {}) {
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

module.exports = { ModulePeer, freeUdpPort, flightModuleConfig, decode };
