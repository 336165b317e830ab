/*
 * Lets a test drive the real command parser and see what comes out of it. A message given to
 * deliver() is queued in a fake port, picked up by the SDK's reading thread and counted once the
 * SDK reports it, which is what deliver() waits for. Messages sent and reports made go into global
 * records behind one lock, and tests read copies of them. The link and the vehicle model live as
 * long as the process, so each test has to set its starting state and clear the records.
 */
#include "parser_fixture.h"

#include "generic_port.h"
#include "mavlink_sdk.h"
#include "module_messages.h"
#include "vehicle.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace parser_test {

namespace {

using namespace std::chrono_literals;

// Guards g_sent, g_reports and g_remote_executes: the parser's thread and the SDK's reading
// thread both send.
std::mutex g_record_lock;
std::vector<mavlink_message_t> g_sent;
std::vector<REPORT> g_reports;
std::vector<int> g_remote_executes;

class FakePort : public mavlinksdk::comm::GenericPort {
public:
    void push(const mavlink_message_t& message) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_incoming.push_back(message);
        }
        m_arrived.notify_all();
    }
    int read_message(mavlink_message_t& message) override {
        std::unique_lock<std::mutex> guard(m_lock);
        // The predicate also catches a message pushed before the wait began, so no notification is
        // lost. With nothing queued, the reader gets 0 back after 50 ms and is not held here for
        // good.
        if (!m_arrived.wait_for(guard, 50ms, [&] { return !m_incoming.empty(); })) {
            return 0;
        }
        message = m_incoming.front();
        m_incoming.pop_front();
        return 1;
    }
    int write_message(const mavlink_message_t& message) override {
        std::lock_guard<std::mutex> guard(g_record_lock);
        g_sent.push_back(message);
        // The byte count of an unsigned frame: in MAVLink 2 a 9-byte payload gives 12 + 9 = 21.
        return MAVLINK_NUM_NON_PAYLOAD_BYTES + message.len;
    }
    bool is_running() override { return true; }
    void start() override {}
    void stop() override {}

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<mavlink_message_t> m_incoming;
};

// Counts the messages the SDK has finished with, so that deliver() can wait for one.
class CountingEvents : public mavlinksdk::CMavlinkEvents {
public:
    void OnMessageReceived(const mavlink_message_t&) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_handled;
        }
        m_changed.notify_all();
    }
    long handled() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_handled;
    }
    // Waits for at least this count, so it returns at once if the message was handled before the
    // call. False means 3 s went by.
    bool waitFor(long count) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, 3s, [&] { return m_handled >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Never reset; deliver() works with the difference to the count it read.
    long m_handled = 0;
};

struct LINK {
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    CountingEvents events;
};

LINK& link() {
    // Never freed: the reading thread runs until the process ends.
    static LINK* const instance = [] {
        auto* created = new LINK();
        // The port is connected before start(), so the reading thread has something to read from
        // when it begins.
        mavlinksdk::CMavlinkSDK::getInstance().connectPort(created->port);
        mavlinksdk::CMavlinkSDK::getInstance().start(&created->events);
        return created;
    }();
    return *instance;
}

// Numbers use the stream's default six significant digits, so a latitude of 47.3977419 reads
// 47.3977 in an expected line. Message types without a case give only their id.
std::string describe(const mavlink_message_t& message) {
    std::ostringstream line;
    switch (message.msgid) {
        case MAVLINK_MSG_ID_COMMAND_LONG: {
            mavlink_command_long_t record;
            mavlink_msg_command_long_decode(&message, &record);
            line << "COMMAND_LONG " << record.command << " " << record.param1 << " "
                 << record.param2 << " " << record.param3 << " " << record.param4 << " "
                 << record.param5 << " " << record.param6 << " " << record.param7;
            break;
        }
        case MAVLINK_MSG_ID_MISSION_ITEM: {
            mavlink_mission_item_t record;
            mavlink_msg_mission_item_decode(&message, &record);
            // Without the casts these one-byte fields would be written as characters, not numbers.
            line << "MISSION_ITEM frame=" << int(record.frame) << " current=" << int(record.current)
                 << " " << record.x << " " << record.y << " " << record.z;
            break;
        }
        case MAVLINK_MSG_ID_MISSION_SET_CURRENT: {
            mavlink_mission_set_current_t record;
            mavlink_msg_mission_set_current_decode(&message, &record);
            line << "MISSION_SET_CURRENT " << record.seq;
            break;
        }
        default:
            line << "MSG " << message.msgid;
            break;
    }
    return line.str();
}

}  // namespace

void startLink() {
    link();
}

void deliver(const mavlink_message_t& message) {
    LINK& instance = link();
    // The target is taken before the push. Read afterwards, the count could already include this
    // message, and the wait would be for one that never comes. With 7 handled, the target is 8.
    // This holds for one delivery at a time.
    const long target = instance.events.handled() + 1;
    instance.port->push(message);
    // A failed assertion leaves only this function; the calling test runs on.
    ASSERT_TRUE(instance.events.waitFor(target)) << "message " << message.msgid;
}

std::vector<mavlink_message_t> sentMessages() {
    std::lock_guard<std::mutex> guard(g_record_lock);
    return g_sent;
}

std::vector<std::string> sentLines() {
    std::vector<std::string> lines;
    // Loops over a copy, so the lock is not held while decoding.
    for (const mavlink_message_t& message : sentMessages()) {
        lines.push_back(describe(message));
    }
    return lines;
}

void clearSent() {
    std::lock_guard<std::mutex> guard(g_record_lock);
    g_sent.clear();
}

std::vector<REPORT> reports() {
    std::lock_guard<std::mutex> guard(g_record_lock);
    return g_reports;
}

std::vector<int> remoteExecutes() {
    std::lock_guard<std::mutex> guard(g_record_lock);
    return g_remote_executes;
}

void clearReports() {
    std::lock_guard<std::mutex> guard(g_record_lock);
    g_reports.clear();
    g_remote_executes.clear();
}

std::string binaryDatagram(const std::string& text, const std::string& payload) {
    // The zero byte is built by count because a "\0" literal would be appended as an empty string.
    return text + std::string(1, '\0') + payload;
}

std::string wire(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    // The length is passed on because frames contain zero bytes, which would otherwise end the
    // string early.
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

mavlink_message_t heartbeatFrame(uint8_t system_id) {
    // The same bytes in every run: a corrupted checksum byte that happens to be a start marker
    // would open a frame of its own.
    mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = 0;
    mavlink_message_t message;
    mavlink_msg_heartbeat_pack_chan(system_id, 190, MAVLINK_COMM_2, &message, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, 0, 0);
    return message;
}

mavlink_message_t statusTextFrame() {
    // The sequence number is not reset here: straight after heartbeatFrame(), which uses number 0
    // on this channel, the frame carries 1.
    mavlink_message_t message;
    mavlink_msg_statustext_pack_chan(255, 190, MAVLINK_COMM_2, &message, MAV_SEVERITY_INFO,
                                     "from the ground", 0, 0);
    return message;
}

void ParserTest::SetUp() {
    startLink();
    // The facade is a singleton that outlives the fixture. Both senders capture nothing and write
    // to globals, so they stay valid between tests.
    kovra::fcb::CFCBFacade::getInstance()->registerSendJMSG(
        [](const std::string& target, const Json& body, int type, bool) {
            std::lock_guard<std::mutex> guard(g_record_lock);
            g_reports.push_back({target, body, type});
        });
    kovra::fcb::CFCBFacade::getInstance()->registerSendMREMSG([](int command) {
        std::lock_guard<std::mutex> guard(g_record_lock);
        g_remote_executes.push_back(command);
    });
    setFlying(false);
    mavlink_heartbeat_t heartbeat{};
    heartbeat.type = MAV_TYPE_QUADROTOR;
    heartbeat.autopilot = MAV_AUTOPILOT_ARDUPILOTMEGA;
    // The shared vehicle model got its heartbeat through the link; m_main is new in each test and
    // is handed the same one directly.
    m_main.OnHeartBeat_Resumed(heartbeat);
    m_main.setPartyID(kOwnParty, "G1");
    // Cleared last, so whatever the steps above sent or reported does not show up in the test's
    // records.
    clearSent();
    clearReports();
}

// After block() channel 1 would otherwise stay at 1900 for the next test, as SetUp() does not
// touch the channels.
void ParserTest::TearDown() {
    // The vehicle model outlives the test; leave the receiver channels idle.
    deliver(fromAutopilot(mavlink_rc_channels_t{}, mavlink_msg_rc_channels_encode_chan));
}

void ParserTest::parse(const std::string& data) {
    const Json message = kovra::messages::parseDatagram(data.data(), data.size());
    ASSERT_FALSE(message.is_discarded()) << data;
    // The parser gets the raw bytes next to the JSON, with the size taken from the string, so a
    // payload behind a zero byte is included.
    m_parser.parseMessage(message, data.data(), static_cast<int>(data.size()));
}

void ParserTest::expectSent(const std::vector<SENT_CASE>& cases) {
    for (const SENT_CASE& c : cases) {
        clearSent();
        parse(c.datagram);
        // Compares the whole list in order: an extra message fails the case, and an empty list
        // demands that nothing is sent. Only what was sent by the time parse() returned counts.
        EXPECT_EQ(sentLines(), c.sent) << c.datagram;
    }
}

void ParserTest::block() {
    mavlink_rc_channels_t channels{};
    channels.chan1_raw = 1900;
    // The channel value is delivered and the channel chosen before checkBlockedStatus() runs, so
    // the check finds both in place.
    deliver(fromAutopilot(channels, mavlink_msg_rc_channels_encode_chan));
    m_main.setBlockChannel(1);
    m_main.checkBlockedStatus();
    ASSERT_TRUE(m_main.isGCSBlocked());
    clearSent();
    clearReports();
}

void ParserTest::setFlying(bool flying) {
    mavlink_heartbeat_t heartbeat{};
    heartbeat.type = MAV_TYPE_QUADROTOR;
    heartbeat.autopilot = MAV_AUTOPILOT_ARDUPILOTMEGA;
    heartbeat.base_mode = flying ? MAV_MODE_FLAG_SAFETY_ARMED : 0;
    heartbeat.system_status = flying ? MAV_STATE_ACTIVE : MAV_STATE_STANDBY;
    deliver(fromAutopilot(heartbeat, mavlink_msg_heartbeat_encode_chan));
    // deliver() has waited for the SDK to handle the heartbeat, so the model can be asked at once.
    ASSERT_EQ(mavlinksdk::CVehicle::getInstance().isFlying(), flying);
}

}  // namespace parser_test
