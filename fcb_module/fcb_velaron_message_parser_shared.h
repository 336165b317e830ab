// Field readers, console labels and numbers shared by the command parser's source files.
#pragma once

#include "helpers.h"

#include <cstdint>
#include <limits>

namespace kovra::fcb::parser_detail {

using value_t = Json::value_t;

// Console labels of the refusals.
inline constexpr const char* LABEL_FLIGHT_CONTROL = "FlightControl: ";
// Several commands share one permission, so each has its own label and the console shows which one
// was refused.
inline constexpr const char* LABEL_ARM = "Arm: ";
inline constexpr const char* LABEL_CHANGE_ALTITUDE = "ChangeAltitude: ";
inline constexpr const char* LABEL_LAND = "Land: ";
inline constexpr const char* LABEL_GUIDED_POINT = "GuidedPoint: ";
inline constexpr const char* LABEL_YAW = "DoYAW: ";
inline constexpr const char* LABEL_CHANGE_SPEED = "ChangeSpeed: ";
inline constexpr const char* LABEL_SET_HOME = "SET_HOME_LOCATION: ";
inline constexpr const char* LABEL_LIGHT_TELEMETRY = "LightTelemetry: ";
inline constexpr const char* LABEL_SERVO = "ServoChannel: ";
// Printed by doMavlinkFrames itself, which wants all the bits of full control before it parses a
// frame.
inline constexpr const char* LABEL_MAVLINK = "MAVLINK: ";
inline constexpr const char* LABEL_CLEAR_WAY_POINTS = "CLEAR_WAY_POINTS_FROM_FCB: ";
inline constexpr const char* LABEL_UPLOAD_WAY_POINTS = "UploadWayPoints: ";
inline constexpr const char* LABEL_RC_SETTINGS = "RemoteControlSettings: ";
inline constexpr const char* LABEL_RC_STICKS = "RemoteControl2: ";
// Printed by doUdpProxySetup itself: only the system sender may set the relay up, so no permission
// bit is involved.
inline constexpr const char* LABEL_UDP_PROXY = "UdpProxy: ";
inline constexpr const char* LABEL_TELEMETRY_CONTROL = "TELEMETRYCTRL: ";
inline constexpr const char* LABEL_CLEAR_FENCES = "CLEAR_FENCE_DATA: ";
inline constexpr const char* LABEL_SET_FENCE = "SET_FENCE_DATA: ";
inline constexpr const char* LABEL_MISSION_SYNC = "MissionSync: ";
inline constexpr const char* LABEL_PROXY_PORT = "SET_UDPPROXY_CLIENT_PORT: ";
inline constexpr const char* LABEL_PROXY_INFO = "UDPProxy_Info: ";
inline constexpr const char* LABEL_LOG_LIST = "LogList: ";
inline constexpr const char* LABEL_LOG_DOWNLOAD = "LogDownload: ";
inline constexpr const char* LABEL_LOG_FETCH = "LogFetch: ";

// Commands ("C") of a remote execute.
inline constexpr uint64_t EXECUTE_TELEMETRY_CONTROL = 108;
// These numbers are part of the message format. Changing one makes the unit take a sender's
// command for another or for none.
inline constexpr uint64_t EXECUTE_RELOAD_WAY_POINTS = 501;
inline constexpr uint64_t EXECUTE_CLEAR_WAY_POINTS = 502;
inline constexpr uint64_t EXECUTE_SET_CURRENT_MISSION = 504;
inline constexpr uint64_t EXECUTE_CLEAR_FENCES = 503;
inline constexpr uint64_t EXECUTE_PARAMETER_LIST = 505;
inline constexpr uint64_t EXECUTE_PROXY_PORT = 506;
inline constexpr uint64_t EXECUTE_HOME_LOCATION = 1022;
inline constexpr uint64_t EXECUTE_FENCE_INFO = 1023;
inline constexpr uint64_t EXECUTE_FENCE_STATUS = 1029;
inline constexpr uint64_t EXECUTE_PROXY_INFO = 1071;
inline constexpr uint64_t EXECUTE_LOAD_TASKS = 9001;

// Servo values that stand for the ends of the PWM range.
inline constexpr uint64_t SERVO_HIGH_MARKER = 9999;
// As 0 is a marker, it is never sent to a servo as a plain value.
inline constexpr uint64_t SERVO_LOW_MARKER = 0;
inline constexpr int SERVO_HIGH_PWM = 2000;
inline constexpr int SERVO_LOW_PWM = 1000;

// The communicator consumes an identity sent here and announces the unit to its group.
inline constexpr const char* TARGET_GROUP_ANNOUNCE = "_GD_";

// Telemetry control actions ("Act").
inline constexpr uint64_t TELEMETRY_RESUME = 3;
// The only action that reads "LVL". Pause and resume pass -1 as the streaming level.
inline constexpr uint64_t TELEMETRY_LEVEL = 4;
inline constexpr uint64_t TELEMETRY_PAUSE = 5;

// The highest port a fixed relay port may be.
inline constexpr int64_t MAX_PROXY_PORT = 65534;

// Actions of a follower report.
inline constexpr int32_t FOLLOWER_JOINS = 1;

// The JSON parser stores 5 as unsigned, -5 as signed and 5.0 as a float. The readers below build
// on this split, so a caller must name each type it accepts.
inline bool isUnsigned(const Json& body, const char* key) {
    return validateField(body, key, value_t::number_unsigned);
}

// Both types are needed, since a parsed whole number is signed only when it is negative.
inline bool isInteger(const Json& body, const char* key) {
    return isUnsigned(body, key) || validateField(body, key, value_t::number_integer);
}

// A whole number such as 30 is not a float here. Callers that also accept those add isUnsigned.
inline bool isFloat(const Json& body, const char* key) {
    return validateField(body, key, value_t::number_float);
}

inline bool isBoolean(const Json& body, const char* key) {
    return validateField(body, key, value_t::boolean);
}

// Checked before get, which throws on a value that is not a string.
inline bool isString(const Json& body, const char* key) {
    return validateField(body, key, value_t::string);
}

// An unsigned or signed field that fits a 32-bit signed value.
inline bool readInt32(const Json& body, const char* key, int32_t& value) {
    if (isUnsigned(body, key)) {
        const uint64_t number = body[key].get<uint64_t>();
        // Compared as unsigned 64-bit, before narrowing: 2147483647 passes, while 2147483648 is
        // refused instead of turning negative.
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return false;
        }
        value = static_cast<int32_t>(number);
        return true;
    }
    if (validateField(body, key, value_t::number_integer)) {
        // Read at 64 bits so that the range test sees the whole number: -2147483648 passes,
        // -2147483649 does not.
        const int64_t number = body[key].get<int64_t>();
        if (number < std::numeric_limits<int32_t>::min() ||
            number > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        value = static_cast<int32_t>(number);
        return true;
    }
    // A missing field, a fraction or another type ends here, with the caller's value unchanged.
    return false;
}

// An unsigned field no greater than `maximum`.
inline bool readUnsigned(const Json& body, const char* key, uint64_t maximum, uint64_t& value) {
    if (!isUnsigned(body, key)) {
        return false;
    }
    // Written before the bound is tested, so a number that is too large is left in `value`
    // although the result is false. With a maximum of 65534, 65535 gives false and stays behind.
    // Callers must go by the result and not by the value.
    value = body[key].get<uint64_t>();
    return value <= maximum;
}

}  // namespace kovra::fcb::parser_detail
