#include "velaron_servers/velaron_auth.h"

#include "configFile.h"
#include "program_versions.h"
#include "test_ws_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

using kovra::CConfigFile;
using kovra::velaron_servers::CVelaronAuthenticator;

namespace {

// Splits at '&', then at the first '=', and turns %XX back into bytes. A '+' is kept as it is, so
// a space sent as '+' would not compare equal to the original.
std::map<std::string, std::string> decodeForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const auto eq = pair.find('=');
        std::string value;
        const std::string raw = pair.substr(eq + 1);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Needs two characters after the '%', else it is copied as it stands. In "a%26b" the
            // '%' is at index 1: "26" gives '&', i moves to 3, and the loop goes on with 'b' at 4.
            if (raw[i] == '%' && i + 2 < raw.size()) {
                value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        // A repeated name overwrites the earlier value, so the map's size counts distinct names.
        fields[pair.substr(0, eq)] = value;
    }
    return fields;
}

TEST(LoginBody, FieldsInOrderAndValuesCannotAddFields) {
    const std::string body = CVelaronAuthenticator::buildLoginBody("us er&x=1", "p&w=d%+é");
    EXPECT_EQ(body.find("acc="), 0u);
    const std::string tail =
        std::string("&gr=1&app=kovra&ver=") + kovra::COMM_VERSION + "&ex=kovra&at=d";
    EXPECT_LT(body.find("&pwd="), body.find(tail));
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
    const auto fields = decodeForm(body);
    EXPECT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields.at("acc"), "us er&x=1");
    EXPECT_EQ(fields.at("pwd"), "p&w=d%+é");
}

struct ReplyCase {
    const char* name;
    const char* reply;
    bool authenticated;
    int error_code;
    // Null where the message is not compared.
    const char* error_message;
};

class TranslateReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(TranslateReply, SetsFieldsAndFlag) {
    const ReplyCase& c = GetParam();
    CVelaronAuthenticator* auth = CVelaronAuthenticator::getInstance();
    testing::internal::CaptureStdout();
    // The return value tells that the reply was readable JSON, not that the login was accepted: it
    // is true for refusals and for "{}" as well. isAuthenticated() gives the verdict.
    EXPECT_TRUE(auth->translateResponse_doAuthentication(c.reply));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(auth->isAuthenticated(), c.authenticated);
    EXPECT_EQ(auth->getErrorCode(), c.error_code);
    if (c.error_message != nullptr) {
        EXPECT_EQ(auth->getErrorMessage(), c.error_message);
    }
}

// An e that is missing, negative, mistyped or too large counts as -1 with "BAD XML". With e 0 but
// an incomplete session or server entry the code stays 0 and the login still fails, so code 0
// alone does not mean success. Cut to their fields, 4294967296 (2^32) would read as 0, accepted,
// and port 65979 as 443 (65979 - 65536).
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslateReply,
    testing::Values(
        ReplyCase{"accepted",
                  R"({"e":0,"sid":"s1","per":"D1","cs":{"g":"10.0.0.7","h":843,"f":"k=1&x"}})",
                  true, 0, nullptr},
        ReplyCase{"refused", R"({"e":3,"em":"bad account"})", false, 3, "bad account"},
        ReplyCase{"e_negative", R"({"e":-1,"em":"x"})", false, -1, "BAD XML"},
        ReplyCase{"empty_object", "{}", false, -1, "BAD XML"},
        ReplyCase{"e_as_string", R"({"e":"0"})", false, -1, "BAD XML"},
        ReplyCase{"no_cs", R"({"e":0,"sid":"s","per":"p"})", false, 0, nullptr},
        ReplyCase{"port_as_string",
                  R"({"e":0,"sid":"s","per":"p","cs":{"g":"h","h":"843","f":"k"}})", false, 0,
                  nullptr},
        ReplyCase{"sid_missing", R"({"e":0,"per":"p","cs":{"g":"h","h":843,"f":"k"}})", false, 0,
                  nullptr},
        // Numbers beyond the field's range would read as other values (0: accepted).
        ReplyCase{"e_beyond_32_bits",
                  R"({"e":4294967296,"sid":"s","per":"p","cs":{"g":"h","h":843,"f":"k"}})", false,
                  -1, "BAD XML"},
        ReplyCase{"e_beyond_int32", R"({"e":2147483648,"em":"x"})", false, -1, "BAD XML"},
        ReplyCase{"port_highest", R"({"e":0,"sid":"s","per":"p","cs":{"g":"h","h":65535,"f":"k"}})",
                  true, 0, nullptr},
        ReplyCase{"port_beyond_16_bits",
                  R"({"e":0,"sid":"s","per":"p","cs":{"g":"h","h":65979,"f":"k"}})", false, 0,
                  nullptr}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(TranslateReply, AcceptedReplyNamesTheServer) {
    CVelaronAuthenticator* auth = CVelaronAuthenticator::getInstance();
    // ASSERT, as after a failure the getters could show values left by an earlier test.
    ASSERT_TRUE(auth->translateResponse_doAuthentication(
        R"({"e":0,"sid":"s1","per":"D1","cs":{"g":"10.0.0.7","h":843,"f":"key"}})"));
    EXPECT_EQ(auth->getCommunicationServerHost(), "10.0.0.7");
    EXPECT_EQ(auth->getCommunicationServerPort(), 843);
    EXPECT_EQ(auth->getCommunicationServerKey(), "key");
    EXPECT_EQ(auth->getSessionID(), "s1");
    EXPECT_EQ(auth->getPermissions(), "D1");
}

TEST(TranslateReply, RefusalPrintsCodeAndMessage) {
    testing::internal::CaptureStdout();
    CVelaronAuthenticator::getInstance()->translateResponse_doAuthentication(
        R"({"e":3,"em":"bad account"})");
    // The text stops after the message, so whatever is printed behind it is left open.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Error Velaron Authentication:  (3 - bad account"),
              std::string::npos);
}

TEST(TranslateReply, NotJsonIsAFailedLogin) {
    CVelaronAuthenticator* auth = CVelaronAuthenticator::getInstance();
    testing::internal::CaptureStderr();
    // Unlike a refusal, text that is not JSON makes the call itself return false. The flag must be
    // down too, whatever an earlier reply had set.
    EXPECT_FALSE(auth->translateResponse_doAuthentication("<html>"));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(auth->isAuthenticated());
}

using LoginDeathTest = testing::Test;

TEST(LoginDeathTest, MissingOrMistypedLoginKeyEndsTheProcess) {
    // A configuration with the four login keys in place; each case spoils one of them, so the
    // message can be traced to that key.
    const Json complete = {
        {"auth_ip", "127.0.0.1"}, {"auth_port", 443u}, {"userName", "u"}, {"accessCode", "p"}};
    struct CASE {
        const char* key;
        Json value;  // null: the key is left out
        const char* line;
    };
    // A wrong type is reported like a missing key: a port given as text, or a user name given as a
    // number, ends the process with the same line as if it were absent.
    const CASE cases[] = {
        {"auth_ip", nullptr, "Missing login info"},
        {"auth_port", "443", "Missing auth_port info"},
        {"userName", nullptr, "Missing userName info"},
        {"userName", 7, "Missing userName info"},
        {"accessCode", nullptr, "Missing accessCode info"},
        {"accessCode", Json::array({"p"}), "Missing accessCode info"},
    };
    for (const CASE& c : cases) {
        Json config = complete;
        if (c.value.is_null()) {
            config.erase(c.key);
        } else {
            config[c.key] = c.value;
        }
        // Set before the child process starts, so the child has it as well.
        CConfigFile::getInstance()->GetConfigJSON() = config;
        // The exit happens in a child process, so the loop goes on with the next case. EXPECT_EXIT
        // matches its pattern against stderr only, hence dup2, which sends the child's stdout
        // there too.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                CVelaronAuthenticator::getInstance()->doAuthentication();
            },
            testing::ExitedWithCode(1), std::string("FATAL:: ") + c.line)
            << c.key;
    }
}

class Login : public testing::Test {
protected:
    // Assigns a whole new object rather than single keys, so a certificate path or a switched-off
    // verification from an earlier test does not carry over.
    void configure(uint16_t port, const std::string& password, bool withCa) {
        Json& config = CConfigFile::getInstance()->GetConfigJSON();
        config = {{"auth_ip", "127.0.0.1"},
                  {"auth_port", port},
                  {"userName", "unit1"},
                  {"accessCode", password}};
        if (withCa) {
            config["root_certificate_path"] = testCerts().ca;
        }
    }
};

TEST_F(Login, PostsTheFormOverVerifiedTlsAndNeverShowsThePassword) {
    // The '&' and '=' check the escaping on the wire. The part before the '&' reads the same raw
    // or escaped, so searching the output for "s3cr" finds either form.
    const std::string password = "s3cr&t=pw";
    CTestHttpsServer server(R"({"e":0,"sid":"s","per":"p","cs":{"g":"127.0.0.1","h":9,"f":"k"}})");
    configure(server.port(), password, true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool result = CVelaronAuthenticator::getInstance()->doAuthentication();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The server's thread writes the members read below, so it has to be finished first.
    server.join();

    EXPECT_TRUE(result);
    EXPECT_TRUE(CVelaronAuthenticator::getInstance()->isAuthenticated());
    EXPECT_EQ(server.m_method, "POST");
    EXPECT_EQ(server.m_target, "/agent/al/");
    EXPECT_EQ(decodeForm(server.m_body).at("pwd"), password);
    EXPECT_NE(out.find("Velaron Authentication Process Done !!"), std::string::npos);
    // The output is searched for the whole form body as well, since that carries the password in
    // its escaped form.
    for (const std::string& text : {out, err}) {
        EXPECT_EQ(text.find("s3cr"), std::string::npos);
        EXPECT_EQ(text.find(server.m_body), std::string::npos);
    }
}

TEST_F(Login, UntrustedCertificateFailsTheLogin) {
    CTestHttpsServer server(R"({"e":0})");
    // No CA from configure(), because the test sets its own trust file below.
    configure(server.port(), "pw", false);
    Json& config = CConfigFile::getInstance()->GetConfigJSON();
    // A trust file that does not hold the server's CA.
    config["root_certificate_path"] = otherCa();
    testing::internal::CaptureStdout();
    const bool result = CVelaronAuthenticator::getInstance()->doAuthentication();
    const std::string out = testing::internal::GetCapturedStdout();
    // Returns because the failed handshake throws in the server's thread and ends it.
    server.join();

    EXPECT_FALSE(result);
    // The client gave up before sending the form, so no password went to a server it could not
    // verify.
    EXPECT_TRUE(server.m_body.empty());
    EXPECT_NE(out.find("Error Authentication:  ("), std::string::npos);
    EXPECT_NE(out.find("Velaron Authentication Process Failed !!"), std::string::npos);
}

TEST_F(Login, VerificationOffIsAnnouncedAndAcceptsAnyCertificate) {
    CTestHttpsServer server(R"({"e":3,"em":"no"})");
    // The server's CA is not configured either, so the exchange can succeed only because
    // verification is off.
    configure(server.port(), "pw", false);
    CConfigFile::getInstance()->GetConfigJSON()["auth_verify_ssl"] = false;
    testing::internal::CaptureStdout();
    const bool result = CVelaronAuthenticator::getInstance()->doAuthentication();
    const std::string out = testing::internal::GetCapturedStdout();
    server.join();

    // The exchange worked, so the call returns true, while e 3 in the reply leaves the client
    // unauthenticated.
    EXPECT_TRUE(result);
    EXPECT_FALSE(CVelaronAuthenticator::getInstance()->isAuthenticated());
    EXPECT_NE(out.find("Verify SSL:"), std::string::npos);
    EXPECT_NE(out.find(" NO Validation .. WARNING"), std::string::npos);
}

}  // namespace
