/*
 * Cuts a byte stream that comes in pieces of any size into MAVLink frames, holding an unfinished
 * one for the next call.
 */
#pragma once

#include <ardupilotmega/mavlink.h>

#include "capture_frames.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fullrate_bench {

// Whole frames out of a byte stream, by their lengths.
class CFramer {
public:
    template <typename F>
    void feed(const uint8_t* data, std::size_t length, F&& each) {
        m_held.insert(m_held.end(), data, data + length);
        std::size_t at = 0;
        while (at < m_held.size()) {
            if (m_held[at] != MAVLINK_STX && m_held[at] != MAVLINK_STX_MAVLINK1) {
                ++at;
                continue;
            }
            // In MAVLink 2 the third byte flags a signature, which lengthens the frame.
            if (m_held.size() - at < 3) {
                break;
            }
            const std::size_t frame = zk_bench::frameLength(m_held.data() + at);
            if (m_held.size() - at < frame) {
                break;
            }
            // The pointer is into m_held, so it holds only during the call.
            each(m_held.data() + at, frame);
            at += frame;
        }
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(at));
    }

private:
    std::vector<uint8_t> m_held;
};

}  // namespace fullrate_bench
