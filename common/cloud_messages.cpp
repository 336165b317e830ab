/*
 * Turns received cloud messages into checked envelopes, and envelopes back into text or binary
 * frames. Reading first finds where the JSON ends, then parses it and checks the fields in turn.
 * Sending serialises the envelope first and puts that text in front of the payload. Malformed JSON
 * or text is reported by a false result.
 */
#include "cloud_messages.h"

#include <cstring>
#include <limits>

namespace kovra::cloud {

bool parseCloudEnvelope(const char* data, std::size_t length, bool binary, CLOUD_ENVELOPE& out) {
    std::size_t envelope_length = length;
    const void* zero = std::memchr(data, 0, length);
    if (zero != nullptr) {
        // The parser would stop there, so a text message would pass with bytes after its JSON.
        if (!binary) {
            return false;
        }
        envelope_length = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
    }
    Json json = Json::parse(data, data + envelope_length, nullptr, false);
    if (json.is_discarded() || !validateField(json, KEY_ROUTING, Json::value_t::string) ||
        !validateField(json, KEY_MESSAGE_TYPE, Json::value_t::number_unsigned)) {
        return false;
    }
    out.message_type = json[KEY_MESSAGE_TYPE].get<uint64_t>();
    // Larger numbers would wrap onto real message types where types are plain ints.
    if (out.message_type > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return false;
    }
    out.is_system = json[KEY_ROUTING].get_ref<const std::string&>() == ROUTING_SYSTEM;
    // Cleared first, so that a reused structure does not keep the sender of an earlier message.
    out.sender.clear();
    if (!out.is_system) {
        if (!validateField(json, KEY_SENDER, Json::value_t::string)) {
            return false;
        }
        out.sender = json[KEY_SENDER].get<std::string>();
    }
    // Moved last, since the fields above are still read from it; after a false result the caller's
    // JSON is unchanged.
    out.json = std::move(json);
    return true;
}

bool serialiseEnvelope(const Json& envelope, std::string& out) {
    try {
        out = envelope.dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::string buildBinaryFrame(const std::string& envelope_text, const char* payload,
                             std::size_t length) {
    std::string frame;
    frame.reserve(envelope_text.size() + 1 + length);
    frame.append(envelope_text);
    // dump() escapes control characters, so the first zero byte in the frame is this separator: 17
    // bytes of text and 3 of payload give 21.
    frame.push_back('\0');
    if (length > 0) {
        frame.append(payload, length);
    }
    return frame;
}

}  // namespace kovra::cloud
