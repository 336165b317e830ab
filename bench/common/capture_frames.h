#pragma once

// The frames of a MAVLink capture (.tlog), for the benches that replay one.

#include <ardupilotmega/mavlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zk_bench {

// The length of the frame whose first byte is at `start`, from its first three bytes.
inline std::size_t frameLength(const uint8_t* start) {
    return start[0] == MAVLINK_STX_MAVLINK1 ? start[1] + 8u
                                            : start[1] + 12u + ((start[2] & 1) ? 13u : 0u);
}

// Each frame of `log` (every one after its 8-byte time stamp) that a MAVLink parser takes and
// serialises back byte for byte, so that a program under test forwards exactly these bytes.
template <typename F>
void forEachCapturedFrame(const std::vector<uint8_t>& log, F&& each) {
    mavlink_message_t message;
    mavlink_status_t status{};
    std::size_t at = 0;
    while (at + 8 < log.size()) {
        at += 8;
        const uint8_t start = log[at];
        if (start != MAVLINK_STX && start != MAVLINK_STX_MAVLINK1) {
            break;
        }
        const std::size_t length = frameLength(&log[at]);
        for (std::size_t i = at; i < at + length && i < log.size(); ++i) {
            if (mavlink_parse_char(MAVLINK_COMM_0, log[i], &message, &status) != 1) {
                continue;
            }
            uint8_t frame[MAVLINK_MAX_PACKET_LEN];
            const uint16_t framed = mavlink_msg_to_send_buffer(frame, &message);
            if (i + 1 - at == framed && std::memcmp(frame, log.data() + at, framed) == 0) {
                each(log.data() + at, static_cast<std::size_t>(framed));
            }
        }
        at += length;
    }
}

}  // namespace zk_bench
