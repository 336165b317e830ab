/*
 * Feeds MAVLink messages straight into a vehicle model and compares what comes out, callbacks and
 * sent messages alike, as text lines in exact order. The fixture builds a new vehicle per test and
 * news() hands over the journal's lines and empties it, so a test usually sends a first heartbeat,
 * discards the lines of the session start, and then checks one step at a time. The journal and the
 * parameter manager are singletons shared by the tests, so leftovers must be cleared or reloaded.
 * Stream silence runs on a clock that the tests turn by hand, while the loss of the heartbeat
 * needs real waiting.
 */
#include "vehicle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "sdk_test_support.h"

namespace {

using sdk_test::Journal;
using sdk_test::make;

// The stream-silence rule reads this clock; the test turns it.
struct FreshVehicle : mavlinksdk::CVehicle {
    // In microseconds. It starts at 1 s and moves only when a test adds to it, so seconds of
    // stream silence cost no real time.
    int64_t now_usec = 1000000;
    int64_t monotonicNow() const override { return now_usec; }
};

class VehicleTest : public testing::Test {
protected:
    // The journal is cleared last, so lines written while linking or building the vehicle do not
    // reach the test. One test calls this again for each of its cases to get a new vehicle with
    // the clock back at 1 s.
    void SetUp() override {
        sdk_test::link();
        vehicle = std::make_unique<FreshVehicle>();
        vehicle->set_callback_vehicle(&events);
        Journal::get().clear();
    }

    // Packs a heartbeat and hands it to the vehicle as if received. The sender is left to the
    // defaults of make(), which the tests below see as system 1, component 1.
    void heartbeat(uint8_t autopilot, uint32_t custom_mode, bool armed, uint8_t status,
                   uint8_t type = MAV_TYPE_QUADROTOR) {
        vehicle->parseMessage(make(sdk_test::heartbeat(autopilot, custom_mode, armed, status, type),
                                   mavlink_msg_heartbeat_encode_chan));
    }

    // What happened since the last call, without the parameter manager's list requests.
    std::vector<std::string> news() {
        std::vector<std::string> lines;
        for (const std::string& line : Journal::get().lines()) {
            // 21 is the id of PARAM_REQUEST_LIST. Tests that care about these requests count them
            // with sent_with_id() instead.
            if (line != "send 21") {
                lines.push_back(line);
            }
        }
        // Without this the next call would return the same lines again, and the checks for
        // "nothing happened" would fail.
        Journal::get().clear();
        return lines;
    }

    void second(bool streams);

    // Declared before the vehicle, which is given a pointer to it: members are destroyed in
    // reverse order, so the receiver outlives the vehicle.
    sdk_test::RecordingEvents events;
    std::unique_ptr<FreshVehicle> vehicle;
};

using Lines = std::vector<std::string>;

// The order matters here: the first-heartbeat event, then the stream requests and the version
// request, and only then the state taken from the heartbeat.
TEST_F(VehicleTest, FirstHeartbeatRequestsStreamsThenReportsArmedFlyingAndMode) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 5, true, MAV_STATE_ACTIVE);
    const auto requests = sdk_test::sent_with_id(MAVLINK_MSG_ID_REQUEST_DATA_STREAM);
    ASSERT_FALSE(requests.empty());
    mavlink_request_data_stream_t request;
    mavlink_msg_request_data_stream_decode(&requests[0], &request);
    // A rate of 4 per second, with start_stop at 1 to start the stream rather than stop it.
    EXPECT_EQ(request.req_message_rate, 4);
    EXPECT_EQ(request.start_stop, 1);
    // In "send 76 command=512 148" a COMMAND_LONG carries MAV_CMD_REQUEST_MESSAGE for message 148,
    // AUTOPILOT_VERSION. In "OnModeChanges 5 2 3" the numbers are custom mode 5, type 2
    // (quadrotor) and autopilot 3 (ArduPilot).
    EXPECT_EQ(news(),
              (Lines{"OnHeartBeat_First", "send 66 stream=0", "send 66 stream=4",
                     "send 66 stream=1", "send 66 stream=3", "send 66 stream=2",
                     "send 66 stream=10", "send 66 stream=11", "send 66 stream=12",
                     "send 76 command=512 148", "OnArmed 1", "OnFlying 1", "OnModeChanges 5 2 3"}));

    // The same heartbeat again changes nothing, so it must neither repeat the requests nor raise
    // events.
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 5, true, MAV_STATE_ACTIVE);
    EXPECT_EQ(news(), Lines{});
    EXPECT_TRUE(vehicle->isFCBConnected());
    EXPECT_EQ(vehicle->getMsgHeartBeat().custom_mode, 5u);
}

TEST_F(VehicleTest, FlyingFollowsArmedAndSystemStatusOutsidePX4) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    // Drops the lines of the session start, so that the steps below see only their own.
    news();
    struct Step {
        bool armed;
        uint8_t status;
        Lines expected;
    };
    // The steps share one vehicle, and each begins where the last one ended. Arming in standby is
    // not flying; turning active is. Critical and emergency keep the flying state, so they add no
    // line. Disarming ends the flight even though the status still says active.
    const std::vector<Step> steps = {
        {true, MAV_STATE_STANDBY, {"OnArmed 1"}},
        {true, MAV_STATE_ACTIVE, {"OnFlying 1"}},
        {true, MAV_STATE_CRITICAL, {}},
        {true, MAV_STATE_EMERGENCY, {}},
        {false, MAV_STATE_ACTIVE, {"OnArmed 0", "OnFlying 0"}},
    };
    for (const Step& step : steps) {
        heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, step.armed, step.status);
        EXPECT_EQ(news(), step.expected) << int(step.status) << " armed " << step.armed;
    }
}

TEST_F(VehicleTest, PX4FlyingComesOnlyFromExtendedSystemState) {
    // Sends an EXTENDED_SYS_STATE with the given landed state.
    const auto landed = [&](uint8_t state) {
        mavlink_extended_sys_state_t record{};
        record.landed_state = state;
        vehicle->parseMessage(make(record, mavlink_msg_extended_sys_state_encode_chan));
    };
    heartbeat(MAV_AUTOPILOT_PX4, 0, true, MAV_STATE_ACTIVE);
    news();
    // Armed and active would mean flying for ArduPilot, as the test above shows; for PX4 it must
    // not.
    heartbeat(MAV_AUTOPILOT_PX4, 0, true, MAV_STATE_ACTIVE);
    EXPECT_FALSE(vehicle->isFlying());
    landed(MAV_LANDED_STATE_IN_AIR);
    EXPECT_EQ(news(), Lines{"OnFlying 1"});
    // An undefined state says nothing about the flight, so the vehicle stays in the air and only
    // the ground report ends it.
    landed(MAV_LANDED_STATE_UNDEFINED);
    EXPECT_EQ(news(), Lines{});
    landed(MAV_LANDED_STATE_ON_GROUND);
    EXPECT_EQ(news(), Lines{"OnFlying 0"});

    // With ArduPilot as the autopilot, the same in-air report is ignored, because flying then
    // follows the heartbeat.
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    news();
    landed(MAV_LANDED_STATE_IN_AIR);
    EXPECT_EQ(news(), Lines{});
}

// A rebooted autopilot has forgotten the streams asked of it: they are asked for again, with the
// version, and the parameter list is loaded again from nothing.
const Lines kSessionAgain = {"send 66 stream=0",  "send 66 stream=4",  "send 66 stream=1",
                             "send 66 stream=3",  "send 66 stream=2",  "send 66 stream=10",
                             "send 66 stream=11", "send 66 stream=12", "send 76 command=512 148"};

// A parameter list of one entry, loaded.
void loadOneParameter() {
    mavlink_param_value_t value{};
    std::snprintf(value.param_id, sizeof(value.param_id), "%s", "RCMAP_ROLL");
    value.param_value = 2;
    // With a count of 1, the single entry at index 0 completes the list at once.
    value.param_count = 1;
    value.param_index = 0;
    // Goes straight to the shared manager, past the vehicle, so no message from an autopilot is
    // involved.
    mavlinksdk::CMavlinkParameterManager::getInstance().handle_param_value(value);
    // In a helper, a failed ASSERT leaves only the helper; the calling test is marked failed but
    // runs on.
    ASSERT_TRUE(mavlinksdk::CMavlinkParameterManager::getInstance().isParametersLoaded());
}

void expectParametersForgotten() {
    const mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    EXPECT_FALSE(parameters.isParametersLoaded());
    EXPECT_TRUE(parameters.getParametersList().empty());
}

TEST_F(VehicleTest, HeartbeatAfterSilenceIsResumedAndStartsTheSessionAgain) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    // Puts something in the list, so that finding it empty at the end proves it was forgotten.
    loadOneParameter();
    news();
    // The connection check does not follow now_usec, so this wait is real; 5.1 s has to be enough
    // for the heartbeat to count as lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));
    EXPECT_FALSE(vehicle->isFCBConnected());
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    // Counted here, before news() empties the journal, and separately because news() leaves this
    // request out.
    EXPECT_EQ(sdk_test::sent_with_id(MAVLINK_MSG_ID_PARAM_REQUEST_LIST).size(), 1u);
    // A returning heartbeat is announced as resumed, not as a first one, and the requests follow
    // the event.
    Lines expected = {"OnHeartBeat_Resumed"};
    expected.insert(expected.end(), kSessionAgain.begin(), kSessionAgain.end());
    EXPECT_EQ(news(), expected);
    EXPECT_TRUE(vehicle->isFCBConnected());
    expectParametersForgotten();
}

TEST_F(VehicleTest, HomeAltitudeFromHomePositionElseFromTheGlobalPosition) {
    float metres = -1;
    // With neither a home position nor a global position received, there is no altitude to give.
    EXPECT_FALSE(vehicle->getHomeAltitude(metres));

    // Both heights are in millimetres. Home lies at the altitude less the height above home:
    // 488250 - 12000 = 476250 mm, which is 476.25 m.
    mavlink_global_position_int_t position{};
    position.alt = 488250;
    position.relative_alt = 12000;
    vehicle->parseMessage(make(position, mavlink_msg_global_position_int_encode_chan));
    ASSERT_TRUE(vehicle->getHomeAltitude(metres));
    EXPECT_FLOAT_EQ(metres, 476.25f);

    // Once home itself has been reported, its 480500 mm wins over the 476.25 m derived from the
    // position, although that position is still stored.
    mavlink_home_position_t home{};
    home.altitude = 480500;
    vehicle->parseMessage(make(home, mavlink_msg_home_position_encode_chan));
    ASSERT_TRUE(vehicle->getHomeAltitude(metres));
    EXPECT_FLOAT_EQ(metres, 480.5f);
}

TEST_F(VehicleTest, OnlyTheAutopilotsHeartbeatChangesTheVehicleAndKeepsTheLinkUp) {
    // A sender whose heartbeat must not be taken for the autopilot's, with a label for failure
    // messages. The rows differ in which field gives them away: the antenna tracker, for instance,
    // has component 1 and a real autopilot, so its type has to rule it out.
    struct OTHER {
        const char* what;
        uint8_t system_id, component_id, type, autopilot;
    };
    const std::vector<OTHER> others = {
        {"gimbal", 1, MAV_COMP_ID_GIMBAL, MAV_TYPE_GIMBAL, MAV_AUTOPILOT_INVALID},
        // Some gimbals fill in the autopilot they are mounted on.
        {"gimbal naming an autopilot", 1, MAV_COMP_ID_GIMBAL, MAV_TYPE_GIMBAL,
         MAV_AUTOPILOT_ARDUPILOTMEGA},
        {"ground station", 254, 190, MAV_TYPE_GCS, MAV_AUTOPILOT_INVALID},
        {"onboard computer", 1, MAV_COMP_ID_ONBOARD_COMPUTER, MAV_TYPE_ONBOARD_CONTROLLER,
         MAV_AUTOPILOT_INVALID},
        {"a vehicle type without an autopilot", 1, 191, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_INVALID},
        {"antenna tracker", 3, 1, MAV_TYPE_ANTENNA_TRACKER, MAV_AUTOPILOT_ARDUPILOTMEGA},
    };
    // Mode 9, and armed where asked, differ from what the real autopilot reports, so a heartbeat
    // wrongly accepted would show in the mode, the armed state or the events.
    const auto from = [&](const OTHER& other, bool armed) {
        vehicle->parseMessage(
            make(sdk_test::heartbeat(other.autopilot, 9, armed, MAV_STATE_ACTIVE, other.type),
                 mavlink_msg_heartbeat_encode_chan, other.system_id, other.component_id));
    };
    // First round, before an autopilot is known: none of these may connect the vehicle or set its
    // ids, which stay 0.
    for (const OTHER& other : others) {
        from(other, true);
        EXPECT_FALSE(vehicle->isFCBConnected()) << other.what;
    }
    EXPECT_EQ(news(), Lines{});
    EXPECT_EQ(vehicle->getAutopilotSystemId(), 0);

    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 5, false, MAV_STATE_STANDBY);
    EXPECT_EQ(vehicle->getAutopilotSystemId(), 1);
    EXPECT_EQ(vehicle->getAutopilotComponentId(), 1);
    news();
    // Second round, with the autopilot known as system 1, component 1. The foreign heartbeats must
    // not overwrite its mode 5 or its disarmed state.
    for (const OTHER& other : others) {
        from(other, true);
    }
    // Another vehicle on the link.
    vehicle->parseMessage(
        make(sdk_test::heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 9, true, MAV_STATE_ACTIVE),
             mavlink_msg_heartbeat_encode_chan, 2, 1));
    EXPECT_EQ(news(), Lines{});
    EXPECT_EQ(vehicle->getMsgHeartBeat().custom_mode, 5u);
    EXPECT_FALSE(vehicle->isArmed());
    EXPECT_EQ(vehicle->getAutopilotSystemId(), 1);
}

TEST_F(VehicleTest, TheAutopilotsSystemTimeGoingBackIsARestart) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    loadOneParameter();
    mavlink_system_time_t record{};
    // Rising boot times are normal running. They leave 6000 ms as the value that later times are
    // compared with.
    for (uint32_t boot_ms : {5000u, 6000u}) {
        record.time_boot_ms = boot_ms;
        vehicle->parseMessage(make(record, mavlink_msg_system_time_encode_chan));
    }
    news();
    // A companion's clock, earlier than the autopilot's.
    record.time_boot_ms = 100;
    // 100 is below 6000, but it comes from another component, so it must neither count as a
    // restart nor replace the stored time.
    vehicle->parseMessage(
        make(record, mavlink_msg_system_time_encode_chan, 1, MAV_COMP_ID_ONBOARD_COMPUTER));
    EXPECT_EQ(news(), Lines{});
    EXPECT_EQ(vehicle->getMsgSystemTime().time_boot_ms, 6000u);

    // The same 100 ms from the autopilot is a step back from 6000, so it is a restart. The new
    // time is stored and becomes the basis for the next comparison.
    vehicle->parseMessage(make(record, mavlink_msg_system_time_encode_chan));
    Lines expected = {"OnBoardRestarted"};
    expected.insert(expected.end(), kSessionAgain.begin(), kSessionAgain.end());
    EXPECT_EQ(news(), expected);
    EXPECT_EQ(vehicle->getMsgSystemTime().time_boot_ms, 100u);
    expectParametersForgotten();
    // The next heartbeat asks for the list.
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    // The restart lines above do not include the list request because news() filters it; here it
    // is counted after the heartbeat that sends it.
    EXPECT_EQ(sdk_test::sent_with_id(MAVLINK_MSG_ID_PARAM_REQUEST_LIST).size(), 1u);
}

// One second of the autopilot: a heartbeat, then its streamed attitude unless `streams` is off.
void VehicleTest::second(bool streams) {
    // The clock moves first, so that the heartbeat and the attitude are both handled at the new
    // time.
    vehicle->now_usec += 1000000;
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    if (streams) {
        vehicle->parseMessage(make(mavlink_attitude_t{}, mavlink_msg_attitude_encode_chan));
    }
}

// A reboot too short for the heartbeat loss: heartbeats go on, the streams stop, and the
// SYSTEM_TIME that would show the boot time going back is itself streamed.
TEST_F(VehicleTest, StreamsStoppedWhileHeartbeatsGoOnAreAReboot) {
    mavlink_system_time_t record{};
    record.time_boot_ms = 60000;
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    vehicle->parseMessage(make(record, mavlink_msg_system_time_encode_chan));
    loadOneParameter();
    // One attitude, at clock 2 s, marks the streams as running; silence is measured from here.
    second(true);
    news();
    // These heartbeats arrive at 3, 4 and 5 s, so the silence reaches 3 s, which is not yet
    // enough.
    for (int i = 0; i < 3; ++i) {
        second(false);
    }
    EXPECT_EQ(news(), Lines{}) << "three heartbeats, 3 s";
    // At 6 s the silence is 4 s and the fourth heartbeat without a stream message has come: now it
    // is a reboot, with the same requests as after any other restart.
    second(false);
    Lines expected = {"OnBoardRestarted"};
    expected.insert(expected.end(), kSessionAgain.begin(), kSessionAgain.end());
    EXPECT_EQ(news(), expected);
    expectParametersForgotten();
    // Once per silence.
    for (int i = 0; i < 5; ++i) {
        second(false);
    }
    EXPECT_EQ(news(), Lines{});

    // The streams back, and with them the boot time gone back: the same reboot, not reported again.
    second(true);
    // 9000 is below the stored 60000 and would by itself be a restart. Because the silence has
    // already reported this reboot, the time is only stored.
    record.time_boot_ms = 9000;
    vehicle->parseMessage(make(record, mavlink_msg_system_time_encode_chan));
    EXPECT_EQ(news(), Lines{});
    EXPECT_EQ(vehicle->getMsgSystemTime().time_boot_ms, 9000u);
    // A second reboot later is one again.
    for (int i = 0; i < 4; ++i) {
        second(false);
    }
    EXPECT_EQ(news(), expected);
}

// Streams silent where that is expected or not yet a stop (none since the first request, a
// high-latency link, a link that dropped for seconds and brings both back together) are no
// reboot; another component's attitude does not hide the autopilot's silence.
TEST_F(VehicleTest, WhichStreamSilencesAreAReboot) {
    // An attitude from system 1 but from the onboard computer's component, which must not pass for
    // the autopilot's stream.
    const auto companion_attitude = [this] {
        vehicle->parseMessage(make(mavlink_attitude_t{}, mavlink_msg_attitude_encode_chan, 1,
                                   MAV_COMP_ID_ONBOARD_COMPUTER));
    };
    // A silence to play out after a first heartbeat, and the lines it should leave. `run` works on
    // the fixture's current vehicle, which is replaced before each case.
    struct Case {
        const char* what;
        std::function<void()> run;
        Lines expected;
    };
    Lines restart = {"OnBoardRestarted"};
    restart.insert(restart.end(), kSessionAgain.begin(), kSessionAgain.end());
    const std::vector<Case> cases = {
        {"no streams since the first request",
         [&] {
             // Six heartbeats, well past the 4 s that count elsewhere, but no stream had ever
             // begun, so none can have stopped.
             for (int i = 0; i < 6; ++i) {
                 second(false);
             }
         },
         {}},
        {"high-latency mode",
         [&] {
             // The streams run once, then only HIGH_LATENCY2 arrives for 6 s. Its lines are one
             // mode change and six messages, 235 being the id of HIGH_LATENCY2. There is no
             // OnModeChanges, since custom mode 0 equals that of the heartbeat.
             second(true);
             mavlink_high_latency2_t high_latency{};
             high_latency.type = MAV_TYPE_QUADROTOR;
             high_latency.autopilot = MAV_AUTOPILOT_ARDUPILOTMEGA;
             for (int i = 0; i < 6; ++i) {
                 vehicle->now_usec += 1000000;
                 vehicle->parseMessage(make(high_latency, mavlink_msg_high_latency2_encode_chan));
             }
         },
         {"OnHighLatencyModeChanged 235", "OnHighLatencyMessageReceived 235",
          "OnHighLatencyMessageReceived 235", "OnHighLatencyMessageReceived 235",
          "OnHighLatencyMessageReceived 235", "OnHighLatencyMessageReceived 235",
          "OnHighLatencyMessageReceived 235"}},
        {"a link down 4.5 s",
         [&] {
             // The attitude comes at 2 s, a last heartbeat at 3 s, and the next heartbeat at 3 +
             // 3.5 + 1 = 7.5 s. The streams have then been silent for 5.5 s, but the heartbeats
             // were missing too, for 4.5 s, so this is a lost link and not a reboot.
             second(true);
             second(false);
             vehicle->now_usec += 3500000;
             second(true);
             second(true);
         },
         {}},
        {"only a companion's attitude",
         [&] {
             // Attitudes keep arriving each second, but from the companion. The autopilot's own
             // silence still reaches 4 s at the fourth heartbeat.
             second(true);
             for (int i = 0; i < 4; ++i) {
                 second(false);
                 companion_attitude();
             }
         },
         restart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new vehicle for each case, so that no stream history or clock time carries over from
        // the one before.
        SetUp();
        heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
        news();
        c.run();
        EXPECT_EQ(news(), c.expected);
    }
}

TEST_F(VehicleTest, OnlyTheAutopilotsParametersFillItsList) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    // The manager is shared by the whole program and may still hold a list from an earlier test.
    parameters.forgetParameters();
    // Entries claim a list of two, so it is complete once indexes 0 and 1 are both filled.
    const auto value = [](const char* name, uint16_t index) {
        mavlink_param_value_t record{};
        std::snprintf(record.param_id, sizeof(record.param_id), "%s", name);
        record.param_count = 2;
        record.param_index = index;
        return record;
    };
    vehicle->parseMessage(make(value("RCMAP_ROLL", 0), mavlink_msg_param_value_encode_chan));
    // A camera's list, asked for by a local station, must not stand in for the autopilot's index 1.
    vehicle->parseMessage(
        make(value("CAM_MODE", 1), mavlink_msg_param_value_encode_chan, 1, MAV_COMP_ID_CAMERA));
    // Had the camera's entry been taken for index 1, the list would now count as complete.
    EXPECT_FALSE(parameters.isParametersLoaded());
    vehicle->parseMessage(make(value("RCMAP_PITCH", 1), mavlink_msg_param_value_encode_chan));
    // The autopilot's own index 1 completes it, with its two names and without the camera's.
    EXPECT_TRUE(parameters.isParametersLoaded());
    EXPECT_EQ(parameters.getParametersList().count("CAM_MODE"), 0u);
    EXPECT_EQ(parameters.getParametersList().size(), 2u);
}

TEST_F(VehicleTest, ChangeEventsIgnoreTheFieldsTheyDoNotWatch) {
    // Only the variance differs between the two reports, not the flags. No second event follows,
    // and the stored record stays the first one, with 0.1.
    mavlink_ekf_status_report_t ekf{};
    ekf.flags = 0x1F;
    ekf.velocity_variance = 0.1f;
    vehicle->parseMessage(make(ekf, mavlink_msg_ekf_status_report_encode_chan));
    ekf.velocity_variance = 0.9f;
    vehicle->parseMessage(make(ekf, mavlink_msg_ekf_status_report_encode_chan));
    EXPECT_FLOAT_EQ(vehicle->getMsgEKFStatusReport().velocity_variance, 0.1f);

    // Here the second record is stored, so the altitude reads 2000, but no event is raised because
    // the coordinates did not move.
    mavlink_home_position_t home{};
    home.latitude = 473977420;
    home.altitude = 1000;
    vehicle->parseMessage(make(home, mavlink_msg_home_position_encode_chan));
    home.altitude = 2000;
    vehicle->parseMessage(make(home, mavlink_msg_home_position_encode_chan));
    EXPECT_EQ(vehicle->getMsgHomePosition().altitude, 2000);

    // As with the home position, the new vibration level is stored without an event, since the
    // clipping count stayed at 3.
    mavlink_vibration_t vibration{};
    vibration.clipping_1 = 3;
    vehicle->parseMessage(make(vibration, mavlink_msg_vibration_encode_chan));
    vibration.vibration_x = 5.0f;
    vehicle->parseMessage(make(vibration, mavlink_msg_vibration_encode_chan));
    EXPECT_FLOAT_EQ(vehicle->getMsgVibration().vibration_x, 5.0f);

    // Six messages, three lines: one event for the first message of each kind. The 31 is the flags
    // value 0x1F.
    EXPECT_EQ(news(), (Lines{"OnEKFStatusReportChanged 31", "OnHomePositionUpdated 473977420",
                             "OnVibrationChanged 0"}));
}

TEST_F(VehicleTest, DistanceSensorSlotsAndDownwardFlag) {
    // Sends one reading, distances in centimetres, and returns the lines it caused, so that calls
    // can be checked one after the other.
    const auto sensor = [&](uint8_t orientation, uint16_t current, uint16_t max) {
        mavlink_distance_sensor_t record{};
        record.orientation = orientation;
        record.current_distance = current;
        record.max_distance = max;
        vehicle->parseMessage(make(record, mavlink_msg_distance_sensor_encode_chan));
        return news();
    };
    // PITCH_270 is orientation 25, pointing down. With a maximum of 500, the readings 100, 600,
    // 700 and 200 are expected to raise an event at 100 and at 700 only; the record still follows
    // each reading, so 200 is stored at the end.
    EXPECT_EQ(sensor(MAV_SENSOR_ROTATION_PITCH_270, 100, 500), Lines{"OnDistanceSensorChanged 25"});
    EXPECT_TRUE(vehicle->hasLidarAltitude());
    EXPECT_EQ(sensor(MAV_SENSOR_ROTATION_PITCH_270, 600, 500), Lines{});
    EXPECT_EQ(sensor(MAV_SENSOR_ROTATION_PITCH_270, 700, 500), Lines{"OnDistanceSensorChanged 25"});
    EXPECT_EQ(sensor(MAV_SENSOR_ROTATION_PITCH_270, 200, 500), Lines{});
    EXPECT_EQ(vehicle->getMsgDistanceSensor(25).current_distance, 200);

    // Orientation 41 has no slot: no event, an empty record when read back, and the downward flag
    // left as it was.
    EXPECT_EQ(sensor(41, 100, 500), Lines{});
    EXPECT_TRUE(vehicle->hasLidarAltitude());
    EXPECT_EQ(vehicle->getMsgDistanceSensor(41).current_distance, 0);
    // A valid reading from a sensor that points forward clears the downward flag.
    sensor(MAV_SENSOR_ROTATION_NONE, 100, 500);
    EXPECT_FALSE(vehicle->hasLidarAltitude());
}

TEST_F(VehicleTest, HighLatencyBuildsAHeartbeatAndEndsWithPositionMessages) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    news();
    // This message carries mode, type and autopilot as a heartbeat does, and the vehicle takes its
    // mode from them: 6 instead of 0 gives an OnModeChanges line between the two high-latency
    // events.
    mavlink_high_latency2_t high_latency{};
    high_latency.custom_mode = 6;
    high_latency.type = MAV_TYPE_QUADROTOR;
    high_latency.autopilot = MAV_AUTOPILOT_ARDUPILOTMEGA;
    vehicle->parseMessage(make(high_latency, mavlink_msg_high_latency2_encode_chan));
    EXPECT_EQ(news(), (Lines{"OnHighLatencyModeChanged 235", "OnModeChanges 6 2 3",
                             "OnHighLatencyMessageReceived 235"}));
    EXPECT_EQ(vehicle->getHighLatencyMode(), 235);

    // A position message means that the normal link is back, so even an all-zero one ends the
    // high-latency mode.
    vehicle->parseMessage(make(mavlink_gps_raw_int_t{}, mavlink_msg_gps_raw_int_encode_chan));
    EXPECT_EQ(news(), Lines{"OnHighLatencyModeChanged 0"});
}

TEST_F(VehicleTest, TextsAcksAndPerMessageEvents) {
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    news();
    mavlink_statustext_t text{};
    text.severity = MAV_SEVERITY_WARNING;
    // Fills all 50 characters and leaves no terminating zero, as MAVLink permits; the text has to
    // be cut at the field's length and not at a terminator.
    memset(text.text, 'x', sizeof(text.text));
    vehicle->parseMessage(make(text, mavlink_msg_statustext_encode_chan));
    EXPECT_EQ(vehicle->getLastStatusText(), std::string(50, 'x'));

    mavlink_command_ack_t ack{};
    ack.command = MAV_CMD_COMPONENT_ARM_DISARM;
    ack.result = MAV_RESULT_FAILED;
    vehicle->parseMessage(make(ack, mavlink_msg_command_ack_encode_chan));

    mavlink_servo_output_raw_t servo{};
    servo.servo1_raw = 1500;
    vehicle->parseMessage(make(servo, mavlink_msg_servo_output_raw_encode_chan));
    // An identical second message still raises its event: servo outputs are reported per message,
    // not per change.
    vehicle->parseMessage(make(servo, mavlink_msg_servo_output_raw_encode_chan));

    EXPECT_EQ(news(), (Lines{"OnStatusText 4 " + std::string(50, 'x'),
                             "OnACK 400 4 " + mavlinksdk::CMavlinkHelper::getACKError(4),
                             "OnServoOutputRaw 1500", "OnServoOutputRaw 1500"}));
}

// An accepted mode or arming change is shown at its answer; the next heartbeat stays the
// authority, and answers to nothing asked (or refusals) change nothing.
TEST_F(VehicleTest, AcceptedModeAndArmingChangesShowAtOnceUntilTheHeartbeatSaysOtherwise) {
    // The target ids stay 0, so these answers name no addressee, and they are expected to count
    // all the same; the next test fills the ids in.
    const auto ack = [this](uint16_t command, uint8_t result) {
        mavlink_command_ack_t record{};
        record.command = command;
        record.result = result;
        vehicle->parseMessage(make(record, mavlink_msg_command_ack_encode_chan));
    };
    // Builds the journal line for an answer, with the helper's own error text, so the test does
    // not depend on its wording.
    const auto acked = [](uint16_t command, uint8_t result) {
        return "OnACK " + std::to_string(command) + " " + std::to_string(result) + " " +
               mavlinksdk::CMavlinkHelper::getACKError(result);
    };
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    news();

    // Nothing was asked for, so the answer is reported but there is no mode to show.
    ack(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED);
    EXPECT_EQ(news(), Lines{acked(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED)});

    // An answer of "in progress" keeps the request open; the acceptance after it shows mode 4, and
    // the mode event comes before that of the answer.
    vehicle->expectModeChange(4);
    ack(MAV_CMD_DO_SET_MODE, MAV_RESULT_IN_PROGRESS);
    ack(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED);
    EXPECT_EQ(news(),
              (Lines{acked(MAV_CMD_DO_SET_MODE, MAV_RESULT_IN_PROGRESS), "OnModeChanges 4 2 3",
                     acked(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED)}));
    // The heartbeat confirms mode 4, which is already shown, so it adds no line.
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 4, false, MAV_STATE_STANDBY);
    EXPECT_EQ(news(), Lines{});

    // The refusal closes the request for mode 9, so an acceptance that follows has nothing left to
    // apply.
    vehicle->expectModeChange(9);
    ack(MAV_CMD_DO_SET_MODE, MAV_RESULT_DENIED);
    ack(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED);
    EXPECT_EQ(news(), (Lines{acked(MAV_CMD_DO_SET_MODE, MAV_RESULT_DENIED),
                             acked(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED)}));

    // Mode 5 is shown on acceptance, but the heartbeat still says 4, and the shown mode goes back
    // to it.
    vehicle->expectModeChange(5);
    ack(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED);
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 4, false, MAV_STATE_STANDBY);
    EXPECT_EQ(news(), (Lines{"OnModeChanges 5 2 3", acked(MAV_CMD_DO_SET_MODE, MAV_RESULT_ACCEPTED),
                             "OnModeChanges 4 2 3"}));

    // Arming is accepted and then confirmed, which gives one line. The disarming is accepted too,
    // but the heartbeat still says armed, so the shown state returns to armed. Standby keeps
    // flying events out of the list.
    vehicle->expectArming(true);
    ack(MAV_CMD_COMPONENT_ARM_DISARM, MAV_RESULT_ACCEPTED);
    EXPECT_TRUE(vehicle->isArmed());
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 4, true, MAV_STATE_STANDBY);
    vehicle->expectArming(false);
    ack(MAV_CMD_COMPONENT_ARM_DISARM, MAV_RESULT_ACCEPTED);
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 4, true, MAV_STATE_STANDBY);
    EXPECT_EQ(news(), (Lines{"OnArmed 1", acked(MAV_CMD_COMPONENT_ARM_DISARM, MAV_RESULT_ACCEPTED),
                             "OnArmed 0", acked(MAV_CMD_COMPONENT_ARM_DISARM, MAV_RESULT_ACCEPTED),
                             "OnArmed 1"}));
}

// Only the autopilot's answer addressed to this program speaks of its request, and only within
// the wait for it: a station's answers reach the model as well.
TEST_F(VehicleTest, OnlyTheAutopilotsTimelyAnswerToThisProgramChangesTheShownState) {
    // The sender and the addressee of one answer. In the calls below, 255 and 190 are the ids
    // under which this program is addressed.
    struct Ack {
        uint8_t system;
        uint8_t component;
        uint8_t target_system;
        uint8_t target_component;
        uint8_t result;
    };
    const auto send = [this](const Ack& one) {
        mavlink_command_ack_t record{};
        record.command = MAV_CMD_COMPONENT_ARM_DISARM;
        record.result = one.result;
        record.target_system = one.target_system;
        record.target_component = one.target_component;
        vehicle->parseMessage(
            make(record, mavlink_msg_command_ack_encode_chan, one.system, one.component));
    };
    const std::string refused = "OnACK 400 4 " + mavlinksdk::CMavlinkHelper::getACKError(4);
    const std::string accepted = "OnACK 400 0 " + mavlinksdk::CMavlinkHelper::getACKError(0);
    heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
    news();

    vehicle->expectArming(true);
    // A station's disarm accepted, the answer to another component, and a camera's answer.
    send({1, 1, 250, 190, MAV_RESULT_ACCEPTED});
    // Together with the answers around it, this must pass without even an OnACK line, and must
    // leave the request open.
    send({1, 1, 255, 154, MAV_RESULT_ACCEPTED});
    send({1, 154, 255, 190, MAV_RESULT_ACCEPTED});
    EXPECT_EQ(news(), Lines{});
    // The autopilot's answer to this program: it is reported, and as a refusal it leaves the
    // vehicle disarmed.
    send({1, 1, 255, 190, MAV_RESULT_FAILED});
    EXPECT_EQ(news(), Lines{refused});
    EXPECT_FALSE(vehicle->isArmed());

    struct Wait {
        int64_t after_usec;
        bool shown;
    };
    // The two waits lie on either side of 3 s. An answer after 2.9 s changes the shown state; one
    // after 3.1 s is still reported as an answer, but the vehicle stays disarmed.
    for (const Wait& wait : {Wait{2900000, true}, Wait{3100000, false}}) {
        SCOPED_TRACE(wait.after_usec);
        // The first round ends with the vehicle shown as armed, so this heartbeat puts it back to
        // disarmed before the second.
        heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY);
        news();
        vehicle->expectArming(true);
        vehicle->now_usec += wait.after_usec;
        send({1, 1, 255, 190, MAV_RESULT_ACCEPTED});
        EXPECT_EQ(vehicle->isArmed(), wait.shown);
        EXPECT_EQ(news(), wait.shown ? (Lines{"OnArmed 1", accepted}) : Lines{accepted});
    }
}

TEST_F(VehicleTest, MessageTimesAndProcessedMarks) {
    vehicle->parseMessage(make(mavlink_attitude_t{}, mavlink_msg_attitude_encode_chan));
    EXPECT_GT(vehicle->getMessageTime(MAVLINK_MSG_ID_ATTITUDE), 0u);
    EXPECT_EQ(vehicle->getProcessedFlag(MAVLINK_MSG_ID_ATTITUDE), 0);
    // The flag is returned by reference, so a reader can mark the message as handled; the next
    // message of the same id resets it to 0.
    vehicle->getProcessedFlag(MAVLINK_MSG_ID_ATTITUDE) = 1;
    EXPECT_EQ(vehicle->getProcessedFlag(MAVLINK_MSG_ID_ATTITUDE), 1);
    vehicle->parseMessage(make(mavlink_attitude_t{}, mavlink_msg_attitude_encode_chan));
    EXPECT_EQ(vehicle->getProcessedFlag(MAVLINK_MSG_ID_ATTITUDE), 0);

    // Extended ids are neither stored nor time-stamped.
    mavlink_message_t extended = make(mavlink_attitude_t{}, mavlink_msg_attitude_encode_chan);
    // The id is changed after packing, which works because parseMessage() takes the message struct
    // directly, without any wire bytes to check.
    extended.msgid = 12900;
    vehicle->parseMessage(extended);
    EXPECT_EQ(vehicle->getMessageTime(12900), 0u);
    // Nothing is checked afterwards: the point is that writing through the reference for an id
    // without a slot does no damage.
    vehicle->getProcessedFlag(12900) = 1;
}

// The writer gives all four fields the same number, so a reader that finds them unequal has seen
// parts of two different records.
TEST_F(VehicleTest, ReadersNeverSeeARecordHalfWritten) {
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const mavlink_global_position_int_t position = vehicle->getMsgGlobalPositionInt();
            if (position.lat != position.lon || position.lat != position.alt ||
                position.lat != position.relative_alt) {
                ++torn;
            }
        }
    });
    // Each round writes one number into the four fields, from 0 to 19999, while the reader keeps
    // copying. Before the first write, the fields are expected to be equal as well.
    mavlink_global_position_int_t position{};
    for (int32_t i = 0; i < 20000; ++i) {
        position.lat = position.lon = position.alt = position.relative_alt = i;
        vehicle->parseMessage(make(position, mavlink_msg_global_position_int_encode_chan));
    }
    done = true;
    // The reader uses the vehicle and both atomics, so it has to end before the count is read and
    // they go out of scope.
    reader.join();
    EXPECT_EQ(torn, 0);
}

// Every message of the dialect, with random contents and random lengths, as a broken or hostile
// autopilot could send it.
TEST_F(VehicleTest, AnyMessageOfTheDialectIsHandledWithoutHarm) {
    // A fixed seed makes a failing run repeatable.
    std::mt19937 random(99);
    // Drawn as int and narrowed later, because the standard does not allow the distribution a
    // byte-sized type.
    std::uniform_int_distribution<int> byte(0, 255);
    // Goes through all 16-bit ids; those without an entry in the dialect's table are skipped.
    for (uint32_t id = 0; id < (1u << 16); ++id) {
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(id);
        if (entry == nullptr) {
            continue;
        }
        for (int round = 0; round < 20; ++round) {
            mavlink_message_t message{};
            message.msgid = id;
            // The ids the other tests see for the autopilot, so the messages are not turned away
            // merely for their sender.
            message.sysid = 1;
            message.compid = 1;
            // The length runs from 0 to the longest this message may have. Bytes past it stay
            // zero, since the struct is cleared in each round.
            message.len = static_cast<uint8_t>(
                std::uniform_int_distribution<int>(0, entry->max_msg_len)(random));
            auto* payload = reinterpret_cast<uint8_t*>(message.payload64);
            for (int i = 0; i < message.len; ++i) {
                payload[i] = static_cast<uint8_t>(byte(random));
            }
            // An exception of another type is not caught here and fails the test.
            try {
                vehicle->parseMessage(message);
            } catch (const std::out_of_range&) {
                // Only a mission request for an item the upload map lacks may throw; the SDK
                // drops it.
                EXPECT_TRUE(id == MAVLINK_MSG_ID_MISSION_REQUEST ||
                            id == MAVLINK_MSG_ID_MISSION_REQUEST_INT)
                    << id;
            }
        }
    }
    // Whatever bytes came as status text, the stored text may not be longer than the 50-character
    // field.
    EXPECT_LE(vehicle->getLastStatusText().size(), 50u);
}

}  // namespace
