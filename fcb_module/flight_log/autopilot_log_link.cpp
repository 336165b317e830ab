/*
 * Passes the log fetch's requests to the mavlinksdk command singleton and answers its questions
 * about the autopilot from the vehicle singleton, keeping no state of its own.
 */
#include "flight_log/autopilot_log_link.h"

#include <mavlink_command.h>
#include <vehicle.h>

namespace kovra::fcb {

void CAutopilotLogLink::requestLogList(uint16_t first, uint16_t last) {
    mavlinksdk::CMavlinkCommand::getInstance().requestLogList(first, last);
}

void CAutopilotLogLink::requestLogData(uint16_t id, uint32_t offset, uint32_t count) {
    mavlinksdk::CMavlinkCommand::getInstance().requestLogData(id, offset, count);
}

void CAutopilotLogLink::requestLogEnd() {
    mavlinksdk::CMavlinkCommand::getInstance().requestLogEnd();
}

bool CAutopilotLogLink::isConnected() const {
    return mavlinksdk::CVehicle::getInstance().isFCBConnected();
}

bool CAutopilotLogLink::isArmed() const {
    return mavlinksdk::CVehicle::getInstance().isArmed();
}

bool CAutopilotLogLink::writesULog() const {
    // Judged by the latest heartbeat held, so the answer depends on one having been received.
    return mavlinksdk::CVehicle::getInstance().getMsgHeartBeat().autopilot == MAV_AUTOPILOT_PX4;
}

// Both ids must match, since other components of the same vehicle can share its system id.
bool CAutopilotLogLink::isFromAutopilot(const mavlink_message_t& message) const {
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    return message.sysid == vehicle.getAutopilotSystemId() &&
           message.compid == vehicle.getAutopilotComponentId();
}

}  // namespace kovra::fcb
