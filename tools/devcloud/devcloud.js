'use strict';
// Development cloud: the authentication endpoint and the communication server that zk_comm
// logs in to and talks to, for tests and for running the system on one machine.
//
//   node tools/devcloud/devcloud.js --config tools/devcloud/devcloud.example.json
//
// Also importable: const { DevCloud, makeCerts, connectParty } = require('tools/devcloud/devcloud');

const https = require('https');
const net = require('net');
const dgram = require('dgram');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const { EventEmitter } = require('events');
const { WebSocketServer, WebSocket } = require('ws');
const mavlink = require('node-mavlink');

const LOGIN_PATH = '/agent/al/';
const LOGIN_FIELDS = ['acc', 'pwd', 'gr', 'app', 'ver', 'ex', 'at'];
const SYS = '_SYS_';
const GCS = '_GCS_';
const MT = { PING: 9005, LOAD_TASKS: 9001, CONNECTION_STATUS: 9007, UDP_PROXY: 9008 };
// Task types a ground station sends to units that the server keeps for later requests.
const SAVED_TASK_TYPES = new Set([1024, 1046]);
const MAVLINK_BATCH = 6502;
// Chunks of a log download: forwarded like any other type, but kept in the records without
// their bytes, so that a long download does not fill the server's memory.
const LOG_CHUNK = 1084;

// The ground-station page: the only files the page server hands out.
const GCS_DIR = path.join(__dirname, 'gcs');
const GCS_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/gcs.js': ['gcs.js', 'text/javascript; charset=utf-8'],
  '/link.js': ['link.js', 'text/javascript; charset=utf-8'],
  '/map.js': ['map.js', 'text/javascript; charset=utf-8'],
  '/station.js': ['station.js', 'text/javascript; charset=utf-8'],
  '/logs.js': ['logs.js', 'text/javascript; charset=utf-8'],
  '/logs_panel.js': ['logs_panel.js', 'text/javascript; charset=utf-8'],
  '/gcs.css': ['gcs.css', 'text/css; charset=utf-8'],
  '/sha256.js': ['sha256.js', 'text/javascript; charset=utf-8'],
};
const GCS_LOGIN_PATH = '/login';
const GCS_SOCKET_PATH = '/ws';
const MAX_FORM_BYTES = 4096;

const MAVLINK_REGISTRY = {
  ...mavlink.minimal.REGISTRY,
  ...mavlink.common.REGISTRY,
  ...mavlink.ardupilotmega.REGISTRY,
};
const MAVLINK_V1 = new mavlink.MavLinkProtocolV1();
const MAVLINK_V2 = new mavlink.MavLinkProtocolV2();

// Makes a CA and a server certificate for 127.0.0.1, localhost and `addresses` in `dir`.
function makeCerts(dir, addresses = []) {
  execFileSync(path.join(__dirname, 'make-certs.sh'), [dir, ...addresses], { stdio: 'ignore' });
  return {
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'server.pem'),
    key: path.join(dir, 'server.key'),
  };
}

// One received frame: the envelope and, for a binary frame, the payload after the zero byte.
function decodeFrame(data, isBinary) {
  const raw = Buffer.from(data);
  let text = raw;
  let payload = null;
  if (isBinary) {
    const zero = raw.indexOf(0);
    text = zero < 0 ? raw : raw.subarray(0, zero);
    payload = zero < 0 ? Buffer.alloc(0) : raw.subarray(zero + 1);
  }
  let json = null;
  try {
    json = JSON.parse(text.toString('utf8'));
  } catch {
    json = null;
  }
  return { kind: isBinary ? 'binary' : 'text', raw, json, payload };
}

// A frame as the records keep it: a log chunk with its length instead of its bytes.
function recorded(frame) {
  if (!frame.json || frame.json.mt !== LOG_CHUNK) return frame;
  return { kind: frame.kind, json: frame.json, length: frame.raw.length, raw: null, payload: null };
}

function encodeFrame(envelope, payload) {
  const text = JSON.stringify(envelope);
  if (!payload) return { data: text, binary: false };
  return { data: Buffer.concat([Buffer.from(text), Buffer.from([0]), payload]), binary: true };
}

// MAVLink frames of a telemetry batch as plain objects: {id, name, sysid, compid, ...fields}.
// Bytes that are no whole frame with a good checksum are skipped.
function decodeMavlink(bytes) {
  const messages = [];
  let at = 0;
  while (at < bytes.length) {
    const stx = bytes[at];
    if ((stx !== 0xfe && stx !== 0xfd) || at + 2 > bytes.length) {
      at += 1;
      continue;
    }
    const v2 = stx === 0xfd;
    const len = bytes[at + 1];
    const header = v2 ? 10 : 6;
    const signed = v2 && at + 2 < bytes.length && (bytes[at + 2] & 1) === 1;
    const total = header + len + 2 + (signed ? 13 : 0);
    // A stray start byte may claim more than is left: look for a frame after it.
    const frame = at + total <= bytes.length ? bytes.subarray(at, at + total) : null;
    const id = frame ? (v2 ? frame.readUIntLE(7, 3) : frame[5]) : -1;
    const clazz = MAVLINK_REGISTRY[id];
    const crcEnd = header + len;
    if (!frame || !clazz || mavlink.x25crc(frame.subarray(0, crcEnd + 2), 1, 2, clazz.MAGIC_NUMBER) !== frame.readUInt16LE(crcEnd)) {
      at += 1;
      continue;
    }
    const data = (v2 ? MAVLINK_V2 : MAVLINK_V1).data(Buffer.from(frame.subarray(header, crcEnd)), clazz);
    const message = { id, name: clazz.MSG_NAME, sysid: frame[v2 ? 5 : 3], compid: frame[v2 ? 6 : 4] };
    for (const field of clazz.FIELDS) {
      const value = data[field.name];
      message[field.name] = typeof value === 'bigint' ? Number(value) : value;
    }
    messages.push(message);
    at += total;
  }
  return messages;
}

function readForm(req, limit) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        req.destroy();
        resolve(null);
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Object.fromEntries(new URLSearchParams(Buffer.concat(chunks).toString('utf8')))));
  });
}

class DevCloud extends EventEmitter {
  // options: host, authPort, commPort (0 = any free port), advertiseHost (the "cs"."g" of the
  // login reply), cert, key (PEM file paths), accounts: [{acc, pwd, group, per, gcs, p}],
  // gcsPort (the ground-station page over HTTPS; none when undefined, 0 = any free port),
  // relayHost (the address UDP relays bind and name; 127.0.0.1 by default).
  constructor(options) {
    super();
    this.host = options.host || '127.0.0.1';
    this.relayHost = options.relayHost || '127.0.0.1';
    this.advertiseHost = options.advertiseHost || this.host;
    this.authPortWanted = options.authPort || 0;
    this.commPortWanted = options.commPort || 0;
    this.gcsPortWanted = options.gcsPort;
    this.tls = { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) };
    this.accounts = new Map((options.accounts || []).map((a) => [a.acc, a]));
    this.verbose = Boolean(options.verbose);

    this.keys = new Map();
    this.parties = new Map();
    this.logins = [];
    this.savedTasks = new Map();
    this.pending = new Set();
    this.loginSockets = new Set();
    // Raw TCP sockets of the communication port by the client's port, so a test can write
    // beneath TLS.
    this.tcpByPort = new Map();

    this.silent = false;
    this.refuseNext = false;
    this.withholdNext = false;
    this.handshakeDelayMs = 0;
    this.heldHandshakes = 0;
    this.authMode = 'normal';
  }

  async start() {
    this.authServer = https.createServer(this.tls, (req, res) => this.onLogin(req, res));
    this.commHttps = https.createServer(this.tls, (req, res) => {
      res.writeHead(426);
      res.end();
    });
    this.wss = new WebSocketServer({ noServer: true });
    this.commHttps.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    // The communication port is plain TCP first, so a test can hold the TLS handshake back.
    this.commTcp = net.createServer((socket) => this.onTcpConnection(socket));
    this.authServer.on('connection', (s) => {
      this.track(s);
      this.loginSockets.add(s);
      s.on('close', () => this.loginSockets.delete(s));
    });

    await listen(this.authServer, this.authPortWanted, this.host);
    await listen(this.commTcp, this.commPortWanted, this.host);
    this.authPort = this.authServer.address().port;
    this.commPort = this.commTcp.address().port;
    if (this.gcsPortWanted !== undefined) {
      this.gcsServer = https.createServer(this.tls, (req, res) => this.onGcsRequest(req, res));
      this.gcsServer.on('upgrade', (req, socket, head) => this.onGcsUpgrade(req, socket, head));
      this.gcsServer.on('connection', (s) => this.track(s));
      await listen(this.gcsServer, this.gcsPortWanted, this.host);
      this.gcsPort = this.gcsServer.address().port;
    }
    return { authPort: this.authPort, commPort: this.commPort, gcsPort: this.gcsPort };
  }

  async stop() {
    for (const party of this.parties.values()) this.closeRelay(party);
    for (const socket of this.pending) socket.destroy();
    for (const client of this.wss.clients) client.terminate();
    await Promise.all([close(this.authServer), close(this.commTcp), close(this.commHttps), close(this.gcsServer)]);
  }

  // --- test controls -------------------------------------------------------------------

  // While silent the server sends nothing to anybody (no ping answers, no routing). With
  // `reading` false it also stops reading the connections it has, as a hung server does, so
  // their senders' TCP windows fill.
  goSilent(on = true, { reading = true } = {}) {
    this.silent = on;
    for (const party of this.parties.values()) {
      if (on && !reading) party.tls.pause();
      else party.tls.resume();
    }
  }

  // Stops (or resumes) reading one party's connection while still sending to it, as an
  // uplink that no longer drains does: the party's TCP window fills.
  stopReading(partyId, on = true) {
    for (const party of this.parties.values()) {
      if (party.id !== partyId) continue;
      if (on) party.tls.pause();
      else party.tls.resume();
    }
  }

  // Drops one party's connection (or every one) without a close frame.
  dropConnection(partyId) {
    for (const party of this.parties.values()) {
      if (partyId === undefined || party.id === partyId) party.ws.terminate();
    }
  }

  // Cuts a party's connection in the middle of a message, then closes the TCP socket without
  // a TLS or WebSocket close. 'frame': the first half of a WebSocket text frame carrying
  // `envelope`; 'record': the start of a TLS record. Resolves once the socket is closed.
  dropMidMessage(partyId, where, envelope = { ty: 'i', sd: GCS, tg: partyId, mt: 0, ms: {} }) {
    const party = this.parties.get(partyId);
    if (!party || !party.tcp) return Promise.resolve(false);
    const tcp = party.tcp;
    const closed = new Promise((resolve) => tcp.once('close', () => resolve(true)));
    const cut = () => {
      tcp.end();
      setTimeout(() => tcp.destroy(), 200);
    };
    if (where === 'record') {
      // Application data record announcing 256 bytes, of which 40 arrive.
      tcp.write(Buffer.concat([Buffer.from([0x17, 0x03, 0x03, 0x01, 0x00]), crypto.randomBytes(40)]), cut);
    } else {
      const payload = Buffer.from(JSON.stringify(envelope));
      const header = payload.length < 126
        ? Buffer.from([0x81, payload.length])
        : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
      const half = Buffer.concat([header, payload.subarray(0, Math.floor(payload.length / 2))]);
      party.tls.write(half, () => setImmediate(cut));
    }
    return closed;
  }

  // Closes the login port, so logins are refused at TCP, or opens it again on the same port.
  async setLoginAvailable(on) {
    if (!on) {
      const closed = close(this.authServer);
      for (const socket of this.loginSockets) socket.destroy();
      await closed;
    } else if (!this.authServer.listening) {
      await listen(this.authServer, this.authPort, this.host);
    }
  }

  refuseNext9007() {
    this.refuseNext = true;
  }

  // The next connection gets no 9007 at all.
  withholdNext9007() {
    this.withholdNext = true;
  }

  // Holds the TLS handshake of new connections back for `ms` (Infinity: for ever).
  delayHandshake(ms) {
    this.handshakeDelayMs = ms;
  }

  // 'normal', 'unreadable' (a reply that is not JSON), 'hang' (never answers),
  // 'incomplete' (accepted, but without "cs").
  setAuthMode(mode) {
    this.authMode = mode;
  }

  party(partyId) {
    return this.parties.get(partyId);
  }

  // Frames a party sent to the server, and frames the server sent to it.
  received(partyId) {
    const party = this.parties.get(partyId);
    return party ? party.received : [];
  }

  sent(partyId) {
    const party = this.parties.get(partyId);
    return party ? party.sent : [];
  }

  // Resolves with the first value `check()` returns that is not undefined/false.
  waitFor(check, timeoutMs = 10000, what = 'condition') {
    return waitUntil(check, timeoutMs, what);
  }

  // --- authentication ------------------------------------------------------------------

  onLogin(req, res) {
    if (req.method !== 'POST' || req.url !== LOGIN_PATH) {
      res.writeHead(404);
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const fields = Object.fromEntries(new URLSearchParams(body));
      this.logins.push({ time: Date.now(), body, fields });
      this.emit('login', fields);
      if (this.authMode === 'hang') return;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (this.authMode === 'unreadable') {
        res.end('<html>not json</html>');
        return;
      }
      res.end(JSON.stringify(this.loginReply(fields)));
    });
  }

  loginReply(fields) {
    const missing = LOGIN_FIELDS.filter((f) => fields[f] === undefined);
    if (missing.length > 0) return { e: 2, em: `missing ${missing.join(',')}` };
    const account = this.accounts.get(fields.acc);
    if (!account || account.pwd !== fields.pwd) return { e: 3, em: 'bad account' };
    const key = crypto.randomBytes(16).toString('hex');
    this.keys.set(key, account);
    const reply = { e: 0, em: '', sid: crypto.randomBytes(8).toString('hex'), per: account.per || '' };
    if (this.authMode !== 'incomplete') {
      reply.cs = { g: this.advertiseHost, h: this.commPort, f: key };
    }
    return reply;
  }

  // --- ground-station page -------------------------------------------------------------

  onGcsRequest(req, res) {
    const url = new URL(req.url, 'https://devcloud');
    const headers = { 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' };
    if (req.method === 'POST' && url.pathname === GCS_LOGIN_PATH) {
      readForm(req, MAX_FORM_BYTES).then((fields) => {
        res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
        res.end(JSON.stringify(this.gcsLoginReply(fields)));
      });
      return;
    }
    const file = GCS_FILES[url.pathname];
    if (req.method !== 'GET' || !file) {
      res.writeHead(404, headers);
      res.end();
      return;
    }
    fs.readFile(path.join(GCS_DIR, file[0]), (err, body) => {
      if (err) {
        res.writeHead(500, headers);
        res.end();
        return;
      }
      res.writeHead(200, {
        ...headers,
        'Content-Type': file[1],
        'Content-Security-Policy': "default-src 'self'; connect-src 'self'; img-src 'self' data:",
      });
      res.end(body);
    });
  }

  // Only ground-station accounts may use the page; each login gets a party id of its own.
  gcsLoginReply(fields) {
    if (!fields) return { e: 2, em: 'form too large' };
    const account = this.accounts.get(fields.acc || '');
    if (!account || !account.gcs || account.pwd !== fields.pwd) return { e: 3, em: 'bad account' };
    const key = crypto.randomBytes(16).toString('hex');
    this.keys.set(key, account);
    return { e: 0, em: '', f: key, s: `web-${crypto.randomBytes(4).toString('hex')}` };
  }

  onGcsUpgrade(req, socket, head) {
    if (new URL(req.url, 'https://devcloud').pathname !== GCS_SOCKET_PATH) {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
      return;
    }
    this.onUpgrade(req, socket, head, { decodeMavlink: true });
  }

  // --- communication server ------------------------------------------------------------

  track(socket) {
    this.pending.add(socket);
    socket.on('close', () => this.pending.delete(socket));
  }

  onTcpConnection(socket) {
    this.track(socket);
    const { remotePort } = socket;
    this.tcpByPort.set(remotePort, socket);
    socket.on('close', () => {
      if (this.tcpByPort.get(remotePort) === socket) this.tcpByPort.delete(remotePort);
    });
    const hand = () => {
      if (!socket.destroyed) this.commHttps.emit('connection', socket);
    };
    if (this.handshakeDelayMs === Infinity) {
      this.heldHandshakes += 1;
      return;
    }
    if (this.handshakeDelayMs > 0) setTimeout(hand, this.handshakeDelayMs);
    else hand();
  }

  onUpgrade(req, socket, head, extra = {}) {
    const query = new URL(req.url, 'https://devcloud').searchParams;
    const account = this.keys.get(query.get('f') || '');
    const partyId = query.get('s') || '';
    if (!account || partyId === '' || partyId === SYS || partyId === GCS) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onParty(ws, account, partyId, req, extra));
  }

  // extra.decodeMavlink: the party (the page) gets MAVLink batches decoded into "mavlink".
  onParty(ws, account, partyId, req, extra = {}) {
    const old = this.parties.get(partyId);
    if (old) old.ws.terminate();
    const party = {
      id: partyId,
      account,
      group: account.group || '',
      gcs: Boolean(account.gcs),
      ws,
      tls: req.socket,
      tcp: this.tcpByPort.get(req.socket.remotePort),
      request: { url: req.url, headers: req.headers },
      received: old ? old.received : [],
      sent: old ? old.sent : [],
      errors: [],
      connections: old ? old.connections + 1 : 1,
      relay: null,
      decodeMavlink: Boolean(extra.decodeMavlink),
    };
    this.parties.set(partyId, party);
    ws.on('message', (data, isBinary) => this.onMessage(party, data, isBinary));
    ws.on('error', (err) => party.errors.push(err.message));
    ws.on('close', () => {
      if (this.parties.get(partyId) === party) party.closed = true;
      this.closeRelay(party);
      this.emit('disconnect', party);
    });
    const refused = this.refuseNext;
    const withheld = this.withholdNext;
    this.refuseNext = false;
    this.withholdNext = false;
    if (!withheld) {
      this.sendTo(party, { ty: 's', mt: MT.CONNECTION_STATUS, ms: { s: refused ? 'REFUSED' : 'OK' } });
    }
    this.emit('connect', party);
  }

  sendTo(party, envelope, payload) {
    if (this.silent || party.ws.readyState !== WebSocket.OPEN) return;
    if (party.decodeMavlink && payload && envelope.mt === MAVLINK_BATCH) {
      envelope = { ...envelope, mavlink: decodeMavlink(payload) };
      payload = null;
    }
    const frame = encodeFrame(envelope, payload);
    party.sent.push(recorded(decodeFrame(frame.data, frame.binary)));
    party.ws.send(frame.data, { binary: frame.binary });
  }

  // Sends exactly these bytes to a party (as text, or binary when `binary`).
  sendRaw(partyId, data, binary = false) {
    const party = this.parties.get(partyId);
    if (!party || party.ws.readyState !== WebSocket.OPEN) return false;
    party.sent.push(decodeFrame(data, binary));
    party.ws.send(data, { binary });
    return true;
  }

  onMessage(party, data, isBinary) {
    const frame = decodeFrame(data, isBinary);
    party.received.push(recorded(frame));
    this.emit('message', party, frame);
    const env = frame.json;
    if (!env || typeof env !== 'object' || typeof env.ty !== 'string' || !Number.isInteger(env.mt)) {
      return;
    }
    if (env.ty === 's') this.onSystemMessage(party, env);
    else this.route(party, env, frame.payload);
  }

  onSystemMessage(party, env) {
    const ms = env.ms && typeof env.ms === 'object' ? env.ms : {};
    if (env.mt === MT.PING) {
      this.sendTo(party, { ty: 's', mt: MT.PING, ms: { t: ms.t } });
    } else if (env.mt === MT.LOAD_TASKS) {
      for (const task of this.savedTasks.get(party.group) || []) {
        if (ms.mt !== undefined && task.mt !== ms.mt) continue;
        this.sendTo(party, { ty: 'i', sd: SYS, tg: party.id, mt: task.mt, ms: task.ms });
      }
    } else if (env.mt === MT.UDP_PROXY) {
      this.setUpRelay(party, ms);
    }
  }

  // Unit envelopes: "g" to the rest of the sender's group, "i" to "tg" ("_GCS_": every
  // ground station of the group). The server vouches for "sd" and, for ground stations, "p".
  route(sender, env, payload) {
    const out = { ...env, sd: sender.id };
    if (sender.account.p !== undefined) out.p = sender.account.p;
    else delete out.p;
    const group = [...this.parties.values()].filter(
      (p) => p !== sender && p.group === sender.group && !p.closed,
    );
    let targets = [];
    if (env.ty === 'g') targets = group;
    else if (env.ty === 'i' && env.tg === GCS) targets = group.filter((p) => p.gcs);
    else if (env.ty === 'i') targets = group.filter((p) => p.id === env.tg);
    if (sender.gcs && SAVED_TASK_TYPES.has(env.mt) && targets.some((p) => !p.gcs)) {
      const tasks = this.savedTasks.get(sender.group) || [];
      tasks.push({ mt: env.mt, ms: env.ms });
      this.savedTasks.set(sender.group, tasks);
    }
    for (const target of targets) this.sendTo(target, out, payload);
  }

  // A UDP relay on loopback: datagrams from socket1's peer go out of socket2 to its peer, and
  // back. Answered to the unit as a unit message from the system.
  async setUpRelay(party, ms) {
    this.closeRelay(party);
    const off = { address: '0.0.0.0', port: 0 };
    if (ms.en !== true) {
      this.sendTo(party, { ty: 'i', sd: SYS, tg: party.id, mt: MT.UDP_PROXY, ms: { en: false, socket1: off, socket2: off } });
      return;
    }
    const wanted = ms.socket2 && Number.isInteger(ms.socket2.port) ? ms.socket2.port : 0;
    const s1 = await bindUdp(0, this.relayHost);
    const s2 = await bindUdp(wanted, this.relayHost).catch(() => bindUdp(0, this.relayHost));
    const relay = { s1, s2, peer1: null, peer2: null };
    s1.on('message', (msg, rinfo) => {
      relay.peer1 = rinfo;
      if (relay.peer2) s2.send(msg, relay.peer2.port, relay.peer2.address);
    });
    s2.on('message', (msg, rinfo) => {
      relay.peer2 = rinfo;
      if (relay.peer1) s1.send(msg, relay.peer1.port, relay.peer1.address);
    });
    party.relay = relay;
    this.sendTo(party, {
      ty: 'i',
      sd: SYS,
      tg: party.id,
      mt: MT.UDP_PROXY,
      ms: {
        en: true,
        socket1: { address: this.relayHost, port: s1.address().port },
        socket2: { address: this.relayHost, port: s2.address().port },
      },
    });
  }

  closeRelay(party) {
    if (!party.relay) return;
    party.relay.s1.close();
    party.relay.s2.close();
    party.relay = null;
  }
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

function close(server) {
  return new Promise((resolve) => {
    if (!server || !server.listening) {
      resolve();
      return;
    }
    server.close(() => resolve());
  });
}

function bindUdp(port, host) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(port, host, () => {
      socket.off('error', reject);
      resolve(socket);
    });
  });
}

async function waitUntil(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// POSTs `fields` as a form over HTTPS and resolves with the JSON reply.
function postForm({ host, port, path: target, ca, fields, timeoutMs }) {
  const body = new URLSearchParams(fields).toString();
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host, port, path: target, method: 'POST', ca, timeout: timeoutMs, headers: { 'Content-Type': 'application/x-www-form-urlencoded' } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// A party of the cloud (a ground station, or a test peer): logs in like a unit, then opens
// its own WebSocket. Received frames are kept in `messages`.
async function connectParty({ host = '127.0.0.1', authPort, acc, pwd, partyId, ca }) {
  const reply = await postForm({
    host, port: authPort, path: LOGIN_PATH, ca, fields: { acc, pwd, gr: '1', app: 'kovra', ver: '2.9.0', ex: 'kovra', at: 'g' },
  });
  if (reply.e !== 0 || !reply.cs) throw new Error(`login refused: ${reply.em}`);
  const url = `wss://${reply.cs.g}:${reply.cs.h}/?f=${reply.cs.f}&s=${encodeURIComponent(partyId)}`;
  const ws = new WebSocket(url, { ca, servername: reply.cs.g === '127.0.0.1' ? undefined : reply.cs.g });
  const party = {
    id: partyId,
    ws,
    messages: [],
    send(envelope, payload) {
      const frame = encodeFrame(envelope, payload);
      ws.send(frame.data, { binary: frame.binary });
    },
    waitFor(check, timeoutMs = 10000, what = 'message') {
      return waitUntil(() => party.messages.find(check), timeoutMs, what);
    },
    close() {
      ws.terminate();
    },
  };
  ws.on('message', (data, isBinary) => party.messages.push(decodeFrame(data, isBinary)));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  await party.waitFor((m) => m.json && m.json.mt === MT.CONNECTION_STATUS, 5000, '9007');
  return party;
}

async function main(argv) {
  const at = argv.indexOf('--config');
  if (at < 0 || !argv[at + 1]) {
    console.error('usage: node tools/devcloud/devcloud.js --config <file.json>');
    process.exit(2);
  }
  const configPath = argv[at + 1];
  const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
  const base = path.dirname(path.resolve(configPath));
  const resolve = (p) => (p ? path.resolve(base, p) : p);
  let { cert, key } = config;
  if (!cert || !key) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devcloud-certs-'));
    const made = makeCerts(dir);
    cert = made.cert;
    key = made.key;
    console.log(`devcloud: test CA (for "root_certificate_path"): ${made.ca}`);
  } else {
    cert = resolve(cert);
    key = resolve(key);
  }
  let accounts = config.accounts || [];
  if (config.accounts_file) accounts = JSON.parse(fs.readFileSync(resolve(config.accounts_file), 'utf8'));
  const cloud = new DevCloud({
    host: config.host,
    advertiseHost: config.advertise_host,
    authPort: config.auth_port,
    commPort: config.comm_port,
    gcsPort: config.gcs_port,
    cert,
    key,
    accounts,
  });
  const ports = await cloud.start();
  console.log(`devcloud: login https://${cloud.host}:${ports.authPort}${LOGIN_PATH}`);
  console.log(`devcloud: communication server wss://${cloud.advertiseHost}:${ports.commPort}/`);
  if (ports.gcsPort !== undefined) console.log(`devcloud: ground-station page https://${cloud.host}:${ports.gcsPort}/`);
  cloud.on('connect', (p) => console.log(`devcloud: ${p.gcs ? 'ground station' : 'unit'} ${p.id} connected (group ${p.group})`));
  cloud.on('disconnect', (p) => console.log(`devcloud: ${p.id} disconnected`));
  cloud.on('login', (f) => console.log(`devcloud: login of ${f.acc}`));
  const stop = () => cloud.stop().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (require.main === module) {
  main(process.argv.slice(2)).catch((err) => {
    console.error(`devcloud: ${err.message}`);
    process.exit(1);
  });
}

module.exports = { DevCloud, makeCerts, connectParty, postForm, decodeFrame, encodeFrame, decodeMavlink, waitUntil };
