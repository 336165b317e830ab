/*
 * Scans the JSON text of a datagram once, from front to back, and copies out the few top-level
 * fields that routing needs. readMessage() opens the outer object, readContainer() walks its
 * members, and each value goes either to readField(), which may store it, or to skipValue(), which
 * only checks it. The readers share the cursor m_at: each starts on the first byte of its item
 * and, on success, leaves the cursor just past it. A false from any of them ends the whole pass,
 * and the envelope may then be partly filled.
 */
#include "datagram_envelope.h"

#include "helpers.h"
#include "messages.h"
#include "module_messages.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

namespace kovra::messages {

namespace {

// Bytes a string holds as they stand: not the quote, the backslash, a control character or
// the start of a multi-byte sequence.
constexpr std::array<bool, 256> plainBytes() {
    // Bytes from 0x80 up stay false, so readString() stops at them and has the sequence checked.
    // 0x7F counts as plain, since JSON bars only the control characters below 0x20.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}
constexpr std::array<bool, 256> PLAIN = plainBytes();

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at `at`, 0 when there
// is none: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8Sequence(const char* at, const char* end) {
    // The cast matters where char is signed: a lead byte such as 0xE2 would otherwise be negative
    // and fit none of the ranges.
    const auto byte = [at](std::size_t i) { return static_cast<unsigned char>(at[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // Bounds for the second byte only, where bad forms show: E0 80 would be overlong, ED A0 would
    // start a surrogate, and F4 90 would pass U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is compared first, so that a sequence cut off by the end of the buffer is refused
    // before its second byte is read.
    if (static_cast<std::size_t>(end - at) < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Expects a code point that is no surrogate and at most U+10FFFF, as readCodePoint() ensures.
// Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& text, uint32_t code) {
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (code >> 6)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (code >> 12)));
        text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (code >> 18)));
        text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

bool CDatagramEnvelope::read(const char* data, std::size_t length, DATAGRAM_ENVELOPE& envelope) {
    // Clears what an earlier datagram left, so a caller can reuse one envelope.
    envelope = DATAGRAM_ENVELOPE();
    return CDatagramEnvelope(data, length, envelope).readMessage();
}

bool CDatagramEnvelope::readMessage() {
    // A byte order mark may open the text, as the parser allows.
    if (peek() == '\xEF') {
        if (m_end - m_at < 3 || m_at[1] != '\xBB' || m_at[2] != '\xBF') {
            return false;
        }
        m_at += 3;
    }
    skipSpace();
    // An array or a bare value is refused here, even when it is valid JSON.
    if (peek() != '{' || !readContainer('}', 1)) {
        return false;
    }
    skipSpace();
    // Bytes behind a zero byte are not looked at, while other trailing text, such as a second
    // object, makes the message fail.
    return peek() == '\0';
}

// Each known key first resets its flag, so a repeated key of the wrong type wipes the earlier one:
// {"mt":5,"mt":"x"} ends with has_type false. The stored value means something only while its flag
// is set.
bool CDatagramEnvelope::readField(KEY key) {
    switch (key) {
        case KEY::TYPE:
            m_envelope.has_type = false;
            if (peek() == '-' || isDigit(peek())) {
                // A negative, fractional or too large number is still valid JSON: the call
                // succeeds but leaves has_type false.
                return readNumber(m_envelope.has_type, m_envelope.type);
            }
            break;
        case KEY::ROUTING:
            m_envelope.has_routing = peek() == '"';
            if (m_envelope.has_routing) {
                m_envelope.routing.clear();
                return readString(&m_envelope.routing);
            }
            break;
        case KEY::TARGET:
            m_envelope.has_target = true;
            m_envelope.target_is_text = peek() == '"';
            m_envelope.target.clear();
            if (m_envelope.target_is_text) {
                return readString(&m_envelope.target);
            }
            break;
        case KEY::SENDER_KEY:
            m_envelope.has_sender_key = peek() == '"';
            if (m_envelope.has_sender_key) {
                m_envelope.sender_key.clear();
                return readString(&m_envelope.sender_key);
            }
            break;
        case KEY::OTHER:
            break;
    }
    // A value of an unwanted type is not stored, but its grammar still has to be checked and the
    // cursor moved past it.
    return skipValue(1);
}

bool CDatagramEnvelope::skipValue(int depth) {
    switch (peek()) {
        case '{':
            return readContainer('}', depth + 1);
        case '[':
            return readContainer(']', depth + 1);
        case '"':
            return readString(nullptr);
        case 't':
            return readWord("true");
        case 'f':
            return readWord("false");
        case 'n':
            return readWord("null");
        // Any other byte, or the end of the text, lands here too and fails because readNumber()
        // finds no digit.
        default: {
            bool is_unsigned = false;
            uint64_t value = 0;
            return readNumber(is_unsigned, value);
        }
    }
}

bool CDatagramEnvelope::readContainer(char close, int depth) {
    // readContainer() and skipValue() call each other, so this limit also bounds how much stack a
    // deeply nested message can use.
    if (depth > MAX_NESTING_DEPTH) {
        return false;
    }
    ++m_at;
    skipSpace();
    // Only an empty container may close here. After a comma a value or key must follow, so [1,]
    // and {"a":1,} both fail.
    if (peek() == close) {
        ++m_at;
        return true;
    }
    // Only the message's own keys are decoded.
    const bool top = depth == 1;
    while (true) {
        KEY key = KEY::OTHER;
        if (close == '}') {
            // One buffer serves every level. A nested object clears it, which does no harm because
            // the key has been turned into a KEY before its value is read.
            m_key.clear();
            if (peek() != '"' || !readString(top ? &m_key : nullptr)) {
                return false;
            }
            skipSpace();
            if (peek() != ':') {
                return false;
            }
            ++m_at;
            skipSpace();
            if (top) {
                key = m_key == KEY_MESSAGE_TYPE ? KEY::TYPE
                      : m_key == KEY_ROUTING    ? KEY::ROUTING
                      : m_key == KEY_TARGET     ? KEY::TARGET
                      : m_key == KEY_SENDER_KEY ? KEY::SENDER_KEY
                                                : KEY::OTHER;
            }
        }
        if (!(top ? readField(key) : skipValue(depth))) {
            return false;
        }
        skipSpace();
        if (peek() == close) {
            ++m_at;
            return true;
        }
        if (peek() != ',') {
            return false;
        }
        ++m_at;
        skipSpace();
    }
}

// Copies unescaped stretches whole: `run` marks where the current stretch begins, and it is
// appended only at an escape or the closing quote. For ab\ncd that means "ab", then the newline
// from readEscape(), then "cd".
bool CDatagramEnvelope::readString(std::string* text) {
    ++m_at;
    const char* run = m_at;
    while (true) {
        while (m_at != m_end && PLAIN[static_cast<unsigned char>(*m_at)]) {
            ++m_at;
        }
        if (m_at == m_end) {
            return false;
        }
        const char c = *m_at;
        if (c == '"' || c == '\\') {
            if (text != nullptr) {
                text->append(run, m_at);
            }
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (!readEscape(text)) {
                return false;
            }
            run = m_at;
            continue;
        }
        // What gets here is a control character, a zero byte or a byte from 0x80 up. The first two
        // give length 0 and are refused.
        const std::size_t sequence = utf8Sequence(m_at, m_end);
        if (sequence == 0) {
            return false;
        }
        // `run` stays put, so the sequence is copied along with the stretch around it.
        m_at += sequence;
    }
}

bool CDatagramEnvelope::readEscape(std::string* text) {
    ++m_at;
    char plain = '\0';
    // At the end of the text peek() gives 0, which falls to the default case.
    switch (peek()) {
        case '"':
        case '\\':
        case '/':
            plain = *m_at;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            ++m_at;
            return readCodePoint(text);
        default:
            return false;
    }
    ++m_at;
    if (text != nullptr) {
        text->push_back(plain);
    }
    return true;
}

bool CDatagramEnvelope::readCodePoint(std::string* text) {
    const int first = readHex4();
    // Covers bad hex digits (-1) and a low surrogate with no high one before it.
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) {
        return false;
    }
    uint32_t code = static_cast<uint32_t>(first);
    // A high surrogate counts only with the low one escaped right after it.
    if (first >= 0xD800 && first <= 0xDBFF) {
        if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u') {
            return false;
        }
        m_at += 2;
        const int second = readHex4();
        // The -1 of a failed readHex4() also lies below 0xDC00, so it needs no check of its own.
        if (second < 0xDC00 || second > 0xDFFF) {
            return false;
        }
        code = 0x10000 + ((code - 0xD800) << 10) + static_cast<uint32_t>(second - 0xDC00);
    }
    if (text != nullptr) {
        appendUtf8(*text, code);
    }
    return true;
}

int CDatagramEnvelope::readHex4() {
    if (m_end - m_at < 4) {
        return -1;
    }
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(m_at[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    // The cursor moves only once all four digits are known to be good.
    m_at += 4;
    return value;
}

// Checks the number's grammar by hand, then decides whether it is an unsigned 64-bit integer.
// `value` is left untouched for any other number.
bool CDatagramEnvelope::readNumber(bool& is_unsigned, uint64_t& value) {
    const char* const start = m_at;
    const bool negative = peek() == '-';
    if (negative) {
        ++m_at;
    }
    bool fits = true;
    uint64_t number = 0;
    // The power of ten just above the number's magnitude, up to the exponent.
    long magnitude = 0;
    // A leading zero ends the integer part: in 01 the 1 stays unread, and the caller refuses it as
    // neither a comma nor a close.
    if (peek() == '0') {
        ++m_at;
    } else if (isDigit(peek())) {
        while (isDigit(peek())) {
            const uint64_t digit = static_cast<uint64_t>(*m_at - '0');
            // Tested before multiplying. 18446744073709551615 still fits, but with a last digit of
            // 6 the limit drops to 1844674407370955160, one below the number so far. After that
            // the number may wrap, but it is no longer used.
            fits = fits && number <= (UINT64_MAX - digit) / 10;
            number = number * 10 + digit;
            ++magnitude;
            ++m_at;
        }
    } else {
        return false;
    }
    bool integral = true;
    if (peek() == '.') {
        ++m_at;
        if (!isDigit(peek())) {
            return false;
        }
        // With a zero integer part, each zero right after the point lowers the magnitude: 0.00012
        // gives -3, as it lies just under 10^-3.
        bool leading = magnitude == 0;
        while (isDigit(peek())) {
            leading = leading && *m_at == '0';
            magnitude -= leading ? 1 : 0;
            ++m_at;
        }
        integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++m_at;
        const bool down = peek() == '-';
        if (peek() == '+' || peek() == '-') {
            ++m_at;
        }
        if (!isDigit(peek())) {
            return false;
        }
        // Far past any double's range; the cap keeps the sum from overflowing.
        long exponent = 0;
        while (isDigit(peek())) {
            exponent = std::min(exponent * 10 + (*m_at - '0'), 1000000L);
            ++m_at;
        }
        // Example: 12e-3 has two digits, so 2 - 3 = -1, and 0.012 is indeed below 10^-1.
        magnitude += down ? -exponent : exponent;
        integral = false;
    }
    // Any other number is a signed or a floating one to the parser.
    is_unsigned = !negative && integral && fits;
    if (is_unsigned) {
        value = number;
        return true;
    }
    // The parser refuses a number that is infinite as a double; a number too small for one is
    // also out of range here, but it is zero to the parser.
    double parsed = 0;
    const std::from_chars_result result = std::from_chars(start, m_at, parsed);
    // from_chars reports too large and too small alike, so the magnitude tells them apart: 1e400
    // gives 401 and is refused, 1e-400 gives -399 and passes.
    return result.ec != std::errc::result_out_of_range || magnitude < 0;
}

bool CDatagramEnvelope::readWord(const char* word) {
    const std::size_t length = std::strlen(word);
    // The length test keeps memcmp inside the buffer. Letters that follow the word, as in
    // "trueish", are left for the caller to refuse.
    if (static_cast<std::size_t>(m_end - m_at) < length || std::memcmp(m_at, word, length) != 0) {
        return false;
    }
    m_at += length;
    return true;
}

void CDatagramEnvelope::skipSpace() {
    // Exactly the four JSON blanks; isspace() would also take vertical tab and form feed.
    while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r')) {
        ++m_at;
    }
}

}  // namespace kovra::messages
