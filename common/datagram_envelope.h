#pragma once

// The top-level fields of an inter-module datagram that routing reads, taken from the text
// without building the message.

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

// One pass over the datagram's JSON part that checks all of it as strictly as parseDatagram
// (grammar, UTF-8, escapes, nesting depth) and decodes only the envelope's texts: the hub
// routes most messages without building them, so this pass is most of its own work.
class CDatagramEnvelope {
public:
    // false when parseDatagram would give no object (bad JSON, too deep, not an object).
    static bool read(const char* data, std::size_t length, DATAGRAM_ENVELOPE& envelope);

private:
    enum class KEY { OTHER, TYPE, ROUTING, TARGET, SENDER_KEY };

    CDatagramEnvelope(const char* data, std::size_t length, DATAGRAM_ENVELOPE& envelope)
        : m_at(data), m_end(data + length), m_envelope(envelope) {}

    bool readMessage();
    // A top-level value: it replaces what its key held before.
    bool readField(KEY key);
    // Any value inside a container nested `depth` deep.
    bool skipValue(int depth);
    // The object or array (`close` is '}' or ']') that starts here, nested `depth` deep; the
    // message itself is depth 1, whose fields are read.
    bool readContainer(char close, int depth);
    // Appends the decoded text when `text` is given.
    bool readString(std::string* text);
    bool readEscape(std::string* text);
    bool readCodePoint(std::string* text);
    int readHex4();
    // `value` is set, and `is_unsigned` true, for an unsigned integer that fits 64 bits.
    bool readNumber(bool& is_unsigned, uint64_t& value);
    bool readWord(const char* word);
    void skipSpace();
    // The next byte, or 0 at the end; the text also ends at its first zero byte, which no
    // rule takes, so that is never read past.
    char peek() const { return m_at == m_end ? '\0' : *m_at; }

    const char* m_at;
    const char* const m_end;
    DATAGRAM_ENVELOPE& m_envelope;
    std::string m_key;
};

}  // namespace kovra::messages
