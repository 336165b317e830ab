/*
 * Feeds message ids with explicit times into the traffic optimizer and checks which ones it lets
 * through under a JSON table of intervals per id and level. The optimizer keeps the last forward
 * of an id, so the steps of a case run in order on one object, and each case gets a new one.
 * Further tests cover the refusal of malformed tables, the range of levels and the entry point
 * that takes the time itself.
 */
#include "fcb_traffic_optimizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kovra::fcb {
namespace {

// Times passed to shouldForwardMessageId are in microseconds, table intervals in milliseconds: a
// step at 1000 becomes 1000000 and just satisfies an interval of 1000.
constexpr uint64_t MS = 1000;
constexpr uint64_t T0 = 1766400000000000ULL;

// EXPECT_TRUE is used because ASSERT macros need a function returning void. A refused table is
// therefore reported, but the optimizer is still returned and the test runs on.
std::unique_ptr<CMavlinkTrafficOptimizer> initialised(const char* message_timeouts) {
    auto optimizer = std::make_unique<CMavlinkTrafficOptimizer>();
    std::string error;
    EXPECT_TRUE(optimizer->init(Json::parse(message_timeouts), error)) << error;
    return optimizer;
}

struct STEP {
    int level;
    uint32_t message_id;
    uint64_t at_ms;
    bool forwarded;
};

struct RULE_CASE {
    const char* name;
    const char* message_timeouts;
    std::vector<STEP> steps;
};

TEST(TrafficOptimizerTest, ForwardingRules) {
    // In the case that changes levels, id 30 is forwarded at 0 and, under level 0 (100 ms), at
    // 150. Level 3 then needs 1000 ms from 150, so 500 and 1149 are dropped and 1150 passes; level
    // 1 needs 200 ms, so 1350 passes. In the backwards clock case, the forward at 4000 becomes the
    // new reference, which is why 4500 is dropped.
    const RULE_CASE cases[] = {
        {"no table forwards everything", "null", {{2, 0, 0, true}, {2, 0, 1, true}}},
        {"an interval drops until it has passed since the last forward",
         R"({"0":[1000,1000,1000,1000]})",
         {{2, 0, 0, true}, {2, 0, 300, false}, {2, 0, 999, false}, {2, 0, 1000, true}}},
        {"a dropped message does not restart the interval",
         R"({"0":[1000,1000,1000,1000]})",
         {{2, 0, 0, true}, {2, 0, 900, false}, {2, 0, 1100, true}}},
        {"ids not in the table pass at any level",
         R"({"0":[1000,1000,1000,1000]})",
         {{0, 30, 0, true}, {3, 30, 1, true}, {2, 0, 2, true}, {2, 0, 3, false}}},
        {"the level picks the interval and keeps the last forward",
         R"({"30":[100,200,500,1000]})",
         {{0, 30, 0, true},
          {0, 30, 150, true},
          {3, 30, 500, false},
          {3, 30, 1149, false},
          {3, 30, 1150, true},
          {1, 30, 1350, true}}},
        {"levels without an entry and zero intervals do not limit",
         R"({"33":[100], "24":[0,0,0,0]})",
         {{2, 33, 0, true},
          {2, 33, 1, true},
          {0, 33, 50, false},
          {0, 33, 101, true},
          {2, 24, 0, true},
          {2, 24, 0, true}}},
        {"a negative interval blocks the id for good",
         R"({"30":[-1,-1,-1,-1]})",
         {{2, 30, 0, false}, {2, 30, 100000000, false}}},
        {"a clock step backwards lets the next message pass",
         R"({"30":[1000,1000,1000,1000]})",
         {{2, 30, 5000, true}, {2, 30, 4000, true}, {2, 30, 4500, false}}},
        {"keys read like a decimal conversion; the first card of an id stays",
         R"({" 74":[1000,1000,1000,1000], "+74":[0,0,0,0], "74 hud":[0,0,0,0], "-5":[9,9,9,9]})",
         {{2, 74, 0, true}, {2, 74, 10, false}}},
        {"entries past the fourth are ignored",
         R"({"30":[0,0,0,0,100000]})",
         {{3, 30, 0, true}, {3, 30, 1, true}}},
    };
    for (const RULE_CASE& c : cases) {
        std::unique_ptr<CMavlinkTrafficOptimizer> optimizer = initialised(c.message_timeouts);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const STEP& step = c.steps[i];
            // Set before each check, so that a level change between two messages acts on the very
            // next one.
            optimizer->setLevel(step.level);
            EXPECT_EQ(optimizer->shouldForwardMessageId(step.message_id, T0 + step.at_ms * MS),
                      step.forwarded)
                << c.name << ", step " << i;
        }
    }
}

// The monotonic clock starts near 0 at boot: a first message waits for no interval.
TEST(TrafficOptimizerTest, TheFirstMessageSoonAfterTheClocksStartIsForwarded) {
    // These times are not offset by T0. Were a missing last forward taken as time 0, 200 ms would
    // look too early for an interval of 1000.
    std::unique_ptr<CMavlinkTrafficOptimizer> optimizer =
        initialised(R"({"30":[1000,1000,1000,1000], "0":[-1,-1,-1,-1]})");
    EXPECT_TRUE(optimizer->shouldForwardMessageId(30, 200 * MS));
    EXPECT_FALSE(optimizer->shouldForwardMessageId(30, 700 * MS));
    // Exactly 1000 ms after the forward at 200; the drop at 700 does not count.
    EXPECT_TRUE(optimizer->shouldForwardMessageId(30, 1200 * MS));
    // A negative interval holds back even the first message.
    EXPECT_FALSE(optimizer->shouldForwardMessageId(0, 200 * MS));
}

TEST(TrafficOptimizerTest, UnreadableTimeoutsAreRefusedWithTheReason) {
    // The bounds come from converting to microseconds in 32 bits: 2147484 * 1000 is above
    // 2147483647, while 2147483 * 1000 still fits. A fifth entry has no effect on forwarding but
    // must still be an integer.
    const char* bad[] = {
        R"("30")",
        R"([[100,200,500,1000]])",
        R"({"hud":[100,200,500,1000]})",
        R"({"":[100]})",
        R"({"99999999999":[100]})",
        R"({"30":100})",
        R"({"30":[100,"200"]})",
        R"({"30":[100,1.5]})",
        R"({"30":[100,200,500,1000,true]})",
        R"({"30":[2147484]})",
        R"({"30":[-2147484]})",
        R"({"30":[18446744073709551615]})",
    };
    for (const char* value : bad) {
        CMavlinkTrafficOptimizer optimizer;
        std::string error;
        EXPECT_FALSE(optimizer.init(Json::parse(value), error)) << value;
        EXPECT_NE(error.find("message_timeouts"), std::string::npos) << value;
    }
    // The largest accepted magnitudes of both signs; a list shorter than four entries is valid.
    CMavlinkTrafficOptimizer optimizer;
    std::string error;
    EXPECT_TRUE(optimizer.init(Json::parse(R"({"30":[2147483,-2147483]})"), error)) << error;
}

TEST(TrafficOptimizerTest, LevelDefaultsToTwoAndStaysWithinRange) {
    CMavlinkTrafficOptimizer optimizer;
    EXPECT_EQ(optimizer.getLevel(), 2);
    // Values out of range go to the nearest end instead of being ignored.
    optimizer.setLevel(7);
    EXPECT_EQ(optimizer.getLevel(), 3);
    optimizer.setLevel(-1);
    EXPECT_EQ(optimizer.getLevel(), 0);
}

TEST(TrafficOptimizerTest, MessagesAreTimedByTheWallClock) {
    // With an interval of a minute, two calls in a row surely fall inside it, whatever the real
    // clock says. The attitude id has no entry and passes.
    std::unique_ptr<CMavlinkTrafficOptimizer> optimizer =
        initialised(R"({"0":[60000,60000,60000,60000]})");
    mavlink_message_t heartbeat{};
    heartbeat.msgid = MAVLINK_MSG_ID_HEARTBEAT;
    mavlink_message_t attitude{};
    attitude.msgid = MAVLINK_MSG_ID_ATTITUDE;

    EXPECT_TRUE(optimizer->shouldForwardThisMessage(heartbeat));
    EXPECT_FALSE(optimizer->shouldForwardThisMessage(heartbeat));
    EXPECT_TRUE(optimizer->shouldForwardThisMessage(attitude));
}

}  // namespace
}  // namespace kovra::fcb
