/*
 * Converts vehicle types and flight modes between the cloud's numbering and MAVLink's, from
 * constant tables and without state, so calls depend on no earlier call. Inbound, a MAV_TYPE
 * becomes a vehicle type, the vehicle type picks the firmware family, and the autopilot id decides
 * whether custom_mode is an index into an ArduPilot table or PX4's packed main and sub mode.
 * Outbound, a mode is searched in the PX4 rows and then in the ArduPilot rows. Unmatched modes
 * come out as VEHICLE_MODE_UNKNOWN inbound and NO_CUSTOM_MODE outbound. The two directions have
 * separate tables, so a new mode must be entered in both.
 */
#include "fcb_modes.h"

#include <iterator>

namespace kovra::fcb {

namespace {

// MAVLink's numbers for these two are written out because this source includes no MAVLink header.
constexpr uint8_t MAV_AUTOPILOT_PX4_VALUE = 12;
constexpr int MAV_MODE_FLAG_CUSTOM_MODE_ENABLED_VALUE = 1;

// Fills the holes in the tables below. Position is the key there, so dropping an entry instead
// would shift every later mode by one.
constexpr VEHICLE_MODE U = VEHICLE_MODE_UNKNOWN;

// ArduPilot custom mode (the index) to system mode, per firmware family.
constexpr VEHICLE_MODE COPTER_MODES[] = {
    VEHICLE_MODE_STABILIZE,
    VEHICLE_MODE_ACRO,
    VEHICLE_MODE_ALT_HOLD,
    VEHICLE_MODE_AUTO,
    VEHICLE_MODE_GUIDED,
    VEHICLE_MODE_LOITER,
    VEHICLE_MODE_RTL,
    VEHICLE_MODE_CIRCLE,
    U,
    VEHICLE_MODE_LAND,
    U,
    U,
    U,
    U,
    U,
    U,
    VEHICLE_MODE_POSITION_HOLD,
    VEHICLE_MODE_BRAKE,
    U,
    U,
    U,
    VEHICLE_MODE_SMART_RTL,
    U,
    VEHICLE_MODE_FOLLOW_ME,
    U,
    VEHICLE_MODE_INITIALIZING,
    U,
};

// Indexes 0 and 23 both read as MANUAL; the outbound table sends 0 for it.
constexpr VEHICLE_MODE PLANE_MODES[] = {
    VEHICLE_MODE_MANUAL,
    VEHICLE_MODE_CIRCLE,
    VEHICLE_MODE_STABILIZE,
    U,
    VEHICLE_MODE_ACRO,
    VEHICLE_MODE_FBWA,
    VEHICLE_MODE_FBWB,
    VEHICLE_MODE_CRUISE,
    U,
    U,
    VEHICLE_MODE_AUTO,
    VEHICLE_MODE_RTL,
    VEHICLE_MODE_LOITER,
    VEHICLE_MODE_TAKEOFF,
    U,
    VEHICLE_MODE_GUIDED,
    VEHICLE_MODE_INITIALIZING,
    VEHICLE_MODE_QSTABILIZE,
    VEHICLE_MODE_QHOVER,
    VEHICLE_MODE_QLOITER,
    VEHICLE_MODE_QLAND,
    VEHICLE_MODE_QRTL,
    U,
    VEHICLE_MODE_MANUAL,
};

// Also used for boats. Indexes 3 and 7 both read as STABILIZE, while the outbound table sends 3.
constexpr VEHICLE_MODE ROVER_MODES[] = {
    VEHICLE_MODE_MANUAL,
    VEHICLE_MODE_ACRO,
    U,
    VEHICLE_MODE_STABILIZE,
    VEHICLE_MODE_BRAKE,
    VEHICLE_MODE_LOITER,
    VEHICLE_MODE_FOLLOW_ME,
    VEHICLE_MODE_STABILIZE,
    U,
    U,
    VEHICLE_MODE_AUTO,
    VEHICLE_MODE_RTL,
    VEHICLE_MODE_SMART_RTL,
    U,
    U,
    VEHICLE_MODE_GUIDED,
    VEHICLE_MODE_INITIALIZING,
};

// Index 9 reads as SURFACE. The outbound table sends 9 for LAND as well, so a submarine told to
// LAND is reported back as SURFACE.
constexpr VEHICLE_MODE SUB_MODES[] = {
    VEHICLE_MODE_STABILIZE,
    VEHICLE_MODE_ACRO,
    VEHICLE_MODE_ALT_HOLD,
    VEHICLE_MODE_AUTO,
    VEHICLE_MODE_GUIDED,
    U,
    U,
    VEHICLE_MODE_CIRCLE,
    U,
    VEHICLE_MODE_SURFACE,
    U,
    U,
    U,
    U,
    U,
    U,
    VEHICLE_MODE_POSITION_HOLD,
    U,
    U,
    VEHICLE_MODE_MANUAL,
};

// The table's length is deduced from the array, so a longer table needs no change here.
template <std::size_t N>
VEHICLE_MODE lookup(const VEHICLE_MODE (&table)[N], uint32_t custom_mode) {
    // custom_mode is unsigned, so this one comparison covers the whole range: with the 27 copter
    // entries, 26 is the last index read and 27 or 4294967295 gives VEHICLE_MODE_UNKNOWN.
    return custom_mode < N ? table[custom_mode] : VEHICLE_MODE_UNKNOWN;
}

// System mode to ArduPilot custom mode, per firmware family.
struct ARDUPILOT_MODE_ROW {
    // Search key, one row per mode: the search stops at the first match, so a second row for the
    // same mode would never be reached.
    VEHICLE_MODE mode;
    // Serves tricopters, quads and helicopters alike.
    int copter;
    int plane;
    // Serves rovers and boats.
    int rover;
    int sub;
};

// Marks a mode the firmware family has no number for; it reaches the caller unchanged as
// NO_CUSTOM_MODE.
constexpr int N = NO_CUSTOM_MODE;

// Not an exact inverse of the index tables. BRAKE for a plane is sent as 12, which PLANE_MODES
// reads back as LOITER, and LAND for a plane is sent as 20, which reads back as QLAND. Code that
// compares the requested mode with the reported one has to allow for this.
constexpr ARDUPILOT_MODE_ROW ARDUPILOT_MODES[] = {
    {VEHICLE_MODE_RTL, 6, 11, 11, N},
    {VEHICLE_MODE_FOLLOW_ME, 23, N, 6, N},
    {VEHICLE_MODE_AUTO, 3, 10, 10, 3},
    {VEHICLE_MODE_STABILIZE, 0, 2, 3, 0},
    {VEHICLE_MODE_ALT_HOLD, 2, N, N, 2},
    {VEHICLE_MODE_MANUAL, N, 0, 0, 19},
    {VEHICLE_MODE_GUIDED, 4, 15, 15, 4},
    {VEHICLE_MODE_LOITER, 5, 12, 5, N},
    {VEHICLE_MODE_POSITION_HOLD, 16, N, N, 16},
    {VEHICLE_MODE_LAND, 9, 20, N, 9},
    {VEHICLE_MODE_CIRCLE, 7, 1, N, 7},
    {VEHICLE_MODE_FBWA, N, 5, N, N},
    {VEHICLE_MODE_CRUISE, N, 7, N, N},
    {VEHICLE_MODE_FBWB, N, 6, N, N},
    {VEHICLE_MODE_BRAKE, 17, 12, 4, 16},
    {VEHICLE_MODE_SMART_RTL, 21, N, 12, N},
    {VEHICLE_MODE_TAKEOFF, N, 13, N, N},
    {VEHICLE_MODE_QHOVER, N, 18, N, N},
    {VEHICLE_MODE_QLOITER, N, 19, N, N},
    {VEHICLE_MODE_QSTABILIZE, N, 17, N, N},
    {VEHICLE_MODE_QLAND, N, 20, N, N},
    {VEHICLE_MODE_QRTL, N, 21, N, N},
    {VEHICLE_MODE_ACRO, 1, 4, 1, 1},
    {VEHICLE_MODE_INITIALIZING, 25, 16, N, N},
    {VEHICLE_MODE_SURFACE, N, N, N, 9},
};

// System PX4 mode to PX4 main and sub mode.
struct PX4_MODE_ROW {
    VEHICLE_MODE mode;
    // Kept apart from the sub mode because MAV_CMD_DO_SET_MODE takes them as separate arguments,
    // unlike the inbound custom_mode, which packs both into one number.
    int main_mode;
    int sub_mode;
};

constexpr PX4_MODE_ROW PX4_MODES[] = {
    {VEHICLE_MODE_PX4_MANUAL, 1, 0},        {VEHICLE_MODE_PX4_ALT_HOLD, 2, 0},
    {VEHICLE_MODE_PX4_AUTO_TAKEOFF, 4, 2},  {VEHICLE_MODE_PX4_AUTO_MISSION, 4, 4},
    {VEHICLE_MODE_PX4_AUTO_HOLD, 4, 3},     {VEHICLE_MODE_PX4_AUTO_RETURN, 4, 5},
    {VEHICLE_MODE_PX4_AUTO_LAND, 4, 6},     {VEHICLE_MODE_PX4_AUTO_FOLLOW_ME, 4, 8},
    {VEHICLE_MODE_PX4_AUTO_PRECLAND, 4, 9}, {VEHICLE_MODE_PX4_AUTO_VTOL_TAKEOFF, 4, 10},
    {VEHICLE_MODE_PX4_ACRO, 5, 0},          {VEHICLE_MODE_PX4_STABILIZED, 7, 0},
    {VEHICLE_MODE_PX4_OFF_BOARD, 6, 0},     {VEHICLE_MODE_PX4_RATTITUDE, 8, 0},
    {VEHICLE_MODE_PX4_POSCTL_POSCTL, 3, 0}, {VEHICLE_MODE_PX4_POSCTL_ORBIT, 3, 0},
};

// Resolves the sub mode when the PX4 main mode is 4. Sub modes 6 and 9 both report as AUTO_LAND,
// so a precision landing requested through PX4_MODES (4, 9) is not reported back as AUTO_PRECLAND.
VEHICLE_MODE px4AutoMode(uint32_t sub_mode) {
    switch (sub_mode) {
        case 2:
            return VEHICLE_MODE_PX4_AUTO_TAKEOFF;
        case 3:
            return VEHICLE_MODE_PX4_AUTO_HOLD;
        case 4:
            return VEHICLE_MODE_PX4_AUTO_MISSION;
        case 5:
            return VEHICLE_MODE_PX4_AUTO_RETURN;
        case 6:
        case 9:
            return VEHICLE_MODE_PX4_AUTO_LAND;
        case 8:
            return VEHICLE_MODE_PX4_AUTO_FOLLOW_ME;
        case 10:
            return VEHICLE_MODE_PX4_AUTO_VTOL_TAKEOFF;
        default:
            return VEHICLE_MODE_UNKNOWN;
    }
}

}  // namespace

// Folds MAV_TYPE into the few types known to the cloud, so that several airframes share one: 2, 13
// and 14 all become QUAD.
VEHICLE_TYPE CFCBModes::getVelaronVehicleType(int mav_type) {
    // Index is MAV_TYPE 1..25.
    static constexpr VEHICLE_TYPE TYPES[] = {
        VEHICLE_TYPE_PLANE,   VEHICLE_TYPE_QUAD,    VEHICLE_TYPE_HELI,    VEHICLE_TYPE_HELI,
        VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_UNKNOWN,
        VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_ROVER,   VEHICLE_TYPE_BOAT,    VEHICLE_TYPE_SUBMARINE,
        VEHICLE_TYPE_QUAD,    VEHICLE_TYPE_QUAD,    VEHICLE_TYPE_TRI,     VEHICLE_TYPE_PLANE,
        VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_UNKNOWN, VEHICLE_TYPE_PLANE,   VEHICLE_TYPE_PLANE,
        VEHICLE_TYPE_PLANE,   VEHICLE_TYPE_PLANE,   VEHICLE_TYPE_PLANE,   VEHICLE_TYPE_PLANE,
        VEHICLE_TYPE_PLANE,
    };
    // MAV_TYPE 0 and numbers past the table's end are refused before the index is shifted by one;
    // 25 is the last accepted and reads TYPES[24].
    if (mav_type < 1 || mav_type > static_cast<int>(std::size(TYPES))) {
        return VEHICLE_TYPE_UNKNOWN;
    }
    return TYPES[mav_type - 1];
}

// The vehicle type must be settled first, since the same number differs by family: ArduPilot
// custom mode 5 is LOITER on a copter or rover but FBWA on a plane.
VEHICLE_MODE CFCBModes::getVelaronMode(uint32_t custom_mode, VEHICLE_TYPE vehicle_type,
                                       uint8_t autopilot) {
    switch (vehicle_type) {
        case VEHICLE_TYPE_PLANE:
            return getVelaronModeFromMavlinkPlaneMode(custom_mode, autopilot);
        case VEHICLE_TYPE_ROVER:
        case VEHICLE_TYPE_BOAT:
            return getVelaronModeFromMavlinkRoverMode(custom_mode, autopilot);
        default:
            break;
    }
    // Of the named types only SUBMARINE (12) gets here. Types 0 to 6 not handled above,
    // VEHICLE_TYPE_UNKNOWN included, fall through and are read as copter modes.
    if (vehicle_type >= 7) {
        return getVelaronModeFromMavlinkSubMode(custom_mode, autopilot);
    }
    return getVelaronModeFromMavlinkCopterMode(custom_mode, autopilot);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromMavlinkCopterMode(uint32_t custom_mode,
                                                            uint8_t autopilot) {
    // PX4 is the only id singled out, here and in the plane, rover and sub variants; any other
    // autopilot id is read with the ArduPilot numbering.
    if (autopilot == MAV_AUTOPILOT_PX4_VALUE) {
        return getVelaronModeFromPX4CopterMode(custom_mode);
    }
    return getVelaronModeFromArdupilotCopterMode(custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromMavlinkPlaneMode(uint32_t custom_mode,
                                                           uint8_t autopilot) {
    if (autopilot == MAV_AUTOPILOT_PX4_VALUE) {
        return getVelaronModeFromPX4PlaneMode(custom_mode);
    }
    return getVelaronModeFromArdupilotPlaneMode(custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromMavlinkRoverMode(uint32_t custom_mode,
                                                           uint8_t autopilot) {
    if (autopilot == MAV_AUTOPILOT_PX4_VALUE) {
        return getVelaronModeFromPX4RoverMode(custom_mode);
    }
    return getVelaronModeFromArdupilotRoverMode(custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromMavlinkSubMode(uint32_t custom_mode, uint8_t autopilot) {
    if (autopilot == MAV_AUTOPILOT_PX4_VALUE) {
        return getVelaronModeFromPX4SubMode(custom_mode);
    }
    return getVelaronModeFromArdupilotSubMode(custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromArdupilotCopterMode(uint32_t custom_mode) {
    return lookup(COPTER_MODES, custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromArdupilotPlaneMode(uint32_t custom_mode) {
    return lookup(PLANE_MODES, custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromArdupilotRoverMode(uint32_t custom_mode) {
    return lookup(ROVER_MODES, custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromArdupilotSubMode(uint32_t custom_mode) {
    return lookup(SUB_MODES, custom_mode);
}

VEHICLE_MODE CFCBModes::getVelaronModeFromPX4CopterMode(uint32_t custom_mode) {
    // PX4 packs the main mode into bits 16-23 and the sub mode into bits 24-31. For example
    // 0x04040000 gives main 4 and sub 4, which is AUTO_MISSION; 0x06040000 gives main 4 and sub 6,
    // AUTO_LAND.
    const uint32_t main_mode = (custom_mode >> 16) & 0xFF;
    const uint32_t sub_mode = custom_mode >> 24;
    switch (main_mode) {
        case 1:
            return VEHICLE_MODE_PX4_MANUAL;
        case 2:
            return VEHICLE_MODE_PX4_ALT_HOLD;
        case 3:
            if (sub_mode == 0) {
                return VEHICLE_MODE_PX4_POSCTL_POSCTL;
            }
            return sub_mode == 1 ? VEHICLE_MODE_PX4_POSCTL_ORBIT : VEHICLE_MODE_UNKNOWN;
        case 4:
            return px4AutoMode(sub_mode);
        case 5:
            return VEHICLE_MODE_PX4_ACRO;
        case 6:
            return VEHICLE_MODE_PX4_OFF_BOARD;
        case 7:
            return VEHICLE_MODE_PX4_STABILIZED;
        case 8:
            return VEHICLE_MODE_PX4_RATTITUDE;
        default:
            return VEHICLE_MODE_UNKNOWN;
    }
}

VEHICLE_MODE CFCBModes::getVelaronModeFromPX4PlaneMode(uint32_t) {
    return VEHICLE_MODE_UNKNOWN;
}

VEHICLE_MODE CFCBModes::getVelaronModeFromPX4RoverMode(uint32_t) {
    return VEHICLE_MODE_UNKNOWN;
}

VEHICLE_MODE CFCBModes::getVelaronModeFromPX4SubMode(uint32_t) {
    return VEHICLE_MODE_UNKNOWN;
}

// The mode's own number tells PX4 from ArduPilot, so no autopilot id is needed. RTL for a plane
// gives 1, 11, 0; VEHICLE_MODE_PX4_AUTO_LAND gives 1, 4, 6.
void CFCBModes::getArduPilotMode(VEHICLE_MODE mode, VEHICLE_TYPE vehicle_type, int& base_mode,
                                 int& custom_mode, int& custom_sub_mode) {
    // Set before the searches, so that a mode found in neither table leaves NO_CUSTOM_MODE.
    // base_mode is filled even then, so callers have to test custom_mode.
    base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED_VALUE;
    custom_mode = NO_CUSTOM_MODE;
    custom_sub_mode = 0;

    // PX4 rows apply to any vehicle type; vehicle_type is not looked at on this path.
    for (const PX4_MODE_ROW& row : PX4_MODES) {
        if (row.mode == mode) {
            custom_mode = row.main_mode;
            custom_sub_mode = row.sub_mode;
            return;
        }
    }

    for (const ARDUPILOT_MODE_ROW& row : ARDUPILOT_MODES) {
        if (row.mode != mode) {
            continue;
        }
        switch (vehicle_type) {
            case VEHICLE_TYPE_TRI:
            case VEHICLE_TYPE_QUAD:
            case VEHICLE_TYPE_HELI:
                custom_mode = row.copter;
                break;
            case VEHICLE_TYPE_PLANE:
                custom_mode = row.plane;
                break;
            case VEHICLE_TYPE_ROVER:
            case VEHICLE_TYPE_BOAT:
                custom_mode = row.rover;
                break;
            case VEHICLE_TYPE_SUBMARINE:
                custom_mode = row.sub;
                break;
            // An unknown vehicle type keeps NO_CUSTOM_MODE, although getVelaronMode reads such a
            // vehicle's modes as a copter's: its mode can be shown but not commanded.
            default:
                break;
        }
        return;
    }
}

// Stick-flown modes are listed by name, so a mode added to the enum counts as self-flying until it
// is entered here.
bool CFCBModes::isStickDriven(VEHICLE_MODE mode) {
    switch (mode) {
        case VEHICLE_MODE_STABILIZE:
        case VEHICLE_MODE_ALT_HOLD:
        case VEHICLE_MODE_MANUAL:
        case VEHICLE_MODE_GUIDED:
        case VEHICLE_MODE_LOITER:
        case VEHICLE_MODE_POSITION_HOLD:
        case VEHICLE_MODE_FBWA:
        case VEHICLE_MODE_CRUISE:
        case VEHICLE_MODE_FBWB:
        case VEHICLE_MODE_QHOVER:
        case VEHICLE_MODE_QLOITER:
        case VEHICLE_MODE_QSTABILIZE:
        case VEHICLE_MODE_ACRO:
        case VEHICLE_MODE_PX4_MANUAL:
        case VEHICLE_MODE_PX4_ALT_HOLD:
        case VEHICLE_MODE_PX4_ACRO:
        case VEHICLE_MODE_PX4_STABILIZED:
        case VEHICLE_MODE_PX4_RATTITUDE:
        case VEHICLE_MODE_PX4_POSCTL_POSCTL:
            return true;
        default:
            return false;
    }
}

}  // namespace kovra::fcb
