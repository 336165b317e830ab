#include "endpoints/mavlink_endpoint.h"

#include "loopback_udp.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kovra::fcb {
namespace {

using namespace std::chrono_literals;

mavlink_message_t heartbeatFrom(uint8_t system) {
    mavlink_message_t frame{};
    mavlink_msg_heartbeat_pack_chan(system, 190, MAVLINK_COMM_0, &frame, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
    return frame;
}

// A ground station on loopback: UDP towards the endpoint's port, or TCP connected to it.
class GroundStation {
public:
    GroundStation(ENDPOINT_TYPE type, uint16_t port) {
        const sockaddr_in to = zk_test::loopbackAddress(port);
        if (type == ENDPOINT_TYPE::TCP_SERVER) {
            m_socket = socket(AF_INET, SOCK_STREAM, 0);
            connect(m_socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        } else {
            int bound = 0;
            m_socket = zk_test::openLoopbackUdp(0, bound);
            connect(m_socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        sockaddr_in own{};
        socklen_t length = sizeof(own);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&own), &length);
        m_address = "127.0.0.1:" + std::to_string(ntohs(own.sin_port));
    }
    ~GroundStation() { close(m_socket); }
    GroundStation(const GroundStation&) = delete;
    GroundStation& operator=(const GroundStation&) = delete;

    void send(const mavlink_message_t& frame) {
        const std::vector<uint8_t> bytes = zk_test::wireBytes(frame);
        ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Bytes came within `time` (a closed connection brings none).
    bool hears(std::chrono::milliseconds time) {
        pollfd fd{m_socket, POLLIN, 0};
        uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
        return poll(&fd, 1, static_cast<int>(time.count())) == 1 &&
               recv(m_socket, bytes, sizeof(bytes), MSG_DONTWAIT) > 0;
    }
    // "address:port", as the endpoint's lines name the station.
    const std::string& address() const { return m_address; }

private:
    int m_socket = -1;
    std::string m_address;
};

// One round of the endpoints' thread at `now`: what the endpoint's descriptors are ready for
// is handled, and every frame received is admitted; the frames that count for a station and
// the lines said are appended.
void step(CMavlinkEndpoint& endpoint, EndpointClock::time_point now,
          std::vector<mavlink_message_t>& frames, std::vector<std::string>& lines) {
    std::vector<pollfd> fds;
    endpoint.pollSet(fds);
    poll(fds.data(), fds.size(), 10);
    std::vector<STATION_FRAME> received;
    std::vector<STATION_ID> gone;
    endpoint.handle(fds.data(), fds.size(), now, received, gone);
    for (const STATION_FRAME& one : received) {
        if (endpoint.accepted(one, now) != 0) {
            frames.push_back(one.frame);
        }
    }
    std::vector<ENDPOINT_LINE> said;
    endpoint.takeLines(said);
    for (const ENDPOINT_LINE& line : said) {
        lines.push_back(line.text);
    }
}

bool fromSystem(const std::vector<mavlink_message_t>& frames, uint8_t system) {
    return std::any_of(frames.begin(), frames.end(),
                       [system](const mavlink_message_t& frame) { return frame.sysid == system; });
}

// The first line that names `address`, or "".
std::string lineAbout(const std::vector<std::string>& lines, const std::string& address) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(address + " ") != std::string::npos ||
               line.find(address + ",") != std::string::npos;
    });
    return found != lines.end() ? *found : "";
}

struct Kind {
    const char* name;
    ENDPOINT_TYPE type;
    int socket_type;
};

void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

// The unsigned servers, whose stations are made as they are heard (UDP) or connect (TCP); a
// signing server's limit is tested with the endpoints.
class StationLimit : public ::testing::TestWithParam<Kind> {};

TEST_P(StationLimit, TheStationAfterTheLastThatFitsGetsNothingAndTheLineSaysSo) {
    const Kind kind = GetParam();
    const uint16_t port = static_cast<uint16_t>(zk_test::freeLoopbackPort(kind.socket_type));
    auto endpoint =
        CMavlinkEndpoint::make({kind.name, kind.type, "127.0.0.1", port, false}, nullptr);
    std::string error;
    ASSERT_TRUE(endpoint->open(error)) << error;
    const EndpointClock::time_point start = EndpointClock::now();
    std::vector<mavlink_message_t> frames;
    std::vector<std::string> lines;

    // One at a time, so that each is a station before the next comes.
    std::vector<std::unique_ptr<GroundStation>> served;
    for (std::size_t i = 0; i < CMavlinkEndpoint::kMaxStations; ++i) {
        const uint8_t system = static_cast<uint8_t>(100 + i);
        served.push_back(std::make_unique<GroundStation>(kind.type, port));
        served.back()->send(heartbeatFrom(system));
        for (int round = 0; round < 200 && !fromSystem(frames, system); ++round) {
            step(*endpoint, start, frames, lines);
        }
        ASSERT_TRUE(fromSystem(frames, system)) << "station " << i + 1;
    }

    // Though 32 station lines this minute are past the limit of TCP station lines, the first
    // station turned away is said.
    const EndpointClock::time_point later = start + 1s;
    GroundStation last(kind.type, port);
    last.send(heartbeatFrom(200));
    for (int round = 0; round < 200 && lineAbout(lines, last.address()).empty(); ++round) {
        step(*endpoint, later, frames, lines);
    }
    EXPECT_NE(
        lineAbout(lines, last.address())
            .find(std::to_string(CMavlinkEndpoint::kMaxStations) + " stations are served already"),
        std::string::npos)
        << "lines: " << ::testing::PrintToString(lines);
    // Time for its heartbeat to come through, were it a station.
    for (int round = 0; round < 20; ++round) {
        step(*endpoint, later, frames, lines);
    }
    EXPECT_FALSE(fromSystem(frames, 200));

    const std::vector<uint8_t> telemetry = zk_test::wireBytes(heartbeatFrom(1));
    FRAME_BATCH batch;
    batch.add(telemetry.data(), telemetry.size());
    endpoint->sendToAll(batch);
    for (std::size_t i = 0; i < served.size(); ++i) {
        EXPECT_TRUE(served[i]->hears(1s)) << "station " << i + 1;
    }
    EXPECT_FALSE(last.hears(300ms));
}

INSTANTIATE_TEST_SUITE_P(UnsignedServers, StationLimit,
                         ::testing::Values(Kind{"udp", ENDPOINT_TYPE::UDP_SERVER, SOCK_DGRAM},
                                           Kind{"tcp", ENDPOINT_TYPE::TCP_SERVER, SOCK_STREAM}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kovra::fcb
