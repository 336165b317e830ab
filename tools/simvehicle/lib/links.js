'use strict';
// Transports of the simulator: a UDP output (like an autopilot's telemetry
// port: sends to a fixed target and answers every peer that talks to it), a
// serial device (a pty made with socat) and a TCP server (as simulators and
// MAVLink routers offer). All share the byte-level faults: frames split across
// datagrams or writes, garbage between frames, several frames per unit.

const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const tty = require('tty');
const { EventEmitter } = require('events');
const { FrameDecoder } = require('./framing');

const SERIAL_REOPEN_MS = 500;
// Bytes a TCP client may leave unread before further writes to it are dropped.
const TCP_CLIENT_BACKLOG = 1 << 20;

// Stray bytes for the garbage fault: never a MAVLink start marker, so a
// byte-wise parser resynchronises on the next real frame. The noise fault
// allows the markers too, as a noisy line would.
function garbageBytes(random, markers) {
  const len = 1 + Math.floor(random() * 12);
  const bytes = Buffer.alloc(len);
  for (let i = 0; i < len; i++) {
    let b = Math.floor(random() * 256);
    if (!markers && (b === 0xfd || b === 0xfe)) b = 0x55;
    bytes[i] = b;
  }
  return bytes;
}

class Link extends EventEmitter {
  constructor(name, faults, random) {
    super();
    this.name = name;
    this.faults = faults;
    this.random = random;
    this.pending = [];
    this.flushScheduled = false;
    this.units = 0;
    this.dropped = 0;
  }

  // Frames leave one by one, or grouped when the batch fault is set.
  transmit(frame) {
    const chunks = [];
    if (this.faults.garbage || this.faults.noise) chunks.push(garbageBytes(this.random, this.faults.noise));
    chunks.push(frame);
    const bytes = Buffer.concat(chunks);
    if (this.faults.batchFrames > 1) {
      this.pending.push(bytes);
      if (this.pending.length >= this.faults.batchFrames) this.flushBatch();
      else if (!this.flushScheduled) {
        this.flushScheduled = true;
        setTimeout(() => this.flushBatch(), 5);
      }
      return;
    }
    this.writeUnit(bytes);
  }

  flushBatch() {
    this.flushScheduled = false;
    if (this.pending.length === 0) return;
    const bytes = Buffer.concat(this.pending);
    this.pending = [];
    this.writeUnit(bytes);
  }

  // One transmission unit: a datagram for UDP, a write for serial. The split
  // fault cuts it into pieces written separately; the sweep cuts unit n in two
  // at byte 1 + n mod (length - 1), so units of one length are cut everywhere.
  writeUnit(bytes) {
    this.units += 1;
    if (this.faults.splitSweep && bytes.length >= 2) {
      const at = 1 + (this.units % (bytes.length - 1));
      this.writeRaw(bytes.subarray(0, at));
      this.writeRaw(bytes.subarray(at));
      return;
    }
    const parts = Math.max(1, this.faults.splitFrames | 0);
    if (parts === 1 || bytes.length < 2) {
      this.writeRaw(bytes);
      return;
    }
    const size = Math.ceil(bytes.length / parts);
    for (let at = 0; at < bytes.length; at += size) this.writeRaw(bytes.subarray(at, at + size));
  }
}

class UdpLink extends Link {
  constructor({ target, bind, faults, random }) {
    super(`udp:${target.address}:${target.port}`, faults, random);
    // Peers are told apart by address text, so the usual name is resolved here.
    this.target = { ...target, address: target.address === 'localhost' ? '127.0.0.1' : target.address };
    this.bind = bind;
    this.peers = new Map();
    this.decoders = new Map();
    this.sendErrors = new Map();
    this.socket = null;
  }

  start() {
    return new Promise((resolve, reject) => {
      const socket = dgram.createSocket('udp4');
      socket.once('error', reject);
      socket.on('message', (bytes, rinfo) => this.onDatagram(bytes, rinfo));
      socket.bind(this.bind.port, this.bind.address, () => {
        socket.removeListener('error', reject);
        socket.on('error', (err) => this.emit('warning', `udp: ${err.message}`));
        this.socket = socket;
        resolve();
      });
    });
  }

  address() {
    return this.socket ? this.socket.address() : null;
  }

  onDatagram(bytes, rinfo) {
    const key = `${rinfo.address}:${rinfo.port}`;
    this.peers.set(key, { address: rinfo.address, port: rinfo.port });
    let decoder = this.decoders.get(key);
    if (!decoder) {
      decoder = new FrameDecoder(
        (msg) => this.emit('message', msg, key),
        (err) => this.emit('warning', `decoding from ${key}: ${err.message}`),
      );
      this.decoders.set(key, decoder);
    }
    decoder.push(bytes);
  }

  destinations() {
    const all = new Map([[`${this.target.address}:${this.target.port}`, this.target]]);
    for (const [key, peer] of this.peers) all.set(key, peer);
    return [...all.values()];
  }

  writeRaw(bytes) {
    if (!this.socket) return;
    for (const dest of this.destinations()) {
      this.socket.send(bytes, dest.port, dest.address, (err) => {
        // A peer that cannot be reached fails every send; say so once.
        const key = `${dest.address}:${dest.port}`;
        const text = err ? err.message : '';
        if (text && text !== this.sendErrors.get(key)) this.emit('warning', `udp send to ${key}: ${text}`);
        this.sendErrors.set(key, text);
      });
    }
  }

  stop() {
    if (this.socket) this.socket.close();
    this.socket = null;
    for (const decoder of this.decoders.values()) decoder.end();
  }
}

// Serial device; when the device goes away (socat ended) it is reopened every
// half second until it comes back or the link is stopped.
class SerialLink extends Link {
  constructor({ path, faults, random }) {
    super(`serial:${path}`, faults, random);
    this.path = path;
    this.fd = null;
    this.input = null;
    this.output = null;
    this.decoder = null;
    this.stopped = false;
    this.reopenTimer = null;
  }

  start() {
    this.open();
    return Promise.resolve();
  }

  // Reading and writing use separate descriptors: the read stream owns its
  // own, and writes are non-blocking so a peer that stops reading makes the
  // line drop bytes instead of stalling the simulator.
  open() {
    if (this.stopped) return;
    let readFd;
    try {
      readFd = fs.openSync(this.path, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
      this.fd = fs.openSync(this.path, fs.constants.O_WRONLY | fs.constants.O_NOCTTY | fs.constants.O_NONBLOCK);
    } catch (err) {
      if (readFd !== undefined) fs.closeSync(readFd);
      this.scheduleReopen();
      return;
    }
    this.decoder = new FrameDecoder(
      (msg) => this.emit('message', msg, this.path),
      (err) => this.emit('warning', `decoding from ${this.path}: ${err.message}`),
    );
    if (tty.isatty(readFd)) {
      this.input = new tty.ReadStream(readFd);
      this.input.setRawMode(true);
    } else {
      this.input = fs.createReadStream(null, { fd: readFd });
    }
    this.input.on('data', (bytes) => this.decoder.push(bytes));
    this.input.on('error', () => this.close(true));
    this.input.on('end', () => this.close(true));
    this.emit('open', `serial ${this.path}`);
  }

  close(reopen) {
    if (this.fd === null) return;
    const fd = this.fd;
    this.fd = null;
    this.input.removeAllListeners();
    this.input.on('error', () => {});
    this.input.destroy();
    this.input = null;
    this.decoder.end();
    this.decoder = null;
    fs.closeSync(fd);
    this.emit('close', `serial ${this.path}`);
    if (reopen) this.scheduleReopen();
  }

  scheduleReopen() {
    if (this.stopped || this.reopenTimer) return;
    this.reopenTimer = setTimeout(() => {
      this.reopenTimer = null;
      this.open();
    }, SERIAL_REOPEN_MS);
  }

  writeRaw(bytes) {
    if (this.fd === null) return;
    try {
      // A full line takes part of a write at most: the rest is lost like a refused write.
      if (fs.writeSync(this.fd, bytes) < bytes.length) this.dropped += 1;
    } catch (err) {
      if (err.code === 'EAGAIN') this.dropped += 1;
      else this.close(true);
    }
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.reopenTimer);
    this.reopenTimer = null;
    this.close(false);
  }
}

// A TCP server on HOST:PORT: every client gets everything sent and may send.
// stopListening() closes the server and every connection, as a simulator that
// ended would; listen() brings it back on the same port.
class TcpServerLink extends Link {
  constructor({ listen, faults, random }) {
    super(`tcp:${listen.address}:${listen.port}`, faults, random);
    this.listenAt = listen;
    this.server = null;
    this.clients = new Set();
  }

  start() {
    return this.listen();
  }

  listen() {
    if (this.server) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const server = net.createServer((socket) => this.onClient(socket));
      server.once('error', reject);
      server.listen(this.listenAt.port, this.listenAt.address, () => {
        server.removeListener('error', reject);
        server.on('error', (err) => this.emit('warning', `tcp: ${err.message}`));
        this.server = server;
        // Port 0 picks one; listening again keeps it.
        this.listenAt = { ...this.listenAt, port: server.address().port };
        resolve();
      });
    });
  }

  address() {
    return this.server ? this.server.address() : null;
  }

  onClient(socket) {
    const peer = `${socket.remoteAddress}:${socket.remotePort}`;
    socket.setNoDelay(true);
    const decoder = new FrameDecoder(
      (msg) => this.emit('message', msg, peer),
      (err) => this.emit('warning', `decoding from ${peer}: ${err.message}`),
    );
    this.clients.add(socket);
    this.emit('open', `tcp client ${peer}`);
    socket.on('data', (bytes) => decoder.push(bytes));
    socket.on('error', () => {});
    socket.on('close', () => {
      this.clients.delete(socket);
      decoder.end();
      this.emit('close', `tcp client ${peer}`);
    });
  }

  writeRaw(bytes) {
    for (const socket of this.clients) {
      if (socket.writableLength > TCP_CLIENT_BACKLOG) this.dropped += 1;
      else socket.write(bytes);
    }
  }

  stopListening() {
    if (this.server) this.server.close();
    this.server = null;
    for (const socket of this.clients) socket.destroy();
  }

  stop() {
    this.stopListening();
  }
}

module.exports = { UdpLink, SerialLink, TcpServerLink };
