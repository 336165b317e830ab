#pragma once

// Message types ("mt") of the system and the fixed texts of the inter-module protocol.

#include <array>
#include <cstddef>

namespace kovra::messages {

inline constexpr int TYPE_UNIT_ID = 1004;
inline constexpr int TYPE_REMOTE_EXECUTE = 1005;
inline constexpr int TYPE_LOCATED_BINARY = 1006;
inline constexpr int TYPE_ERROR_MESSAGE = 1008;
inline constexpr int TYPE_FLIGHT_MODE = 1010;
inline constexpr int TYPE_CAMERA_LIST = 1012;
inline constexpr int TYPE_WAYPOINT_REACHED = 1020;
inline constexpr int TYPE_HOME_LOCATION = 1022;
inline constexpr int TYPE_FENCE_INFO = 1023;
inline constexpr int TYPE_FENCE_DEFINITION = 1024;
inline constexpr int TYPE_FENCE_HIT = 1025;
inline constexpr int TYPE_WAYPOINT_LIST = 1027;
inline constexpr int TYPE_FENCE_STATUS = 1029;
inline constexpr int TYPE_ARM = 1030;
inline constexpr int TYPE_CHANGE_ALTITUDE = 1031;
inline constexpr int TYPE_LAND = 1032;
inline constexpr int TYPE_GUIDED_POINT = 1033;
inline constexpr int TYPE_YAW = 1035;
inline constexpr int TYPE_GUIDED_TARGET = 1037;
inline constexpr int TYPE_CHANGE_SPEED = 1040;
inline constexpr int TYPE_TAKE_IMAGE = 1041;
inline constexpr int TYPE_UPLOAD_MISSION = 1046;
inline constexpr int TYPE_RC_SETTINGS = 1047;
inline constexpr int TYPE_SET_HOME = 1048;
inline constexpr int TYPE_RC_STICKS = 1052;
inline constexpr int TYPE_SWARM_FOLLOW = 1054;
inline constexpr int TYPE_MAKE_SWARM = 1056;
inline constexpr int TYPE_SWARM_FOLLOWER_REPORT = 1058;
inline constexpr int TYPE_MISSION_SYNC = 1061;
inline constexpr int TYPE_UDP_PROXY_STATUS = 1071;
inline constexpr int TYPE_UNIT_RENAME = 1072;
// The logs through the cloud.
inline constexpr int TYPE_LOG_LIST_REQUEST = 1080;
inline constexpr int TYPE_LOG_LIST = 1081;
inline constexpr int TYPE_LOG_DOWNLOAD = 1082;
inline constexpr int TYPE_LOG_DOWNLOAD_STATUS = 1083;
inline constexpr int TYPE_LOG_CHUNK = 1084;
inline constexpr int TYPE_LOG_CONFIRM = 1085;
inline constexpr int TYPE_LOG_FETCH = 1086;
inline constexpr int TYPE_LOG_FETCH_PROGRESS = 1087;
inline constexpr int TYPE_LIGHT_TELEMETRY = 2022;
inline constexpr int TYPE_SERVO_OUTPUT = 6001;
inline constexpr int TYPE_MAVLINK_FRAMES = 6502;
inline constexpr int TYPE_LOAD_TASKS = 9001;
inline constexpr int TYPE_PING = 9005;
inline constexpr int TYPE_CONNECTION_STATUS = 9007;
inline constexpr int TYPE_UDP_PROXY_SETUP = 9008;
// Inter-module only.
inline constexpr int TYPE_MODULE_ID = 9100;
inline constexpr int TYPE_MODULE_REMOTE_EXECUTE = 9101;
inline constexpr int TYPE_MODULE_LOCATION = 9102;

// Routing keys of a module's message.
inline constexpr const char* KEY_SENDER_KEY = "GU";
inline constexpr const char* KEY_TARGET = "tg";
inline constexpr const char* KEY_ROUTING = "ty";
inline constexpr const char* KEY_MESSAGE_TYPE = "mt";
inline constexpr const char* KEY_BODY = "ms";

// Routing types "ty".
inline constexpr const char* ROUTING_INTERNAL = "uv";
inline constexpr const char* ROUTING_INDIVIDUAL = "i";
inline constexpr const char* ROUTING_GROUP = "g";
inline constexpr const char* ROUTING_SYSTEM = "s";

// Reserved party names.
inline constexpr const char* TARGET_GCS = "_GCS_";
inline constexpr const char* TARGET_SYS = "_SYS_";

// Module class of the communicator in its own ID record.
inline constexpr const char* MODULE_CLASS_COMM = "comm";
// Version a module's ID record stands for when it names none.
inline constexpr const char* MODULE_VERSION_UNKNOWN = "na";

// The largest datagram either side accepts; the receive buffers hold one more zero byte.
inline constexpr std::size_t MAX_DATAGRAM_LENGTH = 65507;

// The message types the flight-control module subscribes to, in the order it sends them.
inline constexpr std::array<int, 31> FCB_SUBSCRIPTIONS = {
    1005, 1010, 1023, 1024, 1030, 1031, 1032, 1033, 1034, 1035, 1037, 1040, 1042, 1043, 1044, 1046,
    1047, 1048, 1052, 2022, 6001, 1061, 1056, 1054, 6502, 1071, 9008, 1080, 1082, 1085, 1086};

}  // namespace kovra::messages
