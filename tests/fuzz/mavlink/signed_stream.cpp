/*
 * Builds MAVLink frames from input records with the library's own finalising code, and recomputes
 * signatures with OpenSSL, so that a fault in the library's hashing cannot hide on both sides.
 * Each framed record gets fresh signing and status structures; only the clock and the read
 * position carry over. Frames and raw records follow each other in the result without separators.
 */
#include "signed_stream.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

const SigningKey kReceiverKey = {0x42, 0x13, 0x37, 0x99, 1,  2,  3,  4,  5,  6,  7,
                                 8,    9,    10,   11,   12, 13, 14, 15, 16, 17, 18,
                                 19,   20,   21,   22,   23, 24, 25, 26, 27, 28};
// Differs from the receiver's key in the last byte alone, 29 against 28, so a check that ignored
// the end of the key would be caught.
const SigningKey kOtherKey = {0x42, 0x13, 0x37, 0x99, 1,  2,  3,  4,  5,  6,  7,
                              8,    9,    10,   11,   12, 13, 14, 15, 16, 17, 18,
                              19,   20,   21,   22,   23, 24, 25, 26, 27, 29};

std::vector<uint8_t> signedStream(const uint8_t* data, size_t size, uint64_t timestamp) {
    static const mavlink_msg_entry_t entries[] = MAVLINK_MESSAGE_CRCS;
    constexpr size_t kEntries = sizeof(entries) / sizeof(entries[0]);
    std::vector<uint8_t> bytes;
    int64_t clock = static_cast<int64_t>(timestamp);
    size_t i = 0;
    // A tail shorter than the eight header bytes is dropped, which also keeps size - i - 8 below
    // from wrapping.
    while (i + 8 <= size) {
        const uint8_t flags = data[i];
        const int16_t step = static_cast<int16_t>(data[i + 4] | (data[i + 5] << 8));
        const mavlink_msg_entry_t& entry = entries[data[i + 6] % kEntries];
        const size_t length = std::min<size_t>(data[i + 7], entry.max_msg_len);
        const size_t available = std::min(length, size - i - 8);
        const uint8_t* record = data + i;
        i += 8 + available;
        if (flags & 16) {
            bytes.insert(bytes.end(), record, data + i);
            continue;
        }
        mavlink_signing_t signing{};
        mavlink_status_t status{};
        // MAVLink 1 has no signature, so flag 8 overrides flag 1 and leaves the clock alone.
        const bool sign = (flags & 1) != 0 && (flags & 8) == 0;
        if (sign) {
            // Clamped at zero because a negative clock would become a huge unsigned timestamp:
            // from 1000, a step of -10 gives -1000 and so 0, while a step of 3 gives 1600.
            clock = std::max<int64_t>(0, clock + step * 200);
            signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
            signing.link_id = record[3];
            signing.timestamp = static_cast<uint64_t>(clock);
            const SigningKey& key = (flags & 2) ? kOtherKey : kReceiverKey;
            std::memcpy(signing.secret_key, key.data(), key.size());
            status.signing = &signing;
        }
        if (flags & 8) {
            status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        }
        // Zeroed because a MAVLink 1 frame carries min_msg_len payload bytes even when the record
        // supplied fewer.
        mavlink_message_t message{};
        std::memcpy(_MAV_PAYLOAD_NON_CONST(&message), record + 8, available);
        message.msgid = entry.msgid;
        mavlink_finalize_message_buffer(&message, record[1], record[2], &status, entry.min_msg_len,
                                        static_cast<uint8_t>(available), entry.crc_extra);
        uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
        const uint16_t n = mavlink_msg_to_send_buffer(buffer, &message);
        if (sign && (flags & 4)) {
            buffer[n - MAVLINK_SIGNATURE_BLOCK_LEN + step % MAVLINK_SIGNATURE_BLOCK_LEN] ^= 0x01;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

bool signatureMatches(const SigningKey& key, const mavlink_message_t& message) {
    std::vector<uint8_t> input(key.begin(), key.end());
    // Rebuilt in wire order, message id low byte first: 300 goes in as 0x2C, 0x01, 0x00.
    const uint8_t header[] = {message.magic,
                              message.len,
                              message.incompat_flags,
                              message.compat_flags,
                              message.seq,
                              message.sysid,
                              message.compid,
                              static_cast<uint8_t>(message.msgid & 0xFF),
                              static_cast<uint8_t>((message.msgid >> 8) & 0xFF),
                              static_cast<uint8_t>((message.msgid >> 16) & 0xFF)};
    input.insert(input.end(), header, header + sizeof(header));
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(_MAV_PAYLOAD(&message));
    input.insert(input.end(), payload, payload + message.len);
    input.insert(input.end(), message.ck, message.ck + 2);
    // These seven bytes are hashed; the six after them are the stored hash compared below.
    input.insert(input.end(), message.signature, message.signature + 7);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), digest);
    return std::memcmp(digest, message.signature + 7, 6) == 0;
}
