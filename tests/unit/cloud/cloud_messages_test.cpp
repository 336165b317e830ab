/*
 * Checks how cloud messages are parsed and written. A table of inputs states which ones the parser
 * accepts, as text or as binary frames. Separate tests then look at the fields kept from an
 * accepted envelope, the exact JSON text written, and the binary layout of envelope, one zero byte
 * and payload. The tests share nothing but a constant and can run in any order.
 */
#include "cloud_messages.h"

#include <gtest/gtest.h>

#include <string>

using namespace kovra::cloud;

namespace {

struct ParseCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char* name;
    // A std::string, not a char pointer, because some cases hold zero bytes that must count in
    // size().
    std::string data;
    bool binary;
    bool accepted;
};

class ParseEnvelope : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvelope, AcceptsOnlyWellTypedEnvelopes) {
    const ParseCase& c = GetParam();
    CLOUD_ENVELOPE envelope;
    EXPECT_EQ(parseCloudEnvelope(c.data.data(), c.data.size(), c.binary, envelope), c.accepted);
}

// Built by count and character: a std::string made from the literal "\0" would be empty, as that
// constructor stops at the first zero.
const std::string ZERO(1, '\0');

// The type must be a non-negative integer that fits: 4294968326 is 2^32 + 1030, so cut to 32 bits
// it would pass for type 1030. Even 1004.0 is refused, though its value is whole. A zero byte
// spoils a text message, while in a binary one it ends the envelope, and later zeros or braces
// belong to the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEnvelope,
    testing::Values(
        ParseCase{"unit", R"({"ty":"i","sd":"a","tg":"b","mt":1030,"ms":{}})", false, true},
        ParseCase{"system_without_sender", R"({"ty":"s","mt":9007,"ms":{"s":"OK"}})", false, true},
        ParseCase{"extra_keys_and_p", R"({"ty":"g","sd":"a","mt":1,"ms":1,"p":7,"zz":[]})", false,
                  true},
        ParseCase{"not_json", "{\"ty\":", false, false}, ParseCase{"array", "[1,2]", false, false},
        ParseCase{"mt_float", R"({"ty":"g","sd":"a","mt":1004.0,"ms":{}})", false, false},
        ParseCase{"mt_negative", R"({"ty":"g","sd":"a","mt":-1,"ms":{}})", false, false},
        ParseCase{"mt_string", R"({"ty":"g","sd":"a","mt":"1004","ms":{}})", false, false},
        ParseCase{"mt_beyond_int", R"({"ty":"g","sd":"a","mt":4294968326,"ms":{}})", false, false},
        ParseCase{"ty_number", R"({"ty":1,"sd":"a","mt":1,"ms":{}})", false, false},
        ParseCase{"unit_without_sender", R"({"ty":"g","mt":1,"ms":{}})", false, false},
        ParseCase{"unit_sender_number", R"({"ty":"g","sd":5,"mt":1,"ms":{}})", false, false},
        ParseCase{"text_with_zero", std::string(R"({"ty":"s","mt":1})") + ZERO + "x", false, false},
        ParseCase{
            "binary_payload_with_zeros",
            std::string(R"({"ty":"g","sd":"a","mt":6502,"ms":null})") + ZERO + "a" + ZERO + "{",
            true, true},
        ParseCase{"binary_without_zero", R"({"ty":"g","sd":"a","mt":6502,"ms":null})", true, true},
        ParseCase{"binary_bad_envelope", std::string("{\"ty\"") + ZERO + "}", true, false}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseEnvelope, KeepsSenderTypeAndKind) {
    const std::string text = R"({"ty":"i","sd":"party","tg":"me","mt":1072,"ms":{"UN":"x"}})";
    CLOUD_ENVELOPE envelope;
    // ASSERT, because the fields below mean something only after a successful parse.
    ASSERT_TRUE(parseCloudEnvelope(text.data(), text.size(), false, envelope));
    EXPECT_FALSE(envelope.is_system);
    EXPECT_EQ(envelope.sender, "party");
    EXPECT_EQ(envelope.message_type, 1072u);
    EXPECT_EQ(envelope.json["ms"]["UN"], "x");
}

TEST(SerialiseEnvelope, CompactSortedAndUtf8Unescaped) {
    const Json envelope = {{"ty", "g"}, {"sd", "p1"}, {"mt", 1008}, {"ms", {{"DS", "héllo"}}}};
    std::string text;
    ASSERT_TRUE(serialiseEnvelope(envelope, text));
    EXPECT_EQ(text, "{\"ms\":{\"DS\":\"héllo\"},\"mt\":1008,\"sd\":\"p1\",\"ty\":\"g\"}");
}

TEST(SerialiseEnvelope, RefusesInvalidUtf8) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so this text has no valid JSON form.
    const Json envelope = {{"ty", "g"}, {"ms", std::string("\xff\xfe")}};
    std::string text = "untouched";
    EXPECT_FALSE(serialiseEnvelope(envelope, text));
}

TEST(BinaryFrame, EnvelopeZeroPayload) {
    // The zero byte is there even without a payload: "{}" gives three bytes.
    EXPECT_EQ(buildBinaryFrame("{}", nullptr, 0), std::string("{}") + ZERO);
    const std::string payload = std::string("a") + ZERO + "b" + ZERO;
    const std::string frame = buildBinaryFrame("{\"a\":1}", payload.data(), payload.size());
    // 7 envelope bytes, 1 separator and 4 payload bytes make 12, so the payload's own zeros, the
    // last one included, are neither cut nor escaped.
    EXPECT_EQ(frame.size(), 7u + 1u + payload.size());
    EXPECT_EQ(frame, std::string("{\"a\":1}") + ZERO + payload);
}

}  // namespace
