// Arbitrary bytes, then one valid frame, to the framing of the autopilot link: it never fails,
// and once the line is quiet it has found the valid frame behind whatever came before (or a
// frame the arbitrary bytes themselves completed with a valid checksum).
#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mavlink_frame_parser.h"

namespace {

constexpr uint8_t kMarkerSystem = 42;
constexpr uint32_t kMarkerMode = 0xC0FFEE;

std::vector<uint8_t> marker_frame() {
    mavlink_heartbeat_t heartbeat{};
    heartbeat.custom_mode = kMarkerMode;
    heartbeat.type = MAV_TYPE_QUADROTOR;
    mavlink_message_t message;
    mavlink_msg_heartbeat_encode_chan(kMarkerSystem, 1, MAVLINK_COMM_2, &message, &heartbeat);
    std::vector<uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

bool is_marker(const mavlink_message_t& message) {
    return message.msgid == MAVLINK_MSG_ID_HEARTBEAT && message.sysid == kMarkerSystem &&
           mavlink_msg_heartbeat_get_custom_mode(&message) == kMarkerMode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> marker = marker_frame();
    mavlinksdk::comm::CMavlinkFrameParser parser;
    mavlink_message_t message;
    for (size_t i = 0; i < size; ++i) {
        while (parser.next(message)) {
        }
        parser.parse(data[i], message);
    }
    bool found = false;
    int others = 0;
    const auto take = [&] {
        if (is_marker(message)) {
            found = true;
        } else {
            ++others;
        }
    };
    for (const uint8_t byte : marker) {
        while (parser.next(message)) {
            take();
        }
        if (parser.parse(byte, message)) {
            take();
        }
    }
    // Every quiet spell gives up one frame in progress; a frame holds fewer bytes than this.
    for (int quiet = 0; quiet < 2 * MAVLINK_MAX_PACKET_LEN && !found; ++quiet) {
        while (parser.next(message)) {
            take();
        }
        parser.flush();
    }
    if (!found && others == 0) {
        std::abort();
    }
    return 0;
}
