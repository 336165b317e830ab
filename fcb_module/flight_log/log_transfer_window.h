#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace kovra::fcb {

// How many bytes of a download may be on their way unconfirmed. The window grows by about a
// chunk per round trip while confirmations come as quickly as the quickest seen in the last
// minute, and halves once per round trip while they come later than that by more than the
// target: the chunks then wait in a queue of the link, where telemetry and command answers
// would wait behind them. The queue a download builds thus stays short whatever the link's
// speed, and the download takes what the link leaves over.
class CLogTransferWindow {
public:
    static constexpr uint64_t kFirstChunks = 2;
    static constexpr uint64_t kMaxChunks = 8;
    // Queueing a download may add to the link's round trip.
    static constexpr int64_t kTargetDelayUsec = 25000;

    explicit CLogTransferWindow(uint64_t chunk_bytes);

    uint64_t bytes() const { return m_window; }
    // Whether a chunk may go with `in_flight` bytes unconfirmed; one always may when none is.
    bool allows(uint64_t in_flight) const;
    // A chunk ending before `end` went at `now`.
    void sent(uint64_t end, int64_t now_usec);
    // Every byte below `offset` has arrived, as the receiver said at `now`.
    void confirmed(uint64_t offset, int64_t now_usec);
    // The chunks on their way no longer count: the transfer starts again at `offset`, below
    // which everything has arrived.
    void restartAt(uint64_t offset);
    // The shortest round trip of the last minute, 0 before the first.
    int64_t baseDelay() const;

private:
    struct SENT {
        uint64_t end;
        int64_t time;
    };
    static constexpr int kSpans = 6;
    static constexpr int64_t kSpanUsec = 10000000;

    void sample(int64_t round_trip, uint64_t acked, int64_t now_usec);

    const uint64_t m_chunk;
    uint64_t m_window;
    uint64_t m_confirmed = 0;
    // At most the window's chunks and one more.
    std::deque<SENT> m_sent;
    // The shortest round trip of each 10 s span of the last minute; 0 for none.
    std::array<int64_t, kSpans> m_minima{};
    int m_span = 0;
    int64_t m_span_start = 0;
    int64_t m_last_decrease = 0;
};

}  // namespace kovra::fcb
