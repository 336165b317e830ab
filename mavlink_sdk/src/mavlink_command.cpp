/*
 * Builds the MAVLink messages that carry requests to the autopilot. Most methods fill a zeroed
 * record, stamp it with the autopilot's ids as the SDK knows them, and pass it with its generated
 * encode function to send(), which packs it under the sequence lock and hands it to CMavlinkSDK.
 * Takeoff and guided points first pick a PX4 or a default form by the autopilot field of the
 * stored heartbeat. Some requests also inform CVehicle or the waypoint manager, and do so before
 * the message leaves. Ready-made frames skip the packing and go to the SDK as they are.
 */
#include "mavlink_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_sdk.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

namespace mavlinksdk {

namespace {

constexpr uint8_t kMavlinkVersion = 3;
constexpr float kForceArm = 2989.0f;
constexpr float kForceDisarm = 21196.0f;
constexpr uint8_t kGuidedTarget = 2;  // MISSION_ITEM.current for a guided-mode target
constexpr uint16_t kDataStreamRateHz = 4;
constexpr int kRCChannelCount = 18;
// In RC_CHANNELS_OVERRIDE this value means "leave the channel as it is", so an earlier override
// stays in force; releasing a channel needs a different value.
constexpr uint16_t kRCChannelIgnore = UINT16_MAX;
constexpr uint16_t kRCChannelReleaseHigh = UINT16_MAX - 1;
// A set bit tells the autopilot to ignore a field: 0x007 is position, 0x1C0 acceleration and 0x400
// yaw, together 0x5C7. The clear bits leave velocity (0x038) and yaw rate (0x800) in use.
constexpr uint16_t kPositionTargetVelocityAndYawRate = 0x5C7;
constexpr double kDegreesToE7 = 1e7;

// Degrees times 10^7, truncated toward zero and held within int32 for out-of-range input.
int32_t to_e7(const double& degrees) {
    // 47.5 degrees becomes 475000000. 300 degrees would be 3000000000, beyond int32, and is held
    // at 2147483647.
    const double scaled = std::trunc(degrees * kDegreesToE7);
    // Tested before the clamp, since NaN compares false with both limits and would pass through it
    // to an undefined integer conversion.
    if (std::isnan(scaled)) {
        return 0;
    }
    return static_cast<int32_t>(
        std::clamp(scaled, static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// Asked of the SDK for each message rather than kept here, so a message carries the ids the SDK
// reports at that moment.
uint8_t target_system() {
    return static_cast<uint8_t>(CMavlinkSDK::getInstance().getSysId());
}

uint8_t target_component() {
    return static_cast<uint8_t>(CMavlinkSDK::getInstance().getCompId());
}

}  // namespace

CMavlinkCommand& CMavlinkCommand::getInstance() {
    // Never freed: the reading thread may use it until the process ends.
    static CMavlinkCommand* const instance = new CMavlinkCommand();
    return *instance;
}

// `encode` is one of the generated mavlink_msg_*_encode_chan functions. It takes the next sequence
// number from the state of kChannel, which all packing in this class shares; without the lock, two
// threads could give two messages the same number, and the receiver would count losses wrongly.
// The two ids are those of the sender; the target travels inside the record.
template <typename Record>
void CMavlinkCommand::send(uint8_t system_id, uint8_t component_id, const Record& record,
                           uint16_t (*encode)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                              const Record*)) const {
    mavlink_message_t message;
    {
        std::lock_guard<std::mutex> guard(m_sequence_lock);
        encode(system_id, component_id, kChannel, &message, &record);
    }
    // Outside the lock: the message is a local by now, and other threads can pack while the SDK
    // sends this one.
    CMavlinkSDK::getInstance().sendMavlinkMessage(message);
}

template <typename Record>
void CMavlinkCommand::send(const Record& record,
                           uint16_t (*encode)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                              const Record*)) const {
    send(kSystemId, kComponentId, record, encode);
}

// Evaluated again at each call from the stored heartbeat; an autopilot value other than PX4 leads
// to the default forms.
bool CMavlinkCommand::isPX4() const {
    return CVehicle::getInstance().getMsgHeartBeat().autopilot == MAV_AUTOPILOT_PX4;
}

// The common exit for commands whose parameters all fit in floats. The meaning of param1 to param7
// depends on the command, so the callers' argument order is what gives each number its sense.
void CMavlinkCommand::sendLongCommand(const uint16_t& command, const bool& confirmation,
                                      const float& param1, const float& param2, const float& param3,
                                      const float& param4, const float& param5, const float& param6,
                                      const float& param7) const {
    mavlink_command_long_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.command = command;
    record.confirmation = confirmation ? 1 : 0;
    record.param1 = param1;
    record.param2 = param2;
    record.param3 = param3;
    record.param4 = param4;
    record.param5 = param5;
    record.param6 = param6;
    record.param7 = param7;
    send(record, mavlink_msg_command_long_encode_chan);
}

// COMMAND_INT carries x and y as integers, for positions in degrees times 10^7. A float near 47
// degrees moves in steps of about 0.000004 degrees, roughly 0.4 m, while one integer step is about
// 1 cm.
void CMavlinkCommand::sendIntCommand(const uint16_t& command, const uint8_t& frame,
                                     const float& param1, const float& param2, const float& param3,
                                     const float& param4, const int32_t& x, const int32_t& y,
                                     const float& z) const {
    mavlink_command_int_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.command = command;
    record.frame = frame;
    record.current = 0;
    record.autocontinue = 0;
    record.param1 = param1;
    record.param2 = param2;
    record.param3 = param3;
    record.param4 = param4;
    record.x = x;
    record.y = y;
    record.z = z;
    send(record, mavlink_msg_command_int_encode_chan);
}

// No packing here: the frame brings its own sender ids and sequence number, and m_sequence_lock
// isn't taken.
void CMavlinkCommand::sendNative(mavlink_message_t message) const {
    CMavlinkSDK::getInstance().sendMavlinkMessage(message);
}

void CMavlinkCommand::relayNative(const mavlink_message_t& message) const {
    CMavlinkSDK::getInstance().relayMavlinkMessage(message);
}

// An INT32 value of 1 arrives as 1.0f, bits 0x3F800000, and an autopilot that takes integers
// byte-wise needs the bits 0x00000001, so the frame has to be packed anew. A value of 0 has the
// same bits in both forms and the original frame can go out.
void CMavlinkCommand::setParameter(const mavlink_message_t& param_set) const {
    const bool bytewise = CMavlinkParameterManager::getInstance().isBytewise();
    mavlink_param_set_t request;
    mavlink_msg_param_set_decode(&param_set, &request);
    const float wire =
        CMavlinkHelper::encodeParamValue(request.param_value, request.param_type, bytewise);
    // Compares bits, not numbers: an integer's bytes read as a float can form a NaN, which is
    // unequal even to itself.
    if (std::memcmp(&wire, &request.param_value, sizeof(wire)) == 0) {
        sendNative(param_set);
        return;
    }
    request.param_value = wire;
    // The repacked message keeps the station's ids as its sender, but gets a sequence number from
    // this class's channel.
    send(param_set.sysid, param_set.compid, request, mavlink_msg_param_set_encode_chan);
}

void CMavlinkCommand::doArmDisarm(const bool& arm, const bool& force) const {
    // The code goes into param2 and differs by direction: forced arming sends 2989, forced
    // disarming 21196, and an unforced request 0.
    const float force_code = !force ? 0.0f : (arm ? kForceArm : kForceDisarm);
    // Told before the command is sent, so the expectation is in place by the time a heartbeat
    // shows the change.
    CVehicle::getInstance().expectArming(arm);
    sendLongCommand(MAV_CMD_COMPONENT_ARM_DISARM, true, arm ? 1.0f : 0.0f, force_code, 0, 0, 0, 0,
                    0);
}

void CMavlinkCommand::doSetMode(const int& mode, const int& custom_mode,
                                const int& custom_sub_mode) const {
    // Without this flag custom_mode isn't part of the request, so no heartbeat value is announced
    // to CVehicle.
    if ((mode & MAV_MODE_FLAG_CUSTOM_MODE_ENABLED) != 0) {
        // PX4's heartbeat carries the main mode in its third byte and the sub mode in its fourth.
        const uint32_t heartbeat_mode =
            isPX4() ? (static_cast<uint32_t>(custom_mode & 0xFF) << 16) |
                          (static_cast<uint32_t>(custom_sub_mode & 0xFF) << 24)
                    : static_cast<uint32_t>(custom_mode);
        // For PX4, main mode 4 with sub mode 3 gives 0x03040000; for others custom_mode 4 stays 4
        // and the sub mode plays no part. The masks keep each PX4 number within its own byte.
        CVehicle::getInstance().expectModeChange(heartbeat_mode);
    }
    // The command carries main and sub mode as separate parameters; the combined value above is
    // only for recognising the heartbeat.
    sendLongCommand(MAV_CMD_DO_SET_MODE, true, static_cast<float>(mode),
                    static_cast<float>(custom_mode), static_cast<float>(custom_sub_mode), 0, 0, 0,
                    0);
}

void CMavlinkCommand::setHome(const float& yaw, const float& latitude, const float& longitude,
                              const float& altitude) const {
    // param1 of 0 selects the position given here; 1 would make the autopilot take its current
    // position as home.
    sendLongCommand(MAV_CMD_DO_SET_HOME, false, 0, 0, 0, yaw, latitude, longitude, altitude);
}

void CMavlinkCommand::setROI(const float& latitude, const float& longitude,
                             const float& altitude) const {
    sendLongCommand(MAV_CMD_DO_SET_ROI, false, 0, 0, 0, 0, latitude, longitude, altitude);
}

void CMavlinkCommand::resetROI() const {
    // The same message as setROI(0, 0, 0), so that point can't be used as a real target through
    // setROI.
    sendLongCommand(MAV_CMD_DO_SET_ROI, false, 0, 0, 0, 0, 0, 0, 0);
}

void CMavlinkCommand::cmdTerminateFlight() const {
    // param1 is the switch of this command: 1 activates termination, 0 wouldn't.
    sendLongCommand(MAV_CMD_DO_FLIGHTTERMINATION, false, 1, 0, 0, 0, 0, 0, 0);
}

void CMavlinkCommand::setYawCondition(const double& target_angle, const double& turn_rate,
                                      const bool& is_clockwise, const bool& is_relative) const {
    // A quarter turn to the left from the present heading is angle 90, direction -1, relative 1.
    // With relative 0 the angle is a compass heading.
    sendLongCommand(MAV_CMD_CONDITION_YAW, false, static_cast<float>(target_angle),
                    static_cast<float>(turn_rate), is_clockwise ? 1.0f : -1.0f,
                    is_relative ? 1.0f : 0.0f, 0, 0, 0);
}

void CMavlinkCommand::setNavigationSpeed(const int& speed_type, const double& speed,
                                         const double& throttle, const bool& is_relative) const {
    sendLongCommand(MAV_CMD_DO_CHANGE_SPEED, false, static_cast<float>(speed_type),
                    static_cast<float>(speed), static_cast<float>(throttle),
                    is_relative ? 1.0f : 0.0f, 0, 0, 0);
}

void CMavlinkCommand::setServo(const int& channel, const int& pwm) const {
    sendLongCommand(MAV_CMD_DO_SET_SERVO, false, static_cast<float>(channel),
                    static_cast<float>(pwm), 0, 0, 0, 0, 0);
}

void CMavlinkCommand::requestHomeLocation() const {
    sendLongCommand(MAV_CMD_GET_HOME_POSITION, false, 0, 0, 0, 0, 0, 0, 0);
}

void CMavlinkCommand::requestAutopilotVersion() const {
    // The generic "send me this message once" command, with the wanted message's id as param1. The
    // id is small enough to be exact in a float.
    sendLongCommand(MAV_CMD_REQUEST_MESSAGE, false, MAVLINK_MSG_ID_AUTOPILOT_VERSION, 0, 0, 0, 0, 0,
                    0);
}

// Only the PX4 form can refuse, as it depends on the home's altitude; the default form always
// sends and returns true.
bool CMavlinkCommand::takeOff(const float& altitude) const {
    if (isPX4()) {
        return takeOff_px4(altitude);
    }
    takeOff_default(altitude);
    return true;
}

void CMavlinkCommand::takeOff_default(const float& altitude) const {
    sendLongCommand(MAV_CMD_NAV_TAKEOFF, true, 0, 0, 0, 0, 0, 0, altitude);
}

bool CMavlinkCommand::takeOff_px4(const float& altitude) const {
    // PX4 reads param7 as an altitude above mean sea level.
    float home_altitude = 0;
    // With home at 488 m above sea level and a takeoff to 10 m, param7 must be 498. Sending 10
    // alone would name a height far below the ground, hence the refusal while home is unknown.
    if (!CVehicle::getInstance().getHomeAltitude(home_altitude)) {
        return false;
    }
    // NaN keeps the current yaw and position.
    sendLongCommand(MAV_CMD_NAV_TAKEOFF, true, -1, 0, 0, NAN, NAN, NAN, home_altitude + altitude);
    return true;
}

void CMavlinkCommand::gotoGuidedPoint(const double& latitude, const double& longitude,
                                      const double& altitude) const {
    if (isPX4()) {
        gotoGuidedPoint_px4(latitude, longitude, altitude);
    } else {
        gotoGuidedPoint_default(latitude, longitude, altitude);
    }
}

void CMavlinkCommand::gotoGuidedPoint_default(const double& latitude, const double& longitude,
                                              const double& altitude) const {
    mavlink_mission_item_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.seq = 0;
    record.command = MAV_CMD_NAV_WAYPOINT;
    // Altitudes in this frame count from home, which is how the callers give them, so no
    // conversion is needed as in the PX4 form.
    record.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    // This value makes the item an immediate guided target instead of an entry of the stored
    // mission, which is why seq can stay 0 without replacing an item.
    record.current = kGuidedTarget;
    record.autocontinue = 1;
    record.x = static_cast<float>(latitude);
    record.y = static_cast<float>(longitude);
    record.z = static_cast<float>(altitude);
    record.mission_type = MAV_MISSION_TYPE_MISSION;
    send(record, mavlink_msg_mission_item_encode_chan);
}

void CMavlinkCommand::gotoGuidedPoint_px4(const double& latitude, const double& longitude,
                                          const double& altitude) const {
    // DO_REPOSITION wants an altitude above mean sea level; the callers give it above home.
    const mavlink_global_position_int_t position =
        CVehicle::getInstance().getMsgGlobalPositionInt();
    // Both fields are in millimetres, and their difference is home's height above sea level. alt
    // 488250 and relative_alt 10100 give 478150, or 478 whole metres; a requested altitude of 20
    // is then sent as 498.
    const int32_t home_altitude = (position.alt - position.relative_alt) / 1000;
    // The first number printed is home's altitude worked out above, not the message's own alt
    // field.
    printf("mavlink_global_position_int.alt:%d  alt:%f", home_altitude, altitude);
    // The text has no newline, so a line-buffered console wouldn't show it yet.
    fflush(stdout);
    // -1 keeps the default speed, 1 lets the autopilot switch to its guided mode to obey, and NaN
    // leaves the yaw to it.
    sendIntCommand(MAV_CMD_DO_REPOSITION, MAV_FRAME_GLOBAL, -1, 1, 0, NAN, to_e7(latitude),
                   to_e7(longitude), static_cast<float>(home_altitude + altitude));
}

// Takes only latitude and longitude from the stored records and pairs them with the new altitude,
// which counts from home as in gotoGuidedPoint. The autopilot's target is preferred, so a vehicle
// under way still heads for the same place; the present position is the fallback.
bool CMavlinkCommand::changeAltitude(const float& altitude, const bool& use_target) const {
    // An autopilot publishes its global target only while it holds one; an old or empty
    // record would send the vehicle towards where it was, or towards 0, 0.
    constexpr int64_t kFreshUsec = 1500000;
    // The three lowest bits of type_mask mark x, y and z as ignored. One set bit is enough to
    // reject the target here.
    constexpr uint16_t kPositionIgnored = 0x7;
    const CVehicle& vehicle = CVehicle::getInstance();
    const mavlink_position_target_global_int_t target = vehicle.getMsgPositionTargetGlobalInt();
    const mavlink_global_position_int_t position = vehicle.getMsgGlobalPositionInt();
    int32_t latitude = 0;
    int32_t longitude = 0;
    // Freshness, mask and non-zero coordinates must all hold; if one fails, the position is tried
    // even though `use_target` was asked for. Only the point exactly at 0, 0 counts as empty: a
    // zero in one coordinate alone is valid.
    if (use_target &&
        vehicle.isMessageFresh(MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT, kFreshUsec) &&
        (target.type_mask & kPositionIgnored) == 0 &&
        (target.lat_int != 0 || target.lon_int != 0)) {
        latitude = target.lat_int;
        longitude = target.lon_int;
    } else if (vehicle.isMessageFresh(MAVLINK_MSG_ID_GLOBAL_POSITION_INT, kFreshUsec) &&
               (position.lat != 0 || position.lon != 0)) {
        latitude = position.lat;
        longitude = position.lon;
    } else {
        return false;
    }
    // From degrees times 10^7 back to degrees: 475000000 becomes 47.5.
    gotoGuidedPoint(static_cast<float>(latitude) / 10000000.0f,
                    static_cast<float>(longitude) / 10000000.0f, altitude);
    return true;
}

void CMavlinkCommand::ctrlGuidedVelocityInLocalFrame(float vx, float vy, float vz,
                                                     float yaw_rate) const {
    mavlink_set_position_target_local_ned_t record{};
    record.time_boot_ms = 0;
    record.target_system = target_system();
    record.target_component = target_component();
    // The velocities follow the vehicle's heading, not north and east. The third axis points down,
    // so vz of -1 climbs at 1 m/s.
    record.coordinate_frame = MAV_FRAME_BODY_OFFSET_NED;
    record.type_mask = kPositionTargetVelocityAndYawRate;
    record.vx = vx;
    record.vy = vy;
    record.vz = vz;
    record.yaw_rate = yaw_rate;
    // Names the autopilot's component id as the sender's, with this program's system id, so the
    // shorter send() doesn't fit.
    send(kSystemId, target_component(), record,
         mavlink_msg_set_position_target_local_ned_encode_chan);
}

void CMavlinkCommand::sendRCChannels(const int16_t* channels, int count) const {
    uint16_t values[kRCChannelCount];
    // Channels the caller doesn't give keep this value, so a short list doesn't disturb the rest.
    std::fill(std::begin(values), std::end(values), kRCChannelIgnore);
    // A null pointer or a negative count gives 0, and a count above 18 is cut to 18. A message
    // goes out even when no channel was given.
    const int given = channels == nullptr ? 0 : std::clamp(count, 0, kRCChannelCount);
    for (int i = 0; i < given; ++i) {
        // The cast keeps the bits, so -1 becomes 65535, "ignore", and -2 becomes 65534, the
        // release value of channels 9-18. A 0 releases a channel among 1-8.
        values[i] = static_cast<uint16_t>(channels[i]);
    }
    send_rc_override(values);
}

// Sending the ignore value instead would leave the earlier overrides active. The two groups need
// different values because 0 on channels 9-18 means "ignore", not "release".
void CMavlinkCommand::releaseRCChannels() const {
    // 0 hands channels 1-8 back to the radio, UINT16_MAX - 1 channels 9-18.
    uint16_t values[kRCChannelCount];
    std::fill(std::begin(values), std::begin(values) + 8, 0);
    std::fill(std::begin(values) + 8, std::end(values), kRCChannelReleaseHigh);
    send_rc_override(values);
}

// No length is passed: `values` must hold 18 entries, as the arrays of both callers do. Index 0 is
// channel 1.
void CMavlinkCommand::send_rc_override(const uint16_t* values) const {
    mavlink_rc_channels_override_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.chan1_raw = values[0];
    record.chan2_raw = values[1];
    record.chan3_raw = values[2];
    record.chan4_raw = values[3];
    record.chan5_raw = values[4];
    record.chan6_raw = values[5];
    record.chan7_raw = values[6];
    record.chan8_raw = values[7];
    record.chan9_raw = values[8];
    record.chan10_raw = values[9];
    record.chan11_raw = values[10];
    record.chan12_raw = values[11];
    record.chan13_raw = values[12];
    record.chan14_raw = values[13];
    record.chan15_raw = values[14];
    record.chan16_raw = values[15];
    record.chan17_raw = values[16];
    record.chan18_raw = values[17];
    send(record, mavlink_msg_rc_channels_override_encode_chan);
}

void CMavlinkCommand::requestDataStream(MAV_DATA_STREAM stream) const {
    mavlink_request_data_stream_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.req_stream_id = static_cast<uint8_t>(stream);
    record.req_message_rate = kDataStreamRateHz;
    // 1 starts the stream and 0 would stop it; the rate asked for is 4 messages a second.
    record.start_stop = 1;
    send(record, mavlink_msg_request_data_stream_encode_chan);
}

// Sent under the autopilot's system id with the given component id, so receivers see the component
// as part of that vehicle. Type, mode and status are copied from the stored heartbeat, which keeps
// it from contradicting the autopilot's own.
void CMavlinkCommand::sendHeartBeatOfComponent(uint8_t component_id) const {
    const mavlink_heartbeat_t vehicle = CVehicle::getInstance().getMsgHeartBeat();
    mavlink_heartbeat_t record{};
    record.custom_mode = vehicle.custom_mode;
    record.type = vehicle.type;
    record.autopilot = vehicle.autopilot;
    record.base_mode = vehicle.base_mode;
    record.system_status = vehicle.system_status;
    record.mavlink_version = kMavlinkVersion;
    send(target_system(), component_id, record, mavlink_msg_heartbeat_encode_chan);
}

void CMavlinkCommand::sendHeartBeatOfGCS() const {
    mavlink_heartbeat_t record{};
    record.custom_mode = 0;
    // The type and the invalid autopilot value mark the sender as a ground station, so that
    // receivers don't take it for a vehicle.
    record.type = MAV_TYPE_GCS;
    record.autopilot = MAV_AUTOPILOT_INVALID;
    record.base_mode = 0;
    record.system_status = 0;
    record.mavlink_version = kMavlinkVersion;
    send(kSystemId, 0, record, mavlink_msg_heartbeat_encode_chan);
}

// The first step of a mission download: the autopilot answers with a count, and each item is then
// asked for with getWayPointByNumber.
void CMavlinkCommand::requestMissionList() const {
    mavlink_mission_request_list_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.mission_type = MAV_MISSION_TYPE_MISSION;
    send(record, mavlink_msg_mission_request_list_encode_chan);
}

void CMavlinkCommand::setMissionCount(const int& count, MAV_MISSION_TYPE mission_type) const {
    mavlink_mission_count_t record{};
    // The wire field has 16 bits, so `count` must lie in 0 to 65535; 65536 would announce 0 items.
    record.count = static_cast<uint16_t>(count);
    record.target_system = target_system();
    record.target_component = target_component();
    record.mission_type = static_cast<uint8_t>(mission_type);
    send(record, mavlink_msg_mission_count_encode_chan);
}

// `item` is a copy, so stamping the target leaves the caller's record alone. Sequence number,
// frame and mission type go out as the caller set them.
void CMavlinkCommand::writeMissionItem(mavlink_mission_item_int_t item) const {
    item.target_system = target_system();
    item.target_component = target_component();
    send(item, mavlink_msg_mission_item_int_encode_chan);
}

void CMavlinkCommand::getWayPointByNumber(const int& seq) const {
    mavlink_mission_request_int_t record{};
    // Mission items count from 0, so the last one of a mission of 5 is 4.
    record.seq = static_cast<uint16_t>(seq);
    record.target_system = target_system();
    record.target_component = target_component();
    record.mission_type = MAV_MISSION_TYPE_MISSION;
    send(record, mavlink_msg_mission_request_int_encode_chan);
}

void CMavlinkCommand::setCurrentMission(const int& seq) const {
    mavlink_mission_set_current_t record{};
    record.seq = static_cast<uint16_t>(seq);
    record.target_system = target_system();
    record.target_component = target_component();
    send(record, mavlink_msg_mission_set_current_encode_chan);
}

// Both manager calls come before the message, because the acknowledgement may arrive on the
// reading thread as soon as it is sent. Sending again goes through sendMissionClearAll, which
// leaves the manager alone.
void CMavlinkCommand::clearWayPoints() const {
    CMavlinkWayPointManager::getInstance().clearWayPoints();
    CMavlinkWayPointManager::getInstance().beginClear();
    sendMissionClearAll();
}

void CMavlinkCommand::sendMissionClearAll() const {
    mavlink_mission_clear_all_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.mission_type = MAV_MISSION_TYPE_MISSION;
    send(record, mavlink_msg_mission_clear_all_encode_chan);
}

void CMavlinkCommand::reloadWayPoints() const {
    CMavlinkWayPointManager::getInstance().reloadWayPoints();
}

void CMavlinkCommand::sendMissionAck(uint8_t target_system, uint8_t target_component,
                                     uint8_t type) const {
    mavlink_mission_ack_t record{};
    // The parameters hide the functions of the same names, so the acknowledgement goes to the
    // partner the caller names, not to the ids held by the SDK.
    record.target_system = target_system;
    record.target_component = target_component;
    record.type = type;
    record.mission_type = MAV_MISSION_TYPE_MISSION;
    send(record, mavlink_msg_mission_ack_encode_chan);
}

void CMavlinkCommand::requestParametersList() const {
    mavlink_param_request_list_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    send(record, mavlink_msg_param_request_list_encode_chan);
}

void CMavlinkCommand::readParameterByIndex(const uint16_t& index) const {
    mavlink_param_request_read_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    // The field is signed, and -1 means "look up by name", while param_id is left empty here. An
    // index must therefore stay at or below 32767; 65535 would turn into -1.
    record.param_index = static_cast<int16_t>(index);
    send(record, mavlink_msg_param_request_read_encode_chan);
}

void CMavlinkCommand::requestLogList(const uint16_t& first, const uint16_t& last) const {
    mavlink_log_request_list_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    // `first` and `last` are both included in the range.
    record.start = first;
    record.end = last;
    send(record, mavlink_msg_log_request_list_encode_chan);
}

void CMavlinkCommand::requestLogData(const uint16_t& id, const uint32_t& offset,
                                     const uint32_t& count) const {
    mavlink_log_request_data_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    record.id = id;
    // Offset and count are in bytes. One LOG_DATA answer holds at most 90, so a count of 900
    // brings ten messages, which the receiver puts in place by their own offsets.
    record.ofs = offset;
    record.count = count;
    send(record, mavlink_msg_log_request_data_encode_chan);
}

void CMavlinkCommand::requestLogEnd() const {
    mavlink_log_request_end_t record{};
    record.target_system = target_system();
    record.target_component = target_component();
    send(record, mavlink_msg_log_request_end_encode_chan);
}

}  // namespace mavlinksdk
