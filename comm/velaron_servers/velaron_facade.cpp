/*
 * Builds the JSON bodies of this unit's own messages from the unit record and the module manager,
 * and passes them to the communication-server client. Most go to a named target through
 * API_sendCMD; task loading goes out as a system message instead. The API_loadTasksByScope
 * variants differ only in how many filters they fill from the unit record, and all end in
 * API_loadTask. The class itself keeps no state.
 */
#include "velaron_servers/velaron_facade.h"

#include "cloud_messages.h"
#include "colors.h"
#include "kovra_modules_manager.h"
#include "logging.h"
#include "velaron_servers/velaron_comm_server.h"
#include "velaron_servers/velaron_unit.h"

#include <iostream>

namespace kovra::velaron_servers {

namespace {

// Fills the account, party and group filters that a scope leaves open.
constexpr const char* ANY = "_any_";
constexpr const char* RECEIVER_DRONE = "_drone_";

CVelaronCommServer* link() {
    return CVelaronCommServer::getInstance();
}

}  // namespace

CVelaronFacade* CVelaronFacade::getInstance() {
    static CVelaronFacade instance;
    return &instance;
}

Json CVelaronFacade::buildUnitID() {
    // One copy is taken under the unit's lock, so the fields read from it belong to the same
    // moment.
    const VELARON_UNIT_INFO unit = CVelaronUnitMe::getInstance()->getUnitInfo();
    Json id = {{"VT", unit.vehicle_type},
               {"GS", unit.is_gcs},
               {"VR", unit.vr},
               {"B", unit.is_gcs_blocked},
               {"FM", unit.flight_mode},
               {"GM", unit.mode_code},
               {"TP", unit.telemetry_protocol},
               {"C", unit.rc_sub_action},
               {"UD", unit.unit_name},
               {"DS", unit.description},
               {"p", unit.permissions},
               {"dv", cloud::PROGRAM_VERSION},
               {"m1", CKovraModulesManager::getInstance()->getModuleListAsJSON()}};
    // From here on a key is added only when its value is not false, zero or empty, which keeps the
    // record short: a disarmed unit on the ground has neither "AR" nor "FL". Keys are
    // case-sensitive, so "b" and "B" are different fields.
    if (unit.unit_flag_b) {
        id["b"] = true;
    }
    // The autopilot type goes out only together with "FI"; without a connected flight controller
    // both keys are left out.
    if (unit.is_flight_controller_connected) {
        id["FI"] = true;
        id["AP"] = unit.autopilot;
    }
    if (unit.is_flying) {
        id["FL"] = true;
    }
    if (unit.is_armed) {
        id["AR"] = true;
    }
    if (unit.is_sd) {
        id["SD"] = true;
    }
    if (unit.is_x) {
        id["x"] = true;
    }
    if (unit.is_y) {
        id["y"] = true;
    }
    if (unit.swarm_formation != 0) {
        id["o"] = unit.swarm_formation;
    }
    if (!unit.swarm_leader.empty()) {
        id["q"] = unit.swarm_leader;
    }
    if (unit.current_flight_time != 0) {
        // The stored time is signed and goes out unsigned, so it must not be negative: -1 would
        // become 18446744073709551615.
        id["z"] = static_cast<uint64_t>(unit.current_flight_time);
    }
    if (unit.total_flight_time != 0) {
        id["a"] = static_cast<uint64_t>(unit.total_flight_time);
    }
    return id;
}

void CVelaronFacade::API_sendID(const std::string& target) {
    // Tested before the record is built, which saves copying the unit state and collecting the
    // module list for nothing.
    if (!link()->isRegistered()) {
        return;
    }
    link()->API_sendCMD(target, cloud::TYPE_UNIT_ID, buildUnitID());
}

void CVelaronFacade::API_requestID(const std::string& target) {
    // "C" holds a command number in this body, whereas in the ID record the same key holds
    // rc_sub_action.
    link()->API_sendCMD(target, cloud::TYPE_REMOTE_EXECUTE, {{"C", cloud::CMD_SEND_ID}});
}

void CVelaronFacade::API_sendCameraList(bool reply, const std::string& target) {
    if (!link()->isRegistered()) {
        return;
    }
    link()->API_sendCMD(
        target, cloud::TYPE_CAMERA_LIST,
        {{"R", reply}, {"T", CKovraModulesManager::getInstance()->getCameraList()}});
}

void CVelaronFacade::API_sendErrorMessage(const std::string& target, int errorNumber, int infoType,
                                          int notificationType, const std::string& description) {
    std::cout << std::endl
              << COLOR_BOLD_GREEN << "sendErrorMessage " << COLOR_RESET << description << std::endl;
    // Console and log are written before the send, so the error is recorded locally whatever the
    // state of the link.
    LOG_INFO << "API_sendErrorMessage: error_number:" << errorNumber << " info_type:" << infoType
             << " notification_type:" << notificationType << " description:" << description;
    link()->API_sendCMD(
        target, cloud::TYPE_ERROR_MESSAGE,
        {{"EN", errorNumber}, {"IT", infoType}, {"NT", notificationType}, {"DS", description}});
}

// Sends the filters exactly as given, with no check and no target. The same body is then
// serialised again for the console, so the printed text shows the filters without any envelope.
void CVelaronFacade::API_loadTask(uint64_t largerThan, const std::string& accountId,
                                  const std::string& partyScope, const std::string& groupName,
                                  const std::string& sender, const std::string& receiver,
                                  int messageType, bool isPermanent) {
    LOG_INFO << "API_loadTask called";
    const Json body = {{"lts", largerThan}, {"ai", accountId},  {"ps", partyScope},
                       {"gn", groupName},   {"s", sender},      {"r", receiver},
                       {"mt", messageType}, {"ip", isPermanent}};
    link()->API_sendSystemMessage(cloud::TYPE_LOAD_TASKS, body);
    std::string text;
    cloud::serialiseEnvelope(body, text);
    std::cout << std::endl
              << COLOR_BOLD_GREEN << "API_sendSystemMessage " << COLOR_RESET << text << std::endl;
}

// Takes a plain int, so values outside the enum can arrive: 4, for instance, is logged as a call
// but requests nothing.
void CVelaronFacade::API_loadTasksByScope(int scope, int messageType) {
    LOG_INFO << "LoadTasksByScope called";
    switch (scope) {
        case TASK_SCOPE_GLOBAL:
            API_loadTasksByScopeGlobal(messageType);
            break;
        case TASK_SCOPE_ACCOUNT:
            API_loadTasksByScopeAccount(messageType);
            break;
        case TASK_SCOPE_GROUP:
            API_loadTasksByScopeGroup(messageType);
            break;
        case TASK_SCOPE_PARTY_ID:
            API_loadTasksByScopePartyID(messageType);
            break;
        default:
            break;
    }
}

void CVelaronFacade::API_loadTasksByScopeGlobal(int messageType) {
    LOG_INFO << "API_loadTasksByScopeGlobal called";
    // The widest request: account, party and group are all open. Like the other scopes it passes 0
    // as the lower bound and an empty sender.
    API_loadTask(0, ANY, ANY, ANY, "", RECEIVER_DRONE, messageType, true);
}

void CVelaronFacade::API_loadTasksByScopeAccount(int messageType) {
    LOG_INFO << "API_loadTasksByScopeAccount called";
    const VELARON_UNIT_INFO unit = CVelaronUnitMe::getInstance()->getUnitInfo();
    // The account filter is filled with unit_name; party and group stay open.
    API_loadTask(0, unit.unit_name, ANY, ANY, "", RECEIVER_DRONE, messageType, true);
}

void CVelaronFacade::API_loadTasksByScopeGroup(int messageType) {
    LOG_INFO << "API_loadTasksByScopeGroup called";
    const VELARON_UNIT_INFO unit = CVelaronUnitMe::getInstance()->getUnitInfo();
    // For a unit "u1" in group "g1" the filters become "ai" "u1", "ps" "_any_" and "gn" "g1".
    API_loadTask(0, unit.unit_name, ANY, unit.group_id, "", RECEIVER_DRONE, messageType, true);
}

void CVelaronFacade::API_loadTasksByScopePartyID(int messageType) {
    LOG_INFO << "API_loadTasksByScopePartyID called";
    const VELARON_UNIT_INFO unit = CVelaronUnitMe::getInstance()->getUnitInfo();
    // The narrowest request, with no filter left open. The values are those held at the time of
    // the call, so an empty party_id goes out as an empty string, not as "_any_".
    API_loadTask(0, unit.unit_name, unit.party_id, unit.group_id, "", RECEIVER_DRONE, messageType,
                 true);
}

}  // namespace kovra::velaron_servers
