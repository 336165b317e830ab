#include "endpoints/mavlink_tcp_station.h"

#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kovra::fcb {
namespace {

using Clock = CTcpStation::Clock;
using namespace std::chrono_literals;

// A connected pair on loopback: `peer` is the ground station's end, whose receive buffer is
// small so that it fills at once when the station does not read.
struct TcpPair {
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listen(listener, 1);
        peer = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        accepted = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair() {
        if (peer >= 0) {
            close(peer);
        }
    }
    int peer = -1;
    int accepted = -1;
};

// An ATTITUDE frame whose time carries `counter`.
std::vector<uint8_t> frameBytes(uint32_t counter) {
    mavlink_message_t frame{};
    mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_0, &frame, counter, 0.1f, 0.2f, 0.3f, 0.4f,
                                   0.5f, 0.6f);
    return zk_test::wireBytes(frame);
}

// The counters of the frames the peer reads, whole and in order, until `count` or 5 s; the test
// fails on a torn frame.
std::vector<uint32_t> readCounters(TcpPair& pair, CTcpStation& station, std::size_t count) {
    std::vector<uint32_t> arrived;
    mavlink_message_t buffer{};
    mavlink_status_t status{};
    uint8_t bytes[4096];
    const auto end = Clock::now() + 5s;
    while (arrived.size() < count && Clock::now() < end) {
        station.flush(Clock::now());
        const ssize_t length = recv(pair.peer, bytes, sizeof(bytes), MSG_DONTWAIT);
        for (ssize_t i = 0; i < length; ++i) {
            mavlink_message_t frame;
            mavlink_status_t frame_status;
            if (mavlink_frame_char_buffer(&buffer, &status, bytes[i], &frame, &frame_status) ==
                MAVLINK_FRAMING_OK) {
                arrived.push_back(mavlink_msg_attitude_get_time_boot_ms(&frame));
            }
        }
        if (length <= 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(status.parse_error, 0);
    return arrived;
}

TEST(TcpStation, AStationThatDoesNotReadLosesWholeFramesAndNeverGetsATornOne) {
    TcpPair pair;
    const sockaddr_in peer{};
    CTcpStation station(pair.accepted, 1, peer, Clock::now(), CTcpStation::kMinSendBuffer);
    std::vector<uint32_t> taken;
    int dropped = 0;
    const auto start = Clock::now();
    for (uint32_t counter = 0; counter < 200000 && dropped < 50; ++counter) {
        const std::vector<uint8_t> bytes = frameBytes(counter);
        if (station.send(bytes.data(), bytes.size(), Clock::now())) {
            taken.push_back(counter);
        } else {
            ++dropped;
        }
    }
    // Sending never waited for the station.
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_EQ(dropped, 50);
    ASSERT_GT(taken.size(), 0u);

    // The station reads again: every frame taken arrives whole and in order, nothing else.
    const std::vector<uint32_t> arrived = readCounters(pair, station, taken.size());
    EXPECT_EQ(arrived, taken);
    EXPECT_FALSE(station.hasPending());
}

// At 921,600 baud the autopilot sends 92,160 bytes a second, here in the two-frame writes of a
// read of the line.
TEST(TcpStation, AStationTwoSecondsBehindAFullRateSerialLinkLosesNothingAndIsBoundedBeyond) {
    constexpr uint32_t kLinkBytesPerSecond = 921600 / 10;
    TcpPair pair;
    CTcpStation station(pair.accepted, 1, sockaddr_in{}, Clock::now(),
                        CTcpStation::sendBufferFor(kLinkBytesPerSecond));
    std::vector<uint32_t> taken;
    std::size_t bytes_taken = 0;
    std::size_t dropped = 0;
    uint32_t counter = 0;
    while (bytes_taken < 2 * kLinkBytesPerSecond && dropped == 0) {
        const std::vector<uint8_t> first = frameBytes(counter);
        const std::vector<uint8_t> second = frameBytes(counter + 1);
        const iovec frames[] = {{const_cast<uint8_t*>(first.data()), first.size()},
                                {const_cast<uint8_t*>(second.data()), second.size()}};
        dropped = station.send(frames, 2, Clock::now());
        for (uint32_t one = counter; one < counter + 2 - dropped; ++one) {
            taken.push_back(one);
        }
        bytes_taken += first.size() + second.size();
        counter += 2;
    }
    EXPECT_EQ(dropped, 0u) << "after " << bytes_taken << " bytes";
    // Far behind, it loses frames: what it holds is bounded.
    const std::vector<uint8_t> bytes = frameBytes(counter);
    std::size_t more = 0;
    while (more < 8 * kLinkBytesPerSecond &&
           station.send(bytes.data(), bytes.size(), Clock::now())) {
        more += bytes.size();
        taken.push_back(counter);
    }
    EXPECT_LT(more, 8 * kLinkBytesPerSecond);

    EXPECT_EQ(readCounters(pair, station, taken.size()), taken);
}

TEST(TcpStation, IsSilentOnlyWhenItNeitherSpeaksNorTakesWhatWaits) {
    TcpPair pair;
    const auto start = Clock::now();
    CTcpStation station(pair.accepted, 1, sockaddr_in{}, start, CTcpStation::kMinSendBuffer);
    // Nothing to send: a listening station is never taken for gone.
    EXPECT_FALSE(station.silent(start + 60s, 10s));
    std::vector<uint8_t> bytes = frameBytes(0);
    while (station.send(bytes.data(), bytes.size(), start + 1s)) {
    }
    EXPECT_FALSE(station.silent(start + 10s, 10s));
    EXPECT_TRUE(station.silent(start + 11s, 10s));

    // A frame from the station: it is alive, and it is read.
    mavlink_message_t heartbeat{};
    mavlink_msg_heartbeat_pack_chan(250, 190, MAVLINK_COMM_0, &heartbeat, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
    const std::vector<uint8_t> wire = zk_test::wireBytes(heartbeat);
    ASSERT_EQ(::send(pair.peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    std::vector<mavlink_message_t> frames;
    for (int i = 0; i < 100 && frames.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        station.receive(frames, start + 11s);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sysid, 250);
    EXPECT_FALSE(station.silent(start + 20s, 10s));
    EXPECT_FALSE(station.ended());

    close(pair.peer);
    pair.peer = -1;
    for (int i = 0; i < 100 && !station.ended(); ++i) {
        std::this_thread::sleep_for(5ms);
        station.receive(frames, start + 12s);
    }
    EXPECT_TRUE(station.ended());
}

}  // namespace
}  // namespace kovra::fcb
