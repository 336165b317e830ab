#include "flight_log/log_transfer_window.h"

#include <gtest/gtest.h>

namespace {

using kovra::fcb::CLogTransferWindow;

constexpr uint64_t kChunk = 1000;
constexpr int64_t kMs = 1000;

// Sends what the window allows and has it confirmed `delay` later, for `rounds` round trips;
// the window at the end.
uint64_t exchange(CLogTransferWindow& window, uint64_t& sent, int64_t& now, int64_t delay,
                  int rounds) {
    for (int round = 0; round < rounds; ++round) {
        uint64_t in_flight = 0;
        while (window.allows(in_flight)) {
            sent += kChunk;
            in_flight += kChunk;
            window.sent(sent, now);
        }
        now += delay;
        window.confirmed(sent, now);
    }
    return window.bytes();
}

TEST(LogTransferWindow, OneChunkMayAlwaysGoWhenNoneIsOnItsWay) {
    CLogTransferWindow window(kChunk);
    EXPECT_TRUE(window.allows(0));
    EXPECT_TRUE(window.allows(kChunk));
    EXPECT_FALSE(window.allows(2 * kChunk));
}

TEST(LogTransferWindow, GrowsToItsLargestWhileConfirmationsComeAsQuicklyAsEver) {
    CLogTransferWindow window(kChunk);
    uint64_t sent = 0;
    int64_t now = 1;
    EXPECT_EQ(exchange(window, sent, now, 60 * kMs, 40), CLogTransferWindow::kMaxChunks * kChunk);
    EXPECT_EQ(window.baseDelay(), 60 * kMs);
    // Late by less than the target: still the largest.
    EXPECT_EQ(exchange(window, sent, now, 80 * kMs, 5), CLogTransferWindow::kMaxChunks * kChunk);
}

TEST(LogTransferWindow, HalvesOncePerRoundTripWhileTheLinkQueuesDownToOneChunk) {
    CLogTransferWindow window(kChunk);
    uint64_t sent = 0;
    int64_t now = 1;
    exchange(window, sent, now, 60 * kMs, 40);
    // Late by more than the target: the chunks wait in a queue.
    EXPECT_EQ(exchange(window, sent, now, 200 * kMs, 1),
              CLogTransferWindow::kMaxChunks * kChunk / 2);
    // Two confirmations within one round trip halve it once.
    sent += kChunk;
    window.sent(sent, now);
    sent += kChunk;
    window.sent(sent, now + 1);
    window.confirmed(sent - kChunk, now + 200 * kMs);
    window.confirmed(sent, now + 201 * kMs);
    EXPECT_EQ(window.bytes(), CLogTransferWindow::kMaxChunks * kChunk / 4);
    now += 201 * kMs;
    EXPECT_EQ(exchange(window, sent, now, 300 * kMs, 10), kChunk);
}

TEST(LogTransferWindow, ALinkThatStaysSlowerBecomesTheBaseAfterAMinute) {
    CLogTransferWindow window(kChunk);
    uint64_t sent = 0;
    int64_t now = 1;
    exchange(window, sent, now, 30 * kMs, 40);
    // The cloud's path got longer for good: shrunk at first, then, once the quick round trips
    // are a minute old, the slower one is the base and the window grows again.
    exchange(window, sent, now, 150 * kMs, 10);
    EXPECT_EQ(window.bytes(), kChunk);
    exchange(window, sent, now, 150 * kMs, 500);
    EXPECT_EQ(window.baseDelay(), 150 * kMs);
    EXPECT_EQ(window.bytes(), CLogTransferWindow::kMaxChunks * kChunk);
}

TEST(LogTransferWindow, ConfirmationsOfWhatWasNeverSentOrTwiceChangeNothing) {
    CLogTransferWindow window(kChunk);
    window.restartAt(5 * kChunk);
    window.confirmed(5 * kChunk, 10 * kMs);
    window.confirmed(kChunk, 20 * kMs);
    EXPECT_EQ(window.bytes(), CLogTransferWindow::kFirstChunks * kChunk);
    EXPECT_EQ(window.baseDelay(), 0);
}

}  // namespace
