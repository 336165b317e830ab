/*
 * Decodes MAVLink mission items into step objects and checks the two forms they give back: compact
 * JSON for the cloud and a MAVLink item for upload. The builder picks the class from the command,
 * then decodeMavlink fills the object, and only then are the forms read. The JSON keeps selected
 * fields and converts them, whereas the upload form must return every field unchanged except the
 * mission type.
 */
#include "missions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace kovra::fcb::mission {
namespace {

// The sequence number is always 7, hence "s":7 in each expected text. `x` and `y` are latitude and
// longitude in degrees times 10^7, so 475000000 stands for 47.5.
mavlink_mission_item_int_t makeItem(uint16_t command, float p1, float p2, float p3, float p4,
                                    int32_t x = 0, int32_t y = 0, float z = 0) {
    mavlink_mission_item_int_t item{};
    item.seq = 7;
    item.command = command;
    item.param1 = p1;
    item.param2 = p2;
    item.param3 = p3;
    item.param4 = p4;
    item.x = x;
    item.y = y;
    item.z = z;
    item.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    item.autocontinue = 1;
    return item;
}

// The builder's result is filled by a separate decodeMavlink call; both tests go through here so
// that neither reads a form before it.
std::unique_ptr<CMissionItem> decode(const mavlink_mission_item_int_t& item) {
    std::unique_ptr<CMissionItem> step = CMissionItemBuilder::getClassByMavlinkCMD(item);
    step->decodeMavlink(item);
    return step;
}

struct CLOUD_FORM_CASE {
    const char* name;
    mavlink_mission_item_int_t item;
    // Compared as compact text, so 50 and 50.0 differ.
    const char* expected;
};

TEST(MissionItemsTest, CloudFormOfEveryStep) {
    const float nan = std::nanf("");
    // Waypoint altitudes become integers by dropping the fraction: 50.7 gives 50 and -3.9 gives
    // -3. NaN gives 0, and 1e12 is limited to 2147483647. Flags need a full 1, so 0.5 gives false.
    // "t" is not always the command: 186 is written as 113, and steps without a cloud form of
    // their own get 99999, as does command 112 with a non-zero delay.
    const CLOUD_FORM_CASE cases[] = {
        {"waypoint", makeItem(16, 2, 0, 0, 90, 475000000, 82500000, 50.7f),
         R"({"a":47.5,"g":8.25,"h":90.0,"l":50,"s":7,"t":16,"y":2.0})"},
        {"waypoint below ground truncates toward zero", makeItem(16, 0, 0, 0, 0, 0, 0, -3.9f),
         R"({"a":0.0,"g":0.0,"h":0.0,"l":-3,"s":7,"t":16,"y":0.0})"},
        {"waypoint with unusable altitudes", makeItem(16, 0, 0, 0, 0, 0, 0, nan),
         R"({"a":0.0,"g":0.0,"h":0.0,"l":0,"s":7,"t":16,"y":0.0})"},
        {"waypoint far above 32 bits", makeItem(16, 0, 0, 0, 0, -1, 1, 1e12f),
         R"({"a":-1e-07,"g":1e-07,"h":0.0,"l":2147483647,"s":7,"t":16,"y":0.0})"},
        {"loiter turns", makeItem(18, 2.7f, 1, 50, 1, 475000000, 82500000, 100),
         R"({"a":47.5,"g":8.25,"l":100,"n":2,"q":true,"r":50.0,"s":7,"t":18,"x":1.0})"},
        {"loiter turns without heading", makeItem(18, 1, 0.5f, 0, 0),
         R"({"a":0.0,"g":0.0,"l":0,"n":1,"q":false,"r":0.0,"s":7,"t":18,"x":0.0})"},
        {"return to launch", makeItem(20, 1, 2, 3, 4), R"({"s":7,"t":20})"},
        {"land", makeItem(21, 1, 2, 3, 4, 5, 6, 7), R"({"s":7,"t":21})"},
        {"take-off", makeItem(22, 15.9f, 0, 0, 0, 0, 0, 30.2f), R"({"l":30,"p":15,"s":7,"t":22})"},
        {"continue and change altitude", makeItem(30, 1, 0, 0, 0, 0, 0, 40.5f),
         R"({"a":40.5,"c":1.0,"s":7,"t":30})"},
        {"guided enabled", makeItem(92, 1, 0, 0, 0), R"({"e":true,"s":7,"t":92})"},
        {"guided disabled", makeItem(92, 0.5f, 0, 0, 0), R"({"e":false,"s":7,"t":92})"},
        {"delay until a time of day", makeItem(93, -1, 10, 30, 0),
         R"({"c":-1,"d":true,"h":0,"m":0,"s":7,"t":93})"},
        {"delay for seconds", makeItem(93, 20, 10, 30, 0),
         R"({"c":0,"d":false,"h":10,"m":30,"s":7,"t":93})"},
        {"condition delay zero", makeItem(112, 0, 0, 0, 0), R"({"d":0,"s":7,"t":112})"},
        {"condition delay with seconds", makeItem(112, 5, 0, 0, 0), R"({"s":7,"t":99999})"},
        {"change heading", makeItem(115, 90, 10, 1, 0),
         R"({"b":90.0,"c":10.0,"d":true,"e":true,"s":7,"t":115})"},
        {"relative heading counter-clockwise", makeItem(115, 45, 0, -1, 1),
         R"({"b":45.0,"c":0.0,"d":false,"e":false,"s":7,"t":115})"},
        {"change speed", makeItem(178, 1, 8, -1, 0),
         R"({"l":-1.0,"p":8.0,"r":true,"s":7,"t":178})"},
        {"relative speed", makeItem(178, 1, 2, 50, 1),
         R"({"l":50.0,"p":2.0,"r":false,"s":7,"t":178})"},
        {"change altitude", makeItem(186, 120, 0, 0, 0), R"({"r":120.0,"s":7,"t":113})"},
        {"camera control", makeItem(203, 1, 0, 0, 0), R"({"s":7,"t":203})"},
        {"camera trigger distance", makeItem(206, 25, 0, 0, 0), R"({"s":7,"t":206})"},
        {"a command without a step of its own", makeItem(183, 9, 1500, 0, 0),
         R"({"s":7,"t":99999})"},
    };
    for (const CLOUD_FORM_CASE& c : cases) {
        // dump() writes keys in alphabetical order without spaces, so the expected texts must be
        // written the same way.
        EXPECT_EQ(decode(c.item)->getVelaronMission().dump(), c.expected) << c.name;
    }
}

TEST(MissionItemsTest, UploadFormIsTheDecodedItemWithMissionTypeZero) {
    // 183 has no step class of its own but must still be uploaded complete, although its cloud
    // form drops the parameters.
    for (uint16_t command : {16, 18, 20, 21, 22, 30, 92, 93, 112, 115, 178, 186, 203, 206, 183}) {
        mavlink_mission_item_int_t item =
            makeItem(command, 1.5f, -2, 3, 4, 475000000, -82500000, 50.7f);
        // A type other than zero makes the reset visible. The fields below are non-zero too, so
        // losing one of them would be noticed.
        item.mission_type = MAV_MISSION_TYPE_FENCE;
        item.target_system = 1;
        item.target_component = 190;
        item.current = 1;

        const mavlink_mission_item_int_t uploaded = decode(item)->getArdupilotMission();

        EXPECT_EQ(uploaded.mission_type, 0) << "command " << command;
        // The input takes the one allowed difference before the comparison by bytes, which then
        // covers all other fields, including the exact bits of the floats.
        item.mission_type = 0;
        EXPECT_EQ(std::memcmp(&uploaded, &item, sizeof(item)), 0) << "command " << command;
    }
}

}  // namespace
}  // namespace kovra::fcb::mission
