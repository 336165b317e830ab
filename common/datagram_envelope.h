#pragma once

// The top-level fields of an inter-module datagram that routing reads, taken from the text
// without building the message.

#include "helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::messages {

// What messages::parseDatagram's object would hold under "mt", "ty", "tg" and "GU" (a key
// given twice counts with its last value).
struct DATAGRAM_ENVELOPE {
    bool has_type = false;  // "mt" is an unsigned integer
    uint64_t type = 0;
    bool has_routing = false;  // "ty" is a text
    std::string routing;
    bool has_target = false;  // "tg" is there, of any type
    bool target_is_text = false;
    std::string target;
    bool has_sender_key = false;  // "GU" is a text
    std::string sender_key;
};

// Reads the envelope from the SAX events of the datagram's JSON part; nested values are only
// read past. false when parseDatagram would give no object (bad JSON, too deep, not an object).
class CDatagramEnvelope {
public:
    static bool read(const char* data, std::size_t length, DATAGRAM_ENVELOPE& envelope);

    explicit CDatagramEnvelope(DATAGRAM_ENVELOPE& envelope) : m_envelope(envelope) {}

    bool null();
    bool boolean(bool);
    bool number_integer(Json::number_integer_t);
    bool number_unsigned(Json::number_unsigned_t number);
    bool number_float(Json::number_float_t, const Json::string_t&);
    bool string(Json::string_t& text);
    bool binary(Json::binary_t&);
    bool start_object(std::size_t);
    bool end_object();
    bool start_array(std::size_t);
    bool end_array();
    bool key(Json::string_t& name);
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&);

private:
    enum class KEY { OTHER, TYPE, ROUTING, TARGET, SENDER_KEY };

    // A value at the top level replaces what its key held before.
    void replace();
    void enter();

    DATAGRAM_ENVELOPE& m_envelope;
    KEY m_key = KEY::OTHER;
    int m_depth = 0;
    bool m_object = false;
};

}  // namespace kovra::messages
