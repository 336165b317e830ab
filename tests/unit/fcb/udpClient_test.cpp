/*
 * Runs CUDPClient against real loopback sockets: a peer socket plays the communicator, reading
 * what the client sends and sending datagrams that the client's receiver thread passes to a
 * callback. In the fixture that callback fills a Received, whose mutex and condition variable let
 * the test thread wait for a given number of datagrams. The client is set up with init, then
 * started; ids and callbacks may be set before or after the start. Tests needing other addresses,
 * a vanished peer or sends during init build their own client, and failing inits run in a child
 * process whose exit code is checked.
 */
#include "udpClient.h"

#include "loopback_udp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kovra::comm {
namespace {

using namespace std::chrono_literals;

// The communicator's side: a UDP socket on 127.0.0.1 with `port`, or an ephemeral port.
class UdpPeer {
public:
    explicit UdpPeer(int port = 0) { m_socket = zk_test::openLoopbackUdp(port, m_port); }
    ~UdpPeer() { close(m_socket); }

    int port() const { return m_port; }

    // Empty when nothing arrives in time.
    std::string receive(std::chrono::milliseconds timeout) {
        // poll gives 1 when a datagram is ready, 0 on timeout and -1 on error; the last two both
        // come back as an empty string.
        pollfd descriptor{m_socket, POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(timeout.count())) != 1) {
            return "";
        }
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut
        // short here.
        std::string data(70000, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t received = recvfrom(m_socket, data.data(), data.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &length);
        m_client_port = ntohs(from.sin_port);
        data.resize(received > 0 ? received : 0);
        return data;
    }

    void sendTo(int port, const std::string& data) {
        const sockaddr_in address = zk_test::loopbackAddress(port);
        sendto(m_socket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof(address));
    }

    int clientPort() const { return m_client_port; }

private:
    int m_socket = -1;
    int m_port = 0;
    // Source port of the last datagram read, in host byte order; 0 until receive() has got one.
    int m_client_port = 0;
};

// What the receiver thread handed over, for the test thread to wait on.
class Received {
public:
    // Runs on the client's receiver thread. Building the string from pointer and length keeps zero
    // bytes inside a datagram.
    void add(const char* data, int length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datagrams.emplace_back(data, length);
        // Looks one byte past the datagram: the client must leave a zero there that is not counted
        // in `length`.
        m_terminated.push_back(data[length] == '\0');
        m_signal.notify_all();
    }

    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before waiting, so datagrams that came earlier count and
        // spurious wake-ups do not. False after three seconds without enough of them.
        return m_signal.wait_for(lock, 3s, [&] { return m_datagrams.size() >= count; });
    }

    std::vector<std::string> datagrams() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_datagrams;
    }

    std::vector<bool> terminated() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_terminated;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    std::vector<std::string> m_datagrams;
    std::vector<bool> m_terminated;
};

class UDPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_listen_port = zk_test::freeLoopbackPort();
        m_client.init("127.0.0.1", m_peer.port(), "127.0.0.1", m_listen_port);
        m_client.setMessageOnReceive(
            [this](const char* data, int length) { m_received.add(data, length); });
    }

    UdpPeer m_peer;
    int m_listen_port = 0;
    Received m_received;
    // Declared last so that it is destroyed first, while m_received, which its callback writes to,
    // still exists.
    CUDPClient m_client;
};

TEST_F(UDPClientTest, SendsTheIdAtOnceThenOncePerSecondFromTheListeningPort) {
    m_client.setJsonId(R"({"mt":9100})");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_client.start());

    EXPECT_EQ(m_peer.receive(500ms), R"({"mt":9100})");
    EXPECT_EQ(m_peer.clientPort(), m_listen_port);
    // Changed between two sends: the second datagram shows that the sender takes the current id
    // and not the one it started with.
    m_client.setJsonId(R"({"mt":9100,"z":false})");
    EXPECT_EQ(m_peer.receive(2s), R"({"mt":9100,"z":false})");
    // The clock started before the first send, so a second one after a one-second period lands
    // near 1000 ms; 900 leaves room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

TEST_F(UDPClientTest, SendsNoIdWhileTheIdIsEmpty) {
    ASSERT_TRUE(m_client.start());
    // 1200 ms covers both the send at the start and the one due a second later.
    EXPECT_EQ(m_peer.receive(1200ms), "");
    m_client.setJsonId("{}");
    EXPECT_EQ(m_peer.receive(1500ms), "{}");
}

TEST_F(UDPClientTest, HandsEveryDatagramWholeAndZeroTerminatedToTheCallback) {
    ASSERT_TRUE(m_client.start());
    const std::string binary = std::string(R"({"mt":6502})") + '\0' + "\x01\x00}\xfe" + '\0';
    // At the full permitted size the terminating zero needs room beyond MAX_DATAGRAM bytes.
    const std::string largest(CUDPClient::MAX_DATAGRAM, 'x');
    m_peer.sendTo(m_listen_port, "not json");
    m_peer.sendTo(m_listen_port, binary);
    m_peer.sendTo(m_listen_port, largest);

    ASSERT_TRUE(m_received.waitFor(3));
    EXPECT_THAT(m_received.datagrams(), ::testing::ElementsAre("not json", binary, largest));
    EXPECT_THAT(m_received.terminated(), ::testing::Each(true));
}

TEST_F(UDPClientTest, DatagramsFromAnyoneButTheCommunicatorAreDropped) {
    ASSERT_TRUE(m_client.start());
    UdpPeer stranger;
    stranger.sendTo(m_listen_port, R"({"ty":"i","mt":1030,"sd":"_SYS_"})");
    m_peer.sendTo(m_listen_port, "from the communicator");
    ASSERT_TRUE(m_received.waitFor(1));
    EXPECT_THAT(m_received.datagrams(), ::testing::ElementsAre("from the communicator"));
}

// Sent to another address of this host, the communicator answers from the one its route
// gives, here 127.0.0.1.
TEST(UDPClientLinkTest, TheCommunicatorMayAnswerFromAnyAddressOfThisHost) {
    UdpPeer communicator;
    const int listen_port = zk_test::freeLoopbackPort();
    CUDPClient client;
    client.init("127.0.0.2", communicator.port(), "127.0.0.1", listen_port);
    Received received;
    client.setMessageOnReceive([&](const char* data, int length) { received.add(data, length); });
    ASSERT_TRUE(client.start());
    UdpPeer other_port;
    other_port.sendTo(listen_port, "from another port");
    communicator.sendTo(listen_port, "from the communicator's port");
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_THAT(received.datagrams(), ::testing::ElementsAre("from the communicator's port"));
}

TEST_F(UDPClientTest, ReceiverSurvivesACallbackThatThrows) {
    int calls = 0;
    m_client.setMessageOnReceive([&](const char* data, int length) {
        if (++calls == 1) {
            throw std::runtime_error("bad datagram");
        }
        m_received.add(data, length);
    });
    ASSERT_TRUE(m_client.start());
    m_peer.sendTo(m_listen_port, "first");
    m_peer.sendTo(m_listen_port, "second");
    ASSERT_TRUE(m_received.waitFor(1));
    EXPECT_THAT(m_received.datagrams(), ::testing::ElementsAre("second"));
}

TEST_F(UDPClientTest, SecondStartIsRefused) {
    EXPECT_TRUE(m_client.start());
    EXPECT_FALSE(m_client.start());
}

TEST_F(UDPClientTest, StopEndsBothThreadsPromptlyAndSendingStops) {
    m_client.setJsonId("{}");
    ASSERT_TRUE(m_client.start());
    // Taking the first id off the socket leaves the sender in its pause, which is where stop()
    // then finds it.
    ASSERT_EQ(m_peer.receive(500ms), "{}");

    const auto stopping = std::chrono::steady_clock::now();
    m_client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
    // Longer than the sending period, so a sender still running would be noticed.
    EXPECT_EQ(m_peer.receive(1500ms), "");
    m_client.stop();
}

// The controller's threads send from the start, before the link is set up.
TEST(UDPClientStartupTest, SendsFromOtherThreadsDuringInitAreDroppedThenDelivered) {
    UdpPeer peer;
    CUDPClient client;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            client.sendMSG("x", 1);
        }
    });
    // The other thread is already calling sendMSG, so those calls must cope with a link that is
    // not there yet. The client is not started: init alone has to make sending work.
    client.init("127.0.0.1", peer.port(), "127.0.0.1", zk_test::freeLoopbackPort());
    EXPECT_EQ(peer.receive(1s), "x");
    done = true;
    // The thread uses `client` and `done` by reference and must end before they go out of scope.
    sender.join();
}

TEST(UDPClientLinkTest, ACommunicatorGoneIsReportedAndOneBackOnItsPortGetsEverySend) {
    CUDPClient client;
    int port = 0;
    {
        // Opened just to obtain a port number; closing it at the end of the block leaves that port
        // without a listener.
        UdpPeer gone;
        port = gone.port();
        client.init("127.0.0.1", port, "127.0.0.1", zk_test::freeLoopbackPort());
    }
    // Not started yet, so nothing takes the refusal: it would fail the next send.
    client.sendMSG("x", 1);
    std::this_thread::sleep_for(100ms);
    {
        UdpPeer back(port);
        // Sent once, so a refusal still pending from the earlier send must not cost this datagram.
        client.sendMSG("first", 5);
        EXPECT_EQ(back.receive(1s), "first");
    }

    std::atomic<int> refusals{0};
    client.setOnTargetUnreachable([&] { ++refusals; });
    ASSERT_TRUE(client.start());
    // The peer is gone again. Sending repeats for at most 60 * 50 ms = 3 s, until the callback
    // reports a refusal.
    for (int i = 0; i < 60 && refusals == 0; ++i) {
        client.sendMSG("x", 1);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(refusals, 0);
}

TEST(UDPClientDeathTest, BindToAPortInUseEndsWith255) {
    UdpPeer holder;
    // The statement runs in a child process, so the exit inside init does not end the test
    // program.
    EXPECT_EXIT(
        {
            CUDPClient client;
            client.init("127.0.0.1", 1, "127.0.0.1", holder.port());
        },
        ::testing::ExitedWithCode(255), "");
}

TEST(UDPClientDeathTest, AddressesThatAreNotIPv4EndTheProcess) {
    EXPECT_EXIT(
        {
            CUDPClient client;
            client.init("127.0.0.1", 1, "localhost", zk_test::freeLoopbackPort());
        },
        ::testing::ExitedWithCode(255), "");
    // A bad target address ends with code 1, where a bad listening address above ends with 255.
    EXPECT_EXIT(
        {
            CUDPClient client;
            client.init("comm.local", 1, "127.0.0.1", zk_test::freeLoopbackPort());
        },
        ::testing::ExitedWithCode(1), "");
    // 70000 is above 65535, the highest UDP port, and is treated like a bad target address.
    EXPECT_EXIT(
        {
            CUDPClient client;
            client.init("127.0.0.1", 70000, "127.0.0.1", zk_test::freeLoopbackPort());
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kovra::comm
