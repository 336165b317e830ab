'use strict';
// Round trip of a unit's link, measured with UDP datagrams to an echo in the cloud's namespace.
//   probe.js echo ADDRESS PORT SECONDS   answers every datagram for SECONDS, then ends
//   probe.js ping ADDRESS PORT COUNT     sends COUNT datagrams 50 ms apart; prints JSON

const dgram = require('node:dgram');

const [mode, address, port, amount] = process.argv.slice(2);
const socket = dgram.createSocket('udp4');

if (mode === 'echo') {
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
