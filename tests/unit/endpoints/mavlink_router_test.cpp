/*
 * Checks which stations a MAVLink frame is passed on to. The tests teach a router where senders
 * are heard by giving learn() a station and a heartbeat, then ask destinations() who should get a
 * frame, given its source and the stations now present. targetOf() needs no router, as it depends
 * on the frame alone. Each routing test builds its own router, so no route carries over.
 */
#include "endpoints/mavlink_router.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra::fcb {
namespace {

using Ids = std::vector<CMavlinkRouter::STATION_ID>;

mavlink_message_t heartbeatFrom(uint8_t system, uint8_t component) {
    mavlink_message_t frame{};
    mavlink_msg_heartbeat_pack_chan(system, component, MAVLINK_COMM_0, &frame, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
    return frame;
}

// The arguments are the target fields of the command; its sender is fixed at system 250, component
// 190, which the table test learns on station 1.
mavlink_message_t commandTo(uint8_t system, uint8_t component) {
    mavlink_message_t frame{};
    mavlink_msg_command_long_pack_chan(250, 190, MAVLINK_COMM_0, &frame, system, component,
                                       MAV_CMD_REQUEST_MESSAGE, 0, 148, 0, 0, 0, 0, 0, 0);
    return frame;
}

TEST(MavlinkRouter, TargetsComeFromTheMessageDefinition) {
    int system = 0;
    int component = 0;
    CMavlinkRouter::targetOf(commandTo(7, 3), system, component);
    EXPECT_EQ(system, 7);
    EXPECT_EQ(component, 3);
    // Trailing zero bytes are cut from a MAVLink 2 payload: the targets read 0, not garbage.
    CMavlinkRouter::targetOf(commandTo(0, 0), system, component);
    EXPECT_EQ(system, 0);
    EXPECT_EQ(component, 0);
    // Both variables still hold 0 from the call before, so reading -1 shows that a frame without
    // target fields overwrites them.
    CMavlinkRouter::targetOf(heartbeatFrom(1, 1), system, component);
    EXPECT_EQ(system, -1);
    EXPECT_EQ(component, -1);
}

struct ROUTE_CASE {
    const char* what;
    mavlink_message_t frame;
    CMavlinkRouter::STATION_ID source;
    Ids expected;
};

class MavlinkRouterRoutes : public ::testing::TestWithParam<ROUTE_CASE> {};

// Stations 1 to 4: system 20 (components 1 and 2) was heard on station 2, system 30 on
// station 3 and, later, on station 4 too; station 1 is the ground station that sends.
TEST_P(MavlinkRouterRoutes, ToWhereTheTargetWasLastHeard) {
    const ROUTE_CASE& row = GetParam();
    CMavlinkRouter router;
    router.learn(1, heartbeatFrom(250, 190));
    router.learn(2, heartbeatFrom(20, 1));
    router.learn(2, heartbeatFrom(20, 2));
    router.learn(3, heartbeatFrom(30, 1));
    // Component 5 of system 30 moves from station 3 to 4 while component 1 stays on 3: (30, 5)
    // then goes to {4}, but (30, 0) to {3, 4}.
    router.learn(3, heartbeatFrom(30, 5));
    router.learn(4, heartbeatFrom(30, 5));
    EXPECT_EQ(router.destinations(row.source, row.frame, {1, 2, 3, 4}), row.expected) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MavlinkRouterRoutes,
    ::testing::Values(
        ROUTE_CASE{"no target field: every other station", heartbeatFrom(250, 190), 1, {2, 3, 4}},
        ROUTE_CASE{"target system 0: every other station", commandTo(0, 0), 1, {2, 3, 4}},
        ROUTE_CASE{"a known system, any component", commandTo(20, 0), 1, {2}},
        ROUTE_CASE{"a known component", commandTo(20, 2), 1, {2}},
        ROUTE_CASE{"an unheard component of a known system", commandTo(20, 9), 1, {2}},
        ROUTE_CASE{"a component last heard elsewhere", commandTo(30, 5), 1, {4}},
        ROUTE_CASE{"every station of the system", commandTo(30, 0), 1, {3, 4}},
        ROUTE_CASE{"never back to the sender", commandTo(20, 1), 2, {}},
        ROUTE_CASE{"an unknown system: no station", commandTo(99, 1), 1, {}},
        ROUTE_CASE{"the autopilot, which is no station", commandTo(1, 1), 1, {}}));

TEST(MavlinkRouter, ForgetsAStationThatWentAndOnlyRoutesToStationsStillThere) {
    CMavlinkRouter router;
    router.learn(2, heartbeatFrom(20, 1));
    router.learn(3, heartbeatFrom(30, 1));
    // Station 2 holds the route but is not among the stations given, so the answer is empty, with
    // no fallback to the others.
    EXPECT_EQ(router.destinations(1, commandTo(20, 1), {1, 3}), Ids{});
    router.forget(2);
    // Station 2 is on offer again, so an empty answer means that forget() removed the route
    // itself.
    EXPECT_EQ(router.destinations(1, commandTo(20, 1), {1, 2, 3}), Ids{});
    EXPECT_EQ(router.destinations(1, commandTo(30, 1), {1, 2, 3}), Ids{3});
    router.learn(5, heartbeatFrom(20, 1));
    EXPECT_EQ(router.destinations(1, commandTo(20, 1), {1, 3, 5}), Ids{5});
}

}  // namespace
}  // namespace kovra::fcb
