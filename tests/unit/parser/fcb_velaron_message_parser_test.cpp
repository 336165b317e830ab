#include "fcb_velaron_message_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "parser_fixture.h"

namespace parser_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Ends in a full stop, so it does not match the refusal of MAVLink frames, which has a space after
// "Denied". The frame tests search for that spelling themselves.
constexpr const char* kDenied = "Permission Denied.";

// Counts matches that do not overlap: "aa" occurs once in "aaa". The part must not be empty,
// because an empty string is found again at the same place and the loop would not end.
int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A command that sends something when allowed, and the permission bit it needs.
struct GATED_COMMAND {
    int type;
    // Raw JSON, pasted into the message without quotes.
    const char* body;
    // A mask with a single bit set; the tests build both the refused and the allowed values from
    // it.
    uint64_t permission;
    // Text the console must contain when this command is refused, which shows that the refusal
    // came from the right handler.
    const char* label;
};

// Each body has to be valid and has to send something for the fixture's starting vehicle.
// Otherwise the refused cases would pass for the wrong reason and the allowed ones would fail. A
// row added here is covered by the permission test and by the block test.
const std::vector<GATED_COMMAND> kGatedCommands = {
    {1010, R"({"F":9})", 0x200, "FlightControl: "},
    {1030, R"({"A":true})", 0x200, "Arm: "},
    {1031, R"({"a":10})", 0x200, "ChangeAltitude: "},
    {1032, R"({})", 0x200, "Land: "},
    {1033, R"({"a":47.5,"g":8.25,"l":25})", 0x200, "GuidedPoint: "},
    {1035, R"({"A":90,"R":10,"C":true,"L":false})", 0x200, "DoYAW: "},
    {1040, R"({"a":5,"b":true,"c":-1,"d":false})", 0x200, "ChangeSpeed: "},
    {1048, R"({"T":47.5,"O":8.5,"A":400})", 0x100, "SET_HOME_LOCATION: "},
    {6001, R"({"n":9,"v":1500})", 0x400, "ServoChannel: "},
    {1005, R"({"C":502})", 0x100, "CLEAR_WAY_POINTS_FROM_FCB: "},
};

// The second argument is a piece of JSON without outer commas and must not be empty, or two commas
// would meet. Type 1032 with "sd":"_SYS_" becomes {"mt":1032,"sd":"_SYS_","ms":{}}.
std::string message(const GATED_COMMAND& command, const std::string& sender_and_permission) {
    return "{\"mt\":" + std::to_string(command.type) + "," + sender_and_permission +
           ",\"ms\":" + command.body + "}";
}

// Tries each command from both sides: every other permission bit together is not enough, and the
// needed bit alone is.
TEST_F(ParserTest, PermissionBitsDecideWhetherACommandReachesTheAutopilot) {
    for (const GATED_COMMAND& command : kGatedCommands) {
        SCOPED_TRACE(command.type);
        // Sets the low twelve bits except the needed one. For 0x200 this gives 0xDFF, or 3583, so
        // a handler that tests the wrong bit would let the command through and fail here.
        const uint64_t all_but_needed = 0xFFF & ~command.permission;
        // The quoted 3840 is 0xF00, which holds all the bits used in the table. If the parser
        // converted strings to numbers, that sender would be allowed.
        const std::vector<std::string> refused = {
            "\"sd\":\"G1\",\"p\":" + std::to_string(all_but_needed),
            "\"sd\":\"G1\",\"p\":\"3840\"",  // "p" not an unsigned integer counts as 0
            "\"sd\":\"G1\"",
        };
        for (const std::string& sender : refused) {
            clearSent();
            // A new capture for each message keeps earlier refusals out of the count of one below.
            ConsoleCapture console;
            parse(message(command, sender));
            EXPECT_THAT(sentLines(), IsEmpty()) << sender;
            EXPECT_THAT(console.text(), HasSubstr(std::string(command.label)));
            EXPECT_EQ(occurrences(console.text(), kDenied), 1) << sender;
        }

        // The system sender has no "p" at all and is still allowed.
        const std::vector<std::string> allowed = {
            "\"sd\":\"G1\",\"p\":" + std::to_string(command.permission),
            "\"sd\":\"_SYS_\"",
        };
        for (const std::string& sender : allowed) {
            clearSent();
            ConsoleCapture console;
            parse(message(command, sender));
            // Checks just that something went out; the exact lines are compared in
            // FieldsAndWhatReachesTheAutopilot.
            EXPECT_THAT(sentLines(), Not(IsEmpty())) << sender;
            EXPECT_THAT(console.text(), Not(HasSubstr(kDenied)));
        }
    }
}

// Both senders would be allowed without the block: 4095 is 0xFFF, all twelve bits, and the system
// needs none. That leaves the block as the reason for the silence, and it must not be reported as
// a missing permission.
TEST_F(ParserTest, BlockedGroundStationsAreIgnoredSilentlyEvenFromTheSystem) {
    block();
    for (const GATED_COMMAND& command : kGatedCommands) {
        for (const char* sender : {"\"sd\":\"G1\",\"p\":4095", "\"sd\":\"_SYS_\""}) {
            ConsoleCapture console;
            parse(message(command, sender));
            EXPECT_THAT(sentLines(), IsEmpty()) << command.type;
            EXPECT_THAT(console.text(), Not(HasSubstr(kDenied)));
        }
    }
}

// Full control from a ground station; the vehicle is a landed ArduPilot quadrotor.
TEST_F(ParserTest, FieldsAndWhatReachesTheAutopilot) {
    // Each case pairs a message with the lines expected from it; a COMMAND_LONG line holds the
    // command number and its seven parameters. The permission 3840 is 0xF00 and covers the bits
    // needed here, so a refused case is refused for its fields. Some integers lie just past a
    // type's range: a mission item of 65536 would become 0 in 16 bits, and a servo value of
    // 4294967296 would become 0 in 32 bits and then be sent as 1000.
    const std::vector<SENT_CASE> cases = {
        // Flight mode: ArduCopter GUIDED is 4, PX4 AUTO MISSION is 4/4 for any vehicle.
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":9}})", {"COMMAND_LONG 176 1 4 0 0 0 0 0"}},
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":203}})", {"COMMAND_LONG 176 1 4 4 0 0 0 0"}},
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":14}})", {}},     // FBWA: no copter mode
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":65545}})", {}},  // would wrap onto 9
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":9.0}})", {}},
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":"9"}})", {}},
        {R"({"mt":1010,"sd":"G1","p":3840,"ms":{"F":-1}})", {}},
        {R"({"mt":1032,"sd":"G1","p":3840,"ms":{}})", {"COMMAND_LONG 176 1 9 0 0 0 0 0"}},
        {R"({"mt":1032,"sd":"G1","p":3840})", {"COMMAND_LONG 176 1 9 0 0 0 0 0"}},
        // Arming, with the optional force flag.
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":{"A":true}})", {"COMMAND_LONG 400 1 0 0 0 0 0 0"}},
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":{"A":true,"D":true}})",
         {"COMMAND_LONG 400 1 2989 0 0 0 0 0"}},
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":{"A":false,"D":true}})",
         {"COMMAND_LONG 400 0 21196 0 0 0 0 0"}},
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":{"A":true,"D":1}})", {}},
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":{"A":1}})", {}},
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":[true]})", {}},
        {R"({"mt":1030,"sd":"G1","p":3840,"ms":"A"})", {}},
        {R"({"mt":1030,"sd":"G1","p":3840})", {}},
        // Take-off while landed.
        {R"({"mt":1031,"sd":"G1","p":3840,"ms":{"a":10}})", {"COMMAND_LONG 22 0 0 0 0 0 0 10"}},
        {R"({"mt":1031,"sd":"G1","p":3840,"ms":{"a":12.5}})", {"COMMAND_LONG 22 0 0 0 0 0 0 12.5"}},
        {R"({"mt":1031,"sd":"G1","p":3840,"ms":{"a":-3}})", {}},
        {R"({"mt":1031,"sd":"G1","p":3840,"ms":{"a":"10"}})", {}},
        // Yaw: angle and rate may be signed, the flags must be booleans.
        {R"({"mt":1035,"sd":"G1","p":3840,"ms":{"A":90,"R":10,"C":false,"L":true}})",
         {"COMMAND_LONG 115 90 10 -1 1 0 0 0"}},
        {R"({"mt":1035,"sd":"G1","p":3840,"ms":{"A":-45,"R":-5,"C":true,"L":false}})",
         {"COMMAND_LONG 115 -45 -5 1 0 0 0 0"}},
        {R"({"mt":1035,"sd":"G1","p":3840,"ms":{"A":90.5,"R":10,"C":true,"L":false}})", {}},
        {R"({"mt":1035,"sd":"G1","p":3840,"ms":{"A":90,"R":10,"C":0,"L":false}})", {}},
        // Speed: "c" (throttle) is a float or a negative integer.
        {R"({"mt":1040,"sd":"G1","p":3840,"ms":{"a":5,"b":true,"c":-1,"d":false}})",
         {"COMMAND_LONG 178 1 5 -1 0 0 0 0"}},
        {R"({"mt":1040,"sd":"G1","p":3840,"ms":{"a":2.5,"b":false,"c":0.5,"d":true}})",
         {"COMMAND_LONG 178 0 2.5 0.5 1 0 0 0"}},
        {R"({"mt":1040,"sd":"G1","p":3840,"ms":{"a":5,"b":true,"c":50,"d":false}})", {}},
        {R"({"mt":1040,"sd":"G1","p":3840,"ms":{"a":-5,"b":true,"c":-1,"d":false}})", {}},
        {R"({"mt":1040,"sd":"G1","p":3840,"ms":{"a":5,"c":-1,"d":false}})", {}},
        // Home: latitude and longitude as floats, any number for the altitude.
        {R"({"mt":1048,"sd":"G1","p":3840,"ms":{"T":47.5,"O":8.5,"A":400}})",
         {"COMMAND_LONG 179 0 0 0 0 47.5 8.5 400"}},
        {R"({"mt":1048,"sd":"G1","p":3840,"ms":{"T":47.5,"O":8.5,"A":-2.5}})",
         {"COMMAND_LONG 179 0 0 0 0 47.5 8.5 -2.5"}},
        {R"({"mt":1048,"sd":"G1","p":3840,"ms":{"T":47.5,"O":8.5,"A":"400"}})", {}},
        {R"({"mt":1048,"sd":"G1","p":3840,"ms":{"T":47.5,"O":8.5}})", {}},
        {R"({"mt":1048,"sd":"G1","p":3840,"ms":{"T":47,"O":8.5,"A":400}})", {}},
        {R"({"mt":1048,"sd":"G1","p":3840,"ms":[47.5,8.5,400]})", {}},
        // Servo: 0 and 9999 stand for the ends of the range.
        {R"({"mt":6001,"sd":"G1","p":3840,"ms":{"n":9,"v":0}})",
         {"COMMAND_LONG 183 9 1000 0 0 0 0 0"}},
        {R"({"mt":6001,"sd":"G1","p":3840,"ms":{"n":9,"v":9999}})",
         {"COMMAND_LONG 183 9 2000 0 0 0 0 0"}},
        {R"({"mt":6001,"sd":"G1","p":3840,"ms":{"n":9,"v":1500}})",
         {"COMMAND_LONG 183 9 1500 0 0 0 0 0"}},
        {R"({"mt":6001,"sd":"G1","p":3840,"ms":{"n":9,"v":-1}})", {}},
        {R"({"mt":6001,"sd":"G1","p":3840,"ms":{"n":9,"v":4294967296}})", {}},
        {R"({"mt":6001,"sd":"G1","p":3840,"ms":{"n":"9","v":1500}})", {}},
        // Remote execute.
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":501}})", {"MSG 43"}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":502}})", {"MSG 45"}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":504,"n":3}})", {"MISSION_SET_CURRENT 3"}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":504,"n":65536}})", {}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":504}})", {}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":"504","n":3}})", {}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":{"C":506,"P":65535}})", {}},
        {R"({"mt":1005,"sd":"G1","p":3840,"ms":[501]})", {}},
        // Envelopes that name no handled type.
        {R"({"mt":"1030","sd":"G1","p":3840,"ms":{"A":true}})", {}},
        {R"({"mt":1030.0,"sd":"G1","p":3840,"ms":{"A":true}})", {}},
        {R"({"mt":1034,"sd":"G1","p":3840,"ms":{"A":true}})", {}},
        {R"([1030,{"A":true}])", {}},
    };
    expectSent(cases);
}

// The same message 1031 that means take-off on the ground moves a flying vehicle to a new
// altitude. That needs a latitude and longitude, and the cases show which source supplies them.
TEST_F(ParserTest, AltitudeChangeWhileFlyingKeepsTheGuidedTargetOrThePosition) {
    // Custom mode numbers of ArduCopter, as passed to OnModeChanges; they are not the "F" values
    // of message 1010.
    constexpr uint32_t kArduCopterGuided = 4;
    constexpr uint32_t kArduCopterLoiter = 5;
    struct Case {
        uint32_t mode;
        // Degrees times 10,000,000, as MAVLink sends them: 475000000 is 47.5. Zero for both
        // latitude and longitude counts as unknown.
        int32_t target_lat, target_lon;
        int32_t position_lat, position_lon;
        // Empty means the change is refused, and then a notice is expected as well.
        std::vector<std::string> sent;
    };
    // In the first two rows target and position are different places, so the coordinates sent
    // reveal which one was used. The altitude of 30 comes from the message.
    const std::vector<Case> cases = {
        {kArduCopterGuided,
         475000000,
         82500000,
         460000000,
         70000000,
         {"MISSION_ITEM frame=3 current=2 47.5 8.25 30"}},
        // Outside a guided mode the target is the autopilot's own (a waypoint, home).
        {kArduCopterLoiter,
         475000000,
         82500000,
         460000000,
         70000000,
         {"MISSION_ITEM frame=3 current=2 46 7 30"}},
        // After a guided take-off the autopilot holds no global target.
        {kArduCopterGuided, 0, 0, 460000000, 70000000, {"MISSION_ITEM frame=3 current=2 46 7 30"}},
        {kArduCopterGuided, 0, 0, 0, 0, {}},
    };
    // Without this the vehicle counts as landed and 1031 would send a take-off command instead of
    // a mission item.
    setFlying(true);
    for (const Case& c : cases) {
        // The last case has no expected line, so it needs a label of its own; sent[0] would read
        // past the end of an empty vector.
        SCOPED_TRACE(c.sent.empty() ? "nothing known" : c.sent[0]);
        // Mode, target and position are all set again for every case. Delivering zeros is what
        // makes them unknown in the last rows; skipping those messages would leave the values of
        // the case before.
        m_main.OnModeChanges(c.mode, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
        mavlink_position_target_global_int_t target{};
        target.lat_int = c.target_lat;
        target.lon_int = c.target_lon;
        deliver(fromAutopilot(target, mavlink_msg_position_target_global_int_encode_chan));
        mavlink_global_position_int_t position{};
        position.lat = c.position_lat;
        position.lon = c.position_lon;
        deliver(fromAutopilot(position, mavlink_msg_global_position_int_encode_chan));
        // Comes after the deliveries, so that output caused by them is not mistaken for the answer
        // to the command.
        clearSent();
        clearReports();
        parse(R"({"mt":1031,"sd":"G1","p":3840,"ms":{"a":30}})");
        EXPECT_THAT(sentLines(), ElementsAreArray(c.sent));
        // Collects the texts of type 1008 reports and passes over other types, which are not
        // judged here.
        std::vector<std::string> notices;
        for (const REPORT& report : reports()) {
            if (report.type == 1008) {
                notices.push_back(report.body["DS"].get<std::string>());
            }
        }
        // A refusal has to be explained to the ground station, while a successful change must not
        // raise a notice.
        if (c.sent.empty()) {
            EXPECT_THAT(notices, ElementsAre("Change altitude refused: vehicle position unknown."));
        } else {
            EXPECT_THAT(notices, IsEmpty());
        }
    }
    // The checks in the loop are EXPECT, which continue after a failure, so the landed state is
    // restored then too.
    setFlying(false);
}

TEST_F(ParserTest, AnAltitudeChangeIgnoresAGuidedTargetOlderThanOneAndAHalfSeconds) {
    constexpr uint32_t kArduCopterGuided = 4;
    setFlying(true);
    m_main.OnModeChanges(kArduCopterGuided, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA);
    // A far target the autopilot no longer publishes, and a fresh position.
    mavlink_position_target_global_int_t target{};
    target.lat_int = 475000000;
    target.lon_int = 82500000;
    deliver(fromAutopilot(target, mavlink_msg_position_target_global_int_encode_chan));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    mavlink_global_position_int_t position{};
    position.lat = 460000000;
    position.lon = 70000000;
    deliver(fromAutopilot(position, mavlink_msg_global_position_int_encode_chan));
    clearSent();
    parse(R"({"mt":1031,"sd":"G1","p":3840,"ms":{"a":30}})");
    EXPECT_THAT(sentLines(), ElementsAre("MISSION_ITEM frame=3 current=2 46 7 30"));
    setFlying(false);
}

TEST_F(ParserTest, GuidedPointGoesToTheAltitudeGivenOrTheCurrentOneAndIsReported) {
    mavlink_global_position_int_t position{};
    position.relative_alt = 12000;
    deliver(fromAutopilot(position, mavlink_msg_global_position_int_encode_chan));
    clearSent();

    struct Case {
        const char* body;
        std::vector<std::string> sent;
        double reported_altitude;  // millimetres; < 0: no report
    };
    // A wrong "l" is refused and does not fall back to the current altitude: a string or a
    // negative number sends nothing. The coordinates must be written as floats, so 47 is refused
    // where 47.5 is accepted.
    const std::vector<Case> cases = {
        {R"({"a":47.5,"g":8.25,"l":25})", {"MISSION_ITEM frame=3 current=2 47.5 8.25 25"}, 25000},
        {R"({"a":47.5,"g":8.25,"l":2.5})", {"MISSION_ITEM frame=3 current=2 47.5 8.25 2.5"}, 2500},
        {R"({"a":47.5,"g":8.25,"l":0})", {"MISSION_ITEM frame=3 current=2 47.5 8.25 12"}, 12000},
        {R"({"a":47.5,"g":8.25})", {"MISSION_ITEM frame=3 current=2 47.5 8.25 12"}, 12000},
        {R"({"a":47.5,"g":8.25,"l":"25"})", {}, -1},
        {R"({"a":47.5,"g":8.25,"l":-25})", {}, -1},
        {R"({"a":47,"g":8.25,"l":25})", {}, -1},
        {R"({"a":47.5,"l":25})", {}, -1},
    };
    for (const Case& c : cases) {
        clearSent();
        clearReports();
        // 512 is 0x200, the one bit this command needs. The sender G7 differs from the G1 of most
        // tests, so a report sent to a fixed target would be noticed.
        parse(std::string(R"({"mt":1033,"sd":"G7","p":512,"ms":)") + c.body + "}");
        EXPECT_EQ(sentLines(), c.sent) << c.body;
        const std::vector<REPORT> sent_reports = reports();
        // A refused point must not be reported either; the loop moves on because there is no
        // report to look at.
        if (c.reported_altitude < 0) {
            EXPECT_THAT(sent_reports, IsEmpty()) << c.body;
            continue;
        }
        // ASSERT and not EXPECT, since the lines below read element 0.
        ASSERT_EQ(sent_reports.size(), 1u) << c.body;
        EXPECT_EQ(sent_reports[0].target, "G7");
        EXPECT_EQ(sent_reports[0].type, 1037);
        // Compares the whole body, so a missing or an extra field fails too.
        EXPECT_EQ(sent_reports[0].body,
                  Json({{"T", 47.5}, {"O", 8.25}, {"A", c.reported_altitude}}));
    }
}

// An altitude of 0 stands for the home altitude the autopilot last reported. That arrives in
// millimetres, so 480500 is sent as 480.5. The coordinates still come from the message, and 256 is
// 0x100, the bit this command needs.
TEST_F(ParserTest, HomeAtAltitudeZeroTakesTheAutopilotsHomeAltitude) {
    mavlink_home_position_t home{};
    home.altitude = 480500;
    deliver(fromAutopilot(home, mavlink_msg_home_position_encode_chan));
    clearSent();

    parse(R"({"mt":1048,"sd":"G1","p":256,"ms":{"T":47.25,"O":8.5,"A":0}})");
    EXPECT_THAT(sentLines(), ElementsAre("COMMAND_LONG 179 0 0 0 0 47.25 8.5 480.5"));
}

// The same numbers lead to other modes once the vehicle changes. Mode 14, refused for the
// quadrotor, becomes 5 on a plane; landing becomes 20 where the quadrotor got 9, and a rover,
// which has no such mode, gets nothing.
TEST_F(ParserTest, ModesFollowTheVehicleType) {
    mavlink_heartbeat_t heartbeat{};
    heartbeat.type = MAV_TYPE_FIXED_WING;
    heartbeat.autopilot = MAV_AUTOPILOT_ARDUPILOTMEGA;
    // The vehicle type is taken from this heartbeat, so it has to come before the messages are
    // parsed.
    m_main.OnHeartBeat_Resumed(heartbeat);
    const std::vector<SENT_CASE> plane = {
        {R"({"mt":1010,"sd":"G1","p":512,"ms":{"F":14}})", {"COMMAND_LONG 176 1 5 0 0 0 0 0"}},
        {R"({"mt":1010,"sd":"G1","p":512,"ms":{"F":7}})", {}},  // ALT_HOLD: no plane mode
        {R"({"mt":1032,"sd":"G1","p":512})", {"COMMAND_LONG 176 1 20 0 0 0 0 0"}},
    };
    expectSent(plane);

    heartbeat.type = MAV_TYPE_GROUND_ROVER;
    m_main.OnHeartBeat_Resumed(heartbeat);
    expectSent({{R"({"mt":1032,"sd":"G1","p":512})", {}}});
}

// These requests carry no "p" and are still answered, unlike the ones that send something to the
// autopilot.
TEST_F(ParserTest, RemoteExecuteReportsGoToTheSender) {
    parse(R"({"mt":1005,"sd":"G7","ms":{"C":1022}})");
    const std::vector<REPORT> home = reports();
    // Stops here if there is no report, because the next lines read element 0.
    ASSERT_EQ(home.size(), 1u);
    EXPECT_EQ(home[0].target, "G7");
    EXPECT_EQ(home[0].type, 1022);

    parse(R"({"mt":1005,"sd":"G7","ms":{"C":9001}})");
    EXPECT_THAT(remoteExecutes(), ElementsAre(9001));

    // Only the task reload is not held back by the block.
    block();
    parse(R"({"mt":1005,"sd":"G7","ms":{"C":1022}})");
    parse(R"({"mt":1005,"sd":"G7","ms":{"C":505}})");
    // From the system, 501 and 504 would normally be sent without any permission, so the empty
    // list below is the work of the block.
    parse(R"({"mt":1005,"sd":"_SYS_","ms":{"C":501}})");
    parse(R"({"mt":1005,"sd":"_SYS_","ms":{"C":504,"n":1}})");
    parse(R"({"mt":1005,"sd":"_SYS_","ms":{"C":9001}})");
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_THAT(sentLines(), IsEmpty());
    EXPECT_THAT(remoteExecutes(), ElementsAre(9001));
}

// The fixture's unit answers to "U1". Message 1054 names the addressed unit in "c" and 1056 names
// it in "b", so the two are easy to mix up.
TEST_F(ParserTest, SwarmCommandsAddressedToThisUnit) {
    parse(R"({"mt":1054,"ms":{"a":2,"c":"U1","b":"X"}})");
    EXPECT_EQ(m_swarm.getLeader(), "X");
    EXPECT_TRUE(m_swarm.isSlave());
    // Each of these must leave the leader set by the first message in place. The index 4294967296
    // would become 0 if it were cut to 32 bits.
    for (const char* ignored : {
             R"({"mt":1054,"ms":{"a":"2","c":"U1"}})",         // index not a number
             R"({"mt":1054,"ms":{"a":2,"c":"U2"}})",           // another unit
             R"({"mt":1054,"ms":{"a":4294967296,"c":"U1"}})",  // index beyond 32 bits
             R"({"mt":1054,"ms":{"a":2,"c":7}})",
         }) {
        parse(ignored);
        EXPECT_EQ(m_swarm.getLeader(), "X") << ignored;
    }
    parse(R"({"mt":1054,"ms":{"a":-1,"c":"U1","b":7}})");  // "b" not a string: stop following
    EXPECT_FALSE(m_swarm.isSlave());
    EXPECT_EQ(m_swarm.getLeader(), "");

    parse(R"({"mt":1056,"ms":{"a":3,"b":"U1"}})");
    EXPECT_EQ(m_swarm.getFormation(), 3);
    // 2147483648 is one more than the largest signed 32-bit integer. Refused values must leave the
    // formation at 3.
    for (const char* ignored : {
             R"({"mt":1056,"ms":{"a":-3,"b":"U1"}})",
             R"({"mt":1056,"ms":{"a":2147483648,"b":"U1"}})",
             R"({"mt":1056,"ms":{"a":5,"b":"U2"}})",
         }) {
        parse(ignored);
        EXPECT_EQ(m_swarm.getFormation(), 3) << ignored;
    }
    parse(R"({"mt":1056,"ms":{"a":0,"b":"U1"}})");
    EXPECT_FALSE(m_swarm.isLeader());

    // In 1058 "c" is the leader, "d" the follower and "b" the index. U2 is sent twice, with index
    // 0 and then 4, to show that a repeat neither moves it nor adds it again.
    parse(R"({"mt":1058,"ms":{"a":1,"c":"U1","d":"U2","b":0}})");
    parse(R"({"mt":1058,"ms":{"a":1,"c":"U1","d":"U2","b":4}})");
    parse(R"({"mt":1058,"ms":{"a":1,"c":"U1","d":"U3"}})");        // no index
    parse(R"({"mt":1058,"ms":{"a":2,"c":"U1","d":"U4","b":1}})");  // leaves: nothing
    parse(R"({"mt":1058,"ms":{"a":1,"c":"U9","d":"U5","b":1}})");  // another leader
    parse(R"({"mt":1058,"ms":{"a":1,"c":"U1","d":"U6","b":-1}})");
    // The result is -1 for a unit that is not in the list. It is not simply the index that was
    // sent: U6 came with -1 and is found at 1, right after U2.
    EXPECT_EQ(m_swarm.slaveExists("U2"), 0);
    EXPECT_EQ(m_swarm.slaveExists("U3"), -1);
    EXPECT_EQ(m_swarm.slaveExists("U4"), -1);
    EXPECT_EQ(m_swarm.slaveExists("U5"), -1);
    EXPECT_EQ(m_swarm.slaveExists("U6"), 1);
}

// The three messages are of the kinds accepted in the test above and are addressed to U1, so the
// block alone keeps the swarm state untouched.
TEST_F(ParserTest, SwarmCommandsWaitWhileBlocked) {
    block();
    parse(R"({"mt":1054,"ms":{"a":2,"c":"U1","b":"X"}})");
    parse(R"({"mt":1056,"ms":{"a":3,"b":"U1"}})");
    parse(R"({"mt":1058,"ms":{"a":1,"c":"U1","d":"U2","b":0}})");
    EXPECT_FALSE(m_swarm.isSlave());
    EXPECT_FALSE(m_swarm.isLeader());
    EXPECT_EQ(m_swarm.slaveExists("U2"), -1);
}

TEST_F(ParserTest, SyncEventsAreCutToSixteenBitsAndNeedTheMissionBitFromAGroundStation) {
    m_main.setEventFireChannel(11);
    m_main.setEventWaitChannel(12);
    {
        ConsoleCapture console;
        // Other units' events carry no permissions.
        parse(R"({"mt":1061,"sd":"U2","ms":{"a":5}})");
        // 70000 minus 65536 is 4464, the number expected on the console.
        parse(R"({"mt":1061,"sd":"U2","ms":{"a":70000}})");
        parse(R"({"mt":1061,"sd":"U2","ms":{"a":-7}})");
        parse(R"({"mt":1061,"sd":"U2","ms":{"a":"8"}})");
        parse(R"({"mt":1061,"sd":"U2","ms":{"a":65536}})");  // cut to 0: never an event
        // 512 is 0x200 and lacks the mission bit, so 9 is refused under the MissionSync label; 256
        // is 0x100, and 10 is accepted.
        parse(R"({"mt":1061,"sd":"G1","p":512,"ms":{"a":9}})");
        parse(R"({"mt":1061,"sd":"G1","p":256,"ms":{"a":10}})");
        EXPECT_THAT(console.text(), HasSubstr("Event Received (new): 5"));
        EXPECT_THAT(console.text(), HasSubstr("Event Received (new): 4464"));
        EXPECT_THAT(console.text(), HasSubstr("Event Received (new): 10"));
        EXPECT_THAT(console.text(), HasSubstr("MissionSync: "));
        // Three events are 5, 4464 and 10. The count also proves that -7, the string "8", 65536
        // and the refused 9 raised none.
        EXPECT_EQ(occurrences(console.text(), "Event Received"), 3);
    }
    block();
    // The braces above end the first capture before this one begins, so its text starts without
    // the earlier events.
    ConsoleCapture console;
    // 11 and 12 were not sent before, so the silence cannot come from an event that was already
    // received.
    parse(R"({"mt":1061,"sd":"U2","ms":{"a":11}})");
    parse(R"({"mt":1061,"sd":"_SYS_","ms":{"a":12}})");
    EXPECT_THAT(console.text(), Not(HasSubstr("Event Received")));
}

// Frames from a ground station, type 6502.
class MavlinkFramesTest : public ParserTest {
protected:
    // The sender is a piece of JSON without braces, and the frames are raw bytes that follow the
    // JSON text. They travel in a std::string because they may contain zero bytes.
    void parseFrames(const std::string& sender, const std::string& frames) {
        parse(binaryDatagram(R"({"mt":6502,)" + sender + "}", frames));
    }
};

// A forced arm whose checksum ends in a start marker, without that last byte: the next frame's
// first byte would complete it.
std::string forcedArmOneByteShort() {
    for (int confirmation = 0; confirmation < 256; ++confirmation) {
        for (int seq = 0; seq < 256; ++seq) {
            mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = static_cast<uint8_t>(seq);
            mavlink_message_t message;
            mavlink_msg_command_long_pack_chan(
                255, 190, MAVLINK_COMM_2, &message, 1, 1, MAV_CMD_COMPONENT_ARM_DISARM,
                static_cast<uint8_t>(confirmation), 1, 21196, 0, 0, 0, 0, 0);
            const std::string bytes = wire(message);
            if (static_cast<uint8_t>(bytes.back()) == MAVLINK_STX) {
                return bytes.substr(0, bytes.size() - 1);
            }
        }
    }
    return {};
}

TEST_F(MavlinkFramesTest, FullControlPassesFramesButNotTheSkippedOnesNorSigningSetUp) {
    mavlink_message_t skipped[6];
    mavlink_msg_mission_count_pack_chan(255, 190, MAVLINK_COMM_2, &skipped[0], 1, 1, 3, 0, 0);
    mavlink_mission_item_int_t item{};
    mavlink_msg_mission_item_int_encode_chan(255, 190, MAVLINK_COMM_2, &skipped[1], &item);
    mavlink_autopilot_version_t version{};
    mavlink_msg_autopilot_version_encode_chan(255, 190, MAVLINK_COMM_2, &skipped[2], &version);
    skipped[3] = statusTextFrame();
    mavlink_camera_image_captured_t captured{};
    mavlink_msg_camera_image_captured_encode_chan(255, 190, MAVLINK_COMM_2, &skipped[4], &captured);
    mavlink_setup_signing_t setup{};
    mavlink_msg_setup_signing_encode_chan(255, 190, MAVLINK_COMM_2, &skipped[5], &setup);
    const mavlink_message_t heartbeat = heartbeatFrame();
    std::string payload;
    for (const mavlink_message_t& frame : skipped) {
        payload += wire(frame);
    }
    parseFrames(R"("sd":"G1","p":3840)", payload + wire(heartbeat));
    const std::vector<mavlink_message_t> sent = sentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(wire(sent[0]), wire(heartbeat));

    clearSent();
    parseFrames(R"("sd":"_SYS_")", wire(heartbeat));
    EXPECT_EQ(sentMessages().size(), 1u);
}

TEST_F(MavlinkFramesTest, WithoutFullControlNothingIsParsedAndTheRefusalShownOnce) {
    for (const char* sender : {R"("sd":"G1","p":1792)", R"("sd":"G1","p":0)", R"("sd":"U2")"}) {
        SCOPED_TRACE(sender);
        ConsoleCapture console;
        parseFrames(sender,
                    wire(statusTextFrame()) + wire(heartbeatFrame()) + wire(heartbeatFrame()));
        EXPECT_THAT(sentMessages(), IsEmpty());
        EXPECT_EQ(occurrences(console.text(), "Permission Denied "), 1);
    }
    ConsoleCapture console;
    parseFrames(R"("sd":"G1","p":1792)", wire(heartbeatFrame()));
    EXPECT_THAT(console.text(), HasSubstr("1792"));
}

TEST_F(MavlinkFramesTest, EachMessageIsParsedOnItsOwn) {
    const std::string heartbeat = wire(heartbeatFrame(7));
    std::string broken = wire(heartbeatFrame(8));
    broken[broken.size() - 1] ^= 0x55;
    ASSERT_NE(static_cast<uint8_t>(broken.back()), MAVLINK_STX);

    // A broken frame costs only itself; a frame cut at the end of a message is dropped.
    parseFrames(R"("sd":"G1","p":3840)", broken + heartbeat + heartbeat.substr(0, 5));
    parseFrames(R"("sd":"G1","p":3840)", heartbeat.substr(5));
    std::vector<mavlink_message_t> sent = sentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sysid, 7);

    // A sender without the right leaves a frame one byte short; a full-control sender's next
    // message, starting with the marker that would end it, arrives whole and alone. Light
    // telemetry leaves nothing open either.
    const std::string open = forcedArmOneByteShort();
    ASSERT_FALSE(open.empty());
    for (const std::string& first : {binaryDatagram(R"({"mt":6502,"sd":"V1","p":0})", open),
                                     binaryDatagram(R"({"mt":2022,"sd":"G1","p":3840})", open)}) {
        clearSent();
        parse(first);
        parseFrames(R"("sd":"G1","p":3840)", heartbeat);
        sent = sentMessages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(wire(sent[0]), heartbeat);
    }
}

TEST_F(MavlinkFramesTest, NothingWithoutAPayloadWithoutPermissionOrWhileBlocked) {
    const std::string heartbeat = wire(heartbeatFrame());
    ConsoleCapture console;
    // No zero byte: a text message carries no frames.
    parse(R"({"mt":6502,"sd":"G1","p":3840})");
    // 1792 lacks the 0x800 bit, so light telemetry needs full control as well. Its refusal uses
    // the wording with the full stop.
    parse(binaryDatagram(R"({"mt":2022,"sd":"G1","p":1792})", heartbeat));
    EXPECT_THAT(console.text(), HasSubstr("LightTelemetry: "));
    EXPECT_EQ(occurrences(console.text(), kDenied), 1);

    block();
    parseFrames(R"("sd":"_SYS_")", heartbeat);
    // The sent messages are not cleared in this test, so this covers all three attempts at once.
    EXPECT_THAT(sentMessages(), IsEmpty());
}

// The message has neither sender nor permission and is answered even while blocked, but nothing
// may leave the unit as a frame or a report.
TEST_F(ParserTest, PresenceTestAnswersOnTheConsoleOnly) {
    block();
    ConsoleCapture console;
    parse(R"({"mt":1023})");
    EXPECT_THAT(console.text(), HasSubstr("I AM HERE"));
    EXPECT_THAT(sentMessages(), IsEmpty());
    EXPECT_THAT(reports(), IsEmpty());
}

}  // namespace
}  // namespace parser_test
