/*
 * Plays the autopilot against the waypoint manager: the tests call its handlers with made-up
 * messages and compare what it does. Outgoing messages and event callbacks land in one shared
 * journal as text lines, so their order is checked too. Reading the journal through the fixture
 * also empties it, so each expectation covers only what happened since the last reading.
 * Downloads, clears, uploads and progress reports are covered, including stray messages that must
 * change nothing.
 */
#include "mavlink_waypoint_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "mavlink_helper.h"
#include "sdk_test_support.h"

namespace {

using mavlinksdk::CMavlinkWayPointManager;
using sdk_test::Journal;
using sdk_test::make;
using Lines = std::vector<std::string>;

// Created anew in SetUp, so a transfer left open by one test does not reach the next.
struct FreshWayPoints : CMavlinkWayPointManager {};

class WayPointTest : public testing::Test {
protected:
    // The order matters: the heartbeat has to arrive before commands are sent, and the journal is
    // cleared last so that nothing from the setup shows up in a test's first expectation.
    void SetUp() override {
        sdk_test::link();
        // The autopilot (system 1, component 1) has spoken: commands are addressed to it.
        sdk_test::deliver(
            make(sdk_test::heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY),
                 mavlink_msg_heartbeat_encode_chan));
        waypoints = std::make_unique<FreshWayPoints>();
        waypoints->setCallbackWaypoint(&events);
        Journal::get().clear();
    }

    // The target ids stay 0, MAVLink's broadcast address, which the manager accepts as meant for
    // itself. The same holds for request and ack below.
    void count(uint16_t items, uint8_t mission_type = MAV_MISSION_TYPE_MISSION) {
        mavlink_mission_count_t record{};
        record.count = items;
        record.mission_type = mission_type;
        waypoints->handle_mission_count(record);
    }

    // An item as the autopilot (system 1, component 1) sends it.
    void item(uint16_t seq) {
        mavlink_mission_item_int_t record{};
        record.seq = seq;
        record.command = MAV_CMD_NAV_WAYPOINT;
        waypoints->handle_mission_item(make(record, mavlink_msg_mission_item_int_encode_chan));
    }

    void request(uint16_t seq, uint8_t mission_type = MAV_MISSION_TYPE_MISSION) {
        mavlink_mission_request_int_t record{};
        record.seq = seq;
        record.mission_type = mission_type;
        waypoints->handle_mission_item_request(record);
    }

    // From the autopilot unless another sender is given.
    void ack(uint8_t type, uint8_t mission_type = MAV_MISSION_TYPE_MISSION, uint8_t system_id = 1,
             uint8_t component_id = 1) {
        mavlink_mission_ack_t record{};
        record.type = type;
        record.mission_type = mission_type;
        waypoints->handle_mission_ack(record, system_id, component_id);
    }

    // Each item carries its key in x, so an item that was sent can be traced to its map entry: key
    // 1 gives x = 470000001. The target ids are left at 0 for the manager to fill in.
    static std::map<int, mavlink_mission_item_int_t> items(std::vector<int> keys) {
        std::map<int, mavlink_mission_item_int_t> result;
        for (int key : keys) {
            mavlink_mission_item_int_t record{};
            record.seq = static_cast<uint16_t>(key);
            record.x = 470000000 + key;
            result[key] = record;
        }
        return result;
    }

    // Returns the lines since the last call and empties the journal, so a call without a
    // comparison discards what came before.
    static Lines news() {
        const Lines lines = Journal::get().lines();
        Journal::get().clear();
        return lines;
    }

    // Declared before the manager, which holds a pointer to it, so that it is destroyed after the
    // manager.
    sdk_test::RecordingEvents events;
    std::unique_ptr<FreshWayPoints> waypoints;
};

TEST_F(WayPointTest, DownloadRequestsItemByItemAndAcknowledgesTheLast) {
    waypoints->reloadWayPoints();
    // A count for the fence list must not start the mission download, so the only line is the
    // request for the list. The number after "send" is the MAVLink message id: 43 asks for the
    // list, 51 for one item, 47 acknowledges, 44 announces a count, 45 clears and 73 carries an
    // item.
    count(3, MAV_MISSION_TYPE_FENCE);
    EXPECT_EQ(news(), Lines{"send 43"});
    count(3);
    EXPECT_EQ(news(), Lines{"send 51 seq=0"});
    // Each item is reported first, and then the next one is requested: with a count of 3, items 0
    // and 1 lead to requests for 1 and 2.
    item(0);
    item(1);
    EXPECT_EQ(news(), (Lines{"OnWayPointReceived 0", "send 51 seq=1", "OnWayPointReceived 1",
                             "send 51 seq=2"}));
    testing::internal::CaptureStdout();
    // Item 2 is the last of three, so an acknowledgement to the autopilot takes the place of
    // another request.
    item(2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Mission Received Way points count: 3"),
              std::string::npos);
    EXPECT_EQ(news(), (Lines{"OnWayPointReceived 2", "send 47 type=0 to=1:1",
                             "OnWayPointsLoadingCompleted"}));
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kIdle);

    // The download is over, so a late copy of an item is neither reported nor acknowledged.
    item(0);
    EXPECT_EQ(news(), Lines{});
}

TEST_F(WayPointTest, EmptyMissionStaysLoadingAndClearEndsIt) {
    waypoints->reloadWayPoints();
    // With a count of 0 no item will follow that could complete the download, so the state stays
    // loading until a clear.
    count(0);
    news();
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kLoading);
    waypoints->clearWayPoints();
    EXPECT_EQ(news(), Lines{"OnWayPointsLoadingCompleted"});
    // The completion event is raised even when nothing is loading any more.
    waypoints->clearWayPoints();
    EXPECT_EQ(news(), Lines{"OnWayPointsLoadingCompleted"});
}

TEST_F(WayPointTest, AnUploadAfterAClearStartsOnlyOnceTheAutopilotAcceptedTheClear) {
    // Refused: one report, no upload, and the autopilot's later requests are not served.
    waypoints->beginClear();
    // While a clear is unanswered the upload is only kept, not announced: the return value says so
    // and the journal stays empty.
    EXPECT_EQ(waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION),
              CMavlinkWayPointManager::kClearThenSave);
    EXPECT_EQ(news(), Lines{});
    ack(MAV_MISSION_ERROR);
    EXPECT_EQ(news(),
              Lines{"OnMissionACK 1 0 Generic error / not accepting mission commands at all right "
                    "now."});
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kIdle);
    // A refused clear drops the kept upload, so neither a request nor a late acceptance brings it
    // back.
    request(0);
    ack(MAV_MISSION_ACCEPTED);
    EXPECT_EQ(news(), Lines{});

    // Accepted: the upload starts.
    waypoints->beginClear();
    waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION);
    ack(MAV_MISSION_ACCEPTED);
    // The count goes out before the event is raised. There is no OnMissionSaveFinished, because
    // this acknowledgement answers the clear and not the upload.
    EXPECT_EQ(news(), (Lines{"send 44 count=2", "OnMissionACK 0 0 mission accepted OK"}));
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kSaving);

    // A clear on its own is answered silently.
    waypoints->beginClear();
    ack(MAV_MISSION_ERROR);
    EXPECT_EQ(news(), Lines{});
    // The clear also replaced the upload that was still in progress: the state is idle and not
    // saving.
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kIdle);
}

TEST_F(WayPointTest, AnUnansweredClearIsSentAgainThenGivenUpWithOneNotice) {
    // Taken just before the clear, as the base for the times passed to checkClearAnswer. The test
    // passes in future times, so it doesn't have to wait for them.
    const int64_t start = get_monotonic_usec();
    waypoints->beginClear();
    waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION);
    // Not the clear's answer: another component's, or the fence list's.
    ack(MAV_MISSION_ACCEPTED, MAV_MISSION_TYPE_MISSION, 1, MAV_COMP_ID_GIMBAL);
    ack(MAV_MISSION_ACCEPTED, MAV_MISSION_TYPE_MISSION, 2, 1);
    ack(MAV_MISSION_ACCEPTED, MAV_MISSION_TYPE_FENCE);
    // 1.4 seconds after the clear is too early for a resend, and none of the three foreign
    // acknowledgements above has ended the wait.
    waypoints->checkClearAnswer(start + 1400000);
    EXPECT_EQ(news(), Lines{});
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kClearThenSave);
    // Each step lies 1.6 seconds after the previous send, at 1.6, 3.2, 4.8 and 6.4 seconds, and
    // causes exactly one resend.
    for (int i = 1; i <= 4; ++i) {
        waypoints->checkClearAnswer(start + i * 1600000);
        EXPECT_EQ(news(), Lines{"send 45"}) << i;
    }
    const std::string notice = "Mission upload ended: the autopilot did not answer the clear.";
    // The fifth timeout, at 8 seconds, gives up with a notice. The sixth finds nothing pending and
    // stays quiet.
    waypoints->checkClearAnswer(start + 5 * 1600000);
    waypoints->checkClearAnswer(start + 6 * 1600000);
    EXPECT_EQ(news(), Lines{"OnMissionACK 1 0 " + notice});
    EXPECT_EQ(waypoints->getState(), CMavlinkWayPointManager::kIdle);
    // An answer that comes after giving up must not start the dropped upload.
    request(0);
    ack(MAV_MISSION_ACCEPTED);
    EXPECT_EQ(news(), Lines{});

    // Answered after a resend: the upload starts.
    waypoints->beginClear();
    waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION);
    // This clear began later than start, so the time is taken from the clock again.
    waypoints->checkClearAnswer(get_monotonic_usec() + 1600000);
    ack(MAV_MISSION_ACCEPTED);
    EXPECT_EQ(news(),
              (Lines{"send 45", "send 44 count=2", "OnMissionACK 0 0 mission accepted OK"}));
}

TEST_F(WayPointTest, UploadServesRequestsUntilTheAutopilotAcknowledges) {
    EXPECT_EQ(waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION), 5);
    request(0);
    request(1);
    // Neither is answered: 5 lies past the two items of this upload, and the rally list is not the
    // mission being uploaded.
    request(5);
    request(0, MAV_MISSION_TYPE_RALLY);
    ack(MAV_MISSION_ACCEPTED);
    // Fetched before news(), which empties the journal.
    const auto sent = sdk_test::sent_with_id(MAVLINK_MSG_ID_MISSION_ITEM_INT);
    EXPECT_EQ(news(), (Lines{"send 44 count=2", "send 73 seq=0", "send 73 seq=1",
                             "OnMissionSaveFinished 0 0 mission accepted OK",
                             "OnMissionACK 0 0 mission accepted OK"}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(mavlink_msg_mission_item_int_get_x(&sent[1]), 470000001);
    // The item was built with target 0, so the 1 shows that the manager addressed it to the
    // autopilot.
    EXPECT_EQ(mavlink_msg_mission_item_int_get_target_system(&sent[1]), 1);

    // The state stays saving: a later acknowledgement raises both events again.
    ack(MAV_MISSION_INVALID_SEQUENCE);
    EXPECT_EQ(news(), (Lines{"OnMissionSaveFinished 13 0 Mission item received out of sequence",
                             "OnMissionACK 13 0 Mission item received out of sequence"}));
}

TEST_F(WayPointTest, TheAutopilotsFramesToAnotherStationAreLeftAlone) {
    // A local station (system 2) and this program (255:190) share the autopilot's link.
    struct Target {
        uint8_t system;
        uint8_t component;
        bool here;
    };
    // System and component must both fit: 255:1 fails on the component alone. 0:0 is a broadcast
    // and counts as meant for this program.
    for (const Target& target :
         {Target{2, MAV_COMP_ID_MISSIONPLANNER, false}, Target{255, 1, false},
          Target{255, MAV_COMP_ID_MISSIONPLANNER, true}, Target{0, 0, true}}) {
        SCOPED_TRACE(std::to_string(target.system) + ":" + std::to_string(target.component));
        waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION);
        news();
        mavlink_mission_request_int_t request_int{};
        request_int.target_system = target.system;
        request_int.target_component = target.component;
        waypoints->handle_mission_item_request(request_int);
        // The older request message is served too, and it gets the same answer as the newer one,
        // message 73.
        mavlink_mission_request_t request{};
        request.seq = 1;
        request.target_system = target.system;
        request.target_component = target.component;
        waypoints->handle_mission_item_request(request);
        mavlink_mission_ack_t ack{};
        ack.type = MAV_MISSION_ACCEPTED;
        ack.target_system = target.system;
        ack.target_component = target.component;
        // The sender is the autopilot in each round, so only the target ids decide whether the
        // acknowledgement counts.
        waypoints->handle_mission_ack(ack, 1, 1);
        const Lines served = {"send 73 seq=0", "send 73 seq=1",
                              "OnMissionSaveFinished 0 0 mission accepted OK",
                              "OnMissionACK 0 0 mission accepted OK"};
        EXPECT_EQ(news(), target.here ? served : Lines{});

        waypoints->reloadWayPoints();
        news();
        mavlink_mission_count_t count{};
        // With a count of 1 the first item is also the last, so one item takes the download
        // through to its acknowledgement.
        count.count = 1;
        count.target_system = target.system;
        count.target_component = target.component;
        waypoints->handle_mission_count(count);
        mavlink_mission_item_int_t item{};
        item.target_system = target.system;
        item.target_component = target.component;
        waypoints->handle_mission_item(make(item, mavlink_msg_mission_item_int_encode_chan));
        const Lines loaded = {"send 51 seq=0", "OnWayPointReceived 0", "send 47 type=0 to=1:1",
                              "OnWayPointsLoadingCompleted"};
        EXPECT_EQ(news(), target.here ? loaded : Lines{});
        // In the rounds for another station the download is still waiting. Clearing ends it before
        // the next round begins.
        waypoints->clearWayPoints();
    }
}

TEST_F(WayPointTest, AcceptanceOfTheClearBeforeAnUploadIsNotItsEnd) {
    waypoints->clearWayPoints();
    waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION);
    news();
    // The clear's acknowledgement overtakes the upload's requests.
    ack(MAV_MISSION_ACCEPTED);
    EXPECT_EQ(news(), Lines{"OnMissionACK 0 0 mission accepted OK"});
    request(0);
    // A repeated request is served again, as the autopilot may have missed the first answer.
    request(0);
    request(1);
    // Items have been requested by now, so the same acknowledgement does finish the upload.
    ack(MAV_MISSION_ACCEPTED);
    EXPECT_EQ(news(), (Lines{"send 73 seq=0", "send 73 seq=0", "send 73 seq=1",
                             "OnMissionSaveFinished 0 0 mission accepted OK",
                             "OnMissionACK 0 0 mission accepted OK"}));
}

TEST_F(WayPointTest, RefusalBeforeAnyRequestEndsTheUpload) {
    waypoints->saveWayPoints(items({0, 1}), MAV_MISSION_TYPE_MISSION);
    news();
    // Only an acceptance can be mistaken for the clear's answer. A refusal ends the upload even
    // when no item was requested, so both events are raised.
    ack(MAV_MISSION_NO_SPACE);
    const std::string text = mavlinksdk::CMavlinkHelper::getMissionACKResult(MAV_MISSION_NO_SPACE);
    EXPECT_EQ(news(), (Lines{"OnMissionSaveFinished 4 0 " + text, "OnMissionACK 4 0 " + text}));
}

// An acknowledgement raises nothing when idle. During a download it raises OnMissionACK but not
// OnMissionSaveFinished, which belongs to uploads.
TEST_F(WayPointTest, AcknowledgementsByState) {
    ack(MAV_MISSION_ACCEPTED);
    EXPECT_EQ(news(), Lines{});
    waypoints->reloadWayPoints();
    news();
    ack(MAV_MISSION_ERROR);
    EXPECT_EQ(news(),
              Lines{"OnMissionACK 1 0 " + mavlinksdk::CMavlinkHelper::getMissionACKResult(1)});
}

TEST_F(WayPointTest, ItemsWithGapsAreReportedByTheMap) {
    waypoints->saveWayPoints(items({0, 2}), MAV_MISSION_TYPE_MISSION);
    // The count sent is the number of items, 2, so 1 is in range, but the map has only keys 0 and
    // 2 and the lookup throws. The upload survives this: item 0 is still served afterwards.
    EXPECT_THROW(request(1), std::out_of_range);
    request(0);
    EXPECT_EQ(news(), (Lines{"send 44 count=2", "send 73 seq=0"}));
}

TEST_F(WayPointTest, CurrentAndReached) {
    mavlink_mission_current_t current{};
    // The repeated 1 raises no second event: three messages give two changes.
    for (uint16_t seq : {1, 1, 2}) {
        current.seq = seq;
        waypoints->handle_mission_current(current);
    }
    mavlink_mission_item_reached_t reached{};
    reached.seq = 2;
    waypoints->handle_mission_item_reached(reached);
    EXPECT_EQ(news(), (Lines{"OnMissionCurrentChanged 1", "OnMissionCurrentChanged 2",
                             "OnWaypointReached 2"}));
    EXPECT_EQ(waypoints->getMissionCurrent(), 2);
}

TEST_F(WayPointTest, RequestsAreServedFromWholeUploadsOnly) {
    // Upload g has g + 1 items, all with x = g: a served item from a half-replaced map would
    // carry a seq or an x of another upload.
    std::atomic<bool> done{false};
    std::thread autopilot([&] {
        while (!done) {
            // Asks for more items than most uploads hold. Numbers past the end of the current
            // upload are not served.
            for (uint16_t seq = 0; seq < 50; ++seq) {
                request(seq);
            }
        }
    });
    for (int generation = 1; generation < 50; ++generation) {
        std::map<int, mavlink_mission_item_int_t> upload;
        for (int seq = 0; seq <= generation; ++seq) {
            mavlink_mission_item_int_t record{};
            record.seq = static_cast<uint16_t>(seq);
            record.x = generation;
            upload[seq] = record;
        }
        // Replaces the previous upload while the other thread is requesting from it. This is the
        // moment at which a mixed item could appear.
        waypoints->saveWayPoints(upload, MAV_MISSION_TYPE_MISSION);
    }
    done = true;
    // The journal is read only once the requesting thread has ended, so no more items are added
    // meanwhile.
    autopilot.join();
    for (const mavlink_message_t& message :
         sdk_test::sent_with_id(MAVLINK_MSG_ID_MISSION_ITEM_INT)) {
        mavlink_mission_item_int_t item;
        mavlink_msg_mission_item_int_decode(&message, &item);
        // Upload 5 holds seq 0 to 5, all with x = 5, so a whole item never has a seq above its x.
        // Seq 7 with x = 5 would be a mixture.
        EXPECT_LE(item.seq, item.x);
    }
}

}  // namespace
