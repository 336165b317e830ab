// Times node-mavlink's telemetry-log splitter over a capture, for comparison with our parser.
// Usage: node node_splitter.js <capture> [repeats]; prints "<MB/s> <messages/s> <messages>".
'use strict';
const fs = require('node:fs');
const { Readable } = require('node:stream');
const { MavLinkTLogPacketSplitter } = require('node-mavlink');

async function once(bytes) {
  const splitter = new MavLinkTLogPacketSplitter();
  let messages = 0;
  splitter.on('data', () => messages++);
  const start = process.hrtime.bigint();
  await new Promise((resolve) => {
    splitter.on('end', resolve);
    Readable.from([bytes]).pipe(splitter);
  });
  return { seconds: Number(process.hrtime.bigint() - start) / 1e9, messages };
}

(async () => {
  const bytes = fs.readFileSync(process.argv[2]);
  const repeats = Number(process.argv[3] || 5);
  let best = null;
  for (let i = 0; i < repeats; i++) {
    const run = await once(bytes);
    if (!best || run.seconds < best.seconds) best = run;
  }
  const mbps = bytes.length / 1e6 / best.seconds;
  console.log(`${mbps.toFixed(2)} ${(best.messages / best.seconds).toFixed(0)} ${best.messages}`);
})();
