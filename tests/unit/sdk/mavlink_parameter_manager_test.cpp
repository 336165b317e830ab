/*
 * Drives a parameter manager by hand, playing the autopilot: the fixture calls its handlers with
 * heartbeats, capabilities and parameter values, and the tests compare what it sent and which
 * events it raised. Both land in the shared Journal in order, where "send 21" is a request for the
 * whole list and "send 20" a request for one parameter. The tests follow the list from request
 * through gaps to completion, then later changes, byte-wise values and concurrent readers.
 */
#include "mavlink_parameter_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"

namespace {

using sdk_test::Journal;
using Lines = std::vector<std::string>;

// Deriving gives the fixture an object of its own, which SetUp can replace, so no parameters carry
// over from one test to the next.
struct FreshParameters : mavlinksdk::CMavlinkParameterManager {};

// The manager writes to the link and to the recording events. The Journal is cleared last in
// SetUp, so a test starts with no lines from the setup itself.
class ParameterTest : public testing::Test {
protected:
    void SetUp() override {
        sdk_test::link();
        parameters = std::make_unique<FreshParameters>();
        parameters->set_callback_parameter(&events);
        Journal::get().clear();
    }

    void heartbeat() {
        parameters->handle_heart_beat(
            sdk_test::heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, 0, false, MAV_STATE_STANDBY));
    }

    // Names are cut at the size of param_id. Shorter ones end in zeros because the record is
    // zeroed first; a name that fills the field has no terminator.
    void value(const std::string& name, float param_value, uint16_t index, uint16_t count,
               uint8_t type = MAV_PARAM_TYPE_REAL32) {
        mavlink_param_value_t record{};
        memcpy(record.param_id, name.data(), std::min(name.size(), sizeof(record.param_id)));
        record.param_value = param_value;
        record.param_index = index;
        record.param_count = count;
        record.param_type = type;
        parameters->handle_param_value(record);
    }

    // An INT32 value as an autopilot that encodes byte-wise sends it.
    void bytewise(const std::string& name, int32_t number, uint16_t index, uint16_t count) {
        // A cast would send the number 4.0 for 4; copying the bytes sends the pattern 0x00000004,
        // as a byte-wise autopilot does.
        float wire;
        memcpy(&wire, &number, sizeof(wire));
        value(name, wire, index, count, MAV_PARAM_TYPE_INT32);
    }

    void capabilities(uint64_t bits) {
        mavlink_autopilot_version_t version{};
        version.capabilities = bits;
        parameters->handle_autopilot_version(version);
    }

    // Names the list has: P0, P1, ...
    void indexed(uint16_t index, uint16_t count) {
        value("P" + std::to_string(index), static_cast<float>(index), index, count);
    }

    // Takes the lines and empties the Journal, so an expectation covers just what happened since
    // the previous call.
    static Lines news() {
        const Lines lines = Journal::get().lines();
        Journal::get().clear();
        return lines;
    }

    // The manager holds back its requests for lost parameters for a while after the last value;
    // 310 ms is long enough for that time to be over.
    static void wait_past_quiet_time() {
        std::this_thread::sleep_for(std::chrono::milliseconds(310));
    }

    sdk_test::RecordingEvents events;
    std::unique_ptr<FreshParameters> parameters;
};

// The request may get lost, so it is repeated with the heartbeat; once P0 has arrived, a further
// heartbeat sends no new one.
TEST_F(ParameterTest, ListIsRequestedAtEveryHeartbeatUntilTheFirstAnswer) {
    heartbeat();
    heartbeat();
    EXPECT_EQ(news(), (Lines{"send 21", "send 21"}));
    indexed(0, 3);
    heartbeat();
    EXPECT_EQ(news(), Lines{"OnParamReceived P0 0 0"});
}

// Index 3 of 4 is the last one, so its arrival shows at once that 1 and 2 are lost, with no need
// to wait for a heartbeat. Each answer then triggers the next request. The completed event comes
// before the event of the value that completed the list.
TEST_F(ParameterTest, HighestIndexWithGapsFetchesTheLostOnesBeforeTheListIsComplete) {
    heartbeat();
    news();
    indexed(0, 4);
    indexed(3, 4);
    EXPECT_EQ(news(),
              (Lines{"OnParamReceived P0 0 0", "OnParamReceived P3 3 0", "send 20 index=1"}));
    EXPECT_FALSE(parameters->isParametersLoaded());
    indexed(1, 4);
    EXPECT_EQ(news(), (Lines{"OnParamReceived P1 1 0", "send 20 index=2"}));
    indexed(2, 4);
    EXPECT_EQ(news(), (Lines{"OnParamReceivedCompleted", "OnParamReceived P2 2 0"}));
    EXPECT_TRUE(parameters->isParametersLoaded());
    EXPECT_EQ(parameters->getParametersList().size(), 4u);
    wait_past_quiet_time();
    heartbeat();
    EXPECT_EQ(news(), Lines{});
}

// Here the highest index is itself missing, so nothing marks the end of the list. The search for
// gaps must start from a heartbeat after the quiet time.
TEST_F(ParameterTest, MissingParametersAreFetchedGapByGap) {
    struct Case {
        std::vector<uint16_t> received;
        uint16_t count;
        Lines fetched;
    };
    const std::vector<Case> cases = {
        {{0, 1}, 3, {"send 20 index=2"}},
        {{0, 2, 3}, 5, {"send 20 index=1", "send 20 index=4"}},
    };
    for (const Case& c : cases) {
        // Called again by hand to give each case a new manager and an empty Journal.
        SetUp();
        heartbeat();
        for (uint16_t index : c.received) {
            indexed(index, c.count);
        }
        news();
        heartbeat();
        EXPECT_EQ(news(), Lines{}) << "too soon after the last value";
        wait_past_quiet_time();

        heartbeat();
        Lines fetched;
        // Plays the autopilot: answers a request with the value asked for and reads the next one.
        // With {0, 2, 3} of 5 it is asked for 1, then 4. After the last answer the final line is a
        // received event, which ends the loop.
        for (Lines lines = news(); !lines.empty() && lines.back().rfind("send 20", 0) == 0;
             lines = news()) {
            fetched.push_back(lines.back());
            // "send 20 index=" is 14 characters long, so the rest of the line is the index.
            const uint16_t asked = static_cast<uint16_t>(std::stoi(lines.back().substr(14)));
            indexed(asked, c.count);
        }
        EXPECT_EQ(fetched, c.fetched);
        EXPECT_TRUE(parameters->isParametersLoaded());
        EXPECT_EQ(parameters->getParametersList().size(), c.count);
    }
}

// A reply with index 65535 carries no place in the list. The stored index 1 must survive it and no
// entry may be added. The last number of the event tells whether a known value changed: 1 for the
// step to 42, 0 when 42 comes again.
TEST_F(ParameterTest, UnindexedReplyChangesTheValueOnly) {
    heartbeat();
    indexed(0, 2);
    indexed(1, 2);
    news();
    value("P1", 42, 65535, 2);
    EXPECT_EQ(news(), Lines{"OnParamReceived P1 42 1"});
    const mavlink_param_value_t stored = parameters->getParameterByName("P1");
    EXPECT_EQ(stored.param_value, 42);
    EXPECT_EQ(stored.param_index, 1);
    EXPECT_EQ(parameters->getParametersList().size(), 2u);
    // An unknown name is answered with a record whose index is 65535, not with an exception.
    EXPECT_EQ(parameters->getParameterByName("NOPE").param_index, 65535);

    value("P1", 42, 1, 2);
    EXPECT_EQ(news(), (Lines{"OnParamReceivedCompleted", "OnParamReceived P1 42 0"}));
}

// Values are kept as they came over the wire and decoded on the way out, to events and readers
// alike. Detecting a change has to work on the bits, since the NaN pattern of -1 is unequal to
// itself as a float.
TEST_F(ParameterTest, ByteWiseIntegersAreHandedOutAsNumbers) {
    capabilities(MAV_PROTOCOL_CAPABILITY_MAVLINK2 | MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_BYTEWISE);
    EXPECT_TRUE(parameters->isBytewise());
    bytewise("RC_MAP_ROLL", 4, 0, 3);
    bytewise("COM_FLTMODE1", -1, 1, 3);
    value("MIS_TAKEOFF_ALT", 2.5f, 2, 3);
    // The same -1 again (a NaN pattern) is no change.
    bytewise("COM_FLTMODE1", -1, 65535, 3);
    bytewise("RC_MAP_ROLL", 2, 65535, 3);
    EXPECT_EQ(news(),
              (Lines{"OnParamReceived RC_MAP_ROLL 4 0", "OnParamReceived COM_FLTMODE1 -1 0",
                     "OnParamReceivedCompleted", "OnParamReceived MIS_TAKEOFF_ALT 2.5 0",
                     "OnParamReceived COM_FLTMODE1 -1 0", "OnParamReceived RC_MAP_ROLL 2 1"}));
    EXPECT_EQ(parameters->getParameterByName("RC_MAP_ROLL").param_value, 2);
    const auto list = parameters->getParametersList();
    EXPECT_EQ(list.at("COM_FLTMODE1").param_value, -1);
    EXPECT_EQ(list.at("MIS_TAKEOFF_ALT").param_value, 2.5f);

    // A capability learnt after the list changes how the stored values read.
    capabilities(MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_C_CAST);
    EXPECT_FALSE(parameters->isBytewise());
    // The stored bits 0x00000002, now taken as a float, are about 2.8e-45, far below the limit.
    EXPECT_LT(parameters->getParameterByName("RC_MAP_ROLL").param_value, 1e-30f);
}

TEST_F(ParameterTest, SixteenCharacterNamesHaveNoTerminator) {
    value("RC_OVERRIDE_TIME", 3, 0, 1);
    EXPECT_EQ(parameters->getParameterByName("RC_OVERRIDE_TIME").param_value, 3);
}

// Ignoring counts as loaded, so callers waiting for the list are not held up, although it stays
// empty.
TEST_F(ParameterTest, IgnoredLoadingSendsAndRaisesNothing) {
    parameters->setIgnoreLoadingParameters(true);
    EXPECT_TRUE(parameters->isParametersLoaded());
    heartbeat();
    indexed(0, 1);
    parameters->reloadParemeters();
    EXPECT_EQ(news(), Lines{});
    EXPECT_TRUE(parameters->getParametersList().empty());
}

// Name and index must match in each record seen, which fails if a reader meets a half-written
// entry or a list being changed under it.
TEST_F(ParameterTest, ReadersWalkTheListWhileItGrows) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (const auto& [name, record] : parameters->getParametersList()) {
                ASSERT_EQ(name, "P" + std::to_string(record.param_index));
            }
        }
    });
    for (uint16_t index = 0; index < 2000; ++index) {
        indexed(index, 2000);
    }
    // Must come before join, as the reader loops until it is set.
    done = true;
    reader.join();
    EXPECT_EQ(parameters->getParametersList().size(), 2000u);
}

}  // namespace
