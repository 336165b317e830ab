/*
 * Tests message signing by having several signers with different keys play the autopilot, a forger
 * and this side. Frames are built unsigned, signed by CMavlinkSigning, and judged either by the
 * MAVLink library's own receiver code or by accept on another signer. The order of calls matters,
 * because a signer remembers the timestamps it has given and heard. The last test does the same
 * through the running SDK and examines the frames it sent.
 */
#include "mavlink_signing.h"

#include "mavlink_command.h"
#include "mavlink_sdk.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "received_frame.h"

namespace {

using mavlinksdk::CMavlinkSigning;
using mavlinksdk::SIGNING_KEY;

// Different seeds give clearly different keys: 1 gives 1, 4, 7 and so on, 2 gives 2, 5, 8. The
// same seed gives the same key, so sender and receiver can build it separately.
SIGNING_KEY key(uint8_t seed) {
    SIGNING_KEY out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(seed + 3 * i);
    }
    return out;
}

// An unsigned frame as packed on a channel with the given status flags.
mavlink_message_t frame(uint32_t msgid, uint8_t sysid, uint8_t seq, uint8_t flags = 0) {
    mavlink_status_t status{};
    status.current_tx_seq = seq;
    status.flags = flags;
    mavlink_message_t msg{};
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msgid);
    // MAVLink 2 cuts trailing zero bytes off the payload, so a payload with just its first byte
    // set goes out one byte long.
    _MAV_PAYLOAD_NON_CONST(&msg)[0] = 1;
    msg.msgid = msgid;
    // Packs with a local status instead of a shared channel, which lets the caller choose the
    // sequence number and, through the flags, the MAVLink 1 format. No signing is attached to it,
    // so the frame comes out unsigned.
    mavlink_finalize_message_buffer(&msg, sysid, 190, &status, entry->min_msg_len,
                                    entry->max_msg_len, entry->crc_extra);
    return msg;
}

mavlink_message_t heartbeat(uint8_t sysid, uint8_t seq) {
    return frame(MAVLINK_MSG_ID_HEARTBEAT, sysid, seq);
}

// Byte 0 of the signature is the link id; bytes 1 to 6 hold the timestamp, lowest byte first.
// Reading from 6 down to 1 puts them in order: 01 02 00 00 00 00 gives 0x0201, or 513.
uint64_t timestampOf(const mavlink_message_t& msg) {
    uint64_t t = 0;
    for (int i = 6; i >= 1; --i) {
        t = (t << 8) | msg.signature[i];
    }
    return t;
}

// What a receiver holding `secret` makes of the frame, through the library's own check.
uint8_t check(const mavlink_message_t& msg, const SIGNING_KEY& secret) {
    mavlink_signing_t signing{};
    std::memcpy(signing.secret_key, secret.data(), secret.size());
    mavlink_signing_streams_t streams{};
    mavlink_status_t status{};
    status.signing = &signing;
    status.signing_streams = &streams;
    mavlink_message_t buffer{};
    mavlink_message_t out;
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(bytes, &msg);
    uint8_t result = MAVLINK_FRAMING_INCOMPLETE;
    for (uint16_t i = 0; i < n; ++i) {
        result = mavlink_frame_char_buffer(&buffer, &status, bytes[i], &out, nullptr);
    }
    return result;
}

TEST(MavlinkSigningLink, SignsOwnFramesInOrderAboveClockAndStart) {
    // A start ahead of the clock makes the start value decide the timestamps, not the time at
    // which the test runs.
    const uint64_t ahead = CMavlinkSigning::clockTimestamp() + 5000000;
    CMavlinkSigning signing(key(1), 4, false, ahead);
    uint64_t last = 0;
    for (uint8_t seq = 0; seq < 5; ++seq) {
        mavlink_message_t msg = heartbeat(255, seq);
        signing.sign(msg);
        ASSERT_EQ(msg.incompat_flags, MAVLINK_IFLAG_SIGNED);
        EXPECT_EQ(msg.seq, seq);
        EXPECT_EQ(msg.signature[0], 4);
        EXPECT_GE(timestampOf(msg), ahead);
        EXPECT_GT(timestampOf(msg), last);
        last = timestampOf(msg);
        // Setting the signed flag changes the header, which the checksum covers, so OK here means
        // that sign also renewed the checksum. The wrong key then fails on the signature and not
        // on the checksum.
        EXPECT_EQ(check(msg, key(1)), MAVLINK_FRAMING_OK);
        EXPECT_EQ(check(msg, key(2)), MAVLINK_FRAMING_BAD_SIGNATURE);
    }
    EXPECT_EQ(signing.nextTimestamp(), last + 1);

    // A start in the past gives way to the clock.
    CMavlinkSigning behind(key(1), 0, false, 1);
    mavlink_message_t msg = heartbeat(255, 0);
    // Read before signing, so that the timestamp cannot lawfully lie below it.
    const uint64_t before = CMavlinkSigning::clockTimestamp();
    behind.sign(msg);
    EXPECT_GE(timestampOf(msg), before);
}

// A second signature would replace the one of the real sender, and MAVLink 1 has no place for a
// signature. Both frames must come back the same byte for byte.
TEST(MavlinkSigningLink, LeavesSignedAndMavlink1FramesAlone) {
    CMavlinkSigning other(key(2), 9, false, 100);
    mavlink_message_t signed_elsewhere = heartbeat(255, 3);
    other.sign(signed_elsewhere);

    CMavlinkSigning signing(key(1), 0, false, 100);
    mavlink_message_t copy = signed_elsewhere;
    signing.sign(copy);
    EXPECT_EQ(std::memcmp(&copy, &signed_elsewhere, sizeof(copy)), 0);

    const mavlink_message_t old =
        frame(MAVLINK_MSG_ID_HEARTBEAT, 255, 0, MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    mavlink_message_t old_copy = old;
    signing.sign(old_copy);
    EXPECT_EQ(std::memcmp(&old, &old_copy, sizeof(old)), 0);
}

// The frames get rising timestamps, so after the second is accepted, both its repetition and the
// older first count as replayed, which makes 2. The forged one has a good timestamp but the wrong
// key and counts as a bad signature.
TEST(MavlinkSigningLink, ChecksTheAutopilotsFramesAndCountsDrops) {
    const uint64_t ahead = CMavlinkSigning::clockTimestamp() + 1000000;
    CMavlinkSigning autopilot(key(1), 0, false, ahead);
    CMavlinkSigning forger(key(2), 0, false, ahead);
    mavlink_message_t first = heartbeat(1, 0);
    autopilot.sign(first);
    mavlink_message_t second = heartbeat(1, 1);
    autopilot.sign(second);
    mavlink_message_t forged = heartbeat(1, 2);
    forger.sign(forged);
    first = receivedFrame(first);
    second = receivedFrame(second);
    forged = receivedFrame(forged);

    for (const bool required : {false, true}) {
        SCOPED_TRACE(required ? "signatures required" : "unsigned accepted");
        CMavlinkSigning signing(key(1), 0, required, 0);
        EXPECT_TRUE(signing.accept(second));
        EXPECT_FALSE(signing.accept(second));
        EXPECT_FALSE(signing.accept(first));
        EXPECT_FALSE(signing.accept(forged));
        EXPECT_EQ(signing.accept(receivedFrame(heartbeat(1, 5))), !required);
        // Radio status gets through unsigned even when signatures are required, and is not counted
        // as refused.
        EXPECT_TRUE(signing.accept(receivedFrame(frame(MAVLINK_MSG_ID_RADIO_STATUS, 1, 6))));
        const CMavlinkSigning::DROPS drops = signing.drops();
        EXPECT_EQ(drops.bad_signature, 1u);
        EXPECT_EQ(drops.replayed, 2u);
        EXPECT_EQ(drops.unsigned_refused, required ? 1u : 0u);

        // What was heard moves this side's own timestamps above it.
        mavlink_message_t own = heartbeat(255, 0);
        signing.sign(own);
        EXPECT_GE(timestampOf(own), timestampOf(second));
    }
}

// Three ways out are compared: sendNative signs an unsigned frame and keeps its sequence number 9,
// relayNative passes the same frame on untouched, and sendNative leaves a frame that is already
// signed as it is.
TEST(MavlinkSigningLink, TheSDKSignsItsOwnAndCloudFramesAndRelaysTheRelaysAsTheyCame) {
    sdk_test::link();
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    CMavlinkSigning other(key(2), 1, false, 0);
    mavlink_message_t signed_elsewhere = heartbeat(250, 10);
    other.sign(signed_elsewhere);
    const mavlink_message_t ground_station = heartbeat(250, 9);

    mavlinksdk::CMavlinkSDK::getInstance().setSigning(
        std::make_shared<CMavlinkSigning>(key(1), 6, false, 0));
    sdk_test::Journal::get().clear();
    command.requestHomeLocation();
    command.sendNative(ground_station);
    command.relayNative(ground_station);
    command.sendNative(signed_elsewhere);
    // Signing is switched off before the checks, so a failing ASSERT, which leaves the test at
    // once, cannot leave it on for other tests.
    mavlinksdk::CMavlinkSDK::getInstance().setSigning(nullptr);

    const std::vector<mavlink_message_t> own = sdk_test::sent_with_id(MAVLINK_MSG_ID_COMMAND_LONG);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(check(own[0], key(1)), MAVLINK_FRAMING_OK);
    const std::vector<mavlink_message_t> frames = sdk_test::sent_with_id(MAVLINK_MSG_ID_HEARTBEAT);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(check(frames[0], key(1)), MAVLINK_FRAMING_OK);
    EXPECT_EQ(frames[0].signature[0], 6);
    EXPECT_EQ(frames[0].seq, 9);
    EXPECT_EQ(std::memcmp(&frames[1], &ground_station, sizeof(mavlink_message_t)), 0);
    EXPECT_EQ(std::memcmp(&frames[2], &signed_elsewhere, sizeof(mavlink_message_t)), 0);
}

}  // namespace
