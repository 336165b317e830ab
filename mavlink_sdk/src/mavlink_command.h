#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <mutex>

namespace mavlinksdk {

// Turns the system's requests to the autopilot into MAVLink messages and sends them through the
// SDK, without waiting for any answer; the answers come back as events.
class CMavlinkCommand {
public:
    // The channel whose sequence counter numbers everything this class sends.
    static constexpr uint8_t kChannel = MAVLINK_COMM_1;
    // This program's own address on the autopilot link, a ground station's usual defaults.
    static constexpr uint8_t kSystemId = 255;
    static constexpr uint8_t kComponentId = MAV_COMP_ID_MISSIONPLANNER;

    // Whether a frame with these target fields is for this program: its own address, or 0 for
    // all systems or all components. The autopilot's answers to a local station's exchanges
    // reach this program too, addressed to that station.
    static bool isAddressedHere(uint8_t target_system, uint8_t target_component) {
        return (target_system == kSystemId || target_system == 0) &&
               (target_component == kComponentId || target_component == MAV_COMP_ID_ALL);
    }

    static CMavlinkCommand& getInstance();
    CMavlinkCommand(const CMavlinkCommand&) = delete;
    CMavlinkCommand& operator=(const CMavlinkCommand&) = delete;

    void sendLongCommand(const uint16_t& command, const bool& confirmation, const float& param1,
                         const float& param2, const float& param3, const float& param4,
                         const float& param5, const float& param6, const float& param7) const;
    void sendIntCommand(const uint16_t& command, const uint8_t& frame, const float& param1,
                        const float& param2, const float& param3, const float& param4,
                        const int32_t& x, const int32_t& y, const float& z) const;
    // A frame from elsewhere, signed on the way when signing is on and it carries no signature.
    void sendNative(mavlink_message_t message) const;
    // A ground station's frame through the relay: sent byte for byte, never signed here.
    void relayNative(const mavlink_message_t& message) const;
    // A ground station's PARAM_SET, its value in the C-cast form, re-encoded when the autopilot
    // takes integers byte-wise.
    void setParameter(const mavlink_message_t& param_set) const;

    void doArmDisarm(const bool& arm, const bool& force) const;
    void doSetMode(const int& mode, const int& custom_mode, const int& custom_sub_mode) const;
    void setHome(const float& yaw, const float& latitude, const float& longitude,
                 const float& altitude) const;
    void setROI(const float& latitude, const float& longitude, const float& altitude) const;
    void resetROI() const;
    void cmdTerminateFlight() const;
    void setYawCondition(const double& target_angle, const double& turn_rate,
                         const bool& is_clockwise, const bool& is_relative) const;
    void setNavigationSpeed(const int& speed_type, const double& speed, const double& throttle,
                            const bool& is_relative) const;
    void setServo(const int& channel, const int& pwm) const;
    void requestHomeLocation() const;
    void requestAutopilotVersion() const;

    // altitude: above home. False, with nothing sent, when the autopilot needs an altitude above
    // sea level and the home's is not known yet.
    bool takeOff(const float& altitude) const;
    void takeOff_default(const float& altitude) const;
    bool takeOff_px4(const float& altitude) const;
    void gotoGuidedPoint(const double& latitude, const double& longitude,
                         const double& altitude) const;
    void gotoGuidedPoint_default(const double& latitude, const double& longitude,
                                 const double& altitude) const;
    void gotoGuidedPoint_px4(const double& latitude, const double& longitude,
                             const double& altitude) const;
    // A guided point at the new altitude above the autopilot's own global target when
    // `use_target` and the target is fresh, else above the vehicle's fresh position; false,
    // with nothing sent, when neither is known.
    bool changeAltitude(const float& altitude, const bool& use_target) const;
    void ctrlGuidedVelocityInLocalFrame(float vx, float vy, float vz, float yaw_rate) const;

    void sendRCChannels(const int16_t* channels, int count) const;
    void releaseRCChannels() const;
    void requestDataStream(MAV_DATA_STREAM stream) const;
    void sendHeartBeatOfComponent(uint8_t component_id) const;
    void sendHeartBeatOfGCS() const;

    void requestMissionList() const;
    void setMissionCount(const int& count, MAV_MISSION_TYPE mission_type) const;
    void writeMissionItem(mavlink_mission_item_int_t item) const;
    void getWayPointByNumber(const int& seq) const;
    void setCurrentMission(const int& seq) const;
    void clearWayPoints() const;
    // The MISSION_CLEAR_ALL of clearWayPoints() on its own, to send it again.
    void sendMissionClearAll() const;
    void reloadWayPoints() const;
    void sendMissionAck(uint8_t target_system, uint8_t target_component, uint8_t type) const;

    void requestParametersList() const;
    void readParameterByIndex(const uint16_t& index) const;

    // The log protocol: the autopilot stops its own logging from the first request until
    // LOG_REQUEST_END.
    void requestLogList(const uint16_t& first, const uint16_t& last) const;
    void requestLogData(const uint16_t& id, const uint32_t& offset, const uint32_t& count) const;
    void requestLogEnd() const;

private:
    CMavlinkCommand() = default;

    bool isPX4() const;
    // values: the 18 channels of RC_CHANNELS_OVERRIDE.
    void send_rc_override(const uint16_t* values) const;
    // Packs with `encode` on this class's channel, under m_sequence_lock, and sends the result.
    template <typename Record>
    void send(uint8_t system_id, uint8_t component_id, const Record& record,
              uint16_t (*encode)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                 const Record*)) const;
    template <typename Record>
    void send(const Record& record, uint16_t (*encode)(uint8_t, uint8_t, uint8_t,
                                                       mavlink_message_t*, const Record*)) const;

    // Guards the channel's outgoing sequence counter while a message is packed.
    mutable std::mutex m_sequence_lock;
};

}  // namespace mavlinksdk
