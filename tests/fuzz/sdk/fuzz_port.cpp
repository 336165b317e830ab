/*
 * Passes fuzzer data to a reading thread in batches and holds the feeding thread until the batch
 * is used up. feed() leaves a batch under the lock; read_message() swaps it into its own working
 * buffers, then returns at most one message per call. m_pending marks a batch not yet taken,
 * m_drained a reader that has come back for more.
 */
#include "fuzz_port.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mavlink_helper.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

void CFuzzPort::feed(std::vector<uint8_t> bytes, std::vector<mavlink_message_t> messages) {
    if (bytes.empty() && messages.empty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    m_bytes = std::move(bytes);
    m_messages = std::move(messages);
    m_pending = true;
    m_changed.notify_all();
    // Both conditions are needed: m_drained may still be true from the last batch until the reader
    // wakes, and m_pending turns false when the batch is taken, not when it is read to its end.
    m_changed.wait(lock, [this] { return !m_pending && m_drained; });
}

int CFuzzPort::read_message(mavlink_message_t& message) {
    if (m_cursor == m_input.size() && m_next == m_frames.size()) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_drained = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_pending; });
        m_input.swap(m_bytes);
        m_frames.swap(m_messages);
        m_cursor = 0;
        m_next = 0;
        m_pending = false;
        m_drained = false;
    }
    while (m_cursor < m_input.size()) {
        // The parse state lives in members, so a frame cut off at the end of one batch can be
        // finished by the next.
        if (mavlinksdk::CMavlinkHelper::parseByte(m_parse_buffer, m_parse_status,
                                                  m_input[m_cursor++], message)) {
            return 1;
        }
    }
    if (m_next < m_frames.size()) {
        message = m_frames[m_next++];
        return 1;
    }
    return 0;
}

int CFuzzPort::write_message(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    check(length <= MAVLINK_MAX_PACKET_LEN);
    return length;
}

std::vector<mavlink_message_t> framedMessages(const uint8_t* data, size_t size) {
    static const mavlink_msg_entry_t entries[] = MAVLINK_MESSAGE_CRCS;
    constexpr size_t kEntries = sizeof(entries) / sizeof(entries[0]);
    // A channel the SDK never sends on, so its sequence numbers are ours alone.
    mavlink_status_t* status = mavlink_get_channel_status(MAVLINK_COMM_3);
    std::vector<mavlink_message_t> messages;
    size_t i = 0;
    while (i + 4 <= size) {
        const uint8_t system_id = data[i];
        const uint8_t component_id = data[i + 1];
        const mavlink_msg_entry_t& entry = entries[data[i + 2] % kEntries];
        const size_t length = std::min<size_t>(data[i + 3], entry.max_msg_len);
        i += 4;
        // i is at most size here, so the subtraction cannot wrap; with a length of 10 and 3 bytes
        // left, 3 are copied and the rest stays zero.
        const size_t available = std::min(length, size - i);
        mavlink_message_t message{};
        std::memcpy(_MAV_PAYLOAD_NON_CONST(&message), data + i, available);
        i += available;
        message.msgid = entry.msgid;
        // MAVLink 1 frames too, for the messages that fit them.
        if (entry.msgid < 256 && (system_id & 1) != 0) {
            status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        } else {
            // The channel status outlives the record, so a flag set for an earlier one has to be
            // cleared.
            status->flags &= ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        }
        mavlink_finalize_message_chan(&message, system_id, component_id, MAVLINK_COMM_3,
                                      entry.min_msg_len, static_cast<uint8_t>(available),
                                      entry.crc_extra);
        messages.push_back(message);
    }
    return messages;
}
