#pragma once

#include <ardupilotmega/mavlink.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "generic_port.h"
#include "mavlink_sdk.h"

namespace sdk_test {

// One ordered record of what the components did: events ("OnArmed 1") and messages sent to the
// autopilot ("send 66 stream=0"), so a test can check how the two interleave.
class Journal {
public:
    static Journal& get();
    void add(const std::string& line);
    std::vector<std::string> lines() const;
    std::vector<mavlink_message_t> sent() const;
    void record_sent(const mavlink_message_t& message);
    void clear();
    // Waits until `ready` holds for the journal lines, at most `timeout`.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<mavlink_message_t> m_sent;
};

// A port whose incoming messages the test pushes and whose writes land in the journal.
class FakePort : public mavlinksdk::comm::GenericPort {
public:
    void push(const mavlink_message_t& message);
    int read_message(mavlink_message_t& message) override;
    int write_message(const mavlink_message_t& message) override;
    bool is_running() override { return m_running; }
    void start() override { m_running = true; }
    void stop() override;

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<mavlink_message_t> m_incoming;
    bool m_running = false;
};

// Events of every component interface, written to the journal.
class RecordingEvents : public mavlinksdk::CMavlinkEvents,
                        public mavlinksdk::CCallBack_Vehicle,
                        public mavlinksdk::CCallBack_Parameter,
                        public mavlinksdk::CCallBack_WayPoint {
public:
    void OnHeartBeat_First(const mavlink_heartbeat_t& heartbeat) override;
    void OnHeartBeat_Resumed(const mavlink_heartbeat_t& heartbeat) override;
    void OnBoardRestarted() override;
    void OnArmed(const bool& armed) override;
    void OnFlying(const bool& flying) override;
    void OnACK(const int& command, const int& result, const std::string& text) override;
    void OnStatusText(const uint8_t& severity, const std::string& text) override;
    void OnModeChanges(const uint32_t& custom_mode, const int& vehicle_type,
                       const MAV_AUTOPILOT& autopilot) override;
    void OnHomePositionUpdated(const mavlink_home_position_t& home) override;
    void OnServoOutputRaw(const mavlink_servo_output_raw_t& servo_output) override;
    void OnHighLatencyModeChanged(const int& mode) override;
    void OnHighLatencyMessageReceived(const int& mode) override;
    void OnEKFStatusReportChanged(const mavlink_ekf_status_report_t& report) override;
    void OnVibrationChanged(const mavlink_vibration_t& vibration) override;
    void OnADSBVechileReceived(const mavlink_adsb_vehicle_t& adsb) override;
    void OnDistanceSensorChanged(const mavlink_distance_sensor_t& sensor) override;
    void OnParamReceived(const std::string& name, const mavlink_param_value_t& value,
                         const bool& changed) override;
    void OnParamReceivedCompleted() override;
    void OnWaypointReached(const int& seq) override;
    void OnWayPointReceived(const mavlink_mission_item_int_t& item) override;
    void OnWayPointsLoadingCompleted() override;
    void OnMissionSaveFinished(const int& result, const int& mission_type,
                               const std::string& text) override;
    void OnMissionACK(const int& result, const int& mission_type, const std::string& text) override;
    void OnMissionCurrentChanged(const mavlink_mission_current_t& current) override;
    void OnMessageReceived(const mavlink_message_t& message) override;
    void OnConnected(const bool& connected) override;
};

// The SDK singleton started once per process over a FakePort, with RecordingEvents as its sink.
struct Link {
    std::shared_ptr<FakePort> port;
    RecordingEvents* events;
};
Link& link();

// Pushes `message` through the reading thread and waits until the SDK has handled it.
void deliver(const mavlink_message_t& message);

// Messages as the autopilot (system 1, component 1 unless given) would send them.
template <typename Record>
mavlink_message_t make(const Record& record,
                       uint16_t (*encode)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                          const Record*),
                       uint8_t system_id = 1, uint8_t component_id = 1) {
    mavlink_message_t message;
    encode(system_id, component_id, MAVLINK_COMM_3, &message, &record);
    return message;
}

mavlink_heartbeat_t heartbeat(uint8_t autopilot, uint32_t custom_mode, bool armed,
                              uint8_t system_status, uint8_t type = MAV_TYPE_QUADROTOR);

// Messages sent to the autopilot with the given id, in order.
std::vector<mavlink_message_t> sent_with_id(uint32_t message_id);

}  // namespace sdk_test
