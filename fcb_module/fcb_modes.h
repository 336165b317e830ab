#pragma once

// Translation between the cloud's vehicle and flight-mode numbering and MAVLink's
// (MAV_TYPE, ArduPilot custom modes, PX4 main/sub modes, MAV_CMD_DO_SET_MODE arguments).

#include <cstdint>

namespace kovra::fcb {

// Values from 7 upwards are read with the submarine table by getVelaronMode, so a new type in that
// range needs its own case there.
enum VEHICLE_TYPE : int16_t {
    VEHICLE_TYPE_UNKNOWN = 0,
    VEHICLE_TYPE_TRI = 1,
    VEHICLE_TYPE_QUAD = 2,
    VEHICLE_TYPE_PLANE = 3,
    VEHICLE_TYPE_ROVER = 4,
    VEHICLE_TYPE_HELI = 5,
    VEHICLE_TYPE_BOAT = 6,
    VEHICLE_TYPE_SUBMARINE = 12,
};

// The fixed underlying type allows a cast from any number that fits 16 bits, so a value without a
// name can occur and must be handled by the lookups.
enum VEHICLE_MODE : int16_t {
    VEHICLE_MODE_RTL = 2,
    VEHICLE_MODE_FOLLOW_ME = 3,
    VEHICLE_MODE_AUTO = 5,
    VEHICLE_MODE_STABILIZE = 6,
    VEHICLE_MODE_ALT_HOLD = 7,
    VEHICLE_MODE_MANUAL = 8,
    VEHICLE_MODE_GUIDED = 9,
    VEHICLE_MODE_LOITER = 10,
    VEHICLE_MODE_POSITION_HOLD = 11,
    VEHICLE_MODE_LAND = 12,
    VEHICLE_MODE_CIRCLE = 13,
    VEHICLE_MODE_FBWA = 14,
    VEHICLE_MODE_CRUISE = 15,
    VEHICLE_MODE_FBWB = 16,
    VEHICLE_MODE_BRAKE = 17,
    VEHICLE_MODE_SMART_RTL = 21,
    VEHICLE_MODE_TAKEOFF = 22,
    VEHICLE_MODE_QHOVER = 23,
    VEHICLE_MODE_QLOITER = 24,
    VEHICLE_MODE_QSTABILIZE = 25,
    VEHICLE_MODE_QLAND = 26,
    VEHICLE_MODE_QRTL = 27,
    VEHICLE_MODE_ACRO = 28,
    VEHICLE_MODE_INITIALIZING = 99,
    VEHICLE_MODE_SURFACE = 101,

    // PX4 modes take 200 to 215, apart from the ArduPilot ones, so the value alone tells
    // getArduPilotMode which table applies.
    VEHICLE_MODE_PX4_MANUAL = 200,
    VEHICLE_MODE_PX4_ALT_HOLD = 201,
    VEHICLE_MODE_PX4_AUTO_TAKEOFF = 202,
    VEHICLE_MODE_PX4_AUTO_MISSION = 203,
    VEHICLE_MODE_PX4_AUTO_HOLD = 204,
    VEHICLE_MODE_PX4_AUTO_RETURN = 205,
    VEHICLE_MODE_PX4_AUTO_LAND = 206,
    VEHICLE_MODE_PX4_AUTO_FOLLOW_ME = 207,
    VEHICLE_MODE_PX4_AUTO_PRECLAND = 208,
    VEHICLE_MODE_PX4_AUTO_VTOL_TAKEOFF = 209,
    VEHICLE_MODE_PX4_ACRO = 210,
    VEHICLE_MODE_PX4_STABILIZED = 211,
    VEHICLE_MODE_PX4_OFF_BOARD = 212,
    VEHICLE_MODE_PX4_RATTITUDE = 213,
    VEHICLE_MODE_PX4_POSCTL_POSCTL = 214,
    VEHICLE_MODE_PX4_POSCTL_ORBIT = 215,

    // Returned when a reported mode is not recognised. It has no row in the command tables, so
    // requesting it yields NO_CUSTOM_MODE.
    VEHICLE_MODE_UNKNOWN = 999,
};

// Custom mode given to MAV_CMD_DO_SET_MODE when a mode has no counterpart: send nothing.
inline constexpr int NO_CUSTOM_MODE = 9999;

class CFCBModes {
public:
    // Numbers below 1 or above 25 give VEHICLE_TYPE_UNKNOWN, as do listed types without a family.
    static VEHICLE_TYPE getVelaronVehicleType(int mav_type);

    // Entry point for reported modes; it picks one of the per-family functions below from
    // vehicle_type and passes autopilot on.
    static VEHICLE_MODE getVelaronMode(uint32_t custom_mode, VEHICLE_TYPE vehicle_type,
                                       uint8_t autopilot);

    static VEHICLE_MODE getVelaronModeFromMavlinkCopterMode(uint32_t custom_mode,
                                                            uint8_t autopilot);
    static VEHICLE_MODE getVelaronModeFromMavlinkPlaneMode(uint32_t custom_mode, uint8_t autopilot);
    static VEHICLE_MODE getVelaronModeFromMavlinkRoverMode(uint32_t custom_mode, uint8_t autopilot);
    static VEHICLE_MODE getVelaronModeFromMavlinkSubMode(uint32_t custom_mode, uint8_t autopilot);

    // These four take the number as a plain table index and do not check the firmware, so the
    // caller must already know that it is not PX4. Numbers beyond the table give
    // VEHICLE_MODE_UNKNOWN.
    static VEHICLE_MODE getVelaronModeFromArdupilotCopterMode(uint32_t custom_mode);
    static VEHICLE_MODE getVelaronModeFromArdupilotPlaneMode(uint32_t custom_mode);
    static VEHICLE_MODE getVelaronModeFromArdupilotRoverMode(uint32_t custom_mode);
    static VEHICLE_MODE getVelaronModeFromArdupilotSubMode(uint32_t custom_mode);

    // Expects the whole packed 32-bit value, not a main mode already extracted from it: a bare 4
    // has main mode 0 and gives VEHICLE_MODE_UNKNOWN.
    static VEHICLE_MODE getVelaronModeFromPX4CopterMode(uint32_t custom_mode);
    static VEHICLE_MODE getVelaronModeFromPX4PlaneMode(uint32_t custom_mode);
    static VEHICLE_MODE getVelaronModeFromPX4RoverMode(uint32_t custom_mode);
    static VEHICLE_MODE getVelaronModeFromPX4SubMode(uint32_t custom_mode);

    // Fills the three MAV_CMD_DO_SET_MODE arguments; custom_mode is NO_CUSTOM_MODE when the
    // mode does not exist for that vehicle type.
    static void getArduPilotMode(VEHICLE_MODE mode, VEHICLE_TYPE vehicle_type, int& base_mode,
                                 int& custom_mode, int& custom_sub_mode);

    // The pilot's or the ground station's sticks fly the vehicle in this mode (GUIDED too, for
    // the guided sticks); in every other mode it flies by itself: a mission, a return, a
    // landing, a hold, or a mode not known here.
    static bool isStickDriven(VEHICLE_MODE mode);
};

}  // namespace kovra::fcb
