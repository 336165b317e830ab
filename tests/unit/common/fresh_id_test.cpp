#include "fresh_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

constexpr uint64_t TWO_TO_53 = 9007199254740992ULL;

class FreshIdTest : public ::testing::TestWithParam<int64_t> {};

// Three draws in one second: all alike only once in 10^12 runs.
TEST_P(FreshIdTest, SameSecondGivesDecimalIdsOfTheirOwnBelowTwoTo53) {
    const int64_t second = GetParam();
    const std::string prefix = std::to_string(second);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string id = kovra::freshId(second);
        ASSERT_EQ(id.size(), prefix.size() + 6) << id;
        EXPECT_EQ(id.compare(0, prefix.size(), prefix), 0) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_LT(std::stoull(id), TWO_TO_53) << id;
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 1U);
}

// A board without a real-time clock near the Epoch, today's seconds, and the last second whose
// ids stay below 2^53.
INSTANTIATE_TEST_SUITE_P(Seconds, FreshIdTest,
                         ::testing::Values(int64_t{0}, int64_t{7}, int64_t{1766419200},
                                           int64_t{9007199253}));

// Leading zeros of the random digits are kept, or ids would lose their fixed width and one
// could be the start of another.
TEST(FreshId, RandomDigitsKeepTheirLeadingZeros) {
    bool seen_leading_zero = false;
    for (int i = 0; i < 200 && !seen_leading_zero; ++i) {
        const std::string id = kovra::freshId(1766419200);
        ASSERT_EQ(id.size(), 16U) << id;
        seen_leading_zero = id[10] == '0';
    }
    EXPECT_TRUE(seen_leading_zero);
}

}  // namespace
