#include "fcb_main.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"
#include "messages.h"

#include "mavlink_command.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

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
}

CFCBMain::~CFCBMain() {
    if (!m_exit_thread) {
        uninit();
    }
}

bool CFCBMain::init() {
    m_exit_thread = false;
    m_configuration = CConfigFile::getInstance()->GetConfigJSON();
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
    m_udp_proxy_fixed_port = static_cast<uint16_t>(port & 0xFFFF);
    if (m_udp_proxy_fixed_port != 0) {
        std::cout << COLOR_BOLD_BLUE << "Udp Proxy fixed port is:" << COLOR_RESET << COLOR_YELLOW
                  << m_udp_proxy_fixed_port << COLOR_RESET << std::endl;
        LOG_INFO << "Udp Proxy fixed port is:" << m_udp_proxy_fixed_port;
    }
}

bool CFCBMain::uninit() {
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
    std::lock_guard<std::mutex> guard(m_party_mutex);
    m_party_id = party_id;
    m_group_id = group_id;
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
    if (validateField(m_configuration, "read_only_mode", Json::value_t::boolean) &&
        m_configuration["read_only_mode"].get<bool>()) {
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

// Remote control, the UDP proxy and geofences come with their own features; until then the
// schedule and the handlers call these and nothing happens.
void CFCBMain::initVehicleChannelLimits(bool /*verbose*/) {}

void CFCBMain::update_rcmap_info() {}

void CFCBMain::remoteControlSignal() {}

void CFCBMain::releaseRemoteControl() {}

void CFCBMain::adjustRemoteJoystickByMode(RC_SUB_ACTION /*rc_sub_action*/) {}

void CFCBMain::updateGeoFenceHitStatus() {}

void CFCBMain::updateUDPProxy(bool /*enable*/, const std::string& /*udp_ip1*/, int /*udp_port1*/,
                              const std::string& /*udp_ip2*/, int /*udp_port2*/) {}

void CFCBMain::pauseUDPProxy(bool /*paused*/) {}

void CFCBMain::requestChangeUDPProxyClientPort(uint16_t /*port*/) {}

bool CFCBMain::isUdpProxyMavlinkAvailable() const {
    return false;
}

void CFCBMain::sendUdpProxyStatus(const std::string& /*target*/) {}

void CFCBMain::forwardToUdpProxy(const mavlink_message_t& /*message*/) {}

}  // namespace kovra::fcb
