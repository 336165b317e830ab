/*
 * Runs the module's UDP link against a real loopback socket that plays the communicator. Datagrams
 * from the peer pass through the link into a fake module, which records the parties, statuses and
 * messages it is handed; what the link sends is read back from the peer and compared byte for
 * byte. The link tests share one client, peer and fake module, so recorded lists grow from test to
 * test. Bad configurations are tried in child processes, because they end the program.
 */
#include "kovra_module.h"

#include "common/test_folder.h"
#include "loopback_udp.h"

#include "configFile.h"
#include "localConfigFile.h"
#include "messages.h"
#include "module_messages.h"
#include "program_versions.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The communicator's side: a UDP socket on 127.0.0.1 with an ephemeral port.
class CommunicatorPeer {
public:
    CommunicatorPeer() { m_socket = zk_test::openLoopbackUdp(0, m_port); }
    ~CommunicatorPeer() { close(m_socket); }

    int port() const { return m_port; }

    // The next datagram whose "mt" is `type` (others are skipped); empty after 3 s.
    std::string receive(int type) {
        // Datagrams of other types are consumed, not kept, so a test has to ask for types in the
        // order they were sent. Polling in 100 ms slices lets the deadline be checked while
        // nothing arrives.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{m_socket, POLLIN, 0};
            if (poll(&descriptor, 1, 100) != 1) {
                continue;
            }
            // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so a datagram is never
            // cut short here.
            std::string data(70000, '\0');
            const ssize_t received = recv(m_socket, data.data(), data.size(), 0);
            // A failed recv() returns -1, which must not reach resize() as a huge unsigned size;
            // it becomes an empty string instead.
            data.resize(received > 0 ? received : 0);
            const Json message = messages::parseDatagram(data.data(), data.size());
            if (!message.is_discarded() && message.value("mt", 0) == type) {
                return data;
            }
        }
        return "";
    }

    // Sends from the socket that also receives, so the datagram's source is the very port the
    // configuration names as the link's target.
    void sendTo(int port, const std::string& data) {
        const sockaddr_in address = zk_test::loopbackAddress(port);
        sendto(m_socket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof(address));
    }

private:
    int m_socket = -1;
    int m_port = 0;
};

// Records what the link tells the module object and hands to the parser.
class FakeModule : public CMODULE {
public:
    // These values come back in the announcement: the class under "b" and the features under "d"
    // in moduleID().
    FakeModule() {
        m_module_class = "fcb";
        m_module_features = {"T", "R"};
    }
    bool init() override { return true; }
    bool uninit() override { return true; }

    void setPartyID(const std::string& party_id, const std::string& group_id) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_parties.push_back(party_id + "/" + group_id);
        m_changed.notify_all();
    }
    void OnConnectionStatusChangedWithVelaronServer(int status) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(status);
        m_changed.notify_all();
    }
    void parse(const Json&, const char* data, int length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Built from pointer and length, so zero bytes inside a datagram are kept and its binary
        // tail can be compared too.
        m_parsed.emplace_back(data, length);
        m_changed.notify_all();
    }

    // The count runs from the start of the suite, since the lists are never cleared: after one
    // earlier answer, two more records make waitForParties(3) true.
    bool waitForParties(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 3s, [&] { return m_parties.size() >= count; });
    }
    // The status of an ID record is handed over after its party.
    bool waitForStatuses(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 3s, [&] { return m_statuses.size() >= count; });
    }
    // Looks at the newest entry alone, so `last` should be the final datagram sent and differ from
    // those before it.
    bool waitForParsed(const std::string& last) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 3s,
                                  [&] { return !m_parsed.empty() && m_parsed.back() == last; });
    }
    // Hands out a copy made under the lock, so a test can compare it while the link goes on
    // recording.
    std::vector<std::string> parties() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parties;
    }
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    std::vector<std::string> parsed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_parsed;
    }

private:
    // Guards the three lists, which the link's callbacks fill while the test thread waits on
    // m_changed or reads them.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_parties;
    std::vector<int> m_statuses;
    std::vector<std::string> m_parsed;
};

// A file in a scratch folder of this process, removed when the process ends.
std::string writeFile(const std::string& name, const std::string& text) {
    static TestFolder folder;
    return folder.write(name, text);
}

std::string communicatorID(const std::string& party_id, int status) {
    messages::COMM_ID_RECORD record;
    record.module_id = "comm";
    record.party_id = party_id;
    record.group_id = "G1";
    record.link_status = status;
    return messages::toDatagram(messages::buildCommunicatorID(record, false));
}

// One link per process: the program has one client.
class ModuleLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The peer and the listening port come first because both port numbers are written into
        // the configuration text. They are written as strings: a numeric port is refused, as the
        // death test shows.
        s_peer = new CommunicatorPeer();
        s_module = new FakeModule();
        s_listen_port = zk_test::freeLoopbackPort();
        const std::string config = writeFile("fcb_link.config.json",
                                             "{\n  // the communicator's address\n"
                                             "  \"module_id\": \"fcb_test\",\n"
                                             "  \"s2s_udp_target_ip\": \"127.0.0.1\",\n"
                                             "  \"s2s_udp_target_port\": \"" +
                                                 std::to_string(s_peer->port()) +
                                                 "\",\n"
                                                 "  \"s2s_udp_listening_ip\": \"127.0.0.1\",\n"
                                                 "  \"s2s_udp_listening_port\": \"" +
                                                 std::to_string(s_listen_port) + "\"\n}\n");
        const std::string local = writeFile("fcb_link.local", R"({"module_key":"MK1"})");
        CConfigFile::getInstance()->initConfigFile(config);
        CLocalConfigFile::getInstance()->InitConfigFile(local);
        // Set before the client starts, because its announcements carry both: the key under "e"
        // and the time stamp under "u". A fixed stamp keeps the expected text constant.
        ModuleKey = "MK1";
        instance_time_stamp = 1766400000;
        initUDPClient(
            s_module,
            [](const Json& message, const char* data, int length) {
                s_module->parse(message, data, length);
            },
            config);
    }

    // The peer and the fake module are not deleted, so a callback that runs while the client stops
    // still finds them.
    static void TearDownTestSuite() { cUDPClient.stop(); }

    // The exact text of an announcement, compared as a string, so a change in key order or spacing
    // fails the test. `reSend` appears as "z": true until the communicator has answered, false
    // afterwards.
    static std::string moduleID(bool reSend) {
        const Json subscriptions = messages::FCB_SUBSCRIPTIONS;
        return "{\"ms\":{\"a\":\"fcb_test\",\"b\":\"fcb\",\"c\":" + subscriptions.dump() +
               ",\"d\":[\"T\",\"R\"],\"e\":\"MK1\",\"u\":1766400000,\"v\":\"" + FCB_MODULE_VERSION +
               "\",\"z\":" + (reSend ? "true" : "false") + "},\"mt\":9100,\"ty\":\"uv\"}";
    }

    static inline CommunicatorPeer* s_peer = nullptr;
    static inline FakeModule* s_module = nullptr;
    static inline int s_listen_port = 0;
};

TEST_F(ModuleLinkTest, AnnouncesItselfUntilFoundThenLearnsTheCommunicatorsChanges) {
    EXPECT_EQ(s_peer->receive(9100), moduleID(true));
    EXPECT_EQ(s_peer->receive(9100), moduleID(true));

    s_peer->sendTo(s_listen_port, communicatorID("P1", 6));
    ASSERT_TRUE(s_module->waitForParties(1));
    // Announcements sent before the answer arrived may still be queued.
    std::string id = s_peer->receive(9100);
    // Skips at most five leftovers; if the link kept announcing with "z" true, the check below
    // would fail rather than loop on.
    for (int stale = 0; stale < 5 && id == moduleID(true); ++stale) {
        id = s_peer->receive(9100);
    }
    EXPECT_EQ(id, moduleID(false));

    // The party is handed over for every record, the status only when it changes: 6, 6, 8 gives
    // three parties but the statuses 6 and 8.
    s_peer->sendTo(s_listen_port, communicatorID("P1", 6));
    s_peer->sendTo(s_listen_port, communicatorID("P2", 8));
    ASSERT_TRUE(s_module->waitForParties(3));
    EXPECT_THAT(s_module->parties(), ElementsAre("P1/G1", "P1/G1", "P2/G1"));
    ASSERT_TRUE(s_module->waitForStatuses(2));
    EXPECT_THAT(s_module->statuses(), ElementsAre(6, 8));
    EXPECT_TRUE(bFirstReceived);
    EXPECT_EQ(s_peer->receive(9100), moduleID(false));
}

TEST_F(ModuleLinkTest, MalformedDatagramsAreDroppedEverythingElseReachesTheParser) {
    const std::string binary = std::string(R"({"mt":6502,"ty":"i"})") + '\0' + "\xfd\x00}" + '\0';
    // The 60,000 brackets still fit one datagram and test deep nesting. The 9100 records each have
    // one part of the wrong type or, with 99999999999, a number beyond 32 bits. The last entry
    // needs its length of 11, since it starts with a zero byte that would otherwise end the string
    // at once.
    const std::string dropped[] = {
        "plain text",
        "",
        "[1,2]",
        R"({"ty":5,"mt":1030})",
        R"({"mt":1030})",
        std::string(30000, '[') + std::string(30000, ']'),
        R"({"ty":"uv","mt":9100,"ms":{"f":"P9","g":7}})",
        R"({"ty":"uv","mt":9100,"ms":{"f":{"sd":"P9","gr":"G9"},"g":"7"}})",
        R"({"ty":"uv","mt":9100,"ms":{"f":{"sd":"P9","gr":"G9"},"g":99999999999}})",
        R"({"ty":"uv","mt":9100,"ms":[]})",
        std::string("\0{\"ty\":\"i\"}", 11),
    };
    // The last two show what is not taken for an ID record: 9100 with "ty" "g", and 9100.0, which
    // is not an integer. Both go to the parser.
    const std::string passed[] = {
        R"({"ms":{"R":1},"mt":1030,"sd":"GCS1","tg":"P2","ty":"i"})",
        binary,
        R"({"ty":"g","mt":9100,"ms":{}})",
        R"({"ty":"uv","mt":9100.0,"ms":{}})",
    };
    const std::vector<int> statuses = s_module->statuses();
    const std::string party_id = PartyID;
    for (const std::string& datagram : dropped) {
        s_peer->sendTo(s_listen_port, datagram);
    }
    for (const std::string& datagram : passed) {
        s_peer->sendTo(s_listen_port, datagram);
    }
    // The bad datagrams were sent first, so once the last good one is parsed, a bad one let
    // through would already stand in the list.
    ASSERT_TRUE(s_module->waitForParsed(passed[3]));
    EXPECT_THAT(s_module->parsed(), ElementsAre(passed[0], passed[1], passed[2], passed[3]));
    // Several dropped records name party P9 or carry a status; unchanged values show that none was
    // applied in part.
    EXPECT_EQ(s_module->statuses(), statuses);
    EXPECT_EQ(PartyID, party_id);
}

TEST_F(ModuleLinkTest, SendersCarryTheModuleKeyAndTheWholePayload) {
    const Json body = {{"x", 1}};
    const std::string payload("\xfd\x09\x00}", 4);
    // The three calls cover the choice of "ty": the flag gives "uv", a target without the flag
    // "i", and neither of them "g".
    sendJMSG("", body, 1004, true);
    sendJMSG("P7", body, 1008, false);
    sendJMSG("", body, 1027, false);
    sendBMSG("_GCS_", payload.data(), static_cast<int>(payload.size()), 6502, false, body);
    // A null payload with length -1 must not keep the later messages from going out. If a 6503
    // datagram does come, receive(9008) skips it.
    sendBMSG("_GCS_", nullptr, -1, 6503, false, body);
    sendSYSMSG(body, 9008);
    sendMREMSG(9001);

    EXPECT_EQ(s_peer->receive(1004), R"({"GU":"MK1","ms":{"x":1},"mt":1004,"tg":"","ty":"uv"})");
    EXPECT_EQ(s_peer->receive(1008), R"({"GU":"MK1","ms":{"x":1},"mt":1008,"tg":"P7","ty":"i"})");
    EXPECT_EQ(s_peer->receive(1027), R"({"GU":"MK1","ms":{"x":1},"mt":1027,"tg":"","ty":"g"})");
    // One zero byte separates the JSON from the payload, whose own zero byte must not end the
    // datagram early.
    EXPECT_EQ(s_peer->receive(6502),
              std::string(R"({"GU":"MK1","ms":{"x":1},"mt":6502,"tg":"_GCS_","ty":"i"})") + '\0' +
                  payload);
    EXPECT_EQ(s_peer->receive(9008), R"({"ms":{"x":1},"mt":9008,"tg":"_SYS_","ty":"s"})");
    // The 9001 passed to sendMREMSG() travels under "C" in a message of type 9101, without the
    // module key.
    EXPECT_EQ(s_peer->receive(9101), R"({"ms":{"C":9001},"mt":9101,"ty":"uv"})");
}

struct BAD_CONFIG {
    const char* name;
    const char* config;
    const char* expected;
};

TEST(ModuleLinkDeathTest, MissingOrMistypedKeysStopTheStartWithTheKeyNamed) {
    // The child starts the test program afresh instead of only forking, so threads of the parent
    // cannot leave it with locked mutexes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good =
        R"("module_id":"fcb","s2s_udp_target_ip":"127.0.0.1","s2s_udp_listening_ip":"127.0.0.1")";
    const BAD_CONFIG cases[] = {
        {"no module id", R"({"s2s_udp_target_port":"1","s2s_udp_listening_port":"2"})",
         "\"module_id\" is missing"},
        {"numeric port", R"({"s2s_udp_target_port":60000,"s2s_udp_listening_port":"2"})",
         "\"s2s_udp_target_port\" must be a string"},
        {"port with text", R"({"s2s_udp_target_port":"1","s2s_udp_listening_port":"6000x"})",
         "\"s2s_udp_listening_port\" must be a string holding a port number"},
        {"port out of range", R"({"s2s_udp_target_port":"70000","s2s_udp_listening_port":"2"})",
         "\"s2s_udp_target_port\" must be a string holding a port number"},
    };
    for (const BAD_CONFIG& c : cases) {
        std::string config = c.config;
        // substr(1) drops the case's opening brace so that the good keys can be put in front of
        // its ports. The "no module id" case stays as written, or the key would be there.
        if (std::string(c.name) != "no module id") {
            config = "{" + good + "," + config.substr(1);
        }
        const std::string path = writeFile("fcb_bad.config.json", config);
        FakeModule module;
        // The block runs in the child. EXPECT_EXIT matches `expected` against stderr alone, so
        // stdout is sent there first.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                CConfigFile::getInstance()->initConfigFile(path);
                initUDPClient(&module, nullptr, "zk_mavlink.config.module.json");
            },
            ::testing::ExitedWithCode(1), c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace kovra
