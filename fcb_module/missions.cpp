/*
 * Turns MAVLink mission items into step objects, and each step into the short-keyed JSON the cloud
 * reads. The builder picks a class by command number and the caller then decodes the item into the
 * new step. From there the step can give its cloud form or hand back the stored item for the
 * autopilot. Decoding has to come first: an undecoded step has sequence 0 and a zeroed item. The
 * typed fields serve the JSON alone, so truncation in them does not reach the upload.
 */
#include "missions.h"

#include <cmath>
#include <limits>

namespace kovra::fcb::mission {

namespace {

// MISSION_ITEM_INT carries latitude and longitude as degrees times 10^7; one unit of latitude is
// about 1.1 cm.
constexpr double DEGREES_E7 = 10000000.0;

// Truncation toward zero; a value outside 32 bits saturates and NaN reads as 0, where a
// plain cast would be undefined.
int32_t toInt32(float value) {
    // NaN fails both range tests below, because comparisons with it are false, so it has to be
    // caught before the cast.
    if (std::isnan(value)) {
        return 0;
    }
    // 2^31 is exact as a float while 2147483647 is not, hence >= against 2^31. The largest float
    // that passes is 2147483520.
    if (value >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    // -2^31 itself fits an int32, so the strict test lets it through to the cast.
    if (value < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// The division runs in double, which keeps all seven decimals: 473977420 gives 47.397742. A float
// would lose the last ones.
double toDegrees(int32_t value) {
    return value / DEGREES_E7;
}

}  // namespace

void CMissionItem::decodeMavlink(const mavlink_mission_item_int_t& item) {
    m_mavlink_mission = item;
    // 0 is MAV_MISSION_TYPE_MISSION, so an item that came marked as fence or rally is still
    // uploaded as part of the main mission.
    m_mavlink_mission.mission_type = 0;
    m_sequence = item.seq;
    m_command = item.command;
    m_frame = item.frame;
    m_autocontinue = item.autocontinue != 0;
    m_decoded = true;
}

// Returned by value: a caller can adjust the copy, such as its target or seq, and the step stays
// as decoded.
mavlink_mission_item_int_t CMissionItem::getArdupilotMission() const {
    return m_mavlink_mission;
}

// The type is a parameter rather than m_command because the cloud number can differ from the
// MAVLink one, as with 113 and 99999 below.
Json CMissionItem::velaronHeader(int type) const {
    return {{"t", type}, {"s", m_sequence}};
}

void CWayPoint_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    // Without the base call the stored item and m_sequence would stay zero and the upload would
    // send an empty item. The other overrides begin the same way for this reason.
    CMissionItem::decodeMavlink(item);
    m_hold_time = item.param1;
    m_yaw = item.param4;
    m_acceptance_radius = item.param2;
    m_pass_radius = item.param3;
    m_latitude = item.x;
    m_longitude = item.y;
    // z = 12.7 becomes 12 here and in the JSON, while the stored item keeps 12.7.
    m_altitude = toInt32(item.z);
}

Json CWayPoint_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_NAV_WAYPOINT);
    step["a"] = toDegrees(m_latitude);
    step["g"] = toDegrees(m_longitude);
    step["l"] = m_altitude;
    step["h"] = m_yaw;
    step["y"] = m_hold_time;
    return step;
}

void CLoiter_Turns_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_turns = toInt32(item.param1);
    // Exactly 1 counts as true; 0.5 or 2 reads as false.
    m_heading_required = item.param2 == 1.0f;
    m_exit_track = item.param4;
    m_radius = item.param3;
    m_latitude = item.x;
    m_longitude = item.y;
    m_altitude = toInt32(item.z);
}

Json CLoiter_Turns_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_NAV_LOITER_TURNS);
    step["n"] = m_turns;
    step["q"] = m_heading_required;
    step["r"] = m_radius;
    step["x"] = m_exit_track;
    step["a"] = toDegrees(m_latitude);
    step["g"] = toDegrees(m_longitude);
    step["l"] = m_altitude;
    return step;
}

Json CRTL_Step::getVelaronMission() const {
    return velaronHeader(MAV_CMD_NAV_RETURN_TO_LAUNCH);
}

void CLand_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_abort_altitude = toInt32(item.param1);
    m_land_mode = toInt32(item.param2);
    // A NaN yaw becomes 0 in this field; the stored item keeps the NaN.
    m_yaw = toInt32(item.param4);
    m_latitude = item.x;
    m_longitude = item.y;
    m_altitude = toInt32(item.z);
}

// Mode, abort altitude and position are not part of the cloud form; they reach the autopilot
// through the stored item.
Json CLand_Step::getVelaronMission() const {
    return velaronHeader(MAV_CMD_NAV_LAND);
}

void CTakeOff_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_pitch = toInt32(item.param1);
    m_yaw = toInt32(item.param4);
    m_latitude = item.x;
    m_longitude = item.y;
    m_altitude = toInt32(item.z);
}

Json CTakeOff_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_NAV_TAKEOFF);
    step["l"] = m_altitude;
    step["p"] = m_pitch;
    return step;
}

void CContinue_And_Change_Altitude_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_action = item.param1;
    m_altitude = item.z;
}

Json CContinue_And_Change_Altitude_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_NAV_CONTINUE_AND_CHANGE_ALT);
    step["c"] = m_action;
    // Here "a" is the altitude, with its fraction, but in waypoint and loiter steps it is the
    // latitude. A reader has to look at "t" first.
    step["a"] = m_altitude;
    return step;
}

void CGuided_Enabled_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_enabled = item.param1 == 1.0f;
}

Json CGuided_Enabled_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_NAV_GUIDED_ENABLE);
    step["e"] = m_enabled;
    return step;
}

void CDelay_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    // A param1 of -1.0 gives the -1 that getVelaronMission() tests for; -0.5 truncates to 0 and
    // does not match.
    m_delay = toInt32(item.param1);
    m_hour = toInt32(item.param2);
    m_minute = toInt32(item.param3);
    m_second = toInt32(item.param4);
}

Json CDelay_Step::getVelaronMission() const {
    // A delay of -1 means "wait for the time of day" given by hour, minute and second.
    const bool time_of_day = m_delay == -1;
    Json step = velaronHeader(MAV_CMD_NAV_DELAY);
    step["d"] = time_of_day;
    step["h"] = time_of_day ? 0 : m_hour;
    step["m"] = time_of_day ? 0 : m_minute;
    step["c"] = time_of_day ? -1 : m_second;
    return step;
}

// Nothing sets m_delay from the item, so it stays 0. That agrees with the builder, which picks
// this class only when param1 is 0.
Json CDelay_State_Machine_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_CONDITION_DELAY);
    step["d"] = m_delay;
    return step;
}

void CChange_Heading_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_angle = item.param1;
    m_rate = item.param2;
    m_direction = item.param3;
    m_relative = item.param4;
}

Json CChange_Heading_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_CONDITION_YAW);
    step["b"] = m_angle;
    step["c"] = m_rate;
    // True for an absolute heading: param4 = 0 gives true, 1 gives false.
    step["d"] = m_relative == 0;
    // 1 is clockwise; -1 and 0 both give false.
    step["e"] = m_direction == 1;
    return step;
}

void CChange_Speed_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    m_speed_type = toInt32(item.param1);
    m_speed = item.param2;
    m_throttle = item.param3;
    m_relative = item.param4 != 0;
}

Json CChange_Speed_Step::getVelaronMission() const {
    Json step = velaronHeader(MAV_CMD_DO_CHANGE_SPEED);
    step["p"] = m_speed;
    // The sense is reversed against the field: param4 = 0 gives true.
    step["r"] = !m_relative;
    step["l"] = m_throttle;
    return step;
}

void CChange_Altitude_Step::decodeMavlink(const mavlink_mission_item_int_t& item) {
    CMissionItem::decodeMavlink(item);
    // This command has its altitude in param1, not in z as the navigation steps do.
    m_altitude = item.param1;
}

Json CChange_Altitude_Step::getVelaronMission() const {
    // The cloud numbers this step 113, not MAV_CMD_DO_CHANGE_ALTITUDE (186).
    Json step = velaronHeader(113);
    step["r"] = m_altitude;
    return step;
}

Json CCameraControl_Step::getVelaronMission() const {
    return velaronHeader(MAV_CMD_DO_DIGICAM_CONTROL);
}

Json CCameraTrigger_Step::getVelaronMission() const {
    return velaronHeader(MAV_CMD_DO_SET_CAM_TRIGG_DIST);
}

// 99999 doesn't fit the 16-bit MAVLink command field, so it can't clash with a real command.
Json CDummy_Step::getVelaronMission() const {
    return velaronHeader(99999);
}

// Each path returns an object, so the caller can decode the result without a null check.
std::unique_ptr<CMissionItem> CMissionItemBuilder::getClassByMavlinkCMD(
    const mavlink_mission_item_int_t& item) {
    switch (item.command) {
        case MAV_CMD_NAV_WAYPOINT:
            return std::make_unique<CWayPoint_Step>();
        case MAV_CMD_NAV_LOITER_TURNS:
            return std::make_unique<CLoiter_Turns_Step>();
        case MAV_CMD_NAV_RETURN_TO_LAUNCH:
            return std::make_unique<CRTL_Step>();
        case MAV_CMD_NAV_LAND:
            return std::make_unique<CLand_Step>();
        case MAV_CMD_NAV_TAKEOFF:
            return std::make_unique<CTakeOff_Step>();
        case MAV_CMD_NAV_CONTINUE_AND_CHANGE_ALT:
            return std::make_unique<CContinue_And_Change_Altitude_Step>();
        case MAV_CMD_NAV_GUIDED_ENABLE:
            return std::make_unique<CGuided_Enabled_Step>();
        case MAV_CMD_NAV_DELAY:
            return std::make_unique<CDelay_Step>();
        case MAV_CMD_CONDITION_DELAY:
            // A delay of 5 becomes a CDummy_Step and shows as type 99999, because the state
            // machine step would report it as 0.
            if (item.param1 == 0) {
                return std::make_unique<CDelay_State_Machine_Step>();
            }
            return std::make_unique<CDummy_Step>();
        case MAV_CMD_CONDITION_YAW:
            return std::make_unique<CChange_Heading_Step>();
        case MAV_CMD_DO_CHANGE_SPEED:
            return std::make_unique<CChange_Speed_Step>();
        case MAV_CMD_DO_CHANGE_ALTITUDE:
            return std::make_unique<CChange_Altitude_Step>();
        case MAV_CMD_DO_DIGICAM_CONTROL:
            return std::make_unique<CCameraControl_Step>();
        case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
            return std::make_unique<CCameraTrigger_Step>();
        default:
            return std::make_unique<CDummy_Step>();
    }
}

}  // namespace kovra::fcb::mission
