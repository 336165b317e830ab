// offsetof, which the field descriptions (MAVLINK_USE_MESSAGE_INFO) use, comes from the includer.
#include <cstddef>

#include <ardupilotmega/mavlink.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "openssl_sha256.h"

namespace {

using zk_test::Bytes;
using zk_test::sha256;

// Builds MAVLink 2 frames with a Sender, sometimes alters or re-signs them by hand, and feeds them
// byte by byte to a Receiver to check the parser's verdict and signing status. Sender and Receiver
// each own a signing record, which their status points to, so a test controls both timestamps and
// keys directly. Expected signatures come from OpenSSL, not from the library under test. The last
// test goes through a library channel instead and has to clean up that global state itself.
constexpr uint64_t kMinute = 6000000;  // in signature timestamp units (10 us)
// Far larger than kMinute, so kStart - kMinute - 1 does not wrap below zero, and small enough for
// the 48-bit timestamp field.
constexpr uint64_t kStart = 600000000000ULL;

// Different small seeds give different 32-byte keys: key(1) runs from 31 to 62 and key(2) from 62
// to 93.
Bytes key(uint8_t seed) {
    Bytes out(32);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(seed * 31 + i);
    }
    return out;
}

// For a sender the timestamp is the one its next signature takes; for a receiver it is the
// reference that a new stream is measured against. The secret must hold at least 32 bytes, since
// the copy takes its size from the destination. The callback stays null, which means unsigned
// frames are refused.
mavlink_signing_t signing(const Bytes& secret, uint8_t link_id, uint64_t timestamp) {
    mavlink_signing_t s{};
    s.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    s.link_id = link_id;
    s.timestamp = timestamp;
    std::memcpy(s.secret_key, secret.data(), sizeof(s.secret_key));
    return s;
}

// The buffer starts at the largest packet size because the library writes without knowing its
// capacity; the returned length then trims it.
Bytes wire(const mavlink_message_t& msg) {
    Bytes out(MAVLINK_MAX_PACKET_LEN);
    out.resize(mavlink_msg_to_send_buffer(out.data(), &msg));
    return out;
}

// A sending side: its own status, so that no test touches the library's channel state.
struct Sender {
    mavlink_signing_t sign;
    mavlink_status_t status{};

    // The status points into this same object, so a copied Sender would still sign with the
    // original's record. Construct it in place.
    Sender(const Bytes& secret, uint8_t link_id, uint64_t timestamp)
        : sign(signing(secret, link_id, timestamp)) {
        status.signing = &sign;
    }

    // The id must be in the message table, as its entry supplies the lengths and CRC extra without
    // a null check. Each signed frame uses up one timestamp, so the order of calls decides which
    // frame is newer.
    Bytes frame(uint32_t msgid, uint8_t sysid = 1, uint8_t compid = 1) {
        mavlink_message_t msg{};
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msgid);
        // One non-zero byte followed by zeros: MAVLink 2 drops the trailing zeros, which leaves a
        // one-byte payload whatever the message.
        _MAV_PAYLOAD_NON_CONST(&msg)[0] = 7;
        msg.msgid = msgid;
        mavlink_finalize_message_buffer(&msg, sysid, compid, &status, entry->min_msg_len,
                                        entry->max_msg_len, entry->crc_extra);
        return wire(msg);
    }
};

// A receiving side with signing state of its own.
struct Receiver {
    mavlink_signing_t sign;
    mavlink_signing_streams_t streams{};
    mavlink_status_t status{};
    mavlink_message_t buffer{};

    // The link id 0 here does not limit what is accepted: the parser test takes frames from link
    // 3.
    Receiver(const Bytes& secret, uint64_t timestamp) : sign(signing(secret, 0, timestamp)) {
        status.signing = &sign;
        status.signing_streams = &streams;
    }

    // The parser's verdict on the last byte of the frame.
    uint8_t feed(const Bytes& frame, mavlink_message_t* out = nullptr) {
        mavlink_message_t msg;
        mavlink_status_t frame_status;
        // Remains the answer for an empty frame.
        uint8_t result = MAVLINK_FRAMING_INCOMPLETE;
        for (uint8_t c : frame) {
            // Each byte overwrites the result, so a verdict reached before the last byte would be
            // lost. The buffer and status members persist between calls, which lets one feed
            // affect the next.
            result = mavlink_frame_char_buffer(&buffer, &status, c, &msg, &frame_status);
        }
        if (out != nullptr) {
            *out = msg;
        }
        return result;
    }
};

// The 13-byte signature block is one link id byte, six timestamp bytes, low byte first, and six
// signature bytes; the + 1 steps over the link id. The checksum lies before the block and stays
// right, but the signature no longer matches until resign is called.
void setTimestamp(Bytes& frame, uint64_t timestamp) {
    const size_t at = frame.size() - MAVLINK_SIGNATURE_BLOCK_LEN + 1;
    for (int i = 0; i < 6; ++i) {
        frame[at + i] = static_cast<uint8_t>(timestamp >> (8 * i));
    }
}

// Signs a hand-made frame the way the standard defines it, independently of the library.
void resign(Bytes& frame, const Bytes& secret) {
    // The hash covers the key, then the whole frame up to the signature itself, thus including
    // checksum, link id and timestamp. Its first six bytes become the signature, so resign must
    // come after any other change.
    Bytes input = secret;
    input.insert(input.end(), frame.begin(), frame.end() - 6);
    const Bytes digest = sha256(input);
    std::copy(digest.begin(), digest.begin() + 6, frame.end() - 6);
}

TEST(MavlinkSigning, SignedFrameCarriesTheStandardSignature) {
    const Bytes secret = key(1);
    Sender sender(secret, 7, kStart);
    const Bytes frame = sender.frame(MAVLINK_MSG_ID_HEARTBEAT);

    EXPECT_EQ(frame[2], MAVLINK_IFLAG_SIGNED);
    // Header, payload, checksum and signature block: with the one-byte payload, 10 + 1 + 2 + 13 =
    // 26 bytes.
    ASSERT_EQ(frame.size(), 10u + frame[1] + 2 + MAVLINK_SIGNATURE_BLOCK_LEN);
    const size_t block = frame.size() - MAVLINK_SIGNATURE_BLOCK_LEN;
    EXPECT_EQ(frame[block], 7);
    uint64_t timestamp = 0;
    // Starts at the highest byte because the field is sent low byte first.
    for (int i = 5; i >= 0; --i) {
        timestamp = (timestamp << 8) | frame[block + 1 + i];
    }
    EXPECT_EQ(timestamp, kStart);
    // Only the last six bytes can change in the copy, so equality proves the signature alone.
    Bytes expected = frame;
    resign(expected, secret);
    EXPECT_EQ(frame, expected);
    // Every signature takes the next timestamp.
    EXPECT_EQ(sender.sign.timestamp, kStart + 1);

    // The checksum covers the signed flag: a parser without signing takes the frame as it is.
    mavlink_message_t buffer{};
    mavlink_status_t plain{};
    mavlink_message_t msg;
    uint8_t result = 0;
    for (uint8_t c : frame) {
        result = mavlink_frame_char_buffer(&buffer, &plain, c, &msg, nullptr);
    }
    EXPECT_EQ(result, MAVLINK_FRAMING_OK);
    EXPECT_EQ(wire(msg), frame);
}

TEST(MavlinkSigning, OffOrMavlink1LeavesFramesUnsigned) {
    Sender sender(key(1), 0, kStart);
    sender.sign.flags = 0;
    EXPECT_EQ(sender.frame(MAVLINK_MSG_ID_HEARTBEAT)[2], 0);
    sender.sign.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    sender.status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    const Bytes v1 = sender.frame(MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(v1[0], MAVLINK_STX_MAVLINK1);
    EXPECT_EQ(v1.size(), 6u + v1[1] + 2);
    // Neither frame was signed, so no timestamp was used up.
    EXPECT_EQ(sender.sign.timestamp, kStart);
}

// One alteration of a correctly signed frame and the outcome it must lead to. The lambdas capture
// nothing, which lets them convert to the plain function pointer; they get the key as an argument
// instead.
struct CheckCase {
    const char* name;
    void (*alter)(Bytes& frame, const Bytes& secret);
    uint8_t framing;
    mavlink_signing_status_t status;
};

TEST(MavlinkSigning, ParserChecksEverySignedFrame) {
    const CheckCase cases[] = {
        {"intact", [](Bytes&, const Bytes&) {}, MAVLINK_FRAMING_OK, MAVLINK_SIGNING_STATUS_OK},
        {"signature byte changed", [](Bytes& f, const Bytes&) { f.back() ^= 1; },
         MAVLINK_FRAMING_BAD_SIGNATURE, MAVLINK_SIGNING_STATUS_BAD_SIGNATURE},
        {"link id changed", [](Bytes& f, const Bytes&) { f[f.size() - 13] ^= 1; },
         MAVLINK_FRAMING_BAD_SIGNATURE, MAVLINK_SIGNING_STATUS_BAD_SIGNATURE},
        {"signed with another key", [](Bytes& f, const Bytes&) { resign(f, key(2)); },
         MAVLINK_FRAMING_BAD_SIGNATURE, MAVLINK_SIGNING_STATUS_BAD_SIGNATURE},
        {"checksum wrong, signature right",
         [](Bytes& f, const Bytes& s) {
             // This is the checksum's second byte, just before the signature block. Signing again
             // afterwards leaves the checksum as the only error, and the status NONE shows that it
             // is judged before the signature.
             f[f.size() - 14] ^= 1;
             resign(f, s);
         },
         MAVLINK_FRAMING_BAD_CRC, MAVLINK_SIGNING_STATUS_NONE},
        {"new stream a minute behind",
         [](Bytes& f, const Bytes& s) {
             // One unit beyond the limit. The next case lies exactly 6000000 units behind the
             // receiver and passes, so the limit itself is allowed.
             setTimestamp(f, kStart - kMinute - 1);
             resign(f, s);
         },
         MAVLINK_FRAMING_BAD_SIGNATURE, MAVLINK_SIGNING_STATUS_OLD_TIMESTAMP},
        {"new stream just within the minute",
         [](Bytes& f, const Bytes& s) {
             setTimestamp(f, kStart - kMinute);
             resign(f, s);
         },
         MAVLINK_FRAMING_OK, MAVLINK_SIGNING_STATUS_OK},
    };
    const Bytes secret = key(1);
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sender sender(secret, 3, kStart + 5);
        // A fresh receiver for each case: an accepted frame would otherwise register the stream
        // and the later cases would no longer test a new one.
        Receiver receiver(secret, kStart);
        Bytes frame = sender.frame(MAVLINK_MSG_ID_COMMAND_LONG);
        c.alter(frame, secret);
        EXPECT_EQ(receiver.feed(frame), c.framing);
        EXPECT_EQ(receiver.sign.last_status, c.status);
        EXPECT_TRUE(receiver.status.flags & MAVLINK_STATUS_FLAG_IN_SIGNED);
        // A checksum error must not raise the bad-signature flag, although the frame is marked as
        // signed.
        EXPECT_EQ((receiver.status.flags & MAVLINK_STATUS_FLAG_IN_BADSIG) != 0,
                  c.framing == MAVLINK_FRAMING_BAD_SIGNATURE);
    }
}

TEST(MavlinkSigning, StreamsRefuseReplaysAndMoveTheTimestampForward) {
    const Bytes secret = key(1);
    Sender vehicle(secret, 0, kStart + 100);
    Sender camera(secret, 0, kStart + 50);
    Receiver receiver(secret, kStart);

    // The two frames carry kStart + 100 and kStart + 101. Feeding the second one first makes the
    // first a late arrival, refused just like an exact repeat.
    const Bytes first = vehicle.frame(MAVLINK_MSG_ID_HEARTBEAT, 1, 1);
    const Bytes second = vehicle.frame(MAVLINK_MSG_ID_HEARTBEAT, 1, 1);
    EXPECT_EQ(receiver.feed(second), MAVLINK_FRAMING_OK);
    EXPECT_EQ(receiver.sign.timestamp, kStart + 101);
    EXPECT_EQ(receiver.feed(second), MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_EQ(receiver.sign.last_status, MAVLINK_SIGNING_STATUS_REPLAY);
    EXPECT_EQ(receiver.feed(first), MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_EQ(receiver.sign.last_status, MAVLINK_SIGNING_STATUS_REPLAY);
    // Another component is another stream, with timestamps of its own.
    EXPECT_EQ(receiver.feed(camera.frame(MAVLINK_MSG_ID_HEARTBEAT, 1, 100)), MAVLINK_FRAMING_OK);
    // The camera's kStart + 50 is accepted, being within a minute, but must not pull the
    // receiver's timestamp back from kStart + 101.
    EXPECT_EQ(receiver.sign.timestamp, kStart + 101);
    EXPECT_EQ(receiver.feed(vehicle.frame(MAVLINK_MSG_ID_HEARTBEAT, 1, 1)), MAVLINK_FRAMING_OK);
    EXPECT_EQ(receiver.streams.num_signing_streams, 2);

    // Each new system id opens another stream until the table is full. The frame from system 200
    // is then validly signed and recent, and fails for want of a slot.
    for (int sysid = 3; receiver.streams.num_signing_streams < MAVLINK_MAX_SIGNING_STREAMS;
         ++sysid) {
        ASSERT_EQ(receiver.feed(vehicle.frame(MAVLINK_MSG_ID_HEARTBEAT, sysid, 1)),
                  MAVLINK_FRAMING_OK);
    }
    EXPECT_EQ(receiver.feed(vehicle.frame(MAVLINK_MSG_ID_HEARTBEAT, 200, 1)),
              MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_EQ(receiver.sign.last_status, MAVLINK_SIGNING_STATUS_TOO_MANY_STREAMS);

    receiver.status.signing_streams = nullptr;
    // Systems 1's stream was known before, but without a table a replay cannot be detected, so the
    // frame is refused.
    EXPECT_EQ(receiver.feed(vehicle.frame(MAVLINK_MSG_ID_HEARTBEAT, 1, 1)),
              MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_EQ(receiver.sign.last_status, MAVLINK_SIGNING_STATUS_NO_STREAMS);
}

// Lets unsigned RADIO_STATUS through, as radios cannot sign, but no frame that failed its check.
bool acceptRadioStatus(const mavlink_status_t* status, uint32_t msgid) {
    // The message id alone would not do: a RADIO_STATUS signed with the wrong key also reaches the
    // callback, and the signed flag tells it apart.
    return !(status->flags & MAVLINK_STATUS_FLAG_IN_SIGNED) && msgid == MAVLINK_MSG_ID_RADIO_STATUS;
}

bool acceptAll(const mavlink_status_t*, uint32_t) {
    return true;
}

TEST(MavlinkSigning, UnsignedFramesNeedTheCallback) {
    Sender unsigned_sender(key(1), 0, kStart);
    unsigned_sender.sign.flags = 0;
    const Bytes heartbeat = unsigned_sender.frame(MAVLINK_MSG_ID_HEARTBEAT);
    const Bytes radio = unsigned_sender.frame(MAVLINK_MSG_ID_RADIO_STATUS);
    Sender wrong_key(key(2), 0, kStart);
    const Bytes forged_radio = wrong_key.frame(MAVLINK_MSG_ID_RADIO_STATUS);

    Receiver receiver(key(1), kStart);
    EXPECT_EQ(receiver.feed(heartbeat), MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_FALSE(receiver.status.flags & MAVLINK_STATUS_FLAG_IN_SIGNED);

    receiver.sign.accept_unsigned_callback = acceptRadioStatus;
    EXPECT_EQ(receiver.feed(heartbeat), MAVLINK_FRAMING_BAD_SIGNATURE);
    EXPECT_EQ(receiver.feed(radio), MAVLINK_FRAMING_OK);
    EXPECT_EQ(receiver.feed(forged_radio), MAVLINK_FRAMING_BAD_SIGNATURE);

    // As the standard has it, the callback may also take a frame whose signature failed.
    receiver.sign.accept_unsigned_callback = acceptAll;
    EXPECT_EQ(receiver.feed(heartbeat), MAVLINK_FRAMING_OK);
    EXPECT_EQ(receiver.feed(forged_radio), MAVLINK_FRAMING_OK);
}

TEST(MavlinkSigning, ChannelParserDropsRefusedFramesAndGoesOn) {
    const uint8_t chan = MAVLINK_COMM_3;
    // Channel state is global, so whatever an earlier test left behind must go before the pointers
    // are set.
    std::memset(mavlink_get_channel_status(chan), 0, sizeof(mavlink_status_t));
    Receiver state(key(1), kStart);
    mavlink_get_channel_status(chan)->signing = &state.sign;
    mavlink_get_channel_status(chan)->signing_streams = &state.streams;

    Sender good(key(1), 0, kStart);
    Sender bad(key(2), 0, kStart);
    // The refused frame comes directly before the good one, so the parser must end it at the right
    // byte to find the next start.
    Bytes stream = bad.frame(MAVLINK_MSG_ID_COMMAND_LONG);
    const Bytes accepted = good.frame(MAVLINK_MSG_ID_COMMAND_LONG);
    stream.insert(stream.end(), accepted.begin(), accepted.end());
    std::vector<Bytes> frames;
    mavlink_message_t msg;
    mavlink_status_t status;
    for (uint8_t c : stream) {
        if (mavlink_parse_char(chan, c, &msg, &status)) {
            frames.push_back(wire(msg));
        }
    }
    // Must come before the assertion, which leaves the test on failure: the channel would
    // otherwise keep pointers to the local signing state after it is gone.
    std::memset(mavlink_get_channel_status(chan), 0, sizeof(mavlink_status_t));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], accepted);
}

}  // namespace
