#pragma once

// Turns a fuzzer input into a MAVLink stream for a receiver with signing: not code under test,
// built without coverage.

#include <ardupilotmega/mavlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

using SigningKey = std::array<uint8_t, 32>;

// The receiver's key; frames signed with the other one must fail.
extern const SigningKey kReceiverKey;
extern const SigningKey kOtherKey;

// Records of [flags][system][component][link id][timestamp step, 2 bytes][message index]
// [payload length][payload]. Flags: 1 signed (else unsigned), 2 with the other key, 4 one
// signature byte flipped, 8 MAVLink 1, 16 the record's bytes as they stand instead of a frame.
// Signed frames take the sender's clock, which starts at `timestamp` and moves by the signed
// step times 200 (back too) before each.
std::vector<uint8_t> signedStream(const uint8_t* data, size_t size, uint64_t timestamp);

// The first 48 bits of SHA-256 over key, header, payload, checksum, link id and timestamp, by an
// implementation other than the library's.
bool signatureMatches(const SigningKey& key, const mavlink_message_t& message);
