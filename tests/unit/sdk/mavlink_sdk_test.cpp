/*
 * Exercises the SDK as a whole: messages enter through the port of the shared test link, a reading
 * thread takes them to the managers, and the resulting events and sends end up in the Journal. The
 * tests look at target selection, the order and printing of events, recovery from an exception,
 * and stopping or restarting the thread. The SDK object is shared by the tests in this process, so
 * those that change its port or event receiver put the old one back.
 */
#include "mavlink_sdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"

namespace {

using mavlinksdk::CMavlinkSDK;
using sdk_test::Journal;
using sdk_test::make;

// The content does not matter, so it stays zero; what counts is who sends it.
mavlink_message_t system_time_from(uint8_t system_id, uint8_t component_id) {
    return make(mavlink_system_time_t{}, mavlink_msg_system_time_encode_chan, system_id,
                component_id);
}

// The autopilot 1:1 speaks first and becomes the target. Other components of system 1, a ground
// station and a second system follow, with and without heartbeats, and the target is checked after
// each, so a failure names the message that moved it.
TEST(MavlinkSDKTest, TargetIsTheAutopilotOfTheHeartbeatWhoeverElseSpeaks) {
    sdk_test::link();
    const auto from = [](uint8_t system_id, uint8_t component_id, uint8_t type, uint8_t autopilot) {
        return sdk_test::make(sdk_test::heartbeat(autopilot, 0, false, MAV_STATE_STANDBY, type),
                              mavlink_msg_heartbeat_encode_chan, system_id, component_id);
    };
    sdk_test::deliver(from(1, 1, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA));
    const std::vector<mavlink_message_t> others = {
        system_time_from(1, MAV_COMP_ID_GIMBAL),
        from(1, MAV_COMP_ID_GIMBAL, MAV_TYPE_GIMBAL, MAV_AUTOPILOT_INVALID),
        from(1, MAV_COMP_ID_CAMERA, MAV_TYPE_CAMERA, MAV_AUTOPILOT_INVALID),
        from(255, 190, MAV_TYPE_GCS, MAV_AUTOPILOT_INVALID),
        from(1, MAV_COMP_ID_ONBOARD_COMPUTER, MAV_TYPE_ONBOARD_CONTROLLER, MAV_AUTOPILOT_INVALID),
        system_time_from(2, 1),
    };
    for (const mavlink_message_t& message : others) {
        sdk_test::deliver(message);
        EXPECT_EQ(CMavlinkSDK::getInstance().getSysId(), 1) << message.msgid;
        EXPECT_EQ(CMavlinkSDK::getInstance().getCompId(), 1) << message.msgid;
    }
}

// An acknowledgement during an upload raises two events, and the one for the finished save must
// come first, both in the printed output and in the Journal.
TEST(MavlinkSDKTest, SaveFinishedComesBeforeTheAckAndBothArePrinted) {
    sdk_test::link();
    std::map<int, mavlink_mission_item_int_t> items = {{0, {}}, {1, {}}};
    // Starts an upload so that the acknowledgement finds the manager saving; without one no save
    // could finish.
    mavlinksdk::CMavlinkWayPointManager::getInstance().saveWayPoints(items,
                                                                     MAV_MISSION_TYPE_MISSION);
    // Drops the lines the upload itself produced, leaving just the two events to compare.
    Journal::get().clear();
    mavlink_mission_ack_t ack{};
    ack.type = MAV_MISSION_INVALID_SEQUENCE;
    testing::internal::CaptureStdout();
    sdk_test::deliver(make(ack, mavlink_msg_mission_ack_encode_chan));
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::string text = "Mission item received out of sequence";
    const size_t finished = printed.find("OnMissionSaveFinished 13 - " + text);
    const size_t acked = printed.find("OnMissionACK 13 - " + text);
    ASSERT_NE(finished, std::string::npos) << printed;
    ASSERT_NE(acked, std::string::npos) << printed;
    EXPECT_LT(finished, acked);
    EXPECT_EQ(Journal::get().lines(),
              (std::vector<std::string>{"OnMissionSaveFinished 13 0 " + text,
                                        "OnMissionACK 13 0 " + text}));
}

TEST(MavlinkSDKTest, AFailingMessageIsPrintedAndTheNextOneStillHandled) {
    sdk_test::link();
    // Two items with keys 0 and 2: a request for 1 is below the count but has no entry, so the map
    // lookup throws on the reading thread.
    std::map<int, mavlink_mission_item_int_t> gap = {{0, {}}, {2, {}}};
    mavlinksdk::CMavlinkWayPointManager::getInstance().saveWayPoints(gap, MAV_MISSION_TYPE_MISSION);
    mavlink_mission_request_int_t request{};
    request.seq = 1;
    testing::internal::CaptureStderr();
    // The exception must be caught there, since one that leaves a thread's function ends the
    // process. The servo message that follows shows that the thread still runs.
    sdk_test::link().port->push(make(request, mavlink_msg_mission_request_int_encode_chan));
    mavlink_servo_output_raw_t servo{};
    servo.servo1_raw = 1234;
    Journal::get().clear();
    sdk_test::deliver(make(servo, mavlink_msg_servo_output_raw_encode_chan));
    // "map::at" is the text of the standard library's exception, which the SDK writes to the error
    // output.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("map::at\n"), std::string::npos);
    EXPECT_EQ(Journal::get().lines(), std::vector<std::string>{"OnServoOutputRaw 1234"});
}

TEST(MavlinkSDKTest, ConnectSerialNamesTheSearchOption) {
    sdk_test::link();
    testing::internal::CaptureStdout();
    CMavlinkSDK::getInstance().connectSerial("/dev/ttyUSB0", 57600, false);
    CMavlinkSDK::getInstance().connectSerial("/dev/ttyACM", 115200, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Later tests deliver through the link's port, so it is connected again after the two serial
    // calls.
    CMavlinkSDK::getInstance().connectPort(sdk_test::link().port);
    EXPECT_NE(printed.find("connectSerial on /dev/ttyUSB0 baudrate 57600"), std::string::npos);
    EXPECT_NE(printed.find(" serial search dynamic option is disabled."), std::string::npos);
    EXPECT_NE(printed.find(" serial search dynamic option is enabled."), std::string::npos);
}

// In a process of its own: the SDK of this one stays started for the other tests.
TEST(MavlinkSDKDeathTest, StopEndsTheReadingThreadBeforeTheProcessExits) {
    // In this style the child process runs the test binary anew instead of just forking, which
    // matters because a fork would not carry over the threads already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After stop, a message is pushed and given 300 ms to be handled. An empty Journal means
    // nobody read it, and the child reports that through its exit code, 0 or 1.
    EXPECT_EXIT(
        {
            sdk_test::link();
            CMavlinkSDK::getInstance().stop();
            Journal::get().clear();
            sdk_test::link().port->push(system_time_from(1, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::exit(Journal::get().lines().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MavlinkSDKTest, StartingAgainReplacesTheReadingThreadAndKeepsThePort) {
    sdk_test::link();
    // Static, because the SDK goes on using the receiver from its own thread and the object must
    // not vanish if the test ends early.
    static sdk_test::RecordingEvents other;
    CMavlinkSDK::getInstance().start(&other);
    EXPECT_TRUE(sdk_test::link().port->is_running());
    Journal::get().clear();
    mavlink_servo_output_raw_t servo{};
    servo.servo1_raw = 1100;
    sdk_test::deliver(make(servo, mavlink_msg_servo_output_raw_encode_chan));
    // One reading thread: the message is handled once, by the new one.
    EXPECT_EQ(Journal::get().lines(),
              (std::vector<std::string>{"OnConnected 1", "OnServoOutputRaw 1100"}));
    // Hands the events back to the link's own receiver for the tests that follow.
    CMavlinkSDK::getInstance().start(sdk_test::link().events);
}

}  // namespace
