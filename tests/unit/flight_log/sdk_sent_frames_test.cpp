/*
 * Checks that CMavlinkSDK reports a sent frame only when the port took it, and in the order the
 * port took them. Four threads relay frames through the singleton into a port that refuses every
 * second write, while the events object notes the sequence number of each reported frame. After
 * stop() the two lists must be equal.
 */
#include "mavlink_sdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Takes every other frame and refuses the rest, as a TCP link with a full buffer does.
class HalfPort : public mavlinksdk::comm::GenericPort {
public:
    // The pause keeps a thread that reads in a loop from spinning on an idle port.
    int read_message(mavlink_message_t& /*message*/) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    int write_message(const mavlink_message_t& message) override {
        std::lock_guard<std::mutex> guard(m_lock);
        // Counting from 0, even writes are taken and odd ones refused, whichever thread they come
        // from.
        if (m_writes++ % 2 == 1) {
            return -1;
        }
        m_written.push_back(message.seq);
        return MAVLINK_NUM_NON_PAYLOAD_BYTES + message.len;
    }
    bool is_running() override { return m_running; }
    void start() override { m_running = true; }
    void stop() override { m_running = false; }

    std::vector<uint8_t> written() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_written;
    }

private:
    std::mutex m_lock;
    int m_writes = 0;
    std::vector<uint8_t> m_written;
    bool m_running = false;
};

class SentFrames : public mavlinksdk::CMavlinkEvents {
public:
    void OnMessageSent(const mavlink_message_t& message) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.push_back(message.seq);
    }
    std::vector<uint8_t> seen() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_seen;
};

TEST(MavlinkSDKSentFrames, EveryFrameThePortTookIsSeenInTheOrderItLeft) {
    auto port = std::make_shared<HalfPort>();
    SentFrames events;
    mavlinksdk::CMavlinkSDK& sdk = mavlinksdk::CMavlinkSDK::getInstance();
    sdk.connectPort(port);
    sdk.start(&events);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([t, &sdk] {
            for (int i = 0; i < 50; ++i) {
                mavlink_message_t message;
                // A channel per thread: packing shares the channel's sequence counter.
                mavlink_msg_heartbeat_pack_chan(255, 190, static_cast<uint8_t>(t), &message,
                                                MAV_TYPE_GCS, MAV_AUTOPILOT_INVALID, 0, 0, 0);
                // Replaces the packed number with one unique to the frame: t * 50 + i runs from 0
                // to 199, which fits the 8 bits.
                message.seq = static_cast<uint8_t>(t * 50 + i);
                sdk.relayMavlinkMessage(message);
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    sdk.stop();
    // 200 relayed frames, each written once, leave 100 taken.
    EXPECT_EQ(port->written().size(), 100u);
    EXPECT_EQ(events.seen(), port->written());
}

}  // namespace
