/*
 * Exercises the UDP relay between autopilot and ground station, then the geofence evaluation, of
 * one controller. Autopilot frames enter through the reading thread's callbacks and leave on a
 * real loopback socket. Ground station frames come back through that socket, or straight into the
 * proxy callback when a test wants no second thread, and are read from the recording port that
 * stands for the autopilot link. The fence tests move the vehicle by feeding position messages,
 * run one evaluation at a time and compare the notices, reports and mode requests it caused.
 * Vehicle model and fence manager outlive a controller, so tests that change them put them back.
 */
#include "fcb_main.h"

#include "loopback_udp.h"

#include "fcb_geo_fence_base.h"
#include "fcb_geo_fence_manager.h"
#include "fcbmain_fixture.h"
#include "messages.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fcbmain_test {
namespace {

using kovra::fcb::geofence::CGeoFenceFactory;
using kovra::fcb::geofence::CGeoFenceManager;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ProxyTest = FCBMainTest;
using FenceTest = FCBMainTest;

// A UDP socket on loopback playing the cloud's relay.
class Relay {
public:
    // Port 0 lets the system pick a free port, and the call stores it in m_port. This has to
    // happen in the body, after the member initialisers, or m_port's initial 0 would overwrite the
    // result.
    Relay() { m_socket = zk_test::openLoopbackUdp(0, m_port, 5); }
    ~Relay() { close(m_socket); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return m_port; }

    // Message ids of the frames in the next datagram; the sender becomes where send() goes.
    std::vector<uint32_t> receiveIds() {
        char buffer[2048];
        socklen_t length = sizeof(m_module);
        // Overwrites m_module with the sender's address. Until a first datagram has been received
        // that address is all zeros, so a test must call receiveIds() successfully before send()
        // can reach the module.
        const ssize_t received = recvfrom(m_socket, buffer, sizeof(buffer), 0,
                                          reinterpret_cast<sockaddr*>(&m_module), &length);
        // An error and an empty datagram both give an empty list, so a caller expecting ids fails
        // its check and no uninitialised buffer is parsed.
        if (received <= 0) {
            return {};
        }
        return frameIds(std::string(buffer, static_cast<std::size_t>(received)));
    }

    void send(const mavlink_message_t& message) {
        uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
        const uint16_t length = mavlink_msg_to_send_buffer(bytes, &message);
        sendto(m_socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&m_module),
               sizeof(m_module));
    }

private:
    int m_socket = -1;
    int m_port = 0;
    sockaddr_in m_module{};
};

mavlink_message_t groundStationHeartbeat() {
    mavlink_message_t message;
    // Packing on a channel of its own keeps the sequence counter of these frames apart from the
    // one autopilotMessage() uses, which packs on the default channel.
    mavlink_msg_heartbeat_pack_chan(255, 190, MAVLINK_COMM_2, &message, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, 0);
    return message;
}

// Knows two messages: the heartbeat, and ATTITUDE for whatever other id is passed.
mavlink_message_t autopilotMessage(uint32_t id) {
    mavlink_message_t message;
    if (id == MAVLINK_MSG_ID_HEARTBEAT) {
        mavlink_msg_heartbeat_pack(1, 1, &message, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA,
                                   0, 0, 0);
    } else {
        mavlink_msg_attitude_pack(1, 1, &message, 0, 0.1f, 0.2f, 0.3f, 0, 0, 0);
    }
    return message;
}

// Frames from the ground station (system 255) that reached the autopilot.
int groundStationFrames(const RecordingPort& port) {
    int count = 0;
    for (const mavlink_message_t& message : port.written()) {
        count += message.sysid == 255 ? 1 : 0;
    }
    return count;
}

// Polls because relayed frames arrive on another thread. It gives up after 500 waits of 10 ms,
// about 5 s, and also accepts more frames than asked for.
bool waitForGroundStationFrames(const RecordingPort& port, int count) {
    for (int i = 0; i < 500 && groundStationFrames(port) < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return groundStationFrames(port) >= count;
}

// The autopilot's frame as the reading thread hands it over, then the end of its read.
void fromAutopilot(TestFCBMain& controller, const mavlink_message_t& message) {
    controller.OnMessageReceived(message);
    // The tests count on each message with its end of read going out as a datagram of its own: an
    // ATTITUDE followed at once by a HEARTBEAT is read back as ATTITUDE alone.
    controller.OnReadDone();
}

// Calls the proxy callback on the test's own thread, bypassing the socket. Whatever is forwarded
// is on the port when this returns, so a test can also check at once that nothing was.
void deliverDirectly(TestFCBMain& controller, const mavlink_message_t& message) {
    // The extra byte leaves room for the zero written behind a frame of maximum length.
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN + 1];
    const uint16_t length = mavlink_msg_to_send_buffer(bytes, &message);
    bytes[length] = 0;
    kovra::comm::CUDPProxy unused;
    controller.OnMessageReceived(unused, bytes, length);
}

TEST_F(ProxyTest, TheRelayCarriesHeartbeatsUntilTheGroundStationSpeaksThenBothWays) {
    Relay relay;
    TestFCBMain controller;
    // The first address and port are the Relay's socket, where the module sends. The second pair
    // is the one handed on to the ground stations, as the status message checked below shows.
    controller.updateUDPProxy(true, "127.0.0.1", relay.port(), "203.0.113.5", 14550);
    const std::vector<SENT_JSON> status = m_recorder.json(kovra::messages::TYPE_UDP_PROXY_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].target, "");
    EXPECT_EQ(status[0].body["en"], true);
    EXPECT_TRUE(status[0].body["o"].is_number_integer());
    EXPECT_EQ(status[0].body["a"], "203.0.113.5");
    EXPECT_EQ(status[0].body["p"], 14550);
    EXPECT_EQ(status[0].body["z"], false);

    // Silent ground station: only the heartbeat goes out.
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_ATTITUDE));
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_HEARTBEAT));
    // The ATTITUDE was offered first, so had it been sent, it would be the datagram read here.
    EXPECT_THAT(relay.receiveIds(), ElementsAre(MAVLINK_MSG_ID_HEARTBEAT));

    relay.send(groundStationHeartbeat());
    // The frame crosses the proxy's thread. Without this wait the next ATTITUDE could be offered
    // while the ground station still counts as silent, and would be held back.
    ASSERT_TRUE(waitForGroundStationFrames(m_port, 1));
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_ATTITUDE));
    EXPECT_THAT(relay.receiveIds(), ElementsAre(MAVLINK_MSG_ID_ATTITUDE));

    // Paused: nothing either way.
    controller.pauseUDPProxy(true);
    EXPECT_FALSE(controller.isUdpProxyMavlinkAvailable());
    // Drops the heartbeat counted above, so that the zero expected next speaks for the paused time
    // alone.
    m_port.clear();
    deliverDirectly(controller, groundStationHeartbeat());
    EXPECT_EQ(groundStationFrames(m_port), 0);
    controller.pauseUDPProxy(false);
    deliverDirectly(controller, groundStationHeartbeat());
    EXPECT_EQ(groundStationFrames(m_port), 1);

    // Re-created by a new set-up while the reading thread keeps sending.
    std::atomic<bool> stop{false};
    // Has no expectation of its own: the test passes this part if twenty replacements of the proxy
    // run against a constantly sending thread without a crash or a deadlock.
    std::thread sender([&] {
        while (!stop) {
            fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_HEARTBEAT));
        }
    });
    for (int i = 0; i < 20; ++i) {
        controller.updateUDPProxy(true, "127.0.0.1", relay.port(), "203.0.113.5", 14550);
    }
    // Must come before join(), which would otherwise wait forever for the loop to end.
    stop = true;
    sender.join();

    controller.updateUDPProxy(false, "", 0, "", 0);
    EXPECT_FALSE(controller.isUdpProxyMavlinkAvailable());
    m_port.clear();
    deliverDirectly(controller, groundStationHeartbeat());
    EXPECT_EQ(groundStationFrames(m_port), 0);
}

TEST_F(ProxyTest, ADatagramStampedAfterTheReadingThreadReadTheClockKeepsTheStreamFlowing) {
    Relay relay;
    TestFCBMain controller;
    controller.updateUDPProxy(true, "127.0.0.1", relay.port(), "203.0.113.5", 14550);
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_HEARTBEAT));
    ASSERT_THAT(relay.receiveIds(), ElementsAre(MAVLINK_MSG_ID_HEARTBEAT));
    relay.send(groundStationHeartbeat());
    ASSERT_TRUE(waitForGroundStationFrames(m_port, 1));

    // Stamped after the reading thread's clock read, or before a step of the wall clock.
    controller.ageGroundStation(-1000000);
    // The stamp now lies ahead of the clock. An age taken by plain unsigned subtraction would wrap
    // to a huge number and make a station that has just spoken look silent.
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_ATTITUDE));
    // A heartbeat goes out even to a silent station. If the ATTITUDE were held back, this one
    // would be read first and the check would fail on its id rather than on a missing datagram.
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_HEARTBEAT));
    EXPECT_THAT(relay.receiveIds(), ElementsAre(MAVLINK_MSG_ID_ATTITUDE));
}

TEST_F(ProxyTest, UninitEndsTheRelayAndALateSetUpStartsNoNewOne) {
    Relay relay;
    TestFCBMain controller;
    controller.updateUDPProxy(true, "127.0.0.1", relay.port(), "203.0.113.5", 14550);
    fromAutopilot(controller, autopilotMessage(MAVLINK_MSG_ID_HEARTBEAT));
    // Besides checking the relay, this receive teaches it the module's address, which the send()
    // after uninit() needs.
    ASSERT_THAT(relay.receiveIds(), ElementsAre(MAVLINK_MSG_ID_HEARTBEAT));

    controller.uninit();
    m_port.clear();
    relay.send(groundStationHeartbeat());
    // The absence of a frame cannot be polled for, so the test waits a fixed time in which a
    // running relay would have delivered it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(groundStationFrames(m_port), 0);

    // Removes the status message of the first set-up, so the list below is empty only if the late
    // one announced nothing.
    m_recorder.clear();
    controller.updateUDPProxy(true, "127.0.0.1", relay.port(), "203.0.113.5", 14550);
    EXPECT_THAT(m_recorder.json(kovra::messages::TYPE_UDP_PROXY_STATUS), IsEmpty());
    EXPECT_FALSE(controller.isUdpProxyMavlinkAvailable());
}

TEST_F(ProxyTest, ARegisteredCloudLinkAsksForTheRelay) {
    std::vector<Json> requests;
    m_facade->registerSendSYSMSG([&](const Json& body, int type) {
        if (type == kovra::messages::TYPE_UDP_PROXY_SETUP) {
            requests.push_back(body);
        }
    });
    TestFCBMain controller;
    // Of the two states, 6 is the registered one; the change to 2 must not add a second request.
    controller.OnConnectionStatusChangedWithVelaronServer(6);
    controller.OnConnectionStatusChangedWithVelaronServer(2);
    // The handler above writes to a local vector through a reference, while the facade belongs to
    // the fixture and lives longer. It is replaced before the first ASSERT, which may leave the
    // test early.
    m_facade->registerSendSYSMSG([](const Json&, int) {});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], Json::parse(R"({"en":false,"socket1":{"address":"0.0.0.0","port":0},
                                           "socket2":{"address":"0.0.0.0","port":0}})"));
}

TEST_F(ProxyTest, BlockedGroundStationsAreDroppedFromTheRelay) {
    TestFCBMain controller;
    controller.updateUDPProxy(true, "127.0.0.1", 9, "203.0.113.5", 14550);
    controller.setBlockChannel(7);
    mavlink_rc_channels_t rc{};
    // On the chosen channel 1900 means blocked. Feeding the value only updates the vehicle model;
    // the controller takes it over in checkBlockedStatus().
    rc.chan7_raw = 1900;
    mavlink_message_t message;
    mavlink_msg_rc_channels_encode(1, 1, &message, &rc);
    feedVehicle(message);
    controller.checkBlockedStatus();
    ASSERT_TRUE(controller.isGCSBlocked());
    m_port.clear();
    deliverDirectly(controller, groundStationHeartbeat());
    EXPECT_EQ(groundStationFrames(m_port), 0);

    // The channel value is kept in the vehicle model rather than in this controller, so it goes
    // back to 0 or the next test would start with its switch on.
    const mavlink_rc_channels_t idle{};
    mavlink_msg_rc_channels_encode(1, 1, &message, &idle);
    feedVehicle(message);
    controller.checkBlockedStatus();
    controller.updateUDPProxy(false, "", 0, "", 0);
}

// Gives the frame as sent, header, checksum and signature included. Comparing these bytes leaves
// out the unused rest of the message structure, which may differ between equal frames.
std::vector<uint8_t> wireBytes(const mavlink_message_t& message) {
    std::vector<uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

// A ground station's frame, signed with `key` at `timestamp` (the clock's when 0) when a key
// is given.
mavlink_message_t groundStationFrame(uint32_t msgid, const mavlinksdk::SIGNING_KEY* key,
                                     uint64_t timestamp = 0) {
    // Both structures are local, so no channel's signing state or sequence counter is touched and
    // each frame starts at sequence 0. They need to live only until the frame is finalised, which
    // reads the key through status.signing.
    mavlink_signing_t signing{};
    mavlink_status_t status{};
    if (key != nullptr) {
        signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        signing.timestamp =
            timestamp != 0 ? timestamp : mavlinksdk::CMavlinkSigning::clockTimestamp();
        std::memcpy(signing.secret_key, key->data(), key->size());
        status.signing = &signing;
    }
    mavlink_message_t message{};
    // The id must belong to the compiled MAVLink dialect, since the entry supplies the lengths and
    // the checksum seed.
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msgid);
    // The other payload bytes stay zero. MAVLink 2 trims trailing zeros, so one byte of payload
    // goes on the wire.
    _MAV_PAYLOAD_NON_CONST(&message)[0] = 1;
    message.msgid = msgid;
    mavlink_finalize_message_buffer(&message, 255, 190, &status, entry->min_msg_len,
                                    entry->max_msg_len, entry->crc_extra);
    return message;
}

mavlink_message_t mavlinkOneHeartbeat() {
    mavlink_message_t message;
    mavlink_status_t* status = mavlink_get_channel_status(MAVLINK_COMM_3);
    // The flag sits in the library's shared channel state. It is cleared again right after
    // packing, or later frames on this channel would be MAVLink 1 too.
    status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_msg_heartbeat_pack_chan(255, 190, MAVLINK_COMM_3, &message, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, 0);
    status->flags &= ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    return message;
}

TEST_F(ProxyTest, RequiredSigningPassesOnlyWhatTheModuleCanTrustAndAltersNothing) {
    mavlinksdk::SIGNING_KEY key{};
    key.fill(7);
    mavlinksdk::SIGNING_KEY other{};
    other.fill(8);
    // Built once and listed twice below, so the second delivery repeats the timestamp and
    // signature of the first and is refused as a replay.
    const mavlink_message_t command = groundStationFrame(MAVLINK_MSG_ID_COMMAND_LONG, &key);
    struct Case {
        const char* name;
        mavlink_message_t frame;
        bool passes;
    };
    // The order matters: the repeated command can be told from a fresh one only after its first
    // delivery. The two radio messages pass unsigned, while other unsigned frames, MAVLink 1
    // included, do not.
    const Case cases[] = {
        {"unsigned command", groundStationFrame(MAVLINK_MSG_ID_COMMAND_LONG, nullptr), false},
        {"unsigned heartbeat", groundStationFrame(MAVLINK_MSG_ID_HEARTBEAT, nullptr), false},
        {"MAVLink 1 heartbeat", mavlinkOneHeartbeat(), false},
        {"unsigned radio status", groundStationFrame(MAVLINK_MSG_ID_RADIO_STATUS, nullptr), true},
        {"unsigned radio", groundStationFrame(MAVLINK_MSG_ID_RADIO, nullptr), true},
        {"signed with the key", command, true},
        {"the same frame again", command, false},
        {"signed with another key", groundStationFrame(MAVLINK_MSG_ID_COMMAND_LONG, &other), false},
    };
    TestFCBMain controller;
    controller.updateUDPProxy(true, "127.0.0.1", 9, "203.0.113.5", 14550);
    // The start is read after the command was signed, so that command is slightly older than it
    // and still has to pass. The next test shows that being ten minutes older is too much.
    controller.requireSignedRelayFrames(std::make_unique<kovra::fcb::CProxySigningCheck>(
        key, mavlinksdk::CMavlinkSigning::clockTimestamp()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_port.clear();
        deliverDirectly(controller, c.frame);
        ASSERT_EQ(m_port.written().size(), c.passes ? 1u : 0u);
        if (c.passes) {
            // A signature covers the frame's bytes, so the autopilot could no longer verify a
            // frame that was re-packed on the way.
            EXPECT_EQ(wireBytes(m_port.written()[0]), wireBytes(c.frame));
        }
    }
    controller.updateUDPProxy(false, "", 0, "", 0);
}

TEST_F(ProxyTest, RequiredSigningStartsAtTheFirstTimestampWhenTheClockIsBehind) {
    mavlinksdk::SIGNING_KEY key{};
    key.fill(7);
    // Signing timestamps count steps of 10 microseconds, so 600 s make 60,000,000 of them.
    constexpr uint64_t kTenMinutes = 60000000;
    const uint64_t first = mavlinksdk::CMavlinkSigning::clockTimestamp() + kTenMinutes;
    TestFCBMain controller;
    controller.updateUDPProxy(true, "127.0.0.1", 9, "203.0.113.5", 14550);
    controller.requireSignedRelayFrames(
        std::make_unique<kovra::fcb::CProxySigningCheck>(key, first));
    m_port.clear();
    // Signed by the clock of a run before the restart, then by a station's true clock.
    deliverDirectly(controller, groundStationFrame(MAVLINK_MSG_ID_COMMAND_LONG, &key));
    EXPECT_THAT(m_port.written(), IsEmpty());
    // One step past the start is enough, although the local clock is still ten minutes behind it.
    deliverDirectly(controller, groundStationFrame(MAVLINK_MSG_ID_COMMAND_LONG, &key, first + 1));
    EXPECT_EQ(m_port.written().size(), 1u);
    controller.updateUDPProxy(false, "", 0, "", 0);
}

// Gives each fence test a controller that knows its vehicle is an ArduPilot copter and its own
// party id, with no fences left over. The fence manager is a process-wide singleton, hence the
// clearing both before and after.
class FenceEvaluation : public FenceTest {
protected:
    void SetUp() override {
        FenceTest::SetUp();
        CGeoFenceManager::getInstance().clearGeoFences("");
        mavlink_heartbeat_t heartbeat{};
        heartbeat.type = MAV_TYPE_QUADROTOR;
        heartbeat.autopilot = MAV_AUTOPILOT_ARDUPILOTMEGA;
        m_controller.OnHeartBeat_First(heartbeat);
        // The same id as in addFence(), which attaches the fences to it.
        m_controller.setPartyID("U1", "G1");
        m_recorder.clear();
        m_port.clear();
    }
    void TearDown() override {
        CGeoFenceManager::getInstance().clearGeoFences("");
        moveTo(0, 0);
        FenceTest::TearDown();
    }

    // Adds the fence first, then attaches the vehicle to it by the name in "n". The ASSERT macros
    // return from this function alone, which is why it is void and why a failure here does not
    // stop the calling test.
    static void addFence(const Json& description) {
        CGeoFenceManager& manager = CGeoFenceManager::getInstance();
        ASSERT_TRUE(manager.addFence(CGeoFenceFactory::getGeoFenceObject(description)));
        ASSERT_TRUE(manager.attachToGeoFence("U1", description["n"].get<std::string>()));
    }

    static void moveTo(double latitude, double longitude) {
        mavlink_global_position_int_t position{};
        // MAVLink carries degrees times 10,000,000: 8.0 becomes 80000000. The cast cuts off less
        // than one unit, about a centimetre on the ground.
        position.lat = static_cast<int32_t>(latitude * 1e7);
        position.lon = static_cast<int32_t>(longitude * 1e7);
        mavlink_message_t message;
        mavlink_msg_global_position_int_encode(1, 1, &message, &position);
        feedVehicle(message);
    }

    // Per evaluation: the notices, the mode requests and the "z" of the hit reports.
    struct STEP {
        std::vector<std::string> notices;
        int mode_requests = 0;
        std::vector<bool> in_zone;
        std::size_t console_reports = 0;
    };
    // Runs one evaluation against an empty recorder and port, so the STEP holds what this run
    // caused. The recorder is not cleared afterwards, and tests read the full message bodies from
    // it.
    STEP evaluate() {
        m_recorder.clear();
        m_port.clear();
        // The console output is counted as well. Each capture has to be ended by
        // GetCapturedStdout() before another can start.
        testing::internal::CaptureStdout();
        m_controller.updateGeoFenceHitStatus();
        const std::string console = testing::internal::GetCapturedStdout();
        STEP step;
        for (std::size_t at = console.find("in_zone_new"); at != std::string::npos;
             at = console.find("in_zone_new", at + 1)) {
            ++step.console_reports;
        }
        step.notices = m_recorder.notices();
        for (const float mode : setModeCommands(m_port)) {
            // Adds 1 for a request of copter mode 6, RTL, and 0 for another mode.
            step.mode_requests += mode == 6.0f;
        }
        for (const SENT_JSON& hit : m_recorder.json(kovra::messages::TYPE_FENCE_HIT)) {
            step.in_zone.push_back(hit.body["z"].get<bool>());
        }
        return step;
    }

    TestFCBMain m_controller;
};

TEST_F(FenceEvaluation, AKeepOutFenceActsOnceOnEveryEntry) {
    addFence(
        {{"t", 3}, {"n", "F"}, {"o", 1}, {"a", 2}, {"r", 100}, {"0", {{"a", 47.0}, {"g", 8.0}}}});
    moveTo(47.0, 8.0);
    STEP step = evaluate();
    EXPECT_THAT(step.notices, ElementsAre("violate fence F"));
    EXPECT_EQ(step.mode_requests, 1);  // RTL
    EXPECT_THAT(step.in_zone, ElementsAre(true));
    EXPECT_EQ(step.console_reports, 1u);
    const std::vector<SENT_JSON> hit = m_recorder.json(kovra::messages::TYPE_FENCE_HIT);
    // The vehicle stands on the fence's centre point, 100 from the edge, and the reported value is
    // negative inside.
    EXPECT_NEAR(hit[0].body["d"].get<double>(), -100.0, 0.01);
    EXPECT_EQ(hit[0].body["o"], true);

    // Nothing has moved, so the second run must stay silent: the action belongs to the entry, not
    // to being inside.
    step = evaluate();
    EXPECT_THAT(step.notices, IsEmpty());
    EXPECT_EQ(step.mode_requests, 0);
    EXPECT_THAT(step.in_zone, IsEmpty());
    EXPECT_EQ(step.console_reports, 0u);

    // A hundredth of a degree of latitude is about 1.1 km, far outside. Leaving is reported
    // without a notice or a mode request.
    moveTo(47.01, 8.0);
    step = evaluate();
    EXPECT_THAT(step.notices, IsEmpty());
    EXPECT_EQ(step.mode_requests, 0);
    EXPECT_THAT(step.in_zone, ElementsAre(false));

    moveTo(47.0, 8.0);
    step = evaluate();
    EXPECT_THAT(step.notices, ElementsAre("violate fence F"));
    EXPECT_EQ(step.mode_requests, 1);
}

TEST_F(FenceEvaluation, AKeepInFenceReportsSafetyWithoutActing) {
    addFence({{"t", 2},
              {"n", "K"},
              {"o", 0},
              {"a", 2},
              {"c", 4},
              {"0", {{"a", 46.0}, {"g", 7.0}}},
              {"1", {{"a", 46.0}, {"g", 9.0}}},
              {"2", {{"a", 48.0}, {"g", 9.0}}},
              {"3", {{"a", 48.0}, {"g", 7.0}}}});
    // The middle of the square from 46 to 48 degrees north and 7 to 9 degrees east.
    moveTo(47.0, 8.0);
    const STEP step = evaluate();
    EXPECT_THAT(step.notices, ElementsAre("safe fence K"));
    EXPECT_EQ(step.mode_requests, 0);
    const std::vector<SENT_JSON> notice = m_recorder.json(kovra::messages::TYPE_ERROR_MESSAGE);
    EXPECT_EQ(notice[0].body["NT"], 5);
    EXPECT_EQ(notice[0].body["IT"], 100);
}

TEST_F(FenceEvaluation, RecoveryActionsBecomeTheirCopterModesAndOthersSendNothing) {
    struct ROW {
        int32_t action;
        std::vector<float> modes;  // ArduCopter custom modes requested
    };
    const ROW rows[] = {
        {kovra::fcb::VEHICLE_MODE_RTL, {6}},
        {kovra::fcb::VEHICLE_MODE_LOITER, {5}},
        {kovra::fcb::VEHICLE_MODE_LAND, {9}},
        {kovra::fcb::VEHICLE_MODE_BRAKE, {17}},
        {kovra::fcb::VEHICLE_MODE_SMART_RTL, {21}},
        // Modes the copter has, but not recovery actions.
        {kovra::fcb::VEHICLE_MODE_GUIDED, {}},
        {kovra::fcb::VEHICLE_MODE_AUTO, {}},
        {0, {}},
    };
    for (const ROW& row : rows) {
        m_port.clear();
        // Called directly, without a fence, so the table tests the mapping from action to mode
        // alone.
        m_controller.takeActionOnFenceViolation(row.action);
        EXPECT_EQ(setModeCommands(m_port), row.modes) << row.action;
    }
}

}  // namespace
}  // namespace fcbmain_test
