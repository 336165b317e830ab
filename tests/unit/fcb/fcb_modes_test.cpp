/*
 * Pins the translation between autopilot flight modes and the program's own mode and vehicle
 * numbers, in both directions. On the way in, a MAVLink vehicle type is reduced to a vehicle type,
 * which together with the autopilot selects how a custom mode is read. On the way out, a system
 * mode and a vehicle type become a base, custom and sub mode. The functions are static and the
 * tests share no state; each walks a table of literal numbers, so renumbering a mode or vehicle
 * type shows up here.
 */
#include "fcb_modes.h"

#include <gtest/gtest.h>

namespace kovra::fcb {
namespace {

// This and the next constant are the MAV_AUTOPILOT numbers from MAVLink, the third argument of
// getVelaronMode.
constexpr uint8_t ARDUPILOT = 3;
constexpr uint8_t PX4 = 12;
// Also fills the gaps inside the tables, such as custom mode 8, which has no meaning in any of the
// four columns.
constexpr int X = 999;  // beyond the family's table

TEST(FCBModesTest, VehicleTypeFromMavType) {
    // Index is MAV_TYPE; -1 and 26 fall outside the table.
    const int expected[] = {0, 3, 2, 5, 5, 0, 0, 0, 0, 0, 4, 6, 12, 2,
                            2, 1, 3, 0, 0, 3, 3, 3, 3, 3, 3, 3, 0};
    // Runs through index 26, the last of the 27 entries, so the bound and the array must grow
    // together.
    for (int mav_type = 0; mav_type <= 26; ++mav_type) {
        EXPECT_EQ(CFCBModes::getVelaronVehicleType(mav_type), expected[mav_type])
            << "MAV_TYPE " << mav_type;
    }
    EXPECT_EQ(CFCBModes::getVelaronVehicleType(-1), VEHICLE_TYPE_UNKNOWN);
}

TEST(FCBModesTest, ArduPilotCustomModeToSystemModeForEveryFamily) {
    // Columns: copter, plane, rover, sub; row index is the custom mode.
    const int table[][4] = {
        {6, 8, 8, 6},    {28, 13, 28, 28}, {7, 6, X, 7},    {5, X, 6, 5},  {9, 28, 17, 9},
        {10, 14, 10, X}, {2, 16, 3, X},    {13, 15, 6, 13}, {X, X, X, X},  {12, X, X, 101},
        {X, 5, 5, X},    {X, 2, 2, X},     {X, 10, 21, X},  {X, 22, X, X}, {X, X, X, X},
        {X, 9, 9, X},    {11, 99, 99, 11}, {17, 25, X, X},  {X, 23, X, X}, {X, 24, X, 8},
        {X, 26, X, X},   {21, 27, X, X},   {X, X, X, X},    {3, 8, X, X},  {X, X, X, X},
        {99, X, X, X},   {X, X, X, X},     {X, X, X, X},
    };
    // One row for each column of the table, with two vehicle types that must read it alike. Plane
    // has a single type and is listed twice to fill the row; type number 7 is expected to read the
    // sub column.
    const VEHICLE_TYPE families[][2] = {
        {VEHICLE_TYPE_QUAD, VEHICLE_TYPE_TRI},
        {VEHICLE_TYPE_PLANE, VEHICLE_TYPE_PLANE},
        {VEHICLE_TYPE_ROVER, VEHICLE_TYPE_BOAT},
        {VEHICLE_TYPE_SUBMARINE, static_cast<VEHICLE_TYPE>(7)},
    };
    // Covers custom modes 0 to 27. The same number differs by family: 9 is system mode 12 on a
    // copter but 101 on a submarine.
    for (uint32_t custom = 0; custom < std::size(table); ++custom) {
        for (int family = 0; family < 4; ++family) {
            for (VEHICLE_TYPE type : families[family]) {
                EXPECT_EQ(CFCBModes::getVelaronMode(custom, type, ARDUPILOT), table[custom][family])
                    << "custom mode " << custom << " vehicle type " << type;
            }
        }
    }
}

TEST(FCBModesTest, UnknownHeliAndNegativeTypesUseTheCopterTable) {
    // Custom mode 6 tells the columns apart: it gives 2 for copter, 16 for plane, 3 for rover and
    // nothing for sub. The type -1 must not be used as an index.
    for (int type : {0, 5, -1}) {
        EXPECT_EQ(CFCBModes::getVelaronMode(6, static_cast<VEHICLE_TYPE>(type), ARDUPILOT),
                  VEHICLE_MODE_RTL);
    }
    // The largest custom mode would be -1 as a signed index, so the range check has to cover it.
    EXPECT_EQ(CFCBModes::getVelaronMode(0xFFFFFFFF, VEHICLE_TYPE_QUAD, ARDUPILOT),
              VEHICLE_MODE_UNKNOWN);
}

struct PX4_CASE {
    uint32_t custom_mode;
    int expected;
};

TEST(FCBModesTest, PX4MainAndSubModeDecoding) {
    // The main mode is in bits 16 to 23 and the sub mode in bits 24 to 31: 0x04040000 is main 4,
    // sub 4 and gives 203. Some main modes ignore the sub mode, as 0x05010000 still gives 200. The
    // low 16 bits do not count: 0x0004FFFF is main 4 with sub 0, which is unknown.
    const PX4_CASE cases[] = {
        {0x00000000, 999}, {0x00010000, 200}, {0x05010000, 200}, {0x00020000, 201},
        {0x00030000, 214}, {0x01030000, 215}, {0x02030000, 999}, {0x00040000, 999},
        {0x01040000, 999}, {0x02040000, 202}, {0x03040000, 204}, {0x04040000, 203},
        {0x05040000, 205}, {0x06040000, 206}, {0x07040000, 999}, {0x08040000, 207},
        {0x09040000, 206}, {0x0A040000, 209}, {0x0B040000, 999}, {0x00050000, 210},
        {0x00060000, 212}, {0x00070000, 211}, {0x00080000, 213}, {0x00090000, 999},
        {0x000000FF, 999}, {0x0004FFFF, 999},
    };
    for (const PX4_CASE& c : cases) {
        EXPECT_EQ(CFCBModes::getVelaronMode(c.custom_mode, VEHICLE_TYPE_QUAD, PX4), c.expected)
            << std::hex << "custom mode 0x" << c.custom_mode;
    }
}

TEST(FCBModesTest, PX4OnlyDecodesCopterFamilies) {
    for (VEHICLE_TYPE type :
         {VEHICLE_TYPE_PLANE, VEHICLE_TYPE_ROVER, VEHICLE_TYPE_BOAT, VEHICLE_TYPE_SUBMARINE}) {
        // The same value is a valid mission mode on a copter, so it is the vehicle type alone that
        // makes it unknown here.
        EXPECT_EQ(CFCBModes::getVelaronMode(0x04040000, type, PX4), VEHICLE_MODE_UNKNOWN);
        EXPECT_EQ(CFCBModes::getVelaronMode(0, type, PX4), VEHICLE_MODE_UNKNOWN);
    }
    EXPECT_EQ(CFCBModes::getVelaronMode(0x04040000, VEHICLE_TYPE_HELI, PX4),
              VEHICLE_MODE_PX4_AUTO_MISSION);
}

TEST(FCBModesTest, SystemModeToArduPilotCustomModeForEveryFamily) {
    constexpr int N = NO_CUSTOM_MODE;
    struct ROW {
        int mode;
        int copter, plane, rover, sub;
    };
    // Not a mirror of the reading table. Several custom modes can share a system mode, and one of
    // them is chosen for sending: on a rover both 3 and 7 read as 6, but 6 is sent as 3.
    const ROW rows[] = {
        {2, 6, 11, 11, N},  {3, 23, N, 6, N},  {5, 3, 10, 10, 3},   {6, 0, 2, 3, 0},
        {7, 2, N, N, 2},    {8, N, 0, 0, 19},  {9, 4, 15, 15, 4},   {10, 5, 12, 5, N},
        {11, 16, N, N, 16}, {12, 9, 20, N, 9}, {13, 7, 1, N, 7},    {14, N, 5, N, N},
        {15, N, 7, N, N},   {16, N, 6, N, N},  {17, 17, 12, 4, 16}, {21, 21, N, 12, N},
        {22, N, 13, N, N},  {23, N, 18, N, N}, {24, N, 19, N, N},   {25, N, 17, N, N},
        {26, N, 20, N, N},  {27, N, 21, N, N}, {28, 1, 4, 1, 1},    {99, 25, 16, N, N},
        {101, N, N, N, 9},  {999, N, N, N, N}, {0, N, N, N, N},     {4, N, N, N, N},
        {100, N, N, N, N},
    };
    const struct {
        VEHICLE_TYPE type;
        // A pointer to member selects the expected column, so types of one family share it without
        // repeating numbers.
        int ROW::*column;
    } types[] = {
        {VEHICLE_TYPE_TRI, &ROW::copter},    {VEHICLE_TYPE_QUAD, &ROW::copter},
        {VEHICLE_TYPE_HELI, &ROW::copter},   {VEHICLE_TYPE_PLANE, &ROW::plane},
        {VEHICLE_TYPE_ROVER, &ROW::rover},   {VEHICLE_TYPE_BOAT, &ROW::rover},
        {VEHICLE_TYPE_SUBMARINE, &ROW::sub},
    };
    for (const ROW& row : rows) {
        for (const auto& t : types) {
            // The outputs start at -1, a value none of the checks accept for base or sub, so an
            // output left unwritten is noticed. Base 1 and sub 0 are set even when the mode has no
            // custom number.
            int base = -1, custom = -1, sub = -1;
            CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(row.mode), t.type, base, custom,
                                        sub);
            EXPECT_EQ(base, 1);
            EXPECT_EQ(custom, row.*t.column) << "mode " << row.mode << " vehicle type " << t.type;
            EXPECT_EQ(sub, 0);
        }
        int base = -1, custom = -1, sub = -1;
        // Sending is stricter than reading: an unknown vehicle gets no custom mode here, although
        // its incoming modes are read with the copter table.
        CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(row.mode), VEHICLE_TYPE_UNKNOWN, base,
                                    custom, sub);
        EXPECT_EQ(custom, N) << "mode " << row.mode << " on an unknown vehicle";
    }
}

TEST(FCBModesTest, PX4SystemModeToMainAndSubModeOnAnyVehicle) {
    // Columns are the system mode, the main mode and the sub mode. The way back can lose detail:
    // 215 is sent as main 3, sub 0, which is read as 214.
    const int rows[][3] = {
        {200, 1, 0}, {201, 2, 0}, {202, 4, 2}, {203, 4, 4},  {204, 4, 3}, {205, 4, 5},
        {206, 4, 6}, {207, 4, 8}, {208, 4, 9}, {209, 4, 10}, {210, 5, 0}, {211, 7, 0},
        {212, 6, 0}, {213, 8, 0}, {214, 3, 0}, {215, 3, 0},
    };
    for (const auto& row : rows) {
        // The PX4 pair depends on the mode alone, so an unknown vehicle gets it too, in contrast
        // to the ArduPilot modes.
        for (VEHICLE_TYPE type : {VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_QUAD, VEHICLE_TYPE_PLANE}) {
            int base = -1, custom = -1, sub = -1;
            CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(row[0]), type, base, custom, sub);
            EXPECT_EQ(base, 1);
            EXPECT_EQ(custom, row[1]) << "mode " << row[0];
            EXPECT_EQ(sub, row[2]) << "mode " << row[0];
        }
    }
}

}  // namespace
}  // namespace kovra::fcb
