/*
 * Runs a UDPPort against real loopback sockets, with UdpPeer playing the remote side. The tests
 * cover what happens before a peer is known, how the port learns whom to answer, two messages
 * sharing a datagram, sending and stopping while a read blocks, and a bind that fails. Where a
 * reply is expected, the peer has to send first and the port has to read that datagram, since this
 * is how it learns the destination. Each test takes a free port number of its own.
 */
#include "udp_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "sdk_test_support.h"
#include "udp_peer.h"

namespace {

using mavlinksdk::comm::UDPPort;
using sdk_test::UdpPeer;
using sdk_test::wire;

// Roll is the marker by which a test recognises a message; the other fields stay zero.
mavlink_message_t attitude_message(float roll) {
    mavlink_attitude_t attitude{};
    attitude.roll = roll;
    return sdk_test::make(attitude, mavlink_msg_attitude_encode_chan);
}

// Reads until a message arrives or `attempts` reads have produced none.
bool read_one(UDPPort& port, mavlink_message_t& message, int attempts = 200) {
    // A result other than 1 means no message from that read, whether it timed out or found nothing
    // complete, so the loop just tries again.
    for (int i = 0; i < attempts; ++i) {
        if (port.read_message(message) == 1) {
            return true;
        }
    }
    return false;
}

TEST(UdpPortTest, FramesBeforeTheFirstDatagramAreDroppedWithOneLine) {
    UDPPort port("0.0.0.0", zk_test::freeLoopbackPort());
    port.start();
    // Capturing begins after start(), so that output from opening the port does not count towards
    // the one expected line.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        EXPECT_LT(port.write_message(attitude_message(1)), 0);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, "");
    // Ten refused frames but a single newline: the notice is printed once, while the counter below
    // still reaches 10.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find("dropped until its first datagram"), std::string::npos) << printed;
    EXPECT_EQ(port.frames_before_peer(), 10u);
    port.stop();
}

TEST(UdpPortTest, AnswersThePeerOnceItsPortIsKnown) {
    const int port_number = zk_test::freeLoopbackPort();
    UDPPort port("127.0.0.1", port_number);
    port.start();
    UdpPeer peer;
    peer.send_to(port_number, wire(attitude_message(0.25f)));
    mavlink_message_t message;
    ASSERT_TRUE(read_one(port, message));
    EXPECT_FLOAT_EQ(mavlink_msg_attitude_get_roll(&message), 0.25f);

    const mavlink_message_t reply = attitude_message(0.75f);
    // The result of a successful write is the number of bytes sent, here the length of the
    // serialised reply.
    EXPECT_EQ(port.write_message(reply), static_cast<int>(wire(reply).size()));
    EXPECT_EQ(peer.receive(), wire(reply));
    port.stop();
}

// Bound to every address, the port learns the peer's address and port from its first datagram.
TEST(UdpPortTest, WildcardBindAnswersTheFirstSenderAndFollowsItsPort) {
    const int port_number = zk_test::freeLoopbackPort();
    UDPPort port("0.0.0.0", port_number);
    port.start();
    UdpPeer peer;
    mavlink_message_t message;

    testing::internal::CaptureStdout();
    peer.send_to(port_number, wire(attitude_message(1)));
    ASSERT_TRUE(read_one(port, message));
    const mavlink_message_t reply = attitude_message(2);
    EXPECT_EQ(port.write_message(reply), static_cast<int>(wire(reply).size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(peer.receive(), wire(reply));

    // The autopilot restarted on another port.
    UdpPeer restarted;
    restarted.send_to(port_number, wire(attitude_message(3)));
    ASSERT_TRUE(read_one(port, message));
    EXPECT_GT(port.write_message(reply), 0);
    EXPECT_EQ(restarted.receive(), wire(reply));
    // Both writes came after a datagram had been read, so none was counted as dropped.
    EXPECT_EQ(port.frames_before_peer(), 0u);
    port.stop();
}

TEST(UdpPortTest, TwoMessagesInOneDatagramAreReadInOrder) {
    const int port_number = zk_test::freeLoopbackPort();
    UDPPort port("127.0.0.1", port_number);
    port.start();
    UdpPeer peer;
    auto bytes = wire(attitude_message(1));
    const auto second = wire(attitude_message(2));
    // Both packets go into one buffer because one sendto call makes one datagram. The second
    // message must survive the first read and be returned by the next.
    bytes.insert(bytes.end(), second.begin(), second.end());
    peer.send_to(port_number, bytes);

    mavlink_message_t message;
    ASSERT_TRUE(read_one(port, message));
    EXPECT_FLOAT_EQ(mavlink_msg_attitude_get_roll(&message), 1.0f);
    ASSERT_TRUE(read_one(port, message));
    EXPECT_FLOAT_EQ(mavlink_msg_attitude_get_roll(&message), 2.0f);
    port.stop();
}

TEST(UdpPortTest, SendDoesNotWaitForABlockedReceiveAndStopWakesIt) {
    const int port_number = zk_test::freeLoopbackPort();
    UDPPort port("127.0.0.1", port_number);
    port.start();
    UdpPeer peer;
    peer.send_to(port_number, wire(attitude_message(1)));
    mavlink_message_t message;
    // Reading this message first gives the port a destination, so the writes below really send.
    ASSERT_TRUE(read_one(port, message));

    // The reader now waits for a datagram that never comes.
    std::atomic<bool> stop_reading{false};
    // The lambda uses locals by reference. They outlive it because a future from std::async waits
    // for its task when destroyed, and the reader is destroyed before the flag and the port.
    auto reader = std::async(std::launch::async, [&] {
        mavlink_message_t ignored;
        while (!stop_reading) {
            port.read_message(ignored);
        }
    });
    // Gives the reader time to enter its blocking receive before the sender starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) {
            port.write_message(attitude_message(static_cast<float>(i)));
        }
    });
    // Twenty writes have to finish within half a second; a write that waited for the blocked read
    // would miss this.
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    EXPECT_EQ(peer.receive().size(), wire(attitude_message(0)).size());

    // Set before stop(), so that the reader leaves its loop once the pending read returns, instead
    // of reading on until the wait below runs out.
    stop_reading = true;
    testing::internal::CaptureStderr();
    port.stop();
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // After stop() a read reports 0 and a write must stay quiet on stderr.
    EXPECT_EQ(port.read_message(message), 0);
    port.write_message(attitude_message(1));
    // A normal stop is no error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(port.is_running());
}

TEST(UdpPortTest, BindFailureThrows) {
    const int port_number = zk_test::freeLoopbackPort();
    UDPPort first("127.0.0.1", port_number);
    first.start();
    UDPPort second("127.0.0.1", port_number);
    testing::internal::CaptureStderr();
    // The first port still holds the address, so the second bind fails; the exception thrown is a
    // plain int.
    EXPECT_THROW(second.start(), int);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error bind failed"), std::string::npos);
    first.stop();
}

}  // namespace
