#include "fcb_velaron_message_parser.h"

#include "colors.h"
#include "fcb_geo_fence_base.h"
#include "fcb_geo_fence_manager.h"
#include "fcb_modes.h"
#include "localConfigFile.h"
#include "logging.h"
#include "messages.h"
#include "mission_translator.h"
#include "module_messages.h"

#include <mavlink_command.h>
#include <mavlink_helper.h>
#include <vehicle.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>

namespace kovra::fcb {

namespace {

using value_t = Json::value_t;

// Console labels of the refusals.
constexpr const char* LABEL_FLIGHT_CONTROL = "FlightControl: ";
constexpr const char* LABEL_ARM = "Arm: ";
constexpr const char* LABEL_CHANGE_ALTITUDE = "ChangeAltitude: ";
constexpr const char* LABEL_LAND = "Land: ";
constexpr const char* LABEL_GUIDED_POINT = "GuidedPoint: ";
constexpr const char* LABEL_YAW = "DoYAW: ";
constexpr const char* LABEL_CHANGE_SPEED = "ChangeSpeed: ";
constexpr const char* LABEL_SET_HOME = "SET_HOME_LOCATION: ";
constexpr const char* LABEL_LIGHT_TELEMETRY = "LightTelemetry: ";
constexpr const char* LABEL_SERVO = "ServoChannel: ";
constexpr const char* LABEL_MAVLINK = "MAVLINK: ";
constexpr const char* LABEL_CLEAR_WAY_POINTS = "CLEAR_WAY_POINTS_FROM_FCB: ";
constexpr const char* LABEL_UPLOAD_WAY_POINTS = "UploadWayPoints: ";
constexpr const char* LABEL_RC_SETTINGS = "RemoteControlSettings: ";
constexpr const char* LABEL_RC_STICKS = "RemoteControl2: ";
constexpr const char* LABEL_UDP_PROXY = "UdpProxy: ";
constexpr const char* LABEL_TELEMETRY_CONTROL = "TELEMETRYCTRL: ";
constexpr const char* LABEL_CLEAR_FENCES = "CLEAR_FENCE_DATA: ";
constexpr const char* LABEL_PROXY_PORT = "SET_UDPPROXY_CLIENT_PORT: ";
constexpr const char* LABEL_PROXY_INFO = "UDPProxy_Info: ";

// Commands ("C") of a remote execute.
constexpr uint64_t EXECUTE_TELEMETRY_CONTROL = 108;
constexpr uint64_t EXECUTE_RELOAD_WAY_POINTS = 501;
constexpr uint64_t EXECUTE_CLEAR_WAY_POINTS = 502;
constexpr uint64_t EXECUTE_SET_CURRENT_MISSION = 504;
constexpr uint64_t EXECUTE_CLEAR_FENCES = 503;
constexpr uint64_t EXECUTE_PARAMETER_LIST = 505;
constexpr uint64_t EXECUTE_PROXY_PORT = 506;
constexpr uint64_t EXECUTE_HOME_LOCATION = 1022;
constexpr uint64_t EXECUTE_FENCE_INFO = 1023;
constexpr uint64_t EXECUTE_FENCE_STATUS = 1029;
constexpr uint64_t EXECUTE_PROXY_INFO = 1071;
constexpr uint64_t EXECUTE_LOAD_TASKS = 9001;

// Servo values that stand for the ends of the PWM range.
constexpr uint64_t SERVO_HIGH_MARKER = 9999;
constexpr uint64_t SERVO_LOW_MARKER = 0;
constexpr int SERVO_HIGH_PWM = 2000;
constexpr int SERVO_LOW_PWM = 1000;

// The communicator consumes an identity sent here and announces the unit to its group.
constexpr const char* TARGET_GROUP_ANNOUNCE = "_GD_";

// Telemetry control actions ("Act").
constexpr uint64_t TELEMETRY_RESUME = 3;
constexpr uint64_t TELEMETRY_LEVEL = 4;
constexpr uint64_t TELEMETRY_PAUSE = 5;

// The highest port a fixed relay port may be.
constexpr int64_t MAX_PROXY_PORT = 65534;

// Actions of a follower report.
constexpr int32_t FOLLOWER_JOINS = 1;

bool isUnsigned(const Json& body, const char* key) {
    return validateField(body, key, value_t::number_unsigned);
}

bool isInteger(const Json& body, const char* key) {
    return isUnsigned(body, key) || validateField(body, key, value_t::number_integer);
}

bool isFloat(const Json& body, const char* key) {
    return validateField(body, key, value_t::number_float);
}

bool isBoolean(const Json& body, const char* key) {
    return validateField(body, key, value_t::boolean);
}

bool isString(const Json& body, const char* key) {
    return validateField(body, key, value_t::string);
}

// An unsigned or signed field that fits a 32-bit signed value.
bool readInt32(const Json& body, const char* key, int32_t& value) {
    if (isUnsigned(body, key)) {
        const uint64_t number = body[key].get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return false;
        }
        value = static_cast<int32_t>(number);
        return true;
    }
    if (validateField(body, key, value_t::number_integer)) {
        const int64_t number = body[key].get<int64_t>();
        if (number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        value = static_cast<int32_t>(number);
        return true;
    }
    return false;
}

// An unsigned field no greater than `maximum`.
bool readUnsigned(const Json& body, const char* key, uint64_t maximum, uint64_t& value) {
    if (!isUnsigned(body, key)) {
        return false;
    }
    value = body[key].get<uint64_t>();
    return value <= maximum;
}

bool isSkippedFrame(uint32_t message_id) {
    switch (message_id) {
        case MAVLINK_MSG_ID_MISSION_COUNT:
        case MAVLINK_MSG_ID_MISSION_ITEM_INT:
        case MAVLINK_MSG_ID_AUTOPILOT_VERSION:
        case MAVLINK_MSG_ID_STATUSTEXT:
        case MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED:
            return true;
        default:
            return false;
    }
}

}  // namespace

CFCBVelaronMessageParser::CFCBVelaronMessageParser()
    : CFCBVelaronMessageParser(*CFCBMain::getInstance(), *CFCBFacade::getInstance(),
                               *CSwarmManager::getInstance()) {}

CFCBVelaronMessageParser::CFCBVelaronMessageParser(CFCBMain& fcb_main, CFCBFacade& facade,
                                                   CSwarmManager& swarm_manager)
    : m_fcb_main(fcb_main), m_facade(facade), m_swarm_manager(swarm_manager) {}

VELARON_SENDER CFCBVelaronMessageParser::readSender(const Json& message) {
    VELARON_SENDER sender;
    if (isString(message, "sd")) {
        sender.party_id = message["sd"].get<std::string>();
    }
    if (isUnsigned(message, "p")) {
        sender.permission = message["p"].get<uint64_t>();
    }
    sender.is_system = sender.party_id == messages::TARGET_SYS;
    return sender;
}

bool CFCBVelaronMessageParser::isPermitted(const VELARON_SENDER& sender, uint64_t permission,
                                           const char* label) {
    if (sender.is_system || (sender.permission & permission) == permission) {
        return true;
    }
    std::cout << COLOR_BOLD_YELLOW << label << COLOR_RESET << COLOR_BOLD_RED << "Permission Denied."
              << COLOR_RESET << std::endl;
    return false;
}

void CFCBVelaronMessageParser::parseMessage(const Json& message, const char* data, int length) {
    try {
        if (!isUnsigned(message, "mt")) {
            return;
        }
        const uint64_t type = message["mt"].get<uint64_t>();
        if (type == messages::TYPE_REMOTE_EXECUTE) {
            parseRemoteExecute(message);
            return;
        }
        const VELARON_SENDER sender = readSender(message);
        const Json body = message.is_object() && message.contains("ms") ? message["ms"] : Json();

        switch (type) {
            case messages::TYPE_FLIGHT_MODE:
                doSetMode(body, sender);
                break;
            case messages::TYPE_FENCE_INFO:
                std::cout << "I AM HERE" << std::endl;
                break;
            case messages::TYPE_FENCE_DEFINITION:
                doFenceDefinition(body);
                break;
            case messages::TYPE_UPLOAD_MISSION:
                doUploadMission(body, sender);
                break;
            case messages::TYPE_RC_SETTINGS:
                doRemoteControlSettings(body, sender);
                break;
            case messages::TYPE_RC_STICKS:
                doRemoteControlSticks(body, sender);
                break;
            case messages::TYPE_UDP_PROXY_SETUP:
                doUdpProxySetup(body, sender);
                break;
            case messages::TYPE_ARM:
                doArmDisarm(body, sender);
                break;
            case messages::TYPE_CHANGE_ALTITUDE:
                doChangeAltitude(body, sender);
                break;
            case messages::TYPE_LAND:
                doLand(sender);
                break;
            case messages::TYPE_GUIDED_POINT:
                doGuidedPoint(body, sender);
                break;
            case messages::TYPE_YAW:
                doYaw(body, sender);
                break;
            case messages::TYPE_CHANGE_SPEED:
                doChangeSpeed(body, sender);
                break;
            case messages::TYPE_SET_HOME:
                doSetHome(body, sender);
                break;
            case messages::TYPE_SWARM_FOLLOW:
                doSwarmFollow(body);
                break;
            case messages::TYPE_MAKE_SWARM:
                doMakeSwarm(body);
                break;
            case messages::TYPE_SWARM_FOLLOWER_REPORT:
                doSwarmFollowerReport(body);
                break;
            case messages::TYPE_MISSION_SYNC:
                doMissionSync(body);
                break;
            case messages::TYPE_LIGHT_TELEMETRY:
                doLightTelemetry(data, length, sender);
                break;
            case messages::TYPE_SERVO_OUTPUT:
                doServo(body, sender);
                break;
            case messages::TYPE_MAVLINK_FRAMES:
                doMavlinkFrames(data, length, sender);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "parseMessage dropped a message: " << e.what();
    }
}

void CFCBVelaronMessageParser::parseRemoteExecute(const Json& message) {
    try {
        const VELARON_SENDER sender = readSender(message);
        if (!message.is_object() || !message.contains("ms") || !isUnsigned(message["ms"], "C")) {
            return;
        }
        const Json& body = message["ms"];
        const uint64_t command = body["C"].get<uint64_t>();
        std::cout << "cmd: " << command << std::endl;

        const bool blocked = m_fcb_main.isGCSBlocked();
        switch (command) {
            case EXECUTE_TELEMETRY_CONTROL:
                if (!blocked) {
                    doTelemetryControl(body, sender);
                }
                break;
            case EXECUTE_CLEAR_FENCES:
                if (!blocked && isPermitted(sender, PERMISSION_MISSION, LABEL_CLEAR_FENCES)) {
                    geofence::CGeoFenceManager::getInstance().clearGeoFences(
                        isString(body, "fn") ? body["fn"].get<std::string>() : std::string());
                }
                break;
            case EXECUTE_PROXY_PORT:
                if (!blocked) {
                    doSetUdpProxyClientPort(body, sender);
                }
                break;
            case EXECUTE_FENCE_INFO:
                doSendFences(body, sender);
                break;
            case EXECUTE_FENCE_STATUS:
                m_facade.sendGeoFenceAttachedStatusToTarget(
                    sender.party_id,
                    isString(body, "fn") ? body["fn"].get<std::string>() : std::string());
                break;
            case EXECUTE_PROXY_INFO:
                if (!blocked && isPermitted(sender, PERMISSION_FULL_CONTROL, LABEL_PROXY_INFO)) {
                    m_fcb_main.sendUdpProxyStatus(sender.party_id);
                }
                break;
            case EXECUTE_RELOAD_WAY_POINTS:
                if (!blocked) {
                    m_fcb_main.reloadWayPoints();
                }
                break;
            case EXECUTE_CLEAR_WAY_POINTS:
                if (!blocked && isPermitted(sender, PERMISSION_MISSION, LABEL_CLEAR_WAY_POINTS)) {
                    m_fcb_main.clearWayPoints();
                }
                break;
            case EXECUTE_SET_CURRENT_MISSION: {
                // MISSION_SET_CURRENT carries a 16-bit sequence number.
                uint64_t item = 0;
                if (!blocked &&
                    readUnsigned(body, "n", std::numeric_limits<uint16_t>::max(), item)) {
                    mavlinksdk::CMavlinkCommand::getInstance().setCurrentMission(
                        static_cast<int>(item));
                }
                break;
            }
            case EXECUTE_PARAMETER_LIST:
                if (!blocked) {
                    m_facade.sendParameterList(sender.party_id);
                }
                break;
            case EXECUTE_HOME_LOCATION:
                if (!blocked) {
                    m_facade.sendHomeLocation(sender.party_id);
                }
                break;
            case EXECUTE_LOAD_TASKS:
                m_facade.callModule_reloadSavedTasks(messages::TYPE_LOAD_TASKS);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "parseRemoteExecute dropped a message: " << e.what();
    }
}

void CFCBVelaronMessageParser::setMode(uint64_t mode) {
    // Values beyond the mode numbering would wrap onto a real mode when narrowed.
    if (mode > static_cast<uint64_t>(std::numeric_limits<int16_t>::max())) {
        return;
    }
    int base_mode = 0;
    int custom_mode = 0;
    int custom_sub_mode = 0;
    CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(mode),
                                static_cast<VEHICLE_TYPE>(m_fcb_main.getVehicleType()), base_mode,
                                custom_mode, custom_sub_mode);
    if (custom_mode == NO_CUSTOM_MODE) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().doSetMode(base_mode, custom_mode, custom_sub_mode);
}

void CFCBVelaronMessageParser::doSetMode(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_FLIGHT_CONTROL)) {
        return;
    }
    if (!isUnsigned(body, "F")) {
        return;
    }
    setMode(body["F"].get<uint64_t>());
}

void CFCBVelaronMessageParser::doLand(const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_LAND)) {
        return;
    }
    setMode(VEHICLE_MODE_LAND);
}

void CFCBVelaronMessageParser::doArmDisarm(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_ARM)) {
        return;
    }
    if (!isBoolean(body, "A")) {
        return;
    }
    bool force = false;
    if (body.contains("D")) {
        if (!isBoolean(body, "D")) {
            return;
        }
        force = body["D"].get<bool>();
    }
    mavlinksdk::CMavlinkCommand::getInstance().doArmDisarm(body["A"].get<bool>(), force);
}

void CFCBVelaronMessageParser::doChangeAltitude(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_CHANGE_ALTITUDE)) {
        return;
    }
    if (!isFloat(body, "a") && !isUnsigned(body, "a")) {
        return;
    }
    const float altitude = static_cast<float>(body["a"].get<double>());
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    if (mavlinksdk::CVehicle::getInstance().isFlying()) {
        command.changeAltitude(altitude);
    } else {
        command.takeOff(altitude);
    }
}

void CFCBVelaronMessageParser::doGuidedPoint(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_GUIDED_POINT)) {
        return;
    }
    if (!isFloat(body, "a") || !isFloat(body, "g")) {
        return;
    }
    const bool has_altitude = body.contains("l");
    if (has_altitude && !isFloat(body, "l") && !isUnsigned(body, "l")) {
        return;
    }
    const double latitude = body["a"].get<double>();
    const double longitude = body["g"].get<double>();
    // Millimetres, as the vehicle reports its altitude above home.
    double altitude = mavlinksdk::CVehicle::getInstance().getMsgGlobalPositionInt().relative_alt;
    if (has_altitude && body["l"].get<double>() != 0) {
        altitude = body["l"].get<double>() * 1000;
    }
    mavlinksdk::CMavlinkCommand::getInstance().gotoGuidedPoint(latitude, longitude,
                                                               altitude / 1000);
    m_facade.sendFCBTargetLocation(sender.party_id, latitude, longitude, altitude);
}

void CFCBVelaronMessageParser::doYaw(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_YAW)) {
        return;
    }
    if (!isInteger(body, "A") || !isInteger(body, "R") || !isBoolean(body, "C") ||
        !isBoolean(body, "L")) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().setYawCondition(
        body["A"].get<double>(), body["R"].get<double>(), body["C"].get<bool>(),
        body["L"].get<bool>());
}

void CFCBVelaronMessageParser::doChangeSpeed(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_CHANGE_SPEED)) {
        return;
    }
    const bool speed_ok = isFloat(body, "a") || isUnsigned(body, "a");
    const bool throttle_ok =
        isFloat(body, "c") || validateField(body, "c", value_t::number_integer);
    if (!speed_ok || !isBoolean(body, "b") || !throttle_ok || !isBoolean(body, "d")) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().setNavigationSpeed(
        body["b"].get<bool>() ? 1 : 0, body["a"].get<double>(), body["c"].get<double>(),
        body["d"].get<bool>());
}

void CFCBVelaronMessageParser::doSetHome(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_MISSION, LABEL_SET_HOME)) {
        return;
    }
    // "A" may be any number; anything else would fail when read.
    if (!isFloat(body, "T") || !isFloat(body, "O") || !body.contains("A") ||
        !body["A"].is_number()) {
        return;
    }
    const double given_altitude = body["A"].get<double>();
    float altitude = static_cast<float>(given_altitude);
    if (given_altitude == 0) {
        altitude = mavlinksdk::CVehicle::getInstance().getMsgHomePosition().altitude / 1000.0f;
    }
    mavlinksdk::CMavlinkCommand::getInstance().setHome(
        0, static_cast<float>(body["T"].get<double>()), static_cast<float>(body["O"].get<double>()),
        altitude);
}

void CFCBVelaronMessageParser::doSwarmFollow(const Json& body) {
    if (m_fcb_main.isGCSBlocked()) {
        return;
    }
    int32_t index = 0;
    if (!readInt32(body, "a", index) || !isString(body, "c")) {
        return;
    }
    if (body["c"].get<std::string>() != m_fcb_main.getPartyID()) {
        return;
    }
    if (isString(body, "b")) {
        m_swarm_manager.makeSlave(body["b"].get<std::string>(), index);
    } else {
        m_swarm_manager.unFollow();
    }
}

void CFCBVelaronMessageParser::doMakeSwarm(const Json& body) {
    if (m_fcb_main.isGCSBlocked()) {
        return;
    }
    uint64_t formation = 0;
    if (!readUnsigned(body, "a", std::numeric_limits<VELARON_SWARM_FORMATION>::max(), formation) ||
        !isString(body, "b")) {
        return;
    }
    if (body["b"].get<std::string>() != m_fcb_main.getPartyID()) {
        return;
    }
    m_swarm_manager.makeSwarm(static_cast<VELARON_SWARM_FORMATION>(formation));
}

void CFCBVelaronMessageParser::doSwarmFollowerReport(const Json& body) {
    if (m_fcb_main.isGCSBlocked()) {
        return;
    }
    int32_t action = 0;
    if (!readInt32(body, "a", action) || !isString(body, "c") || !isString(body, "d")) {
        return;
    }
    if (body["c"].get<std::string>() != m_fcb_main.getPartyID()) {
        return;
    }
    // A follower that leaves stays listed: followers are never removed.
    int32_t index = 0;
    if (action == FOLLOWER_JOINS && readInt32(body, "b", index)) {
        m_swarm_manager.addSlave(body["d"].get<std::string>(), index);
    }
}

void CFCBVelaronMessageParser::doMissionSync(const Json& body) {
    if (!isUnsigned(body, "a")) {
        return;
    }
    // Events are 16-bit values on the servo outputs; larger numbers are cut to that width.
    const auto event = static_cast<uint16_t>(body["a"].get<uint64_t>());
    m_fcb_main.insertIncommingEvent(static_cast<int16_t>(event));
}

void CFCBVelaronMessageParser::doServo(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_SERVO, LABEL_SERVO)) {
        return;
    }
    const auto int_maximum = static_cast<uint64_t>(std::numeric_limits<int>::max());
    uint64_t output = 0;
    uint64_t pwm = 0;
    if (!readUnsigned(body, "n", int_maximum, output) ||
        !readUnsigned(body, "v", int_maximum, pwm)) {
        return;
    }
    int value = static_cast<int>(pwm);
    if (pwm == SERVO_HIGH_MARKER) {
        value = SERVO_HIGH_PWM;
    } else if (pwm == SERVO_LOW_MARKER) {
        value = SERVO_LOW_PWM;
    }
    mavlinksdk::CMavlinkCommand::getInstance().setServo(static_cast<int>(output), value);
}

template <typename OnFrame>
void CFCBVelaronMessageParser::parsePayload(const char* data, int length, OnFrame on_frame) {
    if (length < 1) {
        return;
    }
    const messages::DATAGRAM_PAYLOAD payload =
        messages::datagramPayload(data, static_cast<std::size_t>(length));
    mavlink_message_t frame;
    for (std::size_t i = 0; i < payload.length; ++i) {
        const auto byte = static_cast<uint8_t>(payload.data[i]);
        if (mavlinksdk::CMavlinkHelper::parseByte(m_stream_buffer, m_stream_status, byte, frame) &&
            !on_frame(frame)) {
            break;
        }
    }
}

void CFCBVelaronMessageParser::doLightTelemetry(const char* data, int length,
                                                const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FULL_CONTROL, LABEL_LIGHT_TELEMETRY)) {
        return;
    }
    // The frames only keep the stream parser in step with the cloud stream.
    parsePayload(data, length, [](const mavlink_message_t&) { return true; });
}

void CFCBVelaronMessageParser::doMavlinkFrames(const char* data, int length,
                                               const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked()) {
        return;
    }
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    parsePayload(data, length, [&](const mavlink_message_t& frame) {
        if (isSkippedFrame(frame.msgid)) {
            return true;
        }
        if (!sender.is_system &&
            (sender.permission & PERMISSION_FULL_CONTROL) != PERMISSION_FULL_CONTROL) {
            std::cout << COLOR_BOLD_YELLOW << LABEL_MAVLINK << COLOR_RESET << COLOR_BOLD_RED
                      << "Permission Denied " << COLOR_RESET << COLOR_YELLOW << " - " << COLOR_RESET
                      << COLOR_BOLD_RED << sender.permission << COLOR_RESET << std::endl;
            return false;
        }
        command.sendNative(frame);
        return true;
    });
}

void CFCBVelaronMessageParser::doFenceDefinition(const Json& body) {
    std::unique_ptr<geofence::CGeoFenceBase> fence =
        geofence::CGeoFenceFactory::getGeoFenceObject(body);
    if (!fence) {
        return;
    }
    const std::string name = fence->getName();
    geofence::CGeoFenceManager& manager = geofence::CGeoFenceManager::getInstance();
    // A name already registered keeps its first fence; the party is attached to that one.
    manager.addFence(std::move(fence));
    if (manager.attachToGeoFence(m_fcb_main.getPartyID(), name)) {
        m_facade.sendGeoFenceAttachedStatusToTarget("", name);
    }
}

void CFCBVelaronMessageParser::doUploadMission(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_MISSION, LABEL_UPLOAD_WAY_POINTS)) {
        return;
    }
    std::unique_ptr<mission::MISSION_ITEMS> items;
    if (isString(body, "a")) {
        items = mission::CMissionTranslator::translateMissionText(body["a"].get<std::string>());
    }
    if (!items) {
        // The vehicle keeps the mission it has.
        m_facade.sendErrorMessage("", 0, 7, MAV_SEVERITY_ERROR, "Bad input plan file");
        return;
    }
    m_fcb_main.clearWayPoints();
    m_fcb_main.addMissionItems(std::move(*items));
    m_fcb_main.saveWayPointsToFCB();
}

void CFCBVelaronMessageParser::doRemoteControlSettings(const Json& body,
                                                       const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_RC_SETTINGS)) {
        return;
    }
    uint64_t action = 0;
    if (!readUnsigned(body, "b", std::numeric_limits<int32_t>::max(), action)) {
        return;
    }
    m_fcb_main.adjustRemoteJoystickByMode(static_cast<RC_SUB_ACTION>(action));
    m_facade.sendID(TARGET_GROUP_ANNOUNCE);
}

void CFCBVelaronMessageParser::doRemoteControlSticks(const Json& body,
                                                     const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_RC_STICKS)) {
        return;
    }
    // Sticks beyond 0-1000 are held at the ends so no channel leaves its limits.
    const auto stick = [&](const char* key, int16_t& value) {
        if (!isUnsigned(body, key)) {
            return false;
        }
        value = static_cast<int16_t>(std::min<uint64_t>(body[key].get<uint64_t>(), 1000));
        return true;
    };
    int16_t rudder = 0;
    int16_t throttle = 0;
    int16_t aileron = 0;
    int16_t elevator = 0;
    if (!stick("R", rudder) || !stick("T", throttle) || !stick("A", aileron) ||
        !stick("E", elevator)) {
        return;
    }
    CFCBMain::RC_TABLE input;
    input.fill(CFCBMain::RC_NOT_DRIVEN);
    const int16_t roll = static_cast<int16_t>(1000 - aileron);
    const int16_t pitch = static_cast<int16_t>(1000 - elevator);
    const int16_t thrust = static_cast<int16_t>(1000 - throttle);
    const int16_t yaw = static_cast<int16_t>(1000 - rudder);
    if (m_fcb_main.isSmartChannelsActive() && m_fcb_main.isRCMAPReady()) {
        const std::array<uint16_t, 4> rcmap = m_fcb_main.getRCMAPIndices();
        const int16_t values[4] = {roll, pitch, thrust, yaw};
        for (std::size_t axis = 0; axis < rcmap.size(); ++axis) {
            if (rcmap[axis] < CFCBMain::RC_CHANNELS) {
                input[rcmap[axis]] = values[axis];
            }
        }
    } else {
        input[0] = roll;
        input[1] = pitch;
        input[2] = thrust;
        input[3] = yaw;
        const char* const extra[] = {"w", "x", "y", "z"};
        for (std::size_t i = 0; i < 4; ++i) {
            int16_t value = 0;
            if (stick(extra[i], value)) {
                input[4 + i] = value;
            }
        }
    }
    m_fcb_main.updateRemoteControlChannels(input);
}

void CFCBVelaronMessageParser::doUdpProxySetup(const Json& body, const VELARON_SENDER& sender) {
    if (!sender.is_system) {
        std::cout << COLOR_BOLD_YELLOW << LABEL_UDP_PROXY << COLOR_RESET << COLOR_BOLD_RED
                  << "Permission Denied." << COLOR_RESET << std::endl;
        return;
    }
    const auto socket = [&](const char* key, std::string& address, int& port) {
        if (!validateField(body, key, value_t::object)) {
            return false;
        }
        const Json& end = body[key];
        uint64_t number = 0;
        if (!isString(end, "address") || !readUnsigned(end, "port", 65535, number)) {
            return false;
        }
        address = end["address"].get<std::string>();
        port = static_cast<int>(number);
        return true;
    };
    std::string address1;
    std::string address2;
    int port1 = 0;
    int port2 = 0;
    if (!socket("socket1", address1, port1) || !socket("socket2", address2, port2) ||
        !isBoolean(body, "en")) {
        return;
    }
    m_fcb_main.updateUDPProxy(body["en"].get<bool>(), address1, port1, address2, port2);
}

void CFCBVelaronMessageParser::doTelemetryControl(const Json& body, const VELARON_SENDER& sender) {
    if (!isPermitted(sender, PERMISSION_FULL_CONTROL, LABEL_TELEMETRY_CONTROL) ||
        !isUnsigned(body, "Act")) {
        return;
    }
    int level = -1;
    switch (body["Act"].get<uint64_t>()) {
        case TELEMETRY_LEVEL: {
            uint64_t value = 0;
            if (readUnsigned(body, "LVL", std::numeric_limits<int32_t>::max(), value)) {
                level = static_cast<int>(value);
            }
            break;
        }
        case TELEMETRY_PAUSE:
            m_fcb_main.pauseUDPProxy(true);
            break;
        case TELEMETRY_RESUME:
            m_fcb_main.pauseUDPProxy(false);
            break;
        default:
            return;
    }
    m_fcb_main.setStreamingLevel(sender.party_id, level);
}

void CFCBVelaronMessageParser::doSetUdpProxyClientPort(const Json& body,
                                                       const VELARON_SENDER& sender) {
    if (!isPermitted(sender, PERMISSION_FULL_CONTROL, LABEL_PROXY_PORT)) {
        return;
    }
    // A negative port is refused like one beyond the range: nothing changes.
    uint64_t port = 0;
    if (!readUnsigned(body, "P", MAX_PROXY_PORT, port)) {
        return;
    }
    CLocalConfigFile* local = CLocalConfigFile::getInstance();
    local->addNumericField("udp_proxy_fixed_port", static_cast<uint32_t>(port));
    local->apply();
    std::cout << std::endl
              << COLOR_BOLD_RED << "Change UDPProxy Port to " << COLOR_RESET << COLOR_YELLOW << port
              << COLOR_RESET << std::endl;
    LOG_WARNING << "SET_UDPPROXY_CLIENT_PORT: Change UDPProxy Port to:" << port;
    m_facade.sendErrorMessage(messages::TARGET_GCS, 0, 5, MAV_SEVERITY_WARNING,
                              "UDPProxy port update initiated.");
    m_fcb_main.requestChangeUDPProxyClientPort(static_cast<uint16_t>(port));
}

void CFCBVelaronMessageParser::doSendFences(const Json& body, const VELARON_SENDER& sender) {
    geofence::CGeoFenceManager& manager = geofence::CGeoFenceManager::getInstance();
    if (isString(body, "fn")) {
        const geofence::GEO_FENCE_STRUCT* fence =
            manager.getFenceByName(body["fn"].get<std::string>());
        if (fence != nullptr) {
            m_facade.sendGeoFenceToTarget(sender.party_id, *fence);
            return;
        }
    }
    for (const geofence::GEO_FENCE_STRUCT* fence :
         manager.getFencesOfParty(m_fcb_main.getPartyID())) {
        m_facade.sendGeoFenceToTarget(sender.party_id, *fence);
    }
}

}  // namespace kovra::fcb
