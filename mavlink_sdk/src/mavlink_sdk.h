#pragma once

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "generic_port.h"
#include "mavlink_communicator.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_signing.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

namespace mavlinksdk {

// The application's events from the autopilot link, all raised on the reading thread in message
// order; every operation may be left as it is.
class CMavlinkEvents {
public:
    virtual void OnHeartBeat_First(const mavlink_heartbeat_t& /*heartbeat*/) {}
    virtual void OnHeartBeat_Resumed(const mavlink_heartbeat_t& /*heartbeat*/) {}
    virtual void OnBoardRestarted() {}
    virtual void OnArmed(const bool& /*armed*/) {}
    virtual void OnFlying(const bool& /*flying*/) {}
    virtual void OnACK(const int& /*command*/, const int& /*result*/, const std::string& /*text*/) {
    }
    virtual void OnStatusText(const uint8_t& /*severity*/, const std::string& /*text*/) {}
    virtual void OnModeChanges(const uint32_t& /*custom_mode*/, const int& /*vehicle_type*/,
                               const MAV_AUTOPILOT& /*autopilot*/) {}
    virtual void OnHomePositionUpdated(const mavlink_home_position_t& /*home*/) {}
    virtual void OnServoOutputRaw(const mavlink_servo_output_raw_t& /*servo_output*/) {}
    virtual void OnHighLatencyModeChanged(const int& /*mode*/) {}
    virtual void OnHighLatencyMessageReceived(const int& /*mode*/) {}
    virtual void OnEKFStatusReportChanged(const mavlink_ekf_status_report_t& /*report*/) {}
    virtual void OnVibrationChanged(const mavlink_vibration_t& /*vibration*/) {}
    virtual void OnADSBVechileReceived(const mavlink_adsb_vehicle_t& /*adsb*/) {}
    virtual void OnDistanceSensorChanged(const mavlink_distance_sensor_t& /*sensor*/) {}
    virtual void OnParamReceived(const std::string& /*name*/,
                                 const mavlink_param_value_t& /*value*/, const bool& /*changed*/) {}
    virtual void OnParamReceivedCompleted() {}
    virtual void OnWaypointReached(const int& /*seq*/) {}
    virtual void OnWayPointReceived(const mavlink_mission_item_int_t& /*item*/) {}
    virtual void OnWayPointsLoadingCompleted() {}
    virtual void OnMissionSaveFinished(const int& /*result*/, const int& /*mission_type*/,
                                       const std::string& /*text*/) {}
    virtual void OnMissionACK(const int& /*result*/, const int& /*mission_type*/,
                              const std::string& /*text*/) {}
    virtual void OnMissionCurrentChanged(const mavlink_mission_current_t& /*current*/) {}
    virtual void OnMessageReceived(const mavlink_message_t& /*message*/) {}
    // On the reading thread, after the messages of one read of the port: sends gathered from
    // them go out here.
    virtual void OnReadDone() {}
    virtual void OnConnected(const bool& /*connected*/) {}
    // Every frame the port took for the autopilot, as sent; on the sending thread.
    virtual void OnMessageSent(const mavlink_message_t& /*message*/) {}

protected:
    ~CMavlinkEvents() = default;
};

// The one object through which the module uses the autopilot link: it owns the port and the
// reading thread, passes every message and every component event on to the application, and is
// the single exit for outgoing messages. It remembers the autopilot's ids, the target of every
// command. Never freed: the reading thread runs until stop().
class CMavlinkSDK : private comm::CCallBack_Communicator,
                    private CCallBack_Vehicle,
                    private CCallBack_WayPoint,
                    private CCallBack_Parameter {
public:
    static CMavlinkSDK& getInstance();
    CMavlinkSDK(const CMavlinkSDK&) = delete;
    CMavlinkSDK& operator=(const CMavlinkSDK&) = delete;

    void connectSerial(const char* port_name, int baud_rate, bool dynamic);
    void connectUDP(const char* ip, int port);
    // A TCP client to `host`:`port`, connecting (again) from the reading thread.
    void connectTCP(const char* host, int port);
    // Any port; connectSerial, connectUDP and connectTCP come here with theirs.
    void connectPort(std::shared_ptr<comm::GenericPort> port);
    // Before start: signs this module's frames and checks the autopilot's from then on.
    void setSigning(std::shared_ptr<CMavlinkSigning> signing);
    // Requires a port; a UDP port that cannot bind throws an int out of here.
    void start(CMavlinkEvents* events);
    // Stops the port, then stops and joins the reading thread.
    bool stop();
    // The port's write result; -1 and nothing sent before start. Signed when signing is set
    // and the message is not signed yet.
    int sendMavlinkMessage(const mavlink_message_t& message);
    // A ground station's frame, sent byte for byte as it came.
    int relayMavlinkMessage(const mavlink_message_t& message);

    // The autopilot's system and component (its heartbeat's, CVehicle), 0 before it spoke.
    int getSysId() const;
    int getCompId() const;

private:
    CMavlinkSDK() = default;
    ~CMavlinkSDK() = default;

    // comm::CCallBack_Communicator
    void OnMessageReceived(const mavlink_message_t& message) override;
    void OnReadDone() override;
    void OnConnected(const bool& connected) override;

    // CCallBack_Vehicle
    void OnBoardRestarted() override;
    void OnHeartBeat_First(const mavlink_heartbeat_t& heartbeat) override;
    void OnHeartBeat_Resumed(const mavlink_heartbeat_t& heartbeat) override;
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

    // CCallBack_WayPoint
    void OnWaypointReached(const int& seq) override;
    void OnWayPointsLoadingCompleted() override;
    void OnMissionACK(const int& result, const int& mission_type, const std::string& text) override;
    void OnMissionSaveFinished(const int& result, const int& mission_type,
                               const std::string& text) override;
    void OnWayPointReceived(const mavlink_mission_item_int_t& item) override;
    void OnMissionCurrentChanged(const mavlink_mission_current_t& current) override;

    // CCallBack_Parameter
    void OnParamReceived(const std::string& name, const mavlink_param_value_t& value,
                         const bool& changed) override;
    void OnParamReceivedCompleted() override;

    std::atomic<CMavlinkEvents*> m_events{nullptr};
    // Set by the application's thread before start(); read by senders on any thread.
    std::shared_ptr<comm::GenericPort> m_port;
    // Replaced by start(); senders load it atomically and keep it alive while they send.
    std::shared_ptr<comm::CMavlinkCommunicator> m_communicator;
    // Set before start, then only read.
    std::shared_ptr<CMavlinkSigning> m_signing;
    // Held from signing a frame until it is written, so that timestamps leave in order.
    std::mutex m_signed_send_lock;
    // Held from writing a frame until OnMessageSent has seen it, so that the application sees
    // the frames in the order they left.
    std::mutex m_send_lock;
};

}  // namespace mavlinksdk
