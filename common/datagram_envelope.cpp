#include "datagram_envelope.h"

#include "messages.h"
#include "module_messages.h"

namespace kovra::messages {

bool CDatagramEnvelope::read(const char* data, std::size_t length, DATAGRAM_ENVELOPE& envelope) {
    envelope = DATAGRAM_ENVELOPE();
    std::size_t text_length = 0;
    if (!datagramText(data, length, text_length)) {
        return false;
    }
    CDatagramEnvelope reader(envelope);
    return Json::sax_parse(data, data + text_length, &reader) && reader.m_object;
}

bool CDatagramEnvelope::null() {
    replace();
    return true;
}

bool CDatagramEnvelope::boolean(bool) {
    replace();
    return true;
}

bool CDatagramEnvelope::number_integer(Json::number_integer_t) {
    replace();
    return true;
}

bool CDatagramEnvelope::number_unsigned(Json::number_unsigned_t number) {
    replace();
    if (m_depth == 1 && m_key == KEY::TYPE) {
        m_envelope.has_type = true;
        m_envelope.type = number;
    }
    return true;
}

bool CDatagramEnvelope::number_float(Json::number_float_t, const Json::string_t&) {
    replace();
    return true;
}

bool CDatagramEnvelope::string(Json::string_t& text) {
    replace();
    if (m_depth != 1) {
        return true;
    }
    if (m_key == KEY::ROUTING) {
        m_envelope.has_routing = true;
        m_envelope.routing = text;
    } else if (m_key == KEY::TARGET) {
        m_envelope.target_is_text = true;
        m_envelope.target = text;
    } else if (m_key == KEY::SENDER_KEY) {
        m_envelope.has_sender_key = true;
        m_envelope.sender_key = text;
    }
    return true;
}

bool CDatagramEnvelope::binary(Json::binary_t&) {
    replace();
    return true;
}

bool CDatagramEnvelope::start_object(std::size_t) {
    if (m_depth == 0) {
        m_object = true;
    }
    enter();
    return true;
}

bool CDatagramEnvelope::end_object() {
    --m_depth;
    return true;
}

bool CDatagramEnvelope::start_array(std::size_t) {
    enter();
    return true;
}

bool CDatagramEnvelope::end_array() {
    --m_depth;
    return true;
}

bool CDatagramEnvelope::key(Json::string_t& name) {
    if (m_depth == 1) {
        m_key = name == KEY_MESSAGE_TYPE ? KEY::TYPE
                : name == KEY_ROUTING    ? KEY::ROUTING
                : name == KEY_TARGET     ? KEY::TARGET
                : name == KEY_SENDER_KEY ? KEY::SENDER_KEY
                                         : KEY::OTHER;
    }
    return true;
}

bool CDatagramEnvelope::parse_error(std::size_t, const std::string&,
                                    const nlohmann::detail::exception&) {
    return false;
}

void CDatagramEnvelope::enter() {
    replace();
    ++m_depth;
}

void CDatagramEnvelope::replace() {
    if (m_depth != 1) {
        return;
    }
    switch (m_key) {
        case KEY::TYPE:
            m_envelope.has_type = false;
            break;
        case KEY::ROUTING:
            m_envelope.has_routing = false;
            break;
        case KEY::TARGET:
            m_envelope.has_target = true;
            m_envelope.target_is_text = false;
            m_envelope.target.clear();
            break;
        case KEY::SENDER_KEY:
            m_envelope.has_sender_key = false;
            break;
        case KEY::OTHER:
            break;
    }
}

}  // namespace kovra::messages
