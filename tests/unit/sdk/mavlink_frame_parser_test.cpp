/*
 * Checks that the frame parser finds each whole frame in a byte stream with noise, false start
 * markers and damaged frames in it. Every good frame carries a number, so a test compares the list
 * of numbers put in with the list that comes out. Bytes go in one by one through parse(), while
 * next() gives out frames found in bytes the parser had kept back. flush() makes it give up a
 * start that is still waiting for more bytes.
 */
#include "mavlink_frame_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame_of(const mavlink_message_t& message) {
    Bytes bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

// Frame n: a heartbeat with custom mode n, or a parameter with value n (a longer payload).
Bytes numbered_frame(uint32_t n) {
    // Alternating two message types makes the stream mix different ids; number_of() reverses this
    // choice.
    if (n % 2 == 0) {
        mavlink_heartbeat_t heartbeat =
            sdk_test::heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, n, false, MAV_STATE_STANDBY);
        return frame_of(sdk_test::make(heartbeat, mavlink_msg_heartbeat_encode_chan));
    }
    mavlink_param_value_t param{};
    // A float holds whole numbers exactly up to 2^24, far above the numbers used here.
    param.param_value = static_cast<float>(n);
    param.param_count = 1000;
    param.param_id[0] = 'P';
    return frame_of(sdk_test::make(param, mavlink_msg_param_value_encode_chan));
}

uint32_t number_of(const mavlink_message_t& message) {
    if (message.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
        return mavlink_msg_heartbeat_get_custom_mode(&message);
    }
    return static_cast<uint32_t>(mavlink_msg_param_value_get_param_value(&message));
}

// Feeds the bytes as the ports do (kept bytes first, then one new byte) and numbers the frames.
// A false start is known as such only once the length it claims has gone by, so the stream
// goes on with zeros, as a live link would with more traffic.
std::vector<uint32_t> parse_all(Bytes bytes) {
    // 280 zeros cover the longest frame a marker can claim in MAVLink 2: 10 header, 255 payload, 2
    // checksum and 13 signature bytes.
    bytes.insert(bytes.end(), MAVLINK_MAX_PACKET_LEN, 0);
    mavlinksdk::comm::CMavlinkFrameParser parser;
    std::vector<uint32_t> numbers;
    mavlink_message_t message;
    for (uint8_t byte : bytes) {
        // Kept bytes are older than the new one, so they are drained first to keep the order. It
        // is a loop because giving up one false start can free several frames.
        while (parser.next(message)) {
            numbers.push_back(number_of(message));
        }
        if (parser.parse(byte, message)) {
            numbers.push_back(number_of(message));
        }
    }
    // The last byte may free frames too, and no further byte would fetch them.
    while (parser.next(message)) {
        numbers.push_back(number_of(message));
    }
    return numbers;
}

Bytes join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(MavlinkFrameParserTest, FalseStartsAndDamagedFramesLoseNoWholeFrame) {
    const Bytes first = numbered_frame(1);
    const Bytes second = numbered_frame(2);
    Bytes damaged = numbered_frame(7);
    // Byte 12 is the third payload byte in MAVLink 2. The flip turns the value 7 (0x40E00000) into
    // 5 (0x40A00000), so a 5 in the result would mean the checksum was ignored.
    damaged[12] ^= 0x40;
    struct Case {
        std::string what;
        Bytes bytes;
        std::vector<uint32_t> numbers;
    };
    // In the last case the first frame lacks 4 bytes, so the parser takes them from the start of
    // the second one. That frame survives only if the bytes are searched again after the checksum
    // fails.
    const std::vector<Case> cases = {
        {"noise without markers", join({{0x00, 0x42}, first, {0x13}, second}), {1, 2}},
        // A marker whose length byte claims more than the frames that follow.
        {"a false v2 start", join({{0xFD, 0xFF, 0x00}, first, second}), {1, 2}},
        {"a false v1 start", join({{0xFE, 0x30}, first, second}), {1, 2}},
        {"a false start inside a false start",
         join({{0xFD, 0x40, 0xFD, 0x50}, first, second}),
         {1, 2}},
        {"unknown incompatibility flags", join({{0xFD, 0x09, 0x80}, first}), {1}},
        {"a damaged frame", join({first, damaged, second}), {1, 2}},
        {"a frame cut short", join({Bytes(first.begin(), first.end() - 4), second}), {2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_all(c.bytes), c.numbers) << c.what;
    }
}

TEST(MavlinkFrameParserTest, AQuietLineReleasesFramesHeldBehindAFalseStart) {
    mavlinksdk::comm::CMavlinkFrameParser parser;
    mavlink_message_t message;
    for (uint8_t byte : join({{0xFD, 0xFF, 0x00}, numbered_frame(1), numbered_frame(2)})) {
        // The false start claims 255 payload bytes, more than both frames together, so no byte
        // here can complete or disprove it.
        ASSERT_FALSE(parser.parse(byte, message));
    }
    // Nothing comes out before flush(), even though both frames are already held.
    EXPECT_FALSE(parser.next(message));
    parser.flush();
    std::vector<uint32_t> numbers;
    while (parser.next(message)) {
        numbers.push_back(number_of(message));
    }
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2}));
}

TEST(MavlinkFrameParserTest, RandomNoiseWithStartMarkersBetweenFrames) {
    // A fixed seed gives the same stream on each run with the same standard library.
    std::mt19937 random(99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(1, 12);
    Bytes stream;
    std::vector<uint32_t> sent;
    for (uint32_t n = 0; n < 2000; ++n) {
        for (int i = length(random); i > 0; --i) {
            // Markers are frequent on purpose.
            const int value = byte(random);
            // Values below 40 become a v2 marker and 40 to 59 a v1 marker, so roughly one noise
            // byte in four opens a false start.
            stream.push_back(static_cast<uint8_t>(value < 40 ? 0xFD : value < 60 ? 0xFE : value));
        }
        const Bytes frame = numbered_frame(n);
        stream.insert(stream.end(), frame.begin(), frame.end());
        sent.push_back(n);
    }
    const std::vector<uint32_t> numbers = parse_all(stream);
    // The count is checked as well, because two lists of 2000 numbers are hard to compare in a
    // failure message.
    EXPECT_EQ(numbers.size(), sent.size());
    EXPECT_EQ(numbers, sent);
}

}  // namespace
