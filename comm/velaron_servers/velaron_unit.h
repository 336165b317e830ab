#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

namespace kovra {

// Initial permissions of this unit: the module registry writes a letter per module feature.
inline constexpr const char* UNIT_PERMISSIONS_NONE = "XXXXXXXXXXXX";
// Mode code of this unit until the flight-control module reports its own.
inline constexpr int32_t UNIT_MODE_CODE_DEFAULT = 2;

// The description of one unit, as announced in its ID message.
struct VELARON_UNIT_INFO {
    bool is_me = false;
    bool is_gcs = false;                          // "GS"
    bool is_sd = false;                           // "SD"
    bool is_x = false;                            // "x"
    bool is_y = false;                            // "y"
    bool is_flight_controller_connected = false;  // "FI"
    bool is_gcs_blocked = false;                  // "B"
    bool is_armed = false;                        // "AR"
    bool is_flying = false;                       // "FL"
    uint8_t autopilot = 0;                        // "AP", MAV_AUTOPILOT
    int32_t rc_sub_action = 0;                    // "C"
    bool unit_flag_b = false;                     // "b"
    int32_t vr = 0;                               // "VR"
    int32_t vehicle_type = 0;                     // "VT"
    int32_t flight_mode = 0;                      // "FM"
    int32_t mode_code = 0;                        // "GM"
    int32_t telemetry_protocol = 0;               // "TP"
    int64_t total_flight_time = 0;                // "a", milliseconds
    int64_t current_flight_time = 0;              // "z", milliseconds
    int32_t swarm_formation = 0;                  // "o"
    std::string swarm_leader;                     // "q"
    std::string permissions;                      // "p"
    std::string party_id;
    std::string unit_name;  // "UD"
    std::string group_id;
    std::string description;  // "DS"
};

// The last position a module reported for the unit.
struct VELARON_UNIT_POSITION {
    int32_t latitude = 0;                                             // degrees x 10^7
    int32_t longitude = 0;                                            // degrees x 10^7
    int32_t altitude = std::numeric_limits<int32_t>::min();           // mm above mean sea level
    int32_t relative_altitude = std::numeric_limits<int32_t>::min();  // mm above home
    uint64_t report_time = 0;         // microseconds since the Epoch
    int32_t horizontal_accuracy = 0;  // mm
    int16_t yaw = 0;                  // centidegrees
    bool is_valid = false;            // set by the first report
    bool is_new = false;              // set by each report
};

// This unit's own identity and state. It is written by the module hub and by the cloud
// session and read by every sender, so all access goes through one lock (m_lock, a leaf:
// nothing is called while it is held).
class CVelaronUnitMe {
public:
    static CVelaronUnitMe* getInstance();

    // Also used by tests for private instances.
    CVelaronUnitMe();
    CVelaronUnitMe(const CVelaronUnitMe&) = delete;
    CVelaronUnitMe& operator=(const CVelaronUnitMe&) = delete;

    VELARON_UNIT_INFO getUnitInfo() const;
    // Runs `change` on the record under the lock, so that read-modify-write steps are whole.
    void updateUnitInfo(const std::function<void(VELARON_UNIT_INFO&)>& change);

    VELARON_UNIT_POSITION getPosition() const;
    // Stores a position report received at `report_time`; marks the position valid and new.
    void setPosition(int32_t latitude, int32_t longitude, int32_t altitude,
                     int32_t relative_altitude, int32_t horizontal_accuracy, int16_t yaw,
                     uint64_t report_time);

private:
    mutable std::mutex m_lock;
    VELARON_UNIT_INFO m_unit_info;
    VELARON_UNIT_POSITION m_position;
};

}  // namespace kovra
