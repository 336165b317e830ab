/*
 * Drives CKovraModulesManager, the hub between local modules and the cloud, with fake links and a
 * hand-set clock. Datagrams and registrations go in through the fixture's helpers; what the hub
 * sends comes out as entries in CFakeLinks, compared by port and by text. HubRegistry covers
 * registration, restarts, silence and camera lists, and HubRouting adds two subscribed modules to
 * check who receives which message. Entries pile up until clear(), so a test clears them before
 * the step it measures. The last test calls one hub from three threads.
 */
#include "kovra_modules_manager.h"

#include "loopback_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module_messages.h"
#include "status.h"
#include "velaron_servers/velaron_unit.h"

namespace {

using kovra::CKovraModulesManager;
using kovra::VELARON_UNIT_INFO;

// Start of the fake clock; times here are in microseconds.
constexpr uint64_t T0 = 1700000000000000ULL;
constexpr uint64_t SECOND = 1000000ULL;

sockaddr_in address(uint16_t port) {
    return zk_test::loopbackAddress(port);
}

struct SENT {
    uint16_t port;
    std::string data;
};

// Records what the hub sends; every cloud call becomes one line of text.
class CFakeLinks : public kovra::CCallBack_ModulesManager {
public:
    ssize_t sendToModule(const char* data, std::size_t length,
                         const sockaddr_in& address) override {
        // The port is turned back to host order, so tests can compare it with the plain number
        // they registered from.
        to_modules.push_back({ntohs(address.sin_port), std::string(data, length)});
        return static_cast<ssize_t>(length);
    }
    void sendCMD(const std::string& target, int type, const Json& ms) override {
        cloud.push_back("cmd " + target + " " + std::to_string(type) + " " + ms.dump());
    }
    void sendBinaryCMD(const std::string& target, int type, const char* payload, std::size_t length,
                       const Json& ms) override {
        // std::string cannot be built from a null pointer, so a null payload is replaced by an
        // empty text.
        cloud.push_back("binary " + target + " " + std::to_string(type) + " " + ms.dump() + " " +
                        std::string(payload ? payload : "", length));
    }
    void sendSystemMessage(int type, const Json& ms) override {
        cloud.push_back("system " + std::to_string(type) + " " + ms.dump());
    }
    void sendID(const std::string& target) override {
        cloud.push_back("id " + target);
        // Runs inside the hub's own call, which lets a test call back into the hub at that very
        // moment.
        if (on_send_id) {
            on_send_id();
        }
    }
    void sendErrorMessage(const std::string& target, int errorNumber, int infoType,
                          int notificationType, const std::string& description) override {
        cloud.push_back("error " + target + " " + std::to_string(errorNumber) + " " +
                        std::to_string(infoType) + " " + std::to_string(notificationType) + " " +
                        description);
    }
    void loadTasksByScope(int scope, int type) override {
        cloud.push_back("tasks " + std::to_string(scope) + " " + std::to_string(type));
    }
    int linkStatus() override { return link_status; }
    // Only the wall clock takes wall_step; the monotonic one never does, so a test can tell which
    // of them a decision rests on.
    uint64_t now() override { return time + wall_step; }
    uint64_t monotonicNow() override { return time; }

    // Keeps the order of sending and lists a port once per datagram, so both order and repeats can
    // be checked.
    std::vector<uint16_t> portsSentTo() const {
        std::vector<uint16_t> ports;
        for (const SENT& sent : to_modules) {
            ports.push_back(sent.port);
        }
        return ports;
    }
    void clear() {
        to_modules.clear();
        cloud.clear();
    }

    std::vector<SENT> to_modules;
    std::vector<std::string> cloud;
    // The real announcement reads the module list.
    std::function<void()> on_send_id;
    uint64_t time = T0;
    // How far the wall clock was stepped away from the monotonic one.
    uint64_t wall_step = 0;
    // Returned by linkStatus(); the hub's message to a module carries it as "g".
    int link_status = 1;
};

// Calls the hub directly on the test's own thread, so the results are there as soon as a call
// returns.
class HubRegistry : public ::testing::Test {
protected:
    HubRegistry() { manager.setIdentity("comm1", "commkey"); }

    // The length is passed along because a datagram may hold NUL bytes, with a binary payload
    // behind the first one.
    void send(const std::string& datagram, uint16_t port) {
        const sockaddr_in from = address(port);
        manager.parseIntermoduleMessage(datagram.data(), static_cast<int>(datagram.size()), &from);
    }
    bool registerModule(const Json& ms, uint16_t port) {
        return manager.handleModuleRegistration(ms, address(port));
    }
    Json moduleList() const { return manager.getModuleListAsJSON(); }

    kovra::STATUS status;
    kovra::CVelaronUnitMe unit;
    CFakeLinks links;
    // Has to stay below the three members it is built from, since members are constructed in the
    // order of their declaration.
    CKovraModulesManager manager{links, status, unit};
};

// "u" is fixed at 100, so repeated calls with one id describe the same running instance; a test
// that wants a restart changes it. "z" true asks the hub for an answer.
Json fcbId(const std::string& id, const std::string& key, const Json& c, bool z) {
    return {{"a", id},  {"b", "fcb"}, {"c", c},       {"d", {"T", "R"}},
            {"e", key}, {"u", 100},   {"v", "3.6.1"}, {"z", z}};
}

// A NUL byte separates the JSON text from the payload. It is built by count, as the literal "\0"
// would give an empty string.
std::string withPayload(const std::string& text, const std::string& payload) {
    return text + std::string(1, '\0') + payload;
}

// Wraps a registration as message type 9100, the way it arrives from a module; registerModule
// skips this step and the decoding.
std::string idDatagram(const Json& ms) {
    return kovra::messages::toDatagram({{"ty", "uv"}, {"mt", 9100}, {"ms", ms}});
}

TEST_F(HubRegistry, FirstIdWithZTrueGetsExactlyOneAnswer) {
    unit.updateUnitInfo([](VELARON_UNIT_INFO& info) {
        info.party_id = "p1";
        info.group_id = "g1";
    });
    links.link_status = 8;
    send(idDatagram(fcbId("fcb1", "k1", {1030}, true)), 5001);

    ASSERT_EQ(links.to_modules.size(), 1u);
    EXPECT_EQ(links.to_modules[0].port, 5001);
    // The text can be compared as a whole because Json writes its keys in sorted order. "f" holds
    // the party and group set above, "g" the link status.
    EXPECT_EQ(links.to_modules[0].data,
              R"({"ms":{"a":"comm1","b":"comm","c":"","d":null,"e":"commkey",)"
              R"("f":{"gr":"g1","sd":"p1"},"g":8,"z":false},"mt":9100,"ty":"uv"})");
    // A new subscription changes the unit's announcement.
    EXPECT_EQ(links.cloud, std::vector<std::string>{"id "});
    EXPECT_TRUE(status.m_fcb_module_connected);
    EXPECT_TRUE(unit.getUnitInfo().is_flight_controller_connected);
}

TEST_F(HubRegistry, AModuleFirstSeenWhileTheLinkIsUpIsToldSoUnasked) {
    // With the status left at 1, a registration without "z" true gets no answer, as
    // FirstRegistrationFields shows; with 6 the hub speaks up by itself.
    links.link_status = 6;
    registerModule(fcbId("late", "k1", {1030}, false), 5001);
    ASSERT_EQ(links.portsSentTo(), std::vector<uint16_t>{5001});
    EXPECT_EQ(Json::parse(links.to_modules[0].data)["ms"]["g"], 6);
    // Once known, its announcements are not answered.
    links.clear();
    registerModule(fcbId("late", "k1", {1030}, false), 5001);
    EXPECT_TRUE(links.to_modules.empty());
}

TEST_F(HubRegistry, AnnouncementsMayReadTheRegistry) {
    std::vector<std::size_t> listed;
    // Reads the list from within sendID, so a hub that still held a plain mutex around its
    // registry while announcing would lock itself out.
    links.on_send_id = [&] { listed.push_back(manager.getModuleListAsJSON().size()); };
    send(idDatagram(fcbId("fcb1", "k1", {1030}, true)), 5001);
    send(R"({"ty":"uv","mt":1004,"ms":{"VT":2}})", 5001);
    // One entry per announcement: the registration and the unit state. The module is already
    // listed when the first one goes out.
    EXPECT_EQ(listed, (std::vector<std::size_t>{1, 1}));
}

TEST_F(HubRegistry, FirstRegistrationFields) {
    struct CASE {
        const char* name;
        Json ms;
        bool answered;
        const char* version;
    };
    // Only a boolean true in "z" brings an answer; 1 does not. A version that is missing or not a
    // string is listed as "na".
    const CASE cases[] = {
        {"z false from a new module", {{"a", "m1"}, {"z", false}}, false, "na"},
        {"no version", {{"a", "m2"}, {"z", true}}, true, "na"},
        {"z not a boolean", {{"a", "m3"}, {"z", 1}, {"v", "1.2"}}, false, "1.2"},
        {"version not a string", {{"a", "m4"}, {"v", 12}}, false, "na"},
    };
    for (const CASE& c : cases) {
        links.clear();
        registerModule(c.ms, 5001);
        EXPECT_EQ(links.to_modules.size(), c.answered ? 1u : 0u) << c.name;
        bool found = false;
        // Modules of earlier cases stay registered, so the entry is looked up by id and not by
        // position.
        for (const Json& module : moduleList()) {
            if (module["i"] == c.ms["a"]) {
                EXPECT_EQ(module["v"], c.version) << c.name;
                found = true;
            }
        }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(HubRegistry, RepeatedIdsAndRestarts) {
    struct STEP {
        const char* name;
        Json ms;
        bool changed;
        int restart_reports;
        const char* version;
        int64_t instance;
    };
    const Json base = {{"a", "m1"}, {"b", "fcb"}, {"c", {1030}}, {"d", {"T"}},
                       {"e", "k1"}, {"u", 100},   {"v", "1.0"}};
    Json more = base;
    more["c"] = {1030, 1031};
    Json no_stamp = base;
    no_stamp.erase("u");
    no_stamp.erase("v");
    Json restarted = base;
    restarted["u"] = 200;
    restarted["v"] = "2.0";
    Json restarted_no_version = base;
    restarted_no_version["u"] = 300;
    restarted_no_version.erase("v");
    // The steps build on each other. Without "u" the listed version and instance stay, even though
    // "v" is missing too. A new "u" counts as a restart and takes the version anew, so a missing
    // "v" then gives "na". "changed" stays false on a restart that brings no new message type.
    const STEP steps[] = {
        {"first", base, true, 0, "1.0", 100},
        {"same again", base, false, 0, "1.0", 100},
        {"one more type", more, true, 0, "1.0", 100},
        {"no u never counts as a restart", no_stamp, false, 0, "1.0", 100},
        {"new u", restarted, false, 1, "2.0", 200},
        {"same new u", restarted, false, 1, "2.0", 200},
        {"new u without v", restarted_no_version, false, 2, "na", 300},
    };
    // Runs over the whole sequence, so restart_reports is the total up to that step and a repeated
    // report would show.
    int reports = 0;
    for (const STEP& step : steps) {
        links.time += SECOND;
        EXPECT_EQ(registerModule(step.ms, 5001), step.changed) << step.name;
        for (const std::string& call : links.cloud) {
            if (call == "error  0 13 1 Module m1 has been restarted.") {
                ++reports;
            }
        }
        links.clear();
        EXPECT_EQ(reports, step.restart_reports) << step.name;
        const Json list = moduleList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["v"], step.version) << step.name;
        EXPECT_EQ(list[0]["t"], step.instance) << step.name;
        EXPECT_EQ(list[0]["c"], "fcb");
    }
}

TEST_F(HubRegistry, MalformedRegistrationsNeverLoseModules) {
    registerModule(fcbId("keep", "k0", {1030}, false), 5000);
    struct CASE {
        const char* name;
        Json ms;
        bool registers;
    };
    // A "c" that is not a list of 32-bit integers refuses the whole registration, while mistyped
    // values elsewhere are passed over and the module still registers. 4294968326 is 2^32 + 1030
    // and would become the valid type 1030 if it were cut to 32 bits.
    const CASE cases[] = {
        {"ms null", nullptr, false},
        {"ms array", Json::array({"a", "b"}), false},
        {"a a number", {{"a", 5}}, false},
        {"c an object", {{"a", "x1"}, {"c", {{"k", 1030}}}}, false},
        {"c a string", {{"a", "x2"}, {"c", "1030"}}, false},
        {"c with a fraction", {{"a", "x3"}, {"c", {1030, 1.5}}}, false},
        {"c with a text", {{"a", "x4"}, {"c", {"1030"}}}, false},
        {"c beyond 32 bits", {{"a", "x5"}, {"c", {4294968326ULL}}}, false},
        {"features not strings", {{"a", "y1"}, {"d", {5, Json::object(), nullptr}}}, true},
        {"class and key not strings", {{"a", "y2"}, {"b", 7}, {"e", nullptr}}, true},
        {"u a string", {{"a", "y3"}, {"u", "100"}}, true},
        {"cameras an object", {{"a", "y4"}, {"b", "camera"}, {"m", {{"id", "c"}}}}, true},
        {"camera records mistyped",
         {{"a", "y5"}, {"b", "camera"}, {"m", {5, {{"id", 7}}, {{"id", "c1"}, {"r", "x"}}}}},
         true},
    };
    for (const CASE& c : cases) {
        const std::size_t before = moduleList().size();
        EXPECT_NO_THROW(registerModule(c.ms, 5009)) << c.name;
        const Json list = moduleList();
        EXPECT_EQ(list.size(), before + (c.registers ? 1 : 0)) << c.name;
        EXPECT_EQ(list[0]["i"], "keep") << c.name;
    }
    // The module registered first still gets its messages.
    links.clear();
    // The accepted cases carry no "c", so a second port here would mean that a refused one had
    // left a subscription behind.
    manager.processIncommingServerMessage("", 1030, "{}", 2, "");
    EXPECT_EQ(links.portsSentTo(), std::vector<uint16_t>{5000});
}

TEST_F(HubRegistry, UndecodableDatagramsAreDropped) {
    // Broken text, wrong types and a cut-off object. The type has to be an integer in range:
    // 9100.0, -1, a text and a number beyond 32 bits all fail. The NUL text needs its length, as
    // the constructor would otherwise stop at the first byte. 65507 is the largest UDP payload
    // over IPv4, 65535 - 20 - 8.
    const std::string cases[] = {
        "",
        "not json",
        std::string("\0\0\0", 3),
        R"({"ty":5,"mt":9100,"ms":{"a":"m1"}})",
        R"({"mt":9100,"ms":{"a":"m1"}})",
        R"({"ty":"uv","mt":9100.0,"ms":{"a":"m1"}})",
        R"({"ty":"uv","mt":-1,"ms":{"a":"m1"}})",
        R"({"ty":"uv","mt":"9100","ms":{"a":"m1"}})",
        R"({"ty":"uv","mt":1099511637004,"ms":{"a":"m1"}})",
        R"([{"ty":"uv","mt":9100}])",
        R"({"ty":"uv","mt":9100,"ms":{"a":"m1")",
        std::string(65507, '{'),
    };
    for (const std::string& datagram : cases) {
        send(datagram, 5001);
    }
    EXPECT_TRUE(moduleList().empty());
    EXPECT_TRUE(links.cloud.empty());
    EXPECT_TRUE(links.to_modules.empty());
}

TEST(HubPermissions, FeatureLettersAtTheirPositions) {
    // last_changed is what the last registration returned. No "c" is sent, so a true can come only
    // from the permissions.
    struct CASE {
        const char* name;
        std::vector<Json> registrations;  // "d" of successive 9100s
        const char* permissions;
        bool last_changed;
    };
    // Counted from 0, T stands at position 4, R at 6, V at 8 and C at 10 of twelve. Reading ends
    // at a letter that is already in place: after T, the list T, R leaves R unset and reports no
    // change.
    const CASE cases[] = {
        {"T and R", {Json{"T", "R"}}, "XXXXTXRXXXXX", true},
        {"sent again", {Json{"T", "R"}, Json{"T", "R"}}, "XXXXTXRXXXXX", false},
        {"V and C", {Json{"V", "C"}}, "XXXXXXXXVXCX", true},
        {"object values in key order", {Json{{"x", "T"}, {"y", "C"}}}, "XXXXTXXXXXCX", true},
        {"a single value", {Json("R")}, "XXXXXXRXXXXX", true},
        {"others skipped", {Json{5, "Q", nullptr, "t", "T"}}, "XXXXTXXXXXXX", true},
        {"stops at a letter in place", {Json{"T"}, Json{"T", "R"}}, "XXXXTXXXXXXX", false},
        {"none", {Json()}, "XXXXXXXXXXXX", false},
    };
    for (const CASE& c : cases) {
        kovra::STATUS status;
        kovra::CVelaronUnitMe unit;
        CFakeLinks links;
        CKovraModulesManager manager(links, status, unit);
        bool changed = false;
        int n = 0;
        for (const Json& features : c.registrations) {
            // A module's features are taken from its first registration: one module per step.
            changed = manager.handleModuleRegistration(
                {{"a", "m" + std::to_string(n++)}, {"d", features}}, address(5001));
        }
        EXPECT_EQ(unit.getUnitInfo().permissions, c.permissions) << c.name;
        EXPECT_EQ(changed, c.last_changed) << c.name;
    }
}

TEST_F(HubRegistry, DeadModuleReportedOnceAndBackOnce) {
    // Notices go to the cloud only while the unit is online; without this the expected lists would
    // stay empty.
    status.m_online = true;
    registerModule(fcbId("fcb1", "k1", {1030}, false), 5001);
    registerModule({{"a", "cam1"}, {"b", "camera"}, {"c", {1030}}}, 5002);
    links.clear();

    struct STEP {
        const char* name;
        uint64_t time;
        bool fcb_speaks;
        std::vector<std::string> cloud;
        bool fcb_connected;
        // Added to an unsigned time, so 0 - YEAR wraps around and takes a year off.
        uint64_t wall_step = 0;
    };
    constexpr uint64_t YEAR = 365ULL * 24 * 3600 * SECOND;
    // Exactly 5 s of silence is still alive and 6 s is not. The last step is again 5 s after fcb1
    // spoke at 16 s, so it stays connected. The two notices come in the order of the ids, cam1
    // before fcb1, though fcb1 registered first.
    const STEP steps[] = {
        {"5 s is still alive", T0 + 5 * SECOND, false, {}, true},
        // The network time sets the clock of a board without a real-time clock, and corrects it.
        {"wall clock a year ahead", T0 + 5 * SECOND, false, {}, true, YEAR},
        {"wall clock a year back", T0 + 5 * SECOND, false, {}, true, 0 - YEAR},
        {"silent 6 s",
         T0 + 6 * SECOND,
         false,
         {"error  0 13 0 Module cam1 is not responding.",
          "error  0 13 0 Module fcb1 is not responding."},
         false},
        {"reported once", T0 + 11 * SECOND, false, {}, false},
        {"speaks again",
         T0 + 16 * SECOND,
         true,
         {"error  0 13 5 Module fcb1 is back online."},
         true},
        {"back once", T0 + 21 * SECOND, false, {}, true},
    };
    for (const STEP& step : steps) {
        links.time = step.time;
        links.wall_step = step.wall_step;
        // Any new registration counts as a sign of life, so it has to come before the check below.
        if (step.fcb_speaks) {
            registerModule(fcbId("fcb1", "k1", {1030}, false), 5001);
        }
        manager.handleDeadModules();
        EXPECT_EQ(links.cloud, step.cloud) << step.name;
        EXPECT_EQ(status.m_fcb_module_connected.load(), step.fcb_connected) << step.name;
        EXPECT_EQ(unit.getUnitInfo().is_flight_controller_connected, step.fcb_connected)
            << step.name;
        links.clear();
    }
    EXPECT_FALSE(status.m_camera_module_connected);

    // A module that is not responding misses the cloud's messages; the alive one gets them.
    manager.processIncommingServerMessage("p", 1030, "{}", 2, "");
    EXPECT_EQ(links.portsSentTo(), std::vector<uint16_t>{5001});
    // Entry 0 is cam1, which has not spoken since the start.
    EXPECT_EQ(moduleList()[0]["d"], true);
}

TEST_F(HubRegistry, StateChangesWithoutCloudNoticesWhileOffline) {
    registerModule(fcbId("fcb1", "k1", {1030}, false), 5001);
    links.clear();
    // m_online is not set here, so the module is marked as silent and the status cleared without a
    // word to the cloud.
    links.time = T0 + 6 * SECOND;
    manager.handleDeadModules();
    EXPECT_TRUE(links.cloud.empty());
    EXPECT_EQ(moduleList()[0]["d"], true);
    EXPECT_FALSE(status.m_fcb_module_connected);
}

TEST_F(HubRegistry, CameraListIsReplacedPerRegistration) {
    const Json two = {{"id", "c2"}, {"ln", "Zoom"}, {"r", true},
                      {"v", false}, {"active", 1},  {"p", 3}};
    const Json one = {{"id", "c1"}, {"ln", "Front"}, {"r", false},
                      {"v", true},  {"active", 0},   {"p", 2}};
    struct STEP {
        const char* name;
        Json m;
        std::vector<std::string> ids;
    };
    // The list always mirrors the latest registration: a camera left out is gone, and a missing
    // "m" empties the list just as an empty array does. Cameras come back sorted by id, not in the
    // order sent.
    const STEP steps[] = {
        {"two cameras", Json{two, one}, {"c1", "c2"}},
        {"then one", Json{one}, {"c1"}},
        {"empty list", Json::array(), {}},
        {"again", Json{two}, {"c2"}},
        {"m missing", Json(), {}},
    };
    for (const STEP& step : steps) {
        links.time += SECOND;
        Json ms = {{"a", "cam"}, {"b", "camera"}};
        if (!step.m.is_null()) {
            ms["m"] = step.m;
        }
        registerModule(ms, 5003);
        std::vector<std::string> ids;
        for (const Json& camera : manager.getCameraList()) {
            ids.push_back(camera["id"]);
        }
        EXPECT_EQ(ids, step.ids) << step.name;
    }
    // "b" is left out this time; the cameras of the known module are still taken.
    registerModule({{"a", "cam"}, {"m", Json{two, one}}}, 5003);
    EXPECT_EQ(manager.getCameraList().dump(),
              R"([{"active":0,"id":"c1","ln":"Front","p":2,"r":false,"v":true},)"
              R"({"active":1,"id":"c2","ln":"Zoom","p":3,"r":true,"v":false}])");
    EXPECT_TRUE(status.m_camera_module_connected);
}

TEST_F(HubRegistry, OnlyARestartMovesTheModuleAddress) {
    Json ms = fcbId("fcb1", "k1", {1030}, false);
    registerModule(ms, 5001);
    // The same instance seen from elsewhere is not the module.
    registerModule(ms, 7001);
    links.clear();
    manager.processIncommingServerMessage("p", 1030, "{}", 2, "");
    EXPECT_EQ(links.portsSentTo(), std::vector<uint16_t>{5001});

    // A new "u" makes it a restart, and only then is the new address accepted.
    ms["u"] = 999;
    ms["z"] = true;
    links.clear();
    registerModule(ms, 6001);
    manager.processIncommingServerMessage("p", 1030, "{}", 2, "");
    // The first datagram is the answer that "z" asked for, the second the cloud message; both go
    // to the new port.
    EXPECT_EQ(links.portsSentTo(), (std::vector<uint16_t>{6001, 6001}));
}

TEST_F(HubRegistry, ConnectionChangeTellsEveryModule) {
    registerModule(fcbId("fcb1", "k1", {1030}, false), 5001);
    registerModule({{"a", "cam1"}, {"b", "camera"}}, 5002);
    // After 6 s both modules count as silent, yet they must still be told about the connection.
    links.time = T0 + 6 * SECOND;
    manager.handleDeadModules();
    links.clear();
    links.link_status = 6;
    manager.handleOnVelaronServerConnection(8);
    ASSERT_EQ(links.portsSentTo(), (std::vector<uint16_t>{5002, 5001}));
    // "g" comes from linkStatus(), here 6, and not from the 8 passed to the call.
    EXPECT_EQ(Json::parse(links.to_modules[0].data)["ms"]["g"], 6);
}

// Starts with two live modules that share type 1030; only m1 also takes 2000, 1004 and 1006. The
// clear() drops what the registrations themselves sent, so tests see only their own traffic.
class HubRouting : public HubRegistry {
protected:
    HubRouting() {
        registerModule(fcbId("m1", "k1", {1030, 2000, 1004, 1006}, false), 5001);
        registerModule(fcbId("m2", "k2", {1030}, false), 5002);
        links.clear();
    }
};

TEST_F(HubRouting, ModuleMessagesTable) {
    // from is the port the datagram comes from, delivered the ports of the modules that must get
    // it, and cloud the calls made to the cloud, both in order.
    struct CASE {
        const char* name;
        std::string datagram;
        uint16_t from;
        std::vector<uint16_t> delivered;
        std::vector<std::string> cloud;
    };
    // The payload has a NUL of its own, so only the first NUL may split the datagram and the rest
    // has to be carried by length.
    const std::string binary =
        withPayload(R"({"GU":"k2","ty":"g","mt":2000,"ms":{"a":1}})", std::string("PAY\0LOAD", 8));
    // A hub that took a closing brace at the end as the sign of plain JSON would get this one
    // wrong.
    const std::string binary_ending_brace =
        withPayload(R"({"GU":"k2","ty":"g","mt":2000,"ms":{}})", "x}");
    // m1 subscribes to 1006, but there is no "GU", so no module gets it. The type is "i" and not
    // "uv", so no position is added on the way to the cloud.
    const std::string located =
        withPayload(R"({"ty":"i","tg":"p5","mt":1006,"ms":{"a":1}})", "IMG");
    // "GU" names the sender's key and opens the way to the other modules; a message without it
    // goes to the cloud alone. "ty" picks the cloud call: "i" goes to the party in "tg", "g" to
    // the group, "s" becomes a system message and "uv" stays inside. For binary messages the cloud
    // gets null in place of "ms".
    const CASE cases[] = {
        {"internal with GU: other module only",
         R"({"GU":"k1","ty":"uv","tg":"","mt":1030,"ms":{}})",
         5001,
         {5002},
         {}},
        {"individual: other module and the cloud party",
         R"({"GU":"k1","ty":"i","tg":"p9","mt":1030,"ms":{"x":1}})",
         5001,
         {5002},
         {R"(cmd p9 1030 {"x":1})"}},
        {"group ignores tg",
         R"({"GU":"k2","ty":"g","tg":"p9","mt":1030,"ms":{}})",
         5002,
         {5001},
         {"cmd  1030 {}"}},
        {"system without GU: cloud only",
         R"({"tg":"_SYS_","ty":"s","mt":9008,"ms":{"p":1}})",
         5001,
         {},
         {R"(system 9008 {"p":1})"}},
        {"system with GU and tg",
         R"({"GU":"k2","tg":"p9","ty":"s","mt":1030,"ms":{}})",
         5002,
         {5001},
         {"system 1030 {}"}},
        {"no GU: cloud only",
         R"({"ty":"i","tg":"p9","mt":1030,"ms":{}})",
         5001,
         {},
         {"cmd p9 1030 {}"}},
        {"GU not a string: cloud only",
         R"({"GU":5,"ty":"g","mt":1030,"ms":{}})",
         5001,
         {},
         {"cmd  1030 {}"}},
        {"empty GU never returns to its sender",
         R"({"GU":"","ty":"uv","mt":1030,"ms":{}})",
         5001,
         {5002},
         {}},
        {"ty containing uv is internal",
         R"({"GU":"k1","ty":"xuvx","mt":1030,"ms":{}})",
         5001,
         {5002},
         {}},
        // Sent on, it would reach the whole group.
        {"tg a number is dropped", R"({"ty":"i","tg":7,"mt":1030,"ms":{}})", 5001, {}, {}},
        {"tg null is dropped", R"({"GU":"k1","ty":"i","tg":null,"mt":1030,"ms":{}})", 5001, {}, {}},
        {"tg an array is dropped", R"({"ty":"i","tg":["p9"],"mt":1006,"ms":{}})", 5001, {}, {}},
        {"group with a numeric tg stays a group message",
         R"({"ty":"g","tg":7,"mt":1030,"ms":{}})",
         5001,
         {},
         {"cmd  1030 {}"}},
        {"ms missing", R"({"ty":"i","tg":"p1","mt":1030})", 5001, {}, {"cmd p1 1030 null"}},
        {"nobody subscribes", R"({"GU":"k1","ty":"uv","mt":7777,"ms":{}})", 5001, {}, {}},
        {"unit state is consumed",
         R"({"GU":"k2","ty":"i","tg":"p9","mt":1004,"ms":{"VT":2}})",
         5002,
         {},
         {"id "}},
        {"binary: whole datagram to modules, payload to the cloud",
         binary,
         5002,
         {5001},
         {std::string("binary  2000 null PAY\0LOAD", 26)}},
        {"binary ending in a brace stays binary",
         binary_ending_brace,
         5002,
         {5001},
         {"binary  2000 null x}"}},
        {"located binary not internal", located, 5002, {}, {"binary p5 1006 null IMG"}},
        {"remote execute 9001",
         R"({"ty":"uv","mt":9101,"ms":{"C":9001}})",
         5001,
         {},
         {"tasks 2 1024", "tasks 2 1046"}},
        {"remote execute signed", R"({"ty":"uv","mt":9101,"ms":{"C":-1}})", 5001, {}, {}},
        {"remote execute other", R"({"ty":"uv","mt":9101,"ms":{"C":9002}})", 5001, {}, {}},
        {"remote execute as text", R"({"ty":"uv","mt":9101,"ms":{"C":"9001"}})", 5001, {}, {}},
        {"location is not forwarded",
         R"({"ty":"uv","mt":9102,"ms":{"la":1,"ln":2,"a":3,"r":4,"ha":5,"y":6}})",
         5001,
         {},
         {}},
    };
    for (const CASE& c : cases) {
        send(c.datagram, c.from);
        EXPECT_EQ(links.portsSentTo(), c.delivered) << c.name;
        for (const SENT& sent : links.to_modules) {
            // Modules get the datagram byte for byte, not a text written anew from the parsed
            // JSON.
            EXPECT_EQ(sent.data, c.datagram) << c.name;
        }
        EXPECT_EQ(links.cloud, c.cloud) << c.name;
        links.clear();
    }
}

// Only the sender itself is left out: a key that is part of another module's key is not that
// module's.
TEST_F(HubRouting, AModuleMessageSkipsOnlyTheModuleWithTheSendersKey) {
    const std::pair<std::string, std::vector<uint16_t>> cases[] = {
        {"k1", {5002}}, {"k", {5001, 5002}}, {"1", {5001, 5002}}, {"k12", {5001, 5002}}};
    // "k" is part of both keys, "1" is part of k1, and "k12" contains k1. None of them equals a
    // key, so both modules get the message.
    for (const auto& [key, delivered] : cases) {
        manager.processIncommingServerMessage("p", 1030, "{}", 2, key);
        EXPECT_EQ(links.portsSentTo(), delivered) << key;
        links.clear();
    }
}

TEST_F(HubRouting, InternalLocatedBinaryNeedsAPosition) {
    const std::string located =
        withPayload(R"({"ty":"uv","tg":"_GCS_","mt":1006,"ms":{"n":1}})", "IMG");
    send(located, 5001);
    // Without a valid position there is nothing to tag the image with, so the message is dropped,
    // not sent untagged.
    EXPECT_TRUE(links.cloud.empty());
    EXPECT_TRUE(links.to_modules.empty());

    // Differs from the time of the second image, so the two stamps cannot be mixed up below.
    links.time = T0 + 42;
    send(
        R"({"ty":"uv","mt":9102,"ms":{"la":473977418,"ln":85455938,"a":-1200,"r":500,"ha":10,"y":-9000}})",
        5001);
    const kovra::VELARON_UNIT_POSITION position = unit.getPosition();
    EXPECT_TRUE(position.is_valid);
    EXPECT_EQ(position.yaw, -9000);
    EXPECT_EQ(position.horizontal_accuracy, 10);
    EXPECT_EQ(position.report_time, T0 + 42);

    links.time = T0 + 99;
    send(located, 5001);
    // The position is merged into the message's own "ms", where "n" stays. The values are passed
    // on in the units they came in, and "tim" is the time of this message, T0 + 99, not that of
    // the position report, T0 + 42.
    EXPECT_EQ(
        links.cloud,
        std::vector<std::string>{
            "binary _GCS_ 1006 "
            R"({"alt":-1200,"lat":473977418,"lng":85455938,"n":1,"prv":"gps","tim":1700000000000099} IMG)"});
}

TEST_F(HubRouting, IncompleteLocationIsIgnored) {
    // One key missing, one value with a fraction, and a list in place of an object: the location
    // is taken whole or not at all.
    const std::string cases[] = {
        R"({"ty":"uv","mt":9102,"ms":{"la":1,"ln":2,"a":3,"r":4,"ha":5}})",
        R"({"ty":"uv","mt":9102,"ms":{"la":1.5,"ln":2,"a":3,"r":4,"ha":5,"y":6}})",
        R"({"ty":"uv","mt":9102,"ms":[1,2,3,4,5,6]})",
    };
    for (const std::string& datagram : cases) {
        send(datagram, 5001);
    }
    // No test step has set a position before, so accepting any of the three would turn this true.
    EXPECT_FALSE(unit.getPosition().is_valid);
}

TEST_F(HubRouting, UnitStateCopiesEachWellTypedKey) {
    send(R"({"ty":"uv","mt":1004,"ms":{"VT":2,"FM":5,"GM":3,"FI":true,"AP":3,"AR":true,"FL":true,)"
         R"("TP":4,"z":1000,"a":5000,"b":false,"C":2,"B":true,"o":1,"q":"lead"}})",
         5001);
    // A copy of the unit's state, which is why it is fetched again after the second message.
    VELARON_UNIT_INFO info = unit.getUnitInfo();
    EXPECT_EQ(info.vehicle_type, 2);
    EXPECT_EQ(info.flight_mode, 5);
    EXPECT_EQ(info.mode_code, 3);
    EXPECT_TRUE(info.is_flight_controller_connected);
    EXPECT_EQ(info.autopilot, 3);
    EXPECT_TRUE(info.is_armed);
    EXPECT_TRUE(info.is_flying);
    EXPECT_EQ(info.telemetry_protocol, 4);
    EXPECT_EQ(info.current_flight_time, 1000);
    EXPECT_EQ(info.total_flight_time, 5000);
    EXPECT_EQ(info.rc_sub_action, 2);
    EXPECT_TRUE(info.is_gcs_blocked);
    EXPECT_EQ(info.swarm_formation, 1);
    EXPECT_EQ(info.swarm_leader, "lead");
    EXPECT_EQ(links.cloud, std::vector<std::string>{"id "});

    // Mistyped keys are skipped, the rest applied.
    send(R"({"ty":"uv","mt":1004,"ms":{"VT":"x","AR":1,"FM":7.5,"q":null,"FL":false}})", 5001);
    // "AR" as 1 is not a boolean and "FM" as 7.5 is not an integer, so the earlier values stand.
    // "FL" is well typed and takes effect although its neighbours were refused.
    info = unit.getUnitInfo();
    EXPECT_EQ(info.vehicle_type, 2);
    EXPECT_TRUE(info.is_armed);
    EXPECT_EQ(info.flight_mode, 5);
    EXPECT_EQ(info.swarm_leader, "lead");
    EXPECT_FALSE(info.is_flying);
}

TEST_F(HubRouting, CloudMessagesReachEveryLiveSubscriber) {
    const std::string frame = withPayload(R"({"ty":"i","mt":1030})", "BIN");
    // The size is passed because the frame holds a NUL; a module has to receive the "BIN" behind
    // it too.
    manager.processIncommingServerMessage("gcs", 1030, frame.data(), frame.size(), "");
    ASSERT_EQ(links.portsSentTo(), (std::vector<uint16_t>{5001, 5002}));
    EXPECT_EQ(links.to_modules[0].data, frame);
    links.clear();
    manager.processIncommingServerMessage("gcs", 4242, "{}", 2, "");
    EXPECT_TRUE(links.to_modules.empty());
}

}  // namespace

namespace {

// The hub's callers on their own threads, as in the program: module datagrams, cloud
// deliveries and link changes, the scheduler's check, and announcements that read the lists.
TEST(HubConcurrency, CallersOnAllThreadsNeitherDeadlockNorRace) {
    kovra::STATUS status;
    kovra::CVelaronUnitMe unit;
    std::mutex links_mutex;
    // The fake records under its own lock, as the real sends serialise their callers.
    class CLockedLinks : public kovra::CCallBack_ModulesManager {
    public:
        // Takes a reference to the pointer, not its value: the hub needs its links first, so the
        // pointer is still null when this object is built.
        CLockedLinks(CKovraModulesManager*& manager, std::mutex& mutex)
            : m_manager(manager), m_mutex(mutex) {}
        ssize_t sendToModule(const char*, std::size_t length, const sockaddr_in&) override {
            std::lock_guard<std::mutex> lock(m_mutex);
            return static_cast<ssize_t>(length);
        }
        // Reads the hub without taking m_mutex, as a real announcement does; it would hang if the
        // hub called it with its registry locked by a plain mutex.
        void sendID(const std::string&) override { m_manager->getModuleListAsJSON(); }
        void sendErrorMessage(const std::string&, int, int, int, const std::string&) override {
            std::lock_guard<std::mutex> lock(m_mutex);
        }
        uint64_t now() override { return m_time; }
        // Each reading moves the clock on by 0.4 s, so 15 readings make 6 s. Modules therefore
        // keep falling silent and coming back while the other threads work.
        uint64_t monotonicNow() override { return m_time += 400000; }

    private:
        CKovraModulesManager*& m_manager;
        std::mutex& m_mutex;
        std::atomic<uint64_t> m_time{T0};
    };
    CKovraModulesManager* hub = nullptr;
    CLockedLinks locked(hub, links_mutex);
    CKovraModulesManager shared(locked, status, unit);
    // Has to be set before the first thread starts, since sendID follows this pointer.
    hub = &shared;
    // Opens the path of the cloud notices, so that it is run concurrently too.
    status.m_online = true;

    constexpr int ROUNDS = 2000;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // Port and id both follow i % 4, so a module always speaks from its own address.
            const sockaddr_in from = address(static_cast<uint16_t>(5000 + i % 4));
            // "u" is i / 500, so it runs from 0 to 3 and each module restarts three times. The
            // subscribed type follows i % 3 and so shifts against the four modules, giving each of
            // them all of 1030 to 1032 in turn. "m" is a list holding one camera.
            const std::string id = idDatagram({{"a", "m" + std::to_string(i % 4)},
                                               {"b", i % 2 ? "fcb" : "camera"},
                                               {"c", {1030 + i % 3}},
                                               {"e", "k" + std::to_string(i % 4)},
                                               {"u", i / 500},
                                               {"d", {"T", "V"}},
                                               {"m", {{{"id", "c" + std::to_string(i % 3)}}}},
                                               {"z", true}});
            hub->parseIntermoduleMessage(id.data(), static_cast<int>(id.size()), &from);
            const std::string message = R"({"GU":"k1","ty":"uv","mt":1031,"ms":{}})";
            hub->parseIntermoduleMessage(message.data(), static_cast<int>(message.size()), &from);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // Uses the same three types the modules subscribe to, so deliveries read the
            // subscriptions while the first thread changes them.
            hub->processIncommingServerMessage("gcs", 1030 + i % 3, "{}", 2, "");
            hub->handleOnVelaronServerConnection(6);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            hub->handleDeadModules();
            hub->getCameraList();
            hub->createJSONID(false);
        }
    });
    // A deadlock would show here, as a join that never returns.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The ids m0 to m3 were registered over and over; restarts and silence may neither lose one
    // nor list it twice.
    EXPECT_EQ(hub->getModuleListAsJSON().size(), 4u);
}

}  // namespace
