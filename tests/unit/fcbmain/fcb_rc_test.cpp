/*
 * Exercises how stick input, configuration and the autopilot's channel mapping turn into RC
 * overrides or velocity commands, and when those end. Most tests follow one path: set the
 * configuration, apply the limits, load the mapping parameters, report a flight mode, choose an
 * override state, then send sticks and run the periodic calls by hand. Results are read from the
 * recording port and the recorder. Time is not waited for; the age helpers move the stored stamps
 * by microseconds instead. The parameter manager and the vehicle model are shared by the tests, so
 * receiver values that would disturb a later one are reset.
 */
#include "fcb_main.h"

#include "fcbmain_fixture.h"
#include "mavlink_parameter_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace fcbmain_test {
namespace {

using kovra::fcb::CFCBMain;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RCTest = FCBMainTest;

// ArduCopter's own custom mode numbers; a PX4 or a plane uses others.
constexpr uint32_t kArduCopterGuided = 4;
constexpr uint32_t kArduCopterLand = 9;
constexpr uint32_t kArduCopterLoiter = 5;

// Marks the channels as not driven, which is different from a stick held in the middle: that is
// 500. Tests overwrite the entries they want to drive.
CFCBMain::RC_TABLE centred() {
    CFCBMain::RC_TABLE input;
    input.fill(CFCBMain::RC_NOT_DRIVEN);
    return input;
}

// Builds settings for 18 channels with one peculiarity each on channels 2, 3 and 5. Without an
// argument the smart section is left out altogether, which is not the same as passing an empty
// one: its presence switches smart channels on.
Json channelConfiguration(const Json& smart = Json()) {
    Json enabled = Json::array();
    Json reverse = Json::array();
    Json max = Json::array();
    Json min = Json::array();
    for (int i = 0; i < 18; ++i) {
        // The index is 0-based, the channel numbers in the comments are 1-based.
        enabled.push_back(i == 4 ? 0 : 1);  // channel 5 may not be driven
        reverse.push_back(i == 1 ? 1 : 0);  // channel 2 reversed
        max.push_back(i == 2 ? 1900 : 2000);
        min.push_back(i == 2 ? 1100 : 1000);
    }
    Json channels = {{"rc_channel_enabled", enabled},
                     {"rc_channel_reverse", reverse},
                     {"rc_channel_limits_max", max},
                     {"rc_channel_limits_min", min}};
    if (!smart.is_null()) {
        channels["rc_smart_channels"] = smart;
    }
    return {{"rc_channels", channels}};
}

// The parameter list of an autopilot whose RCMAP parameters are the values given.
void loadParameters(const std::vector<std::pair<const char*, float>>& values) {
    // Feeds the values as if the autopilot had sent them one by one. Each record carries the total
    // count and its running index, so together they form a complete list. The manager is a
    // singleton, so the values serve whatever controller is created later.
    mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    uint16_t index = 0;
    for (const auto& [name, value] : values) {
        mavlink_param_value_t record{};
        // A parameter id holds 16 bytes. The longest name used here, RC_MAP_THROTTLE, has 15
        // characters and just fits with its terminator.
        std::snprintf(record.param_id, sizeof(record.param_id), "%s", name);
        record.param_value = value;
        record.param_count = static_cast<uint16_t>(values.size());
        record.param_index = index++;
        parameters.handle_param_value(record);
    }
}

// Tells the controller which autopilot it talks to. This decides which set of mapping parameters
// it reads and how it encodes modes.
void heartbeat(CFCBMain& controller, uint8_t autopilot) {
    mavlink_heartbeat_t record{};
    record.type = MAV_TYPE_QUADROTOR;
    record.autopilot = autopilot;
    controller.OnHeartBeat_First(record);
}

// ArduPilot's RCMAP with roll on channel 2, pitch 1, throttle 3, yaw 4; PX4's unassigned.
void loadRcmapParameters() {
    // Both naming schemes are loaded in one list, so a test can create an ArduPilot and a PX4
    // controller against the same parameters.
    loadParameters({{"RCMAP_ROLL", 2},
                    {"RCMAP_PITCH", 1},
                    {"RCMAP_THROTTLE", 3},
                    {"RCMAP_YAW", 4},
                    {"RC_MAP_ROLL", 0},
                    {"RC_MAP_PITCH", 0},
                    {"RC_MAP_THROTTLE", 0},
                    {"RC_MAP_YAW", 0}});
}

void arduPilotWithRcmap(TestFCBMain& controller) {
    // The order counts: update_rcmap_info() looks up parameters by the names of the autopilot that
    // the heartbeat announced, so both must be in place before it.
    loadRcmapParameters();
    heartbeat(controller, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.update_rcmap_info();
}

// Picks the override messages out of what was written, in order, and skips other messages such as
// mode commands.
std::vector<mavlink_rc_channels_override_t> overrides(const RecordingPort& port) {
    std::vector<mavlink_rc_channels_override_t> found;
    for (const mavlink_message_t& message : port.written()) {
        if (message.msgid == MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE) {
            mavlink_rc_channels_override_t record{};
            mavlink_msg_rc_channels_override_decode(&message, &record);
            found.push_back(record);
        }
    }
    return found;
}

// Six channels cover the four flight axes and two that smart channels leave alone.
std::vector<uint16_t> firstChannels(const mavlink_rc_channels_override_t& record) {
    return {record.chan1_raw, record.chan2_raw, record.chan3_raw,
            record.chan4_raw, record.chan5_raw, record.chan6_raw};
}

// Inputs of channels 1-4 (the others not driven) and the velocities the guided joystick sends.
struct VELOCITY_ROW {
    // Values are indexed by channel, not by axis; which axis a channel steers depends on the
    // mapping in force.
    std::array<int16_t, 4> channels;
    float vx, vy, vz, yaw_rate;
};

// Sends each row as one stick message and requires exactly one velocity command in answer, with no
// override beside it.
void expectVelocities(CFCBMain& controller, RecordingPort& port,
                      const std::vector<VELOCITY_ROW>& rows) {
    for (const VELOCITY_ROW& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.channels));
        // The first four entries are replaced by the row; the other channels stay not driven.
        CFCBMain::RC_TABLE input = centred();
        std::copy(row.channels.begin(), row.channels.end(), input.begin());
        port.clear();
        controller.updateRemoteControlChannels(input);
        const std::vector<mavlink_message_t> written = port.written();
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(written[0].msgid, MAVLINK_MSG_ID_SET_POSITION_TARGET_LOCAL_NED);
        mavlink_set_position_target_local_ned_t target{};
        mavlink_msg_set_position_target_local_ned_decode(&written[0], &target);
        EXPECT_FLOAT_EQ(target.vx, row.vx);
        EXPECT_FLOAT_EQ(target.vy, row.vy);
        EXPECT_FLOAT_EQ(target.vz, row.vz);
        EXPECT_FLOAT_EQ(target.yaw_rate, row.yaw_rate);
    }
}

TEST_F(RCTest, StickInputBecomesPWMWithinTheConfiguredLimits) {
    TestFCBMain controller;
    // The configuration takes effect with initVehicleChannelLimits(). Tests that set it directly
    // pass true; those that work with a file pass false to have it read again.
    controller.setConfiguration(channelConfiguration());
    controller.initVehicleChannelLimits(true);

    struct ROW {
        int channel;  // 0-based
        int16_t input;
        int16_t pwm;
    };
    // Input 0 to 1000 is spread over the channel's limits. Channel 3 runs from 1100 to 1900, so
    // 250 gives 1100 + 800 * 0.25 = 1300. Channel 2 is reversed, so 0 gives its upper limit of
    // 2000. A disabled or undriven channel gives 0, which leaves it to the receiver.
    const std::vector<ROW> rows = {
        {2, 0, 1100}, {2, 250, 1300},  {2, 500, 1500}, {2, 1000, 1900},
        {1, 0, 2000}, {1, 1000, 1000}, {0, 750, 1750}, {4, 500, 0},  // disabled
        {3, -999, 0},                                                // not driven
    };
    for (const ROW& row : rows) {
        CFCBMain::RC_TABLE input = centred();
        input[row.channel] = row.input;
        CFCBMain::RC_TABLE out{};
        controller.calculateChannels(input, true, out);
        EXPECT_EQ(out[row.channel], row.pwm) << row.channel << " " << row.input;
    }
}

TEST_F(RCTest, WithoutChannelSettingsDefaultsApplyAndSmartChannelsWaitForRcmap) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    EXPECT_TRUE(controller.isSmartChannelsActive());
    EXPECT_EQ(controller.getRCBlockChannel(), -1);
    CFCBMain::RC_TABLE input;
    input.fill(0);
    CFCBMain::RC_TABLE out{};
    controller.calculateChannels(input, true, out);
    // Input 0 on the last of the 18 channels gives 1000, so the default limits reach the whole
    // table.
    EXPECT_EQ(out[17], 1000);

    // Smart channels are on by default but no mapping has been read for this controller, so it
    // cannot know which channels to centre. The request is refused with a notice and the state
    // stays released.
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS);
    EXPECT_THAT(m_recorder.notices(), ElementsAre("Error: RCMAP Channels not Ready."));
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
}

TEST_F(RCTest, RcmapParametersPlaceTheFlightAxes) {
    TestFCBMain controller;
    arduPilotWithRcmap(controller);
    EXPECT_TRUE(controller.isRCMAPReady());
    // The entries are roll, pitch, throttle and yaw as 0-based indices: the parameters 2, 1, 3, 4
    // become 1, 0, 2, 3.
    EXPECT_THAT(controller.getRCMAPIndices(), ElementsAre(1, 0, 2, 3));

    TestFCBMain px4;
    heartbeat(px4, MAV_AUTOPILOT_PX4);
    px4.update_rcmap_info();
    // The PX4 parameters are all 0, meaning unassigned. Taken literally they would give an index
    // of -1, so a fixed default order is used instead.
    EXPECT_THAT(px4.getRCMAPIndices(), ElementsAre(0, 2, 1, 3));
}

TEST_F(RCTest, CentredAndFrozenOverridesAreResentUntilReleased) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    m_port.clear();
    m_recorder.clear();

    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS);
    // The periodic call repeats the held override. Two calls give two messages, and the second is
    // the one compared, to show that nothing fades between them.
    controller.remoteControlSignal();
    controller.remoteControlSignal();
    std::vector<mavlink_rc_channels_override_t> sent = overrides(m_port);
    ASSERT_EQ(sent.size(), 2u);
    // The four mapped axes are held at the middle of 1000 to 2000; channels 5 and 6 are not mapped
    // and carry 0.
    EXPECT_THAT(firstChannels(sent[1]), ElementsAre(1500, 1500, 1500, 1500, 0, 0));

    // The receiver's snapshot is held.
    mavlink_rc_channels_t rc{};
    rc.chan1_raw = 1234;
    rc.chan6_raw = 1900;
    mavlink_message_t message;
    mavlink_msg_rc_channels_encode(1, 1, &message, &rc);
    feedVehicle(message);
    // The values are taken over from the receiver at this moment. A channel it reported as 0 stays
    // 0 in the override and is thus not held.
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_FREEZE_CHANNELS);
    m_port.clear();
    controller.remoteControlSignal();
    sent = overrides(m_port);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(firstChannels(sent[0]), ElementsAre(1234, 0, 0, 0, 0, 1900));

    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_RELEASED);
    // Cleared after the release, so what the release itself writes is not counted; the check is
    // that the periodic call has nothing left to repeat.
    m_port.clear();
    controller.remoteControlSignal();
    EXPECT_THAT(overrides(m_port), IsEmpty());
    EXPECT_THAT(m_recorder.notices(),
                ElementsAre("RX Centered and Locked", "RX Freeze Mode", "RX Released."));
    // Puts the shared vehicle model back to an idle receiver for the tests that follow.
    const mavlink_rc_channels_t idle_rc{};
    mavlink_msg_rc_channels_encode(1, 1, &message, &idle_rc);
    feedVehicle(message);
}

TEST_F(RCTest, JoystickSticksOverrideOnlyTheSmartChannelsAndTheWatchdogBrakes) {
    TestFCBMain controller;
    // An empty smart section turns smart channels on.
    controller.setConfiguration(channelConfiguration(Json::object()));
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    // The mode is reported before the joystick is requested, since in GUIDED the same request
    // leads to the velocity state instead.
    controller.OnModeChanges(kArduCopterLoiter, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
    ASSERT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
    m_port.clear();

    CFCBMain::RC_TABLE input = centred();
    input[0] = 1000;  // pitch
    input[1] = 1000;  // roll, reversed
    input[2] = 0;     // throttle
    input[3] = 500;
    input[5] = 1000;  // not a flight axis: never driven with smart channels
    controller.updateRemoteControlChannels(input);
    std::vector<mavlink_rc_channels_override_t> sent = overrides(m_port);
    ASSERT_EQ(sent.size(), 1u);
    // Pitch at 1000 gives 2000, reversed roll at 1000 gives 1000, throttle at 0 gives its lower
    // limit of 1100 and yaw at 500 gives 1500. Channel 6 was driven at 1000 but is not a flight
    // axis, so it stays 0.
    EXPECT_THAT(firstChannels(sent[0]), ElementsAre(2000, 1000, 1100, 1500, 0, 0));

    m_port.clear();
    // Between two stick messages the last values are sent again, as for the other override states.
    controller.remoteControlSignal();
    EXPECT_EQ(overrides(m_port).size(), 1u);

    // Silent sticks while landing: released, and the landing goes on.
    controller.OnArmed(true);
    controller.OnFlying(true);
    controller.OnModeChanges(kArduCopterLand, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.updateRemoteControlChannels(input);
    // Makes the last stick message 3.1 s old, just over the 3 s after which the watchdog acts.
    controller.ageSticks(3100000);
    m_port.clear();
    controller.remoteControlSignal();
    // The sticks are taken away, but a BRAKE here would stop the vehicle in the middle of its
    // landing.
    EXPECT_THAT(setModeCommands(m_port), IsEmpty());
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);

    // Same silence in LOITER, with the vehicle still armed and flying from above: now the release
    // comes with a brake.
    controller.OnModeChanges(kArduCopterLoiter, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
    controller.updateRemoteControlChannels(input);
    controller.ageSticks(3100000);
    m_port.clear();
    controller.remoteControlSignal();
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
    EXPECT_THAT(setModeCommands(m_port), ElementsAre(17.0f));  // ArduCopter BRAKE
    // The second call after the release must write nothing, or the brake would be sent again and
    // again and fight the pilot's next mode.
    m_port.clear();
    controller.remoteControlSignal();
    EXPECT_THAT(m_port.written(), IsEmpty());
}

TEST_F(RCTest, AStickStampedAfterTheWatchdogReadTheClockKeepsTheOverride) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    // The two modes lead to two joystick states, plain and guided, and each has its watchdog path
    // tested. The state is read back rather than written out because the same request yields both.
    for (const uint32_t mode : {kArduCopterLoiter, kArduCopterGuided}) {
        controller.OnModeChanges(mode, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
        controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
        const kovra::fcb::RC_SUB_ACTION state = controller.getRCSubAction();
        CFCBMain::RC_TABLE input = centred();
        input.fill(500);
        controller.updateRemoteControlChannels(input);
        // Stamped after the watchdog's clock read, or before a step of the wall clock.
        controller.ageSticks(-1000000);
        // The last stick is now stamped a second ahead of the clock. Its age must count as zero:
        // unsigned subtraction would wrap to a huge value, and the watchdog would release and
        // brake although the sticks are live.
        m_port.clear();
        controller.remoteControlSignal();
        EXPECT_EQ(controller.getRCSubAction(), state);
        EXPECT_THAT(setModeCommands(m_port), IsEmpty());
    }
}

// In GUIDED the sticks become velocities in the NED frame, where a negative vz means climbing.
// With limits of 1000 to 2000, full deflection is 500 from the middle and gives 5, or 0.5 for the
// yaw rate. Pitch works the other way round: the stick at 0 gives vx of +5, forward.
TEST_F(RCTest, GuidedJoystickSendsVelocities) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    controller.OnModeChanges(kArduCopterGuided, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
    // The plain joystick state was requested; the controller chose the guided one because of the
    // mode.
    ASSERT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);

    // RCMAP: pitch on channel 1, roll on channel 2.
    expectVelocities(controller, m_port,
                     {{{500, 500, 500, 500}, 0, 0, 0, 0}, {{0, 1000, 1000, 1000}, 5, 5, -5, 0.5f}});

    // Leaving GUIDED switches to the plain joystick state.
    controller.OnModeChanges(kArduCopterLoiter, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    // The switch happens on the mode report alone, without a new request, so the operator keeps
    // control and the output changes from velocities to overrides.
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
}

TEST_F(RCTest, GuidedJoystickWithoutSmartChannelsLeavesUndrivenAndDisabledAxesStill) {
    TestFCBMain controller;
    Json configuration = channelConfiguration({{"active", false}});
    // Index 2 is channel 3. Its stick is pushed to 1000 in the second row and vz must still be 0,
    // because a disabled channel's output of 0 must not be read as a stick at its lowest point.
    configuration["rc_channels"]["rc_channel_enabled"][2] = 0;  // throttle
    controller.setConfiguration(configuration);
    controller.initVehicleChannelLimits(true);
    controller.OnModeChanges(kArduCopterGuided, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);
    // The guided state can be requested by name too. No mapping is loaded here, since with smart
    // channels off it is not waited for.
    ASSERT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);

    expectVelocities(controller, m_port,
                     {{{500, 500, 500, 500}, 0, 0, 0, 0},
                      // Channel 2 is reversed; channel 4 is not driven.
                      {{1000, 0, 1000, CFCBMain::RC_NOT_DRIVEN}, -5, -5, 0, 0}});
}

// Channel 1 at 1000 steers pitch to 2000, 500 above the middle, so vx is -5. Throttle at 1000 ends
// at its limit of 1900, 400 above the middle, so vz is -4 rather than -5. Roll is not driven and
// yaw is disabled, and both must give 0 instead of full deflection.
TEST_F(RCTest, GuidedJoystickWithSmartChannelsLeavesUndrivenAndDisabledAxesStill) {
    TestFCBMain controller;
    arduPilotWithRcmap(controller);
    // Yaw (channel 4) disabled through the smart settings.
    controller.setConfiguration(channelConfiguration({{"rc_channel_enabled", {1, 1, 1, 0}}}));
    controller.initVehicleChannelLimits(true);
    ASSERT_TRUE(controller.isSmartChannelsActive());
    controller.OnModeChanges(kArduCopterGuided, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);
    ASSERT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);

    // RCMAP: pitch on channel 1, roll (not driven) on channel 2, throttle on channel 3 (1100 to
    // 1900), yaw on channel 4.
    expectVelocities(controller, m_port,
                     {{{500, 500, 500, 500}, 0, 0, 0, 0},
                      {{1000, CFCBMain::RC_NOT_DRIVEN, 1000, 1000}, -5, 0, -4, 0}});
}

// Smart lists have four entries, ordered by axis as roll, pitch, throttle and yaw, not by channel.
// The mapping decides where each lands: the first, for roll, applies to channel 2. It replaces the
// general setting of that channel, while what it does not mention, such as the reversal, stays in
// force.
TEST_F(RCTest, SmartSettingsApplyOverTheMappedChannels) {
    TestFCBMain controller;
    arduPilotWithRcmap(controller);
    // Roll (channel 2) limited, yaw (channel 4) disabled.
    controller.setConfiguration(
        channelConfiguration({{"rc_channel_limits_max", {1600, 2000, 2000, 2000}},
                              {"rc_channel_enabled", {1, 1, 1, 0}}}));
    controller.initVehicleChannelLimits(true);
    CFCBMain::RC_TABLE input = centred();
    input[1] = 0;  // reversed: full positive
    input[3] = 1000;
    CFCBMain::RC_TABLE out{};
    controller.calculateChannels(input, true, out);
    // Reversed input 0 means the upper end, which the smart limit lowers from 2000 to 1600.
    EXPECT_EQ(out[1], 1600);
    EXPECT_EQ(out[3], 0);

    // A smart section is present here as well, but its "active" entry overrules that.
    controller.setConfiguration(channelConfiguration({{"active", false}}));
    controller.initVehicleChannelLimits(true);
    EXPECT_FALSE(controller.isSmartChannelsActive());
}

TEST_F(RCTest, TheConfigurationIsReReadAndABrokenFileKeepsTheLastSettings) {
    const std::string path = testing::TempDir() + "rc_reload.json";
    // The stream is closed when the lambda returns, so the text is on disk before the controller
    // reads it.
    const auto write = [&](const std::string& text) {
        std::ofstream file(path, std::ios::trunc);
        file << text;
    };
    TestFCBMain controller;
    controller.setConfigurationPath(path);

    // The comment inside the text is intended: the file is written by hand, and comments in it
    // have to be accepted.
    write("{ // the operator's file\n \"rc_block_channel\": 7 }");
    controller.initVehicleChannelLimits(false);
    EXPECT_EQ(controller.getRCBlockChannel(), 7);

    // Cut off in the middle, as when the file is read while being saved. The block switch must
    // survive this, so the last good value stays.
    write("{ \"rc_block_channel\": ");
    controller.initVehicleChannelLimits(false);
    EXPECT_EQ(controller.getRCBlockChannel(), 7);

    std::remove(path.c_str());
    controller.initVehicleChannelLimits(false);
    EXPECT_EQ(controller.getRCBlockChannel(), 7);

    // Shows that the failed reads did not end the re-reading: a valid file counts again at once.
    write("{ \"rc_block_channel\": 9 }");
    controller.initVehicleChannelLimits(false);
    EXPECT_EQ(controller.getRCBlockChannel(), 9);
    std::remove(path.c_str());
}

TEST_F(RCTest, AMistypedSafetySettingOnReReadKeepsTheLastSettings) {
    const std::string path = testing::TempDir() + "rc_mistyped.json";
    const auto write = [&](const std::string& text) {
        std::ofstream file(path, std::ios::trunc);
        file << text;
    };
    TestFCBMain controller;
    controller.setConfigurationPath(path);
    // Ends with an open key, so that each text below supplies its own upper limits behind it.
    const std::string limits = R"("rc_channel_enabled": [1], "rc_channel_reverse": [0],
                                 "rc_channel_limits_min": [1000], "rc_channel_limits_max": )";
    write(R"({ "rc_block_channel": 7, "rc_channels": {)" + limits + "[1900] } }");
    controller.initVehicleChannelLimits(false);
    ASSERT_EQ(controller.getRCBlockChannel(), 7);
    CFCBMain::RC_TABLE input = centred();
    // Full input shows the upper limit directly: 1900 comes from the file, so a fall back to other
    // limits would be visible in the output.
    input[0] = 1000;
    CFCBMain::RC_TABLE out{};
    controller.calculateChannels(input, true, out);
    ASSERT_EQ(out[0], 1900);

    // Each text has one wrong value: a float or string where an integer belongs, a channel number
    // past the 18 there are, or a string for a boolean. Several are otherwise valid, since a
    // single bad entry must discard the whole text rather than be skipped.
    const std::vector<std::string> mistyped = {
        R"({ "rc_block_channel": 7.0 })",
        R"({ "rc_block_channel": "7" })",
        R"({ "rc_block_channel": 19 })",
        R"({ "rc_block_channel": 7, "read_only_mode": "true" })",
        R"({ "rc_block_channel": 7, "rc_channels": {)" + limits + "[1900.5] } }",
        R"({ "rc_block_channel": 7, "rc_channels": {)" + limits + R"(["1900"] } })",
        R"({ "rc_block_channel": 7, "rc_channels": {)" + limits +
            R"([1900], "rc_smart_channels": {"active": "false"} } })",
        R"({ "rc_block_channel": 7, "rc_channels": {)" + limits +
            R"([1900], "rc_smart_channels": {"rc_channel_limits_max": [1600.0]} } })",
    };
    for (const std::string& text : mistyped) {
        write(text);
        controller.initVehicleChannelLimits(false);
        EXPECT_EQ(controller.getRCBlockChannel(), 7) << text;
        controller.calculateChannels(input, true, out);
        EXPECT_EQ(out[0], 1900) << text;
        // Settings without channel entries would turn smart channels on, as an empty configuration
        // does. So this also tells a kept configuration from one reset to defaults.
        EXPECT_FALSE(controller.isSmartChannelsActive()) << text;
    }
    std::remove(path.c_str());
}

TEST_F(RCTest, GuidedStickWatchdogReleasesAndBrakesAfterThreeSeconds) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    controller.OnArmed(true);
    controller.OnFlying(true);
    controller.OnModeChanges(kArduCopterGuided, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);
    CFCBMain::RC_TABLE input = centred();
    input[0] = 500;
    controller.updateRemoteControlChannels(input);

    // At 2.9 s the watchdog must still hold its hand. The empty port also shows that velocities,
    // unlike overrides, are not repeated by the periodic call.
    controller.ageSticks(2900000);
    m_port.clear();
    m_recorder.clear();
    controller.remoteControlSignal();
    EXPECT_THAT(m_port.written(), IsEmpty());
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED);

    // Ages add up: 2.9 s and 0.2 s make 3.1 s, past the limit.
    controller.ageSticks(200000);
    controller.remoteControlSignal();
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
    EXPECT_THAT(m_recorder.notices(), ElementsAre("RX Released."));
    EXPECT_THAT(setModeCommands(m_port), ElementsAre(17.0f));  // ArduCopter BRAKE
}

// The receiver's channel 7 as the vehicle model last heard it.
void receiverChannel7(uint16_t value) {
    // The other channels are zero, so with each call the model forgets what they held.
    mavlink_rc_channels_t rc{};
    rc.chan7_raw = value;
    mavlink_message_t message;
    mavlink_msg_rc_channels_encode(1, 1, &message, &rc);
    feedVehicle(message);
}

TEST_F(RCTest, TheBlockSwitchReleasesEveryOverrideAtItsFirstCheck) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    controller.setBlockChannel(7);
    for (const kovra::fcb::RC_SUB_ACTION action :
         {kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS, kovra::fcb::RC_SUB_ACTION_FREEZE_CHANNELS,
          kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS}) {
        // Opens the switch again after the previous round. The check has to follow, because the
        // controller learns of the new value there, and while blocked it would not accept an
        // override.
        receiverChannel7(1000);
        controller.checkBlockedStatus();
        controller.adjustRemoteJoystickByMode(action);
        CFCBMain::RC_TABLE input = centred();
        input[0] = 1000;
        controller.updateRemoteControlChannels(input);
        // The stick message was sent in each round, but the centred and frozen states must not
        // turn into a joystick state because of it.
        ASSERT_EQ(controller.getRCSubAction(), action);
        m_port.clear();
        m_recorder.clear();

        receiverChannel7(1900);
        controller.checkBlockedStatus();
        EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED) << action;
        // The release comes before the block is announced, so no override is still held when the
        // ground stations read that they are blocked.
        EXPECT_THAT(m_recorder.notices(), ElementsAre("RX Released.", "GCS is Blocked."));
        const std::vector<mavlink_rc_channels_override_t> sent = overrides(m_port);
        ASSERT_EQ(sent.size(), 1u) << action;
        // In this MAVLink message 0 gives channels 1 to 8 back to the receiver. From channel 9 on
        // 0 means ignore, and 65534 is the value that releases.
        EXPECT_THAT(firstChannels(sent[0]), ElementsAre(0, 0, 0, 0, 0, 0));
        EXPECT_EQ(sent[0].chan9_raw, UINT16_MAX - 1);  // channels 9-18 handed back too
        // The pilot has just taken over with the receiver, so a mode change would take the vehicle
        // out of their hands.
        EXPECT_THAT(setModeCommands(m_port), IsEmpty());
        m_port.clear();
        controller.remoteControlSignal();
        EXPECT_THAT(overrides(m_port), IsEmpty());
    }
    // A switch left on in the shared vehicle model would block the controllers of later tests.
    receiverChannel7(0);
}

TEST_F(RCTest, ACloudLinkLostForMoreThanThreeSecondsEndsEveryOverride) {
    constexpr const char* kNotice = "RX Released: the cloud link was lost for more than 3 s.";
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    controller.OnArmed(true);
    controller.OnFlying(true);
    struct ROW {
        kovra::fcb::RC_SUB_ACTION action;
        uint32_t mode;  // ArduCopter custom mode
        int lost_status;
        std::vector<float> brake;
    };
    // The lost status varies on purpose: each value other than the registered one has to start the
    // same countdown. Landing rows expect the release but no brake.
    const ROW rows[] = {
        {kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS, kArduCopterLoiter, 8, {17}},
        {kovra::fcb::RC_SUB_ACTION_FREEZE_CHANNELS, kArduCopterLoiter, 4, {17}},
        {kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS, kArduCopterLoiter, 2, {17}},
        {kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED, kArduCopterGuided, 8, {17}},
        // Landing goes on.
        {kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS, kArduCopterLand, 8, {}},
        {kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS, kArduCopterLand, 7, {}},
    };
    for (const ROW& row : rows) {
        // Registers the link before each round, so the loss below is a real change with a fresh
        // start time.
        controller.OnConnectionStatusChangedWithVelaronServer(6);
        controller.OnModeChanges(row.mode, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
        controller.adjustRemoteJoystickByMode(row.action);
        CFCBMain::RC_TABLE input = centred();
        input[0] = 700;
        controller.updateRemoteControlChannels(input);
        ASSERT_EQ(controller.getRCSubAction(), row.action);
        // A registered link never ends the override.
        controller.ageCloudLoss(10000000);
        m_port.clear();
        // Ten seconds were added to the age while the link is registered. The age counts for
        // nothing then, so neither a release nor a mode command may follow.
        controller.checkCloudLinkFailsafe();
        EXPECT_THAT(m_port.written(), IsEmpty());

        controller.OnConnectionStatusChangedWithVelaronServer(row.lost_status);
        // Just under the limit of 3 s: the override is still held and nothing is written.
        controller.ageCloudLoss(2900000);
        controller.checkCloudLinkFailsafe();
        EXPECT_EQ(controller.getRCSubAction(), row.action) << row.action;
        EXPECT_THAT(m_port.written(), IsEmpty());

        // Brings the loss to 3.1 s in total.
        controller.ageCloudLoss(200000);
        controller.checkCloudLinkFailsafe();
        EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED) << row.action;
        const std::vector<mavlink_rc_channels_override_t> sent = overrides(m_port);
        // One release message and no more; the brake is checked apart from it.
        ASSERT_EQ(sent.size(), 1u) << row.action;
        EXPECT_THAT(firstChannels(sent[0]), ElementsAre(0, 0, 0, 0, 0, 0));
        EXPECT_EQ(setModeCommands(m_port), row.brake) << row.action;

        // The ground stations hear of it once, when the link is back.
        m_recorder.clear();
        // A status change that does not register the link cannot carry the notice yet, so it has
        // to be kept until one does.
        controller.OnConnectionStatusChangedWithVelaronServer(2);
        EXPECT_THAT(m_recorder.notices(), IsEmpty());
        controller.OnConnectionStatusChangedWithVelaronServer(6);
        EXPECT_THAT(m_recorder.notices(), ElementsAre(kNotice));
        // A second loss, over before any check ran, released nothing. The recorder is not cleared,
        // so a repeated notice would show up as a second entry.
        controller.OnConnectionStatusChangedWithVelaronServer(8);
        controller.OnConnectionStatusChangedWithVelaronServer(6);
        EXPECT_THAT(m_recorder.notices(), ElementsAre(kNotice));
    }
}

TEST_F(RCTest, ACommunicatorSilentForFiveSecondsEndsAHeldOverrideAtOnce) {
    TestFCBMain controller;
    controller.setConfiguration(Json::object());
    controller.initVehicleChannelLimits(true);
    arduPilotWithRcmap(controller);
    controller.OnConnectionStatusChangedWithVelaronServer(6);
    // As long as no override is held there is nothing to end, so silence of the communicator need
    // not be watched.
    EXPECT_FALSE(controller.needsCommunicatorAnswers());
    controller.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS);
    EXPECT_TRUE(controller.needsCommunicatorAnswers());

    // Its last answer came 5 s ago: the cloud link counts as lost since then.
    controller.OnCommunicatorSilent(get_monotonic_usec() - 5000000);
    // The loss is dated back to the last answer, not to the moment it was noticed. Those 5 s
    // already exceed the 3 s limit, so this first check releases without a further wait.
    controller.checkCloudLinkFailsafe();
    EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
    EXPECT_FALSE(controller.needsCommunicatorAnswers());
}

// Main and sub mode (param2, param3) of the DO_SET_MODE commands written to the autopilot.
std::vector<std::pair<float, float>> setModes(const RecordingPort& port) {
    // Both parameters are needed because PX4 splits a mode into main and sub mode, while ArduPilot
    // puts its custom mode in the first and leaves the second 0.
    std::vector<std::pair<float, float>> modes;
    for (const mavlink_message_t& message : port.written()) {
        // Zeroed for each message, so one that is not a COMMAND_LONG keeps a command of 0 and
        // cannot match below.
        mavlink_command_long_t command{};
        if (message.msgid == MAVLINK_MSG_ID_COMMAND_LONG) {
            mavlink_msg_command_long_decode(&message, &command);
        }
        if (command.command == MAV_CMD_DO_SET_MODE) {
            modes.push_back(
                {static_cast<float>(command.param2), static_cast<float>(command.param3)});
        }
    }
    return modes;
}

TEST_F(RCTest, TheFailsafesBrakeOnlyAnArmedVehicleFlyingInAModeTheSticksDrive) {
    // PX4 keeps the main mode in bits 16 to 23 of the custom mode and the sub mode in bits 24 to
    // 31. For main mode 4 with sub mode 5 the helper below gives 0x05040000.
    constexpr uint32_t kPx4Posctl = 3u << 16;
    constexpr uint32_t kPx4Manual = 1u << 16;
    const auto px4_auto = [](uint32_t sub) { return 4u << 16 | sub << 24; };
    using MODES = std::vector<std::pair<float, float>>;
    const MODES copter_brake = {{17, 0}};
    struct ROW {
        const char* what;
        uint8_t autopilot;
        uint8_t mav_type;
        uint32_t custom_mode;
        bool armed;
        bool flying;
        MODES expected;
    };
    // A brake is expected when three things hold: armed, flying, and a mode in which the sticks
    // steer or, as in GUIDED, the ground station does. Modes that fly by themselves are left to
    // finish. The expected command differs by vehicle: 17 for a copter, 12 for a plane, and main
    // mode 4 with sub mode 3 for PX4.
    const ROW rows[] = {
        {"disarmed on the ground",
         MAV_AUTOPILOT_ARDUPILOTMEGA,
         MAV_TYPE_QUADROTOR,
         5,
         false,
         false,
         {}},
        {"armed on the ground",
         MAV_AUTOPILOT_ARDUPILOTMEGA,
         MAV_TYPE_QUADROTOR,
         5,
         true,
         false,
         {}},
        {"LOITER", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 5, true, true, copter_brake},
        {"STABILIZE", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 0, true, true, copter_brake},
        {"GUIDED", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 4, true, true, copter_brake},
        {"AUTO", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 3, true, true, {}},
        {"RTL", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 6, true, true, {}},
        {"LAND", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 9, true, true, {}},
        {"SMART_RTL", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_QUADROTOR, 21, true, true, {}},
        // A plane holds in LOITER.
        {"plane FBWA", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_FIXED_WING, 5, true, true, {{12, 0}}},
        {"plane AUTO", MAV_AUTOPILOT_ARDUPILOTMEGA, MAV_TYPE_FIXED_WING, 10, true, true, {}},
        // PX4 holds in AUTO (4) / LOITER (3), in its own encoding.
        {"PX4 POSCTL", MAV_AUTOPILOT_PX4, MAV_TYPE_QUADROTOR, kPx4Posctl, true, true, {{4, 3}}},
        {"PX4 MANUAL", MAV_AUTOPILOT_PX4, MAV_TYPE_QUADROTOR, kPx4Manual, true, true, {{4, 3}}},
        {"PX4 POSCTL on the ground",
         MAV_AUTOPILOT_PX4,
         MAV_TYPE_QUADROTOR,
         kPx4Posctl,
         false,
         false,
         {}},
        {"PX4 mission", MAV_AUTOPILOT_PX4, MAV_TYPE_QUADROTOR, px4_auto(4), true, true, {}},
        {"PX4 return", MAV_AUTOPILOT_PX4, MAV_TYPE_QUADROTOR, px4_auto(5), true, true, {}},
        {"PX4 land", MAV_AUTOPILOT_PX4, MAV_TYPE_QUADROTOR, px4_auto(6), true, true, {}},
    };
    // Once is enough, as the parameter manager is shared; each controller below reads its own
    // mapping from it.
    loadRcmapParameters();
    for (const ROW& row : rows) {
        // Both failsafes: the cloud loss ending a centred override, the stick watchdog.
        for (const bool cloud_loss : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (cloud_loss ? ", cloud loss" : ", sticks"));
            // A fresh controller for each case, so no armed state, mode or loss time carries over
            // from the one before.
            TestFCBMain controller;
            controller.setConfiguration(Json::object());
            controller.initVehicleChannelLimits(true);
            mavlink_heartbeat_t first{};
            first.type = row.mav_type;
            first.autopilot = row.autopilot;
            // The vehicle type comes from the row too, unlike in heartbeat(), because the same
            // custom mode number means LOITER on a copter and FBWA on a plane.
            controller.OnHeartBeat_First(first);
            controller.update_rcmap_info();
            controller.OnArmed(row.armed);
            controller.OnFlying(row.flying);
            controller.OnModeChanges(row.custom_mode, row.mav_type,
                                     static_cast<MAV_AUTOPILOT>(row.autopilot));
            controller.OnConnectionStatusChangedWithVelaronServer(6);
            controller.adjustRemoteJoystickByMode(
                cloud_loss ? kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS
                           : kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
            controller.updateRemoteControlChannels(centred());
            // Does not name a state, since the joystick request leads to the guided one in the
            // GUIDED row.
            ASSERT_NE(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
            m_port.clear();
            if (cloud_loss) {
                controller.OnConnectionStatusChangedWithVelaronServer(4);
                controller.ageCloudLoss(3100000);
                controller.checkCloudLinkFailsafe();
            } else {
                controller.ageSticks(3100000);
                controller.remoteControlSignal();
            }
            EXPECT_EQ(controller.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
            const std::vector<mavlink_rc_channels_override_t> sent = overrides(m_port);
            // The channels are handed back in every row, also on the ground and in automatic
            // modes; only the mode command depends on the row.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_THAT(firstChannels(sent[0]), ElementsAre(0, 0, 0, 0, 0, 0));
            EXPECT_EQ(setModes(m_port), row.expected);
        }
    }
}

}  // namespace
}  // namespace fcbmain_test
