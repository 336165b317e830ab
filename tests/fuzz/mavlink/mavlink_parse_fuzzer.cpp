// Feeds arbitrary bytes to the MAVLink parser on two channels at once, the first and the last
// (each channel starts at a different offset, bytes interleaved), and checks what it returns:
// every frame re-serialises to bytes that parse back to the same frame, and decodes without
// reading past its buffer.

// offsetof, which the field descriptions (MAVLINK_USE_MESSAGE_INFO) use, comes from the includer.
#include <cstddef>

#include <ardupilotmega/mavlink.h>

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Relays the frame through a private parser (not one of the channels) and compares.
void checkRoundTrip(const mavlink_message_t& msg) {
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
    check(n <= MAVLINK_MAX_PACKET_LEN);
    check(n == mavlink_msg_get_send_buffer_length(&msg));

    mavlink_message_t rx{};
    mavlink_status_t status{};
    mavlink_message_t out{};
    int frames = 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (mavlink_frame_char_buffer(&rx, &status, buf[i], &out, nullptr) == MAVLINK_FRAMING_OK) {
            ++frames;
            check(i == n - 1);
        }
    }
    check(frames == 1);
    check(out.msgid == msg.msgid && out.len == msg.len && out.seq == msg.seq &&
          out.sysid == msg.sysid && out.compid == msg.compid && out.checksum == msg.checksum);
    check(std::memcmp(_MAV_PAYLOAD(&out), _MAV_PAYLOAD(&msg), msg.len) == 0);
}

void checkDecode(const mavlink_message_t& msg) {
    const mavlink_message_info_t* info = mavlink_get_message_info(&msg);
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msg.msgid);
    check(info != nullptr && entry != nullptr);
    // Fields past the received length read as zero.
    for (unsigned i = msg.len; i < entry->max_msg_len; ++i) {
        check(_MAV_PAYLOAD(&msg)[i] == 0);
    }
    mavlink_heartbeat_t heartbeat;
    mavlink_statustext_t text;
    mavlink_mission_item_int_t item;
    switch (msg.msgid) {
        case MAVLINK_MSG_ID_HEARTBEAT:
            mavlink_msg_heartbeat_decode(&msg, &heartbeat);
            break;
        case MAVLINK_MSG_ID_STATUSTEXT:
            mavlink_msg_statustext_decode(&msg, &text);
            break;
        case MAVLINK_MSG_ID_MISSION_ITEM_INT:
            mavlink_msg_mission_item_int_decode(&msg, &item);
            break;
        default:
            break;
    }
}

// Two channels show that channels keep their state apart, the last one also that the channel
// array holds every channel; all sixteen would only multiply the work per input.
constexpr uint8_t kChannels[] = {0, MAVLINK_COMM_NUM_BUFFERS - 1};
constexpr size_t kChannelCount = sizeof(kChannels);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; ++c) {
        mavlink_reset_channel_status(c);
    }
    mavlink_message_t msg;
    mavlink_status_t status;
    for (size_t i = 0; i < size + kChannelCount; ++i) {
        for (size_t k = 0; k < kChannelCount; ++k) {
            if (i < k || i - k >= size) {
                continue;
            }
            if (mavlink_parse_char(kChannels[k], data[i - k], &msg, &status)) {
                checkDecode(msg);
                checkRoundTrip(msg);
            }
        }
    }
    // A channel number past the last buffer must not reach outside the channel array.
    if (size > 0) {
        mavlink_parse_char(MAVLINK_COMM_NUM_BUFFERS + data[0], data[0], &msg, &status);
    }
    return 0;
}
