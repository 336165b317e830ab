/*
 * Keeps the latest state reported over MAVLink and turns changes in it into callbacks.
 * parseMessage drops heartbeats that are not the autopilot's, and dispatch decodes the rest into
 * stored copies or passes them to handlers here and to the mission and parameter managers. The
 * first accepted heartbeat fixes which system and component is the autopilot, and the checks on a
 * message's sender depend on that. A first heartbeat, a resumed link or a detected reboot starts a
 * session, which asks for the data streams again. Mode and arming changes come from heartbeats, or
 * sooner from a command's answer that matches a change noted beforehand.
 */
#include "vehicle.h"

#include <cstring>
#include <iostream>

#include "colors.h"
#include "helpers.h"
#include "logging.h"
#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"

namespace mavlinksdk {

namespace {

// Heartbeats from gimbals, ADS-B receivers, cameras and the like are not the autopilot's.
constexpr uint8_t kLastVehicleType = 25;
// Five seconds serve two tests that must agree: up to this age the last heartbeat means connected,
// and beyond it the next heartbeat counts as a resumed link.
constexpr int64_t kHeartbeatTimeoutUsec = 5000000;
constexpr uint8_t kArmedFlag = MAV_MODE_FLAG_SAFETY_ARMED;
constexpr uint8_t kDownwardOrientation = MAV_SENSOR_ROTATION_PITCH_270;
// The size of the text field in STATUSTEXT, which has no terminating zero when the text fills it.
constexpr size_t kStatusTextLength = 50;
// Streams count as stopped after this long without them, over this many heartbeats: a link
// that dropped for a few seconds brings both back together.
constexpr int64_t kStreamSilenceUsec = 4000000;
constexpr int kSilentHeartbeats = 3;
// ArduPilot and PX4 answer a mode or arming command at once; a later answer is someone else's.
constexpr int64_t kExpectedAnswerUsec = 3000000;

// In the order the autopilot is asked for them at the first heartbeat.
constexpr MAV_DATA_STREAM kRequestedStreams[] = {
    MAV_DATA_STREAM_ALL,         MAV_DATA_STREAM_RAW_CONTROLLER,  MAV_DATA_STREAM_RAW_SENSORS,
    MAV_DATA_STREAM_RC_CHANNELS, MAV_DATA_STREAM_EXTENDED_STATUS, MAV_DATA_STREAM_EXTRA1,
    MAV_DATA_STREAM_EXTRA2,      MAV_DATA_STREAM_EXTRA3,
};

// Ground stations, antenna trackers and onboard computers send heartbeats of types below 26
// too; none of them is a vehicle.
bool is_vehicle_type(uint8_t type) {
    return type <= kLastVehicleType && type != MAV_TYPE_ANTENNA_TRACKER && type != MAV_TYPE_GCS &&
           type != MAV_TYPE_ONBOARD_CONTROLLER;
}

// Critical and emergency count as flight too, so a failsafe in the air does not look like a
// landing.
bool in_flight_state(uint8_t system_status) {
    return system_status == MAV_STATE_ACTIVE || system_status == MAV_STATE_CRITICAL ||
           system_status == MAV_STATE_EMERGENCY;
}

}  // namespace

CVehicle& CVehicle::getInstance() {
    // Never freed: the reading thread may use it until the process ends.
    static CVehicle* const instance = new CVehicle();
    return *instance;
}

int64_t CVehicle::monotonicNow() const {
    return get_monotonic_usec();
}

// A high-latency message stamps the heartbeat time as well, so a link that carries only those
// still counts as connected.
bool CVehicle::isFCBConnected() const {
    return isMessageFresh(MAVLINK_MSG_ID_HEARTBEAT, kHeartbeatTimeoutUsec);
}

// Zero stands both for a message that has not come yet and for an id outside the table. Callers
// have to treat it as no time at all, not as a very old one.
uint64_t CVehicle::getMessageTime(int message_id) const {
    if (message_id < 0 || message_id >= kMessageIdCount) {
        return 0;
    }
    return m_message_times[message_id];
}

bool CVehicle::isMessageFresh(int message_id, int64_t max_age_usec) const {
    const uint64_t received = getMessageTime(message_id);
    if (received == 0) {
        return false;
    }
    // Signed, so that a copy stamped after the clock was read is fresh rather than ancient.
    const int64_t age = get_monotonic_usec() - static_cast<int64_t>(received);
    // The limit is inclusive: with a limit of 5000000, a message exactly 5 seconds old is still
    // fresh.
    return age <= max_age_usec;
}

// Hands out a reference the caller may write to. mark_received sets the mark back to 0 at each
// arrival, which is how a consumer recognises a new message. Ids outside the table share one spare
// mark, so the reference is valid for them too, but no arrival resets it.
std::atomic<uint16_t>& CVehicle::getProcessedFlag(int message_id) {
    if (message_id < 0 || message_id >= kMessageIdCount) {
        return m_unlisted_mark;
    }
    return m_processed_marks[message_id];
}

// Prefers the home the autopilot reports and otherwise derives it from the current position. On
// false, `metres` is left untouched.
bool CVehicle::getHomeAltitude(float& metres) const {
    if (m_message_times[MAVLINK_MSG_ID_HOME_POSITION] != 0) {
        metres = static_cast<float>(load(m_home_position).altitude) / 1000.0f;
        return true;
    }
    if (m_message_times[MAVLINK_MSG_ID_GLOBAL_POSITION_INT] != 0) {
        // One copy supplies both heights, so they belong to the same message. Both are in
        // millimetres: alt 512000 less relative_alt 12000 gives a home at 500.0 m.
        const mavlink_global_position_int_t position = load(m_global_position_int);
        metres = static_cast<float>(position.alt - position.relative_alt) / 1000.0f;
        return true;
    }
    return false;
}

mavlink_distance_sensor_t CVehicle::getMsgDistanceSensor(int orientation) const {
    // The orientation is an index into the array, so a value outside it gets a zeroed reading
    // instead of an access past the end.
    if (orientation < 0 || orientation > kMaxSensorOrientation) {
        return mavlink_distance_sensor_t{};
    }
    return load(m_distance_sensors[orientation]);
}

// Ids beyond the table are handled by dispatch as usual but leave no time or mark.
void CVehicle::mark_received(uint32_t message_id) {
    if (message_id >= static_cast<uint32_t>(kMessageIdCount)) {
        return;
    }
    m_message_times[message_id] = static_cast<uint64_t>(get_monotonic_usec());
    m_processed_marks[message_id] = 0;
}

// Besides answering, this learns: the first heartbeat from a vehicle with a real autopilot fixes
// the system and component ids compared from then on. With 1 and 1 learned, a heartbeat from
// system 1, component 154 is refused, and so is one from system 2.
bool CVehicle::isAutopilotHeartbeat(const mavlink_message_t& message) {
    const uint8_t autopilot = mavlink_msg_heartbeat_get_autopilot(&message);
    if (autopilot == MAV_AUTOPILOT_INVALID ||
        !is_vehicle_type(mavlink_msg_heartbeat_get_type(&message))) {
        return false;
    }
    // Zero can mean "not learned yet" because MAVLink reserves system id 0 for broadcast.
    if (m_autopilot_system_id == 0) {
        m_autopilot_system_id = message.sysid;
        m_autopilot_component_id = message.compid;
    }
    return message.sysid == m_autopilot_system_id && message.compid == m_autopilot_component_id;
}

// False for every message until a heartbeat has been accepted, so system time, parameters and
// command answers that come earlier are ignored.
bool CVehicle::isFromAutopilot(const mavlink_message_t& message) const {
    return m_autopilot_system_id != 0 && message.sysid == m_autopilot_system_id &&
           message.compid == m_autopilot_component_id;
}

void CVehicle::parseMessage(const mavlink_message_t& message) {
    // Other components' heartbeats neither change the model nor keep the link up.
    if (message.msgid == MAVLINK_MSG_ID_HEARTBEAT && !isAutopilotHeartbeat(message)) {
        return;
    }
    switch (message.msgid) {
        // For these four the time and the mark are already new when the handler and its callback
        // run.
        case MAVLINK_MSG_ID_DISTANCE_SENSOR:
        case MAVLINK_MSG_ID_EKF_STATUS_REPORT:
        case MAVLINK_MSG_ID_VIBRATION:
        case MAVLINK_MSG_ID_ADSB_VEHICLE:
            mark_received(message.msgid);
            dispatch(message);
            break;
        default:
            // Dispatch has to come before the stamp here. handle_heart_beat measures the gap since
            // the previous heartbeat from the stored time; stamped first, that gap would be about
            // zero and a resumed link would go unnoticed.
            dispatch(message);
            mark_received(message.msgid);
            break;
    }
}

void CVehicle::dispatch(const mavlink_message_t& message) {
    switch (message.msgid) {
        case MAVLINK_MSG_ID_HEARTBEAT: {
            mavlink_heartbeat_t heartbeat;
            mavlink_msg_heartbeat_decode(&message, &heartbeat);
            handle_heart_beat(heartbeat);
            // The parameter manager comes second, so when this heartbeat opens a new session it
            // has been told to forget its parameters before it handles the heartbeat.
            CMavlinkParameterManager::getInstance().handle_heart_beat(heartbeat);
            break;
        }
        case MAVLINK_MSG_ID_SYS_STATUS:
            decode_and_store(message, m_sys_status, mavlink_msg_sys_status_decode);
            break;
        case MAVLINK_MSG_ID_SYSTEM_TIME: {
            // Another component's clock (a companion's, a camera's) says nothing of a reboot.
            if (!isFromAutopilot(message)) {
                break;
            }
            mavlink_system_time_t system_time;
            mavlink_msg_system_time_decode(&message, &system_time);
            handle_system_time(system_time);
            break;
        }
        case MAVLINK_MSG_ID_PARAM_VALUE: {
            // A camera's or gimbal's list, asked for by a station, is not the autopilot's.
            if (!isFromAutopilot(message)) {
                break;
            }
            mavlink_param_value_t value;
            mavlink_msg_param_value_decode(&message, &value);
            CMavlinkParameterManager::getInstance().handle_param_value(value);
            break;
        }
        case MAVLINK_MSG_ID_GPS_RAW_INT:
            decode_and_store(message, m_gps_raw_int, mavlink_msg_gps_raw_int_decode);
            // A regular position message shows that the link carries normal telemetry again, so
            // high-latency mode ends here, as it does for the other global position and GPS
            // messages.
            exit_high_latency();
            break;
        case MAVLINK_MSG_ID_ATTITUDE:
            decode_and_store(message, m_attitude, mavlink_msg_attitude_decode);
            // Attitude and global position are the two messages that tell check_stream_silence the
            // streams are alive.
            note_streamed(message);
            break;
        case MAVLINK_MSG_ID_LOCAL_POSITION_NED:
            decode_and_store(message, m_local_position_ned, mavlink_msg_local_position_ned_decode);
            break;
        case MAVLINK_MSG_ID_GLOBAL_POSITION_INT:
            decode_and_store(message, m_global_position_int,
                             mavlink_msg_global_position_int_decode);
            note_streamed(message);
            exit_high_latency();
            break;
        case MAVLINK_MSG_ID_SERVO_OUTPUT_RAW: {
            mavlink_servo_output_raw_t servo_output;
            mavlink_msg_servo_output_raw_decode(&message, &servo_output);
            handle_servo_output_raw(servo_output);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_REQUEST: {
            mavlink_mission_request_t request;
            mavlink_msg_mission_request_decode(&message, &request);
            CMavlinkWayPointManager::getInstance().handle_mission_item_request(request);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_CURRENT: {
            mavlink_mission_current_t current;
            mavlink_msg_mission_current_decode(&message, &current);
            CMavlinkWayPointManager::getInstance().handle_mission_current(current);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_COUNT: {
            mavlink_mission_count_t count;
            mavlink_msg_mission_count_decode(&message, &count);
            CMavlinkWayPointManager::getInstance().handle_mission_count(count);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_ITEM_REACHED: {
            mavlink_mission_item_reached_t reached;
            mavlink_msg_mission_item_reached_decode(&message, &reached);
            CMavlinkWayPointManager::getInstance().handle_mission_item_reached(reached);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_ACK: {
            mavlink_mission_ack_t ack;
            mavlink_msg_mission_ack_decode(&message, &ack);
            CMavlinkWayPointManager::getInstance().handle_mission_ack(ack, message.sysid,
                                                                      message.compid);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_REQUEST_INT: {
            mavlink_mission_request_int_t request;
            mavlink_msg_mission_request_int_decode(&message, &request);
            CMavlinkWayPointManager::getInstance().handle_mission_item_request(request);
            break;
        }
        case MAVLINK_MSG_ID_MISSION_ITEM_INT:
            CMavlinkWayPointManager::getInstance().handle_mission_item(message);
            break;
        case MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT:
            decode_and_store(message, m_nav_controller_output,
                             mavlink_msg_nav_controller_output_decode);
            break;
        case MAVLINK_MSG_ID_RC_CHANNELS: {
            mavlink_rc_channels_t rc_channels;
            mavlink_msg_rc_channels_decode(&message, &rc_channels);
            handle_rc_channels_raw(rc_channels);
            break;
        }
        case MAVLINK_MSG_ID_VFR_HUD:
            decode_and_store(message, m_vfr_hud, mavlink_msg_vfr_hud_decode);
            break;
        case MAVLINK_MSG_ID_COMMAND_ACK: {
            // The autopilot's answers to a local station's commands reach this program too:
            // they say nothing of its own requests.
            if (!isFromAutopilot(message)) {
                break;
            }
            // The target fields are MAVLink 2 extensions and decode as zero when the sender left
            // them out, so isAddressedHere has to decide on zeros too.
            mavlink_command_ack_t ack;
            mavlink_msg_command_ack_decode(&message, &ack);
            if (CMavlinkCommand::isAddressedHere(ack.target_system, ack.target_component)) {
                handle_cmd_ack(ack);
            }
            break;
        }
        case MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED:
            decode_and_store(message, m_position_target_local_ned,
                             mavlink_msg_position_target_local_ned_decode);
            break;
        case MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT:
            decode_and_store(message, m_position_target_global_int,
                             mavlink_msg_position_target_global_int_decode);
            exit_high_latency();
            break;
        case MAVLINK_MSG_ID_HIGHRES_IMU:
            decode_and_store(message, m_highres_imu, mavlink_msg_highres_imu_decode);
            break;
        case MAVLINK_MSG_ID_RADIO_STATUS: {
            mavlink_radio_status_t radio_status;
            mavlink_msg_radio_status_decode(&message, &radio_status);
            handle_radio_status(radio_status);
            break;
        }
        case MAVLINK_MSG_ID_GPS2_RAW:
            decode_and_store(message, m_gps2_raw, mavlink_msg_gps2_raw_decode);
            exit_high_latency();
            break;
        case MAVLINK_MSG_ID_DISTANCE_SENSOR: {
            mavlink_distance_sensor_t sensor;
            mavlink_msg_distance_sensor_decode(&message, &sensor);
            handle_distance_sensor(sensor);
            break;
        }
        case MAVLINK_MSG_ID_TERRAIN_REPORT: {
            mavlink_terrain_report_t terrain;
            mavlink_msg_terrain_report_decode(&message, &terrain);
            handle_terrain_data_report(terrain);
            break;
        }
        case MAVLINK_MSG_ID_BATTERY_STATUS:
            decode_and_store(message, m_battery_status, mavlink_msg_battery_status_decode);
            break;
        case MAVLINK_MSG_ID_WIND:
            decode_and_store(message, m_wind, mavlink_msg_wind_decode);
            break;
        case MAVLINK_MSG_ID_BATTERY2:
            decode_and_store(message, m_battery2, mavlink_msg_battery2_decode);
            break;
        case MAVLINK_MSG_ID_EKF_STATUS_REPORT: {
            mavlink_ekf_status_report_t report;
            mavlink_msg_ekf_status_report_decode(&message, &report);
            handle_ekf_status_report(report);
            break;
        }
        case MAVLINK_MSG_ID_HIGH_LATENCY:
            // Stored first, because handle_high_latency gets only the id and reads the fields from
            // the stored copy.
            decode_and_store(message, m_high_latency, mavlink_msg_high_latency_decode);
            handle_high_latency(MAVLINK_MSG_ID_HIGH_LATENCY);
            break;
        case MAVLINK_MSG_ID_HIGH_LATENCY2:
            decode_and_store(message, m_high_latency2, mavlink_msg_high_latency2_decode);
            handle_high_latency(MAVLINK_MSG_ID_HIGH_LATENCY2);
            break;
        case MAVLINK_MSG_ID_VIBRATION: {
            mavlink_vibration_t vibration;
            mavlink_msg_vibration_decode(&message, &vibration);
            handle_vibration_report(vibration);
            break;
        }
        case MAVLINK_MSG_ID_HOME_POSITION: {
            mavlink_home_position_t home;
            mavlink_msg_home_position_decode(&message, &home);
            handle_home_position(home);
            break;
        }
        case MAVLINK_MSG_ID_EXTENDED_SYS_STATE:
            // Other autopilots have their flying state derived from the heartbeat; taking it from
            // here as well would let two sources overrule each other.
            if (m_heartbeat.autopilot == MAV_AUTOPILOT_PX4) {
                mavlink_extended_sys_state_t state;
                mavlink_msg_extended_sys_state_decode(&message, &state);
                handle_extended_system_state(state);
            }
            break;
        case MAVLINK_MSG_ID_ADSB_VEHICLE: {
            mavlink_adsb_vehicle_t adsb;
            mavlink_msg_adsb_vehicle_decode(&message, &adsb);
            handle_adsb_vehicle(adsb);
            break;
        }
        case MAVLINK_MSG_ID_STATUSTEXT: {
            mavlink_statustext_t status_text;
            mavlink_msg_statustext_decode(&message, &status_text);
            handle_status_text(status_text);
            break;
        }
        case MAVLINK_MSG_ID_AUTOPILOT_VERSION: {
            mavlink_autopilot_version_t version;
            mavlink_msg_autopilot_version_decode(&message, &version);
            CMavlinkParameterManager::getInstance().handle_autopilot_version(version);
            break;
        }
        // A message without a case is still stamped by parseMessage, so its arrival time can be
        // asked for.
        default:
            break;
    }
}

// m_high_latency_mode holds the id of the high-latency message in use, or 0 in normal operation.
// The early return makes the callback fire once per change, not with each position message.
void CVehicle::exit_high_latency() {
    if (m_high_latency_mode == 0) {
        return;
    }
    m_high_latency_mode = 0;
    if (m_callback != nullptr) {
        m_callback->OnHighLatencyModeChanged(0);
    }
}

void CVehicle::set_flying(bool flying) {
    if (flying == m_flying) {
        return;
    }
    // The new value is in place before the callback runs, so a listener that asks for the state
    // gets the new one.
    m_flying = flying;
    if (m_callback != nullptr) {
        m_callback->OnFlying(flying);
    }
}

// Notes the mode a command is about to ask for, since the answer names only the command and not
// the mode. The note must be in place before the command goes out, or a quick answer finds nothing
// pending and changes nothing. A newer request replaces an older one.
void CVehicle::expectModeChange(uint32_t custom_mode) {
    std::lock_guard<std::mutex> guard(m_expected_lock);
    m_expected_mode = {true, custom_mode, monotonicNow()};
}

void CVehicle::expectArming(bool armed) {
    std::lock_guard<std::mutex> guard(m_expected_lock);
    m_expected_arming = {true, armed ? 1u : 0u, monotonicNow()};
}

void CVehicle::set_armed(bool armed) {
    if (armed == m_armed) {
        return;
    }
    m_armed = armed;
    if (m_callback != nullptr) {
        m_callback->OnArmed(armed);
    }
}

// Reports without comparing, so the callers check for a change first. The vehicle type and
// autopilot go along because the same mode number means different things on different ones.
void CVehicle::set_custom_mode(uint32_t custom_mode, const mavlink_heartbeat_t& heartbeat) {
    m_custom_mode = custom_mode;
    if (m_callback != nullptr) {
        m_callback->OnModeChanges(custom_mode, static_cast<int>(heartbeat.type),
                                  static_cast<MAV_AUTOPILOT>(heartbeat.autopilot));
    }
}

void CVehicle::handle_heart_beat(const mavlink_heartbeat_t& heartbeat) {
    // Compared with what the model shows, so that a heartbeat contradicting an accepted change
    // is reported.
    const bool mode_changed = heartbeat.custom_mode != m_custom_mode || !m_heartbeat_seen;
    // Stored ahead of all the callbacks below, so that they find the new heartbeat in the model.
    store(m_heartbeat, heartbeat);

    if (m_heartbeat_seen) {
        // This is still the previous heartbeat's time, as parseMessage stamps after dispatch. A
        // gap of 5000001 microseconds counts as resumed, one of exactly 5000000 does not.
        const int64_t previous = static_cast<int64_t>(m_message_times[MAVLINK_MSG_ID_HEARTBEAT]);
        if (get_monotonic_usec() - previous > kHeartbeatTimeoutUsec) {
            if (m_callback != nullptr) {
                m_callback->OnHeartBeat_Resumed(heartbeat);
            }
            // The autopilot may have rebooted meanwhile, or the link now leads to another one.
            startAutopilotSession(true);
        } else {
            // Checked only when there was no gap, because a resumed link has already started a new
            // session.
            check_stream_silence();
        }
    } else {
        m_heartbeat_seen = true;
        if (m_callback != nullptr) {
            m_callback->OnHeartBeat_First(heartbeat);
        }
        // No parameters from an earlier session exist yet, so there is nothing to forget.
        startAutopilotSession(false);
    }

    const bool armed = (heartbeat.base_mode & kArmedFlag) != 0;
    set_armed(armed);

    // PX4 tells whether it flies only through EXTENDED_SYS_STATE.
    if (heartbeat.autopilot != MAV_AUTOPILOT_PX4) {
        // Both conditions are needed: armed in standby is on the ground, and so is a disarmed
        // vehicle that reports active.
        set_flying(armed && in_flight_state(heartbeat.system_status));
    }

    // The mode goes last, so its listener finds the arming state of the same heartbeat already
    // applied. If an accepted command had set mode 4 and this heartbeat still says 3, the listener
    // hears 3 now and 4 again from a later heartbeat.
    if (mode_changed) {
        set_custom_mode(heartbeat.custom_mode, heartbeat);
    }
}

void CVehicle::startAutopilotSession(bool again) {
    // Taken before the requests go out, so a stream message that arrives because of them has a
    // later time. check_stream_silence relies on that comparison.
    m_streams_asked_usec = monotonicNow();
    for (const MAV_DATA_STREAM stream : kRequestedStreams) {
        CMavlinkCommand::getInstance().requestDataStream(stream);
    }
    // Its capabilities say how the parameter list encodes integers.
    CMavlinkCommand::getInstance().requestAutopilotVersion();
    if (again) {
        CMavlinkParameterManager::getInstance().forgetParameters();
    }
}

// Only the autopilot's own messages count. Attitude from a companion or a gimbal would otherwise
// go on after a reboot and hide that the streams have stopped.
void CVehicle::note_streamed(const mavlink_message_t& message) {
    if (!isFromAutopilot(message)) {
        return;
    }
    m_streamed_usec = monotonicNow();
    m_heartbeats_without_streams = 0;
}

// Detects a reboot too short to interrupt the heartbeats: the autopilot is heard, but the streams
// it was asked for no longer come. startAutopilotSession then moves the request time past the last
// stream message, so nothing more is reported until streams have come back.
void CVehicle::check_stream_silence() {
    // Only streams that came after the last request can stop (once per silence); a link in
    // high-latency mode carries none.
    if (m_high_latency_mode != 0 || m_streamed_usec <= m_streams_asked_usec) {
        return;
    }
    ++m_heartbeats_without_streams;
    // Both limits must be met. If streams stop at 10.0 s and heartbeats follow at 10.5, 11.5 and
    // so on, the third at 12.5 is too early with 2.5 s of silence, and the fifth at 14.5 is the
    // first to pass 4 s.
    if (m_heartbeats_without_streams < kSilentHeartbeats ||
        monotonicNow() - m_streamed_usec < kStreamSilenceUsec) {
        return;
    }
    std::cout << COLOR_YELLOW << "Autopilot streams stopped, heartbeats go on: taken as a reboot"
              << COLOR_RESET << std::endl;
    LOG_WARNING << "autopilot streams stopped while its heartbeats go on: taken as a reboot, "
                   "streams and parameter list asked for again";
    // Keeps handle_system_time from reporting the same reboot again when the boot clock is seen to
    // have gone back.
    m_restart_presumed = true;
    if (m_callback != nullptr) {
        m_callback->OnBoardRestarted();
    }
    startAutopilotSession(true);
}

// Takeoff and landing count as flying. An undefined state leaves the last known one as it is.
void CVehicle::handle_extended_system_state(const mavlink_extended_sys_state_t& state) {
    switch (state.landed_state) {
        case MAV_LANDED_STATE_ON_GROUND:
            set_flying(false);
            break;
        case MAV_LANDED_STATE_IN_AIR:
        case MAV_LANDED_STATE_TAKEOFF:
        case MAV_LANDED_STATE_LANDING:
            set_flying(true);
            break;
        default:
            break;
    }
}

// The autopilot's heartbeat says a new mode or arming state up to a second late; its answer to
// the command says it at once.
void CVehicle::apply_accepted_change(const mavlink_command_ack_t& ack) {
    ExpectedChange* expected = nullptr;
    if (ack.command == MAV_CMD_DO_SET_MODE) {
        expected = &m_expected_mode;
    } else if (ack.command == MAV_CMD_COMPONENT_ARM_DISARM) {
        expected = &m_expected_arming;
    }
    // An answer of "in progress" is not final, so the note stays pending for the one that follows.
    if (expected == nullptr || ack.result == MAV_RESULT_IN_PROGRESS) {
        return;
    }
    uint32_t value = 0;
    {
        // The lock covers only the note and is released before the callbacks below. A listener
        // that calls expectModeChange or expectArming from its callback would otherwise block on a
        // mutex its own thread holds.
        std::lock_guard<std::mutex> guard(m_expected_lock);
        const bool answered =
            expected->pending && monotonicNow() - expected->asked_usec <= kExpectedAnswerUsec;
        // Any final answer uses up the note, even a refusal or one that came too late, so a later
        // answer to someone else's command cannot apply it. Asked at 10.0 s, an acceptance at 12.9
        // s counts and one at 13.1 s does not.
        expected->pending = false;
        if (!answered || ack.result != MAV_RESULT_ACCEPTED || !m_heartbeat_seen) {
            return;
        }
        value = expected->value;
    }
    if (ack.command == MAV_CMD_COMPONENT_ARM_DISARM) {
        set_armed(value != 0);
    } else if (value != m_custom_mode) {
        // The comparison is made here because set_custom_mode makes none. The next heartbeat with
        // this mode then matches m_custom_mode and is not reported a second time.
        set_custom_mode(value, m_heartbeat);
    }
}

void CVehicle::handle_cmd_ack(const mavlink_command_ack_t& ack) {
    // The change is applied first, so a listener that reacts to the answer already sees the new
    // mode or arming state.
    apply_accepted_change(ack);
    if (m_callback != nullptr) {
        m_callback->OnACK(ack.command, ack.result, CMavlinkHelper::getACKError(ack.result));
    }
}

void CVehicle::handle_status_text(const mavlink_statustext_t& status_text) {
    // The length is bounded because a text of all 50 characters has no terminating zero to stop
    // at.
    const std::string text(status_text.text, strnlen(status_text.text, kStatusTextLength));
    store(m_last_status_text, text);
    m_last_status_severity = status_text.severity;
    if (m_callback != nullptr) {
        m_callback->OnStatusText(status_text.severity, text);
    }
}

void CVehicle::handle_home_position(const mavlink_home_position_t& home) {
    const int32_t previous_latitude = m_home_position.latitude;
    store(m_home_position, home);
    if (home.latitude != previous_latitude && m_callback != nullptr) {
        m_callback->OnHomePositionUpdated(home);
    }
}

void CVehicle::handle_adsb_vehicle(const mavlink_adsb_vehicle_t& adsb) {
    store(m_adsb_vehicle, adsb);
    if (m_callback != nullptr) {
        m_callback->OnADSBVechileReceived(adsb);
    }
}

void CVehicle::handle_rc_channels_raw(const mavlink_rc_channels_t& rc_channels) {
    store(m_rc_channels, rc_channels);
}

void CVehicle::handle_servo_output_raw(const mavlink_servo_output_raw_t& servo_output) {
    store(m_servo_output_raw, servo_output);
    if (m_callback != nullptr) {
        m_callback->OnServoOutputRaw(servo_output);
    }
}

// The time since boot only grows while the autopilot runs, so a smaller value means that it
// restarted: 3200 ms after 840000 ms is a reboot.
void CVehicle::handle_system_time(const mavlink_system_time_t& system_time) {
    // A stream silence taken as a reboot was reported and handled then: this is that reboot.
    const bool restarted =
        system_time.time_boot_ms < m_system_time.time_boot_ms && !m_restart_presumed;
    // The presumption covers one SYSTEM_TIME message only; a clock that goes back after that is a
    // new reboot and is reported.
    m_restart_presumed = false;
    if (restarted && m_callback != nullptr) {
        m_callback->OnBoardRestarted();
    }
    store(m_system_time, system_time);
    if (!restarted) {
        return;
    }
    // A rebooted autopilot has forgotten the requested streams, and its parameters may have
    // changed (a reboot often follows a change).
    startAutopilotSession(true);
}

void CVehicle::handle_terrain_data_report(const mavlink_terrain_report_t& terrain) {
    store(m_terrain_report, terrain);
}

void CVehicle::handle_radio_status(const mavlink_radio_status_t& radio_status) {
    store(m_radio_status, radio_status);
}

void CVehicle::handle_ekf_status_report(const mavlink_ekf_status_report_t& report) {
    // Reports arrive as a stream, so the listener is called for changed flags only and not for
    // each report.
    if (report.flags == m_ekf_status_report.flags) {
        return;
    }
    store(m_ekf_status_report, report);
    if (m_callback != nullptr) {
        m_callback->OnEKFStatusReportChanged(report);
    }
}

void CVehicle::handle_vibration_report(const mavlink_vibration_t& vibration) {
    // Compared before the store below overwrites the previous counters. The clipping counters grow
    // when an accelerometer hits its limit, so the listener hears of new clipping, while changed
    // vibration levels alone are just stored.
    const bool changed = vibration.clipping_0 != m_vibration.clipping_0 ||
                         vibration.clipping_1 != m_vibration.clipping_1 ||
                         vibration.clipping_2 != m_vibration.clipping_2;
    store(m_vibration, vibration);
    if (changed && m_callback != nullptr) {
        m_callback->OnVibrationChanged(vibration);
    }
}

void CVehicle::handle_distance_sensor(const mavlink_distance_sensor_t& sensor) {
    // The orientation comes from the message and indexes the array, so a value past the last slot
    // is dropped before it is used.
    if (sensor.orientation > kMaxSensorOrientation) {
        return;
    }
    const mavlink_distance_sensor_t previous = m_distance_sensors[sensor.orientation];
    store(m_distance_sensors[sensor.orientation], sensor);
    m_lidar_altitude = sensor.orientation == kDownwardOrientation;

    const bool out_of_range = sensor.current_distance >= sensor.max_distance &&
                              previous.current_distance > previous.max_distance;
    const bool in_range = sensor.current_distance < sensor.max_distance &&
                          previous.current_distance <= previous.max_distance;
    if ((out_of_range || in_range) && m_callback != nullptr) {
        m_callback->OnDistanceSensorChanged(sensor);
    }
}

// Feeds a heartbeat built from the summary message through the normal path, so mode and arming
// changes are reported on a link that sends no real heartbeats. The call bypasses
// isAutopilotHeartbeat, so the autopilot's ids are not learned here.
void CVehicle::handle_high_latency(int message_id) {
    if (message_id != m_high_latency_mode) {
        // Set before handle_heart_beat is called, because check_stream_silence looks at it and
        // must not take the missing streams for a reboot.
        m_high_latency_mode = message_id;
        if (m_callback != nullptr) {
            m_callback->OnHighLatencyModeChanged(message_id);
        }
    }

    // Starts from the last heartbeat, since neither message carries all of its fields.
    // HIGH_LATENCY lacks the type and the autopilot, HIGH_LATENCY2 lacks this form of base_mode,
    // and whatever is not overwritten keeps its last known value.
    mavlink_heartbeat_t heartbeat = m_heartbeat;
    if (message_id == MAVLINK_MSG_ID_HIGH_LATENCY) {
        heartbeat.custom_mode = m_high_latency.custom_mode;
        heartbeat.base_mode = m_high_latency.base_mode;
    } else {
        heartbeat.custom_mode = m_high_latency2.custom_mode;
        heartbeat.type = m_high_latency2.type;
        heartbeat.autopilot = m_high_latency2.autopilot;
    }

    // Both count as received now, so the built heartbeat never looks like a resumed link.
    mark_received(static_cast<uint32_t>(message_id));
    mark_received(MAVLINK_MSG_ID_HEARTBEAT);

    // HIGH_LATENCY2 brings its own type, so the check made on real heartbeats is repeated here. A
    // message from something other than a vehicle changes neither mode nor arming.
    if (is_vehicle_type(heartbeat.type)) {
        handle_heart_beat(heartbeat);
    }
    if (m_callback != nullptr) {
        // Called last, when the mode and arming state from this message have been applied.
        m_callback->OnHighLatencyMessageReceived(message_id);
    }
}

}  // namespace mavlinksdk
