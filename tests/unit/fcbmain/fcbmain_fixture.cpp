/*
 * Captures what the code under test sends, so that a test can inspect it afterwards. Recorder
 * stands behind the controller's sender callbacks, while RecordingPort is connected to the MAVLink
 * SDK and keeps the messages written to it. Both are process-wide objects guarded by their own
 * mutex, and the fixture empties them before each test body runs. The free functions turn recorded
 * bytes or messages into values that are easy to compare; feedVehicle works in the other direction
 * and hands a message straight to the vehicle model.
 */
#include "fcbmain_fixture.h"

#include "mavlink_sdk.h"
#include "messages.h"
#include "vehicle.h"

#include <chrono>
#include <memory>
#include <thread>

namespace fcbmain_test {

Recorder& Recorder::get() {
    static Recorder recorder;
    return recorder;
}

void Recorder::install() {
    kovra::fcb::CFCBMain* main = kovra::fcb::CFCBMain::getInstance();
    // The callbacks capture `this` and may outlive a single test; the recorder is a function-local
    // static, so the pointer stays valid between tests.
    main->registerSendJMSG(
        [this](const std::string& target, const Json& body, int type, bool internal) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_json.push_back({target, body, type, internal});
        });
    main->registerSendBMSG([this](const std::string& target, const char* payload, int length,
                                  int type, bool internal, const Json&) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Pointer and length together keep zero bytes inside the binary payload, which a plain C
        // string would cut off.
        m_binary.push_back(
            {target, std::string(payload, static_cast<std::size_t>(length)), type, internal});
    });
    // System messages are accepted and dropped, so no accessor can report them.
    main->registerSendSYSMSG([](const Json&, int) {});
    main->registerSendMREMSG([this](int command) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_remote_executes.push_back(command);
    });
}

void Recorder::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_json.clear();
    m_binary.clear();
    m_remote_executes.clear();
}

std::vector<SENT_JSON> Recorder::json(int type) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<SENT_JSON> selected;
    for (const SENT_JSON& sent : m_json) {
        if (sent.type == type) {
            selected.push_back(sent);
        }
    }
    return selected;
}

std::vector<SENT_BINARY> Recorder::binary() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_binary;
}

std::vector<int> Recorder::remoteExecutes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_remote_executes;
}

std::vector<std::string> Recorder::notices() const {
    std::vector<std::string> texts;
    // json() returns a copy and has released m_lock by the time the loop runs; taking the lock
    // here as well would deadlock, as the mutex is not recursive.
    for (const SENT_JSON& sent : json(kovra::messages::TYPE_ERROR_MESSAGE)) {
        texts.push_back(sent.body["DS"].get<std::string>());
    }
    return texts;
}

RecordingPort& RecordingPort::get() {
    // The initialiser runs on the first call only, so the port is connected once, before the SDK
    // starts, however many tests use it.
    static RecordingPort* port = [] {
        auto shared = std::make_shared<RecordingPort>();
        mavlinksdk::CMavlinkSDK& sdk = mavlinksdk::CMavlinkSDK::getInstance();
        sdk.connectPort(shared);
        sdk.start(kovra::fcb::CFCBMain::getInstance());
        // The SDK keeps its port for the life of the process.
        return shared.get();
    }();
    return *port;
}

int RecordingPort::read_message(mavlink_message_t&) {
    // The pause keeps a caller that polls in a loop from spinning, since no message ever arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

int RecordingPort::write_message(const mavlink_message_t& message) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_written.push_back(message);
    return message.len;
}

std::vector<mavlink_message_t> RecordingPort::written() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_written;
}

void RecordingPort::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_written.clear();
}

std::vector<mavlink_message_t> decodeFrames(const std::string& payload) {
    // Parser state is local, so a frame cut off at the end of one payload cannot leak into the
    // next call. Such a partial frame, or one with a bad checksum, adds nothing to the result.
    mavlink_status_t status{};
    mavlink_status_t frame_status{};
    mavlink_message_t buffer{};
    mavlink_message_t frame{};
    std::vector<mavlink_message_t> frames;
    for (const char byte : payload) {
        if (mavlink_frame_char_buffer(&buffer, &status, static_cast<uint8_t>(byte), &frame,
                                      &frame_status) == MAVLINK_FRAMING_OK) {
            frames.push_back(frame);
        }
    }
    return frames;
}

std::vector<uint32_t> frameIds(const std::string& payload) {
    std::vector<uint32_t> ids;
    for (const mavlink_message_t& frame : decodeFrames(payload)) {
        ids.push_back(frame.msgid);
    }
    return ids;
}

std::vector<float> setModeCommands(const RecordingPort& port) {
    std::vector<float> modes;
    for (const mavlink_message_t& message : port.written()) {
        if (message.msgid == MAVLINK_MSG_ID_COMMAND_LONG) {
            mavlink_command_long_t command{};
            mavlink_msg_command_long_decode(&message, &command);
            if (command.command == MAV_CMD_DO_SET_MODE) {
                modes.push_back(command.param2);
            }
        }
    }
    return modes;
}

void feedVehicle(const mavlink_message_t& message) {
    mavlinksdk::CVehicle::getInstance().parseMessage(message);
}

void FCBMainTest::SetUp() {
    m_recorder.install();
    // The fixture's members are initialised before SetUp, so the SDK is already running here;
    // clearing drops what start-up or an earlier test left behind.
    m_recorder.clear();
    m_port.clear();
}

void FCBMainTest::TearDown() {
    // The vehicle is a singleton, so a high-latency mode entered by one test would otherwise carry
    // over into the next.
    mavlinksdk::CVehicle::getInstance().exit_high_latency();
}

}  // namespace fcbmain_test
