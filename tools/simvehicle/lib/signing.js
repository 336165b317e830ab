'use strict';
// MAVLink 2 signing as an autopilot with a key set does it: its own frames signed, unsigned
// frames refused (RADIO_STATUS aside, which radios cannot sign), and signed frames checked for
// the key and, per stream (link id, system, component), for a rising timestamp. Signatures are
// node-mavlink's.

const mavlink = require('node-mavlink');

const SIGNING_EPOCH_MS = Date.UTC(2015, 0, 1);
const UNITS_PER_MS = 100;  // timestamps count 10 us
const NEW_STREAM_WINDOW = 60 * 1000 * UNITS_PER_MS;
const SIGNATURE_LENGTH = 13;

class Signing {
  // key: 32 bytes; timestamp: the lowest the next signature may take.
  constructor(key, { linkId = 0, timestamp = 0 } = {}) {
    if (key.length !== 32) throw new Error('a signing key has 32 bytes');
    this.key = Buffer.from(key);
    this.linkId = linkId;
    this.timestamp = timestamp;
    this.streams = new Map();
  }

  static clock() {
    return (Date.now() - SIGNING_EPOCH_MS) * UNITS_PER_MS;
  }

  // An unsigned MAVLink 2 frame whose header already carries the signed flag (the checksum
  // covers it), with its signature block appended.
  sign(frame) {
    this.timestamp = Math.max(this.timestamp + 1, Signing.clock());
    const signed = Buffer.concat([frame, Buffer.alloc(SIGNATURE_LENGTH)]);
    const signature = new mavlink.MavLinkPacketSignature(signed);
    signature.linkId = this.linkId;
    signature.timestamp = this.timestamp;
    signature.signature = signature.calculate(this.key);
    return signed;
  }

  // Why a received frame ({name, sysid, compid, signed, bytes}) is refused; null when it is not.
  refusal(msg) {
    if (!msg.signed) return msg.name === 'RADIO_STATUS' ? null : 'unsigned';
    const signature = new mavlink.MavLinkPacketSignature(msg.bytes);
    if (!signature.matches(this.key)) return 'bad signature';
    const stream = `${signature.linkId}/${msg.sysid}/${msg.compid}`;
    const last = this.streams.get(stream);
    if (last === undefined) {
      if (signature.timestamp + NEW_STREAM_WINDOW < Math.max(this.timestamp, Signing.clock())) return 'old timestamp';
    } else if (signature.timestamp <= last) {
      return 'replay';
    }
    this.streams.set(stream, signature.timestamp);
    this.timestamp = Math.max(this.timestamp, signature.timestamp);
    return null;
  }
}

module.exports = { Signing };
