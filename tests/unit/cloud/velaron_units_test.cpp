/*
 * Checks how units are looked up by party name and how a received ID message fills a unit's
 * record. Fields are taken over by type and range, and a unit counts as new until a complete ID
 * arrives. Time is passed in as an argument, so the request spacing is tested without sleeping.
 */
#include "velaron_servers/velaron_units.h"

#include <gtest/gtest.h>

#include <chrono>

using kovra::CVelaronUnit;
using kovra::CVelaronUnits;

namespace {

TEST(UnitRegistry, CreatesOnDemandAndKeepsRecords) {
    CVelaronUnits units;
    CVelaronUnit& first = units.getUnitByName("p1");
    EXPECT_TRUE(first.m_is_new);
    EXPECT_FALSE(first.m_unit_info.is_me);
    EXPECT_EQ(first.m_unit_info.party_id, "p1");
    EXPECT_EQ(&units.getUnitByName("p1"), &first);
    EXPECT_NE(&units.getUnitByName("p2"), &first);
}

// "DS" is missing here. Vehicle type and the GCS flag are still taken, but the name and the armed
// flag keep their initial values although "UD" and "AR" were sent.
TEST(UnitRegistry, IDWithoutNameOrDescriptionLeavesThePartyNew) {
    CVelaronUnit unit("p1");
    unit.updateFromID({{"VT", 2}, {"GS", true}, {"UD", "gcs"}, {"AR", true}});
    EXPECT_TRUE(unit.m_is_new);
    EXPECT_EQ(unit.m_unit_info.vehicle_type, 2);
    EXPECT_TRUE(unit.m_unit_info.is_gcs);
    EXPECT_FALSE(unit.m_unit_info.is_armed);
    EXPECT_EQ(unit.m_unit_info.unit_name, "");
}

// A bad field is skipped without spoiling the rest: "FL" is a string instead of a boolean. The "z"
// value is above 4294967295, so it also shows that flight time needs more than 32 bits.
TEST(UnitRegistry, CompleteIDFillsTheRecordAndSkipsMistypedFields) {
    CVelaronUnit unit("p1");
    unit.updateFromID({{"VT", 1},
                       {"UD", "drone"},
                       {"DS", "desc"},
                       {"AR", true},
                       {"FM", -3},
                       {"AP", 300},
                       {"FL", "yes"},
                       {"z", 12345678901},
                       {"q", "leader"},
                       {"p", "XXXXT"}});
    EXPECT_FALSE(unit.m_is_new);
    const auto& info = unit.m_unit_info;
    EXPECT_EQ(info.unit_name, "drone");
    EXPECT_EQ(info.description, "desc");
    EXPECT_TRUE(info.is_armed);
    EXPECT_EQ(info.flight_mode, -3);
    EXPECT_EQ(info.autopilot, 0);  // does not fit 8 bits
    EXPECT_FALSE(info.is_flying);
    EXPECT_EQ(info.current_flight_time, 12345678901);
    EXPECT_EQ(info.swarm_leader, "leader");
    EXPECT_EQ(info.permissions, "XXXXT");
}

// The refused calls must not restart the spacing, or the last one, exactly one spacing after the
// first, would be refused as well.
TEST(UnitRegistry, APartyIsAskedForItsIDOncePerSpacing) {
    CVelaronUnit unit("gcs");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(unit.takeIDRequest(start));
    EXPECT_FALSE(unit.takeIDRequest(start + std::chrono::seconds(1)));
    EXPECT_FALSE(unit.takeIDRequest(start + CVelaronUnit::ID_REQUEST_SPACING -
                                    std::chrono::milliseconds(1)));
    EXPECT_TRUE(unit.takeIDRequest(start + CVelaronUnit::ID_REQUEST_SPACING));
}

TEST(UnitRegistry, BodyThatIsNotAnObjectChangesNothing) {
    CVelaronUnit unit("p1");
    unit.updateFromID(Json::array({1, 2}));
    unit.updateFromID(Json());
    EXPECT_TRUE(unit.m_is_new);
}

}  // namespace
