// The command parser's data messages: light telemetry, raw MAVLink frames, fences, mission
// uploads and the relay's set-up. Apart from the flight commands because each reads a payload
// of its own format.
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

namespace {

bool isSkippedFrame(uint32_t message_id) {
    switch (message_id) {
        case MAVLINK_MSG_ID_MISSION_COUNT:
        case MAVLINK_MSG_ID_MISSION_ITEM_INT:
        case MAVLINK_MSG_ID_AUTOPILOT_VERSION:
        case MAVLINK_MSG_ID_STATUSTEXT:
        case MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED:
        // Re-keying the autopilot would cut this module's own signed link to it.
        case MAVLINK_MSG_ID_SETUP_SIGNING:
            return true;
        default:
            return false;
    }
}

}  // namespace

void CFCBVelaronMessageParser::doLightTelemetry(const VELARON_SENDER& sender) {
    // Nothing on the unit uses light telemetry; a sender without the right only hears so.
    if (!m_fcb_main.isGCSBlocked()) {
        isPermitted(sender, PERMISSION_FULL_CONTROL, LABEL_LIGHT_TELEMETRY);
    }
}

void CFCBVelaronMessageParser::doMavlinkFrames(const char* data, int length,
                                               const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || length < 1) {
        return;
    }
    const messages::DATAGRAM_PAYLOAD payload =
        messages::datagramPayload(data, static_cast<std::size_t>(length));
    if (payload.length == 0) {
        return;
    }
    // Checked before a byte is parsed, and every message parsed on its own: a frame is one
    // sender's, whole in one message, so a sender without the right cannot leave a frame open
    // for a permitted sender's next message to complete.
    if (!sender.is_system &&
        (sender.permission & PERMISSION_FULL_CONTROL) != PERMISSION_FULL_CONTROL) {
        std::cout << COLOR_BOLD_YELLOW << LABEL_MAVLINK << COLOR_RESET << COLOR_BOLD_RED
                  << "Permission Denied " << COLOR_RESET << COLOR_YELLOW << " - " << COLOR_RESET
                  << COLOR_BOLD_RED << sender.permission << COLOR_RESET << std::endl;
        return;
    }
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    const auto pass = [&](const mavlink_message_t& frame) {
        if (isSkippedFrame(frame.msgid)) {
            return;
        }
        if (frame.msgid == MAVLINK_MSG_ID_PARAM_SET) {
            command.setParameter(frame);
        } else {
            command.sendNative(frame);
        }
    };
    mavlinksdk::CMavlinkHelper::forEachFrame(reinterpret_cast<const uint8_t*>(payload.data),
                                             payload.length, pass);
}

void CFCBVelaronMessageParser::doFenceDefinition(const Json& body, const VELARON_SENDER& sender) {
    // A keep-out fence around the vehicle switches it to its recovery mode at once.
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_MISSION, LABEL_SET_FENCE)) {
        return;
    }
    std::unique_ptr<geofence::CGeoFenceBase> fence =
        geofence::CGeoFenceFactory::getGeoFenceObject(body);
    if (!fence) {
        return;
    }
    // The name is copied now because the fence pointer is empty after the move below, yet
    // attaching needs it.
    const std::string name = fence->getName();
    geofence::CGeoFenceManager& manager = geofence::CGeoFenceManager::getInstance();
    // A name already registered keeps its first fence; the party is attached to that one.
    manager.addFence(std::move(fence));
    // The status goes out only when the attach call reports success; otherwise the message ends
    // silently.
    if (manager.attachToGeoFence(m_fcb_main.getPartyID(), name)) {
        m_facade.sendGeoFenceAttachedStatusToTarget("", name);
    }
}

void CFCBVelaronMessageParser::doUploadMission(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_MISSION, LABEL_UPLOAD_WAY_POINTS)) {
        return;
    }
    // Stays null when "a" is missing or not a string, so that case shares the error path of a plan
    // the translator could not read.
    std::unique_ptr<mission::MISSION_ITEMS> items;
    if (isString(body, "a")) {
        items = mission::CMissionTranslator::translateMissionText(body["a"].get<std::string>());
    }
    if (!items) {
        // The vehicle keeps the mission it has.
        m_facade.sendErrorMessage("", 0, 7, MAV_SEVERITY_ERROR, "Bad input plan file");
        return;
    }
    // The old mission is cleared only after the new one has been translated. Clearing must precede
    // adding, or it would wipe the new items, and saving comes last so that it covers the full
    // list.
    m_fcb_main.clearWayPoints();
    m_fcb_main.addMissionItems(std::move(*items));
    m_fcb_main.saveWayPointsToFCB();
}

// Reserved for system senders: permission bits are not consulted, so even full control is refused
// here.
void CFCBVelaronMessageParser::doUdpProxySetup(const Json& body, const VELARON_SENDER& sender) {
    if (!sender.is_system) {
        std::cout << COLOR_BOLD_YELLOW << LABEL_UDP_PROXY << COLOR_RESET << COLOR_BOLD_RED
                  << "Permission Denied." << COLOR_RESET << std::endl;
        return;
    }
    // Reads one socket object and fills the outputs only when both address and port are valid.
    // Port 65535 passes, 65536 does not.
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
    // Both sockets and the flag must be valid before the update below, so half a configuration is
    // never applied.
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
    // Stays -1 unless a level is read: "Act" 4 with "LVL" 2 passes on 2, while pause, resume and a
    // missing or oversized "LVL" pass on -1.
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
        // An unknown action leaves before setStreamingLevel, so the sender's streaming level is
        // not touched.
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
    // The limit of 65534 also makes the narrowing to 16 bits at the end lossless.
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

// Answers with the one fence named in "fn" if the manager knows it. Without a name, or with an
// unknown one, it sends each fence of this unit's party instead.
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
