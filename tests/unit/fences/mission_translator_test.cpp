/*
 * Checks how mission text becomes numbered MAVLink items, for JSON plans and for tab-separated
 * waypoint lists. Each test goes through translateMissionText, which recognises the format and
 * returns null unless the whole text gives a usable mission. Two tests also call a format's reader
 * directly, to show that it accepts results which the common entry point refuses. Small helpers
 * load sample files or build minimal texts, so that a refusal can be traced to one changed detail.
 */
#include "mission_translator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovra::fcb::mission {
namespace {

std::string readData(const std::string& name) {
    // Binary mode keeps carriage returns as they are in the file, which the waypoint list test
    // depends on. A file that cannot be opened gives an empty text here, and the failure shows
    // only in the caller's checks.
    std::ifstream file(std::string(ZK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Keys are collected in the container's own order, so comparing them checks numbering and order
// together.
std::vector<int> keysOf(const MISSION_ITEMS& items) {
    std::vector<int> keys;
    for (const auto& [key, item] : items) {
        keys.push_back(key);
    }
    return keys;
}

mavlink_mission_item_int_t itemAt(const MISSION_ITEMS& items, int key) {
    // at() throws for a missing key, so a wrong number fails the test instead of passing off an
    // empty item as a result.
    return items.at(key)->getArdupilotMission();
}

TEST(MissionTranslator, PlanFileGivesHomeThenItemsRenumbered) {
    const auto items = CMissionTranslator::translateMissionText(readData("survey.plan"));
    ASSERT_NE(items, nullptr);
    // The home position takes key 0, which moves the plan's own items to 1 and up.
    EXPECT_EQ(keysOf(*items), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    const auto home = itemAt(*items, 0);
    EXPECT_EQ(home.seq, 0);
    EXPECT_EQ(home.command, MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(home.frame, MAV_FRAME_GLOBAL_RELATIVE_ALT);
    EXPECT_EQ(home.autocontinue, 1);
    EXPECT_EQ(home.current, 0);
    // Latitude goes into x and longitude into y as integers scaled by 1e7, so 473977419 stands for
    // 47.3977419 degrees.
    EXPECT_EQ(home.x, 473977419);
    EXPECT_EQ(home.y, 85455938);
    EXPECT_FLOAT_EQ(home.z, 488.0f);  // home altitude is truncated to whole metres

    const auto takeoff = itemAt(*items, 1);
    EXPECT_EQ(takeoff.seq, 1);
    EXPECT_EQ(takeoff.command, MAV_CMD_NAV_TAKEOFF);
    EXPECT_EQ(takeoff.frame, 3);
    EXPECT_FLOAT_EQ(takeoff.param4, 0.0f);  // null parameter
    EXPECT_FLOAT_EQ(takeoff.z, 50.0f);

    const auto speed = itemAt(*items, 3);
    EXPECT_EQ(speed.command, MAV_CMD_DO_CHANGE_SPEED);
    EXPECT_EQ(speed.frame, 2);
    EXPECT_FLOAT_EQ(speed.param1, 1.0f);
    EXPECT_FLOAT_EQ(speed.param2, 8.0f);
    EXPECT_FLOAT_EQ(speed.param3, -1.0f);
    // The JSON form carries the same item in short keys: "t" is the command number 178, "s" the
    // sequence number, and "p" and "l" repeat param2 and param3.
    EXPECT_EQ(items->at(3)->getVelaronMission(),
              Json::parse(R"({"t":178,"s":3,"p":8.0,"r":true,"l":-1.0})"));

    const auto waypoint = itemAt(*items, 4);
    EXPECT_EQ(waypoint.x, 473991003);
    EXPECT_EQ(waypoint.y, 85448115);  // 85448115.99999999 truncates toward zero
    EXPECT_FLOAT_EQ(waypoint.z, 60.5f);
    EXPECT_FLOAT_EQ(waypoint.param4, 90.0f);
    EXPECT_EQ(waypoint.mission_type, 0);
}

TEST(MissionTranslator, PlanOfAnotherFileTypeIsEmptyForTheReaderAndRefusedAsAMission) {
    const std::string text = readData("geofence_only.plan");
    // The reader answers with an empty but non-null result, which tells a readable file without a
    // mission apart from a broken one.
    const auto read = CMissionTranslator::translateQGCFormat(text);
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->empty());
    // An empty result would make the caller clear the vehicle's mission and upload nothing.
    EXPECT_EQ(CMissionTranslator::translateMissionText(text), nullptr);
}

// The item text is inserted unchecked, so a caller can pass something malformed or several items
// separated by commas.
std::string planWithItem(const std::string& item) {
    return R"({"fileType":"Plan","mission":{"plannedHomePosition":[47.1,8.2,488.9],"items":[)" +
           item + "]}}";
}

TEST(MissionTranslator, BrokenPlansGiveNothing) {
    const std::string good =
        R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":3,"params":[0,0,0,0,47.2,8.3,50]})";
    // Proves that the wrapper and the sample item are valid, as otherwise the refusals below could
    // come from them and prove nothing about the broken detail.
    ASSERT_NE(CMissionTranslator::translateMissionText(planWithItem(good)), nullptr);

    const std::string survey = readData("survey.plan");
    // Several numbers are chosen to look valid once cut down: 65552 is 65536 + 16 and would become
    // command 16, and 259 is 256 + 3 and would become frame 3. Latitude 215 scaled by 1e7 is
    // 2150000000, just above the 32-bit limit of 2147483647, and 1e39 exceeds the largest float.
    // The last case shows that one broken item discards the good ones before it, so a mission is
    // never partly accepted.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "mission: none"},
        {"truncated file", survey.substr(0, survey.size() / 2)},
        {"no fileType", R"({"mission":{"plannedHomePosition":[1,2,3],"items":[]}})"},
        {"fileType not a string", R"({"fileType":7,"mission":{}})"},
        {"document is an array", "[1,2,3]"},
        {"no mission", R"({"fileType":"Plan"})"},
        {"mission not an object", R"({"fileType":"Plan","mission":[]})"},
        {"empty items",
         R"({"fileType":"Plan","mission":{"plannedHomePosition":[1,2,3],"items":[]}})"},
        {"null items",
         R"({"fileType":"Plan","mission":{"plannedHomePosition":[1,2,3],"items":null}})"},
        {"items an object",
         R"({"fileType":"Plan","mission":{"plannedHomePosition":[1,2,3],"items":{}}})"},
        {"no home", R"({"fileType":"Plan","mission":{"items":[)" + good + "]}}"},
        {"short home",
         R"({"fileType":"Plan","mission":{"plannedHomePosition":[1,2],"items":[)" + good + "]}}"},
        {"home latitude huge",
         R"({"fileType":"Plan","mission":{"plannedHomePosition":[1e300,2,3],"items":[)" + good +
             "]}}"},
        {"item not an object", planWithItem("5")},
        {"no type", planWithItem(R"({"autoContinue":true,"command":16,"frame":3})")},
        {"type not a string",
         planWithItem(R"({"type":1,"autoContinue":true,"command":16,"frame":3})")},
        {"autoContinue a number",
         planWithItem(R"({"type":"SimpleItem","autoContinue":1,"command":16,"frame":3})")},
        {"command a string",
         planWithItem(R"({"type":"SimpleItem","autoContinue":true,"command":"16","frame":3})")},
        {"command a fraction",
         planWithItem(R"({"type":"SimpleItem","autoContinue":true,"command":16.5,"frame":3})")},
        {"command beyond 16 bits",
         planWithItem(R"({"type":"SimpleItem","autoContinue":true,"command":65552,"frame":3})")},
        {"frame beyond 8 bits",
         planWithItem(R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":259})")},
        {"no frame", planWithItem(R"({"type":"SimpleItem","autoContinue":true,"command":16})")},
        {"parameter a string",
         planWithItem(
             R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":3,"params":[0,"x",0,0,1,2,3]})")},
        {"params an object",
         planWithItem(
             R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":3,"params":{}})")},
        {"latitude beyond 32 bits",
         planWithItem(
             R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":3,"params":[0,0,0,0,215,2,3]})")},
        {"parameter beyond float",
         planWithItem(
             R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":3,"params":[1e39,0,0,0,1,2,3]})")},
        {"a broken item after a good one", planWithItem(good + R"(,{"type":"SimpleItem"})")},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_EQ(CMissionTranslator::translateMissionText(text), nullptr) << what;
    }
}

TEST(MissionTranslator, PlanParamsMissingOrShortReadAsZero) {
    // The first item has no "params" at all and the second gives two of the seven values; both are
    // legal, unlike a parameter of the wrong type.
    const auto items = CMissionTranslator::translateMissionText(
        planWithItem(R"({"type":"SimpleItem","autoContinue":false,"command":20,"frame":2},)"
                     R"({"type":"SimpleItem","autoContinue":true,"command":16,"frame":3,)"
                     R"("params":[1,2]})"));
    ASSERT_NE(items, nullptr);
    // Key 1 is the first plan item, because home occupies key 0.
    const auto rtl = itemAt(*items, 1);
    EXPECT_EQ(rtl.autocontinue, 0);
    EXPECT_EQ(rtl.x, 0);
    EXPECT_FLOAT_EQ(rtl.param1, 0.0f);
    const auto waypoint = itemAt(*items, 2);
    EXPECT_FLOAT_EQ(waypoint.param1, 1.0f);
    EXPECT_FLOAT_EQ(waypoint.param2, 2.0f);
    EXPECT_FLOAT_EQ(waypoint.z, 0.0f);
}

TEST(MissionTranslator, WaypointListWithCarriageReturns) {
    const auto items = CMissionTranslator::translateMissionText(readData("field_loop.waypoints"));
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(keysOf(*items), (std::vector<int>{0, 1, 2, 3, 4}));

    // In this format home is an ordinary line of the file, so it keeps its own current flag, frame
    // and fractional altitude, whereas a plan's home gets fixed values and a truncated altitude.
    const auto home = itemAt(*items, 0);
    EXPECT_EQ(home.current, 1);
    EXPECT_EQ(home.frame, 0);
    EXPECT_EQ(home.command, MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(home.x, 473977420);
    EXPECT_EQ(home.y, 85455940);
    EXPECT_FLOAT_EQ(home.z, 488.9f);
    // This is the last field of the line, directly before the line ending, so a carriage return
    // left in place would show up here.
    EXPECT_EQ(home.autocontinue, 1);

    const auto waypoint = itemAt(*items, 2);
    EXPECT_EQ(waypoint.seq, 2);
    EXPECT_EQ(waypoint.frame, 3);
    EXPECT_FLOAT_EQ(waypoint.param1, 2.0f);
    EXPECT_FLOAT_EQ(waypoint.param4, 90.0f);
    EXPECT_EQ(waypoint.x, 473985290);
    EXPECT_EQ(items->at(3)->getVelaronMission(), Json::parse(R"({"t":112,"s":3,"d":0})"));
}

// Builds a full line of twelve fields: index, current flag, frame, command, four parameters,
// latitude, longitude, altitude and autocontinue.
std::string listLine(const std::string& index, const std::string& latitude = "47.1") {
    return index + "\t0\t3\t16\t0\t0\t0\t0\t" + latitude + "\t8.2\t50\t1";
}

TEST(MissionTranslator, WaypointListRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<int> keys;  // empty: nothing
    };
    // A line with fewer than twelve fields is skipped, but a full line with an unreadable or
    // out-of-range value refuses the whole list. Latitude 300 fails because 300 * 1e7 does not fit
    // in 32 bits. Indexes 1 and 2 follow each other, yet are refused because a mission has to
    // begin at 0. The header may stand after other text, but inside a JSON string it must not turn
    // the document into a waypoint list.
    const std::vector<Case> cases = {
        {"header only", "QGC WPL 110\n", {}},
        {"one line", "QGC WPL 110\n" + listLine("0"), {0}},
        {"short line skipped",
         "QGC WPL 110\n" + listLine("0") + "\n0\t0\t3\t16\t0\t0\t0\t0\t47\t8\t50\n" + listLine("1"),
         {0, 1}},
        {"only short lines", "QGC WPL 110\n\n\r\n1\t2\n", {}},
        {"latitude not a number",
         "QGC WPL 110\n" + listLine("0") + "\n" + listLine("1", "abc"),
         {}},
        {"latitude beyond 32 bits", "QGC WPL 110\n" + listLine("0", "300"), {}},
        {"index not a number", "QGC WPL 110\n" + listLine("x"), {}},
        {"index negative", "QGC WPL 110\n" + listLine("-1"), {}},
        {"empty field", "QGC WPL 110\n" + listLine(""), {}},
        {"first index not 0", "QGC WPL 110\n" + listLine("1") + "\n" + listLine("2"), {}},
        {"header inside a JSON string", R"({"fileType":"Plan","note":"QGC WPL 110"})", {}},
        {"header later in the text", "some text QGC WPL 110\n" + listLine("0"), {0}},
    };
    for (const auto& c : cases) {
        const auto items = CMissionTranslator::translateMissionText(c.text);
        if (c.keys.empty()) {
            EXPECT_EQ(items, nullptr) << c.what;
        } else {
            ASSERT_NE(items, nullptr) << c.what;
            EXPECT_EQ(keysOf(*items), c.keys) << c.what;
        }
    }
}

TEST(MissionTranslator, WaypointListKeepsTheFirstOfTwoEqualIndexes) {
    const auto items = CMissionTranslator::translateMissionText(
        "QGC WPL 110\n" + listLine("0", "47.1") + "\n" + listLine("0", "47.5"));
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 1u);
    // 471000000 comes from the first line's 47.1; the second line's 47.5 is dropped without
    // refusing the list.
    EXPECT_EQ(itemAt(*items, 0).x, 471000000);
}

TEST(MissionTranslator, KeysWithAGapAreReadButNotOfferedAsAMission) {
    const std::string text = readData("gap.waypoints");
    // The reader keeps the file's own indexes and does not close the gap at 2.
    const auto read = CMissionTranslator::translateMPFormat(text);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(keysOf(*read), (std::vector<int>{0, 1, 3}));
    // A MAVLink upload announces a count and is then asked for the items 0 to count - 1. With
    // three items the vehicle would ask for number 2, which does not exist here.
    EXPECT_EQ(CMissionTranslator::translateMissionText(text), nullptr);
}

}  // namespace
}  // namespace kovra::fcb::mission
