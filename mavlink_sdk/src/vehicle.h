#pragma once

#include <ardupilotmega/mavlink.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace mavlinksdk {

// Events of the vehicle model; every operation may be left as it is.
class CCallBack_Vehicle {
public:
    virtual void OnBoardRestarted() {}
    virtual void OnHeartBeat_First(const mavlink_heartbeat_t& /*heartbeat*/) {}
    virtual void OnHeartBeat_Resumed(const mavlink_heartbeat_t& /*heartbeat*/) {}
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

protected:
    ~CCallBack_Vehicle() = default;
};

// The model of the autopilot: the last copy of every message the system reports on, and the
// events derived from them. Written by the SDK's reading thread only.
//
// m_records_lock guards the stored records and the last status text: readers on other threads get
// copies taken under it, so they never see a record half-written. Events are raised without it.
class CVehicle {
public:
    static constexpr int kMessageIdCount = 1024;
    static constexpr int kMaxSensorOrientation = 40;

    static CVehicle& getInstance();
    CVehicle(const CVehicle&) = delete;
    CVehicle& operator=(const CVehicle&) = delete;

    void set_callback_vehicle(CCallBack_Vehicle* callback) { m_callback = callback; }
    void parseMessage(const mavlink_message_t& message);
    bool isFCBConnected() const;
    // System and component of the autopilot, taken from its heartbeat; 0 before the first.
    // Every command goes there.
    int getAutopilotSystemId() const { return m_autopilot_system_id; }
    int getAutopilotComponentId() const { return m_autopilot_component_id; }
    void exit_high_latency();

    // A mode change (`custom_mode` as the heartbeat carries it) or an arming change just asked
    // of the autopilot. Once it accepts (COMMAND_ACK), the model shows the new value at once;
    // the next heartbeat stays the authority.
    void expectModeChange(uint32_t custom_mode);
    void expectArming(bool armed);

    void handle_heart_beat(const mavlink_heartbeat_t& heartbeat);
    void handle_extended_system_state(const mavlink_extended_sys_state_t& state);
    void handle_cmd_ack(const mavlink_command_ack_t& ack);
    void handle_status_text(const mavlink_statustext_t& status_text);
    void handle_home_position(const mavlink_home_position_t& home);
    void handle_adsb_vehicle(const mavlink_adsb_vehicle_t& adsb);
    void handle_rc_channels_raw(const mavlink_rc_channels_t& rc_channels);
    void handle_servo_output_raw(const mavlink_servo_output_raw_t& servo_output);
    void handle_system_time(const mavlink_system_time_t& system_time);
    void handle_terrain_data_report(const mavlink_terrain_report_t& terrain);
    void handle_radio_status(const mavlink_radio_status_t& radio_status);
    void handle_ekf_status_report(const mavlink_ekf_status_report_t& report);
    void handle_vibration_report(const mavlink_vibration_t& vibration);
    void handle_distance_sensor(const mavlink_distance_sensor_t& sensor);
    void handle_high_latency(int message_id);
    void handle_param_ext_value() {}

    mavlink_heartbeat_t getMsgHeartBeat() const { return load(m_heartbeat); }
    mavlink_sys_status_t getMsgSysStatus() const { return load(m_sys_status); }
    mavlink_system_time_t getMsgSystemTime() const { return load(m_system_time); }
    mavlink_gps_raw_int_t getMsgGPSRawInt() const { return load(m_gps_raw_int); }
    mavlink_attitude_t getMsgAttitude() const { return load(m_attitude); }
    mavlink_local_position_ned_t getMsgLocalPositionNED() const {
        return load(m_local_position_ned);
    }
    mavlink_global_position_int_t getMsgGlobalPositionInt() const {
        return load(m_global_position_int);
    }
    mavlink_servo_output_raw_t getMsgServoOutputRaw() const { return load(m_servo_output_raw); }
    mavlink_nav_controller_output_t getMsgNavControllerOutput() const {
        return load(m_nav_controller_output);
    }
    mavlink_rc_channels_t getMsgRCChannels() const { return load(m_rc_channels); }
    mavlink_vfr_hud_t getMsgVFRHud() const { return load(m_vfr_hud); }
    mavlink_position_target_local_ned_t getMsgPositionTargetLocalNED() const {
        return load(m_position_target_local_ned);
    }
    mavlink_position_target_global_int_t getMsgPositionTargetGlobalInt() const {
        return load(m_position_target_global_int);
    }
    mavlink_highres_imu_t getMsgHighResIMU() const { return load(m_highres_imu); }
    mavlink_radio_status_t getMsgRadioStatus() const { return load(m_radio_status); }
    mavlink_gps2_raw_t getMsgGPS2Raw() const { return load(m_gps2_raw); }
    // A zero record for an orientation above the table.
    mavlink_distance_sensor_t getMsgDistanceSensor(int orientation) const;
    mavlink_terrain_report_t getMsgTerrainReport() const { return load(m_terrain_report); }
    mavlink_battery_status_t getMsgBatteryStatus() const { return load(m_battery_status); }
    mavlink_wind_t getMsgWind() const { return load(m_wind); }
    mavlink_battery2_t getMsgBattery2() const { return load(m_battery2); }
    mavlink_ekf_status_report_t getMsgEKFStatusReport() const { return load(m_ekf_status_report); }
    mavlink_high_latency_t getMsgHighLatency() const { return load(m_high_latency); }
    mavlink_high_latency2_t getMsgHighLatency2() const { return load(m_high_latency2); }
    mavlink_vibration_t getMsgVibration() const { return load(m_vibration); }
    mavlink_home_position_t getMsgHomePosition() const { return load(m_home_position); }
    mavlink_adsb_vehicle_t getMsgADSBVehicle() const { return load(m_adsb_vehicle); }

    // The home's altitude above mean sea level: HOME_POSITION's, else the one GLOBAL_POSITION_INT
    // implies (alt - relative_alt); false while neither has arrived.
    bool getHomeAltitude(float& metres) const;

    int getHighLatencyMode() const { return m_high_latency_mode; }
    std::string getLastStatusText() const { return load(m_last_status_text); }
    uint8_t getLastStatusSeverity() const { return m_last_status_severity; }
    // Monotonic microseconds of the last message of the id; 0 when never received and for ids
    // outside the table.
    uint64_t getMessageTime(int message_id) const;
    // A copy of the message arrived, at most `max_age_usec` ago.
    bool isMessageFresh(int message_id, int64_t max_age_usec) const;
    // The reports set the mark once they have reported a copy. Ids outside the table share a
    // mark that nothing else reads.
    std::atomic<uint16_t>& getProcessedFlag(int message_id);
    bool isArmed() const { return m_armed; }
    bool isFlying() const { return m_flying; }
    bool hasLidarAltitude() const { return m_lidar_altitude; }

protected:
    CVehicle() = default;
    virtual ~CVehicle() = default;
    // The clock of the stream-silence rule and of the wait for an answer, monotonic
    // microseconds.
    virtual int64_t monotonicNow() const;

private:
    template <typename Record>
    Record load(const Record& source) const {
        std::lock_guard<std::mutex> guard(m_records_lock);
        return source;
    }
    template <typename Record>
    void store(Record& target, const Record& value) {
        std::lock_guard<std::mutex> guard(m_records_lock);
        target = value;
    }
    template <typename Record>
    Record decode_and_store(const mavlink_message_t& message, Record& target,
                            void (*decode)(const mavlink_message_t*, Record*)) {
        Record record;
        decode(&message, &record);
        store(target, record);
        return record;
    }

    // True for the autopilot's own heartbeat. The first heartbeat of a vehicle type from a real
    // autopilot names the autopilot for the rest of the process: another vehicle on the link
    // never takes over, not even while this one is silent.
    bool isAutopilotHeartbeat(const mavlink_message_t& message);
    bool isFromAutopilot(const mavlink_message_t& message) const;
    // What a new autopilot is asked for: its data streams and its version; `again` (a reboot,
    // or heartbeats back after the loss) also loads its parameter list anew.
    void startAutopilotSession(bool again);
    // ATTITUDE or GLOBAL_POSITION_INT from the autopilot: its requested streams flow.
    void note_streamed(const mavlink_message_t& message);
    // At a heartbeat: streams that flowed after they were asked for and then stopped while the
    // heartbeats go on mean a reboot too short for the heartbeat loss, whose SYSTEM_TIME (itself
    // streamed) never shows the boot time going back.
    void check_stream_silence();
    void dispatch(const mavlink_message_t& message);
    void mark_received(uint32_t message_id);
    void set_flying(bool flying);
    void set_armed(bool armed);
    void set_custom_mode(uint32_t custom_mode, const mavlink_heartbeat_t& heartbeat);
    void apply_accepted_change(const mavlink_command_ack_t& ack);

    // A change asked of the autopilot and not yet answered.
    struct ExpectedChange {
        bool pending = false;
        uint32_t value = 0;
        int64_t asked_usec = 0;
    };

    CCallBack_Vehicle* m_callback = nullptr;
    bool m_heartbeat_seen = false;
    // The mode the model shows: the last heartbeat's, or an accepted change since.
    uint32_t m_custom_mode = 0;

    // Asked by the command senders' threads, answered on the reading thread.
    std::mutex m_expected_lock;
    ExpectedChange m_expected_mode;
    ExpectedChange m_expected_arming;

    mutable std::mutex m_records_lock;
    mavlink_heartbeat_t m_heartbeat{};
    mavlink_sys_status_t m_sys_status{};
    mavlink_battery_status_t m_battery_status{};
    mavlink_battery2_t m_battery2{};
    std::atomic<int> m_high_latency_mode{0};
    mavlink_high_latency_t m_high_latency{};
    mavlink_high_latency2_t m_high_latency2{};
    mavlink_local_position_ned_t m_local_position_ned{};
    mavlink_global_position_int_t m_global_position_int{};
    mavlink_position_target_local_ned_t m_position_target_local_ned{};
    mavlink_position_target_global_int_t m_position_target_global_int{};
    mavlink_gps_raw_int_t m_gps_raw_int{};
    mavlink_gps2_raw_t m_gps2_raw{};
    mavlink_highres_imu_t m_highres_imu{};
    mavlink_attitude_t m_attitude{};
    mavlink_vfr_hud_t m_vfr_hud{};
    mavlink_wind_t m_wind{};
    std::array<mavlink_distance_sensor_t, kMaxSensorOrientation + 1> m_distance_sensors{};
    mavlink_home_position_t m_home_position{};
    mavlink_nav_controller_output_t m_nav_controller_output{};
    mavlink_adsb_vehicle_t m_adsb_vehicle{};
    mavlink_rc_channels_t m_rc_channels{};
    mavlink_servo_output_raw_t m_servo_output_raw{};
    mavlink_system_time_t m_system_time{};
    mavlink_radio_status_t m_radio_status{};
    mavlink_terrain_report_t m_terrain_report{};
    mavlink_ekf_status_report_t m_ekf_status_report{};
    mavlink_vibration_t m_vibration{};
    std::string m_last_status_text;
    std::atomic<uint8_t> m_last_status_severity{0};

    // Monotonic microseconds of the last message of each id; 0: never received.
    std::array<std::atomic<uint64_t>, kMessageIdCount> m_message_times{};
    std::array<std::atomic<uint16_t>, kMessageIdCount> m_processed_marks{};
    std::atomic<uint16_t> m_unlisted_mark{0};
    std::atomic<int> m_autopilot_system_id{0};
    std::atomic<int> m_autopilot_component_id{0};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_flying{false};
    std::atomic<bool> m_lidar_altitude{false};

    // The stream-silence rule, on the reading thread: when a streamed message and the last
    // request for the streams came, the autopilot's heartbeats since that message, and a
    // silence taken as a reboot that the next SYSTEM_TIME going back must not report again.
    int64_t m_streamed_usec = 0;
    int64_t m_streams_asked_usec = 0;
    int m_heartbeats_without_streams = 0;
    bool m_restart_presumed = false;
};

}  // namespace mavlinksdk
