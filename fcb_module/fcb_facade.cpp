/*
 * Turns the state of the vehicle, mission, swarm and fences into reports and hands them to
 * callbacks registered beforehand. Short reports are JSON bodies sent through m_send_jmsg with a
 * message type; telemetry is encoded again as MAVLink frames, packed back to back and sent through
 * m_send_bmsg. A telemetry report locks m_encode_mutex, fills a batch with encode() or
 * addUnprocessed(), and passes it to sendMavlinkData_M(). Several of them stay quiet while the
 * vehicle is in high-latency mode, when sendHighLatencyInfo() has something to send instead.
 * Without the JSON callback the reports return without sending.
 */
#include "fcb_facade.h"

#include "colors.h"
#include "fcb_geo_fence_manager.h"
#include "fcb_main.h"
#include "fcb_swarm_manager.h"
#include "messages.h"

#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace kovra::fcb {

namespace {

// Channel whose sequence counter numbers the reports; the autopilot link parses on its own.
constexpr uint8_t kReportChannel = MAVLINK_COMM_0;

// The mode is 0 in normal operation and otherwise the id of the high-latency message in use, as
// sendHighLatencyInfo() shows.
bool isHighLatency() {
    return mavlinksdk::CVehicle::getInstance().getHighLatencyMode() != 0;
}

}  // namespace

CFCBFacade* CFCBFacade::getInstance() {
    // Never freed: reports may still be sent from the SDK's reading thread during exit.
    static CFCBFacade* const instance = new CFCBFacade();
    return instance;
}

// Registering again replaces the earlier callback. None of the four register methods takes a lock,
// so they belong before the first report, not alongside one.
void CFCBFacade::registerSendSYSMSG(SENDSYSMSG_CALLBACK send) {
    m_send_sysmsg = std::move(send);
}

void CFCBFacade::registerSendJMSG(SENDJMSG_CALLBACK send) {
    m_send_jmsg = std::move(send);
}

void CFCBFacade::registerSendBMSG(SENDBMSG_CALLBACK send) {
    m_send_bmsg = std::move(send);
}

void CFCBFacade::registerSendMREMSG(SENDMREMSG_CALLBACK send) {
    m_send_mremsg = std::move(send);
}

// Tests the JSON callback alone, yet it gates the other channels too. Methods that use the binary,
// system or remote callback must check that one as well.
bool CFCBFacade::canSend() const {
    return static_cast<bool>(m_send_jmsg);
}

void CFCBFacade::sendID(const std::string& target) {
    if (!canSend()) {
        return;
    }
    const CFCBMain* fcb_main = CFCBMain::getInstance();
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    const CSwarmManager* swarm = CSwarmManager::getInstance();

    Json body = {
        {"VT", static_cast<int>(fcb_main->getVehicleType())},
        {"FM", static_cast<int>(fcb_main->getFlightMode())},
        {"AP", static_cast<unsigned>(fcb_main->getAutopilot())},
        {"GM", static_cast<int>(fcb_main->getGMValue())},
        {"FI", fcb_main->isFCBConnected()},
        {"AR", vehicle.isArmed()},
        {"FL", vehicle.isFlying()},
        {"TP", fcb_main->getLastFCBConnected() ? 4 : 0},
        {"z", fcb_main->getCurrentFlightTime() / 1000},
        {"a", fcb_main->getTotalFlightTime() / 1000},
        {"b", fcb_main->getFlagB()},
        {"C", static_cast<int>(fcb_main->getRCSubAction())},
        {"B", fcb_main->isGCSBlocked()},
        {"o", static_cast<int>(swarm->getFormation())},
        {"q", swarm->getLeader()},
    };
    m_send_jmsg(target, body, messages::TYPE_UNIT_ID, true);
}

void CFCBFacade::sendLocationInfo() {
    if (!canSend()) {
        return;
    }
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    const mavlink_global_position_int_t position = vehicle.getMsgGlobalPositionInt();
    const mavlink_gps_raw_int_t gps = vehicle.getMsgGPSRawInt();
    // These are the raw MAVLink integers, not scaled as in sendHomeLocation(): latitude and
    // longitude in 1e-7 degrees, altitudes in millimetres. A latitude of 473977420 means 47.397742
    // degrees, and the receiver has to divide.
    const Json body = {
        {"la", static_cast<int64_t>(position.lat)},
        {"ln", static_cast<int64_t>(position.lon)},
        {"a", static_cast<int64_t>(position.alt)},
        {"r", static_cast<int64_t>(position.relative_alt)},
        {"ha", static_cast<uint64_t>(gps.h_acc)},
        {"y", static_cast<uint64_t>(gps.yaw)},
    };
    m_send_jmsg("", body, messages::TYPE_MODULE_LOCATION, true);
}

void CFCBFacade::sendHomeLocation(const std::string& target) {
    if (!canSend()) {
        return;
    }
    const mavlink_home_position_t home = mavlinksdk::CVehicle::getInstance().getMsgHomePosition();
    // Single precision on purpose: the receivers expect about seven significant digits.
    const Json body = {
        {"T", static_cast<double>(static_cast<float>(home.latitude) / 10000000.0f)},
        {"O", static_cast<double>(static_cast<float>(home.longitude) / 10000000.0f)},
        {"A", static_cast<double>(static_cast<float>(home.altitude) / 1000.0f)},
    };
    m_send_jmsg(target, body, messages::TYPE_HOME_LOCATION, false);
}

void CFCBFacade::sendFCBTargetLocation(const std::string& target, double latitude, double longitude,
                                       double altitude) {
    if (!canSend()) {
        return;
    }
    // Passed on in the caller's units, with no scaling here.
    const Json body = {{"T", latitude}, {"O", longitude}, {"A", altitude}};
    m_send_jmsg(target, body, messages::TYPE_GUIDED_TARGET, false);
}

void CFCBFacade::sendWayPointReached(const std::string& target, int sequence) {
    if (!canSend()) {
        return;
    }
    const Json body = {{"R", 1}, {"P", sequence}};
    m_send_jmsg(target, body, messages::TYPE_WAYPOINT_REACHED, false);
}

void CFCBFacade::sendSyncEvent(const std::string& target, int event) {
    if (!canSend()) {
        return;
    }
    const Json body = {{"a", event}};
    m_send_jmsg(target, body, messages::TYPE_MISSION_SYNC, false);
}

void CFCBFacade::sendErrorMessage(const std::string& target, int error_number, int info_type,
                                  int notification_type, const std::string& description) {
    if (!canSend()) {
        return;
    }
    const Json body = {
        {"EN", error_number},
        {"IT", info_type},
        {"NT", notification_type},
        {"DS", description},
    };
    m_send_jmsg(target, body, messages::TYPE_ERROR_MESSAGE, false);
    std::cout << std::endl
              << COLOR_GREEN << "sendErrorMessage " << COLOR_RESET << description << std::endl;
}

// Sends the mission in pages of two items, with the keys "0" and "1" giving the place in the page,
// not in the mission. Five items make three pages: items 0 and 1, items 2 and 3, then item 4 alone
// with "n" 1. Items are looked up by the keys 0 to count - 1, so the map has to be numbered from
// 0.
void CFCBFacade::sendWayPoints(const std::string& target) {
    if (!canSend()) {
        return;
    }
    const std::map<int, Json> items = CFCBMain::getInstance()->getVelaronMissionItems();
    const int count = static_cast<int>(items.size());
    if (count == 0) {
        // An empty mission is still answered, so the receiver can tell it from a lost reply. This
        // message has no "i" field.
        m_send_jmsg(target, Json{{"n", 0}}, messages::TYPE_WAYPOINT_LIST, false);
        return;
    }
    for (int i = 0; i < count; i += 2) {
        Json body = Json::object();
        int in_page = 0;
        for (int k = 0; k < 2 && i + k < count; ++k) {
            const auto item = items.find(i + k);
            // A gap in the keys leaves its slot out rather than sending a hole.
            if (item != items.end()) {
                body[std::to_string(k)] = item->second;
                ++in_page;
            }
        }
        body["n"] = in_page;
        // 1 says another page follows and 999 marks the last one. With four items, page 0 gives 0
        // + 2 < 4 and sends 1; page 2 gives 4 < 4, which is false, and sends 999.
        body["i"] = (i + 2 < count) ? 1 : 999;
        m_send_jmsg(target, body, messages::TYPE_WAYPOINT_LIST, false);
    }
}

void CFCBFacade::internalCommand_takeImage() {
    if (!canSend()) {
        return;
    }
    const Json body = {{"a", ""}, {"b", 1}, {"c", 0}, {"d", 0}};
    m_send_jmsg("", body, messages::TYPE_TAKE_IMAGE, true);
}

// Builds a frame that carries the SDK's own system and component ids. The encoder also takes the
// next sequence number of kReportChannel and advances that shared counter, so callers must hold
// m_encode_mutex.
template <typename Record>
mavlink_message_t CFCBFacade::encode(const Record& record,
                                     uint16_t (*encoder)(uint8_t, uint8_t, uint8_t,
                                                         mavlink_message_t*, const Record*)) {
    const mavlinksdk::CMavlinkSDK& sdk = mavlinksdk::CMavlinkSDK::getInstance();
    mavlink_message_t message{};
    encoder(static_cast<uint8_t>(sdk.getSysId()), static_cast<uint8_t>(sdk.getCompId()),
            kReportChannel, &message, &record);
    return message;
}

// Appends the record to the batch only if its message has been received and not reported since its
// flag was last 0. The caller holds m_encode_mutex and gives the array one slot for each call it
// makes, because count is not checked against a size here.
template <typename Record>
void CFCBFacade::addUnprocessed(int message_id, const Record& record,
                                uint16_t (*encoder)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                                    const Record*),
                                mavlink_message_t* batch, int& count) {
    mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    // A message never received has nothing to report: its record is all zeros.
    if (vehicle.getMessageTime(message_id) == 0) {
        return;
    }
    // exchange() reads and sets the flag in one step, so of two threads reporting the same message
    // only one gets 0 and sends it. The flag belongs to the message id, not to the target: a
    // second call for another target adds nothing until the flag is back at 0.
    if (vehicle.getProcessedFlag(message_id).exchange(1) != 0) {
        return;
    }
    batch[count++] = encode(record, encoder);
}

// Does no check of its own; callers make sure that m_send_bmsg is set.
void CFCBFacade::sendBinary(const std::string& target, const char* data, int length) {
    m_send_bmsg(target, data, length, messages::TYPE_MAVLINK_FRAMES, false, Json());
}

void CFCBFacade::sendMavlinkData(const std::string& target, const mavlink_message_t& message) {
    if (!canSend() || !m_send_bmsg) {
        return;
    }
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    // MAVLINK_MAX_PACKET_LEN covers the largest frame, signature included. The returned length is
    // the frame's real size, and only those bytes are sent.
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    sendBinary(target, reinterpret_cast<const char*>(buffer), length);
}

// Joins the frames into one binary message, which a receiver can split again because each MAVLink
// frame states its own length. The batch goes out whole or not at all.
void CFCBFacade::sendMavlinkData_M(const std::string& target, const mavlink_message_t* messages,
                                   int count) {
    // An empty batch ends here, which is why the report methods need not test whether
    // addUnprocessed() added anything.
    if (!canSend() || !m_send_bmsg || count <= 0) {
        return;
    }
    char batch[MAX_BATCH_LENGTH];
    int total = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t frame[MAVLINK_MAX_PACKET_LEN];
        const int length = mavlink_msg_to_send_buffer(frame, &messages[i]);
        // Only frames that still fit are copied; the total is kept for the error line.
        if (total + length < MAX_BATCH_LENGTH) {
            std::memcpy(batch + total, frame, static_cast<std::size_t>(length));
        }
        total += length;
    }
    // The limit itself is already too much: a total one byte below MAX_BATCH_LENGTH is sent, while
    // a total equal to it drops every frame of the batch.
    if (total >= MAX_BATCH_LENGTH) {
        std::cout << COLOR_RED << "ERROR LEN = " << total << COLOR_RESET << std::endl;
        return;
    }
    sendBinary(target, batch, total);
}

void CFCBFacade::sendGPSInfo(const std::string& target) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    // Held until the batch has been handed over, so frames reach the callback in the order of
    // their sequence numbers. The mutex is not recursive here: a callback that calls a locking
    // report method on the same thread would deadlock.
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[3];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_GLOBAL_POSITION_INT, vehicle.getMsgGlobalPositionInt(),
                   mavlink_msg_global_position_int_encode_chan, batch, count);
    addUnprocessed(MAVLINK_MSG_ID_GPS_RAW_INT, vehicle.getMsgGPSRawInt(),
                   mavlink_msg_gps_raw_int_encode_chan, batch, count);
    addUnprocessed(MAVLINK_MSG_ID_GPS2_RAW, vehicle.getMsgGPS2Raw(),
                   mavlink_msg_gps2_raw_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

// Unlike sendGPSInfo(), this skips the received and processed tests: all three records go out on
// each call, even if unchanged, and the processed flags are left alone.
void CFCBFacade::sendNavInfo(const std::string& target) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    const mavlink_message_t batch[3] = {
        encode(vehicle.getMsgAttitude(), mavlink_msg_attitude_encode_chan),
        encode(vehicle.getMsgNavControllerOutput(), mavlink_msg_nav_controller_output_encode_chan),
        encode(vehicle.getMsgVFRHud(), mavlink_msg_vfr_hud_encode_chan),
    };
    sendMavlinkData_M(target, batch, 3);
}

void CFCBFacade::sendPowerInfo(const std::string& target) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    // One slot for each of the two addUnprocessed() calls below; a third battery record would need
    // a larger array.
    mavlink_message_t batch[2];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_BATTERY_STATUS, vehicle.getMsgBatteryStatus(),
                   mavlink_msg_battery_status_encode_chan, batch, count);
    addUnprocessed(MAVLINK_MSG_ID_BATTERY2, vehicle.getMsgBattery2(),
                   mavlink_msg_battery2_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

// Has no high-latency test, so a fresh EKF record goes out in that mode as well.
// sendVibrationInfo() works the same way.
void CFCBFacade::sendEKFInfo(const std::string& target) {
    if (!canSend()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[1];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_EKF_STATUS_REPORT,
                   mavlinksdk::CVehicle::getInstance().getMsgEKFStatusReport(),
                   mavlink_msg_ekf_status_report_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendVibrationInfo(const std::string& target) {
    if (!canSend()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[1];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_VIBRATION, mavlinksdk::CVehicle::getInstance().getMsgVibration(),
                   mavlink_msg_vibration_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendWindInfo(const std::string& target) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[1];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_WIND, mavlinksdk::CVehicle::getInstance().getMsgWind(),
                   mavlink_msg_wind_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendTerrainReport(const std::string& target) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    // The same pattern as the other single-record reports: at most one frame, and no message at
    // all when nothing new has arrived.
    mavlink_message_t batch[1];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_TERRAIN_REPORT,
                   mavlinksdk::CVehicle::getInstance().getMsgTerrainReport(),
                   mavlink_msg_terrain_report_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendADSBVehicleInfo(const std::string& target) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[1];
    int count = 0;
    addUnprocessed(MAVLINK_MSG_ID_ADSB_VEHICLE,
                   mavlinksdk::CVehicle::getInstance().getMsgADSBVehicle(),
                   mavlink_msg_adsb_vehicle_encode_chan, batch, count);
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendDistanceSensorInfo(const std::string& target,
                                        const mavlink_distance_sensor_t& sensor) {
    if (!canSend() || isHighLatency()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[1];
    int count = 0;
    // The record comes from the caller, but whether it is sent depends on the vehicle's receive
    // time and processed flag for DISTANCE_SENSOR. The vehicle must therefore have registered the
    // message before this is called.
    addUnprocessed(MAVLINK_MSG_ID_DISTANCE_SENSOR, sensor, mavlink_msg_distance_sensor_encode_chan,
                   batch, count);
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendDistanceSensorInfo(const std::string& /*target*/) {}

void CFCBFacade::sendMissionCurrent(const std::string& target,
                                    const mavlink_mission_current_t& current) {
    if (!canSend()) {
        return;
    }
    // Fetched before the lock is taken, so m_encode_mutex is not held during the call into the
    // waypoint manager.
    const mavlink_mission_count_t mission_count =
        mavlinksdk::CMavlinkWayPointManager::getInstance().getMissionCountRecord();
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    // The mission count travels with the current item, so the receiver gets both from one message.
    // Neither is filtered by a processed flag, so each call sends the pair.
    const mavlink_message_t batch[2] = {
        encode(current, mavlink_msg_mission_current_encode_chan),
        encode(mission_count, mavlink_msg_mission_count_encode_chan),
    };
    sendMavlinkData_M(target, batch, 2);
}

void CFCBFacade::sendHighLatencyInfo(const std::string& target) {
    if (!canSend()) {
        return;
    }
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    mavlink_message_t batch[1];
    int count = 0;
    // The mode's value doubles as the id of the message to forward. In mode 0 the default branch
    // leaves count at 0 and sendMavlinkData_M() sends nothing.
    switch (vehicle.getHighLatencyMode()) {
        case MAVLINK_MSG_ID_HIGH_LATENCY:
            addUnprocessed(MAVLINK_MSG_ID_HIGH_LATENCY, vehicle.getMsgHighLatency(),
                           mavlink_msg_high_latency_encode_chan, batch, count);
            break;
        case MAVLINK_MSG_ID_HIGH_LATENCY2:
            addUnprocessed(MAVLINK_MSG_ID_HIGH_LATENCY2, vehicle.getMsgHighLatency2(),
                           mavlink_msg_high_latency2_encode_chan, batch, count);
            break;
        default:
            break;
    }
    sendMavlinkData_M(target, batch, count);
}

void CFCBFacade::sendParameterValue(const std::string& target, const mavlink_param_value_t& value) {
    if (!canSend()) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    // The lock has to cover the encoding, which advances the sequence counter. sendMavlinkData()
    // takes no lock itself and checks the binary callback.
    sendMavlinkData(target, encode(value, mavlink_msg_param_value_encode_chan));
}

// Sends the full parameter set as PARAM_VALUE frames, in the map's name order, split over as many
// binary messages as needed. It gathers them in a string of its own rather than through
// sendMavlinkData_M(), which would drop a batch that is too long.
void CFCBFacade::sendParameterList(const std::string& target) {
    if (!canSend() || !m_send_bmsg) {
        return;
    }
    const mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    // A partial list is not sent, as the receiver could take it for the complete one; an error
    // message goes out in its place.
    if (!parameters.isParametersLoaded()) {
        sendErrorMessage("", 0, 5, 4, "Still Loading Parameters.");
        return;
    }
    // A local copy, so parameters that arrive during the loop cannot disturb the iteration.
    const std::map<std::string, mavlink_param_value_t> list = parameters.getParametersList();
    std::lock_guard<std::mutex> guard(m_encode_mutex);
    std::string batch;
    for (const auto& [name, value] : list) {
        const mavlink_message_t message = encode(value, mavlink_msg_param_value_encode_chan);
        uint8_t frame[MAVLINK_MAX_PACKET_LEN];
        const uint16_t length = mavlink_msg_to_send_buffer(frame, &message);
        batch.append(reinterpret_cast<const char*>(frame), length);
        std::printf("%s len:%u value:%f\n", name.c_str(), static_cast<unsigned>(length),
                    static_cast<double>(value.param_value));
        // Tested after a whole frame is appended, so a message never ends inside a frame but may
        // exceed PARAMETER_BATCH_LENGTH by up to one frame. With 10 bytes of room left and a
        // 30-byte frame, the message goes out 20 bytes over.
        if (batch.size() > PARAMETER_BATCH_LENGTH) {
            sendBinary(target, batch.data(), static_cast<int>(batch.size()));
            batch.clear();
        }
    }
    std::fflush(stdout);
    // Sends the remainder. It is empty when the last parameter triggered a send in the loop, or
    // when the list had no entries.
    if (!batch.empty()) {
        sendBinary(target, batch.data(), static_cast<int>(batch.size()));
    }
}

void CFCBFacade::sendUdpProxyStatus(const std::string& target, bool active, bool paused,
                                    const std::string& address, int port, int level) {
    if (!canSend()) {
        return;
    }
    const Json body = {{"en", active}, {"z", paused}, {"a", address}, {"p", port}, {"o", level}};
    m_send_jmsg(target, body, messages::TYPE_UDP_PROXY_STATUS, false);
}

void CFCBFacade::sendGeoFenceToTarget(const std::string& target,
                                      const geofence::GEO_FENCE_STRUCT& fence) {
    // An entry may hold no fence object, and then there is no message to build.
    if (!canSend() || !fence.fence) {
        return;
    }
    m_send_jmsg(target, fence.fence->getMessage(), messages::TYPE_FENCE_INFO, false);
}

// Works in two ways. With a name it sends one answer, attached or not, for this unit's own party
// id. With an empty name it sends one message for each fence of that party, and none if the party
// has no fences.
void CFCBFacade::sendGeoFenceAttachedStatusToTarget(const std::string& target,
                                                    const std::string& fence_name) {
    if (!canSend()) {
        return;
    }
    geofence::CGeoFenceManager& manager = geofence::CGeoFenceManager::getInstance();
    const std::string party_id = manager.getOwnPartyID();
    if (!fence_name.empty()) {
        const Json body = {{"n", fence_name}, {"a", manager.isAttached(party_id, fence_name)}};
        m_send_jmsg(target, body, messages::TYPE_FENCE_STATUS, false);
        return;
    }
    for (const geofence::GEO_FENCE_STRUCT* fence : manager.getFencesOfParty(party_id)) {
        if (fence->fence) {
            // The status is a constant here because the manager has already listed these fences as
            // the party's own.
            const Json body = {{"n", fence->fence->getName()}, {"a", true}};
            m_send_jmsg(target, body, messages::TYPE_FENCE_STATUS, false);
        }
    }
}

void CFCBFacade::sendGeoFenceHit(const std::string& target, const std::string& fence_name,
                                 double distance, bool in_zone, bool keep_outside) {
    if (!canSend()) {
        return;
    }
    const Json body = {{"n", fence_name}, {"d", distance}, {"z", in_zone}, {"o", keep_outside}};
    m_send_jmsg(target, body, messages::TYPE_FENCE_HIT, false);
}

void CFCBFacade::requestUdpProxyTelemetry(bool enable, const std::string& address1, int port1,
                                          const std::string& address2, int port2) {
    // Both callbacks are required although only the system one is used. The request names no
    // target, as m_send_sysmsg takes just a body and a type.
    if (!canSend() || !m_send_sysmsg) {
        return;
    }
    const Json body = {{"en", enable},
                       {"socket1", {{"address", address1}, {"port", port1}}},
                       {"socket2", {{"address", address2}, {"port", port2}}}};
    m_send_sysmsg(body, messages::TYPE_UDP_PROXY_SETUP);
}

void CFCBFacade::sendTelemetryPanic(const std::string& /*target*/) {}

void CFCBFacade::sendServoReadings(const std::string& /*target*/) {}

void CFCBFacade::callModule_reloadSavedTasks(int command) {
    if (!canSend() || !m_send_mremsg) {
        // The remote callback gets only the command number, but the JSON callback must be
        // registered too, as for the reports.
        return;
    }
    m_send_mremsg(command);
}

}  // namespace kovra::fcb
