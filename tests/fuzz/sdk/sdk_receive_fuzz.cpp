// Feeds bytes to the SDK as if the autopilot had sent them: a port parses them with the SDK's byte
// parser, and the SDK's reading thread hands every frame to the vehicle model, the parameter and
// mission protocols and the events. The input is used twice: as raw bytes, and read as a list of
// messages that are framed with valid checksums, so arbitrary payloads of every message type get
// past the CRC and reach the handlers.
#include <ardupilotmega/mavlink.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "generic_port.h"
#include "mavlink_helper.h"
#include "mavlink_sdk.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Hands out the bytes of one input to the reading thread; feed() returns once the thread has
// asked for more, that is, after it has handled the last frame.
class FuzzPort : public mavlinksdk::comm::GenericPort {
public:
    void feed(const std::vector<uint8_t>& bytes) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_bytes = bytes;
        m_cursor = 0;
        m_drained = false;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_drained; });
    }

    int read_message(mavlink_message_t& message) override {
        uint8_t byte = 0;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_cursor == m_bytes.size()) {
                m_drained = true;
                m_changed.notify_all();
                // Bounded, so the reading thread still sees a stop request.
                m_changed.wait_for(lock, std::chrono::milliseconds(100),
                                   [this] { return m_cursor < m_bytes.size(); });
                return 0;
            }
            byte = m_bytes[m_cursor++];
        }
        return mavlinksdk::CMavlinkHelper::parseByte(m_parse_buffer, m_parse_status, byte, message)
                   ? 1
                   : 0;
    }

    // What the SDK answers must be a frame that fits on the wire.
    int write_message(const mavlink_message_t& message) override {
        uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
        const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
        check(length <= MAVLINK_MAX_PACKET_LEN);
        return length;
    }

    bool is_running() override { return m_running; }
    void start() override { m_running = true; }
    void stop() override { m_running = false; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_bytes;
    size_t m_cursor = 0;
    bool m_drained = true;
    bool m_running = false;
    // Touched by the reading thread only.
    mavlink_message_t m_parse_buffer{};
    mavlink_status_t m_parse_status{};
};

class Events : public mavlinksdk::CMavlinkEvents {};

FuzzPort& port() {
    static FuzzPort* const started = [] {
        auto shared = std::make_shared<FuzzPort>();
        mavlinksdk::CMavlinkSDK::getInstance().connectPort(shared);
        mavlinksdk::CMavlinkSDK::getInstance().start(new Events());
        return shared.get();
    }();
    return *started;
}

// Records of [system id][component id][message index][payload length][payload], each framed as
// the message of the dialect at that index with a valid checksum.
std::vector<uint8_t> framed(const uint8_t* data, size_t size) {
    static const mavlink_msg_entry_t entries[] = MAVLINK_MESSAGE_CRCS;
    constexpr size_t kEntries = sizeof(entries) / sizeof(entries[0]);
    // A channel the SDK never sends on, so its sequence numbers are ours alone.
    mavlink_status_t* status = mavlink_get_channel_status(MAVLINK_COMM_3);
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i + 4 <= size) {
        const uint8_t system_id = data[i];
        const uint8_t component_id = data[i + 1];
        const mavlink_msg_entry_t& entry = entries[data[i + 2] % kEntries];
        const size_t length = std::min<size_t>(data[i + 3], entry.max_msg_len);
        i += 4;
        const size_t available = std::min(length, size - i);
        mavlink_message_t message{};
        std::memcpy(_MAV_PAYLOAD_NON_CONST(&message), data + i, available);
        i += available;
        message.msgid = entry.msgid;
        // MAVLink 1 frames too, for the messages that fit them.
        if (entry.msgid < 256 && (system_id & 1) != 0) {
            status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        } else {
            status->flags &= ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        }
        mavlink_finalize_message_chan(&message, system_id, component_id, MAVLINK_COMM_3,
                                      entry.min_msg_len, static_cast<uint8_t>(available),
                                      entry.crc_extra);
        uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
        const uint16_t n = mavlink_msg_to_send_buffer(buffer, &message);
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The SDK's console lines would slow every run; libFuzzer reports on stderr.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    port().feed(std::vector<uint8_t>(data, data + size));
    port().feed(framed(data, size));
    return 0;
}
