// The command parser's entry: the sender's permission and the blocked flag, then each message
// type to its handler. The handlers are in the _flight (flight commands), _data (missions,
// fences, raw frames, the relay) and _logs (the logs through the cloud) sources beside it.
#include "fcb_velaron_message_parser.h"
#include "fcb_velaron_message_parser_shared.h"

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

using namespace parser_detail;

// Both getInstance pointers and the swarm manager's are dereferenced unchecked, so all three
// singletons must exist by the time a parser is built.
CFCBVelaronMessageParser::CFCBVelaronMessageParser()
    : CFCBVelaronMessageParser(*CFCBMain::getInstance(), *CFCBFacade::getInstance(),
                               *CSwarmManager::getInstance()) {}

// CSwarmManager cannot be copied, so the parser works on the very object passed in, which has to
// outlive it.
CFCBVelaronMessageParser::CFCBVelaronMessageParser(CFCBMain& fcb_main, CFCBFacade& facade,
                                                   CSwarmManager& swarm_manager)
    : m_fcb_main(fcb_main), m_facade(facade), m_swarm_manager(swarm_manager) {}

// Reads who sent the message and with what rights. Fields of the wrong type are skipped rather
// than refused, leaving the struct's initial values in place.
VELARON_SENDER CFCBVelaronMessageParser::readSender(const Json& message) {
    VELARON_SENDER sender;
    if (isString(message, "sd")) {
        sender.party_id = message["sd"].get<std::string>();
    }
    // Presence alone counts here: a "p" that is not an unsigned number still marks the sender as a
    // ground station, but grants no permission bits from the message.
    sender.from_ground_station = message.is_object() && message.contains("p");
    if (isUnsigned(message, "p")) {
        sender.permission = message["p"].get<uint64_t>();
    }
    sender.is_system = sender.party_id == messages::TARGET_SYS;
    return sender;
}

// Every bit of the requested mask must be set, not just one: for a mask of 6, a sender holding 4
// is denied and one holding 7 passes. System senders skip the test. A denial is only printed on
// the console with the label; the sender gets no answer from here.
bool CFCBVelaronMessageParser::isPermitted(const VELARON_SENDER& sender, uint64_t permission,
                                           const char* label) {
    if (sender.is_system || (sender.permission & permission) == permission) {
        return true;
    }
    std::cout << COLOR_BOLD_YELLOW << label << COLOR_RESET << COLOR_BOLD_RED << "Permission Denied."
              << COLOR_RESET << std::endl;
    return false;
}

// Dispatches on the numeric "mt"; a message without one is dropped silently. data and length are
// the raw message, needed beside the parsed JSON because doMavlinkFrames works from them.
void CFCBVelaronMessageParser::parseMessage(const Json& message, const char* data, int length) {
    try {
        if (!isUnsigned(message, "mt")) {
            return;
        }
        const uint64_t type = message["mt"].get<uint64_t>();
        // Remote commands branch off before the sender and body are read, since parseRemoteExecute
        // reads both itself and has stricter demands on the body.
        if (type == messages::TYPE_REMOTE_EXECUTE) {
            parseRemoteExecute(message);
            return;
        }
        const VELARON_SENDER sender = readSender(message);
        // A message without "ms" is still dispatched, with a null body, so handlers must check a
        // field before reading it.
        const Json body = message.is_object() && message.contains("ms") ? message["ms"] : Json();

        // Neither the permission nor the blocked flag is tested in this switch, so a new message
        // type needs those checks in its handler.
        switch (type) {
            case messages::TYPE_FLIGHT_MODE:
                doSetMode(body, sender);
                break;
            case messages::TYPE_FENCE_INFO:
                std::cout << "I AM HERE" << std::endl;
                break;
            case messages::TYPE_FENCE_DEFINITION:
                doFenceDefinition(body, sender);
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
                doMissionSync(body, sender);
                break;
            case messages::TYPE_LIGHT_TELEMETRY:
                doLightTelemetry(sender);
                break;
            case messages::TYPE_SERVO_OUTPUT:
                doServo(body, sender);
                break;
            case messages::TYPE_MAVLINK_FRAMES:
                doMavlinkFrames(data, length, sender);
                break;
            case messages::TYPE_LOG_LIST_REQUEST:
                doLogListing(sender);
                break;
            case messages::TYPE_LOG_DOWNLOAD:
                doLogDownload(body, sender);
                break;
            case messages::TYPE_LOG_CONFIRM:
                doLogConfirm(body, sender);
                break;
            case messages::TYPE_LOG_FETCH:
                doLogFetch(body, sender);
                break;
            // Unknown types are ignored without a log line.
            default:
                break;
        }
    } catch (const std::exception& e) {
        // Reading a JSON value as the wrong type throws. Catching it here keeps one malformed
        // message from ending the caller's loop or thread, but whatever a handler did before the
        // throw stays done.
        LOG_ERROR << "parseMessage dropped a message: " << e.what();
    }
}

// Runs the commands numbered by "C" inside "ms". Unlike the other message types, these have their
// blocked test, and for some their permission test, right in the switch.
void CFCBVelaronMessageParser::parseRemoteExecute(const Json& message) {
    try {
        const VELARON_SENDER sender = readSender(message);
        // Without a body holding an unsigned "C" there is nothing to select, so the message is
        // dropped; checking here lets the lines below read "C" directly.
        if (!message.is_object() || !message.contains("ms") || !isUnsigned(message["ms"], "C")) {
            return;
        }
        const Json& body = message["ms"];
        const uint64_t command = body["C"].get<uint64_t>();
        std::cout << "cmd: " << command << std::endl;

        // Read once, so the whole command is judged by a single value even if the flag changes
        // meanwhile.
        const bool blocked = m_fcb_main.isGCSBlocked();
        switch (command) {
            case EXECUTE_TELEMETRY_CONTROL:
                if (!blocked) {
                    doTelemetryControl(body, sender);
                }
                break;
            case EXECUTE_CLEAR_FENCES:
                // The blocked test comes first, so a blocked command ends silently, without the
                // "Permission Denied." line. A missing or non-string "fn" does not stop the
                // command; it is passed on as an empty name.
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
            // Fence info, fence status and the reload of saved tasks are dispatched even while the
            // ground station is blocked; the other commands are not.
            case EXECUTE_FENCE_INFO:
                doSendFences(body, sender);
                break;
            case EXECUTE_FENCE_STATUS:
                m_facade.sendGeoFenceAttachedStatusToTarget(
                    sender.party_id,
                    isString(body, "fn") ? body["fn"].get<std::string>() : std::string());
                break;
            case EXECUTE_PROXY_INFO:
                // Asking for the proxy's status takes the full-control permission, although it
                // changes nothing in this switch.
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
                // 65535 is the limit handed to readUnsigned, so an "n" of 70000 is out of range
                // and no command is sent. The value therefore fits an int and the cast below loses
                // nothing.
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
            // An unknown command has already been printed by its number above, and nothing else
            // happens.
            default:
                break;
        }
    } catch (const std::exception& e) {
        // Exceptions end here and do not reach the catch in parseMessage, so the log line names
        // the remote command path.
        LOG_ERROR << "parseRemoteExecute dropped a message: " << e.what();
    }
}

}  // namespace kovra::fcb
