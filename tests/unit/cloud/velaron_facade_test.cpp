#include "velaron_servers/velaron_facade.h"

#include "program_versions.h"
#include "velaron_servers/velaron_unit.h"

#include <gtest/gtest.h>

using kovra::CVelaronUnitMe;
using kovra::VELARON_UNIT_INFO;
using kovra::velaron_servers::CVelaronFacade;

namespace {

// The process-wide unit record, put back to its initial values around each test.
class UnitID : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // The initial values come from a freshly constructed CVelaronUnitMe, so they need no second
    // list here that could drift from the class.
    static void reset() {
        CVelaronUnitMe::getInstance()->updateUnitInfo(
            [](VELARON_UNIT_INFO& info) { info = CVelaronUnitMe().getUnitInfo(); });
    }
};

TEST_F(UnitID, WithoutFlightControllerHasTheFixedKeysOnly) {
    CVelaronUnitMe::getInstance()->updateUnitInfo([](VELARON_UNIT_INFO& info) {
        info.unit_name = "drone1";
        info.description = "test";
    });
    const Json id = CVelaronFacade::buildUnitID();
    const Json expected = {{"VT", 0},
                           {"GS", false},
                           {"VR", 0},
                           {"B", false},
                           {"FM", 0},
                           {"GM", 2},
                           {"TP", 0},
                           {"C", 0},
                           {"UD", "drone1"},
                           {"DS", "test"},
                           {"p", "XXXXXXXXXXXX"},
                           {"dv", kovra::COMM_VERSION},
                           {"m1", Json::array()}};
    EXPECT_EQ(id, expected);
}

TEST_F(UnitID, OptionalKeysAppearWhenSet) {
    CVelaronUnitMe::getInstance()->updateUnitInfo([](VELARON_UNIT_INFO& info) {
        info.is_flight_controller_connected = true;
        info.autopilot = 3;
        info.is_armed = true;
        info.is_flying = true;
        info.unit_flag_b = true;
        info.swarm_formation = -2;
        info.swarm_leader = "leader";
        info.current_flight_time = 1200;
        info.total_flight_time = 99000;
        info.permissions = "XXXXTXRXXXXX";
    });
    const Json id = CVelaronFacade::buildUnitID();
    EXPECT_EQ(id["FI"], true);
    // Json compares numbers by value, so the check against 3 would also pass for a signed number;
    // the stored type needs its own check.
    EXPECT_TRUE(id["AP"].is_number_unsigned());
    EXPECT_EQ(id["AP"], 3);
    EXPECT_EQ(id["AR"], true);
    EXPECT_EQ(id["FL"], true);
    EXPECT_EQ(id["b"], true);
    EXPECT_EQ(id["o"], -2);
    EXPECT_EQ(id["q"], "leader");
    EXPECT_TRUE(id["z"].is_number_unsigned());
    EXPECT_EQ(id["z"], 1200);
    EXPECT_EQ(id["a"], 99000);
    EXPECT_EQ(id["p"], "XXXXTXRXXXXX");
    // These were not set above, so the keys must be missing altogether, not present with null or
    // zero.
    for (const char* absent : {"SD", "x", "y"}) {
        EXPECT_FALSE(id.contains(absent)) << absent;
    }
}

}  // namespace
