/*
 * Drives a CUDPCommunicator over real loopback sockets, with CPeer as the other end. The fixture
 * binds the endpoint, sets the callback and then starts the receiver; the callback copies what it
 * gets into a list under a mutex, and the test thread waits for that list to grow. The queue tests
 * build their own endpoint instead, because their datagrams must already lie in the socket when
 * start() is called. Waits have time limits, so a lost datagram fails a test rather than hanging
 * it.
 */
#include "udpCommunicator.h"

#include "loopback_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kovra::comm::CUDPCommunicator;

using zk_test::loopbackAddress;

// A UDP socket of the test, bound to a free loopback port.
class CPeer {
public:
    // Port 0 lets the kernel choose; the 2 is the receive timeout in seconds that keeps receive()
    // from blocking for good.
    CPeer() { m_socket = zk_test::openLoopbackUdp(0, m_port, 2); }
    ~CPeer() { close(m_socket); }
    void sendTo(uint16_t port, const std::string& data) const {
        const sockaddr_in to = loopbackAddress(port);
        sendto(m_socket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    }
    std::string receive() const {
        // Larger than the biggest UDP payload, so recv can't cut a datagram short. A timeout and
        // an empty datagram both come back as an empty string.
        std::vector<char> buffer(70000);
        const ssize_t n = recv(m_socket, buffer.data(), buffer.size(), 0);
        return n < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    uint16_t port() const { return static_cast<uint16_t>(m_port); }

private:
    int m_socket;
    int m_port = 0;
};

// Copy of one callback's arguments, so that a test can check them after the callback has returned.
struct RECEIVED {
    std::string data;
    bool zero_after = false;
    uint16_t sender_port = 0;
};

class HubUdpEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        port = zk_test::freeLoopbackPort();
        ASSERT_EQ(endpoint.init("127.0.0.1", port), 0);
        endpoint.SetMessageOnReceive([this](const char* data, int length, sockaddr_in* sender) {
            std::lock_guard<std::mutex> lock(mutex);
            // The callback reads one byte past the datagram: the endpoint has to keep a readable
            // zero there.
            received.push_back({std::string(data, static_cast<std::size_t>(length)),
                                data[length] == '\0', ntohs(sender->sin_port)});
            arrived.notify_all();
        });
        endpoint.start();
    }

    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting too, so datagrams that came earlier count. It
        // asks for at least `count`; a test that wants an exact number checks the size itself.
        return arrived.wait_for(lock, std::chrono::seconds(3),
                                [&] { return received.size() >= count; });
    }

    uint16_t port = 0;
    CUDPCommunicator endpoint;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<RECEIVED> received;
};

TEST_F(HubUdpEndpoint, DeliversEveryDatagramWholeButNeverAnEmptyOne) {
    CPeer peer;
    // 65507 is the IPv4 maximum: 65535 less 20 bytes of IP header and 8 of UDP header.
    const std::string largest(65507, 'x');
    peer.sendTo(port, "");
    peer.sendTo(port, largest);
    // The explicit length 6 keeps the inner zero and "bin"; without it the string would end after
    // "{}".
    peer.sendTo(port, std::string("{}\0bin", 6));
    ASSERT_TRUE(waitFor(2));
    std::lock_guard<std::mutex> lock(mutex);
    // The empty datagram was sent first, so had it been delivered it would be in the list by now
    // and the size would be 3.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].data, largest);
    EXPECT_TRUE(received[0].zero_after);
    EXPECT_EQ(received[0].sender_port, peer.port());
    EXPECT_EQ(received[1].data, std::string("{}\0bin", 6));
}

TEST_F(HubUdpEndpoint, SendsToAnAddress) {
    CPeer peer;
    const sockaddr_in to = loopbackAddress(peer.port());
    EXPECT_EQ(endpoint.SendMsg("hello", 5, &to), 5);
    EXPECT_EQ(peer.receive(), "hello");
}

TEST_F(HubUdpEndpoint, StartTwiceThrowsAndStopEndsTheReceiver) {
    // SetUp has already started the endpoint, so this is the second start.
    EXPECT_THROW(endpoint.start(), std::logic_error);
    const auto before = std::chrono::steady_clock::now();
    endpoint.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
}

TEST(HubUdpEndpointQueue, ABurstWaitingForTheReceiverIsKept) {
    long cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    // Without root the receive buffer can't go beyond rmem_max. If the file can't be read, cap
    // stays 0 and the test is skipped.
    if (geteuid() != 0 && cap < 4 * 1024 * 1024) {
        GTEST_SKIP() << "the receive queue can't be raised here";
    }
    const uint16_t port = zk_test::freeLoopbackPort();
    CUDPCommunicator endpoint;
    ASSERT_EQ(endpoint.init("127.0.0.1", port), 0);
    // Queued before the receiver runs, as while it waits for the CPU.
    constexpr int BURST = 3000;
    CPeer peer;
    const std::string datagram(200, 'j');
    for (int i = 0; i < BURST; ++i) {
        peer.sendTo(port, datagram);
    }
    std::atomic<int> count{0};
    endpoint.SetMessageOnReceive([&](const char*, int, sockaddr_in*) { ++count; });
    endpoint.start();
    // Polls for at most 100 x 20 ms = 2 s and ends early once all have come.
    for (int i = 0; i < 100 && count < BURST; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    endpoint.stop();
    EXPECT_EQ(count, BURST);
}

// Forwarded datagrams wait for the end of their batch; what else the callback sends keeps its
// place after them, and no forwarded bytes are overwritten by the next receive.
TEST(HubUdpEndpointQueue, ForwardsOfABatchKeepTheirBytesAndOrder) {
    const uint16_t port = zk_test::freeLoopbackPort();
    CUDPCommunicator endpoint;
    ASSERT_EQ(endpoint.init("127.0.0.1", port), 0);
    constexpr int BURST = 100;
    CPeer module;
    CPeer target;
    const sockaddr_in to = loopbackAddress(target.port());
    for (int i = 0; i < BURST; ++i) {
        module.sendTo(port,
                      "m" + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.'));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < BURST; ++i) {
        expected.push_back("m" + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.'));
        // Expected order: m0, r0, m1., m2.. and so on to m5....., r5; 100 forwards and 20 replies.
        // The differing lengths show up bytes overwritten by a later datagram.
        if (i % 5 == 0) {
            expected.push_back("r" + std::to_string(i));
        }
    }
    int handled = 0;
    endpoint.SetMessageOnReceive([&](const char* data, int length, sockaddr_in*) {
        EXPECT_EQ(endpoint.SendMsg(data, static_cast<std::size_t>(length), &to), length);
        if (handled % 5 == 0) {
            // The reply's buffer is gone when this block ends, so SendMsg can't rely on the
            // pointer afterwards.
            const std::string reply = "r" + std::to_string(handled);
            endpoint.SendMsg(reply.data(), reply.size(), &to);
        }
        ++handled;
    });
    endpoint.start();
    std::vector<std::string> arrived;
    while (arrived.size() < expected.size()) {
        const std::string datagram = target.receive();
        // No expected datagram is empty, so an empty one means the 2 s timeout ran out.
        if (datagram.empty()) {
            break;
        }
        arrived.push_back(datagram);
    }
    endpoint.stop();
    EXPECT_EQ(arrived, expected);
}

TEST(HubUdpEndpointBind, BadBindGives255) {
    CPeer taken;
    CUDPCommunicator endpoint;
    // Both failing calls must come before the capture is read, since reading it also ends it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(endpoint.init("127.0.0.1", taken.port()), 255);
    EXPECT_EQ(endpoint.init("not an address", zk_test::freeLoopbackPort()), 255);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("UDP Listener  "), std::string::npos);
    EXPECT_NE(out.find(" BAD BIND: 127.0.0.1:" + std::to_string(taken.port())), std::string::npos);
}

}  // namespace
