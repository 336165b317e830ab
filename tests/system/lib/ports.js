'use strict';
// Ports for the programs under test to bind. They come from below the kernel's ephemeral range
// (net.ipv4.ip_local_port_range), where no outgoing connection and no bind to "any port" can
// take one between this choice and the program's bind. Each process starts at its own place in
// the range (spread by process id, as test files run in parallel) and moves on with every call;
// a port some socket holds now is skipped.

const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');

const LOWEST = 10000;

function range() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch { /* not Linux: the usual bound */ }
  if (low - LOWEST < 1000) throw new Error(`no port range below the ephemeral ports (${low} and up)`);
  return { base: LOWEST, span: low - LOWEST };
}

const { base, span } = range();
let next = base + ((process.pid * 7919) % span);

function bindable(kind, port) {
  return new Promise((resolve) => {
    const socket = kind === 'tcp' ? net.createServer() : dgram.createSocket('udp4');
    socket.once('error', () => resolve(false));
    const release = () => socket.close(() => resolve(true));
    if (kind === 'tcp') socket.listen(port, '127.0.0.1', release);
    else socket.bind(port, '127.0.0.1', release);
  });
}

async function freePort(kind) {
  for (let i = 0; i < span; i += 1) {
    const port = next;
    next = base + ((next - base + 1) % span);
    if (await bindable(kind, port)) return port;
  }
  throw new Error(`no free ${kind} port below the ephemeral range`);
}

const freeUdpPort = () => freePort('udp');
const freeTcpPort = () => freePort('tcp');

module.exports = { freeUdpPort, freeTcpPort };
