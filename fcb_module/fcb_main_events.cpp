// The controller's handlers of the SDK's events, all on the autopilot's reading thread: every
// frame to the flight log, the local stations and the relay, and the vehicle's changes to the
// cloud. Apart because nothing else runs on that thread.
#include "fcb_main.h"
#include "fcb_main_shared.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"

#include "endpoints/mavlink_endpoints.h"
#include "fcb_geo_fence_manager.h"
#include "flight_log/log_transfers.h"
#include "flight_log/mavlink_flight_log.h"
#include "vehicle_state/vehicle_state_file.h"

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

using namespace detail;

namespace {

// Maps a MAV_MISSION_RESULT to a severity. The refusals 4 to 14 and the general error are errors,
// cancelled (15) is only information, and what remains, such as unsupported frame (2) or
// unsupported command (3), is a warning.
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

// The flight log and the local stations get every frame, before any look at its type. The relay
// comes last and gets only the frames the traffic optimizer lets through. All of them share the
// one serialised buffer, which lives on this stack frame.
void CFCBMain::OnMessageReceived(const mavlink_message_t& message) {
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(frame, &message);
    CMavlinkFlightLog::getInstance().record(frame, length);
    CMavlinkEndpoints::getInstance().fromAutopilot(frame, length);
    if (message.msgid == MAVLINK_MSG_ID_HEARTBEAT) {
        // Said at every heartbeat, so that a failed write, or a removal by the scheduler that
        // crossed a heartbeat coming back, is mended by the next one.
        const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
        if (vehicle.isFCBConnected()) {
            CVehicleStateFile::getInstance().write(vehicle.isArmed());
        }
        if (m_flying) {
            // Flight time advances only here, at heartbeats, in microseconds. Take-off at
            // 5,000,000 and a heartbeat at 8,200,000 give 3,200,000; a landing at 8,900,000 then
            // adds that 3,200,000 to the total, not the time since the last heartbeat.
            m_current_flight_time = static_cast<uint64_t>(get_monotonic_usec()) - m_flight_start;
        }
    } else if (message.msgid == MAVLINK_MSG_ID_COMMAND_LONG) {
        // The decoder copies at most the record's size and zero-fills a truncated payload.
        mavlink_command_long_t command{};
        mavlink_msg_command_long_decode(&message, &command);
        if (command.command == MAV_CMD_DO_DIGICAM_CONTROL) {
            m_facade->internalCommand_takeImage();
        }
    } else if (message.msgid == MAVLINK_MSG_ID_AUTOPILOT_VERSION) {
        // It may come after the list and change how its integers read.
        update_rcmap_info();
    } else if (message.msgid == MAVLINK_MSG_ID_LOG_ENTRY ||
               message.msgid == MAVLINK_MSG_ID_LOG_DATA) {
        CLogTransfers::getInstance().fromAutopilot(message);
    }
    // The availability test stands first, so the optimizer is not consulted about frames the relay
    // could not take anyway.
    if (isUdpProxyMavlinkAvailable() && m_traffic_optimizer->shouldForwardThisMessage(message)) {
        forwardToUdpProxy(message.msgid, frame, length);
    }
}

// Runs after the frames of one read have passed through OnMessageReceived, so they leave together.
// The stations are served before the lock is taken; the relay is flushed under its mutex because
// another thread may be re-creating it.
void CFCBMain::OnReadDone() {
    CMavlinkEndpoints::getInstance().sendFromAutopilot();
    std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
    m_udp_proxy.flush();
}

void CFCBMain::OnMessageSent(const mavlink_message_t& message) {
    CMavlinkFlightLog::getInstance().record(message);
}

void CFCBMain::OnConnected(const bool& connected) {
    std::cout << COLOR_GREEN << "OnConnected" << COLOR_RESET << std::endl;
    m_fcb_connected = connected;
}

// Vehicle type and autopilot are stored before sendID, so that whatever reads them through the
// getters sees this vehicle. Home is requested only at the first heartbeat, not when heartbeats
// resume.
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
    // The autopilot may have rebooted during the gap, so the stick axes count as unknown until
    // update_rcmap_info finds them again, after the parameter list or the version message.
    forgetRcmap();
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnBoardRestarted() {
    forgetRcmap();
    std::cout << std::endl
              << COLOR_RED << "Flight Controller Restarted" << COLOR_RESET << std::endl;
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_ERROR, "FCB board has been restarted");
}

// m_armed and the flight log follow every call, while the state file is written only when the
// vehicle is connected. If that write is skipped, the next heartbeat seen as connected writes the
// state the SDK then holds.
void CFCBMain::OnArmed(const bool& armed) {
    std::cout << std::endl << COLOR_GREEN << "OnArmed" << COLOR_RESET << std::endl;
    m_armed = armed;
    CMavlinkFlightLog::getInstance().armed(armed);
    // Not from an answer to a command while the heartbeats are lost: the state is unknown then.
    if (mavlinksdk::CVehicle::getInstance().isFCBConnected()) {
        CVehicleStateFile::getInstance().write(armed);
    }
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnFlying(const bool& flying) {
    std::cout << std::endl << COLOR_GREEN << "OnFlying" << COLOR_RESET << std::endl;
    // A repeated value must stop here: a second "flying" would restart the clock in mid-air, and a
    // second "landed" would add the same flight to the total again.
    if (flying == m_flying) {
        return;
    }
    if (flying) {
        m_flight_start = static_cast<uint64_t>(get_monotonic_usec());
        m_current_flight_time = 0;
    } else {
        m_flight_start = 0;
        // The current flight time is added but not cleared, so the last flight's duration stays
        // readable until the next take-off sets it to 0.
        m_total_flight_time += m_current_flight_time;
    }
    m_flying = flying;
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnStatusText(const uint8_t& severity, const std::string& text) {
    // Text that fails the ASCII check is kept on the console and in the log but does not reach the
    // ground stations.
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
    // The raw MAVLink vehicle type is converted first, since the mode lookup works on the
    // converted type. The new mode is stored before the joystick adjustment and the report, so
    // that isGuidedMode and getFlightMode already answer for it.
    m_flight_mode = CFCBModes::getVelaronMode(
        custom_mode, CFCBModes::getVelaronVehicleType(vehicle_type), autopilot);
    adjustRemoteJoystickByMode(m_rc_sub_action);
    m_facade->sendID(kDefaultTarget);
}

void CFCBMain::OnHomePositionUpdated(const mavlink_home_position_t& /*home*/) {
    m_facade->sendHomeLocation(kDefaultTarget);
}

// Only outputs 11 to 16 are read. Any other channel gives 0, the same value as an undriven output,
// so callers need no separate error case.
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

// With the initial channels 0 and -1 this is false, so sync events stay off until both channels
// have been set to values in the range.
bool CFCBMain::isSyncEventsEnabled() const {
    const auto carries_events = [](int32_t channel) { return channel >= 11 && channel <= 16; };
    return carries_events(m_event_fire_channel) && carries_events(m_event_wait_channel);
}

void CFCBMain::OnServoOutputRaw(const mavlink_servo_output_raw_t& servo_output) {
    if (!isSyncEventsEnabled()) {
        return;
    }
    // The fire channel is sampled at every fifth servo message: the counter runs 1, 2, 3, 4, 0 and
    // the read happens at 0. The wait channel below is read at every message.
    m_servo_message_counter = (m_servo_message_counter + 1) % 5;
    if (m_servo_message_counter == 0) {
        const int32_t fired = readServoChannel(servo_output, m_event_fire_channel);
        // Each value is announced once. Samples of 1500, 1500, 1600, 1500 give two announcements,
        // 1500 and 1600.
        if (fired != kUndrivenOutput &&
            std::find(m_triggered_events.begin(), m_triggered_events.end(), fired) ==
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
    // Stored before processIncommingEvent, which compares against it. A return to 0 is stored too,
    // so the same event awaited again later counts as a change; 0 itself matches nothing, because
    // insertIncommingEvent refuses it.
    m_awaited_event = awaited;
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_WARNING,
                               "Wait Event:" + std::to_string(awaited));
    processIncommingEvent();
}

// Keeps an event even when nobody waits for it yet, so the order does not matter: a 1500 that
// arrives early is matched once the wait channel changes to 1500.
void CFCBMain::insertIncommingEvent(int16_t event) {
    const int32_t value = event;
    // Another unit's event would move this unit's mission: only when it takes part.
    if (!isSyncEventsEnabled() || value == kUndrivenOutput) {
        return;
    }
    {
        // The lock must end with this block, because processIncommingEvent takes the same
        // non-recursive mutex and would otherwise deadlock.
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
    // The jump needs its target to exist. With 5 as the last reached item, at least 9 items (0 to
    // 8) must be held, and item 8 becomes current. The max keeps a negative sum from turning into
    // a huge unsigned count.
    if (m_flight_mode == VEHICLE_MODE_AUTO &&
        getMissionItemsCount() >= static_cast<std::size_t>(std::max(last_reached + 4, 0))) {
        mavlinksdk::CMavlinkCommand::getInstance().setCurrentMission(last_reached + 3);
    }
    // The event is used up even when the mode or the mission length prevented the jump, so it
    // cannot trigger one later.
    m_received_events.erase(found);
}

void CFCBMain::OnMissionACK(const int& result, const int& /*mission_type*/,
                            const std::string& text) {
    m_facade->sendErrorMessage(kGCS, 0, 7, missionAckSeverity(result), text);
}

// Accepted commands stay silent. Results not named here, such as temporarily rejected or
// unsupported, go out as warnings.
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
    // Kept for processIncommingEvent, which counts its jump from this item.
    m_last_reached_waypoint = static_cast<int16_t>(seq);
    m_facade->sendWayPointReached(kDefaultTarget, seq);
}

void CFCBMain::OnWayPointReceived(const mavlink_mission_item_int_t& item) {
    // Fence and rally items travel in the same MAVLink message and would otherwise mix with the
    // mission under the same sequence numbers.
    if (item.mission_type != MAV_MISSION_TYPE_MISSION) {
        return;
    }
    std::unique_ptr<mission::CMissionItem> step =
        mission::CMissionItemBuilder::getClassByMavlinkCMD(item);
    // A command the builder has no class for is skipped, which leaves a gap in the keys. With 0, 1
    // and 3 held, saveWayPointsToFCB refuses the upload.
    if (!step) {
        return;
    }
    step->decodeMavlink(item);
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    // emplace does not overwrite an item already held under this number, so a fresh download
    // relies on the old mission having been cleared.
    m_mission_items.emplace(static_cast<int>(item.seq), std::move(step));
}

void CFCBMain::OnWayPointsLoadingCompleted() {
    m_facade->sendWayPoints(kDefaultTarget);
}

void CFCBMain::OnMissionSaveFinished(const int& result, const int& mission_type,
                                     const std::string& text) {
    // Failures reuse the severity mapping of OnMissionACK, so a cancelled save is reported as
    // information, not as an error.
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
    // Loading the list again therefore sends the cloud only the parameters the SDK marks as
    // changed.
    if (changed) {
        m_facade->sendParameterValue(kDefaultTarget, value);
    }
}

void CFCBMain::OnParamReceivedCompleted() {
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_INFO, "Parameters Loaded Successfully");
    // Makes the stick axes known again after forgetRcmap, now that the whole list is present.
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

// The event serves only as a trigger here, as for high latency, vibration and ADS-B: the facade
// gets the target but not the record. The distance sensor handler does pass its reading on.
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

}  // namespace kovra::fcb
