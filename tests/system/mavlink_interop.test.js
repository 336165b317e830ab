// Cross-checks our generated MAVLink C library against node-mavlink, an implementation written
// elsewhere: message definitions, frames packed on either side, and the captures shipped with
// the node-mavlink package. Our side runs as the mavlink_codec tool of the unit tests.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Readable } = require('node:stream');
const mavlink = require('node-mavlink');

const BUILD_DIR = process.env.ZK_BUILD_DIR || path.join(__dirname, '../../build');
const CODEC = path.join(BUILD_DIR, 'tests/unit/mavlink/mavlink_codec');
const EXAMPLES = path.join(path.dirname(require.resolve('node-mavlink/package.json')), 'examples');

const REGISTRY = {
  ...mavlink.minimal.REGISTRY,
  ...mavlink.common.REGISTRY,
  ...mavlink.ardupilotmega.REGISTRY,
  ...mavlink.uavionix.REGISTRY,
  ...mavlink.icarous.REGISTRY,
};

// Sends the requests to one run of the codec; one JSON answer per request.
function codec(requests) {
  const input = requests.map((r) => JSON.stringify(r)).join('\n') + '\n';
  const output = execFileSync(CODEC, { input, maxBuffer: 1 << 30 }).toString();
  return output.trim().split('\n').map((line) => JSON.parse(line));
}

const TABLE = codec([{ op: 'table' }])[0];
const OURS = new Map(TABLE.map((m) => [m.id, m]));
// Messages both sides define; node-mavlink's copy of the definitions may lag behind ours by
// extension fields, so field checks go over node's fields.
const SHARED = Object.values(REGISTRY).filter((clazz) => OURS.has(clazz.MSG_ID));

function baseType(type) {
  return type.replace(/\[\]$/, '').replace('uint8_t_mavlink_version', 'uint8_t');
}

// Deterministic pseudo-random values (mulberry32), so a failure can be reproduced.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomScalar(type, rnd) {
  const int = (lo, hi) => lo + Math.floor(rnd() * (hi - lo + 1));
  switch (type) {
    case 'int8_t': return int(-128, 127);
    case 'uint8_t': return int(0, 255);
    case 'int16_t': return int(-32768, 32767);
    case 'uint16_t': return int(0, 65535);
    case 'int32_t': return int(-2147483648, 2147483647);
    case 'uint32_t': return int(0, 4294967295);
    case 'int64_t': return BigInt.asIntN(64, (BigInt(int(0, 2 ** 32 - 1)) << 32n) | BigInt(int(0, 2 ** 32 - 1)));
    case 'uint64_t': return (BigInt(int(0, 2 ** 32 - 1)) << 32n) | BigInt(int(0, 2 ** 32 - 1));
    case 'float': return Math.fround((rnd() - 0.5) * 2e6);
    case 'double': return (rnd() - 0.5) * 2e12;
    default: throw new Error(`no value for ${type}`);
  }
}

function randomValue(field, rnd) {
  const type = baseType(field.type);
  if (field.type === 'uint8_t_mavlink_version') return 3;
  if (type === 'char' && field.length) {
    const n = 1 + Math.floor(rnd() * field.length);
    return Array.from({ length: n }, () => String.fromCharCode(0x21 + Math.floor(rnd() * 94))).join('');
  }
  if (field.length) return Array.from({ length: field.length }, () => randomScalar(type, rnd));
  return randomScalar(type, rnd);
}

// node-mavlink values in the codec's JSON form: 64-bit integers as strings, NaN and infinities
// as strings.
function toWire(value) {
  if (Array.isArray(value)) return value.map(toWire);
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number' && Number.isNaN(value)) return 'nan';
  if (value === Infinity) return 'inf';
  if (value === -Infinity) return '-inf';
  return value;
}

function nodeMessage(clazz, values) {
  const message = new clazz();
  for (const field of clazz.FIELDS) message[field.name] = values[field.source];
  return message;
}

function randomValues(clazz, seed) {
  const rnd = random(seed);
  return Object.fromEntries(clazz.FIELDS.map((f) => [f.source, randomValue(f, rnd)]));
}

function assertFieldsEqual(clazz, ours, expected, context) {
  for (const field of clazz.FIELDS) {
    assert.deepEqual(ours[field.source], toWire(expected[field.source]),
      `${context}: ${clazz.MSG_NAME}.${field.source}`);
  }
}

async function nodeSplit(bytes, tlog) {
  const splitter = tlog ? new mavlink.MavLinkTLogPacketSplitter() : new mavlink.MavLinkPacketSplitter();
  const packets = [];
  splitter.on('data', ({ buffer }) => packets.push(buffer));
  await new Promise((resolve, reject) => {
    splitter.on('end', resolve);
    splitter.on('error', reject);
    Readable.from([bytes]).pipe(splitter);
  });
  return packets;
}

function msgidOf(frame) {
  return frame[0] === 0xfd ? frame.readUIntLE(7, 3) : frame[5];
}

function nodeDecode(frame) {
  const protocol = frame[0] === 0xfd ? new mavlink.MavLinkProtocolV2() : new mavlink.MavLinkProtocolV1();
  const clazz = REGISTRY[msgidOf(frame)];
  return clazz ? { clazz, data: protocol.data(protocol.payload(frame), clazz) } : {};
}

function nodeFieldValues(clazz, data) {
  return Object.fromEntries(clazz.FIELDS.map((f) => [f.source, data[f.name]]));
}

function wireFields(values) {
  return Object.fromEntries(Object.entries(values).map(([k, v]) => [k, toWire(v)]));
}

test('both sides define the shared messages alike', () => {
  assert.ok(TABLE.length > 300, `our dialect has ${TABLE.length} messages`);
  assert.ok(SHARED.length > 280, `${SHARED.length} messages shared with node-mavlink`);
  for (const clazz of SHARED) {
    const ours = OURS.get(clazz.MSG_ID);
    assert.equal(ours.name, clazz.MSG_NAME);
    assert.equal(ours.crc_extra, clazz.MAGIC_NUMBER, `CRC extra of ${clazz.MSG_NAME}`);
    assert.ok(ours.max_len >= clazz.PAYLOAD_LENGTH, `length of ${clazz.MSG_NAME}`);
    const fields = new Map(ours.fields.map((f) => [f.name, f]));
    for (const field of clazz.FIELDS) {
      const mine = fields.get(field.source);
      assert.ok(mine, `${clazz.MSG_NAME}.${field.source} exists`);
      assert.deepEqual(
        [mine.type, mine.array_length, mine.wire_offset],
        [baseType(field.type), field.length || 0, field.offset],
        `${clazz.MSG_NAME}.${field.source}`);
    }
  }
});

test('frames node-mavlink packs decode field for field in ours and relay unchanged', () => {
  const cases = [];
  for (const clazz of SHARED) {
    for (const v1 of [false, true]) {
      if (v1 && clazz.MSG_ID > 255) continue;
      const values = randomValues(clazz, clazz.MSG_ID * 2 + (v1 ? 1 : 0));
      const protocol = v1 ? new mavlink.MavLinkProtocolV1(42, 17) : new mavlink.MavLinkProtocolV2(42, 17);
      const frame = protocol.serialize(nodeMessage(clazz, values), clazz.MSG_ID & 0xff);
      cases.push({ clazz, values, frame, v1 });
    }
  }
  const answers = codec(cases.map((c, i) => ({ op: 'parse', chan: i % 4, hex: c.frame.toString('hex') })));
  cases.forEach((c, i) => {
    const context = `${c.v1 ? 'MAVLink 1' : 'MAVLink 2'} from node`;
    assert.equal(answers[i].frames.length, 1, `${context}: ${c.clazz.MSG_NAME} parsed`);
    const frame = answers[i].frames[0];
    assert.deepEqual([frame.msgid, frame.sysid, frame.compid, frame.seq],
      [c.clazz.MSG_ID, 42, 17, c.clazz.MSG_ID & 0xff], context);
    assert.equal(frame.magic, c.v1 ? 0xfe : 0xfd);
    assertFieldsEqual(c.clazz, frame.fields, c.values, context);
    assert.equal(frame.bytes, c.frame.toString('hex'), `${context}: ${c.clazz.MSG_NAME} bytes`);
  });
});

test('frames ours packs are the bytes node-mavlink packs and decode field for field there', async () => {
  const cases = SHARED.map((clazz) => ({ clazz, values: randomValues(clazz, 7919 * clazz.MSG_ID + 1) }));
  const answers = codec(cases.map(({ clazz, values }) => ({
    op: 'pack', msgid: clazz.MSG_ID, sysid: 3, compid: 190, seq: 200,
    fields: wireFields(values),
  })));
  const frames = [];
  cases.forEach(({ clazz, values }, i) => {
    assert.ok(answers[i].hex, `${clazz.MSG_NAME}: ${answers[i].error}`);
    const expected = new mavlink.MavLinkProtocolV2(3, 190).serialize(nodeMessage(clazz, values), 200);
    assert.equal(answers[i].hex, expected.toString('hex'), `${clazz.MSG_NAME} bytes`);
    frames.push(Buffer.from(answers[i].hex, 'hex'));
  });

  // node-mavlink's own splitter finds every frame of the stream, checksums valid.
  const packets = await nodeSplit(Buffer.concat(frames), false);
  assert.equal(packets.length, cases.length);
  packets.forEach((packet, i) => {
    const { clazz, data } = nodeDecode(packet);
    assert.equal(clazz, cases[i].clazz);
    assertFieldsEqual(clazz, wireFields(nodeFieldValues(clazz, data)), cases[i].values, 'ours to node');
  });
});

test('a MAVLink 1 channel sends frames node-mavlink reads, extensions left off', async () => {
  const clazz = REGISTRY[73];  // MISSION_ITEM_INT, with the mission_type extension
  const values = randomValues(clazz, 73);
  const [answer] = codec([{
    op: 'pack', msgid: 73, sysid: 1, compid: 1, seq: 9, v1: true,
    fields: wireFields(values),
  }]);
  const [packet] = await nodeSplit(Buffer.from(answer.hex, 'hex'), false);
  assert.equal(packet[0], 0xfe);
  assert.equal(packet[1], OURS.get(73).min_len);
  const { data } = nodeDecode(packet);
  const decoded = nodeFieldValues(clazz, data);
  for (const field of clazz.FIELDS) {
    const expected = field.extension ? 0 : values[field.source];
    assert.deepEqual(toWire(decoded[field.source]), toWire(expected), field.source);
  }
});

test('signed frames from node-mavlink keep their signature through ours', () => {
  const clazz = REGISTRY[33];
  const values = randomValues(clazz, 33);
  const protocol = new mavlink.MavLinkProtocolV2(1, 1, mavlink.MavLinkProtocolV2.IFLAG_SIGNED);
  const unsigned = protocol.serialize(nodeMessage(clazz, values), 5);
  const signed = protocol.sign(unsigned, 1, Buffer.from('0123456789abcdef0123456789abcdef'), 1700000000000);
  const [answer] = codec([{ op: 'parse', hex: signed.toString('hex') }]);
  assert.equal(answer.frames.length, 1);
  assert.equal(answer.frames[0].incompat, 1);
  assert.equal(answer.frames[0].signature, signed.subarray(signed.length - 13).toString('hex'));
  assert.equal(answer.frames[0].bytes, signed.toString('hex'));
  assertFieldsEqual(clazz, answer.frames[0].fields, values, 'signed');
});

// Keys made from passphrases the way ground stations make them (SHA-256 of the text).
const KEY = mavlink.MavLinkPacketSignature.key('correct horse battery staple');
const WRONG_KEY = mavlink.MavLinkPacketSignature.key('battery horse staple correct');
const SIGNED_SAMPLE = SHARED.filter((_, i) => i % 7 === 0);

test('frames ours signs carry signatures node-mavlink verifies', () => {
  const first = 123456789012;  // 10 us units since 2015
  const answers = codec(SIGNED_SAMPLE.map((clazz, i) => ({
    op: 'pack', msgid: clazz.MSG_ID, sysid: 1, compid: 1, seq: i,
    fields: wireFields(randomValues(clazz, 31 * clazz.MSG_ID)),
    signing: { key: KEY.toString('hex'), link_id: 5, timestamp: String(first + i) },
  })));
  answers.forEach((answer, i) => {
    const name = SIGNED_SAMPLE[i].MSG_NAME;
    const frame = Buffer.from(answer.hex, 'hex');
    assert.equal(frame[2], mavlink.MavLinkProtocolV2.IFLAG_SIGNED, name);
    const signature = new mavlink.MavLinkPacketSignature(frame);
    assert.equal(signature.linkId, 5, name);
    assert.equal(signature.timestamp, first + i, name);
    assert.ok(signature.matches(KEY), `${name} verifies`);
    assert.ok(!signature.matches(WRONG_KEY), `${name} fails with another key`);
  });
});

test('frames node-mavlink signs pass our check only with the key, and only once', () => {
  const start = Date.now();
  const frames = SIGNED_SAMPLE.map((clazz, i) => {
    const protocol = new mavlink.MavLinkProtocolV2(42, 17, mavlink.MavLinkProtocolV2.IFLAG_SIGNED);
    const unsigned = protocol.serialize(nodeMessage(clazz, randomValues(clazz, i)), i & 0xff);
    return protocol.sign(unsigned, 9, KEY, start + i);
  });
  const stream = Buffer.concat(frames).toString('hex');
  const signing = (key) => ({ key: key.toString('hex'), timestamp: '0' });
  const [good, replayed, wrong] = codec([
    { op: 'parse', hex: stream, signing: signing(KEY) },
    { op: 'parse', hex: stream + stream, signing: signing(KEY) },
    { op: 'parse', hex: stream, signing: signing(WRONG_KEY) },
  ]);
  assert.deepEqual(good.frames.map((f) => f.bytes), frames.map((f) => f.toString('hex')));
  assert.equal(replayed.frames.length, frames.length, 'the second copy is a replay');
  assert.equal(wrong.frames.length, 0);
});

for (const [file, tlog] of [['vtol.tlog', true], ['mavlink-v2-3412-packets.bin', false], ['GH-5.bin', false]]) {
  test(`the capture ${file} parses into the frames node-mavlink finds`, async () => {
    const bytes = fs.readFileSync(path.join(EXAMPLES, file));
    // node-mavlink keeps frames of ids it knows with a valid checksum; compare those of them
    // our dialect has, and ours among the ids node-mavlink knows.
    const theirs = (await nodeSplit(bytes, tlog)).filter((f) => OURS.has(msgidOf(f)));
    const [answer] = codec([{ op: 'parse', hex: bytes.toString('hex'), tlog }]);
    const ours = answer.frames.filter((f) => mavlink.MSG_ID_MAGIC_NUMBER[f.msgid] !== undefined);
    assert.ok(theirs.length > 100, `${theirs.length} frames`);
    assert.equal(ours.length, theirs.length);
    ours.forEach((frame, i) => {
      assert.equal(frame.bytes, theirs[i].toString('hex'), `frame ${i}`);
      const { clazz, data } = nodeDecode(theirs[i]);
      if (!clazz) return;
      assertFieldsEqual(clazz, frame.fields, nodeFieldValues(clazz, data), `${file} frame ${i}`);
    });
  });
}

test('all-zero payloads node-mavlink truncates to nothing decode as zeros in ours', () => {
  // PARAM_REQUEST_LIST, MISSION_CLEAR_ALL, COMMAND_LONG
  const classes = [REGISTRY[21], REGISTRY[45], REGISTRY[76]];
  const zero = (f) => {
    if (!f.length) return 0;
    return baseType(f.type) === 'char' ? '' : new Array(f.length).fill(0);
  };
  const frames = classes.map((clazz) => {
    const zeros = Object.fromEntries(clazz.FIELDS.map((f) => [f.source, zero(f)]));
    return { clazz, zeros, frame: new mavlink.MavLinkProtocolV2(1, 1).serialize(nodeMessage(clazz, zeros), 0) };
  });
  const answers = codec(frames.map(({ frame }) => ({ op: 'parse', hex: frame.toString('hex') })));
  frames.forEach(({ clazz, zeros, frame }, i) => {
    assert.equal(frame[1], 0, 'node-mavlink sends no payload byte');
    assert.equal(answers[i].frames.length, 1, clazz.MSG_NAME);
    assertFieldsEqual(clazz, answers[i].frames[0].fields, zeros, 'empty payload');
    assert.equal(answers[i].frames[0].bytes, frame.toString('hex'));
  });
});
