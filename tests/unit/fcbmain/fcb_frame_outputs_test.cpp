// The controller serialises each autopilot frame once and hands the bytes to the flight log,
// the local stations and the relay: each of them puts out exactly what
// mavlink_msg_to_send_buffer makes of the frame, MAVLink 1, truncated and signed frames alike.

#include "fcb_main.h"

#include "common/test_folder.h"
#include "endpoints/mavlink_endpoints.h"
#include "fcbmain_fixture.h"
#include "flight_log/mavlink_flight_log.h"
#include "loopback_udp.h"
#include "wire_bytes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fcbmain_test {
namespace {

using Bytes = std::vector<uint8_t>;
using kovra::fcb::CMavlinkEndpoints;
using kovra::fcb::CMavlinkFlightLog;
using kovra::fcb::ENDPOINT_SETTINGS;
using kovra::fcb::ENDPOINT_TYPE;

// A UDP socket on loopback; the relay learns the proxy's address from what it receives.
class Datagrams {
public:
    Datagrams() { m_socket = zk_test::openLoopbackUdp(0, m_port, 1); }
    ~Datagrams() { close(m_socket); }
    // A copy would close the same descriptor a second time.
    Datagrams(const Datagrams&) = delete;
    Datagrams& operator=(const Datagrams&) = delete;

    int port() const { return m_port; }
    // Where the last datagram came from.
    int from() const { return ntohs(m_from.sin_port); }
    // The next datagram, empty after a second without one.
    Bytes next() {
        uint8_t buffer[2048];
        // recvfrom overwrites the length, so it is set anew for each call. On a timeout the result
        // is -1, which turns into empty Bytes.
        socklen_t length = sizeof(m_from);
        const ssize_t received = recvfrom(m_socket, buffer, sizeof(buffer), 0,
                                          reinterpret_cast<sockaddr*>(&m_from), &length);
        return received > 0 ? Bytes(buffer, buffer + received) : Bytes{};
    }
    void drain() {
        uint8_t buffer[2048];
        // Without waiting, recv returns -1 once the queue is empty. This drops what has already
        // arrived, not what is still on its way.
        while (recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    }
    void sendTo(int port, const Bytes& bytes) const {
        const sockaddr_in to = zk_test::loopbackAddress(port);
        sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    }

private:
    int m_socket = -1;
    int m_port = 0;
    sockaddr_in m_from{};
};

// A TCP station: everything it has received.
class Stream {
public:
    // Connects at once, so the server must already be listening on `port`.
    explicit Stream(int port) {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in to = zk_test::loopbackAddress(port);
        connect(m_socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    ~Stream() { close(m_socket); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // What arrived within `wait`.
    Bytes read(std::chrono::milliseconds wait) {
        // Uses up the whole wait even after bytes came in, since a TCP stream does not show where
        // the last frame ends.
        const auto end = std::chrono::steady_clock::now() + wait;
        uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t length = recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (length > 0) {
                m_bytes.insert(m_bytes.end(), buffer, buffer + length);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return m_bytes;
    }

private:
    int m_socket = -1;
    // Grows over the whole connection: read() returns everything so far, and a caller wanting the
    // new part must remember the earlier size.
    Bytes m_bytes;
};

// Packed on channel 2, whose sequence counter and flags are separate from those of channel 3 used
// for the autopilot's frames.
mavlink_message_t heartbeatFrom(uint8_t system) {
    mavlink_message_t frame;
    mavlink_msg_heartbeat_pack_chan(system, 190, MAVLINK_COMM_2, &frame, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
    return frame;
}

// The frames the autopilot might send: MAVLink 1, MAVLink 2 with its payload's zeros cut off,
// and a signed one.
std::vector<mavlink_message_t> autopilotFrames() {
    std::vector<mavlink_message_t> frames(3);
    mavlink_status_t* v1 = mavlink_get_channel_status(MAVLINK_COMM_3);
    // The flag belongs to the library's global channel state. It must be cleared after the first
    // frame, or the next two would be MAVLink 1 as well.
    v1->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_3, &frames[0], 1000, 0.1f, 0.2f, 0.3f, 0.4f,
                                   0.5f, 0.6f);
    v1->flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    // Only the time and the roll are non-zero, so the payload shrinks from 28 bytes to 4 + 4 = 8.
    mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_3, &frames[1], 2000, 0.1f, 0, 0, 0, 0, 0);
    mavlink_msg_global_position_int_pack_chan(1, 1, MAVLINK_COMM_3, &frames[2], 3000, 1, 2, 3, 4, 5,
                                              6, 7, 8);
    // Set after packing, so the frame is marked as signed without the library signing it. The
    // signature is filled with 0xA0 to 0xAC, distinct bytes that make a lost or shifted one show
    // up in the comparison.
    frames[2].incompat_flags |= MAVLINK_IFLAG_SIGNED;
    for (uint8_t i = 0; i < MAVLINK_SIGNATURE_BLOCK_LEN; ++i) {
        frames[2].signature[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return frames;
}

// Frames of a flight log file, their time stamps left out.
std::vector<Bytes> logFrames(const std::string& folder) {
    std::vector<Bytes> frames;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".tlog") {
            continue;
        }
        const std::string bytes = TestFolder::read(entry.path());
        std::size_t at = 0;
        // A record is an 8-byte time stamp and a frame; 11 bytes guarantee the three frame bytes
        // read below.
        while (at + 11 <= bytes.size()) {
            const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data() + at + 8);
            // Header and checksum take 6 + 2 bytes in MAVLink 1 and 10 + 2 in MAVLink 2, where bit
            // 0 of the third byte adds a 13-byte signature. The three test frames give 8 + 28 =
            // 36, 12 + 8 = 20 and 12 + 27 + 13 = 52.
            const std::size_t length = frame[0] == MAVLINK_STX_MAVLINK1
                                           ? 8u + frame[1]
                                           : 12u + frame[1] + ((frame[2] & 1) != 0 ? 13u : 0u);
            // A frame cut off by the end of the file is kept short, so it fails the comparison and
            // is not read past the buffer.
            frames.emplace_back(frame, frame + std::min(length, bytes.size() - at - 8));
            at += 8 + length;
        }
    }
    return frames;
}

using FrameOutputsTest = FCBMainTest;

TEST_F(FrameOutputsTest, TheLogTheStationsAndTheRelayPutOutEachFrameAsTheLibrarySerialisesIt) {
    const std::vector<mavlink_message_t> frames = autopilotFrames();
    ASSERT_EQ(frames[0].magic, MAVLINK_STX_MAVLINK1);
    ASSERT_LT(frames[1].len, MAVLINK_MSG_ID_ATTITUDE_LEN);
    std::vector<Bytes> expected;
    for (const mavlink_message_t& frame : frames) {
        expected.push_back(zk_test::wireBytes(frame));
    }

    TestFCBMain controller;
    Datagrams relay;
    controller.updateUDPProxy(true, "127.0.0.1", relay.port(), "203.0.113.5", 14550);

    const int udp_port = zk_test::freeLoopbackPort(SOCK_DGRAM);
    const int tcp_port = zk_test::freeLoopbackPort(SOCK_STREAM);
    ENDPOINT_SETTINGS udp;
    udp.name = "udp";
    udp.ip = "127.0.0.1";
    udp.port = static_cast<uint16_t>(udp_port);
    ENDPOINT_SETTINGS tcp = udp;
    tcp.name = "tcp";
    tcp.type = ENDPOINT_TYPE::TCP_SERVER;
    tcp.port = static_cast<uint16_t>(tcp_port);
    CMavlinkEndpoints& endpoints = CMavlinkEndpoints::getInstance();
    endpoints.start({udp, tcp}, nullptr, [](const mavlink_message_t&) {});
    Datagrams udp_station;
    // UDP has no connection, so the station has to send something before the endpoint can know
    // where to reach it.
    udp_station.sendTo(udp_port, zk_test::wireBytes(heartbeatFrom(250)));
    Stream tcp_station(tcp_port);
    // Until both stations are served.
    const mavlink_message_t probe = heartbeatFrom(1);
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        controller.OnMessageReceived(probe);
        controller.OnReadDone();
        // The TCP station is read only in a round where the UDP one got something; otherwise the
        // next round sends another probe.
        served = !udp_station.next().empty() &&
                 !tcp_station.read(std::chrono::milliseconds(100)).empty();
    }
    ASSERT_TRUE(served);
    // The relay carries more than heartbeats once its ground station has spoken.
    ASSERT_FALSE(relay.next().empty());
    // from() is known only because relay.next() has just read a datagram. System id 255 lets
    // heard() recognise this heartbeat among the frames written to the autopilot.
    relay.sendTo(relay.from(), zk_test::wireBytes(heartbeatFrom(255)));
    const auto heard = [&] {
        for (const mavlink_message_t& sent : m_port.written()) {
            if (sent.sysid == 255) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 200 && !heard(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(heard());
    // Removes leftover probes, so that the next datagrams read are the test frames.
    udp_station.drain();
    relay.drain();
    // The stream cannot be drained, so its size now marks where the test frames begin.
    const std::size_t tcp_before = tcp_station.read(std::chrono::milliseconds(200)).size();

    TestFolder folder;
    CMavlinkFlightLog& log = CMavlinkFlightLog::getInstance();
    // Started after the probes, which therefore do not appear in the file.
    log.start({folder.dir(), 64ULL << 20, 0});
    // Two reads of the link: two frames, then one.
    controller.OnMessageReceived(frames[0]);
    controller.OnMessageReceived(frames[1]);
    controller.OnReadDone();
    controller.OnMessageReceived(frames[2]);
    controller.OnReadDone();
    // Stopped before the file is read, so that the log is finished by then.
    log.stop();

    std::vector<Bytes> at_udp;
    std::vector<Bytes> at_relay;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // One datagram is taken per frame: two frames joined in one datagram would fail the
        // comparison, even though they came in the same read.
        at_udp.push_back(udp_station.next());
        at_relay.push_back(relay.next());
    }
    EXPECT_EQ(at_udp, expected);
    EXPECT_EQ(at_relay, expected);
    // TCP keeps no frame boundaries, so the expected frames are joined into one run of bytes.
    Bytes stream;
    for (const Bytes& frame : expected) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const Bytes at_tcp = tcp_station.read(std::chrono::milliseconds(300));
    EXPECT_EQ(Bytes(at_tcp.begin() + static_cast<std::ptrdiff_t>(tcp_before), at_tcp.end()),
              stream);
    EXPECT_EQ(logFrames(folder.dir()), expected);
    // The endpoints are a singleton that outlives this test.
    endpoints.stop();
}

}  // namespace
}  // namespace fcbmain_test
