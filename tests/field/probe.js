'use strict';
// Round trip of a unit's link, measured with UDP datagrams to an echo in the cloud's namespace,
// and what one TCP connection carries over it.
//   probe.js echo ADDRESS PORT SECONDS   answers every datagram for SECONDS, then ends
//   probe.js ping ADDRESS PORT COUNT     sends COUNT datagrams 50 ms apart; prints JSON
//   probe.js sink ADDRESS PORT SECONDS   takes TCP connections for SECONDS, answers each with
//                                        the bytes it got once the sender is done
//   probe.js bulk ADDRESS PORT SECONDS   sends to the sink as fast as it takes them; prints
//                                        JSON with the bytes per second that arrived

const dgram = require('node:dgram');
const net = require('node:net');

const [mode, address, port, amount] = process.argv.slice(2);
const socket = mode === 'sink' || mode === 'bulk' ? null : dgram.createSocket('udp4');

if (mode === 'sink') {
  const server = net.createServer((connection) => {
    let bytes = 0;
    connection.on('data', (data) => {
      bytes += data.length;
    });
    connection.on('end', () => connection.end(`${bytes}\n`));
    connection.on('error', () => {});
  });
  server.listen(Number(port), address);
  setTimeout(() => server.close(), Number(amount) * 1000).unref();
} else if (mode === 'bulk') {
  const seconds = Math.min(Number(amount) || 10, 60);
  const block = Buffer.alloc(65536, 0x5a);
  const started = Date.now();
  const connection = net.connect(Number(port), address);
  let answer = '';
  const fill = () => {
    while (Date.now() - started < seconds * 1000) {
      if (!connection.write(block)) return;
    }
    connection.end();
  };
  connection.on('connect', fill);
  connection.on('drain', fill);
  connection.on('data', (data) => {
    answer += data.toString();
  });
  connection.on('close', () => {
    const bytes = Number(answer.trim()) || 0;
    console.log(JSON.stringify({ bytes, seconds: (Date.now() - started) / 1000, bytesPerS: bytes / ((Date.now() - started) / 1000) }));
  });
  connection.on('error', () => {});
  setTimeout(() => connection.destroy(), (seconds + 30) * 1000).unref();
} else if (mode === 'echo') {
  socket.on('message', (msg, rinfo) => socket.send(msg, rinfo.port, rinfo.address));
  socket.bind(Number(port), address);
  setTimeout(() => socket.close(), Number(amount) * 1000);
} else {
  const count = Math.min(Number(amount) || 20, 1000);
  const sent = new Map();
  const rtts = [];
  socket.on('message', (msg) => {
    const at = sent.get(msg.readUInt32BE(0));
    if (at !== undefined) rtts.push(Number(process.hrtime.bigint() - at) / 1e6);
  });
  let n = 0;
  const timer = setInterval(() => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(n);
    sent.set(n, process.hrtime.bigint());
    socket.send(b, Number(port), address);
    n += 1;
    if (n >= count) clearInterval(timer);
  }, 50);
  setTimeout(() => {
    rtts.sort((a, b) => a - b);
    const at = (q) => (rtts.length ? rtts[Math.min(rtts.length - 1, Math.floor(q * rtts.length))] : null);
    console.log(JSON.stringify({ sent: count, received: rtts.length, p50: at(0.5), p95: at(0.95) }));
    socket.close();
  }, count * 50 + 2000);
}
