'use strict';
// MAVLink framing for the simulator: node-mavlink supplies the message
// definitions and the parser; frames are built here so that they follow the
// reference encoder exactly (MAVLink 2 keeps at least one payload byte, and
// MAVLink 1 frames carry only the base fields).

const { Transform } = require('stream');
const mavlink = require('node-mavlink');
const { SERIALIZERS } = require('node-mavlink/dist/lib/serialization');

const REGISTRY = {
  ...mavlink.minimal.REGISTRY,
  ...mavlink.common.REGISTRY,
  ...mavlink.standard.REGISTRY,
  ...mavlink.ardupilotmega.REGISTRY,
};

const BY_NAME = {};
for (const clazz of Object.values(REGISTRY)) BY_NAME[clazz.MSG_NAME] = clazz;

const V1_STX = 0xfe;
const V2_STX = 0xfd;

function definition(name) {
  const clazz = BY_NAME[name];
  if (!clazz) throw new Error(`unknown MAVLink message ${name}`);
  return clazz;
}

// Builds a message object of the named type; fields not given keep the
// node-mavlink defaults (zero, first enum value, empty text or array).
function makeMessage(name, fields = {}) {
  const msg = new (definition(name))();
  for (const field of msg.constructor.FIELDS) {
    if (field.type.endsWith('[]') && field.type !== 'char[]' && !Array.isArray(msg[field.name])) {
      msg[field.name] = [];
    }
  }
  return Object.assign(msg, fields);
}

function serializePayload(msg) {
  const def = msg.constructor;
  const payload = Buffer.alloc(def.PAYLOAD_LENGTH);
  for (const field of def.FIELDS) {
    let value = msg[field.name];
    if (field.type === 'uint64_t' || field.type === 'int64_t') value = BigInt(value || 0);
    if (value === undefined || value === null) continue;
    SERIALIZERS[field.type](value, payload, field.offset, field.length);
  }
  return payload;
}

function baseLength(def) {
  const firstExtension = def.FIELDS.find((f) => f.extension);
  return firstExtension ? firstExtension.offset : def.PAYLOAD_LENGTH;
}

// incompatFlags: MAVLink 2 only; 1 for a frame that a signature will follow.
function encodeFrame(msg, { seq = 0, sysid = 1, compid = 1, version = 2, incompatFlags = 0 } = {}) {
  const def = msg.constructor;
  const payload = serializePayload(msg);
  let frame;
  if (version === 1) {
    if (def.MSG_ID > 255) throw new Error(`${def.MSG_NAME} has no MAVLink 1 form`);
    const len = baseLength(def);
    frame = Buffer.alloc(6 + len + 2);
    frame.writeUInt8(V1_STX, 0);
    frame.writeUInt8(len, 1);
    frame.writeUInt8(seq & 0xff, 2);
    frame.writeUInt8(sysid, 3);
    frame.writeUInt8(compid, 4);
    frame.writeUInt8(def.MSG_ID, 5);
    payload.copy(frame, 6, 0, len);
  } else {
    let len = payload.length;
    while (len > 1 && payload[len - 1] === 0) len--;
    frame = Buffer.alloc(10 + len + 2);
    frame.writeUInt8(V2_STX, 0);
    frame.writeUInt8(len, 1);
    frame.writeUInt8(incompatFlags, 2);
    frame.writeUInt8(seq & 0xff, 4);
    frame.writeUInt8(sysid, 5);
    frame.writeUInt8(compid, 6);
    frame.writeUIntLE(def.MSG_ID, 7, 3);
    payload.copy(frame, 10, 0, len);
  }
  const crc = mavlink.x25crc(frame, 1, 2, def.MAGIC_NUMBER);
  frame.writeUInt16LE(crc, frame.length - 2);
  return frame;
}

// Turns a byte stream into decoded messages: { name, msgid, sysid, compid,
// seq, version, signed, bytes (the whole frame), data }. Frames of unknown ids or with bad checksums
// are dropped by the node-mavlink splitter.
class FrameDecoder {
  constructor(onMessage, onError = () => {}) {
    this.onMessage = onMessage;
    this.onError = onError;
    this.build();
  }

  // A stream that fails is replaced, so that one bad frame never ends the link.
  build() {
    this.splitter = new mavlink.MavLinkPacketSplitter();
    const parser = new mavlink.MavLinkPacketParser();
    const sink = new Transform({
      objectMode: true,
      transform: (packet, _enc, done) => {
        let decoded = null;
        try {
          decoded = decodePacket(packet);
        } catch (err) {
          this.onError(err);
        }
        if (decoded) this.onMessage(decoded);
        done();
      },
    });
    const fail = (err) => {
      this.onError(err);
      this.build();
    };
    for (const stream of [this.splitter, parser, sink]) stream.on('error', fail);
    this.splitter.pipe(parser).pipe(sink);
  }

  push(bytes) {
    this.splitter.write(bytes);
  }

  end() {
    this.splitter.end();
  }
}

function decodePacket(packet) {
  const clazz = REGISTRY[packet.header.msgid];
  if (!clazz) return null;
  return {
    name: clazz.MSG_NAME,
    msgid: packet.header.msgid,
    sysid: packet.header.sysid,
    compid: packet.header.compid,
    seq: packet.header.seq,
    version: packet.header.magic === V2_STX ? 2 : 1,
    signed: Boolean(packet.signature),
    bytes: packet.buffer,
    data: packet.protocol.data(packet.payload, clazz),
  };
}

module.exports = { REGISTRY, makeMessage, encodeFrame, FrameDecoder };
