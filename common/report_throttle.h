#pragma once

#include <chrono>

namespace kovra {

// For a fault that can repeat with every frame or write: its first occurrence is said at once,
// later ones once a minute has passed since the last line, so the console and the log hear of
// it without being flooded. Not locked: one thread uses it, or the caller's lock guards it.
class CReportThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    // True when a line may be said at `now`; it then counts as said.
    bool allow(Clock::time_point now = Clock::now());
    // The fault has ended: its next occurrence is said at once.
    void reset() { m_said = false; }

private:
    bool m_said = false;
    Clock::time_point m_last;
};

}  // namespace kovra
