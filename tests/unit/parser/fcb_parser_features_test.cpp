/*
 * Feeds JSON datagrams to the flight-controller message parser and checks what follows: MAVLink
 * messages sent, reports made, console text, and the state of the main object, the geofence
 * manager and the local configuration file. It covers mission upload, joystick input,
 * remote-control settings, fences and the UDP relay, including which senders and permission bits
 * are accepted. In these datagrams "sd" names the sender and "p" carries its bits; _SYS_ needs
 * none. The fence manager and the facade are shared through getInstance, so the fixture clears the
 * fences and the relay test replaces its message hook before it ends.
 */
#include "fcb_velaron_message_parser.h"

#include "fcb_geo_fence_manager.h"
#include "localConfigFile.h"
#include "messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "parser_fixture.h"

namespace parser_test {
namespace {

using kovra::fcb::geofence::CGeoFenceManager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Copies the matching reports in the order reports() holds them, so the result stays valid after
// clearReports.
std::vector<REPORT> reportsOfType(int type) {
    std::vector<REPORT> selected;
    for (const REPORT& report : reports()) {
        if (report.type == type) {
            selected.push_back(report);
        }
    }
    return selected;
}

std::vector<std::string> notices() {
    std::vector<std::string> texts;
    for (const REPORT& report : reportsOfType(kovra::messages::TYPE_ERROR_MESSAGE)) {
        texts.push_back(report.body["DS"].get<std::string>());
    }
    return texts;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string upload(const std::string& text) {
    return Json({{"mt", 1046}, {"sd", "_SYS_"}, {"ms", {{"a", text}}}}).dump();
}

// "p" is 0, so acceptance rests on the sender alone: _SYS_ is let through, while passing G7 shows
// what a caller without any bits may do.
std::string execute(const Json& body, const std::string& sender = "_SYS_") {
    return Json({{"mt", 1005}, {"sd", sender}, {"p", 0}, {"ms", body}}).dump();
}

// Fences live in a shared manager, so they are cleared on both sides of a test: none is inherited
// from an earlier one and none is left for the next. The empty name clears them all.
class FeatureTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        CGeoFenceManager::getInstance().clearGeoFences("");
    }
    void TearDown() override {
        CGeoFenceManager::getInstance().clearGeoFences("");
        ParserTest::TearDown();
    }
};

TEST_F(FeatureTest, AMissionTextThatCannotBeReadKeepsTheVehiclesMission) {
    const std::string loop =
        "QGC WPL 110\n"
        "0\t1\t0\t16\t0\t0\t0\t0\t47.397742\t8.545594\t488.9\t1\n"
        "1\t0\t3\t22\t0\t0\t0\t0\t47.397742\t8.545594\t50\t1\n"
        "2\t0\t3\t16\t2\t0\t0\t90\t47.398529\t8.546141\t50\t1\n"
        "3\t0\t3\t20\t0\t0\t0\t0\t0\t0\t0\t1\n";
    // The item numbers jump from 1 to 3, so the text is refused as a whole rather than loaded up
    // to the break.
    const std::string gap =
        "QGC WPL 110\n"
        "0\t1\t0\t16\t0\t0\t0\t0\t47.1\t8.2\t400\t1\n"
        "1\t0\t3\t16\t0\t0\t0\t0\t47.2\t8.3\t50\t1\n"
        "3\t0\t3\t16\t0\t0\t0\t0\t47.3\t8.4\t50\t1\n";
    // Mission items in a file that is not a plan.
    const std::string fence_file =
        R"({"fileType":"GeoFence","mission":{"items":[{"autoContinue":true,"command":16,)"
        R"("frame":3,"params":[0,0,0,0,47.1,8.2,20],"type":"SimpleItem"}],)"
        R"("plannedHomePosition":[47.1,8.2,488.9]},"version":1})";
    const std::vector<std::string> bad = {
        Json({{"mt", 1046}, {"sd", "_SYS_"}, {"ms", Json::object()}}).dump(),
        Json({{"mt", 1046}, {"sd", "_SYS_"}, {"ms", {{"a", 5}}}}).dump(),
        upload("{\"fileType\": \"Plan\", \"mission\": "),
        upload(R"({"fileType":"GeoFence","mission":{"items":[]}})"),
        upload(gap),
        upload(fence_file),
    };
    for (const std::string& datagram : bad) {
        clearSent();
        clearReports();
        parse(datagram);
        // Nothing at all goes to the autopilot, not even the clear, so its current mission stays;
        // exactly one notice is reported instead.
        EXPECT_THAT(sentLines(), IsEmpty()) << datagram.substr(0, 80);
        const std::vector<REPORT> sent = reportsOfType(kovra::messages::TYPE_ERROR_MESSAGE);
        ASSERT_EQ(sent.size(), 1u) << datagram.substr(0, 80);
        EXPECT_EQ(sent[0].target, "");
        EXPECT_EQ(sent[0].body["DS"], "Bad input plan file");
        EXPECT_EQ(sent[0].body["IT"], 7);
    }

    // The upload starts once the autopilot has accepted the clear sent ahead of it.
    const std::string clear = "MSG " + std::to_string(MAVLINK_MSG_ID_MISSION_CLEAR_ALL);
    const std::string count = "MSG " + std::to_string(MAVLINK_MSG_ID_MISSION_COUNT);
    clearSent();
    parse(upload(loop));
    EXPECT_THAT(sentLines(), ElementsAre(clear));
    EXPECT_EQ(m_main.getMissionItemsCount(), 4u);
    // Zeroed, the acknowledgement has type 0, which MAVLink defines as accepted; its arrival is
    // what releases the mission count.
    mavlink_mission_ack_t ack{};
    deliver(fromAutopilot(ack, mavlink_msg_mission_ack_encode_chan));
    EXPECT_THAT(sentLines(), ElementsAre(clear, count));
}

TEST_F(FeatureTest, SticksBecomeChannelInputs) {
    // Smart channels are off until a configuration turns them on; default limits apply.
    struct CASE {
        const char* body;
        std::vector<int16_t> first_eight;  // inputs, after the channel maths at 1000-2000
    };
    m_main.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_JOYSTICK_CHANNELS);
    // Channels 1 to 4 come from A, E, T and R, each reversed: a stick value s becomes 2000 - s, so
    // A 250 gives 1750 and R 0 gives 2000. Channel 5 takes w unreversed, 1000 + 1000 = 2000. The
    // negative x and the string y leave 0, and E 5000 is limited to 1000, which gives 1000.
    const std::vector<CASE> cases = {
        {R"({"R":500,"T":500,"A":500,"E":500})", {1500, 1500, 1500, 1500, 0, 0, 0, 0}},
        {R"({"R":0,"T":1000,"A":250,"E":500,"w":1000,"x":-5,"y":"7"})",
         {1750, 1500, 1000, 2000, 2000, 0, 0, 0}},
        {R"({"R":500,"T":500,"A":500,"E":5000})", {1500, 1000, 1500, 1500, 0, 0, 0, 0}},
    };
    for (const CASE& c : cases) {
        clearSent();
        parse(std::string(R"({"mt":1052,"sd":"_SYS_","ms":)") + c.body + "}");
        const std::vector<mavlink_message_t> sent = sentMessages();
        ASSERT_EQ(sent.size(), 1u) << c.body;
        mavlink_rc_channels_override_t record{};
        mavlink_msg_rc_channels_override_decode(&sent[0], &record);
        EXPECT_THAT(
            (std::vector<int16_t>{
                static_cast<int16_t>(record.chan1_raw), static_cast<int16_t>(record.chan2_raw),
                static_cast<int16_t>(record.chan3_raw), static_cast<int16_t>(record.chan4_raw),
                static_cast<int16_t>(record.chan5_raw), static_cast<int16_t>(record.chan6_raw),
                static_cast<int16_t>(record.chan7_raw), static_cast<int16_t>(record.chan8_raw)}),
            ElementsAre(c.first_eight[0], c.first_eight[1], c.first_eight[2], c.first_eight[3],
                        c.first_eight[4], c.first_eight[5], c.first_eight[6], c.first_eight[7]))
            << c.body;
    }
    // A stick missing or mistyped: nothing.
    clearSent();
    // R, T, A and E must all be present as integers, or the whole message is dropped; a bad x or y
    // above cost only its own channel.
    parse(R"({"mt":1052,"sd":"_SYS_","ms":{"R":500,"T":500,"A":500}})");
    parse(R"({"mt":1052,"sd":"_SYS_","ms":{"R":500,"T":500,"A":500,"E":1.5}})");
    EXPECT_THAT(sentLines(), IsEmpty());
    m_main.adjustRemoteJoystickByMode(kovra::fcb::RC_SUB_ACTION_RELEASED);
}

TEST_F(FeatureTest, RemoteControlSettingsEnterTheStateAndAnnounceTheUnit) {
    // Bit 512 is what lets G1 change this setting. The second message carries only 256 and changes
    // nothing, so the state stays centred until the third one, with 512 again, releases it.
    parse(R"({"mt":1047,"sd":"G1","p":512,"ms":{"b":1}})");
    EXPECT_EQ(m_main.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS);
    const std::vector<REPORT> identity = reportsOfType(kovra::messages::TYPE_UNIT_ID);
    ASSERT_FALSE(identity.empty());
    EXPECT_EQ(identity.back().target, "_GD_");
    parse(R"({"mt":1047,"sd":"G1","p":256,"ms":{"b":0}})");
    EXPECT_EQ(m_main.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_CENTER_CHANNELS);
    parse(R"({"mt":1047,"sd":"G1","p":512,"ms":{"b":0}})");
    EXPECT_EQ(m_main.getRCSubAction(), kovra::fcb::RC_SUB_ACTION_RELEASED);
}

TEST_F(FeatureTest, FencesAreRegisteredAttachedReportedAndCleared) {
    const std::string fence =
        R"({"mt":1024,"sd":"G1","p":256,"ms":{"t":3,"n":"F","o":1,"a":2,"r":100,"0":{"a":47.0,"g":8.0}}})";
    parse(fence);
    std::vector<REPORT> status = reportsOfType(kovra::messages::TYPE_FENCE_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].target, "");
    EXPECT_EQ(status[0].body, Json::parse(R"({"n":"F","a":true})"));

    // Refused descriptions register nothing.
    parse(R"({"mt":1024,"sd":"G1","p":256,"ms":{"t":9,"n":"X"}})");
    // "c" announces 3 points but only point "0" is given, so the fence is refused as a whole.
    parse(R"({"mt":1024,"sd":"G1","p":256,"ms":{"t":2,"n":"P","c":3,"0":{"a":1,"g":1}}})");
    EXPECT_EQ(CGeoFenceManager::getInstance().getFenceByName("X"), nullptr);
    EXPECT_EQ(CGeoFenceManager::getInstance().getFenceByName("P"), nullptr);

    clearReports();
    // With "fn" the request reports that fence, without it the registered fences; as only F
    // exists, the two requests yield two reports. 1029 asks for the status of a name and answers
    // "a": false for an unknown one. Replies go to the asker, G7, not to the empty target used at
    // registration.
    parse(execute({{"C", 1023}, {"fn", "F"}}, "G7"));
    parse(execute({{"C", 1023}}, "G7"));
    parse(execute({{"C", 1029}, {"fn", "nothing"}}, "G7"));
    const std::vector<REPORT> fences = reportsOfType(kovra::messages::TYPE_FENCE_INFO);
    ASSERT_EQ(fences.size(), 2u);
    EXPECT_EQ(fences[0].target, "G7");
    EXPECT_EQ(fences[0].body["n"], "F");
    EXPECT_EQ(fences[1].body["r"], 100);
    status = reportsOfType(kovra::messages::TYPE_FENCE_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].target, "G7");
    EXPECT_EQ(status[0].body, Json::parse(R"({"n":"nothing","a":false})"));

    ConsoleCapture console;
    // Clearing, unlike asking, needs permission: G7 is refused with a console line and F survives,
    // while the same command from _SYS_ removes it.
    parse(execute({{"C", 503}}, "G7"));
    EXPECT_THAT(console.text(), HasSubstr("CLEAR_FENCE_DATA: "));
    EXPECT_NE(CGeoFenceManager::getInstance().getFenceByName("F"), nullptr);
    parse(execute({{"C", 503}, {"fn", "F"}}));
    EXPECT_EQ(CGeoFenceManager::getInstance().getFenceByName("F"), nullptr);
}

TEST_F(FeatureTest, FencesNeedTheMissionBitOrTheSystemAndNoBlock) {
    // The sender fragment is pasted in as raw JSON, so a case can include "p" or leave it out.
    const auto fence = [](const std::string& name, const std::string& sender) {
        return R"({"mt":1024,)" + sender + R"(,"ms":{"t":3,"n":")" + name +
               R"(","o":1,"a":2,"r":100,"0":{"a":47.0,"g":8.0}}})";
    };
    struct Case {
        const char* name;
        const char* sender;
        bool blocked;
        bool registered;
    };
    // 3584 is 512 + 1024 + 2048 and lacks 256; 4095 has that bit but meets the block. Nothing in
    // the loop lifts a block, so the blocked cases have to stay last.
    const std::vector<Case> cases = {
        {"flight-only", R"("sd":"G1","p":3584)", false, false},
        {"no-bits", R"("sd":"G1")", false, false},
        {"mission-bit", R"("sd":"G1","p":256)", false, true},
        {"saved-task", R"("sd":"_SYS_")", false, true},
        {"blocked-ground-station", R"("sd":"G1","p":4095)", true, false},
        {"blocked-system", R"("sd":"_SYS_")", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blocked) {
            block();
        }
        ConsoleCapture console;
        parse(fence(c.name, c.sender));
        // Each fence is named after its case, so the lookup cannot find one registered by an
        // earlier row.
        EXPECT_EQ(CGeoFenceManager::getInstance().getFenceByName(c.name) != nullptr, c.registered);
        // A blocked request is dropped without this console line; a refusal for lack of permission
        // prints it.
        const bool denied = !c.registered && !c.blocked;
        EXPECT_EQ(console.text().find("SET_FENCE_DATA: ") != std::string::npos, denied);
    }
    CGeoFenceManager::getInstance().clearGeoFences("");
}

TEST_F(FeatureTest, RelayCommandsNeedTheSystemOrFullControl) {
    std::vector<Json> requests;
    // The hook refers to the local vector, so the empty hook registered at the end must replace it
    // before this test returns.
    kovra::fcb::CFCBFacade::getInstance()->registerSendSYSMSG([&](const Json& body, int type) {
        if (type == kovra::messages::TYPE_UDP_PROXY_SETUP) {
            requests.push_back(body);
        }
    });
    const std::string local = testing::TempDir() + "parser_features.local";
    // Starts without a file, so that the fixed port still reads as -1 in the checks below.
    std::remove(local.c_str());
    kovra::CLocalConfigFile::getInstance()->InitConfigFile(local);

    {
        ConsoleCapture console;
        // Even 3840, which is 256 + 512 + 1024 + 2048, does not let a ground station set up the
        // relay; the same body from _SYS_ does.
        parse(R"({"mt":9008,"sd":"G1","p":3840,"ms":{"en":true,
                  "socket1":{"address":"127.0.0.1","port":9},
                  "socket2":{"address":"203.0.113.5","port":14550}}})");
        EXPECT_THAT(console.text(), HasSubstr("UdpProxy: "));
        EXPECT_THAT(console.text(), HasSubstr("Permission Denied."));
        EXPECT_THAT(reportsOfType(kovra::messages::TYPE_UDP_PROXY_STATUS), IsEmpty());
    }
    parse(R"({"mt":9008,"sd":"_SYS_","ms":{"en":true,
              "socket1":{"address":"127.0.0.1","port":9},
              "socket2":{"address":"203.0.113.5","port":14550}}})");
    EXPECT_TRUE(m_main.isUdpProxyMavlinkAvailable());

    // Pause, resume and level, then the status to the group whoever asked.
    const std::string full = R"("sd":"G1","p":3840)";
    // Act 5 pauses, 3 resumes and 4 sets the level. A ground station with 3840 may do this; 2048
    // alone is refused and leaves the relay paused.
    parse(R"({"mt":1005,)" + full + R"(,"ms":{"C":108,"Act":5}})");
    EXPECT_FALSE(m_main.isUdpProxyMavlinkAvailable());
    parse(R"({"mt":1005,"sd":"G1","p":2048,"ms":{"C":108,"Act":3}})");
    EXPECT_FALSE(m_main.isUdpProxyMavlinkAvailable());
    parse(R"({"mt":1005,)" + full + R"(,"ms":{"C":108,"Act":3}})");
    EXPECT_TRUE(m_main.isUdpProxyMavlinkAvailable());
    parse(R"({"mt":1005,)" + full + R"(,"ms":{"C":108,"Act":4,"LVL":2}})");
    clearReports();
    parse(R"({"mt":1005,)" + full + R"(,"ms":{"C":1071}})");
    std::vector<REPORT> status = reportsOfType(kovra::messages::TYPE_UDP_PROXY_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].target, "");
    EXPECT_EQ(status[0].body,
              Json::parse(R"({"en":true,"z":false,"a":"203.0.113.5","p":14550,"o":2})"));

    // The fixed port: only 0-65534 change anything.
    for (const char* port : {"-1", "65535", "\"14550\"", "1.5"}) {
        requests.clear();
        clearReports();
        parse(std::string(R"({"mt":1005,)") + full + R"(,"ms":{"C":506,"P":)" + port + "}}");
        EXPECT_THAT(requests, IsEmpty()) << port;
        EXPECT_THAT(notices(), IsEmpty()) << port;
        EXPECT_EQ(kovra::CLocalConfigFile::getInstance()->getNumericField("udp_proxy_fixed_port"),
                  -1)
            << port;
    }
    parse(R"({"mt":1005,)" + full + R"(,"ms":{"C":506,"P":14551}})");
    EXPECT_EQ(kovra::CLocalConfigFile::getInstance()->getNumericField("udp_proxy_fixed_port"),
              14551);
    EXPECT_THAT(readFile(local), HasSubstr("14551"));
    EXPECT_THAT(notices(), ElementsAre("UDPProxy port update initiated."));
    ASSERT_EQ(requests.size(), 1u);
    // The new port goes into socket2, while socket1 keeps the address given at setup.
    EXPECT_EQ(requests[0]["socket2"]["port"], 14551);
    EXPECT_EQ(requests[0]["socket1"]["address"], "127.0.0.1");

    parse(R"({"mt":1005,)" + full + R"(,"ms":{"C":108,"Act":4,"LVL":0}})");
    m_main.updateUDPProxy(false, "", 0, "", 0);
    kovra::fcb::CFCBFacade::getInstance()->registerSendSYSMSG([](const Json&, int) {});
    std::remove(local.c_str());
}

}  // namespace
}  // namespace parser_test
