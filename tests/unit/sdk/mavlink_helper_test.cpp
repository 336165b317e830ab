/*
 * Checks the helper's result texts, its encoding of parameter values and its byte parser. Encoded
 * parameters are compared as bit patterns, since an integer's bytes may form a NaN when held in a
 * float. Parser tests serialize real messages, damage or cut the bytes, and feed them through a
 * small wrapper that keeps the parse state between calls. They expect good frames to be found
 * right after bad ones.
 */
#include "mavlink_helper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sdk_test_support.h"

namespace {

using mavlinksdk::CMavlinkHelper;

// Codes without a description, here 10, 255 and -1, give "Unknown" and not an empty text.
TEST(MavlinkHelperTest, AckTextsAreTheResultDescriptions) {
    const std::vector<std::pair<int, std::string>> cases = {
        {MAV_RESULT_ACCEPTED,
         "Command is valid (is supported and has valid parameters), and was executed."},
        {MAV_RESULT_UNSUPPORTED, "Command is not supported (unknown)."},
        {MAV_RESULT_FAILED,
         "Command is valid, but execution has failed. This is used to indicate any non-temporary "
         "or unexpected problem, i.e. any problem that must be fixed before the command can "
         "succeed/be retried. For example, attempting to write a file when out of memory, "
         "attempting to arm when sensors are not calibrated, etc."},
        {MAV_RESULT_CANCELLED,
         "Command has been cancelled (as a result of receiving a COMMAND_CANCEL message)."},
        {MAV_RESULT_COMMAND_INT_ONLY, "Command is only accepted when sent as a COMMAND_INT."},
        {MAV_RESULT_COMMAND_UNSUPPORTED_MAV_FRAME,
         "Command is invalid because a frame is required and the specified frame is not "
         "supported."},
        {10, "Unknown"},
        {255, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [result, text] : cases) {
        EXPECT_EQ(CMavlinkHelper::getACKError(result), text) << result;
    }
}

// Unlike command results, mission codes outside the table, such as 16 and -3, give an empty text.
TEST(MavlinkHelperTest, MissionAckTexts) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "mission accepted OK"},
        {13, "Mission item received out of sequence"},
        {15, "Current mission operation cancelled (e.g. mission upload, mission download)."},
        {16, ""},
        {-3, ""},
    };
    for (const auto& [result, text] : cases) {
        EXPECT_EQ(CMavlinkHelper::getMissionACKResult(result), text) << result;
    }
}

float float_of_bits(uint32_t bits) {
    float value;
    // Copies the bits unchanged. A cast would convert the number instead: 4 would become 4.0f,
    // whose bits are 0x40800000.
    memcpy(&value, &bits, sizeof(value));
    return value;
}

uint32_t bits_of_float(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

TEST(MavlinkHelperTest, ParamValuesByteWiseAndCast) {
    // Each row is used in both directions and both encodings. Narrow types fill only the low bytes
    // and the rest stays zero, even for negative numbers: -300 as INT16 is 65536 - 300 = 0xFED4,
    // so the wire bits are 0x0000FED4 and not 0xFFFFFED4.
    struct Case {
        uint8_t type;
        float number;
        uint32_t bytewise;  // the wire bits
    };
    const std::vector<Case> cases = {
        {MAV_PARAM_TYPE_INT32, 4, 0x00000004},
        {MAV_PARAM_TYPE_INT32, -1, 0xFFFFFFFF},  // a NaN pattern
        {MAV_PARAM_TYPE_UINT32, 3000000000.0f, 0xB2D05E00},
        {MAV_PARAM_TYPE_INT16, -300, 0x0000FED4},
        {MAV_PARAM_TYPE_UINT16, 65535, 0x0000FFFF},
        {MAV_PARAM_TYPE_INT8, -2, 0x000000FE},
        {MAV_PARAM_TYPE_UINT8, 200, 0x000000C8},
        {MAV_PARAM_TYPE_REAL32, 2.5f, bits_of_float(2.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.number));
        // Compared as bits because the pattern for -1 is a NaN, and a NaN is not equal even to
        // itself.
        EXPECT_EQ(bits_of_float(CMavlinkHelper::encodeParamValue(c.number, c.type, true)),
                  c.bytewise);
        EXPECT_EQ(CMavlinkHelper::decodeParamValue(float_of_bits(c.bytewise), c.type, true),
                  c.number);
        // With the last argument false the number travels as an ordinary float, whatever its type:
        // 200 stays 200.0f both ways.
        EXPECT_EQ(CMavlinkHelper::encodeParamValue(c.number, c.type, false), c.number);
        EXPECT_EQ(CMavlinkHelper::decodeParamValue(c.number, c.type, false), c.number);
    }
    // Written values are rounded and held within the type.
    EXPECT_EQ(bits_of_float(CMavlinkHelper::encodeParamValue(300, MAV_PARAM_TYPE_INT8, true)),
              0x7Fu);
    // Rounded to the nearest integer, where truncation would give 2.
    EXPECT_EQ(bits_of_float(CMavlinkHelper::encodeParamValue(2.6f, MAV_PARAM_TYPE_INT32, true)),
              3u);
    // A NaN has no integer value and converting one is undefined in C++, so zero is sent.
    EXPECT_EQ(bits_of_float(CMavlinkHelper::encodeParamValue(NAN, MAV_PARAM_TYPE_INT32, true)), 0u);
}

std::vector<uint8_t> frame_of(const mavlink_message_t& message) {
    std::vector<uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

// Feeds bytes to the helper and collects the finished messages. The buffer and status live as long
// as the object, so a frame may begin in one feed and end in the next. Both must start zeroed.
struct Parser {
    mavlink_message_t buffer{};
    mavlink_status_t status{};
    std::vector<mavlink_message_t> messages;

    void feed(const std::vector<uint8_t>& bytes) {
        // Left uninitialized: it is read only after parseByte has returned true.
        mavlink_message_t message;
        for (uint8_t byte : bytes) {
            if (CMavlinkHelper::parseByte(buffer, status, byte, message)) {
                messages.push_back(message);
            }
        }
    }
};

TEST(MavlinkHelperTest, ParserFindsFramesAmongGarbageAndBadChecksums) {
    mavlink_attitude_t attitude{};
    attitude.roll = 0.5f;
    const auto good = frame_of(sdk_test::make(attitude, mavlink_msg_attitude_encode_chan));
    auto corrupted = good;
    // The last byte of an unsigned frame is the high half of its checksum. Flipping its bits
    // guarantees a mismatch.
    corrupted[corrupted.size() - 1] ^= 0xFF;
    // A bad frame whose last byte is a start marker must not swallow the frame it starts.
    auto ends_in_start = good;
    ends_in_start.back() = MAVLINK_STX;

    Parser parser;
    // The second byte is a start marker, so the garbage opens a false frame just before the first
    // damaged one.
    parser.feed({0x00, 0xFD, 0x01, 0x42, 0x13});
    parser.feed(corrupted);
    parser.feed(good);
    parser.feed(ends_in_start);
    // The first byte is left out because the last byte of the bad frame before it stands in as the
    // start marker.
    parser.feed(std::vector<uint8_t>(good.begin() + 1, good.end()));

    // One message comes from the intact frame and one from the frame begun by the bad frame's last
    // byte. The garbage and the two damaged frames give none.
    ASSERT_EQ(parser.messages.size(), 2u);
    for (const mavlink_message_t& message : parser.messages) {
        EXPECT_EQ(message.msgid, static_cast<uint32_t>(MAVLINK_MSG_ID_ATTITUDE));
        EXPECT_FLOAT_EQ(mavlink_msg_attitude_get_roll(&message), 0.5f);
    }
}

// A bad MAVLink 1 frame whose last byte is a MAVLink 2 start marker: the frame it starts is read
// as MAVLink 2, with its own start marker.
TEST(MavlinkHelperTest, ParserRestartsCleanlyAfterBadMavlink1Frame) {
    mavlink_attitude_t attitude{};
    attitude.roll = 0.25f;
    mavlink_message_t v1;
    mavlink_status_t* v1_status = mavlink_get_channel_status(MAVLINK_COMM_2);
    // The flag is set only around this one encoding, so later packing on the channel is MAVLink 2
    // again.
    v1_status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_msg_attitude_encode_chan(1, 1, MAVLINK_COMM_2, &v1, &attitude);
    v1_status->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    auto bad_v1 = frame_of(v1);
    ASSERT_EQ(bad_v1.front(), MAVLINK_STX_MAVLINK1);
    // The last checksum byte is about to be overwritten with a marker that could match by chance.
    // Flipping the other one makes the checksum wrong in any case.
    bad_v1[bad_v1.size() - 2] ^= 0xFF;
    bad_v1.back() = MAVLINK_STX;
    const auto v2 = frame_of(sdk_test::make(attitude, mavlink_msg_attitude_encode_chan));

    Parser parser;
    parser.feed(bad_v1);
    parser.feed(std::vector<uint8_t>(v2.begin() + 1, v2.end()));

    ASSERT_EQ(parser.messages.size(), 1u);
    // The magic byte decides how a message is serialized. If it kept the value of the bad MAVLink
    // 1 frame, both this check and the byte comparison would fail.
    EXPECT_EQ(parser.messages[0].magic, MAVLINK_STX);
    EXPECT_EQ(frame_of(parser.messages[0]), v2);
}

TEST(MavlinkHelperTest, ParserSurvivesRandomBytesAndRecovers) {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> noise(200000);
    for (uint8_t& value : noise) {
        value = static_cast<uint8_t>(byte(random));
    }
    Parser parser;
    parser.feed(noise);
    // Noise may form a valid frame by chance. Only what is found after it counts here.
    parser.messages.clear();

    mavlink_heartbeat_t heartbeat = sdk_test::heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 4, true, 4);
    const auto good = frame_of(sdk_test::make(heartbeat, mavlink_msg_heartbeat_encode_chan));
    // Zeros end whatever frame the noise began, and start none.
    parser.feed(std::vector<uint8_t>(MAVLINK_MAX_PACKET_LEN, 0));
    // The zeros cover a packet of maximum length, so no frame from the noise can still be open and
    // take bytes from this one.
    parser.feed(good);
    ASSERT_EQ(parser.messages.size(), 1u);
    EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&parser.messages.back()), 4u);
}

}  // namespace
