/*
 * Builds the JSON messages that modules exchange, turns them into datagrams and takes received
 * datagrams apart. A datagram is compact JSON text, optionally followed by a zero byte and a raw
 * payload. The first zero byte is the boundary for every reader here, which works because the JSON
 * writer escapes control characters and so leaves no zero byte in the text.
 */
#include "module_messages.h"

#include "messages.h"

#include <cstring>

namespace kovra::messages {

namespace {

std::size_t textLength(const char* data, std::size_t length) {
    const void* zero = std::memchr(data, '\0', length);
    return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : length;
}

// Bracket depth outside strings; the parser checks the rest.
bool nestsTooDeep(const char* text, std::size_t length) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string and expose its
                // brackets to the count.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING_DEPTH) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            // Stray closing brackets can take the count below zero, but the parser refuses such
            // text anyway.
            --depth;
        }
    }
    return false;
}

// Internal wins over any target; otherwise an empty target means the group and a named one an
// individual.
const char* routingOf(const std::string& target, bool internal) {
    if (internal) {
        return ROUTING_INTERNAL;
    }
    return target.empty() ? ROUTING_GROUP : ROUTING_INDIVIDUAL;
}

}  // namespace

Json buildJMSG(const std::string& module_key, const std::string& target, const Json& body, int type,
               bool internal) {
    return {{KEY_SENDER_KEY, module_key},
            {KEY_TARGET, target},
            {KEY_ROUTING, routingOf(target, internal)},
            {KEY_MESSAGE_TYPE, type},
            {KEY_BODY, body}};
}

std::string buildBMSG(const std::string& module_key, const std::string& target, const char* payload,
                      std::size_t length, int type, bool internal, const Json& body) {
    return toBinaryDatagram(buildJMSG(module_key, target, body, type, internal), payload, length);
}

Json buildSYSMSG(const Json& body, int type) {
    return {{KEY_TARGET, TARGET_SYS},
            {KEY_ROUTING, ROUTING_SYSTEM},
            {KEY_MESSAGE_TYPE, type},
            {KEY_BODY, body}};
}

Json buildMREMSG(int command) {
    // The double braces make the body an object: command 5 gives {"C":5}, where single ones would
    // give the array ["C",5].
    return {{KEY_ROUTING, ROUTING_INTERNAL},
            {KEY_MESSAGE_TYPE, TYPE_MODULE_REMOTE_EXECUTE},
            {KEY_BODY, {{"C", command}}}};
}

Json buildModuleID(const MODULE_ID_RECORD& record, bool reSend) {
    const Json ms = {{"a", record.module_id},     {"b", record.module_class},
                     {"c", record.subscriptions}, {"d", record.features},
                     {"e", record.module_key},    {"u", record.instance_time_stamp},
                     {"v", record.version},       {"z", reSend}};
    return {{KEY_ROUTING, ROUTING_INTERNAL}, {KEY_MESSAGE_TYPE, TYPE_MODULE_ID}, {KEY_BODY, ms}};
}

// Shares its message type with buildModuleID(), but "c" and "d" are fixed to an empty string and
// null, and "f" and "g" are added.
Json buildCommunicatorID(const COMM_ID_RECORD& record, bool reSend) {
    const Json ms = {{"a", record.module_id},
                     {"b", MODULE_CLASS_COMM},
                     {"c", ""},
                     {"d", nullptr},
                     {"e", record.module_key},
                     {"f", {{"sd", record.party_id}, {"gr", record.group_id}}},
                     {"g", record.link_status},
                     {"z", reSend}};
    return {{KEY_ROUTING, ROUTING_INTERNAL}, {KEY_MESSAGE_TYPE, TYPE_MODULE_ID}, {KEY_BODY, ms}};
}

std::string toDatagram(const Json& message) {
    // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string toBinaryDatagram(const Json& message, const char* payload, std::size_t length) {
    std::string datagram = toDatagram(message);
    // Added even without a payload. {} then becomes three bytes, which isBinaryDatagram() still
    // takes for text, since its second last byte is '}'.
    datagram.push_back('\0');
    if (length > 0) {
        datagram.append(payload, length);
    }
    return datagram;
}

bool datagramText(const char* data, std::size_t length, std::size_t& text_length) {
    text_length = textLength(data, length);
    return !nestsTooDeep(data, text_length);
}

// Throws nothing on bad input: text that nests too deep, is empty or is malformed gives a
// discarded value, which the caller has to test for.
Json parseDatagram(const char* data, std::size_t length) {
    std::size_t text_length = 0;
    if (!datagramText(data, length, text_length)) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(data, data + text_length, nullptr, false);
}

bool isBinaryDatagram(const char* data, std::size_t length) {
    // A payload after the zero byte makes it binary whatever its last bytes are: a MAVLink
    // checksum ending in '}' must not turn a batch into text and lose its frames.
    if (textLength(data, length) + 1 < length) {
        return true;
    }
    // What gets here has no zero byte, or just one at its very end, hence the look at the last two
    // bytes. An empty datagram counts as binary.
    const bool last_closes = length >= 1 && data[length - 1] == '}';
    const bool second_last_closes = length >= 2 && data[length - 2] == '}';
    return !last_closes && !second_last_closes;
}

DATAGRAM_PAYLOAD datagramPayload(const char* data, std::size_t length) {
    const std::size_t text_length = textLength(data, length);
    if (text_length >= length) {
        return {data + length, 0};
    }
    // Points into the caller's buffer without copying, so it's valid only as long as that is. With
    // 10 bytes and the zero at index 6, the payload is the 3 bytes from index 7.
    return {data + text_length + 1, length - text_length - 1};
}

}  // namespace kovra::messages
