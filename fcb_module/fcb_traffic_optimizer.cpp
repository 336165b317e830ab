/*
 * Limits how often each configured message id is forwarded. init turns the configuration into one
 * card per id; each decision then looks up the card, picks the interval of the current level and
 * notes the time when it lets a message through. Only the level is atomic: the cards have no lock,
 * so init must be done before forwarding starts, and one thread should make the decisions.
 */
#include "fcb_traffic_optimizer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kovra::fcb {

namespace {

constexpr int LEVELS = 4;
constexpr int64_t USEC_PER_MSEC = 1000;

// A decimal string-to-integer conversion: leading blanks and a sign accepted, trailing text
// ignored; false without digits or outside 32 bits.
bool parseMessageId(const std::string& key, int32_t& id) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(key.c_str(), &end, 10);
    // " 30x" gives 30, while "x" leaves end at the start of the key and is refused. The explicit
    // bounds matter where long has 64 bits.
    if (end == key.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    id = static_cast<int32_t>(value);
    return true;
}

bool parseIntervals(const Json& value, T_MessageOptimizeCard& card) {
    if (!value.is_array()) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_number_integer()) {
            return false;
        }
        // Entries past the fourth must still be integers but are not stored. A shorter array
        // leaves the remaining levels at 0.
        if (i >= LEVELS) {
            continue;
        }
        // Tested before multiplying: 2147483 ms becomes 2147483000 us, which fits 32 bits, and
        // 2147484 ms would not.
        const bool fits = value[i].is_number_unsigned()
                              ? value[i].get<uint64_t>() <= INT32_MAX / USEC_PER_MSEC
                              : std::abs(value[i].get<int64_t>()) <= INT32_MAX / USEC_PER_MSEC;
        if (!fits) {
            return false;
        }
        card.interval[i] = static_cast<int32_t>(value[i].get<int64_t>() * USEC_PER_MSEC);
    }
    return true;
}

}  // namespace

CMavlinkTrafficOptimizer* CMavlinkTrafficOptimizer::getInstance() {
    static CMavlinkTrafficOptimizer instance;
    return &instance;
}

bool CMavlinkTrafficOptimizer::init(const Json& message_timeouts, std::string& error) {
    if (message_timeouts.is_null()) {
        return true;
    }
    if (!message_timeouts.is_object()) {
        error = "\"message_timeouts\" must be an object";
        return false;
    }
    for (const auto& [key, value] : message_timeouts.items()) {
        int32_t id = 0;
        if (!parseMessageId(key, id)) {
            error = "\"message_timeouts\" key \"" + key + "\" is not a message id";
            return false;
        }
        T_MessageOptimizeCard card;
        if (!parseIntervals(value, card)) {
            error = "\"message_timeouts\" value of \"" + key +
                    "\" must be an array of integers (milliseconds, at most 2147483)";
            return false;
        }
        // emplace keeps an existing card, so when "30" and "030" both appear, the one read first
        // wins.
        m_cards.emplace(id, card);
    }
    return true;
}

bool CMavlinkTrafficOptimizer::shouldForwardThisMessage(const mavlink_message_t& message) {
    return shouldForwardMessageId(message.msgid, static_cast<uint64_t>(get_monotonic_usec()));
}

bool CMavlinkTrafficOptimizer::shouldForwardMessageId(uint32_t message_id, uint64_t now_usec) {
    const auto card = m_cards.find(static_cast<int32_t>(message_id));
    if (card == m_cards.end()) {
        return true;
    }
    // Unsigned on purpose: a negative interval blocks the id. Never forwarded, an id waits for
    // no interval, however soon after the clock's start it comes.
    const uint64_t elapsed = card->second.last_forwarded == 0
                                 ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                 : now_usec - card->second.last_forwarded;
    const uint64_t interval =
        static_cast<uint64_t>(static_cast<int64_t>(card->second.interval[getLevel()]));
    // An interval of -1000 becomes 18446744073709550616, above even the elapsed time of an id
    // never forwarded, so it blocks from the first message on.
    if (elapsed < interval) {
        return false;
    }
    // Dropped messages leave the time alone. With an interval of 500000, after a pass at 1000000 a
    // message at 1400000 is dropped and one at 1500000 passes.
    card->second.last_forwarded = now_usec;
    return true;
}

void CMavlinkTrafficOptimizer::setLevel(int32_t level) {
    // The level indexes the four intervals of a card, so the clamp keeps that access in bounds: -5
    // becomes 0 and 9 becomes 3.
    m_level.store(std::clamp(level, 0, LEVELS - 1), std::memory_order_relaxed);
}

}  // namespace kovra::fcb
