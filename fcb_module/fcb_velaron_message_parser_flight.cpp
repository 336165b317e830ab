// The command parser's flight commands: modes, arming, take-off and landing, guided points,
// speed, yaw, home, swarms, servos and the remote sticks. Apart from the data messages, whose
// checks are of another kind (sizes, formats, permissions on whole files).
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

// The shared last step of doSetMode and doLand. It has CFCBModes translate the mode into the
// autopilot's numbers for the current vehicle type and then sends them. The ground stations' block
// and the sender's permission are not looked at here, so a caller must have checked both.
void CFCBVelaronMessageParser::setMode(uint64_t mode) {
    // Values beyond the mode numbering would wrap onto a real mode when narrowed.
    if (mode > static_cast<uint64_t>(std::numeric_limits<int16_t>::max())) {
        // 32767 is the last number let through. Cut to 16 bits, 65545 would read as 9.
        return;
    }
    // These three are outputs of the translation below. The zeros are only starting values.
    int base_mode = 0;
    int custom_mode = 0;
    int custom_sub_mode = 0;
    CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(mode),
                                static_cast<VEHICLE_TYPE>(m_fcb_main.getVehicleType()), base_mode,
                                custom_mode, custom_sub_mode);
    // A mode this vehicle type does not have ends here: nothing is sent and the sender is not
    // told.
    if (custom_mode == NO_CUSTOM_MODE) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().doSetMode(base_mode, custom_mode, custom_sub_mode);
}

// The block is tested before the permission, and the short circuit means a blocked message prints
// no refusal. The other flight commands keep the same order.
void CFCBVelaronMessageParser::doSetMode(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_FLIGHT_CONTROL)) {
        return;
    }
    // The type is checked before get, because the JSON library throws on a string and quietly
    // converts a fraction. A negative mode is not unsigned and is dropped too.
    if (!isUnsigned(body, "F")) {
        return;
    }
    setMode(body["F"].get<uint64_t>());
}

// Needs no body, as the mode is fixed. It goes through setMode, so a vehicle type without a
// landing mode is sent nothing.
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
    // "D" is optional and counts as false when absent. When it is present with another type the
    // whole command is dropped, not carried out without force.
    bool force = false;
    if (body.contains("D")) {
        if (!isBoolean(body, "D")) {
            return;
        }
        force = body["D"].get<bool>();
    }
    mavlinksdk::CMavlinkCommand::getInstance().doArmDisarm(body["A"].get<bool>(), force);
}

// One message serves two purposes: a flying vehicle changes its altitude, one that is not flying
// takes off to it. Either can be refused for want of a known position or home altitude, and the
// ground stations are then told why.
void CFCBVelaronMessageParser::doChangeAltitude(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() ||
        !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_CHANGE_ALTITUDE)) {
        return;
    }
    // Whole numbers and fractions have different JSON types, so both 20 and 20.5 must be listed. A
    // negative whole number such as -5 matches neither and is dropped.
    if (!isFloat(body, "a") && !isUnsigned(body, "a")) {
        return;
    }
    const float altitude = static_cast<float>(body["a"].get<double>());
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    if (mavlinksdk::CVehicle::getInstance().isFlying()) {
        if (!command.changeAltitude(altitude, m_fcb_main.isGuidedMode())) {
            LOG_WARNING << "ChangeAltitude refused: the vehicle's position is not known";
            m_facade.sendErrorMessage(messages::TARGET_GCS, 0, 7, MAV_SEVERITY_ERROR,
                                      "Change altitude refused: vehicle position unknown.");
        }
    } else if (!command.takeOff(altitude)) {
        LOG_WARNING << "Take-off refused: the autopilot wants an altitude above sea level and the "
                       "home altitude is not known";
        m_facade.sendErrorMessage(messages::TARGET_GCS, 0, 7, MAV_SEVERITY_ERROR,
                                  "Take-off refused: home altitude unknown.");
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
    // An altitude of the wrong type drops the message, so the vehicle never sets off for the point
    // at a height the sender did not mean.
    const bool has_altitude = body.contains("l");
    if (has_altitude && !isFloat(body, "l") && !isUnsigned(body, "l")) {
        return;
    }
    const double latitude = body["a"].get<double>();
    const double longitude = body["g"].get<double>();
    // Millimetres, as the vehicle reports its altitude above home.
    double altitude = mavlinksdk::CVehicle::getInstance().getMsgGlobalPositionInt().relative_alt;
    // Zero means the same as no altitude: stay at the present height. With "l" 25.5 the variable
    // becomes 25500; without it, a reported 12000 stays and means 12 m. has_altitude must be
    // tested first, because reading a missing key of a const JSON object is undefined behaviour.
    if (has_altitude && body["l"].get<double>() != 0) {
        altitude = body["l"].get<double>() * 1000;
    }
    mavlinksdk::CMavlinkCommand::getInstance().gotoGuidedPoint(latitude, longitude,
                                                               altitude / 1000);
    // The report carries the altitude in millimetres, while the command above got metres. A sender
    // that gave no altitude learns here which one was used.
    m_facade.sendFCBTargetLocation(sender.party_id, latitude, longitude, altitude);
}

void CFCBVelaronMessageParser::doYaw(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_FLIGHT_CONTROL, LABEL_YAW)) {
        return;
    }
    // All four fields are required. "A" and "R" may be negative but must be whole numbers, since
    // isInteger accepts both integer types and no fractions.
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
    // The speed may be whole or fractional, but a negative whole number is refused.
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

// Asks for the mission permission, not the flight control one that the movement commands need.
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
    // Zero stands for the altitude of the home already known, which arrives in millimetres: 584000
    // becomes 584 m. A home at exactly 0 m therefore cannot be asked for.
    if (given_altitude == 0) {
        altitude = mavlinksdk::CVehicle::getInstance().getMsgHomePosition().altitude / 1000.0f;
    }
    mavlinksdk::CMavlinkCommand::getInstance().setHome(
        0, static_cast<float>(body["T"].get<double>()), static_cast<float>(body["O"].get<double>()),
        altitude);
}

// "a" is the follower's index, "b" the party to follow and "c" the unit that is to act. The index
// is required even when the message ends the following.
void CFCBVelaronMessageParser::doSwarmFollow(const Json& body) {
    if (m_fcb_main.isGCSBlocked()) {
        return;
    }
    int32_t index = 0;
    if (!readInt32(body, "a", index) || !isString(body, "c")) {
        return;
    }
    // A unit not named in "c" ignores the message.
    if (body["c"].get<std::string>() != m_fcb_main.getPartyID()) {
        return;
    }
    // Without a string in "b" there is nobody to follow, so the unit leaves the one it follows.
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
    // The bound keeps the cast at the end from changing the number. The addressed unit is in "b"
    // here, not in "c" as in the two other swarm messages.
    if (!readUnsigned(body, "a", std::numeric_limits<VELARON_SWARM_FORMATION>::max(), formation) ||
        !isString(body, "b")) {
        return;
    }
    if (body["b"].get<std::string>() != m_fcb_main.getPartyID()) {
        return;
    }
    m_swarm_manager.makeSwarm(static_cast<VELARON_SWARM_FORMATION>(formation));
}

// Handled by the unit named in "c", the one being followed; "d" is the follower that reports.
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
    // "b" is read only for a joining follower, so other actions need no index. A join without a
    // usable index adds nobody.
    if (action == FOLLOWER_JOINS && readInt32(body, "b", index)) {
        m_swarm_manager.addSlave(body["d"].get<std::string>(), index);
    }
}

void CFCBVelaronMessageParser::doMissionSync(const Json& body, const VELARON_SENDER& sender) {
    // An event moves the mission on; other units of the group send it without permissions.
    if (m_fcb_main.isGCSBlocked() ||
        (sender.from_ground_station &&
         !isPermitted(sender, PERMISSION_MISSION, LABEL_MISSION_SYNC))) {
        return;
    }
    if (!isUnsigned(body, "a")) {
        return;
    }
    // Events are 16-bit values on the servo outputs; larger numbers are cut to that width.
    const auto event = static_cast<uint16_t>(body["a"].get<uint64_t>());
    // The cast keeps the 16 bits and changes only how they read: 40000 is passed on as -25536, and
    // 65537 was already cut to 1.
    m_fcb_main.insertIncommingEvent(static_cast<int16_t>(event));
}

void CFCBVelaronMessageParser::doServo(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_SERVO, LABEL_SERVO)) {
        return;
    }
    // Both numbers end up as int, so anything above its maximum is refused before a cast could
    // turn it negative.
    const auto int_maximum = static_cast<uint64_t>(std::numeric_limits<int>::max());
    uint64_t output = 0;
    uint64_t pwm = 0;
    if (!readUnsigned(body, "n", int_maximum, output) ||
        !readUnsigned(body, "v", int_maximum, pwm)) {
        return;
    }
    int value = static_cast<int>(pwm);
    // 9999 becomes 2000 and 0 becomes 1000; any other value, such as 1500, is sent as given.
    if (pwm == SERVO_HIGH_MARKER) {
        value = SERVO_HIGH_PWM;
    } else if (pwm == SERVO_LOW_MARKER) {
        value = SERVO_LOW_PWM;
    }
    mavlinksdk::CMavlinkCommand::getInstance().setServo(static_cast<int>(output), value);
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
    // Sent after the joystick change, whatever that change came to, as its result is not looked
    // at.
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
        // On failure the target is left untouched, which the optional sticks below rely on.
        if (!isUnsigned(body, key)) {
            return false;
        }
        // The limit is applied at full width. Narrowed first, 65537 would become 1 instead of
        // 1000.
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
    // Channels that no stick writes below keep this marker, so updateRemoteControlChannels can
    // tell them from a stick at 0.
    input.fill(CFCBMain::RC_NOT_DRIVEN);
    // The four main sticks are reversed: 250 becomes 750. As they were held to 0-1000, the results
    // stay in that range as well.
    const int16_t roll = static_cast<int16_t>(1000 - aileron);
    const int16_t pitch = static_cast<int16_t>(1000 - elevator);
    const int16_t thrust = static_cast<int16_t>(1000 - throttle);
    const int16_t yaw = static_cast<int16_t>(1000 - rudder);
    if (m_fcb_main.isSmartChannelsActive() && m_fcb_main.isRCMAPReady()) {
        const std::array<uint16_t, 4> rcmap = m_fcb_main.getRCMAPIndices();
        // The order must match that of the indices from getRCMAPIndices, since both are walked
        // with the same counter.
        const int16_t values[4] = {roll, pitch, thrust, yaw};
        for (std::size_t axis = 0; axis < rcmap.size(); ++axis) {
            // An index beyond the table is skipped, which leaves that axis not driven instead of
            // writing outside the array.
            if (rcmap[axis] < CFCBMain::RC_CHANNELS) {
                input[rcmap[axis]] = values[axis];
            }
        }
    } else {
        input[0] = roll;
        input[1] = pitch;
        input[2] = thrust;
        input[3] = yaw;
        // Optional sticks for the four channels after the main ones: "w" goes to input[4], "z" to
        // input[7]. They are not reversed, and a missing or mistyped one leaves its channel not
        // driven without dropping the message. With mapped channels they are not read.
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

}  // namespace kovra::fcb
