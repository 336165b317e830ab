#include "fcb_main.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"
#include "messages.h"

#include "fcb_geo_fence_manager.h"

#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kovra::fcb {

namespace {

constexpr const char* kGCS = messages::TARGET_GCS;
// Lets the facade address a report in its default way (the group).
const std::string kDefaultTarget;

// Sensor orientation of a downward rangefinder (MAV_SENSOR_ROTATION_PITCH_270).
constexpr int kDownwardOrientation = 25;
constexpr uint8_t kCameraComponent = 100;
// A receiver channel above this value locks the ground stations out.
constexpr uint16_t kBlockThreshold = 1800;

// Link status values of the communicator's ID record.
enum SOCKET_STATUS {
    SOCKET_STATUS_IDLE = 1,
    SOCKET_STATUS_CONNECTING = 2,
    SOCKET_STATUS_DISCONNECTING = 3,
    SOCKET_STATUS_DISCONNECTED = 4,
    SOCKET_STATUS_REGISTERED = 6,
    SOCKET_STATUS_UNREGISTERED = 7,
    SOCKET_STATUS_ERROR = 8,
};

constexpr const char* kStatusPrefix = "Communicator Server Connection Status: ";

bool boolField(const Json& document, const char* key, bool fallback) {
    if (!validateField(document, key, Json::value_t::boolean)) {
        return fallback;
    }
    return document[key].get<bool>();
}

uint16_t rcChannelValue(const mavlink_rc_channels_t& rc, int channel) {
    const uint16_t values[18] = {
        rc.chan1_raw,  rc.chan2_raw,  rc.chan3_raw,  rc.chan4_raw,  rc.chan5_raw,  rc.chan6_raw,
        rc.chan7_raw,  rc.chan8_raw,  rc.chan9_raw,  rc.chan10_raw, rc.chan11_raw, rc.chan12_raw,
        rc.chan13_raw, rc.chan14_raw, rc.chan15_raw, rc.chan16_raw, rc.chan17_raw, rc.chan18_raw};
    if (channel < 1 || channel > 18) {
        return 0;
    }
    return values[channel - 1];
}

int missionAckSeverity(int result) {
    if (result == MAV_MISSION_ACCEPTED || result == MAV_MISSION_OPERATION_CANCELLED) {
        return MAV_SEVERITY_INFO;
    }
    if (result == MAV_MISSION_ERROR || (result >= 4 && result <= 14)) {
        return MAV_SEVERITY_ERROR;
    }
    return MAV_SEVERITY_WARNING;
}

}  // namespace

CFCBMain* CFCBMain::getInstance() {
    // Never freed: the SDK's reading thread may deliver an event while the process exits.
    static CFCBMain* const instance = new CFCBMain();
    return instance;
}

CFCBMain::CFCBMain()
    : m_facade(CFCBFacade::getInstance()),
      m_traffic_optimizer(CMavlinkTrafficOptimizer::getInstance()) {
    m_module_class = "fcb";
    m_module_features = Json::array({"T", "R"});
    setChannelDefaults();
    // Smart channels stay off until a configuration is read.
    m_smart_channels_active = false;
}

CFCBMain::~CFCBMain() {
    if (!m_exit_thread) {
        uninit();
    }
    // The relay's receiver calls back into members destroyed before the proxy itself.
    m_udp_proxy.stop();
}

bool CFCBMain::init() {
    m_exit_thread = false;
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        m_udp_proxy_closed = false;
    }
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        m_configuration = CConfigFile::getInstance()->GetConfigJSON();
    }
    initVehicleChannelLimits(true);

    if (validateField(m_configuration, "ignore_loading_parameters", Json::value_t::boolean)) {
        mavlinksdk::CMavlinkParameterManager::getInstance().setIgnoreLoadingParameters(
            m_configuration["ignore_loading_parameters"].get<bool>());
    }

    const Json timeouts =
        m_configuration.is_object() && m_configuration.contains("message_timeouts")
            ? m_configuration["message_timeouts"]
            : Json();
    std::string error;
    if (!m_traffic_optimizer->init(timeouts, error)) {
        std::cout << COLOR_BOLD_RED << "Configuration error: " << error << COLOR_RESET << std::endl;
        LOG_ERROR << "Configuration error: " << error;
        std::exit(1);
    }

    if (m_configuration.is_object()) {
        const Json& level = m_configuration.value("default_optimization_level", Json());
        if (level.is_number_integer()) {
            const int64_t value = level.get<int64_t>();
            m_traffic_optimizer->setLevel(static_cast<int32_t>(std::clamp<int64_t>(value, 0, 3)));
        }
        m_udp_proxy_enabled = boolField(m_configuration, "udp_proxy_enabled", false);
    }
    initUdpProxySettings();

    if (connectToFCB()) {
        try {
            mavlinksdk::CMavlinkSDK::getInstance().start(this);
        } catch (int) {
            std::cout << COLOR_BOLD_RED << "Cannot open the autopilot link" << COLOR_RESET
                      << std::endl;
            LOG_ERROR << "Cannot open the autopilot link";
            std::exit(255);
        }
    }

    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        m_mission_items.clear();
    }
    m_rc_sub_action = RC_SUB_ACTION_RELEASED;

    m_scheduler_thread = std::thread(&CFCBMain::loopScheduler, this);
    return true;
}

void CFCBMain::initUdpProxySettings() {
    m_udp_proxy_fixed_port = 0;
    if (!m_udp_proxy_enabled) {
        std::cout << COLOR_BOLD_BLUE << "Udp Proxy:" << COLOR_RESET << COLOR_YELLOW << "Disabled"
                  << COLOR_RESET << std::endl;
        LOG_INFO << "Udp Proxy Disabled";
        return;
    }
    std::cout << COLOR_BOLD_BLUE << "Udp Proxy: " << COLOR_RESET << COLOR_GREEN << "Enabled"
              << COLOR_RESET << std::endl;
    LOG_INFO << "Udp Proxy Enabled";

    CLocalConfigFile* local = CLocalConfigFile::getInstance();
    uint32_t port = static_cast<uint32_t>(local->getNumericField("udp_proxy_fixed_port"));
    if ((port & 0xFFFF) == 0xFFFF &&
        validateField(m_configuration, "udp_proxy_fixed_port", Json::value_t::number_unsigned)) {
        port = m_configuration["udp_proxy_fixed_port"].get<uint32_t>();
        local->addNumericField("udp_proxy_fixed_port", port);
        local->apply();
    }
    // Absent in both files: no fixed port, rather than asking for port 65535.
    m_udp_proxy_fixed_port = (port & 0xFFFF) == 0xFFFF ? 0 : static_cast<uint16_t>(port & 0xFFFF);
    if (m_udp_proxy_fixed_port != 0) {
        std::cout << COLOR_BOLD_BLUE << "Udp Proxy fixed port is:" << COLOR_RESET << COLOR_YELLOW
                  << m_udp_proxy_fixed_port << COLOR_RESET << std::endl;
        LOG_INFO << "Udp Proxy fixed port is:" << m_udp_proxy_fixed_port;
    }
}

bool CFCBMain::uninit() {
    // The relay's receiver sends to the autopilot and logs: it ends before the process does,
    // and a set-up still arriving from the cloud starts no new one.
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        m_udp_proxy_closed = true;
        m_udp_proxy_active = false;
        m_udp_proxy.stop();
        m_udp_proxy_started = false;
    }
    if (m_exit_thread.exchange(true)) {
        std::cout << "m_exit_thread == true" << std::endl;
        return true;
    }
    if (m_scheduler_thread.joinable()) {
        m_scheduler_thread.join();
    }
    return true;
}

void CFCBMain::setPartyID(const std::string& party_id, const std::string& group_id) {
    {
        std::lock_guard<std::mutex> guard(m_party_mutex);
        m_party_id = party_id;
        m_group_id = group_id;
    }
    geofence::CGeoFenceManager::getInstance().setOwnPartyID(party_id);
}

std::string CFCBMain::getPartyID() const {
    std::lock_guard<std::mutex> guard(m_party_mutex);
    return m_party_id;
}

void CFCBMain::registerSendSYSMSG(SENDSYSMSG_CALLBACK send) {
    m_facade->registerSendSYSMSG(std::move(send));
}

void CFCBMain::registerSendJMSG(SENDJMSG_CALLBACK send) {
    m_facade->registerSendJMSG(std::move(send));
}

void CFCBMain::registerSendBMSG(SENDBMSG_CALLBACK send) {
    m_facade->registerSendBMSG(std::move(send));
}

void CFCBMain::registerSendMREMSG(SENDMREMSG_CALLBACK send) {
    m_facade->registerSendMREMSG(std::move(send));
}

void CFCBMain::OnConnectionStatusChangedWithVelaronServer(int status) {
    switch (status) {
        case SOCKET_STATUS_IDLE:
            break;
        case SOCKET_STATUS_CONNECTING:
            LOG_INFO << kStatusPrefix << "SOCKET_STATUS_CONNECTING";
            break;
        case SOCKET_STATUS_DISCONNECTING:
            LOG_WARNING << kStatusPrefix << "SOCKET_STATUS_DISCONNECTING";
            break;
        case SOCKET_STATUS_DISCONNECTED:
            LOG_WARNING << kStatusPrefix << "SOCKET_STATUS_DISCONNECTED";
            alertVantorixOffline();
            break;
        case SOCKET_STATUS_REGISTERED:
            LOG_INFO << kStatusPrefix << "SOCKET_STATUS_REGISTERED";
            m_facade->callModule_reloadSavedTasks(messages::TYPE_LOAD_TASKS);
            m_facade->requestUdpProxyTelemetry(m_udp_proxy_enabled, "0.0.0.0", 0, "0.0.0.0",
                                               m_udp_proxy_fixed_port);
            break;
        case SOCKET_STATUS_UNREGISTERED:
            LOG_WARNING << kStatusPrefix << "SOCKET_STATUS_UNREGISTERED";
            break;
        case SOCKET_STATUS_ERROR:
            LOG_ERROR << kStatusPrefix << "SOCKET_STATUS_ERROR";
            alertVantorixOffline();
            break;
        default:
            LOG_WARNING << kStatusPrefix << "Unknonwn State " << status;
            alertVantorixOffline();
            break;
    }
}

void CFCBMain::alertVantorixOffline() {
    LOG_ERROR << "Alert: Vantorix is Offline";
}

void CFCBMain::connectionError(const char* key, const char* problem) {
    std::cout << COLOR_BOLD_RED << "Configuration error: " << key << " " << problem << COLOR_RESET
              << std::endl;
    LOG_ERROR << "Configuration error: " << key << " " << problem;
    std::exit(1);
}

int32_t CFCBMain::getConnectionType() const {
    if (!validateField(m_configuration, "fcb_connection_uri", Json::value_t::object)) {
        connectionError("\"fcb_connection_uri\"", "must be an object");
    }
    const Json& uri = m_configuration["fcb_connection_uri"];
    if (!validateField(uri, "type", Json::value_t::string)) {
        connectionError("\"fcb_connection_uri\".\"type\"", "must be a string");
    }
    const std::string type = str_tolower(uri["type"].get<std::string>());
    if (type.find("serial") != std::string::npos) {
        return CONNECTION_TYPE_SERIAL;
    }
    if (type.find("udp") != std::string::npos) {
        return CONNECTION_TYPE_UDP;
    }
    if (type.find("tcp") != std::string::npos) {
        return CONNECTION_TYPE_TCP;
    }
    return CONNECTION_TYPE_OTHER;
}

bool CFCBMain::connectToFCB() {
    m_connection_type = getConnectionType();
    const Json& uri = m_configuration["fcb_connection_uri"];
    switch (m_connection_type) {
        case CONNECTION_TYPE_UDP:
            connectUDP(uri);
            break;
        case CONNECTION_TYPE_TCP:
            // Exit with a failure: a module that cannot reach its autopilot did not start.
            std::cout << COLOR_RED << "TCP Connection is not supported" << COLOR_RESET << std::endl;
            LOG_ERROR << "TCP Connection is not supported";
            std::exit(1);
        case CONNECTION_TYPE_SERIAL:
            connectSerial(uri);
            break;
        default:
            std::cout << COLOR_BOLD_RED << "Connection to FCB is not in (serial, udp, tcp) "
                      << COLOR_RESET << std::endl;
            LOG_ERROR << "Connection to FCB is not in (serial, udp, tcp) ";
            std::exit(1);
    }
    return true;
}

void CFCBMain::connectUDP(const Json& uri) {
    if (!validateField(uri, "ip", Json::value_t::string)) {
        connectionError("\"fcb_connection_uri\".\"ip\"", "must be a string");
    }
    if (!uri.contains("port") || !uri["port"].is_number_integer() ||
        uri["port"].get<int64_t>() < 1 || uri["port"].get<int64_t>() > 65535) {
        connectionError("\"fcb_connection_uri\".\"port\"", "must be a UDP port number (1-65535)");
    }
    const std::string ip = uri["ip"].get<std::string>();
    std::cout << COLOR_YELLOW << "UDP Connection Initializing" << COLOR_RESET << std::endl;
    mavlinksdk::CMavlinkSDK::getInstance().connectUDP(ip.c_str(), uri["port"].get<int>());
}

void CFCBMain::connectSerial(const Json& uri) {
    if (!validateField(uri, "port", Json::value_t::string)) {
        connectionError("\"fcb_connection_uri\".\"port\"", "must be a string (the serial device)");
    }
    if (!uri.contains("baudrate") || !uri["baudrate"].is_number_integer() ||
        uri["baudrate"].get<int64_t>() <= 0 || uri["baudrate"].get<int64_t>() > INT32_MAX) {
        connectionError("\"fcb_connection_uri\".\"baudrate\"", "must be a positive integer");
    }
    if (uri.contains("dynamic") && !uri["dynamic"].is_boolean()) {
        connectionError("\"fcb_connection_uri\".\"dynamic\"", "must be true or false");
    }
    const bool dynamic = boolField(uri, "dynamic", false);
    const std::string port = uri["port"].get<std::string>();
    std::cout << COLOR_YELLOW << "Serial Connection Initializing" << COLOR_RESET << std::endl;
    mavlinksdk::CMavlinkSDK::getInstance().connectSerial(port.c_str(), uri["baudrate"].get<int>(),
                                                         dynamic);
}

void CFCBMain::loopScheduler() {
    while (!m_exit_thread) {
        try {
            wait_time_nsec(0, 10000000);
            runScheduledTick(++m_tick_counter);
        } catch (const std::exception& e) {
            LOG_ERROR << "scheduler: " << e.what();
        } catch (...) {
            LOG_ERROR << "scheduler: unknown exception";
        }
    }
}

void CFCBMain::runScheduledTick(uint64_t tick) {
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    if (tick % 30 == 0) {
        remoteControlSignal();
        m_facade->sendLocationInfo();
    }
    if (tick % 50 == 0) {
        m_facade->sendNavInfo(kGCS);
        updateGeoFenceHitStatus();
        m_facade->sendGPSInfo(kGCS);
        checkBlockedStatus();
        heartbeatCamera();
        if (vehicle.hasLidarAltitude()) {
            m_facade->sendDistanceSensorInfo(kGCS,
                                             vehicle.getMsgDistanceSensor(kDownwardOrientation));
        }
    }
    if (tick % 100 == 0) {
        m_facade->sendWindInfo(kGCS);
        m_facade->sendTerrainReport(kGCS);
        initVehicleChannelLimits(false);
    }
    if (tick % 500 == 0) {
        m_facade->sendEKFInfo(kGCS);
        m_facade->sendVibrationInfo(kGCS);
        m_facade->sendPowerInfo(kGCS);
        const bool connected = vehicle.isFCBConnected();
        if (connected != m_last_fcb_connected) {
            m_last_fcb_connected = connected;
            m_facade->sendID(kDefaultTarget);
        }
        mavlink_mission_current_t current{};
        current.seq = mavlinksdk::CMavlinkWayPointManager::getInstance().getMissionCurrent();
        m_facade->sendMissionCurrent(kDefaultTarget, current);
    }
    if (tick % 1000 == 0) {
        m_facade->sendID(kDefaultTarget);
        m_facade->sendDistanceSensorInfo(kGCS);
    }
}

void CFCBMain::checkBlockedStatus() {
    const int16_t block_channel = m_rc_block_channel;
    if (block_channel == -1) {
        return;
    }
    const uint16_t value =
        rcChannelValue(mavlinksdk::CVehicle::getInstance().getMsgRCChannels(), block_channel);
    bool read_only = false;
    if (configurationFlag("read_only_mode", read_only) && read_only) {
        m_gcs_blocked = true;
        return;
    }
    const bool blocked = value > kBlockThreshold;
    if (blocked == m_gcs_blocked) {
        return;
    }
    m_gcs_blocked = blocked;
    std::string text = "GCS is in Control.";
    if (blocked) {
        releaseRemoteControl();
        text = "GCS is Blocked.";
    }
    m_facade->sendID(kDefaultTarget);
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_WARNING, text);
}

void CFCBMain::heartbeatCamera() {
    mavlinksdk::CMavlinkCommand::getInstance().sendHeartBeatOfComponent(kCameraComponent);
}

void CFCBMain::setStreamingLevel(const std::string& /*target*/, int level) {
    if (level == -1) {
        return;
    }
    m_traffic_optimizer->setLevel(std::clamp(level, 0, 3));
}

void CFCBMain::OnMessageReceived(const mavlink_message_t& message) {
    if (message.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
        if (m_flying) {
            m_current_flight_time = get_time_usec() - m_flight_start;
        }
    } else if (message.msgid == MAVLINK_MSG_ID_COMMAND_LONG) {
        // The decoder copies at most the record's size and zero-fills a truncated payload.
        mavlink_command_long_t command{};
        mavlink_msg_command_long_decode(&message, &command);
        if (command.command == MAV_CMD_DO_DIGICAM_CONTROL) {
            m_facade->internalCommand_takeImage();
        }
    }
    if (isUdpProxyMavlinkAvailable() && m_traffic_optimizer->shouldForwardThisMessage(message)) {
        forwardToUdpProxy(message);
    }
}

void CFCBMain::OnConnected(const bool& connected) {
    std::cout << COLOR_GREEN << "OnConnected" << COLOR_RESET << std::endl;
    m_fcb_connected = connected;
}

void CFCBMain::OnHeartBeat_First(const mavlink_heartbeat_t& heartbeat) {
    m_vehicle_type = CFCBModes::getVelaronVehicleType(heartbeat.type);
    m_gm_value = 2;
    m_autopilot = heartbeat.autopilot;
    m_facade->sendID(kDefaultTarget);
    mavlinksdk::CMavlinkCommand::getInstance().requestHomeLocation();
}

void CFCBMain::OnHeartBeat_Resumed(const mavlink_heartbeat_t& heartbeat) {
    m_vehicle_type = CFCBModes::getVelaronVehicleType(heartbeat.type);
    m_autopilot = heartbeat.autopilot;
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnBoardRestarted() {
    std::cout << std::endl
              << COLOR_RED << "Flight Controller Restarted" << COLOR_RESET << std::endl;
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_ERROR, "FCB board has been restarted");
}

void CFCBMain::OnArmed(const bool& armed) {
    std::cout << std::endl << COLOR_GREEN << "OnArmed" << COLOR_RESET << std::endl;
    m_armed = armed;
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnFlying(const bool& flying) {
    std::cout << std::endl << COLOR_GREEN << "OnFlying" << COLOR_RESET << std::endl;
    if (flying == m_flying) {
        return;
    }
    if (flying) {
        m_flight_start = get_time_usec();
        m_current_flight_time = 0;
    } else {
        m_flight_start = 0;
        m_total_flight_time += m_current_flight_time;
    }
    m_flying = flying;
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnStatusText(const uint8_t& severity, const std::string& text) {
    if (!is_ascii(text.data(), text.size())) {
        std::cout << std::endl
                  << COLOR_RED << "OnStatusText -bad format-" << COLOR_RESET << text << std::endl;
        LOG_ERROR << "OnStatusText received a non UTF-8 message format:" << text;
        return;
    }
    std::cout << std::endl << COLOR_GREEN << "OnStatusText " << COLOR_RESET << text << std::endl;
    m_facade->sendErrorMessage(kGCS, 0, 7, severity, text);
}

void CFCBMain::OnModeChanges(const uint32_t& custom_mode, const int& vehicle_type,
                             const MAV_AUTOPILOT& autopilot) {
    m_flight_mode = CFCBModes::getVelaronMode(
        custom_mode, CFCBModes::getVelaronVehicleType(vehicle_type), autopilot);
    adjustRemoteJoystickByMode(m_rc_sub_action);
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnHomePositionUpdated(const mavlink_home_position_t& /*home*/) {
    m_facade->sendHomeLocation(kDefaultTarget);
}

int32_t CFCBMain::readServoChannel(const mavlink_servo_output_raw_t& servo_output,
                                   int32_t channel) {
    switch (channel) {
        case 11:
            return servo_output.servo11_raw;
        case 12:
            return servo_output.servo12_raw;
        case 13:
            return servo_output.servo13_raw;
        case 14:
            return servo_output.servo14_raw;
        case 15:
            return servo_output.servo15_raw;
        case 16:
            return servo_output.servo16_raw;
        default:
            return 0;
    }
}

void CFCBMain::OnServoOutputRaw(const mavlink_servo_output_raw_t& servo_output) {
    m_servo_message_counter = (m_servo_message_counter + 1) % 5;
    if (m_servo_message_counter == 0) {
        const int32_t fired = readServoChannel(servo_output, m_event_fire_channel);
        if (std::find(m_triggered_events.begin(), m_triggered_events.end(), fired) ==
            m_triggered_events.end()) {
            m_triggered_events.push_back(fired);
            m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_WARNING,
                                       "Trigger Event:" + std::to_string(fired));
            m_facade->sendSyncEvent(kDefaultTarget, fired);
            std::cout << COLOR_YELLOW << "Event Triggered: " << fired << COLOR_RESET << std::endl;
        }
    }

    const int32_t awaited = readServoChannel(servo_output, m_event_wait_channel);
    if (awaited == m_awaited_event) {
        return;
    }
    m_awaited_event = awaited;
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_WARNING,
                               "Wait Event:" + std::to_string(awaited));
    processIncommingEvent();
}

void CFCBMain::insertIncommingEvent(int16_t event) {
    const int32_t value = event;
    {
        std::lock_guard<std::mutex> guard(m_events_mutex);
        if (std::find(m_received_events.begin(), m_received_events.end(), value) ==
            m_received_events.end()) {
            m_received_events.push_back(value);
            std::cout << COLOR_YELLOW << "Event Received (new): " << value << COLOR_RESET
                      << std::endl;
        }
    }
    processIncommingEvent();
}

void CFCBMain::processIncommingEvent() {
    std::lock_guard<std::mutex> guard(m_events_mutex);
    const int32_t awaited = m_awaited_event;
    const auto found = std::find(m_received_events.begin(), m_received_events.end(), awaited);
    if (found == m_received_events.end()) {
        return;
    }
    const int last_reached = m_last_reached_waypoint;
    if (m_flight_mode == VEHICLE_MODE_AUTO &&
        getMissionItemsCount() >= static_cast<std::size_t>(std::max(last_reached + 4, 0))) {
        mavlinksdk::CMavlinkCommand::getInstance().setCurrentMission(last_reached + 3);
    }
    m_received_events.erase(found);
}

void CFCBMain::OnMissionACK(const int& result, const int& /*mission_type*/,
                            const std::string& text) {
    m_facade->sendErrorMessage(kGCS, 0, 7, missionAckSeverity(result), text);
}

void CFCBMain::OnACK(const int& /*command*/, const int& result, const std::string& text) {
    int severity = MAV_SEVERITY_WARNING;
    switch (result) {
        case MAV_RESULT_ACCEPTED:
            return;
        case MAV_RESULT_IN_PROGRESS:
            severity = MAV_SEVERITY_INFO;
            break;
        case MAV_RESULT_DENIED:
        case MAV_RESULT_FAILED:
            severity = MAV_SEVERITY_ERROR;
            break;
        default:
            break;
    }
    m_facade->sendErrorMessage(kGCS, 0, 7, severity, text);
}

void CFCBMain::OnWaypointReached(const int& seq) {
    m_last_reached_waypoint = static_cast<int16_t>(seq);
    m_facade->sendWayPointReached(kDefaultTarget, seq);
}

void CFCBMain::OnWayPointReceived(const mavlink_mission_item_int_t& item) {
    if (item.mission_type != MAV_MISSION_TYPE_MISSION) {
        return;
    }
    std::unique_ptr<mission::CMissionItem> step =
        mission::CMissionItemBuilder::getClassByMavlinkCMD(item);
    if (!step) {
        return;
    }
    step->decodeMavlink(item);
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    m_mission_items.emplace(static_cast<int>(item.seq), std::move(step));
}

void CFCBMain::OnWayPointsLoadingCompleted() {
    m_facade->sendWayPoints(kDefaultTarget);
}

void CFCBMain::OnMissionSaveFinished(const int& result, const int& mission_type,
                                     const std::string& text) {
    if (result != 0) {
        OnMissionACK(result, mission_type, text);
        return;
    }
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_INFO, "mission saved successfully");
}

void CFCBMain::OnMissionCurrentChanged(const mavlink_mission_current_t& current) {
    m_facade->sendMissionCurrent(kDefaultTarget, current);
}

void CFCBMain::OnParamReceived(const std::string& /*name*/, const mavlink_param_value_t& value,
                               const bool& changed) {
    if (changed) {
        m_facade->sendParameterValue(kDefaultTarget, value);
    }
}

void CFCBMain::OnParamReceivedCompleted() {
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_INFO, "Parameters Loaded Successfully");
    update_rcmap_info();
}

void CFCBMain::OnHighLatencyModeChanged(const int& mode) {
    std::cout << std::endl
              << COLOR_GREEN << "Latency Mode: " << COLOR_RESET << (mode != 0 ? "Enter" : "Exit")
              << std::endl;
}

void CFCBMain::OnHighLatencyMessageReceived(const int& /*mode*/) {
    m_facade->sendHighLatencyInfo(kGCS);
}

void CFCBMain::OnEKFStatusReportChanged(const mavlink_ekf_status_report_t& /*report*/) {
    m_facade->sendEKFInfo(kGCS);
}

void CFCBMain::OnVibrationChanged(const mavlink_vibration_t& /*vibration*/) {
    m_facade->sendVibrationInfo(kGCS);
}

void CFCBMain::OnADSBVechileReceived(const mavlink_adsb_vehicle_t& /*adsb*/) {
    m_facade->sendADSBVehicleInfo(kGCS);
}

void CFCBMain::OnDistanceSensorChanged(const mavlink_distance_sensor_t& sensor) {
    m_facade->sendDistanceSensorInfo(kGCS, sensor);
}

void CFCBMain::reloadWayPoints() {
    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        m_mission_items.clear();
    }
    mavlinksdk::CMavlinkCommand::getInstance().reloadWayPoints();
}

void CFCBMain::clearWayPoints() {
    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        m_mission_items.clear();
    }
    mavlinksdk::CMavlinkCommand::getInstance().clearWayPoints();
}

bool CFCBMain::saveWayPointsToFCB() {
    std::map<int, mavlink_mission_item_int_t> records;
    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        if (m_mission_items.empty()) {
            return true;
        }
        const int count = static_cast<int>(m_mission_items.size());
        for (int i = 0; i < count; ++i) {
            const auto item = m_mission_items.find(i);
            if (item == m_mission_items.end() || !item->second) {
                records.clear();
                break;
            }
            mavlink_mission_item_int_t record = item->second->getArdupilotMission();
            record.seq = static_cast<uint16_t>(i);
            records.emplace(i, record);
        }
    }
    if (records.empty()) {
        m_facade->sendErrorMessage(kDefaultTarget, 0, 7, MAV_SEVERITY_ERROR, "Bad input plan file");
        return false;
    }
    mavlinksdk::CMavlinkWayPointManager::getInstance().saveWayPoints(records,
                                                                     MAV_MISSION_TYPE_MISSION);
    return true;
}

void CFCBMain::addMissionItems(mission::MISSION_ITEMS items) {
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    for (auto& [seq, item] : items) {
        m_mission_items[seq] = std::move(item);
    }
}

std::map<int, Json> CFCBMain::getVelaronMissionItems() const {
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    std::map<int, Json> items;
    for (const auto& [seq, item] : m_mission_items) {
        if (item) {
            items.emplace(seq, item->getVelaronMission());
        }
    }
    return items;
}

std::size_t CFCBMain::getMissionItemsCount() const {
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    return m_mission_items.size();
}

void CFCBMain::setConfigurationPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_configuration_mutex);
    m_configuration_path = path;
}

bool CFCBMain::configurationFlag(const char* key, bool& value) const {
    std::lock_guard<std::mutex> guard(m_configuration_mutex);
    if (!validateField(m_configuration, key, Json::value_t::boolean)) {
        return false;
    }
    value = m_configuration[key].get<bool>();
    return true;
}

bool CFCBMain::reloadConfiguration() {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        path = m_configuration_path;
    }
    if (path.empty()) {
        CConfigFile* config = CConfigFile::getInstance();
        config->reloadFile();
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        m_configuration = config->GetConfigJSON();
        return true;
    }
    // reloadFile ends the process on a file it cannot use; a flight must not end because the
    // operator is saving the file, so the file is read here and the last good settings stay
    // until it reads again.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        LOG_WARNING << "Configuration " << path << " unreadable; keeping the last settings";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    Json parsed = Json::parse(removeComments(text.str()), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        LOG_WARNING << "Configuration " << path << " not a JSON object; keeping the last settings";
        return false;
    }
    std::lock_guard<std::mutex> guard(m_configuration_mutex);
    m_configuration = std::move(parsed);
    return true;
}

void CFCBMain::setChannelDefaults() {
    m_smart_channels_active = true;
    m_rc_enabled.fill(true);
    m_rc_reverse.fill(false);
    m_rc_limits_min.fill(1000);
    m_rc_limits_max.fill(2000);
}

namespace {

// Entry i of a configuration array into table entry i, for as many entries as both hold.
template <typename Table, typename Convert>
void readChannelArray(const Json& values, Table& table, Convert convert) {
    const std::size_t count = std::min(values.size(), table.size());
    for (std::size_t i = 0; i < count; ++i) {
        convert(values[i], table[i]);
    }
}

void readFlag(const Json& value, bool& flag) {
    flag = value.is_number() && value.get<double>() == 1.0;
}

void readPWM(const Json& value, int16_t& pwm) {
    if (value.is_number_integer()) {
        pwm = static_cast<int16_t>(value.get<int64_t>());
    }
}

}  // namespace

void CFCBMain::applyChannelConfiguration(const Json& configuration, bool verbose) {
    if (!configuration.is_object()) {
        m_rc_block_channel = -1;
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        setChannelDefaults();
        return;
    }
    if (configuration.contains("rc_block_channel") &&
        configuration["rc_block_channel"].is_number_integer()) {
        m_rc_block_channel = static_cast<int16_t>(configuration["rc_block_channel"].get<int64_t>());
        if (verbose) {
            std::cout << COLOR_BOLD_BLUE << "RC Blocking is " << COLOR_RESET << COLOR_BOLD_RED
                      << "enabled " << COLOR_RESET << COLOR_BOLD_BLUE
                      << "at channel: " << COLOR_RESET << COLOR_BOLD_YELLOW << m_rc_block_channel
                      << COLOR_RESET << COLOR_BOLD_RED << " - IMPORTANT" << COLOR_RESET
                      << std::endl;
        }
    } else {
        m_rc_block_channel = -1;
    }

    const char* const arrays[] = {"rc_channel_enabled", "rc_channel_reverse",
                                  "rc_channel_limits_max", "rc_channel_limits_min"};
    const Json channels = configuration.value("rc_channels", Json());
    bool usable = channels.is_object();
    for (const char* key : arrays) {
        usable = usable && validateField(channels, key, Json::value_t::array);
    }
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    if (!usable) {
        if (verbose) {
            std::cout << COLOR_BOLD_YELLOW << "RC Channels are not defined." << COLOR_RESET
                      << std::endl
                      << COLOR_YELLOW << "..... Assuming default values." << COLOR_RESET
                      << std::endl
                      << COLOR_YELLOW << "..... Please define values for safety." << COLOR_RESET
                      << std::endl;
        }
        setChannelDefaults();
        return;
    }
    readChannelArray(channels["rc_channel_enabled"], m_rc_enabled, readFlag);
    readChannelArray(channels["rc_channel_reverse"], m_rc_reverse, readFlag);
    readChannelArray(channels["rc_channel_limits_max"], m_rc_limits_max, readPWM);
    readChannelArray(channels["rc_channel_limits_min"], m_rc_limits_min, readPWM);

    if (!channels.contains("rc_smart_channels") || !channels["rc_smart_channels"].is_object()) {
        return;
    }
    const Json& smart = channels["rc_smart_channels"];
    if (smart.contains("active") && smart["active"].is_boolean()) {
        m_smart_channels_active = smart["active"].get<bool>();
        if (!m_smart_channels_active) {
            return;
        }
    } else {
        m_smart_channels_active = true;
    }
    if (!m_rcmap_ready) {
        return;
    }
    // The smart arrays list roll, pitch, throttle and yaw, the order of m_rcmap.
    const auto apply = [&](const char* key, auto& table, auto convert) {
        if (!validateField(smart, key, Json::value_t::array)) {
            return;
        }
        const Json& values = smart[key];
        for (std::size_t axis = 0; axis < m_rcmap.size() && axis < values.size(); ++axis) {
            if (m_rcmap[axis] < RC_CHANNELS) {
                convert(values[axis], table[m_rcmap[axis]]);
            }
        }
    };
    apply("rc_channel_limits_max", m_rc_limits_max, readPWM);
    apply("rc_channel_limits_min", m_rc_limits_min, readPWM);
    apply("rc_channel_enabled", m_rc_enabled, readFlag);
}

void CFCBMain::initVehicleChannelLimits(bool verbose) {
    if (!verbose) {
        reloadConfiguration();
    }
    Json configuration;
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        configuration = m_configuration;
    }
    applyChannelConfiguration(configuration, verbose);
}

void CFCBMain::update_rcmap_info() {
    const mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    if (!parameters.isParametersLoaded()) {
        return;
    }
    const auto index = [&](const char* name, uint16_t unassigned) -> uint16_t {
        const float value = parameters.getParameterByName(name).param_value;
        if (unassigned != UINT16_MAX && value == 0.0f) {
            return unassigned;
        }
        // Channel numbers are 1-based; anything outside 1-18 leaves the axis unusable.
        if (!(value >= 1.0f && value <= static_cast<float>(RC_CHANNELS))) {
            return UINT16_MAX;
        }
        return static_cast<uint16_t>(static_cast<uint32_t>(value) - 1);
    };
    std::array<uint16_t, 4> rcmap{};
    switch (m_autopilot) {
        case MAV_AUTOPILOT_GENERIC:
        case MAV_AUTOPILOT_ARDUPILOTMEGA:
            rcmap = {index("RCMAP_ROLL", UINT16_MAX), index("RCMAP_PITCH", UINT16_MAX),
                     index("RCMAP_THROTTLE", UINT16_MAX), index("RCMAP_YAW", UINT16_MAX)};
            break;
        case MAV_AUTOPILOT_PX4:
            rcmap = {index("RC_MAP_ROLL", 0), index("RC_MAP_PITCH", 2), index("RC_MAP_THROTTLE", 1),
                     index("RC_MAP_YAW", 3)};
            break;
        default:
            return;
    }
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    m_rcmap_ready = false;
    m_rcmap = rcmap;
    m_rcmap_ready = true;
}

bool CFCBMain::isSmartChannelsActive() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_smart_channels_active;
}

bool CFCBMain::isRCMAPReady() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_rcmap_ready;
}

std::array<uint16_t, 4> CFCBMain::getRCMAPIndices() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_rcmap;
}

CFCBMain::RC_TABLE CFCBMain::getRCOutputs() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_rc_outputs;
}

void CFCBMain::calculateChannels(const RC_TABLE& input, bool /*flag*/, RC_TABLE& out) const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    for (int i = 0; i < RC_CHANNELS; ++i) {
        if (input[i] == RC_NOT_DRIVEN || !m_rc_enabled[i]) {
            out[i] = 0;
            continue;
        }
        const float centred = m_rc_reverse[i] ? static_cast<float>(500 - input[i])
                                              : static_cast<float>(input[i] - 500);
        const float half = centred > 0 ? static_cast<float>(m_rc_limits_max[i] - 1500)
                                       : static_cast<float>(1500 - m_rc_limits_min[i]);
        // Clamped before narrowing: out-of-range sticks or limits must not wrap.
        const float pwm = 1500.0f + std::trunc(half / 500.0f * centred);
        out[i] = static_cast<int16_t>(std::clamp(pwm, -32768.0f, 32767.0f));
    }
}

bool CFCBMain::rcNotReady() {
    bool not_ready = false;
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        not_ready = m_smart_channels_active && !m_rcmap_ready;
    }
    if (not_ready) {
        m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_ERROR,
                                   "Error: RCMAP Channels not Ready.");
    }
    return not_ready;
}

void CFCBMain::reportRC(const std::string& text) {
    m_facade->sendErrorMessage(kGCS, 0, 12, MAV_SEVERITY_WARNING, text);
}

void CFCBMain::sendRCOutputs() {
    const RC_TABLE outputs = getRCOutputs();
    mavlinksdk::CMavlinkCommand::getInstance().sendRCChannels(outputs.data(), RC_CHANNELS);
}

void CFCBMain::releaseRemoteControl() {
    if (m_rc_sub_action == RC_SUB_ACTION_RELEASED) {
        return;
    }
    m_rc_sub_action = RC_SUB_ACTION_RELEASED;
    m_rc_active = false;
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
    }
    mavlinksdk::CMavlinkCommand::getInstance().releaseRCChannels();
    reportRC("RX Released.");
}

void CFCBMain::centerRemoteControl() {
    if (m_rc_sub_action == RC_SUB_ACTION_CENTER_CHANNELS || rcNotReady()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
        for (int axis = 0; axis < 4; ++axis) {
            const uint16_t channel = m_smart_channels_active ? m_rcmap[axis] : axis;
            if (channel < RC_CHANNELS) {
                m_rc_outputs[channel] = 1500;
            }
        }
    }
    m_rc_sub_action = RC_SUB_ACTION_CENTER_CHANNELS;
    m_rc_active = true;
    reportRC("RX Centered and Locked");
}

void CFCBMain::freezeRemoteControl() {
    if (m_rc_sub_action == RC_SUB_ACTION_FREEZE_CHANNELS || rcNotReady()) {
        return;
    }
    const mavlink_rc_channels_t rc = mavlinksdk::CVehicle::getInstance().getMsgRCChannels();
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        for (int i = 0; i < RC_CHANNELS; ++i) {
            m_rc_outputs[i] = static_cast<int16_t>(rcChannelValue(rc, i + 1));
        }
    }
    m_rc_active = true;
    m_rc_sub_action = RC_SUB_ACTION_FREEZE_CHANNELS;
    reportRC("RX Freeze Mode");
}

void CFCBMain::enableRemoteControl() {
    if (rcNotReady()) {
        return;
    }
    m_rc_sub_action = RC_SUB_ACTION_JOYSTICK_CHANNELS;
    m_rc_active = false;
    m_last_rc_input = get_time_usec();
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
    }
    reportRC("RX Joystick Mode");
}

void CFCBMain::enableRemoteControlGuided() {
    if (rcNotReady()) {
        return;
    }
    m_rc_active = false;
    m_last_rc_input = get_time_usec();
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
    }
    mavlinksdk::CMavlinkCommand::getInstance().releaseRCChannels();
    m_rc_sub_action = RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED;
    reportRC("RX Joystick Guided Mode");
}

void CFCBMain::adjustRemoteJoystickByMode(RC_SUB_ACTION rc_sub_action) {
    switch (rc_sub_action) {
        case RC_SUB_ACTION_RELEASED:
            releaseRemoteControl();
            break;
        case RC_SUB_ACTION_CENTER_CHANNELS:
            centerRemoteControl();
            break;
        case RC_SUB_ACTION_FREEZE_CHANNELS:
            freezeRemoteControl();
            break;
        case RC_SUB_ACTION_JOYSTICK_CHANNELS:
        case RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED:
            if (m_flight_mode == VEHICLE_MODE_GUIDED) {
                enableRemoteControlGuided();
            } else {
                enableRemoteControl();
            }
            break;
        default:
            break;
    }
}

void CFCBMain::updateRemoteControlChannels(const RC_TABLE& input) {
    const RC_SUB_ACTION action = m_rc_sub_action;
    if (action != RC_SUB_ACTION_JOYSTICK_CHANNELS &&
        action != RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED) {
        return;
    }
    m_last_rc_input = get_time_usec();
    m_rc_active = true;
    RC_TABLE out{};
    calculateChannels(input, true, out);
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    if (action == RC_SUB_ACTION_JOYSTICK_CHANNELS) {
        RC_TABLE outputs{};
        {
            std::lock_guard<std::mutex> guard(m_rc_mutex);
            if (m_smart_channels_active) {
                for (const uint16_t channel : m_rcmap) {
                    if (channel < RC_CHANNELS) {
                        m_rc_outputs[channel] = out[channel];
                    }
                }
            } else {
                m_rc_outputs = out;
            }
            outputs = m_rc_outputs;
        }
        command.sendRCChannels(outputs.data(), RC_CHANNELS);
        return;
    }

    float vx = 0;
    float vy = 0;
    float vz = 0;
    float yaw_rate = 0;
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        if (m_smart_channels_active && m_rcmap_ready) {
            const auto axis = [&](int index, float centred, float scale) {
                const uint16_t channel = m_rcmap[index];
                if (channel >= RC_CHANNELS || !m_rc_enabled[channel]) {
                    return 0.0f;
                }
                return centred / scale;
            };
            const auto value = [&](int index) {
                const uint16_t channel = m_rcmap[index];
                return channel < RC_CHANNELS ? static_cast<float>(out[channel]) : 1500.0f;
            };
            vx = axis(1, 1500.0f - value(1), 100.0f);
            vy = axis(0, value(0) - 1500.0f, 100.0f);
            vz = axis(2, 1500.0f - value(2), 100.0f);
            yaw_rate = axis(3, value(3) - 1500.0f, 1000.0f);
        } else {
            vx = (1500.0f - out[1]) / 100.0f;
            vy = (1500.0f - out[0]) / 100.0f;
            vz = (1500.0f - out[2]) / 100.0f;
            yaw_rate = (1500.0f - out[3]) / 100.0f;
        }
    }
    command.ctrlGuidedVelocityInLocalFrame(vx, vy, vz, yaw_rate);
}

void CFCBMain::requestBrake() {
    int base_mode = 0;
    int custom_mode = 0;
    int custom_sub_mode = 0;
    CFCBModes::getArduPilotMode(VEHICLE_MODE_BRAKE,
                                static_cast<VEHICLE_TYPE>(m_vehicle_type.load()), base_mode,
                                custom_mode, custom_sub_mode);
    if (custom_mode == NO_CUSTOM_MODE) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().doSetMode(base_mode, custom_mode, custom_sub_mode);
}

void CFCBMain::remoteControlSignal() {
    if (!m_rc_active) {
        return;
    }
    constexpr uint64_t kStickTimeout = 3000000;
    const bool stale = get_time_usec() - m_last_rc_input > kStickTimeout;
    switch (m_rc_sub_action) {
        case RC_SUB_ACTION_CENTER_CHANNELS:
        case RC_SUB_ACTION_FREEZE_CHANNELS:
            sendRCOutputs();
            break;
        case RC_SUB_ACTION_JOYSTICK_CHANNELS:
            if (!stale) {
                sendRCOutputs();
            } else if (m_flight_mode != VEHICLE_MODE_LAND) {
                m_rc_active = false;
                releaseRemoteControl();
                requestBrake();
            }
            break;
        case RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED:
            if (stale) {
                releaseRemoteControl();
                requestBrake();
            }
            break;
        default:
            break;
    }
}

void CFCBMain::updateGeoFenceHitStatus() {
    const mavlink_global_position_int_t position =
        mavlinksdk::CVehicle::getInstance().getMsgGlobalPositionInt();
    const std::vector<geofence::GEO_FENCE_HIT> hits =
        geofence::CGeoFenceManager::getInstance().evaluateFences(
            position.lat * 1e-7, position.lon * 1e-7, static_cast<double>(position.alt));
    for (const geofence::GEO_FENCE_HIT& hit : hits) {
        std::printf("in_zone_new%f\n", hit.distance);
        std::fflush(stdout);
        if (hit.in_zone) {
            if (hit.keep_outside) {
                m_facade->sendErrorMessage(kGCS, 0, 100, MAV_SEVERITY_ERROR,
                                           "violate fence " + hit.name);
                takeActionOnFenceViolation(hit.action);
            } else {
                m_facade->sendErrorMessage(kGCS, 0, 100, MAV_SEVERITY_NOTICE,
                                           "safe fence " + hit.name);
            }
        }
        m_facade->sendGeoFenceHit(kDefaultTarget, hit.name, hit.distance, hit.in_zone,
                                  hit.keep_outside);
    }
}

void CFCBMain::takeActionOnFenceViolation(int32_t action) {
    switch (action) {
        case VEHICLE_MODE_RTL:
        case VEHICLE_MODE_LOITER:
        case VEHICLE_MODE_LAND:
        case VEHICLE_MODE_BRAKE:
        case VEHICLE_MODE_SMART_RTL:
            break;
        default:
            return;
    }
    int base_mode = 0;
    int custom_mode = 0;
    int custom_sub_mode = 0;
    CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(action),
                                static_cast<VEHICLE_TYPE>(m_vehicle_type.load()), base_mode,
                                custom_mode, custom_sub_mode);
    if (custom_mode == NO_CUSTOM_MODE) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().doSetMode(base_mode, custom_mode, custom_sub_mode);
}

void CFCBMain::updateUDPProxy(bool enable, const std::string& udp_ip1, int udp_port1,
                              const std::string& udp_ip2, int udp_port2) {
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        if (m_udp_proxy_closed) {
            LOG_WARNING << "UDP proxy set-up ignored: shutting down";
            return;
        }
        m_udp_proxy_active = false;
        if (enable) {
            if (m_udp_proxy_started) {
                m_udp_proxy.stop();
            }
            m_udp_proxy.setCallback(this);
            {
                std::lock_guard<std::mutex> parser_guard(m_udp_proxy_parser_mutex);
                m_udp_proxy_buffer = {};
                m_udp_proxy_status = {};
            }
            m_udp_proxy.init(udp_ip1, udp_port1, "0.0.0.0", 0);
            m_udp_proxy.start();
            m_udp_proxy_started = true;
        } else {
            m_udp_proxy.stop();
            m_udp_proxy_started = false;
        }
        m_udp_proxy_ip1 = udp_ip1;
        m_udp_proxy_port1 = udp_port1;
        m_udp_proxy_ip2 = udp_ip2;
        m_udp_proxy_port2 = udp_port2;
        m_udp_proxy_paused = false;
        m_udp_proxy_active = enable;
    }
    sendUdpProxyStatus(kDefaultTarget);
}

void CFCBMain::pauseUDPProxy(bool paused) {
    m_udp_proxy_paused = paused;
}

void CFCBMain::requestChangeUDPProxyClientPort(uint16_t port) {
    bool active = m_udp_proxy_active;
    configurationFlag("udp_proxy_enabled", active);
    std::string ip1;
    std::string ip2;
    int port1 = 0;
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        ip1 = m_udp_proxy_ip1;
        ip2 = m_udp_proxy_ip2;
        port1 = m_udp_proxy_port1;
    }
    m_facade->requestUdpProxyTelemetry(active, ip1, port1, ip2, port);
}

bool CFCBMain::isUdpProxyMavlinkAvailable() const {
    return m_udp_proxy_active && !m_udp_proxy_paused;
}

void CFCBMain::sendUdpProxyStatus(const std::string& /*target*/) {
    std::string ip2;
    int port2 = 0;
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        ip2 = m_udp_proxy_ip2;
        port2 = m_udp_proxy_port2;
    }
    // The status always goes to the group, whoever asked.
    m_facade->sendUdpProxyStatus(kDefaultTarget, m_udp_proxy_active, m_udp_proxy_paused, ip2, port2,
                                 m_traffic_optimizer->getLevel());
}

void CFCBMain::OnMessageReceived(kovra::comm::CUDPProxy& /*proxy*/, const uint8_t* bytes,
                                 std::size_t length) {
    if (!isUdpProxyMavlinkAvailable() || m_gcs_blocked) {
        return;
    }
    m_udp_proxy_last_received = get_time_usec();
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    // Only this receiver thread parses the relay's stream; the lock keeps a re-created relay
    // from starting on a parser state it is resetting.
    std::lock_guard<std::mutex> guard(m_udp_proxy_parser_mutex);
    for (std::size_t i = 0; i < length; ++i) {
        mavlink_message_t frame;
        if (mavlinksdk::CMavlinkHelper::parseByte(m_udp_proxy_buffer, m_udp_proxy_status, bytes[i],
                                                  frame)) {
            command.sendNative(frame);
        }
    }
}

void CFCBMain::forwardToUdpProxy(const mavlink_message_t& message) {
    constexpr uint64_t kGroundStationSilence = 4999999;
    if (message.msgid != MAVLINK_MSG_ID_HEARTBEAT &&
        get_time_usec() - m_udp_proxy_last_received > kGroundStationSilence) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
    if (!m_udp_proxy_active) {
        return;
    }
    m_facade->sendUdpProxyMavlink(message, m_udp_proxy);
}

}  // namespace kovra::fcb
