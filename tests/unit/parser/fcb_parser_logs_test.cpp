#include "fcb_velaron_message_parser.h"

#include "flight_log/flight_log_folder.h"
#include "flight_log/log_transfers.h"
#include "messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/test_folder.h"
#include "flight_log/log_outbox.h"
#include "parser_fixture.h"

namespace parser_test {
namespace {

using kovra::fcb::CFlightLogFolder;
using kovra::fcb::CLogTransfers;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace messages = kovra::messages;

constexpr const char* kLog = "2027-01-01_17-04-10_armed.tlog";

class LogParserTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        m_dir.write(kLog, std::string(1000, 'x'));
        auto folder = std::make_shared<CFlightLogFolder>(m_dir.dir(), 1ull << 30, nullptr);
        std::string error;
        ASSERT_TRUE(folder->prepare(error)) << error;
        CLogTransfers::getInstance().configure(folder, 0, m_outbox.json(), m_outbox.binary());
    }

    // What the logs' thread sends once it has taken what was queued.
    std::vector<log_test::SENT> answers() {
        m_now += 1000000;
        CLogTransfers::getInstance().tick(m_now);
        return m_outbox.take();
    }

    TestFolder m_dir;
    log_test::Outbox m_outbox;
    int64_t m_now = 1000000000;
};

std::string request(int type, const std::string& sender, const std::string& body) {
    return "{\"mt\":" + std::to_string(type) + "," + sender + ",\"ms\":" + body + "}";
}

TEST_F(LogParserTest, ListingAndDownloadsNeedTheMissionBitOrTheSystemAndNoBlock) {
    struct Case {
        const char* name;
        const char* sender;
        bool blocked;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"mission bit", R"("sd":"G1","p":256)", false, true},
        {"system", R"("sd":"_SYS_")", false, true},
        {"flight control only", R"("sd":"G1","p":3584)", false, false},
        {"no bits", R"("sd":"G1")", false, false},
        {"blocked", R"("sd":"G1","p":4095)", true, false},
        {"blocked system", R"("sd":"_SYS_")", true, false},
    };
    struct Message {
        int type;
        const char* body;
        const char* label;
        int answer;
    };
    const std::vector<Message> kinds = {
        {1080, "{}", "LogList: ", messages::TYPE_LOG_LIST},
        {1082, R"({"n":"2027-01-01_17-04-10_armed.tlog","d":4})",
         "LogDownload: ", messages::TYPE_LOG_DOWNLOAD_STATUS},
    };
    for (const Case& c : cases) {
        if (c.blocked) {
            block();
        }
        for (const Message& kind : kinds) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(kind.type));
            ConsoleCapture console;
            parse(request(kind.type, c.sender, kind.body));
            const auto sent = answers();
            ASSERT_EQ(sent.empty(), !c.answered);
            if (c.answered) {
                EXPECT_EQ(sent[0].type, kind.answer);
                EXPECT_EQ(sent[0].target, c.sender[6] == '_' ? "_SYS_" : "G1");
                // The station ends the download it does not want.
                CLogTransfers::getInstance().confirm(sent[0].target, 4, 0, true);
                answers();
            }
            const bool denied = !c.answered && !c.blocked;
            EXPECT_EQ(console.text().find(kind.label) != std::string::npos, denied);
            EXPECT_EQ(console.text().find("Permission Denied.") != std::string::npos, denied);
        }
    }
}

TEST_F(LogParserTest, MistypedFieldsAreIgnored) {
    const std::vector<std::string> ignored = {
        R"({"mt":1082,"sd":"G1","p":256,"ms":{"n":7,"d":4}})",
        R"({"mt":1082,"sd":"G1","p":256,"ms":{"n":"2027-01-01_17-04-10_armed.tlog"}})",
        R"({"mt":1082,"sd":"G1","p":256,"ms":{"n":"2027-01-01_17-04-10_armed.tlog","d":-4}})",
        R"({"mt":1082,"sd":"G1","p":256,"ms":{"n":"2027-01-01_17-04-10_armed.tlog","d":4294967296}})",
        R"({"mt":1082,"sd":"G1","p":256,"ms":{"n":"2027-01-01_17-04-10_armed.tlog","d":4,"o":"5"}})",
        R"({"mt":1082,"sd":"G1","p":256,"ms":{"n":"2027-01-01_17-04-10_armed.tlog","d":4,"o":1.5}})",
        R"({"mt":1082,"sd":"G1","p":256,"ms":"2027-01-01_17-04-10_armed.tlog"})",
        R"({"mt":1086,"sd":"G1","p":256,"ms":{"i":[70000]}})",
        R"({"mt":1086,"sd":"G1","p":256,"ms":{"i":[]}})",
        R"({"mt":1086,"sd":"G1","p":256,"ms":{"i":"2"}})",
        R"({"mt":1086,"sd":"G1","p":256,"ms":{"l":"yes"}})",
        R"({"mt":1085,"sd":"G1","p":256,"ms":{"d":4,"o":-1}})",
    };
    for (const std::string& datagram : ignored) {
        SCOPED_TRACE(datagram);
        clearSent();
        parse(datagram);
        EXPECT_THAT(answers(), IsEmpty());
        EXPECT_THAT(sentLines(), IsEmpty());
    }
}

TEST_F(LogParserTest, AConfirmationFromAnotherPartyOrWithoutTheBitEndsNothing) {
    parse(request(1082, R"("sd":"G1","p":256)", R"({"n":"2027-01-01_17-04-10_armed.tlog","d":4})"));
    auto sent = answers();
    ASSERT_FALSE(sent.empty());
    ConsoleCapture console;
    parse(request(1085, R"("sd":"G2","p":256)", R"({"d":4,"o":1000,"x":true})"));
    parse(request(1085, R"("sd":"G1","p":0)", R"({"d":4,"o":1000,"x":true})"));
    answers();
    EXPECT_THAT(console.text(), Not(HasSubstr("Permission Denied.")));
    // Still running: a second party asks too, and a third is refused for want of a place.
    parse(request(1082, R"("sd":"G2","p":256)", R"({"n":"2027-01-01_17-04-10_armed.tlog","d":1})"));
    parse(request(1082, R"("sd":"G3","p":256)", R"({"n":"2027-01-01_17-04-10_armed.tlog","d":1})"));
    sent = answers();
    const auto refusal = std::find_if(sent.begin(), sent.end(),
                                      [](const log_test::SENT& m) { return m.target == "G3"; });
    ASSERT_NE(refusal, sent.end());
    EXPECT_EQ(refusal->type, messages::TYPE_ERROR_MESSAGE);
    EXPECT_EQ(refusal->body["EN"], 2);
    parse(request(1085, R"("sd":"G1","p":256)", R"({"d":4,"o":0,"x":true})"));
    parse(request(1085, R"("sd":"G2","p":256)", R"({"d":1,"o":0,"x":true})"));
    answers();
}

}  // namespace
}  // namespace parser_test
