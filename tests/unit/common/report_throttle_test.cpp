/*
 * Passes made-up time points to a CReportThrottle, so that its one-minute window is checked
 * without any waiting.
 */
#include "report_throttle.h"

#include <gtest/gtest.h>

namespace {

using kovra::CReportThrottle;
using namespace std::chrono_literals;

TEST(ReportThrottle, SaysTheFirstAtOnceThenOnceAMinuteAndAgainAtOnceAfterAReset) {
    CReportThrottle throttle;
    const CReportThrottle::Clock::time_point start = CReportThrottle::Clock::now();
    EXPECT_TRUE(throttle.allow(start));
    EXPECT_FALSE(throttle.allow(start + 59s));
    EXPECT_TRUE(throttle.allow(start + 60s));
    EXPECT_FALSE(throttle.allow(start + 61s));
    // The last allowed report was at 60 s, so only the reset lets the one at 62 s through.
    throttle.reset();
    EXPECT_TRUE(throttle.allow(start + 62s));
}

}  // namespace
