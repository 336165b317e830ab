#pragma once

// The datagrams of the inter-module protocol: builders for both sides and the readers every
// receiver uses. A datagram is the compact JSON text of one message, optionally followed by
// one zero byte and a binary payload.

#include "helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::messages {

// Deeper JSON is refused: copying or printing it would recurse past a thread's stack.
inline constexpr int MAX_NESTING_DEPTH = 64;

// The "ms" of a module's 9100.
struct MODULE_ID_RECORD {
    std::string module_id;               // "a"
    std::string module_class;            // "b"
    Json subscriptions = Json::array();  // "c", message types
    Json features = Json::array();       // "d", feature letters
    std::string module_key;              // "e"
    int64_t instance_time_stamp = 0;     // "u", seconds since the Epoch at start
    std::string version;                 // "v"
};

// The "ms" of the communicator's 9100.
struct COMM_ID_RECORD {
    std::string module_id;   // "a"
    std::string module_key;  // "e"
    std::string party_id;    // "f"."sd"
    std::string group_id;    // "f"."gr"
    int link_status = 1;     // "g"
};

// A module's message: "ty" "uv" when internal, else "i" with a target, else "g".
Json buildJMSG(const std::string& module_key, const std::string& target, const Json& body, int type,
               bool internal);
// The same message followed by a zero byte and the payload, as one datagram.
std::string buildBMSG(const std::string& module_key, const std::string& target, const char* payload,
                      std::size_t length, int type, bool internal, const Json& body);
// A module's system message for the cloud server; it carries no "GU".
Json buildSYSMSG(const Json& body, int type);
// A module's remote execute of `command` by the communicator.
Json buildMREMSG(int command);
// A module's 9100; "z" asks the communicator for its ID.
Json buildModuleID(const MODULE_ID_RECORD& record, bool reSend);
// The communicator's 9100.
Json buildCommunicatorID(const COMM_ID_RECORD& record, bool reSend);

// The compact text of a message; texts that are not UTF-8 are replaced, never thrown.
std::string toDatagram(const Json& message);
std::string toBinaryDatagram(const Json& message, const char* payload, std::size_t length);

// The JSON part of a datagram, read up to its first zero byte; a discarded value
// (is_discarded()) when it is not JSON or nests deeper than MAX_NESTING_DEPTH.
Json parseDatagram(const char* data, std::size_t length);
// The length of a datagram's JSON part, up to its first zero byte; false when it nests deeper
// than MAX_NESTING_DEPTH.
bool datagramText(const char* data, std::size_t length, std::size_t& text_length);
// The communicator's reading: binary when payload bytes follow the first zero byte, or else
// when neither of the last two bytes is '}'.
bool isBinaryDatagram(const char* data, std::size_t length);

// The bytes after the first zero byte; empty (pointing at the datagram's end) when there is none.
struct DATAGRAM_PAYLOAD {
    const char* data = nullptr;
    std::size_t length = 0;
};
DATAGRAM_PAYLOAD datagramPayload(const char* data, std::size_t length);

}  // namespace kovra::messages
