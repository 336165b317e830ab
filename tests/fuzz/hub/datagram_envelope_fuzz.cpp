// The hub's envelope reader against the full parser: on any datagram both must agree on
// whether it is an object and on every routing field, or routing and the body would part ways.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "datagram_envelope.h"
#include "messages.h"
#include "module_messages.h"

namespace {

using kovra::messages::DATAGRAM_ENVELOPE;

bool textField(const Json& message, const char* key, bool has, const std::string& value) {
    const bool is_text = message.contains(key) && message[key].is_string();
    return has == is_text && (!is_text || value == message[key].get<std::string>());
}

bool sameAsParsed(const Json& message, const DATAGRAM_ENVELOPE& envelope) {
    using namespace kovra::messages;
    const bool is_unsigned =
        message.contains(KEY_MESSAGE_TYPE) && message[KEY_MESSAGE_TYPE].is_number_unsigned();
    if (envelope.has_type != is_unsigned ||
        (is_unsigned && envelope.type != message[KEY_MESSAGE_TYPE].get<uint64_t>())) {
        return false;
    }
    return envelope.has_target == message.contains(KEY_TARGET) &&
           textField(message, KEY_ROUTING, envelope.has_routing, envelope.routing) &&
           textField(message, KEY_TARGET, envelope.target_is_text, envelope.target) &&
           textField(message, KEY_SENDER_KEY, envelope.has_sender_key, envelope.sender_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kovra::messages::MAX_DATAGRAM_LENGTH) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    const Json message = kovra::messages::parseDatagram(text, size);
    DATAGRAM_ENVELOPE envelope;
    const bool read = kovra::messages::CDatagramEnvelope::read(text, size, envelope);
    if (read != message.is_object() || (read && !sameAsParsed(message, envelope))) {
        std::abort();
    }
    return 0;
}
