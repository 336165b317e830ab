/*
 * Runs CMavlinkEndpoints over real loopback sockets, with a Station as each ground station and an
 * AutopilotSink in the autopilot's place. Frames travel both ways: a station's frame is awaited in
 * the sink, and fromAutopilot pushes one out to the stations. Tests compare whole frames byte for
 * byte, and an empty result after a second's wait stands for "nothing came". Because the sink
 * keeps order, a refused frame is often proved by the next good one arriving first. The sink is
 * declared before the endpoints in each test, so it outlives the threads that call it.
 */
#include "endpoints/mavlink_endpoints.h"

#include "loopback_udp.h"
#include "mavlink_signing.h"
#include "received_frame.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace kovra::fcb {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const auto wire = zk_test::wireBytes;

// Packing takes the next sequence number of MAVLINK_COMM_0, so two calls with the same system give
// different bytes. A test that compares a frame must keep it rather than pack it again.
mavlink_message_t heartbeatFrom(uint8_t system) {
    mavlink_message_t frame{};
    mavlink_msg_heartbeat_pack_chan(system, 190, MAVLINK_COMM_0, &frame, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, MAV_STATE_ACTIVE);
    return frame;
}

// The autopilot's frame as its reading thread hands it over, then the end of that read.
void fromAutopilot(CMavlinkEndpoints& endpoints, const mavlink_message_t& frame) {
    const Bytes bytes = wire(frame);
    endpoints.fromAutopilot(bytes.data(), bytes.size());
    endpoints.sendFromAutopilot();
}

// The target component is fixed at 1, so commandTo(250, 1) is a command from system 250 to 1:1,
// the ids that radioStatusFrom(1, 1) claims as its source.
mavlink_message_t commandTo(uint8_t from, uint8_t system) {
    mavlink_message_t frame{};
    mavlink_msg_command_long_pack_chan(from, 190, MAVLINK_COMM_0, &frame, system, 1,
                                       MAV_CMD_REQUEST_MESSAGE, 0, 148, 0, 0, 0, 0, 0, 0);
    return frame;
}

// A loopback port free for TCP and UDP both, from below the ephemeral range: a port the kernel
// handed out could go to another test's connection before the endpoint binds it.
uint16_t freePort() {
    for (int tries = 0; tries < 100; ++tries) {
        const int port = zk_test::freeLoopbackPort(SOCK_STREAM);
        int bound = 0;
        // The UDP socket is opened only to learn whether the same number is free there too, and
        // closed at once so that the endpoint can bind it. When the port differs, another is
        // tried; after 100 failures the result is 0.
        close(zk_test::openLoopbackUdp(port, bound));
        if (port > 0 && bound == port) {
            return static_cast<uint16_t>(port);
        }
    }
    return 0;
}

// What the endpoints hand to the autopilot.
class AutopilotSink {
public:
    // The function keeps a pointer to this sink and is called from outside the test's own thread,
    // hence the lock. The bytes are copied out, as the frame is only lent for the call.
    CMavlinkEndpoints::AUTOPILOT_SENDER sender() {
        return [this](const mavlink_message_t& frame) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_frames.push_back(wire(frame));
            m_changed.notify_all();
        };
    }
    // The next frame, empty after a second without one.
    Bytes next() {
        std::unique_lock<std::mutex> lock(m_lock);
        // Frames stay in the vector and m_taken moves past them, so one that arrived before this
        // call is returned at once and none is skipped.
        if (!m_changed.wait_for(lock, 1s, [this] { return m_taken < m_frames.size(); })) {
            return {};
        }
        return m_frames[m_taken++];
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Bytes> m_frames;
    std::size_t m_taken = 0;
};

// A ground station: one socket, UDP towards a port or TCP connected to it; one frame per read
// (the endpoints send each frame on its own).
class Station {
public:
    Station(bool tcp, uint16_t port) : m_to(zk_test::loopbackAddress(port)) {
        int bound = 0;
        if (tcp) {
            m_socket = socket(AF_INET, SOCK_STREAM, 0);
            connect(m_socket, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
            // With the timeout recv fails after a second instead of blocking, which is what lets
            // next() give up and closedWithin() look at its clock again.
            const timeval timeout{1, 0};
            setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        } else {
            m_socket = zk_test::openLoopbackUdp(0, bound, 1);
        }
    }
    ~Station() { close(m_socket); }

    void send(const mavlink_message_t& frame) {
        // One call serves both kinds: on a connected TCP socket Linux ignores the address given.
        const Bytes bytes = wire(frame);
        // A connection the endpoint closed fails the test rather than ending it by SIGPIPE.
        sendto(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
    }
    // The endpoint closed the connection within `time`.
    bool closedWithin(std::chrono::seconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        uint8_t byte = 0;
        while (std::chrono::steady_clock::now() < end) {
            // On TCP 0 means that the peer closed. A timeout gives -1 and goes round again, and
            // data still queued is read and dropped. The clock is looked at only between reads, so
            // the call can last up to a second longer than asked.
            if (recv(m_socket, &byte, 1, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    // The next whole frame's bytes, empty after a second without one.
    Bytes next() {
        mavlink_message_t frame;
        mavlink_status_t frame_status;
        for (;;) {
            // Bytes left from the last read are parsed before a new one is made. The parser's
            // state lives in the members, so a frame that TCP splits over two reads, or over two
            // calls, is still put together. Bytes that do not complete a valid frame are passed
            // over without a word.
            while (m_cursor < m_length) {
                if (mavlink_frame_char_buffer(&m_buffer, &m_status, m_bytes[m_cursor++], &frame,
                                              &frame_status) == MAVLINK_FRAMING_OK) {
                    return wire(frame);
                }
            }
            const ssize_t length = recv(m_socket, m_bytes, sizeof(m_bytes), 0);
            if (length <= 0) {
                return {};
            }
            m_cursor = 0;
            m_length = length;
        }
    }

private:
    const sockaddr_in m_to;
    int m_socket = -1;
    uint8_t m_bytes[65536];
    ssize_t m_cursor = 0;
    ssize_t m_length = 0;
    mavlink_message_t m_buffer{};
    mavlink_status_t m_status{};
};

ENDPOINT_SETTINGS endpoint(const char* name, ENDPOINT_TYPE type, uint16_t port,
                           bool require_signing = false) {
    return {name, type, "127.0.0.1", port, require_signing};
}

// One fixed key for the endpoint's check and for signedWith, so that both sides agree. It is
// static, and the reference stays good for the factory, which reads it later.
const mavlinksdk::SIGNING_KEY& testKey() {
    static const mavlinksdk::SIGNING_KEY key = [] {
        mavlinksdk::SIGNING_KEY filled{};
        filled.fill(7);
        return filled;
    }();
    return key;
}

// Each call of the factory builds a check from the key and the time of that call. The replay test
// uses another factory, which gives each check the same CSigningStreams.
CMavlinkEndpoints::CHECK_FACTORY testKeyCheck() {
    return [] {
        return std::make_unique<CProxySigningCheck>(testKey(),
                                                    mavlinksdk::CMavlinkSigning::clockTimestamp());
    };
}

// The frame comes by value, so the caller's own stays unsigned. A new signer is made per call with
// the current clock, which gives a frame signed later a later timestamp.
mavlink_message_t signedWith(const mavlinksdk::SIGNING_KEY& with, mavlink_message_t frame) {
    mavlinksdk::CMavlinkSigning(with, 1, false, mavlinksdk::CMavlinkSigning::clockTimestamp())
        .sign(frame);
    return frame;
}

mavlink_message_t attitudeFrame() {
    mavlink_message_t attitude{};
    mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_0, &attitude, 77, 0.1f, 0.2f, 0.3f, 0, 0, 0);
    return attitude;
}

// std::cout while a test runs: what is written, and, when held, a writer waits until released.
class ConsoleCapture : public std::streambuf {
public:
    ConsoleCapture() : m_saved(std::cout.rdbuf(this)) {}
    ~ConsoleCapture() override {
        // Releasing comes first: a writer held in xsputn would otherwise go on waiting on a buffer
        // that is being destroyed.
        release();
        std::cout.rdbuf(m_saved);
    }
    void hold() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = true;
    }
    void release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    // A writer waits in the hold, false after a second without one.
    bool writerHeld() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 1s, [this] { return m_waiting; });
    }
    std::size_t count(const std::string& part) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::size_t found = 0;
        // The search goes on one character after each hit and matches inside words too:
        // "connected" is also found in "disconnected".
        for (std::size_t at = m_text.find(part); at != std::string::npos;
             at = m_text.find(part, at + 1)) {
            ++found;
        }
        return found;
    }

protected:
    int overflow(int c) override {
        const char one = static_cast<char>(c);
        // No buffer area is set, so single characters arrive here and go through xsputn like
        // longer text; a hold therefore stops them as well. An end-of-file value writes nothing
        // and counts as success.
        return c == traits_type::eof() || xsputn(&one, 1) == 1 ? traits_type::not_eof(c) : c;
    }
    std::streamsize xsputn(const char* text, std::streamsize length) override {
        std::unique_lock<std::mutex> lock(m_lock);
        // The waiting flag is set and announced before the wait, so writerHeld() can see it. The
        // wait gives the lock up, which lets release() and count() run while the writer stands
        // here. The text is added only after the hold ends.
        m_waiting = m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
        m_waiting = false;
        m_text.append(text, static_cast<std::size_t>(length));
        return length;
    }

private:
    std::streambuf* const m_saved;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_waiting = false;
    std::string m_text;
};

TEST(MavlinkEndpoints, FramesReachTheAutopilotAndTheStationsTheyAreFor) {
    const uint16_t udp_port = freePort();
    const uint16_t tcp_port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start({endpoint("udp", ENDPOINT_TYPE::UDP_SERVER, udp_port),
                     endpoint("tcp", ENDPOINT_TYPE::TCP_SERVER, tcp_port)},
                    nullptr, autopilot.sender());
    Station a(false, udp_port);
    Station b(false, udp_port);

    const mavlink_message_t heartbeat_a = heartbeatFrom(250);
    const mavlink_message_t heartbeat_b = heartbeatFrom(251);
    const mavlink_message_t heartbeat_c = heartbeatFrom(252);
    const mavlink_message_t command_for_b = commandTo(250, 251);
    // Each is heard: its heartbeat reaches the autopilot byte for byte and every station heard
    // before it.
    a.send(heartbeat_a);
    // Waiting for the autopilot's copy before the next station sends fixes the order in which the
    // stations become known.
    EXPECT_EQ(autopilot.next(), wire(heartbeat_a));
    b.send(heartbeat_b);
    EXPECT_EQ(autopilot.next(), wire(heartbeat_b));
    EXPECT_EQ(a.next(), wire(heartbeat_b));
    Station c(true, tcp_port);
    c.send(heartbeat_c);
    EXPECT_EQ(autopilot.next(), wire(heartbeat_c));
    EXPECT_EQ(a.next(), wire(heartbeat_c));
    EXPECT_EQ(b.next(), wire(heartbeat_c));

    // A command for system 251 goes to b only (and to the autopilot, which gets everything).
    a.send(command_for_b);
    // This heartbeat is a marker that goes to every other station: c receiving it as its next
    // frame proves that the command before it did not go to c.
    a.send(heartbeat_a);
    EXPECT_EQ(autopilot.next(), wire(command_for_b));
    EXPECT_EQ(b.next(), wire(command_for_b));
    EXPECT_EQ(b.next(), wire(heartbeat_a));
    EXPECT_EQ(c.next(), wire(heartbeat_a));

    // The autopilot's frame to every station.
    mavlink_message_t attitude{};
    mavlink_msg_attitude_pack_chan(1, 1, MAVLINK_COMM_0, &attitude, 77, 0.1f, 0.2f, 0.3f, 0, 0, 0);
    fromAutopilot(endpoints, attitude);
    for (Station* station : {&a, &b, &c}) {
        // For a this is the next frame too, so neither its command nor its heartbeat came back to
        // it.
        EXPECT_EQ(station->next(), wire(attitude));
    }
    endpoints.stop();
    // After stop() a frame from the autopilot is still accepted from the caller but reaches no
    // station.
    fromAutopilot(endpoints, attitude);
    EXPECT_EQ(a.next(), Bytes{});
}

// A SETUP_SIGNING would re-key the autopilot and cut the module's own signed link: it is
// dropped however it comes.
TEST(MavlinkEndpoints, ASigningEndpointTakesOnlyFramesSignedWithTheKeyAndNeverASetupSigning) {
    mavlinksdk::SIGNING_KEY key{};
    key.fill(7);
    mavlinksdk::SIGNING_KEY other{};
    other.fill(8);
    const uint16_t signed_port = freePort();
    const uint16_t open_port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start(
        {endpoint("signed", ENDPOINT_TYPE::UDP_SERVER, signed_port, true),
         endpoint("open", ENDPOINT_TYPE::UDP_SERVER, open_port)},
        [&key] {
            return std::make_unique<CProxySigningCheck>(
                key, mavlinksdk::CMavlinkSigning::clockTimestamp());
        },
        autopilot.sender());
    Station station(false, signed_port);
    const auto signedWith = [](const mavlinksdk::SIGNING_KEY& with, mavlink_message_t frame) {
        mavlinksdk::CMavlinkSigning(with, 1, false, mavlinksdk::CMavlinkSigning::clockTimestamp())
            .sign(frame);
        return frame;
    };
    const mavlink_message_t command = commandTo(250, 1);
    // Three frames that must be dropped go first: unsigned, signed with another key, and a
    // SETUP_SIGNING signed with the right key. They come over one socket ahead of the good one, so
    // the good one arriving first at the autopilot shows that all three were refused.
    station.send(command);
    station.send(signedWith(other, command));
    mavlink_setup_signing_t setup_record{};
    setup_record.target_system = 1;
    setup_record.target_component = 1;
    mavlink_message_t setup{};
    mavlink_msg_setup_signing_encode_chan(250, 190, MAVLINK_COMM_0, &setup, &setup_record);
    station.send(signedWith(key, setup));
    const mavlink_message_t good = signedWith(key, command);
    station.send(good);
    EXPECT_EQ(autopilot.next(), wire(good));

    // The same unsigned command through an endpoint without signing.
    Station open(false, open_port);
    // Here the SETUP_SIGNING is unsigned and the endpoint asks for no signature, so only the kind
    // of message can be the reason for dropping it.
    open.send(setup);
    open.send(command);
    EXPECT_EQ(autopilot.next(), wire(command));
    EXPECT_EQ(autopilot.next(), Bytes{});
}

mavlink_message_t radioStatusFrom(uint8_t system, uint8_t component) {
    mavlink_message_t radio{};
    mavlink_msg_radio_status_pack_chan(system, component, MAVLINK_COMM_0, &radio, 100, 90, 50, 1, 2,
                                       0, 0);
    return radio;
}

// Radios cannot sign, so their reports pass unsigned, but only from a station a signed frame
// admitted: they make no station, keep none heard and teach no route.
TEST(MavlinkEndpoints, OnASigningEndpointUnsignedRadioReportsPassOnlyFromAnAdmittedStation) {
    for (const ENDPOINT_TYPE type : {ENDPOINT_TYPE::UDP_SERVER, ENDPOINT_TYPE::TCP_SERVER}) {
        const bool tcp = type == ENDPOINT_TYPE::TCP_SERVER;
        SCOPED_TRACE(tcp ? "tcp-server" : "udp-server");
        const uint16_t port = freePort();
        AutopilotSink autopilot;
        CMavlinkEndpoints endpoints;
        endpoints.start({endpoint("signed", type, port, true)}, testKeyCheck(), autopilot.sender());
        // Claims the ids the operator's commands are for.
        Station stranger(tcp, port);
        stranger.send(radioStatusFrom(1, 1));
        Station admitted(tcp, port);
        const mavlink_message_t signed_heartbeat = signedWith(testKey(), heartbeatFrom(251));
        admitted.send(signed_heartbeat);
        // The signed heartbeat coming first shows that the stranger's report was not passed on.
        // Over TCP the two connections may be read in either order, so the empty read further down
        // also covers a report that comes late.
        EXPECT_EQ(autopilot.next(), wire(signed_heartbeat));
        const mavlink_message_t radio = radioStatusFrom(1, 1);
        admitted.send(radio);
        EXPECT_EQ(autopilot.next(), wire(radio));

        Station operator_station(tcp, port);
        // The command is for 1:1, the source both radio reports named. Had either report taught a
        // route, its station would receive this command.
        const mavlink_message_t operator_command = signedWith(testKey(), commandTo(250, 1));
        operator_station.send(operator_command);
        EXPECT_EQ(autopilot.next(), wire(operator_command));
        EXPECT_EQ(autopilot.next(), Bytes{});
        // Neither the stranger nor the station whose radio claimed 1:1 gets the command.
        EXPECT_EQ(stranger.next(), Bytes{});
        EXPECT_EQ(admitted.next(), Bytes{});
    }
}

// A station's signed frame reaches the autopilot, and the autopilot's frames reach the station.
void expectServedOnceSigned(CMavlinkEndpoints& endpoints, AutopilotSink& autopilot,
                            Station& station) {
    // The station must be admitted before telemetry is sent to it, so the autopilot's copy is
    // awaited first. The sink and the station must hold no earlier frames, or the comparisons
    // would meet those instead.
    const mavlink_message_t good = signedWith(testKey(), heartbeatFrom(250));
    station.send(good);
    EXPECT_EQ(autopilot.next(), wire(good));
    const mavlink_message_t attitude = attitudeFrame();
    fromAutopilot(endpoints, attitude);
    EXPECT_EQ(station.next(), wire(attitude));
}

// Unsigned senders on a signing endpoint never take a station's room nor hear telemetry.
TEST(MavlinkEndpoints, OnASigningUdpEndpointOnlyASignedFrameMakesAStation) {
    const uint16_t port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start({endpoint("signed", ENDPOINT_TYPE::UDP_SERVER, port, true)}, testKeyCheck(),
                    autopilot.sender());
    std::vector<std::unique_ptr<Station>> strangers;
    // As many unsigned senders as the endpoint has room for stations, each sending both a
    // heartbeat and a radio report. If either took a place, none would be left for the operator.
    for (std::size_t i = 0; i < CMavlinkEndpoint::kMaxStations; ++i) {
        strangers.push_back(std::make_unique<Station>(false, port));
        strangers.back()->send(heartbeatFrom(200));
        strangers.back()->send(radioStatusFrom(200, 68));
    }
    Station operator_station(false, port);
    expectServedOnceSigned(endpoints, autopilot, operator_station);
    EXPECT_EQ(strangers.front()->next(), Bytes{});
}

TEST(MavlinkEndpoints, ASigningTcpEndpointSendsNothingBeforeASignedFrameAndClosesTheQuiet) {
    const uint16_t port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start({endpoint("signed", ENDPOINT_TYPE::TCP_SERVER, port, true)}, testKeyCheck(),
                    autopilot.sender());
    Station quiet(true, port);
    Station unsigned_station(true, port);
    Station operator_station(true, port);
    unsigned_station.send(heartbeatFrom(200));
    expectServedOnceSigned(endpoints, autopilot, operator_station);
    EXPECT_EQ(quiet.next(), Bytes{});
    EXPECT_EQ(unsigned_station.next(), Bytes{});
    // The allowance is the endpoint's own silence limit plus 3 s, cut to whole seconds. The
    // unsigned connection was opened right after the quiet one, so once that is closed a single
    // second more is enough.
    const auto within =
        std::chrono::duration_cast<std::chrono::seconds>(CMavlinkEndpoint::kStationSilence + 3s);
    EXPECT_TRUE(quiet.closedWithin(within));
    EXPECT_TRUE(unsigned_station.closedWithin(1s));
}

TEST(MavlinkEndpoints, OnASigningUdpEndpointUnsignedRadioReportsDoNotKeepAStation) {
    const uint16_t port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    ConsoleCapture console;
    endpoints.start({endpoint("signed", ENDPOINT_TYPE::UDP_SERVER, port, true)}, testKeyCheck(),
                    autopilot.sender());
    Station station(false, port);
    expectServedOnceSigned(endpoints, autopilot, station);
    const auto end = std::chrono::steady_clock::now() + CMavlinkEndpoint::kStationSilence + 2s;
    // A report every 200 ms is far more frequent than the silence limit, so a station that such
    // reports kept alive would never be forgotten. The loop ends at the console line or 2 s past
    // the limit, and the count then tells which it was.
    while (console.count("forgotten") == 0 && std::chrono::steady_clock::now() < end) {
        station.send(radioStatusFrom(250, 68));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(console.count("forgotten, silent for 10 s"), 1u);
}

// One record of signing streams for every way in: a frame taken at one endpoint (or at the
// relay, which shares the record too) is a replay at another.
TEST(MavlinkEndpoints, ASignedFrameTakenAtOneEndpointIsAReplayAtAnother) {
    const uint16_t udp_port = freePort();
    const uint16_t tcp_port = freePort();
    const auto streams =
        std::make_shared<CSigningStreams>(testKey(), mavlinksdk::CMavlinkSigning::clockTimestamp());
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start(
        {endpoint("udp", ENDPOINT_TYPE::UDP_SERVER, udp_port, true),
         endpoint("tcp", ENDPOINT_TYPE::TCP_SERVER, tcp_port, true)},
        [streams] { return std::make_unique<CProxySigningCheck>(streams); }, autopilot.sender());
    CProxySigningCheck relay(streams);
    Station udp(false, udp_port);
    Station tcp(true, tcp_port);
    // The udp endpoint takes this frame first, so the identical bytes are a replay both at tcp and
    // at the relay.
    const mavlink_message_t first = signedWith(testKey(), commandTo(250, 1));
    udp.send(first);
    EXPECT_EQ(autopilot.next(), wire(first));
    tcp.send(first);
    EXPECT_EQ(relay.admit(receivedFrame(first)), SIGNING_VERDICT::REFUSED);
    // Now the other way round: the relay takes the frame first and the udp endpoint must refuse
    // it. The empty read at the end covers both refusals, this one and that of the first frame at
    // tcp.
    const mavlink_message_t second = signedWith(testKey(), commandTo(250, 1));
    EXPECT_EQ(relay.admit(receivedFrame(second)), SIGNING_VERDICT::SIGNED);
    udp.send(second);
    EXPECT_EQ(autopilot.next(), Bytes{});
}

// Connections that never sign have a quota of their own: however many are held open, from one
// address or several, a station that signs at once is admitted.
TEST(MavlinkEndpoints, ASigningTcpEndpointAdmitsASignedStationWhatever100UnsignedConnectionsDo) {
    const uint16_t port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    ConsoleCapture console;
    endpoints.start({endpoint("signed", ENDPOINT_TYPE::TCP_SERVER, port, true)}, testKeyCheck(),
                    autopilot.sender());
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = zk_test::loopbackAddress(0);
        // Fifty connections come from each of two loopback addresses, so neither a limit per
        // address nor one for all of them together may shut the operator out. The sockets stay
        // open to the end of the test, leaving it to the endpoint to close any.
        inet_pton(AF_INET, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", &from.sin_addr);
        bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
        const sockaddr_in to = zk_test::loopbackAddress(port);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        held.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    Station operator_station(true, port);
    expectServedOnceSigned(endpoints, autopilot, operator_station);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The pause gives the console lines time to appear. The unsigned connections get no line each:
    // one line reports their closing together, and only the operator is named as admitted.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(console.count("admitted"), 1u);
    EXPECT_EQ(console.count("connected"), 0u);
    EXPECT_EQ(console.count("connections closed without a signed frame"), 1u);
    for (const int fd : held) {
        close(fd);
    }
}

// The autopilot's reading thread waits for the endpoints' lock: a console that blocks must not
// hold it up, and stations coming and going in a loop must not flood the console.
TEST(MavlinkEndpoints, ConsoleLinesNeitherHoldUpTheAutopilotNorFlood) {
    const uint16_t udp_port = freePort();
    const uint16_t tcp_port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    ConsoleCapture console;
    endpoints.start({endpoint("udp", ENDPOINT_TYPE::UDP_SERVER, udp_port),
                     endpoint("tcp", ENDPOINT_TYPE::TCP_SERVER, tcp_port)},
                    nullptr, autopilot.sender());
    // The hold starts before the first frame, so the line that the new station causes is the one
    // that blocks. Only when writerHeld() confirms this is the autopilot's frame sent.
    console.hold();
    Station station(false, udp_port);
    const mavlink_message_t heartbeat = heartbeatFrom(250);
    station.send(heartbeat);
    ASSERT_TRUE(console.writerHeld());
    // The send runs on its own thread, so that a blocked one shows as a timeout. The console is
    // released before the result is checked, because the future waits for its thread and would
    // hang the test if the hold stayed.
    auto sent = std::async(std::launch::async, [&] { fromAutopilot(endpoints, attitudeFrame()); });
    const bool done = sent.wait_for(1s) == std::future_status::ready;
    console.release();
    EXPECT_TRUE(done);
    sent.get();

    // Sixty connections open and close at once, and at most 20 lines may mention them.
    for (int i = 0; i < 60; ++i) {
        Station passing(true, tcp_port);
    }
    EXPECT_EQ(autopilot.next(), wire(heartbeat));
    std::this_thread::sleep_for(500ms);
    endpoints.stop();
    EXPECT_LE(console.count("connected"), 20u);
}

TEST(MavlinkEndpoints, AUdpClientSendsToABroadcastAddressAndTakesTheAnswers) {
    // Loopback's broadcast address: nothing leaves the machine.
    const int station = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = zk_test::loopbackAddress(0);
    inet_pton(AF_INET, "127.255.255.255", &address.sin_addr);
    ASSERT_EQ(bind(station, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // The socket was bound to port 0, so the port the kernel chose has to be read back before the
    // endpoint can be told to send there.
    getsockname(station, reinterpret_cast<sockaddr*>(&address), &length);
    const timeval timeout{1, 0};
    setsockopt(station, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ENDPOINT_SETTINGS settings =
        endpoint("broadcast", ENDPOINT_TYPE::UDP_CLIENT, ntohs(address.sin_port));
    settings.ip = "127.255.255.255";
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start({settings}, nullptr, autopilot.sender());

    const mavlink_message_t heartbeat = heartbeatFrom(1);
    // No station has spoken yet: a UDP client endpoint sends to its configured address without
    // having heard anyone.
    fromAutopilot(endpoints, heartbeat);
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    const ssize_t received = recvfrom(station, bytes, sizeof(bytes), 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
    // A timeout gives -1, which would make an invalid range; taken as 0 it gives an empty vector,
    // and the comparison fails properly.
    EXPECT_EQ(Bytes(bytes, bytes + std::max<ssize_t>(received, 0)), wire(heartbeat));

    const Bytes answer = wire(heartbeatFrom(250));
    // The answer goes to the address the datagram came from, so it reaches the very socket the
    // endpoint sends with.
    sendto(station, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
           from_length);
    EXPECT_EQ(autopilot.next(), answer);
    close(station);
}

TEST(MavlinkEndpoints, AnEndpointThatCannotBindLeavesTheOthersRunning) {
    int taken_port = 0;
    // The socket stays open until the end and so keeps the port occupied. Its endpoint stands
    // first in the list: a start that gave up at the first failure would never reach the free one.
    const int taken = zk_test::openLoopbackUdp(0, taken_port);
    const uint16_t free_port = freePort();
    AutopilotSink autopilot;
    CMavlinkEndpoints endpoints;
    endpoints.start(
        {endpoint("taken", ENDPOINT_TYPE::UDP_SERVER, static_cast<uint16_t>(taken_port)),
         endpoint("free", ENDPOINT_TYPE::UDP_SERVER, free_port)},
        nullptr, autopilot.sender());
    Station station(false, free_port);
    const mavlink_message_t heartbeat = heartbeatFrom(250);
    station.send(heartbeat);
    EXPECT_EQ(autopilot.next(), wire(heartbeat));
    close(taken);
}

}  // namespace
}  // namespace kovra::fcb
