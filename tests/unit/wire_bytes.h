#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <vector>

namespace zk_test {

// A frame as it goes on the wire.
inline std::vector<uint8_t> wireBytes(const mavlink_message_t& frame) {
    std::vector<uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &frame));
    return bytes;
}

}  // namespace zk_test
