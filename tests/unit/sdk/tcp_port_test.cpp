#include "tcp_port.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mavlink_helper.h"
#include "sdk_test_support.h"
#include "udp_peer.h"

namespace {

// The port under test as the kernel serves it: connection attempts to g_watched_port are
// counted, and while g_send_room is not negative, sends to it take only that many bytes more
// (then fail as on a full buffer).
std::atomic<int> g_watched_port{-1};
std::atomic<int> g_attempts{0};
std::atomic<long> g_send_room{-1};

bool toWatchedPort(const sockaddr* address) {
    return address != nullptr && address->sa_family == AF_INET &&
           ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == g_watched_port;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    if (toWatchedPort(address)) {
        ++g_attempts;
    }
    return real(fd, address, length);
}

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    if (g_send_room < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        !toWatchedPort(reinterpret_cast<const sockaddr*>(&peer))) {
        return real(fd, data, length, flags);
    }
    const size_t room = static_cast<size_t>(g_send_room.load());
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t sent = real(fd, data, std::min(length, room), flags);
    if (sent > 0) {
        g_send_room -= sent;
    }
    return sent;
}

namespace {

using mavlinksdk::comm::TCPPort;
using namespace std::chrono_literals;

// A loopback TCP server standing in for an autopilot that listens.
class Listener {
public:
    // port 0: any free port.
    explicit Listener(int port = 0) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        listen(m_fd, 4);
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener() {
        close_client();
        ::close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return m_port; }

    // The next connection, or false after `timeout`.
    bool accept_client(std::chrono::milliseconds timeout = 3000ms) {
        pollfd wait{m_fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        close_client();
        m_client = accept(m_fd, nullptr, nullptr);
        return m_client >= 0;
    }
    void close_client() {
        if (m_client >= 0) {
            ::close(m_client);
            m_client = -1;
        }
    }
    // Ends the connection with a reset rather than a close.
    void reset_client() {
        const linger abort{1, 0};
        setsockopt(m_client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        close_client();
    }
    void send_bytes(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything the client has sent until it has been quiet for `quiet`.
    std::vector<uint8_t> drain(std::chrono::milliseconds quiet = 500ms) {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        pollfd wait{m_client, POLLIN, 0};
        while (poll(&wait, 1, static_cast<int>(quiet.count())) == 1) {
            const ssize_t n = recv(m_client, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

private:
    int m_fd = -1;
    int m_client = -1;
    int m_port = 0;
};

mavlink_message_t attitude_message(float roll) {
    mavlink_attitude_t attitude{};
    attitude.roll = roll;
    return sdk_test::make(attitude, mavlink_msg_attitude_encode_chan);
}

// Reads for `duration`; the messages that arrived, in order.
std::vector<mavlink_message_t> pump(TCPPort& port, std::chrono::milliseconds duration,
                                    size_t enough = SIZE_MAX) {
    std::vector<mavlink_message_t> messages;
    const auto end = std::chrono::steady_clock::now() + duration;
    mavlink_message_t message;
    while (std::chrono::steady_clock::now() < end && messages.size() < enough) {
        if (port.read_message(message) == 1) {
            messages.push_back(message);
        }
    }
    return messages;
}

// The port's console lines while it lives; released also when an assertion ends the test early.
class Console {
public:
    Console() { testing::internal::CaptureStdout(); }
    // Failure messages went into the capture too.
    ~Console() {
        if (testing::Test::HasFailure()) {
            std::cerr << text();
        }
        text();
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    const std::string& text() {
        if (!m_taken) {
            m_text = testing::internal::GetCapturedStdout();
            m_taken = true;
        }
        return m_text;
    }

private:
    bool m_taken = false;
    std::string m_text;
};

// Starts the port and lets it connect to `server`.
bool start_connected(TCPPort& port, Listener& server) {
    port.start();
    pump(port, 50ms);
    return server.accept_client();
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(TcpPortTest, ExchangesFramesAndComesBackOnceAfterTheServerWentAway) {
    auto server = std::make_unique<Listener>();
    const int port_number = server->port();
    TCPPort port("localhost", port_number);
    port.start();
    Console console;

    pump(port, 50ms);
    ASSERT_TRUE(server->accept_client());
    EXPECT_TRUE(port.is_connected());
    // Two frames in one segment, then one cut in the middle.
    const auto first = sdk_test::wire(attitude_message(0.25f));
    auto two = first;
    const auto second = sdk_test::wire(attitude_message(0.5f));
    two.insert(two.end(), second.begin(), second.end());
    server->send_bytes(two);
    const auto third = sdk_test::wire(attitude_message(0.75f));
    server->send_bytes(std::vector<uint8_t>(third.begin(), third.begin() + 7));
    auto messages = pump(port, 100ms);
    EXPECT_EQ(messages.size(), 2u);
    server->send_bytes(std::vector<uint8_t>(third.begin() + 7, third.end()));
    const auto rest = pump(port, 1000ms, 1);
    messages.insert(messages.end(), rest.begin(), rest.end());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_FLOAT_EQ(mavlink_msg_attitude_get_roll(&messages[2]), 0.75f);

    const mavlink_message_t reply = attitude_message(1);
    EXPECT_EQ(port.write_message(reply), static_cast<int>(sdk_test::wire(reply).size()));
    EXPECT_EQ(server->drain(200ms), sdk_test::wire(reply));

    // The server goes away for a while: refusals, then it listens again on the same port.
    server.reset();
    pump(port, 1500ms);
    EXPECT_FALSE(port.is_connected());
    EXPECT_EQ(port.write_message(reply), -1);
    server = std::make_unique<Listener>(port_number);
    // The next attempt comes within the longest pause, 5 s.
    for (int i = 0; i < 70 && !port.is_connected(); ++i) {
        pump(port, 100ms);
    }
    ASSERT_TRUE(server->accept_client(100ms));
    EXPECT_TRUE(port.is_connected());
    server->send_bytes(first);
    EXPECT_EQ(pump(port, 1000ms, 1).size(), 1u);
    port.stop();

    const std::string& lines = console.text();
    EXPECT_EQ(occurrences(lines, "is connected"), 1) << lines;
    EXPECT_EQ(occurrences(lines, " is down: "), 1) << lines;
    EXPECT_EQ(occurrences(lines, " is back"), 1) << lines;
}

TEST(TcpPortTest, RefusedConnectionsAreRetriedWithPausesNotInALoop) {
    TCPPort port("127.0.0.1", zk_test::freeLoopbackPort(SOCK_STREAM));
    port.start();
    Console console;
    int reads = 0;
    mavlink_message_t message;
    const auto end = std::chrono::steady_clock::now() + 1000ms;
    while (std::chrono::steady_clock::now() < end) {
        port.read_message(message);
        ++reads;
    }
    EXPECT_EQ(occurrences(console.text(), " is down: Connection refused"), 1) << console.text();
    // Each read waits for the next attempt: 0.2 s, 0.4 s, ... apart.
    EXPECT_LT(reads, 40);
    port.stop();
}

// Attempts at 0, 0.2, 0.6, 1.4 and 3 s, the next at 6.2 s: 5 in 4.5 s, about 22 without the
// doubling.
constexpr auto kAttemptWindow = 4500ms;
constexpr int kFewestAttempts = 4;
constexpr int kMostAttempts = 6;

TEST(TcpPortTest, TheRefusedPortIsTriedWithDoublingPauses) {
    int free_port;
    {
        Listener probe;
        free_port = probe.port();
    }
    g_watched_port = free_port;
    g_attempts = 0;
    TCPPort port("127.0.0.1", free_port);
    port.start();
    Console console;
    pump(port, kAttemptWindow);
    port.stop();
    g_watched_port = -1;
    EXPECT_GE(g_attempts, kFewestAttempts);
    EXPECT_LE(g_attempts, kMostAttempts);
}

// Only a frame shows the link works: a server that accepts and closes at once gets doubling
// pauses and no "back" line; after a frame the pause starts again at 0.2 s.
TEST(TcpPortTest, AServerThatAcceptsAndClosesIsNotBackUntilAFrameComes) {
    Listener server;
    TCPPort port("127.0.0.1", server.port());
    Console console;
    std::atomic<bool> closing{true};
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        while (closing) {
            if (server.accept_client(50ms)) {
                ++accepted;
                server.close_client();
            }
        }
    });
    port.start();
    pump(port, kAttemptWindow);
    closing = false;
    closer.join();
    EXPECT_GE(accepted, kFewestAttempts);
    EXPECT_LE(accepted, kMostAttempts);

    pump(port, 4500ms);
    ASSERT_TRUE(server.accept_client(0ms));
    server.send_bytes(sdk_test::wire(attitude_message(0.25f)));
    ASSERT_EQ(pump(port, 1000ms, 1).size(), 1u);
    server.close_client();
    pump(port, 700ms);
    EXPECT_TRUE(server.accept_client(0ms)) << "the pause did not start again at 0.2 s";
    port.stop();
    const std::string& lines = console.text();
    EXPECT_EQ(occurrences(lines, " is down: "), 2) << lines;
    EXPECT_EQ(occurrences(lines, "is connected"), 1) << lines;
    EXPECT_EQ(occurrences(lines, " is back"), 0) << lines;
}

// As an autopilot's server that resets the connection and listens again: back at once, well
// within the 5 s silence rule, and frames flow.
TEST(TcpPortTest, AServerThatResetsTheConnectionIsConnectedAgain) {
    auto server = std::make_unique<Listener>();
    const int port_number = server->port();
    TCPPort port("127.0.0.1", port_number);
    Console console;
    ASSERT_TRUE(start_connected(port, *server));
    server->send_bytes(sdk_test::wire(attitude_message(0.25f)));
    ASSERT_EQ(pump(port, 1000ms, 1).size(), 1u);

    server->reset_client();
    server.reset();
    server = std::make_unique<Listener>(port_number);
    pump(port, 1500ms);
    ASSERT_TRUE(server->accept_client(0ms)) << "not connected again";
    server->send_bytes(sdk_test::wire(attitude_message(0.5f)));
    const auto messages = pump(port, 1000ms, 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FLOAT_EQ(mavlink_msg_attitude_get_roll(&messages[0]), 0.5f);
    const mavlink_message_t reply = attitude_message(1);
    EXPECT_GT(port.write_message(reply), 0);
    EXPECT_EQ(server->drain(200ms), sdk_test::wire(reply));
    port.stop();
    const std::string& lines = console.text();
    EXPECT_EQ(occurrences(lines, " is down: Connection reset by peer"), 1) << lines;
    EXPECT_EQ(occurrences(lines, " is back"), 1) << lines;
}

TEST(TcpPortTest, AServerThatSaysNothingForFiveSecondsIsLeftAndConnectedAgain) {
    Listener server;
    TCPPort port("127.0.0.1", server.port());
    ASSERT_TRUE(start_connected(port, server));
    pump(port, 5800ms);
    EXPECT_TRUE(server.accept_client(500ms)) << "no second connection";
    port.stop();
}

TEST(TcpPortTest, AFullSendBufferDropsWholeFramesAndCountsThem) {
    Listener server;
    TCPPort port("127.0.0.1", server.port());
    ASSERT_TRUE(start_connected(port, server));

    // The server reads nothing until the sender has run into its full buffer.
    mavlink_file_transfer_protocol_t transfer{};
    memset(transfer.payload, 0x5A, sizeof(transfer.payload));
    const mavlink_message_t big =
        sdk_test::make(transfer, mavlink_msg_file_transfer_protocol_encode_chan);
    int written = 0;
    int attempts = 0;
    while (port.dropped_frames() < 100 && attempts < 400000) {
        ++attempts;
        if (port.write_message(big) > 0) {
            ++written;
        }
    }
    ASSERT_GE(port.dropped_frames(), 100u);
    EXPECT_EQ(static_cast<uint64_t>(attempts - written), port.dropped_frames());

    // Once the server reads again, the frames it gets are whole, in order and all there.
    std::vector<uint8_t> bytes;
    std::thread reader([&] { bytes = server.drain(1000ms); });
    std::this_thread::sleep_for(200ms);
    // A frame taken in part when the buffer filled goes out in full with the next one.
    while (port.write_message(big) < 0) {
        std::this_thread::sleep_for(10ms);
    }
    ++written;
    reader.join();
    mavlink_message_t buffer{};
    mavlink_status_t status{};
    mavlink_message_t message;
    int frames = 0;
    for (uint8_t byte : bytes) {
        if (mavlinksdk::CMavlinkHelper::parseByte(buffer, status, byte, message)) {
            ++frames;
        }
    }
    EXPECT_EQ(frames, written);
    EXPECT_EQ(status.parse_error, 0);
    port.stop();
}

TEST(TcpPortTest, AFrameCutShortByALostConnectionIsCountedAsDropped) {
    Listener server;
    TCPPort port("127.0.0.1", server.port());
    ASSERT_TRUE(start_connected(port, server));
    const mavlink_message_t frame = attitude_message(0.25f);
    const std::vector<uint8_t> bytes = sdk_test::wire(frame);
    // Room for one frame and a half: the second is sent in part, the third finds no room.
    g_watched_port = server.port();
    g_send_room = static_cast<long>(bytes.size() + bytes.size() / 2);
    const int first = port.write_message(frame);
    const int second = port.write_message(frame);
    const int third = port.write_message(frame);
    g_send_room = -1;
    g_watched_port = -1;
    EXPECT_EQ(first, static_cast<int>(bytes.size()));
    EXPECT_EQ(second, static_cast<int>(bytes.size()));
    EXPECT_EQ(third, -1);
    EXPECT_EQ(port.dropped_frames(), 1u);

    server.reset_client();
    pump(port, 150ms);
    EXPECT_EQ(port.dropped_frames(), 2u);
    port.stop();
}

}  // namespace
