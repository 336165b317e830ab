/*
 * Lets tests play the autopilot towards a running SDK and records what the SDK does in return.
 * link() starts the SDK once over a FakePort; deliver() queues a message there, the reading side
 * takes it out through read_message(), and callbacks and outgoing messages end up as lines in the
 * one Journal. OnMessageReceived only raises a counter, which deliver() watches to learn that a
 * message was handled. SDK, port and journal are shared by all tests of the process, so a test
 * that needs an empty record has to clear the journal first.
 */
#include "sdk_test_support.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

namespace sdk_test {

namespace {

// Raised in the SDK's callback and read by the waiting test, hence atomic. It is never reset, so
// deliver() compares it with an earlier value.
std::atomic<int> g_handled_messages{0};

// Gives "send", the message id and, for the types listed, the fields that tests compare. An arm
// command becomes "send 76 command=400 1"; a type not listed gives the id alone.
std::string describe_sent(const mavlink_message_t& message) {
    // Decoded, not read field by field: a truncated payload holds the checksum past its end.
    std::ostringstream line;
    line << "send " << message.msgid;
    switch (message.msgid) {
        case MAVLINK_MSG_ID_REQUEST_DATA_STREAM: {
            mavlink_request_data_stream_t record;
            mavlink_msg_request_data_stream_decode(&message, &record);
            // The stream id is an 8-bit integer, which an ostream would print as a character
            // without the conversion.
            line << " stream=" << int(record.req_stream_id);
            break;
        }
        case MAVLINK_MSG_ID_COMMAND_LONG: {
            mavlink_command_long_t record;
            mavlink_msg_command_long_decode(&message, &record);
            line << " command=" << record.command << " " << record.param1;
            break;
        }
        case MAVLINK_MSG_ID_PARAM_REQUEST_READ: {
            mavlink_param_request_read_t record;
            mavlink_msg_param_request_read_decode(&message, &record);
            // An index of -1 means that the parameter is requested by name.
            line << " index=" << record.param_index;
            break;
        }
        case MAVLINK_MSG_ID_MISSION_REQUEST_INT: {
            mavlink_mission_request_int_t record;
            mavlink_msg_mission_request_int_decode(&message, &record);
            line << " seq=" << record.seq;
            break;
        }
        case MAVLINK_MSG_ID_MISSION_ITEM_INT: {
            mavlink_mission_item_int_t record;
            mavlink_msg_mission_item_int_decode(&message, &record);
            line << " seq=" << record.seq;
            break;
        }
        case MAVLINK_MSG_ID_MISSION_COUNT: {
            mavlink_mission_count_t record;
            mavlink_msg_mission_count_decode(&message, &record);
            line << " count=" << record.count;
            break;
        }
        case MAVLINK_MSG_ID_MISSION_ACK: {
            mavlink_mission_ack_t record;
            mavlink_msg_mission_ack_decode(&message, &record);
            // The target is part of the line so that a test can see who is being answered: "send
            // 47 type=0 to=1:1" accepts a mission towards the autopilot.
            line << " type=" << int(record.type) << " to=" << int(record.target_system) << ":"
                 << int(record.target_component);
            break;
        }
        default:
            break;
    }
    return line.str();
}

}  // namespace

Journal& Journal::get() {
    // Never freed: the reading thread may still write while the process exits.
    static Journal* const journal = new Journal();
    return *journal;
}

// The lock is released before the notification, so a woken waiter can take it right away.
void Journal::add(const std::string& line) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
    }
    m_changed.notify_all();
}

// Line and raw message are added under one lock, so both lists keep the same sending order. The
// raw copy lets a test decode fields that the line leaves out.
void Journal::record_sent(const mavlink_message_t& message) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(describe_sent(message));
        m_sent.push_back(message);
    }
    m_changed.notify_all();
}

// Returns a copy, so the caller can walk through it while the SDK goes on adding lines.
std::vector<std::string> Journal::lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

std::vector<mavlink_message_t> Journal::sent() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sent;
}

// Drops lines and raw messages together. Whatever the SDK does afterwards is recorded again, so
// call it when no message is still being handled.
void Journal::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
    m_sent.clear();
}

// The condition is tested before the first sleep, so lines already present count, and again after
// each notification. It runs with m_lock held and must look only at the lines it is given: calling
// a Journal method from it would deadlock. False means that the time ran out with the condition
// still unmet.
bool Journal::wait_for(const std::function<bool(const std::vector<std::string>&)>& ready,
                       std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return ready(m_lines); });
}

void FakePort::push(const mavlink_message_t& message) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_incoming.push_back(message);
    }
    m_arrived.notify_all();
}

// Returns 1 with the oldest queued message, or 0 after 50 ms without one. The limit hands control
// back to the caller even when a test sends nothing.
int FakePort::read_message(mavlink_message_t& message) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_arrived.wait_for(guard, std::chrono::milliseconds(50),
                            [&] { return !m_incoming.empty(); })) {
        return 0;
    }
    message = m_incoming.front();
    m_incoming.pop_front();
    return 1;
}

// A write succeeds at once: the message goes to the journal and the result is the frame size a
// real port would have written. With MAVLink 2 framing that is 12 bytes plus the payload, so 21
// for a payload of 9.
int FakePort::write_message(const mavlink_message_t& message) {
    Journal::get().record_sent(message);
    return MAVLINK_NUM_NON_PAYLOAD_BYTES + message.len;
}

// Only the flag changes. Queued messages stay, and a read that is already waiting ends with a
// message or its own 50 ms limit.
void FakePort::stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = false;
}

void RecordingEvents::OnHeartBeat_First(const mavlink_heartbeat_t&) {
    Journal::get().add("OnHeartBeat_First");
}
void RecordingEvents::OnHeartBeat_Resumed(const mavlink_heartbeat_t&) {
    Journal::get().add("OnHeartBeat_Resumed");
}
void RecordingEvents::OnBoardRestarted() {
    Journal::get().add("OnBoardRestarted");
}
void RecordingEvents::OnArmed(const bool& armed) {
    Journal::get().add("OnArmed " + std::to_string(armed));
}
void RecordingEvents::OnFlying(const bool& flying) {
    Journal::get().add("OnFlying " + std::to_string(flying));
}
// The text goes last because it may contain spaces; the two numbers before it keep their places.
void RecordingEvents::OnACK(const int& command, const int& result, const std::string& text) {
    Journal::get().add("OnACK " + std::to_string(command) + " " + std::to_string(result) + " " +
                       text);
}
void RecordingEvents::OnStatusText(const uint8_t& severity, const std::string& text) {
    Journal::get().add("OnStatusText " + std::to_string(severity) + " " + text);
}
void RecordingEvents::OnModeChanges(const uint32_t& custom_mode, const int& vehicle_type,
                                    const MAV_AUTOPILOT& autopilot) {
    Journal::get().add("OnModeChanges " + std::to_string(custom_mode) + " " +
                       std::to_string(vehicle_type) + " " + std::to_string(autopilot));
}
// The latitude stands for the whole position, in degrees times 1e7.
void RecordingEvents::OnHomePositionUpdated(const mavlink_home_position_t& home) {
    Journal::get().add("OnHomePositionUpdated " + std::to_string(home.latitude));
}
void RecordingEvents::OnServoOutputRaw(const mavlink_servo_output_raw_t& servo_output) {
    Journal::get().add("OnServoOutputRaw " + std::to_string(servo_output.servo1_raw));
}
void RecordingEvents::OnHighLatencyModeChanged(const int& mode) {
    Journal::get().add("OnHighLatencyModeChanged " + std::to_string(mode));
}
void RecordingEvents::OnHighLatencyMessageReceived(const int& mode) {
    Journal::get().add("OnHighLatencyMessageReceived " + std::to_string(mode));
}
void RecordingEvents::OnEKFStatusReportChanged(const mavlink_ekf_status_report_t& report) {
    Journal::get().add("OnEKFStatusReportChanged " + std::to_string(report.flags));
}
void RecordingEvents::OnVibrationChanged(const mavlink_vibration_t& vibration) {
    Journal::get().add("OnVibrationChanged " + std::to_string(vibration.clipping_0));
}
// The address is written in decimal, not in the usual hexadecimal: 0xABCDEF appears as 11259375.
void RecordingEvents::OnADSBVechileReceived(const mavlink_adsb_vehicle_t& adsb) {
    Journal::get().add("OnADSBVechileReceived " + std::to_string(adsb.ICAO_address));
}
// Records which way the sensor points, not the distance it measured.
void RecordingEvents::OnDistanceSensorChanged(const mavlink_distance_sensor_t& sensor) {
    Journal::get().add("OnDistanceSensorChanged " + std::to_string(sensor.orientation));
}
void RecordingEvents::OnParamReceived(const std::string& name, const mavlink_param_value_t& value,
                                      const bool& changed) {
    // A stream keeps the value short, 0.5 instead of the 0.500000 of std::to_string, and prints
    // the flag as 0 or 1.
    std::ostringstream line;
    line << "OnParamReceived " << name << " " << value.param_value << " " << changed;
    Journal::get().add(line.str());
}
void RecordingEvents::OnParamReceivedCompleted() {
    Journal::get().add("OnParamReceivedCompleted");
}
void RecordingEvents::OnWaypointReached(const int& seq) {
    Journal::get().add("OnWaypointReached " + std::to_string(seq));
}
void RecordingEvents::OnWayPointReceived(const mavlink_mission_item_int_t& item) {
    Journal::get().add("OnWayPointReceived " + std::to_string(item.seq));
}
void RecordingEvents::OnWayPointsLoadingCompleted() {
    Journal::get().add("OnWayPointsLoadingCompleted");
}
void RecordingEvents::OnMissionSaveFinished(const int& result, const int& mission_type,
                                            const std::string& text) {
    Journal::get().add("OnMissionSaveFinished " + std::to_string(result) + " " +
                       std::to_string(mission_type) + " " + text);
}
void RecordingEvents::OnMissionACK(const int& result, const int& mission_type,
                                   const std::string& text) {
    Journal::get().add("OnMissionACK " + std::to_string(result) + " " +
                       std::to_string(mission_type) + " " + text);
}
void RecordingEvents::OnMissionCurrentChanged(const mavlink_mission_current_t& current) {
    Journal::get().add("OnMissionCurrentChanged " + std::to_string(current.seq));
}
// Counted and not journaled, so lines that tests compare are not mixed with one for each incoming
// message. deliver() takes this call as the sign that the message has been handled.
void RecordingEvents::OnMessageReceived(const mavlink_message_t&) {
    ++g_handled_messages;
}
// link() searches for the exact line "OnConnected 1", so this format must not change on its own.
void RecordingEvents::OnConnected(const bool& connected) {
    Journal::get().add("OnConnected " + std::to_string(connected));
}

// The initializer of the static runs once, on the first call, even if several threads get here
// together; later calls return the same Link.
Link& link() {
    static Link* const started = [] {
        // Neither the Link nor the events object is freed, because SDK threads may use them until
        // the process ends.
        auto* result = new Link{std::make_shared<FakePort>(), new RecordingEvents()};
        // The port has to be in place before start(), which begins to work with it.
        mavlinksdk::CMavlinkSDK::getInstance().connectPort(result->port);
        mavlinksdk::CMavlinkSDK::getInstance().start(result->events);
        // The autopilot (1, 1) has spoken once: commands have their target from here on.
        mavlink_system_time_t first{};
        mavlink_message_t message;
        mavlink_msg_system_time_encode_chan(1, 1, MAVLINK_COMM_3, &message, &first);
        result->port->push(message);
        // The connection event and the handled-message count are awaited separately, because
        // seeing one does not prove the other has happened.
        Journal::get().wait_for([](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), "OnConnected 1") != lines.end();
        });
        while (g_handled_messages == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Comes after both waits, so that lines and messages from the start-up do not show up in
        // the first test.
        Journal::get().clear();
        return result;
    }();
    return *started;
}

void deliver(const mavlink_message_t& message) {
    // Read before the push, since the SDK may handle the message before push() even returns.
    const int before = g_handled_messages;
    link().port->push(message);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Any rise of the counter ends the wait, so messages are to be delivered one at a time. After
    // 3 seconds the function returns just the same, and the caller's own checks have to notice the
    // missing effect.
    while (g_handled_messages == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

mavlink_heartbeat_t heartbeat(uint8_t autopilot, uint32_t custom_mode, bool armed,
                              uint8_t system_status, uint8_t type) {
    mavlink_heartbeat_t record{};
    record.autopilot = autopilot;
    record.custom_mode = custom_mode;
    // Only the armed bit is ever set: base_mode is 128 when armed and 0 otherwise.
    record.base_mode = armed ? MAV_MODE_FLAG_SAFETY_ARMED : 0;
    record.system_status = system_status;
    record.type = type;
    record.mavlink_version = 3;
    return record;
}

// Filters a snapshot of everything sent since the journal was last cleared; empty if no message
// has this id.
std::vector<mavlink_message_t> sent_with_id(uint32_t message_id) {
    std::vector<mavlink_message_t> result;
    for (const mavlink_message_t& message : Journal::get().sent()) {
        if (message.msgid == message_id) {
            result.push_back(message);
        }
    }
    return result;
}

}  // namespace sdk_test
