#pragma once

#include <ardupilotmega/mavlink.h>

// A sent frame as a receiving parser without signing hands it on: the checksum bytes as
// received are what a signature check reads.
inline mavlink_message_t receivedFrame(const mavlink_message_t& sent) {
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(bytes, &sent);
    mavlink_message_t buffer{};
    mavlink_status_t status{};
    mavlink_message_t out{};
    for (uint16_t i = 0; i < n; ++i) {
        mavlink_frame_char_buffer(&buffer, &status, bytes[i], &out, nullptr);
    }
    return out;
}
