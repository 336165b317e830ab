/*
 * Checks the JSON datagram format from both ends: builders turn arguments and id records into a
 * message whose serialized text is compared byte for byte, and readers take raw bytes back apart.
 * A binary datagram is JSON text, one zero byte, then a payload, so the reading tests pass pointer
 * and length and feed in zero bytes, cut text, deep nesting and bad UTF-8. The last test runs two
 * readers, parseDatagram and CDatagramEnvelope::read, over the same texts and requires them to
 * agree, with the parsed object as the reference.
 */
#include "module_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

#include "datagram_envelope.h"
#include "messages.h"

namespace {

using namespace kovra::messages;

TEST(HubModuleMessages, ModuleBuildersGiveTheWireTexts) {
    struct CASE {
        const char* name;
        Json message;
        const char* text;
    };
    // The last argument and the target together choose "ty": true gives "uv" even with a target,
    // false gives "i" for a target such as "p7" and "g" for an empty one. Keys are expected in
    // byte order, so "GU" comes before the lowercase names. The remote execute row shows two
    // numbers: the argument 9001 travels inside "ms" as "C", while the message's own "mt" is 9101.
    const CASE cases[] = {
        {"internal", buildJMSG("k1", "_GCS_", {{"x", 1}}, 1020, true),
         R"({"GU":"k1","ms":{"x":1},"mt":1020,"tg":"_GCS_","ty":"uv"})"},
        {"individual", buildJMSG("k1", "p7", nullptr, 1008, false),
         R"({"GU":"k1","ms":null,"mt":1008,"tg":"p7","ty":"i"})"},
        {"group", buildJMSG("k1", "", Json::object(), 1004, false),
         R"({"GU":"k1","ms":{},"mt":1004,"tg":"","ty":"g"})"},
        {"system", buildSYSMSG({{"a", true}}, 9008),
         R"({"ms":{"a":true},"mt":9008,"tg":"_SYS_","ty":"s"})"},
        {"remote execute", buildMREMSG(9001), R"({"ms":{"C":9001},"mt":9101,"ty":"uv"})"},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(toDatagram(c.message), c.text) << c.name;
    }
}

// Pins which letter each record field is sent under, since the letters are all the other side
// sees. "z" carries the builder's second argument, not a record field.
TEST(HubModuleMessages, IdRecordsOfBothSides) {
    MODULE_ID_RECORD module;
    module.module_id = "fcb1";
    module.module_class = "fcb";
    module.subscriptions = {1005, 1010};
    module.features = {"T", "R"};
    module.module_key = "123";
    module.instance_time_stamp = 1700000000;
    module.version = "3.6.1";
    EXPECT_EQ(toDatagram(buildModuleID(module, true)),
              R"({"ms":{"a":"fcb1","b":"fcb","c":[1005,1010],"d":["T","R"],"e":"123",)"
              R"("u":1700000000,"v":"3.6.1","z":true},"mt":9100,"ty":"uv"})");

    // Class, subscriptions and features are left unset here, yet "b", "c" and "d" must still
    // appear, as "comm", an empty string and null. The party and group ids go into a nested object
    // under "f".
    COMM_ID_RECORD comm;
    comm.module_id = "comm1";
    comm.module_key = "456";
    comm.party_id = "p1";
    comm.group_id = "g1";
    comm.link_status = 8;
    EXPECT_EQ(toDatagram(buildCommunicatorID(comm, false)),
              R"({"ms":{"a":"comm1","b":"comm","c":"","d":null,"e":"456",)"
              R"("f":{"gr":"g1","sd":"p1"},"g":8,"z":false},"mt":9100,"ty":"uv"})");
}

TEST(HubModuleMessages, BinaryDatagramKeepsPayloadWithZeros) {
    // The explicit length 5 is needed because a plain C string would end at the first zero, after
    // "a". The payload also holds a '}' and ends in a zero, so neither byte may be taken for the
    // end of the data.
    const std::string payload("a\0b}\0", 5);
    const std::string datagram =
        buildBMSG("k", "", payload.data(), payload.size(), 6502, false, Json());
    const std::string text = R"({"GU":"k","ms":null,"mt":6502,"tg":"","ty":"g"})";
    // The extra 1 is the separating zero byte. This is an ASSERT because the checks below index
    // the datagram by these sizes.
    ASSERT_EQ(datagram.size(), text.size() + 1 + payload.size());
    EXPECT_EQ(datagram.substr(0, text.size()), text);
    EXPECT_EQ(datagram[text.size()], '\0');

    // The whole datagram is passed, payload included, so the parser has to stop at the separator
    // instead of failing on the bytes after it.
    const Json parsed = parseDatagram(datagram.data(), datagram.size());
    EXPECT_EQ(parsed["mt"], 6502);
    const DATAGRAM_PAYLOAD got = datagramPayload(datagram.data(), datagram.size());
    EXPECT_EQ(std::string(got.data, got.length), payload);
}

TEST(HubModuleMessages, BinaryWhenAPayloadFollowsElseTheLastTwoBytesRule) {
    struct CASE {
        std::string datagram;
        bool binary;
    };
    // A zero byte with at least one byte after it means binary, whatever those bytes are.
    // Otherwise the datagram is text if one of its last two bytes is '}': a brace plus newline is
    // text, but a brace, space and newline is binary, because the brace is then third from the
    // end.
    const CASE cases[] = {
        {R"({"a":1})", false},
        {std::string("{\"a\":1}\0xy", 10), true},
        // A payload ending in '}' is still binary.
        {std::string("{\"a\":1}\0x}", 10), true},
        {std::string("{\"a\":1}\0}x", 10), true},
        {std::string("{\"a\":1}\0}}", 10), true},
        // A zero byte with nothing after it keeps the text reading.
        {std::string("{\"a\":1}\0", 8), false},
        {"{\"a\":1}\n", false},
        {"{\"a\":1} \n", true},
        {"}", false},
        {"x", true},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(isBinaryDatagram(c.datagram.data(), c.datagram.size()), c.binary) << c.datagram;
    }
}

TEST(HubModuleMessages, PayloadIsEmptyWithoutZeroByte) {
    // By the last-two-bytes rule this text counts as binary, yet it has no payload, so a binary
    // result does not promise a non-empty one.
    const std::string text = "{\"a\":1} x";
    EXPECT_EQ(datagramPayload(text.data(), text.size()).length, 0u);
    const std::string trailing_zero("{\"a\":1}\0", 8);
    EXPECT_EQ(datagramPayload(trailing_zero.data(), trailing_zero.size()).length, 0u);
}

TEST(HubModuleMessages, UnreadableDatagramsAreDiscarded) {
    // One level over the limit must be refused, while exactly the limit, built next, must parse.
    const std::string deep =
        std::string(MAX_NESTING_DEPTH + 1, '[') + std::string(MAX_NESTING_DEPTH + 1, ']');
    const std::string deep_enough =
        std::string(MAX_NESTING_DEPTH, '[') + std::string(MAX_NESTING_DEPTH, ']');
    // Brackets inside strings do not count, escaped quotes do not end a string.
    const std::string brackets_in_string = "{\"a\":\"\\\"" + std::string(200, '[') + "\"}";
    // The fourth entry starts with a zero byte, so the text before it is empty although "{}"
    // follows. The last holds a byte that is never valid in UTF-8.
    const std::string cases[] = {"",   "not json",        "{\"a\":", std::string("\0{}", 3),
                                 deep, "{\"a\":\"\xff\"}"};
    for (const std::string& text : cases) {
        EXPECT_TRUE(parseDatagram(text.data(), text.size()).is_discarded()) << text;
    }
    EXPECT_FALSE(parseDatagram(deep_enough.data(), deep_enough.size()).is_discarded());
    // If the escaped quote were taken as the end of the string, the 200 brackets after it would be
    // read as structure.
    EXPECT_FALSE(
        parseDatagram(brackets_in_string.data(), brackets_in_string.size()).is_discarded());
}

TEST(HubModuleMessages, InvalidUtf8IsReplacedNotThrown) {
    // The JSON library's default strict dump throws on invalid UTF-8, so toDatagram must choose
    // another error handling. Only the absence of an exception is checked, not the resulting text.
    const Json message = buildJMSG("k\xff", "", nullptr, 1, true);
    EXPECT_NO_THROW(toDatagram(message));
}

// The envelope holds what parseDatagram's object holds under the routing keys, for every kind
// of datagram the hub may get.
TEST(HubModuleMessages, EnvelopeReadsWhatTheParsedMessageHolds) {
    // Placed inside a row's outer object, this makes 71 levels in all.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // Rows carry no expected result, so a new one needs only the text. Keys nested in "ms" must
    // not leak into the envelope, and for a repeated key the last value counts: "mt":7000 followed
    // by "mt":"x" leaves no usable type. Range limits apply to the whole number, not its exponent:
    // 0.00001e313 is 1e308 and fits a double, 0.0001e313 is 1e309 and does not. In the nesting
    // rows the outer object is itself one level, hence MAX_NESTING_DEPTH - 1 brackets for the
    // deepest allowed.
    const std::string texts[] = {
        R"({"GU":"k1","ms":{"x":1},"mt":7000,"tg":"_GCS_","ty":"uv"})",
        R"({"mt":7000,"ty":"uv","ms":{"mt":"x","ty":1,"GU":2,"tg":[{"mt":3}]}})",
        R"({"mt":"7000","ty":"uv","GU":"k"})",
        R"({"mt":7000,"mt":"x","ty":"uv","ty":"i","GU":"a","GU":5})",
        R"({"mt":"x","mt":7001,"ty":5,"ty":"g","GU":["a"],"GU":"b"})",
        R"({"mt":-3,"ty":"uv"})",
        R"({"mt":7.0,"ty":"uv"})",
        R"({"mt":18446744073709551615,"ty":"uv"})",
        R"({"mt":7000,"ty":"i","tg":null})",
        R"({"mt":7000,"ty":"i","tg":{"a":1}})",
        R"({"mt":7000,"ty":"i","tg":"x","tg":7})",
        R"({"mt":7000,"ty":"i","tg":7,"tg":"x"})",
        R"([{"mt":7000,"ty":"uv"}])",
        R"({"mt":7000,"ty":"uv")",
        R"({"mt":7000,"ty":"uv"} x)",
        R"({"mt":7000,"ty":"uv","ms":)" + deep + "}",
        std::string(R"({"mt":7000,"ty":"uv","GU":"k"})") + std::string("\0\x01}", 3),
        "",
        "7000",
        // Escapes, in the envelope's keys and texts and in what is only read past.
        R"({"m\u0074":7000,"t\u0079":"u\u0076","GU":"\ud83d\ude00k","tg":"a\"b\\c\/d\b\f\n\r\t"})",
        R"({"ms":{"\u00e9":["\ud83d\ude00",{"":"\u0000"}]},"mt":1,"ty":"uv"})",
        R"({"mt":1,"ty":"\ud800"})",
        R"({"mt":1,"ty":"\udc00"})",
        R"({"mt":1,"ty":"\ud800\u0041"})",
        R"({"mt":1,"ty":"\ud800\n"})",
        R"({"mt":1,"ty":"\u12"})",
        R"({"mt":1,"ty":"\u12G4"})",
        R"({"mt":1,"ty":"\x"})",
        // UTF-8: well-formed, overlong, surrogate, past U+10FFFF, cut short, control bytes.
        "{\"mt\":1,\"ty\":\"\xc2\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
        "{\"mt\":1,\"ty\":\"\xc0\x80\"}",
        "{\"mt\":1,\"ty\":\"\xe0\x80\x80\"}",
        "{\"mt\":1,\"ty\":\"\xed\xa0\x80\"}",
        "{\"mt\":1,\"ty\":\"\xf4\x90\x80\x80\"}",
        "{\"mt\":1,\"ty\":\"\xe2\x82\"}",
        "{\"mt\":1,\"ty\":\"\x80\"}",
        "{\"mt\":1,\"ty\":\"\x01\"}",
        "{\"mt\":1,\"ty\":\"\t\"}",
        // A byte order mark only at the very start, and only whole.
        "\xef\xbb\xbf {\"mt\":1,\"ty\":\"uv\"}",
        "\xef\xbb{\"mt\":1,\"ty\":\"uv\"}",
        " \xef\xbb\xbf{\"mt\":1,\"ty\":\"uv\"}",
        // Numbers.
        R"({"mt":0,"ty":"uv"})",
        R"({"mt":-0,"ty":"uv"})",
        R"({"mt":01,"ty":"uv"})",
        R"({"mt":1.,"ty":"uv"})",
        R"({"mt":1e5,"ty":"uv"})",
        R"({"mt":1E+2,"ty":"uv"})",
        R"({"mt":2e,"ty":"uv"})",
        R"({"mt":18446744073709551616,"ty":"uv"})",
        R"({"mt":-,"ty":"uv"})",
        R"({"mt":+1,"ty":"uv"})",
        R"({"x":.5,"mt":1,"ty":"uv"})",
        R"({"x":-1.5e-3,"mt":1,"ty":"uv"})",
        // Numbers past a double's range are refused by the parser; those below it are zero.
        R"({"x":1.7976931348623157e308,"mt":1,"ty":"uv"})",
        R"({"x":1.8e308,"mt":1,"ty":"uv"})",
        R"({"x":-1e400,"mt":1,"ty":"uv"})",
        R"({"x":0.00001e313,"mt":1,"ty":"uv"})",
        R"({"x":0.0001e313,"mt":1,"ty":"uv"})",
        R"({"x":1e-400,"mt":1,"ty":"uv"})",
        R"({"x":1e99999999999999999999,"mt":1,"ty":"uv"})",
        R"({"x":-18446744073709551616,"mt":1,"ty":"uv"})",
        R"({"mt":1,"ty":"uv","x":)" + std::string(400, '7') + "}",
        // Literals and structure.
        R"({"mt":true,"ty":"uv","x":[false,null]})",
        R"({"x":tru,"mt":1,"ty":"uv"})",
        R"({"x":truex,"mt":1,"ty":"uv"})",
        R"({"mt":1,"ty":"uv",})",
        R"({,"mt":1})",
        R"({"mt" 1})",
        R"({"mt":1 "ty":"uv"})",
        R"({"a":[1,],"mt":1})",
        R"({"a":[,1],"mt":1})",
        R"({"a":[1 2],"mt":1})",
        R"({"a":{"b"},"mt":1})",
        R"({"a":{"b":1,},"mt":1})",
        R"({"a":[],"b":{},"":1,"mt":1,"ty":"uv"})",
        "{}",
        " \t\r\n{ \"mt\" : 7 , \"ty\" : \"uv\" } \n",
        "{\"mt\":1,\"ty\":\"uv\"}\f",
        // The text ends at its first zero byte.
        std::string(R"({"mt":7000,"ty":"uv"} )") + std::string("\0{x", 3),
        std::string(R"({"mt":7000,"ty":"u)") + std::string("\0v\"}", 4),
        std::string(R"({"mt":70)") + std::string("\0\x30}", 3),
        // Nesting: the deepest allowed, and one more.
        std::string(R"({"mt":1,"ty":"uv","a":)") + std::string(MAX_NESTING_DEPTH - 1, '[') +
            std::string(MAX_NESTING_DEPTH - 1, ']') + "}",
        std::string(R"({"mt":1,"ty":"uv","a":)") + std::string(MAX_NESTING_DEPTH, '[') +
            std::string(MAX_NESTING_DEPTH, ']') + "}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Json message = parseDatagram(text.data(), text.size());
        // Declared inside the loop so that no field survives from the previous text.
        DATAGRAM_ENVELOPE envelope;
        const bool read = CDatagramEnvelope::read(text.data(), text.size(), envelope);
        // A discarded parse and a valid non-object root, such as an array or a bare 7000, both
        // have to make read return false. A mismatch ends the test, leaving later texts untried.
        ASSERT_EQ(read, message.is_object());
        if (!read) {
            continue;
        }
        // The contains check must come first, because operator[] on a const object requires the
        // key to exist.
        const auto field = [&message](const char* key, Json::value_t type) {
            return message.contains(key) && message[key].type() == type;
        };
        // The parser stores only integers without a minus sign as unsigned, so -3, 7.0, 1e5 and
        // "7000" all leave has_type false. 18446744073709551615 still fits in 64 bits; one more
        // becomes a floating-point value.
        EXPECT_EQ(envelope.has_type, field(KEY_MESSAGE_TYPE, Json::value_t::number_unsigned));
        if (envelope.has_type) {
            EXPECT_EQ(envelope.type, message[KEY_MESSAGE_TYPE].get<uint64_t>());
        }
        EXPECT_EQ(envelope.has_routing, field(KEY_ROUTING, Json::value_t::string));
        if (envelope.has_routing) {
            EXPECT_EQ(envelope.routing, message[KEY_ROUTING].get<std::string>());
        }
        // The target has two flags because presence and type are separate facts: "tg":null is
        // present but not text, unlike a missing key. Routing and sender key have one flag, so a
        // wrong type there looks the same as absence.
        EXPECT_EQ(envelope.has_target, message.contains(KEY_TARGET));
        EXPECT_EQ(envelope.target_is_text, field(KEY_TARGET, Json::value_t::string));
        if (envelope.target_is_text) {
            EXPECT_EQ(envelope.target, message[KEY_TARGET].get<std::string>());
        }
        EXPECT_EQ(envelope.has_sender_key, field(KEY_SENDER_KEY, Json::value_t::string));
        if (envelope.has_sender_key) {
            EXPECT_EQ(envelope.sender_key, message[KEY_SENDER_KEY].get<std::string>());
        }
    }
}

}  // namespace
