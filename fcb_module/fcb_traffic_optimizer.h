#pragma once

// Thins out the autopilot's stream towards a proxied ground station: each configured message
// id is forwarded at most once per interval, the interval chosen by a level 0-3.

#include "helpers.h"

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace kovra::fcb {

struct T_MessageOptimizeCard {
    // Minimum microseconds between two forwarded messages, per level; 0 means no limit.
    int32_t interval[4] = {0, 0, 0, 0};
    uint64_t last_forwarded = 0;
};

class CMavlinkTrafficOptimizer {
public:
    static constexpr int32_t DEFAULT_LEVEL = 2;

    static CMavlinkTrafficOptimizer* getInstance();

    CMavlinkTrafficOptimizer() = default;
    CMavlinkTrafficOptimizer(const CMavlinkTrafficOptimizer&) = delete;
    CMavlinkTrafficOptimizer& operator=(const CMavlinkTrafficOptimizer&) = delete;

    // Takes the "message_timeouts" value (null when absent). False, with `error` naming what
    // is wrong, when the value can't be read; the cards read before the fault are kept.
    bool init(const Json& message_timeouts, std::string& error);

    bool shouldForwardThisMessage(const mavlink_message_t& message);
    // The same decision for a message id at a given time in microseconds of the monotonic
    // clock.
    bool shouldForwardMessageId(uint32_t message_id, uint64_t now_usec);

    int32_t getLevel() const { return m_level.load(std::memory_order_relaxed); }
    // Clamped to 0-3.
    void setLevel(int32_t level);

private:
    std::map<int32_t, T_MessageOptimizeCard> m_cards;
    // Written by the command parser, read on the MAVLink read thread.
    std::atomic<int32_t> m_level{DEFAULT_LEVEL};
};

}  // namespace kovra::fcb
