#include "velaron_servers/velaron_comm_server.h"

#include "configFile.h"
#include "localConfigFile.h"
#include "velaron_servers/velaron_unit.h"
#include "velaron_servers/velaron_units.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using kovra::CLocalConfigFile;
using kovra::CVelaronUnitMe;
using kovra::CVelaronUnits;
using kovra::velaron_servers::CVelaronCommServer;
using kovra::velaron_servers::SOCKET_STATUS_ERROR;
using kovra::velaron_servers::SOCKET_STATUS_IDLE;
using kovra::velaron_servers::SOCKET_STATUS_REGISTERED;

namespace {

// An empty target leaves "tg" out altogether, while a null message is kept as "ms":null. System
// messages carry neither sender nor target.
TEST(Envelope, GroupMessageHasNoTargetAndSortedKeys) {
    const Json envelope =
        CVelaronCommServer::generateJSONMessage("g", "p1", "", 1004, {{"b", 1}, {"a", 2}});
    EXPECT_EQ(envelope.dump(), R"({"ms":{"a":2,"b":1},"mt":1004,"sd":"p1","ty":"g"})");
    EXPECT_EQ(CVelaronCommServer::generateJSONMessage("i", "p1", "t", 1, nullptr).dump(),
              R"({"ms":null,"mt":1,"sd":"p1","tg":"t","ty":"i"})");
    EXPECT_EQ(CVelaronCommServer::generateJSONSystemMessage(9005, {{"t", 5}}).dump(),
              R"({"ms":{"t":5},"mt":9005,"ty":"s"})");
}

// The receive path of the process-wide client, fed directly (no session: sends are dropped).
class ReceivePath : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The process id in the folder's name keeps the
    // local configuration apart from that of parallel runs.
    static void SetUpTestSuite() {
        s_dir = std::filesystem::temp_directory_path() /
                ("zk_cloud_local_" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_dir);
        testing::internal::CaptureStdout();
        CLocalConfigFile::getInstance()->InitConfigFile((s_dir / "zk_comm.local").string());
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }

    // Captures stdout itself. GoogleTest allows one such capture at a time, so this must not be
    // called while another is open.
    static void receive(const std::string& text) {
        testing::internal::CaptureStdout();
        CVelaronCommServer::getInstance()->onTextMessageRecieved(text);
        testing::internal::GetCapturedStdout();
    }
    static uint8_t status() { return CVelaronCommServer::getInstance()->getLinkStatus(); }

    static std::filesystem::path s_dir;
};

std::filesystem::path ReceivePath::s_dir;

TEST_F(ReceivePath, ConnectionStatusAndRecoveryFromError) {
    CVelaronCommServer* server = CVelaronCommServer::getInstance();
    EXPECT_FALSE(server->API_sendCMD("", 1004, Json::object()));

    // The text holds "OK", but not at its start, so it is a refusal; "OK welcome" further down is
    // accepted.
    receive(R"({"ty":"s","mt":9007,"ms":{"s":"not OK"}})");
    EXPECT_EQ(status(), SOCKET_STATUS_ERROR);
    // Dropped messages do not count as the link delivering.
    receive(R"({"ty":"g","sd":"p9","mt":1004.0,"ms":{}})");
    receive("not json");
    EXPECT_EQ(status(), SOCKET_STATUS_ERROR);
    // A well-formed system message shows that the link delivers again and lifts the error,
    // although its type is not the connection status.
    receive(R"({"ty":"s","mt":9005,"ms":{"t":1}})");
    EXPECT_EQ(status(), SOCKET_STATUS_REGISTERED);

    // Sent while registered, so the change to error is visible. A status that is not text counts
    // as a refusal.
    receive(R"({"ty":"s","mt":9007,"ms":{"s":5}})");
    EXPECT_EQ(status(), SOCKET_STATUS_ERROR);
    receive(R"({"ty":"s","mt":9007,"ms":{"s":"OK welcome"}})");
    EXPECT_EQ(status(), SOCKET_STATUS_REGISTERED);
    // No session, so even while registered nothing is written.
    EXPECT_FALSE(server->API_sendCMD("", 1004, Json::object()));
}

TEST_F(ReceivePath, UnknownSenderGetsARecordUntilItsIDArrives) {
    // A message from an unknown sender creates a record marked as new. The 1004 message that
    // follows fills it in and clears the mark.
    receive(R"({"ty":"i","sd":"stranger","tg":"me","mt":1030,"ms":{}})");
    EXPECT_TRUE(CVelaronUnits::getInstance()->getUnitByName("stranger").m_is_new);
    receive(R"({"ty":"g","sd":"stranger","mt":1004,"ms":{"UD":"gcs","DS":"station","GS":true}})");
    EXPECT_FALSE(CVelaronUnits::getInstance()->getUnitByName("stranger").m_is_new);
    EXPECT_TRUE(CVelaronUnits::getInstance()->getUnitByName("stranger").m_unit_info.is_gcs);
}

TEST_F(ReceivePath, RenameStoresNameAndOnlyWithPRANewPartyIdForTheNextStart) {
    CLocalConfigFile* local = CLocalConfigFile::getInstance();
    local->addStringField("party_id", "111");
    local->apply();

    receive(R"({"ty":"i","sd":"gcs","tg":"me","mt":1072,"ms":{"UN":"renamed","DS":"d2"}})");
    EXPECT_EQ(CVelaronUnitMe::getInstance()->getUnitInfo().unit_name, "renamed");
    EXPECT_EQ(local->getStringField("unitID"), "renamed");
    EXPECT_EQ(local->getStringField("unitDescription"), "d2");
    EXPECT_EQ(local->getStringField("party_id"), "111");

    const std::string running = CVelaronCommServer::getInstance()->getPartyID();
    receive(R"({"ty":"i","sd":"gcs","tg":"me","mt":1072,"ms":{"UN":"n3","DS":"d3","PR":true}})");
    // A fresh id: the second, then six random digits.
    const std::string renewed = local->getStringField("party_id");
    EXPECT_EQ(renewed.size(), 16U) << renewed;
    EXPECT_EQ(renewed.find_first_not_of("0123456789"), std::string::npos) << renewed;
    EXPECT_EQ(CVelaronCommServer::getInstance()->getPartyID(), running);

    // Without both texts nothing changes.
    receive(R"({"ty":"i","sd":"gcs","tg":"me","mt":1072,"ms":{"UN":"n4"}})");
    EXPECT_EQ(local->getStringField("unitID"), "n3");
}

}  // namespace

namespace {

// Starts the watchdogs against a closed port, lets them try a login, and measures how long
// stopping takes.
TEST(Watchdogs, UnreachableServerIsAnErrorAndUninitReturnsWithoutASession) {
    // Nothing listens on the discard port of loopback.
    kovra::CConfigFile::getInstance()->GetConfigJSON() = {
        {"auth_ip", "127.0.0.1"}, {"auth_port", 9u}, {"userName", "u"}, {"accessCode", "p"}};
    CVelaronCommServer* server = CVelaronCommServer::getInstance();
    testing::internal::CaptureStdout();
    // Whatever an earlier test left, a refused link makes the watchdog try at once.
    server->onTextMessageRecieved(R"({"ty":"s","mt":9007,"ms":{"s":"no"}})");
    server->start();
    // Time for a watchdog to wake and for the refused connection to be reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Read before uninit(), which could change it. The message above had already set the error, so
    // the proof that a login was tried is the printed line checked below.
    const uint8_t status = server->getLinkStatus();
    const auto stopping = std::chrono::steady_clock::now();
    server->uninit(true);
    const auto stopped = std::chrono::steady_clock::now() - stopping;
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, SOCKET_STATUS_ERROR);
    // A bound on the stop: the watchdogs have to end promptly when asked, even with no session to
    // close.
    EXPECT_LT(stopped, std::chrono::seconds(2));
    EXPECT_NE(out.find("Error Authentication:  ("), std::string::npos);
    EXPECT_FALSE(server->API_sendSystemMessage(9005, {{"t", 1}}));
}

}  // namespace

namespace {

// uninit(false) leaves the watchdogs running, so neither can stop within its deadline.
TEST(WatchdogsDeathTest, WatchdogsThatDoNotStopInTimeEndTheProcessAsAFailure) {
    // Earlier tests may have started threads, and a plain fork copies just the calling one. In
    // this style the child starts the program afresh and runs this test from its beginning, so it
    // also sets the configuration below for itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kovra::CConfigFile::getInstance()->GetConfigJSON() = {
        {"auth_ip", "127.0.0.1"}, {"auth_port", 9u}, {"userName", "u"}, {"accessCode", "p"}};
    // If uninit() returned, the test would fail: the child has to exit with code 1 from inside the
    // block.
    EXPECT_EXIT(
        {
            CVelaronCommServer* server = CVelaronCommServer::getInstance();
            server->start();
            server->uninit(false);
        },
        testing::ExitedWithCode(1), "");
}

}  // namespace
