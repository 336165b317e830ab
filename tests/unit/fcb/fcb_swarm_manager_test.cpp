/*
 * Moves a default-constructed swarm object through its roles and checks what the getters report:
 * no role at first, leader under a non-zero formation, follower between makeSlave and unFollow.
 * Each test builds its own object, so no state carries over.
 */
#include "fcb_swarm_manager.h"

#include <gtest/gtest.h>

namespace kovra::fcb {
namespace {

TEST(SwarmManagerTest, NewUnitIsNeitherLeaderNorFollower) {
    CSwarmManager swarm;
    EXPECT_FALSE(swarm.isLeader());
    EXPECT_FALSE(swarm.isSlave());
    EXPECT_EQ(swarm.getLeader(), "");
    EXPECT_EQ(swarm.getFormation(), 0);
}

TEST(SwarmManagerTest, FormationZeroEndsLeadership) {
    CSwarmManager swarm;
    swarm.makeSwarm(3);
    EXPECT_TRUE(swarm.isLeader());
    EXPECT_EQ(swarm.getFormation(), 3);
    swarm.makeSwarm(0);
    EXPECT_FALSE(swarm.isLeader());
}

TEST(SwarmManagerTest, FollowThenUnfollow) {
    CSwarmManager swarm;
    swarm.makeSlave("U1", 2);
    EXPECT_TRUE(swarm.isSlave());
    EXPECT_EQ(swarm.getLeader(), "U1");
    swarm.unFollow();
    EXPECT_FALSE(swarm.isSlave());
    EXPECT_EQ(swarm.getLeader(), "");
}

// The repeated add of "U2" must not take a second place: "U3" then has index 1, not 2. "U" and
// "U22" rule out prefix matches.
TEST(SwarmManagerTest, FollowersAreListedOnceInArrivalOrderByExactPartyId) {
    CSwarmManager swarm;
    swarm.addSlave("U2", 1);
    swarm.addSlave("U2", 5);
    swarm.addSlave("U3", 2);
    EXPECT_EQ(swarm.slaveExists("U2"), 0);
    EXPECT_EQ(swarm.slaveExists("U3"), 1);
    EXPECT_EQ(swarm.slaveExists("U"), -1);
    EXPECT_EQ(swarm.slaveExists("U22"), -1);
}

}  // namespace
}  // namespace kovra::fcb
