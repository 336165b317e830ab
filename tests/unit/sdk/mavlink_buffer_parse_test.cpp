// The buffer parsers find exactly the frames their byte parsers find, on a real telemetry log
// and on damaged streams, whatever the buffers' sizes.
#include "mavlink_frame_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file named by ZK_VTOL_TLOG as raw bytes. A file that can't be opened gives an
// empty vector, which the tests' size and frame count checks turn into a failure.
Bytes read_capture() {
    std::ifstream in(ZK_VTOL_TLOG, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes wire_of(const mavlink_message_t& message) {
    // Room for the longest packet first, then cut to the length that the serializer reports.
    Bytes bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

// What a frame gives its reader: the frame on the wire, its checksum and the payload as the
// decoders read it (zero-filled up to the dialect's length).
Bytes reading_of(const mavlink_message_t& message) {
    Bytes bytes = wire_of(message);
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(message.msgid);
    // MAVLink 2 drops trailing zeros of a payload, so len can be shorter than the message. Taking
    // the longer length makes the parser's zero fill part of the comparison. An unknown message id
    // has no entry and is read at its received length.
    const uint8_t length =
        entry != nullptr && entry->max_msg_len > message.len ? entry->max_msg_len : message.len;
    const auto* payload = reinterpret_cast<const uint8_t*>(_MAV_PAYLOAD(&message));
    bytes.insert(bytes.end(), payload, payload + length);
    bytes.push_back(static_cast<uint8_t>(message.checksum & 0xFF));
    bytes.push_back(static_cast<uint8_t>(message.checksum >> 8));
    return bytes;
}

// Frames of several messages and both versions, each damaged at a random byte now and then,
// some cut short or signed, with noise full of start markers between them.
Bytes damaged_stream(unsigned seed) {
    // Each seed repeats its own stream, so a failure can be reproduced.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    // Packing has a channel of its own, apart from channels 0 and 1, whose states the channel test
    // clears and compares.
    mavlink_status_t* status = mavlink_get_channel_status(MAVLINK_COMM_3);
    Bytes stream;
    for (int n = 0; n < 6000; ++n) {
        // Between 0 and 7 noise bytes before each frame.
        for (int i = percent(random) % 8; i > 0; --i) {
            const int value = byte(random);
            // Draws below 40 become the MAVLink 2 marker and 40 to 59 the MAVLink 1 marker, so at
            // least 60 of 256 noise bytes open a false frame that may swallow part of the real
            // one.
            stream.push_back(static_cast<uint8_t>(value < 40 ? 0xFD : value < 60 ? 0xFE : value));
        }
        const bool mavlink1 = percent(random) < 20;
        if (mavlink1) {
            status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        } else {
            // The flag stays on the channel between frames, so it has to be cleared for each
            // MAVLink 2 frame after a MAVLink 1 frame.
            status->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
        }
        mavlink_message_t message;
        switch (n % 3) {
            case 0:
                mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_3, &message, 2, 3,
                                                static_cast<uint8_t>(byte(random)), n, 4);
                break;
            case 1:
                // The three rates at the end are zero, so in MAVLink 2 this 28-byte payload
                // travels as 16 bytes and the receiver has to fill in the other 12.
                mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_3, &message, n, 0.1f * n, 0,
                                               -0.5f, 0, 0, 0);
                break;
            default:
                mavlink_msg_global_position_int_pack_chan(1, 1, MAVLINK_COMM_3, &message, n,
                                                          byte(random) << 20, -n, n, 0,
                                                          static_cast<int16_t>(n), 0, 0, 9000);
                break;
        }
        Bytes frame = wire_of(message);
        const int fate = percent(random);
        if (fate < 10) {
            frame[static_cast<size_t>(byte(random)) % frame.size()] =
                static_cast<uint8_t>(byte(random));
        } else if (fate < 14) {
            // The new length is below the old one and may be 0, which drops the frame altogether.
            // Otherwise the next noise or frame runs into the unfinished one.
            frame.resize(static_cast<size_t>(byte(random)) % frame.size());
        } else if (fate < 17 && !mavlink1) {
            // Signed: the flag counts in the checksum, the signature comes after it.
            message.incompat_flags = MAVLINK_IFLAG_SIGNED;
            frame = wire_of(message);
            for (uint8_t& value : message.signature) {
                value = static_cast<uint8_t>(byte(random));
            }
            frame = wire_of(message);
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // The last frame may have been MAVLink 1, so the channel is put back to MAVLink 2 for later
    // users.
    status->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    return stream;
}

// The stream cut into buffers of random sizes, including one byte and whole kilobytes.
std::vector<Bytes> buffers_of(const Bytes& stream, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> size(1, 700);
    std::vector<Bytes> buffers;
    for (size_t at = 0; at < stream.size();) {
        // The last piece is clipped to what is left, so the pieces joined together are the stream
        // again: 1000 bytes with draws of 700 and 450 give pieces of 700 and 300.
        const size_t n = std::min(size(random), stream.size() - at);
        buffers.emplace_back(stream.begin() + static_cast<long>(at),
                             stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    return buffers;
}

struct Case {
    const char* name;
    Bytes stream;
};

// Built anew for each test, but fixed seeds give both tests the same damaged streams.
std::vector<Case> cases() {
    std::vector<Case> all;
    all.push_back({"vtol.tlog", read_capture()});
    all.push_back({"damaged stream 1", damaged_stream(1)});
    all.push_back({"damaged stream 2", damaged_stream(2)});
    return all;
}

#ifdef MAVLINK_HAVE_BUFFER_PARSER
TEST(MavlinkBufferParseTest, ChannelParserFindsTheFramesOfTheByteParser) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.stream.size(), 10000u);
        // Channel states are library globals that outlive a case. Both start from zero so that the
        // counters and sequence numbers compared at the end are comparable.
        std::memset(mavlink_get_channel_status(MAVLINK_COMM_0), 0, sizeof(mavlink_status_t));
        std::memset(mavlink_get_channel_status(MAVLINK_COMM_1), 0, sizeof(mavlink_status_t));
        mavlink_message_t message;
        mavlink_status_t status;
        std::vector<Bytes> by_byte;
        for (uint8_t byte : c.stream) {
            if (mavlink_parse_char(MAVLINK_COMM_0, byte, &message, &status)) {
                by_byte.push_back(reading_of(message));
            }
        }
        std::vector<Bytes> by_buffer;
        for (const Bytes& buffer : buffers_of(c.stream, 7)) {
            for (size_t at = 0; at < buffer.size();) {
                size_t used = 0;
                // One call hands out at most one message and tells in used how far it read, so the
                // loop calls again with the rest of the buffer. A frame split over two buffers
                // continues from the channel's state.
                if (mavlink_parse_buffer(MAVLINK_COMM_1, buffer.data() + at, buffer.size() - at,
                                         &message, &status, &used)) {
                    by_buffer.push_back(reading_of(message));
                }
                // A call that takes no byte would keep this loop running forever.
                ASSERT_GT(used, 0u);
                at += used;
            }
        }
        // Without this, two parsers that find nothing would pass as equal.
        EXPECT_GT(by_byte.size(), 1000u);
        EXPECT_EQ(by_buffer, by_byte);
        const mavlink_status_t* a = mavlink_get_channel_status(MAVLINK_COMM_0);
        const mavlink_status_t* b = mavlink_get_channel_status(MAVLINK_COMM_1);
        // Equal frames are not enough: the state after the last byte must match too, so that both
        // parsers would treat the next byte alike.
        EXPECT_EQ(b->packet_rx_success_count, a->packet_rx_success_count);
        EXPECT_EQ(b->current_rx_seq, a->current_rx_seq);
        EXPECT_EQ(b->parse_state, a->parse_state);
        EXPECT_EQ(b->flags, a->flags);
    }
}
#endif

TEST(MavlinkBufferParseTest, LinkParserFindsTheFramesOfItsByteParser) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // One parser object for each way of feeding, new for each case, so no half-read frame
        // carries over.
        mavlinksdk::comm::CMavlinkFrameParser bytewise;
        mavlinksdk::comm::CMavlinkFrameParser bufferwise;
        mavlink_message_t message;
        std::vector<Bytes> by_byte;
        for (uint8_t byte : c.stream) {
            bool found = bytewise.parse(byte, message);
            // One byte can make more than one frame available. The first comes from parse and the
            // others from next, which is called until it returns false before another byte goes
            // in.
            while (found) {
                by_byte.push_back(reading_of(message));
                found = bytewise.next(message);
            }
        }
        std::vector<Bytes> by_buffer;
        for (const Bytes& buffer : buffers_of(c.stream, 11)) {
            for (size_t at = 0; at < buffer.size();) {
                size_t used = 0;
                bool found =
                    bufferwise.parse(buffer.data() + at, buffer.size() - at, used, message);
                // All frames that this call made available are collected before the buffer
                // position moves on, which keeps them in stream order.
                while (found) {
                    by_buffer.push_back(reading_of(message));
                    found = bufferwise.next(message);
                }
                ASSERT_GT(used, 0u);
                at += used;
            }
        }
        EXPECT_GT(by_byte.size(), 1000u);
        EXPECT_EQ(by_buffer, by_byte);
    }
}

}  // namespace
