#pragma once

// Every message the flight-control module sends towards the cloud and the other modules:
// JSON reports, MAVLink telemetry as binary 6502 messages, and the requests to the
// communicator. Callers decide when and to whom; this class knows the formats.

#include "helpers.h"
#include "kovra_module.h"

#include "mavlink_sdk.h"
#include "udpProxy.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace kovra::fcb {

namespace geofence {
struct GEO_FENCE_STRUCT;
}

class CFCBFacade {
public:
    // The largest batch of frames sent as one 6502 message.
    static constexpr int MAX_BATCH_LENGTH = 600;
    // A parameter batch is sent once it holds more than this.
    static constexpr int PARAMETER_BATCH_LENGTH = 500;

    static CFCBFacade* getInstance();

    CFCBFacade(const CFCBFacade&) = delete;
    CFCBFacade& operator=(const CFCBFacade&) = delete;

    void registerSendSYSMSG(SENDSYSMSG_CALLBACK send);
    void registerSendJMSG(SENDJMSG_CALLBACK send);
    void registerSendBMSG(SENDBMSG_CALLBACK send);
    void registerSendMREMSG(SENDMREMSG_CALLBACK send);

    // JSON reports.
    void sendID(const std::string& target);
    void sendLocationInfo();
    void sendHomeLocation(const std::string& target);
    void sendFCBTargetLocation(const std::string& target, double latitude, double longitude,
                               double altitude);
    void sendWayPointReached(const std::string& target, int sequence);
    void sendSyncEvent(const std::string& target, int event);
    void sendErrorMessage(const std::string& target, int error_number, int info_type,
                          int notification_type, const std::string& description);
    void sendWayPoints(const std::string& target);
    void internalCommand_takeImage();
    void sendUdpProxyStatus(const std::string& target, bool active, bool paused,
                            const std::string& address, int port, int level);
    // Nothing is sent for a record without a fence.
    void sendGeoFenceToTarget(const std::string& target, const geofence::GEO_FENCE_STRUCT& fence);
    // An empty name reports every fence of the unit's own party as attached.
    void sendGeoFenceAttachedStatusToTarget(const std::string& target,
                                            const std::string& fence_name);
    void sendGeoFenceHit(const std::string& target, const std::string& fence_name, double distance,
                         bool in_zone, bool keep_outside);

    // MAVLink reports.
    void sendGPSInfo(const std::string& target);
    void sendNavInfo(const std::string& target);
    void sendPowerInfo(const std::string& target);
    void sendEKFInfo(const std::string& target);
    void sendVibrationInfo(const std::string& target);
    void sendWindInfo(const std::string& target);
    void sendTerrainReport(const std::string& target);
    void sendADSBVehicleInfo(const std::string& target);
    void sendDistanceSensorInfo(const std::string& target, const mavlink_distance_sensor_t& sensor);
    void sendDistanceSensorInfo(const std::string& target);
    void sendMissionCurrent(const std::string& target, const mavlink_mission_current_t& current);
    void sendHighLatencyInfo(const std::string& target);
    void sendParameterValue(const std::string& target, const mavlink_param_value_t& value);
    void sendParameterList(const std::string& target);
    void sendTelemetryPanic(const std::string& target);
    void sendServoReadings(const std::string& target);

    // Framed messages as wire bytes, in one 6502 message.
    void sendMavlinkData(const std::string& target, const mavlink_message_t& message);
    // Nothing is sent when the frames would reach MAX_BATCH_LENGTH bytes.
    void sendMavlinkData_M(const std::string& target, const mavlink_message_t* messages, int count);

    // Requests to the communicator.
    void callModule_reloadSavedTasks(int command);
    void requestUdpProxyTelemetry(bool enable, const std::string& address1, int port1,
                                  const std::string& address2, int port2);

protected:
    CFCBFacade() = default;

private:
    // Encodes a record as if the autopilot had sent it, on channel 0.
    template <typename Record>
    mavlink_message_t encode(const Record& record,
                             uint16_t (*encoder)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                                 const Record*));
    // Adds the stored message to the batch when its processed mark is clear, and sets it.
    template <typename Record>
    void addUnprocessed(int message_id, const Record& record,
                        uint16_t (*encoder)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                            const Record*),
                        mavlink_message_t* batch, int& count);
    bool canSend() const;
    void sendBinary(const std::string& target, const char* data, int length);

    // Guards channel 0's sequence counter while a report is encoded and sent.
    std::mutex m_encode_mutex;

    // Set once at start-up, before any thread that reports runs.
    SENDSYSMSG_CALLBACK m_send_sysmsg;
    SENDJMSG_CALLBACK m_send_jmsg;
    SENDBMSG_CALLBACK m_send_bmsg;
    SENDMREMSG_CALLBACK m_send_mremsg;
};

}  // namespace kovra::fcb
