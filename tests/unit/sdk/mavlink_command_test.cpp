/*
 * Checks, field by field, the MAVLink messages that CMavlinkCommand's calls put on the link. A
 * test calls a command, fetches the newest recorded message of the expected id and decodes it.
 * Some commands are encoded differently for ArduPilot and PX4, so the fixture starts from an
 * ArduPilot heartbeat and a test switches family by delivering another. The link and the vehicle
 * model are shared between tests, so a value delivered in one can still be there in the next.
 */
#include "mavlink_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "sdk_test_support.h"

namespace {

using mavlinksdk::CMavlinkCommand;
using sdk_test::Journal;
using sdk_test::make;

class CommandTest : public testing::Test {
protected:
    void SetUp() override {
        sdk_test::link();
        use_autopilot(MAV_AUTOPILOT_ARDUPILOTMEGA);
    }

    // The vehicle model learns the autopilot from its heartbeat, the SDK its ids (1, 1).
    void use_autopilot(uint8_t autopilot) {
        sdk_test::deliver(make(sdk_test::heartbeat(autopilot, 0, false, MAV_STATE_STANDBY),
                               mavlink_msg_heartbeat_encode_chan));
        // Also drops what the same test sent before a switch of autopilot, so last_sent() cannot
        // return a command from the earlier family.
        Journal::get().clear();
    }

    static mavlink_message_t last_sent(uint32_t message_id) {
        const auto sent = sdk_test::sent_with_id(message_id);
        // An ASSERT cannot be used in a function that returns a value. The zeroed message returned
        // instead lets the caller's field checks fail without reading from an empty list.
        EXPECT_FALSE(sent.empty()) << message_id;
        return sent.empty() ? mavlink_message_t{} : sent.back();
    }

    const CMavlinkCommand& command = CMavlinkCommand::getInstance();
};

TEST_F(CommandTest, ArmAndDisarm) {
    struct Case {
        bool arm;
        bool force;
        float param1;
        float param2;
    };
    // Both flags together choose param2: forcing sends 2989 when arming but 21196 when disarming,
    // and without force it is 0 either way.
    const std::vector<Case> cases = {
        {true, true, 1, 2989}, {false, true, 0, 21196}, {true, false, 1, 0}, {false, false, 0, 0}};
    for (const Case& c : cases) {
        command.doArmDisarm(c.arm, c.force);
        // The journal is not cleared between cases; this relies on the newest entry being the one
        // just sent.
        const mavlink_message_t message = last_sent(MAVLINK_MSG_ID_COMMAND_LONG);
        mavlink_command_long_t sent;
        mavlink_msg_command_long_decode(&message, &sent);
        EXPECT_EQ(sent.command, MAV_CMD_COMPONENT_ARM_DISARM);
        EXPECT_EQ(sent.confirmation, 1);
        EXPECT_EQ(sent.param1, c.param1);
        EXPECT_EQ(sent.param2, c.param2) << c.arm << c.force;
        // The target is the id pair learned from the heartbeat, while the sender below is the
        // ground station's own.
        EXPECT_EQ(sent.target_system, 1);
        EXPECT_EQ(sent.target_component, 1);
        EXPECT_EQ(message.sysid, 255);
        EXPECT_EQ(message.compid, MAV_COMP_ID_MISSIONPLANNER);
    }
}

TEST_F(CommandTest, LongCommandEncodings) {
    command.setYawCondition(90, 10, false, true);
    mavlink_command_long_t sent;
    auto message = last_sent(MAVLINK_MSG_ID_COMMAND_LONG);
    mavlink_msg_command_long_decode(&message, &sent);
    EXPECT_EQ(sent.command, MAV_CMD_CONDITION_YAW);
    EXPECT_EQ(sent.confirmation, 0);
    // The two flags are turned into MAVLink's numbers: false for the direction becomes -1
    // (counter-clockwise), true for relative becomes 1.
    EXPECT_EQ(std::vector<float>({sent.param1, sent.param2, sent.param3, sent.param4}),
              std::vector<float>({90, 10, -1, 1}));

    command.setHome(45, 47.5f, 8.5f, 400);
    message = last_sent(MAVLINK_MSG_ID_COMMAND_LONG);
    mavlink_msg_command_long_decode(&message, &sent);
    EXPECT_EQ(sent.command, MAV_CMD_DO_SET_HOME);
    // The heading comes first in the call but travels in param4, ahead of latitude, longitude and
    // altitude. 47.5 and 8.5 are exact as floats, so plain equality works.
    EXPECT_EQ(std::vector<float>({sent.param1, sent.param4, sent.param5, sent.param6, sent.param7}),
              std::vector<float>({0, 45, 47.5f, 8.5f, 400}));

    command.takeOff(12);
    message = last_sent(MAVLINK_MSG_ID_COMMAND_LONG);
    mavlink_msg_command_long_decode(&message, &sent);
    EXPECT_EQ(sent.command, MAV_CMD_NAV_TAKEOFF);
    EXPECT_EQ(sent.param1, 0);
    // ArduPilot gets the requested height unchanged; the PX4 case below gets a sum.
    EXPECT_EQ(sent.param7, 12);

    // PX4 climbs to an altitude above sea level: the home's plus the requested one.
    mavlink_home_position_t home{};
    // Millimetres: 488000 is a home at 488 m, so a request for 12 m has to go out as 488 + 12 =
    // 500.
    home.altitude = 488000;
    sdk_test::deliver(make(home, mavlink_msg_home_position_encode_chan));
    use_autopilot(MAV_AUTOPILOT_PX4);
    EXPECT_TRUE(command.takeOff(12));
    message = last_sent(MAVLINK_MSG_ID_COMMAND_LONG);
    mavlink_msg_command_long_decode(&message, &sent);
    EXPECT_EQ(sent.param1, -1);
    // NaN is not equal to itself, so EXPECT_EQ could not check these fields.
    EXPECT_TRUE(std::isnan(sent.param4) && std::isnan(sent.param5) && std::isnan(sent.param6));
    EXPECT_EQ(sent.param7, 500);
}

TEST_F(CommandTest, ParameterWritesTakeTheAutopilotsEncoding) {
    const auto autopilot_encodes = [](uint64_t capabilities) {
        mavlink_autopilot_version_t version{};
        version.capabilities = capabilities;
        // This changes the shared model, so the encoding stays in force until another version
        // message replaces it.
        sdk_test::deliver(make(version, mavlink_msg_autopilot_version_encode_chan));
    };
    const auto param_set = [](uint8_t type, float value) {
        mavlink_param_set_t record{};
        record.target_system = 1;
        record.target_component = 1;
        // Copies the 11 letters without the terminator; the zeroed record fills the rest of the
        // 16-byte name.
        memcpy(record.param_id, "RC_MAP_ROLL", 11);
        record.param_type = type;
        record.param_value = value;
        // Sender 250/190 differs from the ids the SDK uses itself, which lets the test see whether
        // the original sender is kept.
        return make(record, mavlink_msg_param_set_encode_chan, 250, 190);
    };
    const auto sent_bits = [&]() {
        const mavlink_message_t message = last_sent(MAVLINK_MSG_ID_PARAM_SET);
        uint32_t bits;
        // Looks at the raw bits, since the two encodings differ there: 4 as a float is 0x40800000,
        // while a bytewise INT32 4 is 0x00000004.
        const float value = mavlink_msg_param_set_get_param_value(&message);
        memcpy(&bits, &value, sizeof(bits));
        return std::make_pair(message, bits);
    };

    // C-cast and real values go out as the ground station sent them.
    const mavlink_message_t integer = param_set(MAV_PARAM_TYPE_INT32, 4);
    command.setParameter(integer);
    // The checksum covers sequence number, ids and payload, so equality shows that the frame was
    // passed on and not packed anew.
    EXPECT_EQ(sent_bits().first.checksum, integer.checksum);

    autopilot_encodes(MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_BYTEWISE);
    Journal::get().clear();
    const mavlink_message_t real = param_set(MAV_PARAM_TYPE_REAL32, 4);
    command.setParameter(real);
    EXPECT_EQ(sent_bits().first.checksum, real.checksum);
    command.setParameter(integer);
    const auto [message, bits] = sent_bits();
    // Only an integer type under bytewise encoding is rewritten: the float 4.0 that came in leaves
    // with the bits of the integer 4, still under the sender's id 250.
    EXPECT_EQ(bits, 4u);
    EXPECT_EQ(message.sysid, 250);
    EXPECT_EQ(mavlink_msg_param_set_get_target_system(&message), 1);
    // SetUp() does not reset the capabilities, so the test puts C-cast back for those that follow.
    autopilot_encodes(MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_C_CAST);
}

TEST_F(CommandTest, GuidedPointByAutopilotFamily) {
    command.gotoGuidedPoint(47.3977419, 8.5455938, 25);
    const auto item_message = last_sent(MAVLINK_MSG_ID_MISSION_ITEM);
    mavlink_mission_item_t item;
    mavlink_msg_mission_item_decode(&item_message, &item);
    // ArduPilot takes a guided target as a mission item with current set to 2, at a height
    // relative to home.
    EXPECT_EQ(item.current, 2);
    EXPECT_EQ(item.frame, MAV_FRAME_GLOBAL_RELATIVE_ALT);
    EXPECT_EQ(item.command, MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(item.autocontinue, 1);
    // The item holds floats, which near 47 degrees are about 0.000004 degrees apart, so the double
    // given cannot come back exactly.
    EXPECT_FLOAT_EQ(item.x, 47.3977419f);
    EXPECT_FLOAT_EQ(item.z, 25);

    mavlink_global_position_int_t position{};
    // In millimetres, with a fraction of a metre on purpose: PX4's target is 100 whole metres plus
    // the requested 20, so z must be 120 and not 120.7.
    position.alt = 100700;
    position.relative_alt = 200;
    sdk_test::deliver(make(position, mavlink_msg_global_position_int_encode_chan));
    use_autopilot(MAV_AUTOPILOT_PX4);
    // Captures around this one call only. The expected text has no line end, and reading it ends
    // the capture.
    testing::internal::CaptureStdout();
    command.gotoGuidedPoint(47.3977419, -8.5455938, 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mavlink_global_position_int.alt:100  alt:20.000000");
    const auto reposition_message = last_sent(MAVLINK_MSG_ID_COMMAND_INT);
    mavlink_command_int_t reposition;
    mavlink_msg_command_int_decode(&reposition_message, &reposition);
    EXPECT_EQ(reposition.command, MAV_CMD_DO_REPOSITION);
    EXPECT_EQ(reposition.frame, MAV_FRAME_GLOBAL);
    // COMMAND_INT carries degrees times 10^7, so 47.3977419 becomes 473977419; the negative
    // longitude checks that the sign survives.
    EXPECT_EQ(reposition.x, 473977419);
    EXPECT_EQ(reposition.y, -85455938);
    EXPECT_EQ(reposition.z, 120);
    EXPECT_EQ(reposition.param1, -1);
    EXPECT_EQ(reposition.param2, 1);
    EXPECT_TRUE(std::isnan(reposition.param4));
}

TEST_F(CommandTest, RCOverrideFillsUnsetChannels) {
    const auto channels_of = [](const mavlink_message_t& message) {
        mavlink_rc_channels_override_t r;
        mavlink_msg_rc_channels_override_decode(&message, &r);
        return std::vector<uint16_t>{
            r.chan1_raw,  r.chan2_raw,  r.chan3_raw,  r.chan4_raw,  r.chan5_raw,  r.chan6_raw,
            r.chan7_raw,  r.chan8_raw,  r.chan9_raw,  r.chan10_raw, r.chan11_raw, r.chan12_raw,
            r.chan13_raw, r.chan14_raw, r.chan15_raw, r.chan16_raw, r.chan17_raw, r.chan18_raw};
    };
    // Two values more than the message has channels. Channel 18 is 1990, and the two 1000s behind
    // it must not be sent.
    const int16_t sticks[20] = {1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900, 1910,
                                1920, 1930, 1940, 1950, 1960, 1970, 1980, 1990, 1000, 1000};

    // 65535 tells the autopilot to ignore a channel. With a count of 0 the pointer may be null,
    // and each channel gets this value.
    std::vector<uint16_t> expected(18, 65535);
    command.sendRCChannels(nullptr, 0);
    EXPECT_EQ(channels_of(last_sent(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE)), expected);

    // Overwrites only the first eight; channels 9 to 18 keep the 65535 from the step before.
    std::copy(sticks, sticks + 8, expected.begin());
    command.sendRCChannels(sticks, 8);
    EXPECT_EQ(channels_of(last_sent(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE)), expected);

    std::copy(sticks, sticks + 18, expected.begin());
    command.sendRCChannels(sticks, 20);
    EXPECT_EQ(channels_of(last_sent(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE)), expected);

    // MAVLink releases channels 1 to 8 with 0, but in the later channels 0 means ignore, so those
    // need 65534.
    std::fill(expected.begin(), expected.begin() + 8, 0);
    std::fill(expected.begin() + 8, expected.end(), 65534);
    command.releaseRCChannels();
    EXPECT_EQ(channels_of(last_sent(MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE)), expected);
}

TEST_F(CommandTest, SendersAndFixedFields) {
    command.ctrlGuidedVelocityInLocalFrame(1, 2, 3, 0.5f);
    auto message = last_sent(MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED);
    EXPECT_EQ(message.sysid, 255);
    EXPECT_EQ(message.compid, 1);
    // Set bits are fields to ignore: position 7, acceleration 448 and yaw 1024 add up to 1479.
    // Velocity and yaw rate stay in use.
    EXPECT_EQ(mavlink_msg_set_position_target_local_ned_get_type_mask(&message), 1479);
    EXPECT_EQ(mavlink_msg_set_position_target_local_ned_get_coordinate_frame(&message),
              MAV_FRAME_BODY_OFFSET_NED);
    EXPECT_EQ(mavlink_msg_set_position_target_local_ned_get_yaw_rate(&message), 0.5f);

    command.sendHeartBeatOfGCS();
    message = last_sent(MAVLINK_MSG_ID_HEARTBEAT);
    EXPECT_EQ(message.sysid, 255);
    EXPECT_EQ(message.compid, 0);
    EXPECT_EQ(mavlink_msg_heartbeat_get_type(&message), MAV_TYPE_GCS);
    EXPECT_EQ(mavlink_msg_heartbeat_get_autopilot(&message), MAV_AUTOPILOT_INVALID);
    EXPECT_EQ(mavlink_msg_heartbeat_get_mavlink_version(&message), 3);

    command.sendHeartBeatOfComponent(100);
    message = last_sent(MAVLINK_MSG_ID_HEARTBEAT);
    // Sent in the vehicle's name: its system id 1 with the given component, and the autopilot type
    // from the model, unlike the ground station's heartbeat above.
    EXPECT_EQ(message.sysid, 1);
    EXPECT_EQ(message.compid, 100);
    EXPECT_EQ(mavlink_msg_heartbeat_get_autopilot(&message), MAV_AUTOPILOT_ARDUPILOTMEGA);

    // 300 does not fit in one byte, so a narrowed index would show.
    command.readParameterByIndex(300);
    message = last_sent(MAVLINK_MSG_ID_PARAM_REQUEST_READ);
    EXPECT_EQ(mavlink_msg_param_request_read_get_param_index(&message), 300);
    mavlink_param_request_read_t read;
    mavlink_msg_param_request_read_decode(&message, &read);
    // Compares the full 16 bytes; a plain C string comparison would stop at the first zero.
    EXPECT_EQ(std::string(read.param_id, 16), std::string(16, '\0'));
}

TEST_F(CommandTest, ConcurrentSendersGetTheirOwnSequenceNumbers) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            // 4 threads times 50 sends is 200, below the 256 values of the one-byte sequence
            // number. More than 256 sends would repeat numbers even with correct counting.
            for (int i = 0; i < 50; ++i) {
                command.requestHomeLocation();
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    std::set<uint8_t> sequences;
    for (const mavlink_message_t& message : sdk_test::sent_with_id(MAVLINK_MSG_ID_COMMAND_LONG)) {
        sequences.insert(message.seq);
    }
    // The set drops duplicates, so two threads sharing a number would leave fewer than 200.
    EXPECT_EQ(sequences.size(), 200u);
}

}  // namespace
