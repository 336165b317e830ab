/*
 * Feeds the controller events as the autopilot link, the cloud link and other units would deliver
 * them, and checks what comes out. JSON messages and notices are collected in m_recorder, MAVLink
 * frames written to the autopilot in m_port, and some tests also read the controller's own state.
 * Both collectors keep adding up, so tests clear them before a step whose output they count. Tests
 * that set channels or load missions build their own controller, so that such settings do not
 * carry over to another test.
 */
#include "fcb_main.h"

#include "colors.h"
#include "fcbmain_fixture.h"
#include "mavlink_waypoint_manager.h"
#include "messages.h"
#include "missions.h"
#include "vehicle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fcbmain_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ControllerTest = FCBMainTest;

// The single 1008 sent, as (info type, severity, text).
std::tuple<int, int, std::string> onlyNotice(const Recorder& recorder) {
    const std::vector<SENT_JSON> sent = recorder.json(kovra::messages::TYPE_ERROR_MESSAGE);
    if (sent.size() != 1) {
        // Matches no expected tuple, and its text puts the number of messages sent into the
        // failure output.
        return {-1, -1, "sent " + std::to_string(sent.size())};
    }
    // Checked here so that the callers need to compare only type, severity and text.
    EXPECT_EQ(sent[0].target, "_GCS_");
    EXPECT_EQ(sent[0].body["EN"], 0);
    return {sent[0].body["IT"].get<int>(), sent[0].body["NT"].get<int>(),
            sent[0].body["DS"].get<std::string>()};
}

std::vector<uint32_t> writtenIds(const RecordingPort& port) {
    std::vector<uint32_t> ids;
    for (const mavlink_message_t& message : port.written()) {
        ids.push_back(message.msgid);
    }
    return ids;
}

// A key serves both as map key and as sequence number, so a list such as 0, 1, 3 makes a mission
// with a gap.
kovra::fcb::mission::MISSION_ITEMS waypoints(const std::vector<int>& keys) {
    kovra::fcb::mission::MISSION_ITEMS items;
    for (const int key : keys) {
        mavlink_mission_item_int_t item{};
        item.seq = static_cast<uint16_t>(key);
        item.command = MAV_CMD_NAV_WAYPOINT;
        // The command selects the item's class, so it must be set before this call; decodeMavlink
        // then fills the object from the same item.
        items[key] = kovra::fcb::mission::CMissionItemBuilder::getClassByMavlinkCMD(item);
        items[key]->decodeMavlink(item);
    }
    return items;
}

TEST_F(ControllerTest, CommandAcknowledgementsBecomeNoticesByResult) {
    struct ROW {
        int result;
        int severity;  // -1: nothing is sent
    };
    const ROW rows[] = {
        {MAV_RESULT_ACCEPTED, -1},
        {MAV_RESULT_TEMPORARILY_REJECTED, MAV_SEVERITY_WARNING},
        {MAV_RESULT_DENIED, MAV_SEVERITY_ERROR},
        {MAV_RESULT_UNSUPPORTED, MAV_SEVERITY_WARNING},
        {MAV_RESULT_FAILED, MAV_SEVERITY_ERROR},
        {MAV_RESULT_IN_PROGRESS, MAV_SEVERITY_INFO},
        {MAV_RESULT_CANCELLED, MAV_SEVERITY_WARNING},
    };
    for (const ROW& row : rows) {
        // onlyNotice accepts exactly one message, so those of the row before must go.
        m_recorder.clear();
        m_main->OnACK(MAV_CMD_COMPONENT_ARM_DISARM, row.result, "ack text");
        if (row.severity == -1) {
            EXPECT_THAT(m_recorder.json(kovra::messages::TYPE_ERROR_MESSAGE), IsEmpty());
        } else {
            EXPECT_EQ(onlyNotice(m_recorder), std::make_tuple(7, row.severity, "ack text"))
                << row.result;
        }
    }
}

TEST_F(ControllerTest, MissionAcknowledgementsAndSaveResultsBecomeNotices) {
    struct ROW {
        int result;
        int severity;
    };
    // Severities 3, 4 and 6 are error, warning and info. Result 16 lies just past the last defined
    // mission result and shows that an unknown one becomes a warning.
    const ROW rows[] = {
        {MAV_MISSION_ACCEPTED, MAV_SEVERITY_INFO}, {MAV_MISSION_ERROR, MAV_SEVERITY_ERROR},
        {MAV_MISSION_UNSUPPORTED_FRAME, 4},        {MAV_MISSION_NO_SPACE, MAV_SEVERITY_ERROR},
        {MAV_MISSION_INVALID_SEQUENCE, 3},         {MAV_MISSION_OPERATION_CANCELLED, 6},
        {MAV_MISSION_DENIED, MAV_SEVERITY_ERROR},  {16, MAV_SEVERITY_WARNING},
    };
    for (const ROW& row : rows) {
        m_recorder.clear();
        m_main->OnMissionACK(row.result, MAV_MISSION_TYPE_MISSION, "mission text");
        EXPECT_EQ(onlyNotice(m_recorder), std::make_tuple(7, row.severity, "mission text"))
            << row.result;
    }

    m_recorder.clear();
    // On success the given text is dropped for a set one and the info type is 5; a failure, below,
    // passes its text on with type 7.
    m_main->OnMissionSaveFinished(0, MAV_MISSION_TYPE_MISSION, "ignored");
    EXPECT_EQ(onlyNotice(m_recorder), std::make_tuple(5, 6, "mission saved successfully"));
    m_recorder.clear();
    m_main->OnMissionSaveFinished(MAV_MISSION_UNSUPPORTED_FRAME, MAV_MISSION_TYPE_MISSION, "frame");
    EXPECT_EQ(onlyNotice(m_recorder), std::make_tuple(7, MAV_SEVERITY_WARNING, "frame"));
}

TEST_F(ControllerTest, StatusTextsAreForwardedOnlyWhenAscii) {
    m_main->OnStatusText(MAV_SEVERITY_CRITICAL, "PreArm: Need 3D Fix");
    EXPECT_EQ(onlyNotice(m_recorder), std::make_tuple(7, 2, "PreArm: Need 3D Fix"));

    m_recorder.clear();
    ::testing::internal::CaptureStdout();
    // The literal is split because a C right after \xb0 would be read as another hex digit. The
    // two bytes are a degree sign in UTF-8, hence not ASCII.
    m_main->OnStatusText(MAV_SEVERITY_INFO,
                         "Temp \xc2\xb0"
                         "C");
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr("OnStatusText -bad format-"));
    EXPECT_THAT(m_recorder.json(kovra::messages::TYPE_ERROR_MESSAGE), IsEmpty());
}

TEST_F(ControllerTest, FlightTimeRunsFromTakeOffAndAddsUpOnLanding) {
    m_main->OnFlying(true);
    // Read after take-off: the running flight must not show in the total before landing.
    const uint64_t total_before = m_main->getTotalFlightTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mavlink_heartbeat_t heartbeat{};
    mavlink_message_t message{};
    mavlink_msg_heartbeat_encode(1, 1, &message, &heartbeat);
    // A frame from the autopilot brings the current flight time up to date, so one is delivered
    // before the time is read.
    m_main->OnMessageReceived(message);
    const uint64_t flight = m_main->getCurrentFlightTime();
    // Flight times are in microseconds: the 30 ms sleep gives at least 30000.
    EXPECT_GE(flight, 30000u);

    // A repeated event changes nothing and reports nothing.
    m_recorder.clear();
    m_main->OnFlying(true);
    EXPECT_THAT(m_recorder.json(kovra::messages::TYPE_UNIT_ID), IsEmpty());

    m_main->OnFlying(false);
    // The sum is exact although some time passes before the landing call: what is added is the
    // time last brought up to date by a frame.
    EXPECT_EQ(m_main->getTotalFlightTime(), total_before + flight);
    EXPECT_EQ(m_recorder.json(kovra::messages::TYPE_UNIT_ID).size(), 1u);
    m_main->OnMessageReceived(message);
    // After landing, further frames no longer move the flight time.
    EXPECT_EQ(m_main->getCurrentFlightTime(), flight);
}

TEST_F(ControllerTest, BlockChannelAbove1800LocksGroundStationsOut) {
    TestFCBMain controller;
    controller.setBlockChannel(7);
    struct ROW {
        uint16_t value;
        bool blocked;
        const char* notice;  // null: nothing reported
    };
    // The rows run in order on one controller, and a notice is due only when the state changes:
    // 1800 is not yet above the limit, 1801 blocks, 1900 stays blocked in silence and 1000
    // releases.
    const ROW rows[] = {
        {1800, false, nullptr},
        {1801, true, "GCS is Blocked."},
        {1900, true, nullptr},
        {1000, false, "GCS is in Control."},
    };
    for (const ROW& row : rows) {
        m_recorder.clear();
        mavlink_rc_channels_t rc{};
        rc.chan7_raw = row.value;
        mavlink_message_t message{};
        mavlink_msg_rc_channels_encode(1, 1, &message, &rc);
        // The controller is not handed this frame; checkBlockedStatus finds the channel value
        // through the vehicle.
        feedVehicle(message);
        controller.checkBlockedStatus();
        EXPECT_EQ(controller.isGCSBlocked(), row.blocked) << row.value;
        if (row.notice == nullptr) {
            EXPECT_THAT(m_recorder.notices(), IsEmpty()) << row.value;
        } else {
            EXPECT_EQ(onlyNotice(m_recorder), std::make_tuple(5, 4, row.notice));
            // A change of state also sends the unit's identification, so that others learn of it.
            EXPECT_EQ(m_recorder.json(kovra::messages::TYPE_UNIT_ID).size(), 1u);
        }
    }
}

TEST_F(ControllerTest, ReadOnlyModeBlocksSilentlyOnlyWithABlockChannel) {
    TestFCBMain controller;
    // Read-only mode alone does not block; it takes effect below, once a block channel is set.
    controller.setConfiguration(Json{{"read_only_mode", true}});
    controller.checkBlockedStatus();
    EXPECT_FALSE(controller.isGCSBlocked());

    controller.setBlockChannel(3);
    controller.checkBlockedStatus();
    EXPECT_TRUE(controller.isGCSBlocked());
    // Unlike a block caused by the channel's value, this one is not announced.
    EXPECT_THAT(m_recorder.notices(), IsEmpty());
}

TEST_F(ControllerTest, FireChannelValueIsAnnouncedOncePerLifetime) {
    TestFCBMain controller;
    controller.setEventFireChannel(11);
    controller.setEventWaitChannel(12);
    mavlink_servo_output_raw_t servo{};
    // An undriven output is never announced.
    for (int i = 0; i < 5; ++i) {
        controller.OnServoOutputRaw(servo);
    }
    EXPECT_THAT(m_recorder.json(kovra::messages::TYPE_MISSION_SYNC), IsEmpty());
    servo.servo11_raw = 1234;
    // Fifteen equal readings must lead to one message and one notice.
    for (int i = 0; i < 15; ++i) {
        controller.OnServoOutputRaw(servo);
    }
    const std::vector<SENT_JSON> events = m_recorder.json(kovra::messages::TYPE_MISSION_SYNC);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body, Json({{"a", 1234}}));
    EXPECT_THAT(m_recorder.notices(), ElementsAre("Trigger Event:1234"));
}

TEST_F(ControllerTest, AwaitedEventMovesTheMissionOnlyInAuto) {
    TestFCBMain controller;
    controller.setEventFireChannel(11);
    controller.setEventWaitChannel(12);
    controller.addMissionItems(waypoints({0, 1, 2, 3, 4, 5}));
    // The reached item is the base for the later jump: 1 + 3 = 4.
    controller.OnWaypointReached(1);

    // Not in AUTO: the event is consumed, the mission stays.
    mavlink_servo_output_raw_t servo{};
    // Output 12 is the wait channel, so its value 7 becomes the event this unit waits for.
    servo.servo12_raw = 7;
    controller.OnServoOutputRaw(servo);
    EXPECT_THAT(m_recorder.notices(), ElementsAre("Wait Event:7"));
    m_port.clear();
    controller.insertIncommingEvent(7);
    EXPECT_THAT(writtenIds(m_port), IsEmpty());
    controller.insertIncommingEvent(7);

    // The same event again, now in AUTO (ArduCopter custom mode 3): item 1 + 3 becomes current
    // when the mission holds it and one item more.
    controller.OnModeChanges(3, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    ASSERT_EQ(controller.getFlightMode(), kovra::fcb::VEHICLE_MODE_AUTO);
    struct ROW {
        std::vector<int> keys;
        bool moves;
    };
    // Keys 0 to 3 lack the target item 4, so nothing is written. With keys 0 to 4 the target is
    // the last item, and that is already enough for the move.
    const ROW rows[] = {{{0, 1, 2, 3}, false}, {{0, 1, 2, 3, 4}, true}, {{0, 1, 2, 3, 4, 5}, true}};
    for (const ROW& row : rows) {
        // Replacing the items must not forget that item 1 was reached, since the expected target
        // stays 4.
        controller.clearWayPoints();
        controller.addMissionItems(waypoints(row.keys));
        // Cleared after the mission has been replaced, so that just the frames caused by the event
        // count.
        m_port.clear();
        controller.insertIncommingEvent(7);
        const std::vector<mavlink_message_t> written = m_port.written();
        if (!row.moves) {
            EXPECT_THAT(written, IsEmpty()) << row.keys.size();
            continue;
        }
        ASSERT_EQ(written.size(), 1u) << row.keys.size();
        ASSERT_EQ(written[0].msgid, MAVLINK_MSG_ID_MISSION_SET_CURRENT);
        mavlink_mission_set_current_t current{};
        mavlink_msg_mission_set_current_decode(&written[0], &current);
        EXPECT_EQ(current.seq, 4);
    }
}

TEST_F(ControllerTest, AUnitWithoutBothEventChannelsNeitherAnnouncesNorActs) {
    struct ROW {
        int32_t fire, wait;
    };
    // The defaults, one channel only, a channel outside 11-16.
    const ROW rows[] = {{0, -1}, {11, -1}, {0, 12}, {11, 17}, {10, 12}};
    for (const ROW& row : rows) {
        // Names the row in a failure, as the checks below print empty lists that look alike for
        // all rows.
        SCOPED_TRACE(std::to_string(row.fire) + " " + std::to_string(row.wait));
        m_recorder.clear();
        TestFCBMain controller;
        controller.setEventFireChannel(row.fire);
        controller.setEventWaitChannel(row.wait);
        controller.addMissionItems(waypoints({0, 1, 2, 3, 4, 5}));
        controller.OnModeChanges(3, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
        mavlink_servo_output_raw_t servo{};
        // Both outputs are driven, so silence can come only from the channel settings and not from
        // missing values.
        servo.servo11_raw = 1234;
        servo.servo12_raw = 7;
        for (int i = 0; i < 10; ++i) {
            controller.OnServoOutputRaw(servo);
        }
        m_port.clear();
        controller.insertIncommingEvent(7);
        // 0 is what an undriven output reads, so it must not pass for an awaited event either.
        controller.insertIncommingEvent(0);
        EXPECT_THAT(writtenIds(m_port), IsEmpty());
        EXPECT_THAT(m_recorder.json(kovra::messages::TYPE_MISSION_SYNC), IsEmpty());
        EXPECT_THAT(m_recorder.notices(), IsEmpty());
    }

    // Taking part, an undriven wait channel awaits nothing: another unit's 0 moves nothing.
    TestFCBMain controller;
    controller.setEventFireChannel(11);
    controller.setEventWaitChannel(12);
    controller.addMissionItems(waypoints({0, 1, 2, 3, 4, 5}));
    controller.OnModeChanges(3, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    controller.OnServoOutputRaw(mavlink_servo_output_raw_t{});
    m_port.clear();
    controller.insertIncommingEvent(0);
    EXPECT_THAT(writtenIds(m_port), IsEmpty());
}

TEST_F(ControllerTest, MissionUploadNeedsKeysWithoutGaps) {
    TestFCBMain controller;
    // Key 2 is missing. The upload is refused before a frame is written, and the operator gets one
    // notice.
    controller.addMissionItems(waypoints({0, 1, 3}));
    EXPECT_FALSE(controller.saveWayPointsToFCB());
    EXPECT_THAT(writtenIds(m_port), IsEmpty());
    EXPECT_THAT(m_recorder.notices(), ElementsAre("Bad input plan file"));

    controller.clearWayPoints();
    m_port.clear();
    controller.addMissionItems(waypoints({0, 1, 2}));
    // True means that the upload has begun, not that the autopilot holds the mission.
    EXPECT_TRUE(controller.saveWayPointsToFCB());
    // The upload waits for the autopilot to accept the clear.
    EXPECT_THAT(writtenIds(m_port), IsEmpty());
    // All zero, which reads as result accepted and mission type mission.
    mavlink_mission_ack_t accepted{};
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    // The acknowledgement is handed straight to the manager, with the autopilot's own system and
    // component ids as its sender. It stands for the accepted clear and releases the item count.
    mavlinksdk::CMavlinkWayPointManager::getInstance().handle_mission_ack(
        accepted, static_cast<uint8_t>(vehicle.getAutopilotSystemId()),
        static_cast<uint8_t>(vehicle.getAutopilotComponentId()));
    const std::vector<mavlink_message_t> written = m_port.written();
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written[0].msgid, MAVLINK_MSG_ID_MISSION_COUNT);
    mavlink_mission_count_t count{};
    mavlink_msg_mission_count_decode(&written[0], &count);
    EXPECT_EQ(count.count, 3);
}

TEST_F(ControllerTest, DownloadedItemsKeepTheFirstCopyAndSkipOtherMissionTypes) {
    TestFCBMain controller;
    mavlink_mission_item_int_t item{};
    item.command = MAV_CMD_NAV_WAYPOINT;
    // The same struct is used for three deliveries: item 0, a fence item 1 and item 0 again, so
    // the sequence number and the mission type have to be set back for the last one.
    item.seq = 0;
    controller.OnWayPointReceived(item);
    item.seq = 1;
    item.mission_type = MAV_MISSION_TYPE_FENCE;
    controller.OnWayPointReceived(item);
    item.seq = 0;
    item.mission_type = MAV_MISSION_TYPE_MISSION;
    // Makes the second item 0 differ from the first.
    item.x = 123;
    controller.OnWayPointReceived(item);

    const std::map<int, Json> items = controller.getVelaronMissionItems();
    // The fence item did not get in, and the repeated item 0 did not add an entry.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.begin()->first, 0);
}

TEST_F(ControllerTest, RegisteredCloudLinkReloadsSavedTasks) {
    TestFCBMain controller;
    // None of these states may ask for the saved tasks; 42 shows that an unknown one is ignored
    // too.
    for (const int status : {1, 2, 3, 4, 7, 8, 42}) {
        controller.OnConnectionStatusChangedWithVelaronServer(status);
    }
    EXPECT_THAT(m_recorder.remoteExecutes(), IsEmpty());
    // Status 6 is the one that triggers the reload, with a single request.
    controller.OnConnectionStatusChangedWithVelaronServer(6);
    EXPECT_THAT(m_recorder.remoteExecutes(), ElementsAre(kovra::messages::TYPE_LOAD_TASKS));
}

TEST_F(ControllerTest, CameraCommandFromTheAutopilotAsksForAnImage) {
    mavlink_command_long_t command{};
    command.command = MAV_CMD_DO_DIGICAM_CONTROL;
    mavlink_message_t message{};
    mavlink_msg_command_long_encode(1, 1, &message, &command);
    m_main->OnMessageReceived(message);
    const std::vector<SENT_JSON> sent = m_recorder.json(kovra::messages::TYPE_TAKE_IMAGE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].internal);
    // The command's parameters are all zero here, yet b is 1, so it is not a plain copy of a zero
    // parameter.
    EXPECT_EQ(sent[0].body, Json({{"a", ""}, {"b", 1}, {"c", 0}, {"d", 0}}));
}

TEST_F(ControllerTest, SecondUninitOnlyReports) {
    TestFCBMain controller;
    ::testing::internal::CaptureStdout();
    // This one call already takes the branch that prints a line about m_exit_thread, and that line
    // must be its whole output.
    controller.uninit();
    std::string out = ::testing::internal::GetCapturedStdout();
    // The autopilot link's reading thread, started by the fixture, may announce itself late,
    // piece by piece between the pieces of this line, or only its end after the capture began.
    bool announced = false;
    // The pieces are removed one by one because they may lie apart in the output, or the first of
    // them may have been printed before the capture.
    for (const std::string piece : {COLOR_GREEN, "_readThread Started", COLOR_RESET}) {
        const std::size_t at = out.find(piece);
        if (at != std::string::npos) {
            out.erase(at, piece.size());
            announced = true;
        }
    }
    const std::size_t line_end = out.find('\n');
    // The announcement ends with a line break of its own. One is removed only if there are two:
    // "m_exit_thread == true\n\n" loses its first, while a single break belongs to the expected
    // line and stays.
    if (announced && line_end != std::string::npos &&
        out.find('\n', line_end + 1) != std::string::npos) {
        out.erase(line_end, 1);
    }
    EXPECT_EQ(out, "m_exit_thread == true\n");
}

}  // namespace
}  // namespace fcbmain_test
