'use strict';
// The simulated autopilot's own logs, one per arming, in ArduPilot's DataFlash format: a FMT
// record for each message type, then the records, each after the bytes A3 95 and its type.
// Their bytes are known to the simulator, so a test compares a fetched log byte for byte.

const HEAD = [0xa3, 0x95];
const FMT_TYPE = 128;
const FORMATS = [
  { type: FMT_TYPE, name: 'FMT', format: 'BBnNZ', columns: 'Type,Length,Name,Format,Columns' },
  { type: 129, name: 'MSG', format: 'QZ', columns: 'TimeUS,Message' },
  { type: 130, name: 'POS', format: 'QLLf', columns: 'TimeUS,Lat,Lng,Alt' },
  { type: 131, name: 'ATT', format: 'Qfff', columns: 'TimeUS,Roll,Pitch,Yaw' },
];
const SIZES = { B: 1, n: 4, N: 16, Z: 64, Q: 8, L: 4, f: 4 };

function recordLength(format) {
  return 3 + [...format].reduce((sum, c) => sum + SIZES[c], 0);
}

function record(type, format, values) {
  const out = Buffer.alloc(recordLength(format));
  out[0] = HEAD[0];
  out[1] = HEAD[1];
  out[2] = type;
  let at = 3;
  [...format].forEach((c, i) => {
    const value = values[i];
    if (c === 'B') out.writeUInt8(value, at);
    else if (c === 'Q') out.writeBigUInt64LE(BigInt(Math.max(0, Math.round(value))), at);
    else if (c === 'L') out.writeInt32LE(Math.round(value), at);
    else if (c === 'f') out.writeFloatLE(value, at);
    else out.write(String(value).slice(0, SIZES[c]), at, 'latin1');
    at += SIZES[c];
  });
  return out;
}

function formatRecord(f) {
  return record(FMT_TYPE, 'BBnNZ', [f.type, recordLength(f.format), f.name, f.format, f.columns]);
}

class AutopilotLog {
  constructor(id, timeUtc) {
    this.id = id;
    this.timeUtc = timeUtc;
    this.chunks = [];
    this.size = 0;
    this.joined = null;
  }

  append(bytes) {
    this.chunks.push(bytes);
    this.size += bytes.length;
    this.joined = null;
  }

  bytes() {
    if (!this.joined) {
      this.joined = Buffer.concat(this.chunks, this.size);
      this.chunks = [this.joined];
    }
    return this.joined;
  }
}

// Logs by id from 1, as ArduPilot numbers them for the log protocol.
class LogStore {
  constructor() {
    this.logs = [];
  }

  // A new log with its formats and a first message.
  begin(timeUtc, timeUs, text) {
    const log = new AutopilotLog(this.logs.length + 1, timeUtc);
    for (const f of FORMATS) log.append(formatRecord(f));
    log.append(record(129, 'QZ', [timeUs, text]));
    this.logs.push(log);
    return log;
  }

  // Adds a log of the given bytes, as if an earlier flight had left it.
  add(bytes, timeUtc) {
    const log = new AutopilotLog(this.logs.length + 1, timeUtc);
    log.append(Buffer.from(bytes));
    this.logs.push(log);
    return log;
  }

  get(id) {
    return this.logs[id - 1] || null;
  }

  // One sample of the vehicle's position and attitude.
  static sample(timeUs, position, attitude) {
    return Buffer.concat([
      record(130, 'QLLf', [timeUs, position.lat * 1e7, position.lon * 1e7, position.alt]),
      record(131, 'Qfff', [timeUs, attitude.roll, attitude.pitch, attitude.yaw]),
    ]);
  }
}

module.exports = { LogStore };
