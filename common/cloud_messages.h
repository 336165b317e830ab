#pragma once

// The envelope of every message between a unit and the cloud communication server.

#include "helpers.h"
#include "program_versions.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::cloud {

// The program version announced to the cloud: "ver" of the login, "dv" of the unit ID.
inline constexpr const char* PROGRAM_VERSION = COMM_VERSION;

inline constexpr const char* KEY_ROUTING = "ty";
inline constexpr const char* KEY_SENDER = "sd";
inline constexpr const char* KEY_TARGET = "tg";
inline constexpr const char* KEY_MESSAGE_TYPE = "mt";
inline constexpr const char* KEY_BODY = "ms";
inline constexpr const char* KEY_PERMISSIONS = "p";

inline constexpr const char* ROUTING_GROUP = "g";
inline constexpr const char* ROUTING_INDIVIDUAL = "i";
inline constexpr const char* ROUTING_SYSTEM = "s";

inline constexpr const char* PARTY_GCS = "_GCS_";
inline constexpr const char* PARTY_SYS = "_SYS_";

inline constexpr int TYPE_UNIT_ID = 1004;
inline constexpr int TYPE_REMOTE_EXECUTE = 1005;
inline constexpr int TYPE_ERROR_MESSAGE = 1008;
inline constexpr int TYPE_CAMERA_LIST = 1012;
inline constexpr int TYPE_UNIT_RENAME = 1072;
inline constexpr int TYPE_LOAD_TASKS = 9001;
inline constexpr int TYPE_PING = 9005;
inline constexpr int TYPE_CONNECTION_STATUS = 9007;

// Commands ("C") of a remote execute that the communicator acts on itself.
inline constexpr int CMD_SEND_ID = 1004;
inline constexpr int CMD_CAMERA_LIST = 1012;
inline constexpr int CMD_CAMERA_ACTIVATE = 110;

// A received envelope that passed the checks every receiver makes.
struct CLOUD_ENVELOPE {
    Json json;
    uint64_t message_type = 0;
    bool is_system = false;
    // Unit messages only.
    std::string sender;
};

// Reads a received message: a text message whole, a binary one up to its first zero byte.
// False when it must be dropped: not JSON, "ty" not a string, "mt" not a non-negative
// integer (or beyond what a message type can be), or a unit message whose "sd" is not a string.
bool parseCloudEnvelope(const char* data, std::size_t length, bool binary, CLOUD_ENVELOPE& out);

// The compact text form; false when a text in it is not valid UTF-8.
bool serialiseEnvelope(const Json& envelope, std::string& out);

// The binary form: envelope text, one zero byte, then the payload.
std::string buildBinaryFrame(const std::string& envelope_text, const char* payload,
                             std::size_t length);

}  // namespace kovra::cloud
