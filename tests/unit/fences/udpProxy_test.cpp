#include "udpProxy.h"

#include "loopback_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::comm {
namespace {

using namespace std::chrono_literals;

// A plain UDP socket on loopback playing the relay, or a stranger.
class CPeer {
public:
    CPeer() { m_socket = zk_test::openLoopbackUdp(0, m_port, 5); }
    ~CPeer() { close(m_socket); }

    int port() const { return m_port; }

    // The next datagram; its sender becomes where sendTo goes by default.
    std::string receive() {
        // Larger than the biggest IPv4 UDP payload, 65507 bytes, so recvfrom cannot cut a datagram
        // short.
        std::vector<char> buffer(70000);
        socklen_t length = sizeof(m_last_source);
        const ssize_t received = recvfrom(m_socket, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&m_last_source), &length);
        // A failed receive gives an empty string, so the caller's comparison fails instead of a
        // string being built from a length of -1.
        return received < 0 ? std::string() : std::string(buffer.data(), received);
    }

    void sendTo(const sockaddr_in& target, const std::string& bytes) {
        sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof(target));
    }

    const sockaddr_in& lastSource() const { return m_last_source; }

private:
    int m_socket = -1;
    int m_port = 0;
    sockaddr_in m_last_source{};
};

class CRecorder : public CCallBack_UdpProxy {
public:
    void OnMessageReceived(CUDPProxy& /*proxy*/, const uint8_t* bytes,
                           std::size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.emplace_back(reinterpret_cast<const char*>(bytes), length);
        // Reads one byte past the payload, so the proxy must own that byte and set it to zero. One
        // missing terminator keeps the flag false for good.
        m_terminated = m_terminated && bytes[length] == 0;
        m_arrived.notify_all();
    }

    // The datagrams once `count` have arrived, or what came within 5 s.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also counts datagrams that arrived before the call. On timeout the short
        // list is returned and the caller's size check reports it.
        m_arrived.wait_for(lock, 5s, [&] { return m_received.size() >= count; });
        return m_received;
    }

    bool allTerminated() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_terminated;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_received;
    bool m_terminated = true;
};

void send(CUDPProxy& proxy, const std::string& bytes) {
    proxy.queue(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    proxy.flush();
}

TEST(UDPProxy, RelaysBothWaysAndHearsOnlyTheRelay) {
    CPeer relay;
    CPeer stranger;
    CRecorder recorder;
    CUDPProxy proxy;
    proxy.setCallback(&recorder);
    ASSERT_TRUE(proxy.init("localhost", relay.port(), "0.0.0.0", 0));
    ASSERT_TRUE(proxy.start());

    send(proxy, "frame from the autopilot");
    EXPECT_EQ(relay.receive(), "frame from the autopilot");
    // Local port 0 lets the system pick the port, so the source of the first frame is how the test
    // learns where to answer.
    const sockaddr_in proxy_address = relay.lastSource();

    // Goes out before the relay's answers: if the proxy passed it on, it would be received[0] and
    // the check for "one" would fail.
    stranger.sendTo(proxy_address, "stranger");
    const std::string large(CUDPProxy::MAX_DATAGRAM, 'x');
    relay.sendTo(proxy_address, "one");
    relay.sendTo(proxy_address, large);
    const std::vector<std::string> received = recorder.waitFor(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "one");
    EXPECT_EQ(received[1], large);
    EXPECT_TRUE(recorder.allTerminated());

    proxy.stop();
    send(proxy, "after stop");  // no socket: nothing, and no crash
    proxy.stop();
}

TEST(UDPProxy, StartTwiceIsRefusedAndARestartWorks) {
    CPeer relay;
    CUDPProxy proxy;
    ASSERT_TRUE(proxy.init("127.0.0.1", relay.port(), "127.0.0.1", 0));
    ASSERT_TRUE(proxy.start());
    EXPECT_FALSE(proxy.start());
    proxy.stop();

    CRecorder recorder;
    proxy.setCallback(&recorder);
    ASSERT_TRUE(proxy.init("127.0.0.1", relay.port(), "127.0.0.1", 0));
    ASSERT_TRUE(proxy.start());
    send(proxy, "again");
    EXPECT_EQ(relay.receive(), "again");
    relay.sendTo(relay.lastSource(), "back");
    EXPECT_EQ(recorder.waitFor(1), std::vector<std::string>{"back"});
}

TEST(UDPProxy, InitFailuresStillLetStartAndStopRun) {
    struct Case {
        const char* what;
        std::string host;
        int port;
        std::string local_address;
        int local_port;
    };
    const std::vector<Case> cases = {
        {"host that does not resolve", "no-such-relay.invalid", 14550, "0.0.0.0", 0},
        {"remote port out of range", "127.0.0.1", 70000, "0.0.0.0", 0},
        {"local address not an address", "127.0.0.1", 14550, "nowhere", 0},
        {"local address not on this host", "127.0.0.1", 14550, "192.0.2.1", 0},
    };
    for (const auto& c : cases) {
        CUDPProxy proxy;
        EXPECT_FALSE(proxy.init(c.host, c.port, c.local_address, c.local_port)) << c.what;
        // The controller starts the receiver regardless; it must neither spin nor hang.
        EXPECT_TRUE(proxy.start()) << c.what;
        send(proxy, "lost");
        proxy.stop();
    }
}

TEST(UDPProxy, ReCreatingWhileAnotherThreadSends) {
    CPeer relay;
    CUDPProxy proxy;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            send(proxy, "telemetry");
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(proxy.init("127.0.0.1", relay.port(), "127.0.0.1", 0));
        ASSERT_TRUE(proxy.start());
        proxy.stop();
    }
    // Must come before join, since the sender loops until it sees the flag.
    done = true;
    sender.join();
}

}  // namespace
}  // namespace kovra::comm
