/*
 * Runs a communicator over a real UDP port on the loopback address, with a second socket playing
 * the autopilot. Datagrams go through the port to the communicator's reader, which calls the
 * Receiver, and the test polls the recorded calls. The port is started before the communicator.
 * One test stops the port before destroying the communicator, the other destroys the communicator
 * while the port is still open.
 */
#include "mavlink_communicator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "sdk_test_support.h"
#include "udp_peer.h"
#include "udp_port.h"

namespace {

using mavlinksdk::comm::CMavlinkCommunicator;
using mavlinksdk::comm::UDPPort;

// Writes both kinds of callback into one list, so their order relative to each other can be
// checked. The lock is needed because callbacks arrive while the test thread is reading the list.
class Receiver : public mavlinksdk::comm::CCallBack_Communicator {
public:
    void OnMessageReceived(const mavlink_message_t& message) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back("message " +
                          std::to_string(mavlink_msg_system_time_get_time_boot_ms(&message)));
    }
    void OnConnected(const bool& connected) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back("connected " + std::to_string(connected));
    }
    // Returns a copy made under the lock, so the caller can compare it while further callbacks
    // arrive.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// The boot time serves as the message's number: 2 is recorded as "message 2".
mavlink_message_t system_time(uint32_t boot_ms) {
    mavlink_system_time_t record{};
    record.time_boot_ms = boot_ms;
    return sdk_test::make(record, mavlink_msg_system_time_encode_chan);
}

TEST(MavlinkCommunicatorTest, ConnectedOnceThenEveryMessageInOrderAndStopJoins) {
    const int port_number = zk_test::freeLoopbackPort();
    auto port = std::make_shared<UDPPort>("127.0.0.1", port_number);
    port->start();
    // Declared before the communicator, which holds a pointer to it, so that it is destroyed
    // later.
    Receiver receiver;
    auto communicator = std::make_unique<CMavlinkCommunicator>(port, &receiver);
    communicator->start();

    sdk_test::UdpPeer peer;
    auto two = sdk_test::wire(system_time(1));
    const auto second = sdk_test::wire(system_time(2));
    // Two frames share one datagram and the third comes alone, so a single read has to yield more
    // than one message.
    two.insert(two.end(), second.begin(), second.end());
    peer.send_to(port_number, two);
    peer.send_to(port_number, sdk_test::wire(system_time(3)));

    const std::vector<std::string> expected = {"connected 1", "message 1", "message 2",
                                               "message 3"};
    // Waits up to 3 seconds in steps of 10 ms, and ends early once four calls are recorded.
    for (int i = 0; i < 300 && receiver.calls().size() < expected.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(receiver.calls(), expected);

    // Sending goes straight into the port from this thread while the reader waits.
    const mavlink_message_t reply = system_time(4);
    EXPECT_EQ(communicator->send_message(reply), static_cast<int>(sdk_test::wire(reply).size()));
    EXPECT_EQ(peer.receive(), sdk_test::wire(reply));

    // Stopping runs on another thread so that the wait for it can be timed.
    auto stopped = std::async(std::launch::async, [&] {
        port->stop();
        communicator.reset();
    });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(MavlinkCommunicatorTest, StopsWhileTheAutopilotIsSilentAndThePortStaysOpen) {
    auto port = std::make_shared<UDPPort>("127.0.0.1", zk_test::freeLoopbackPort());
    port->start();
    Receiver receiver;
    auto communicator = std::make_unique<CMavlinkCommunicator>(port, &receiver);
    // Capturing begins before the reader starts and ends after it is gone, so all it prints is
    // included.
    testing::internal::CaptureStderr();
    communicator->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto stopped = std::async(std::launch::async, [&] { communicator.reset(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Silence is no read error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The port is shared: destroying the communicator must leave it running for its other owner.
    EXPECT_TRUE(port->is_running());
    port->stop();
}

}  // namespace
