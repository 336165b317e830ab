// The controller's scheduler thread: the 10 ms ticks with periodic telemetry, fence checks and
// the block-channel check. Apart because it owns the timing of everything periodic.
#include "fcb_main.h"
#include "fcb_main_shared.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"

#include "fcb_geo_fence_manager.h"
#include "signing/fcb_signing.h"
#include "vehicle_state/vehicle_state_file.h"

#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kovra::fcb {

using namespace detail;

namespace {

// Sensor orientation of a downward rangefinder (MAV_SENSOR_ROTATION_PITCH_270).
constexpr int kDownwardOrientation = 25;
constexpr uint8_t kCameraComponent = 100;
// A receiver channel above this value locks the ground stations out.
constexpr uint16_t kBlockThreshold = 1800;

}  // namespace

// The try block sits inside the loop, so an exception costs the rest of one tick and not the
// thread. The wait comes on top of the tick's own work, which makes the real period somewhat
// longer than 10 ms.
void CFCBMain::loopScheduler() {
    while (!m_exit_thread) {
        try {
            wait_time_nsec(0, 10000000);
            // Incremented first, so counting from 0 the first tick is 1 and no group runs right at
            // the start.
            runScheduledTick(++m_tick_counter);
        } catch (const std::exception& e) {
            LOG_ERROR << "scheduler: " << e.what();
        } catch (...) {
            LOG_ERROR << "scheduler: unknown exception";
        }
    }
}

// The divisors make groups of about 100 ms, 300 ms, 500 ms, 1 s, 5 s and 10 s. Groups can fall
// together: tick 300 runs the first four in this order. An exception in one group skips the later
// ones for that tick, and they wait for their next multiple.
void CFCBMain::runScheduledTick(uint64_t tick) {
    const mavlinksdk::CVehicle& vehicle = mavlinksdk::CVehicle::getInstance();
    if (tick % 10 == 0) {
        mavlinksdk::CMavlinkWayPointManager::getInstance().checkClearAnswer(get_monotonic_usec());
    }
    if (tick % 30 == 0) {
        // Checked before remoteControlSignal, so that once the cloud link counts as lost the same
        // tick does not send the old overrides again.
        checkCloudLinkFailsafe();
        remoteControlSignal();
        m_facade->sendLocationInfo();
    }
    if (tick % 50 == 0) {
        m_facade->sendNavInfo(kGCS);
        updateGeoFenceHitStatus();
        m_facade->sendGPSInfo(kGCS);
        checkBlockedStatus();
        heartbeatCamera();
        if (vehicle.hasLidarAltitude()) {
            m_facade->sendDistanceSensorInfo(kGCS,
                                             vehicle.getMsgDistanceSensor(kDownwardOrientation));
        }
    }
    if (tick % 100 == 0) {
        // Without the autopilot's heartbeats its armed state is no longer known.
        if (!vehicle.isFCBConnected()) {
            CVehicleStateFile::getInstance().forget();
        }
        m_facade->sendWindInfo(kGCS);
        m_facade->sendTerrainReport(kGCS);
        // Re-reads the configuration about once a second, so changed channel limits and a changed
        // block channel take effect without a restart.
        initVehicleChannelLimits(false);
        CFCBSigning::getInstance().keepTimestampAhead();
    }
    if (tick % 500 == 0) {
        m_facade->sendEKFInfo(kGCS);
        m_facade->sendVibrationInfo(kGCS);
        m_facade->sendPowerInfo(kGCS);
        const bool connected = vehicle.isFCBConnected();
        // Sends the identity early when the connection has changed, instead of waiting for the 10
        // s group. Only the states seen at these checks are compared, so a short break between two
        // of them goes unnoticed.
        if (connected != m_last_fcb_connected) {
            m_last_fcb_connected = connected;
            m_facade->sendID(kDefaultTarget);
        }
        mavlink_mission_current_t current{};
        current.seq = mavlinksdk::CMavlinkWayPointManager::getInstance().getMissionCurrent();
        m_facade->sendMissionCurrent(kDefaultTarget, current);
    }
    if (tick % 1000 == 0) {
        m_facade->sendID(kDefaultTarget);
        m_facade->sendDistanceSensorInfo(kGCS);
    }
}

void CFCBMain::checkBlockedStatus() {
    const int16_t block_channel = m_rc_block_channel;
    if (block_channel == -1) {
        return;
    }
    const uint16_t value =
        rcChannelValue(mavlinksdk::CVehicle::getInstance().getMsgRCChannels(), block_channel);
    bool read_only = false;
    // Read-only mode wins over the receiver: a low channel cannot unlock the ground stations while
    // it is set. The early return also keeps the channel comparison below from clearing the flag.
    if (configurationFlag("read_only_mode", read_only) && read_only) {
        m_gcs_blocked = true;
        return;
    }
    // Strictly above the threshold: 1800 leaves the ground stations in control, 1801 blocks them.
    const bool blocked = value > kBlockThreshold;
    // Only a change goes further; otherwise the release and the messages would be repeated on
    // every check.
    if (blocked == m_gcs_blocked) {
        return;
    }
    // Set before the release, so that OnMessageReceived already turns relay datagrams away while
    // the overrides are being dropped.
    m_gcs_blocked = blocked;
    std::string text = "GCS is in Control.";
    if (blocked) {
        // Blocking new frames would not end overrides already in force, so these are released too.
        releaseRemoteControl();
        text = "GCS is Blocked.";
    }
    m_facade->sendID(kDefaultTarget);
    m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_WARNING, text);
}

void CFCBMain::heartbeatCamera() {
    mavlinksdk::CMavlinkCommand::getInstance().sendHeartBeatOfComponent(kCameraComponent);
}

// -1 means no change. Other levels are limited to 0 to 3, so 7 becomes 3 and -2 becomes 0.
void CFCBMain::setStreamingLevel(const std::string& /*target*/, int level) {
    if (level == -1) {
        return;
    }
    m_traffic_optimizer->setLevel(std::clamp(level, 0, 3));
}

void CFCBMain::updateGeoFenceHitStatus() {
    const mavlink_global_position_int_t position =
        mavlinksdk::CVehicle::getInstance().getMsgGlobalPositionInt();
    // Latitude and longitude arrive as integers in units of 1e-7 degrees: 473977420 becomes
    // 47.397742.
    const std::vector<geofence::GEO_FENCE_HIT> hits =
        geofence::CGeoFenceManager::getInstance().evaluateFences(
            position.lat * 1e-7, position.lon * 1e-7, static_cast<double>(position.alt));
    for (const geofence::GEO_FENCE_HIT& hit : hits) {
        if (hit.in_zone) {
            // Being inside means opposite things: a violation for a fence to stay out of, only a
            // notice for the other kind. Nothing remembers earlier hits, so the message and the
            // mode command are repeated on each check while the vehicle stays inside.
            if (hit.keep_outside) {
                m_facade->sendErrorMessage(kGCS, 0, 100, MAV_SEVERITY_ERROR,
                                           "violate fence " + hit.name);
                takeActionOnFenceViolation(hit.action);
            } else {
                m_facade->sendErrorMessage(kGCS, 0, 100, MAV_SEVERITY_NOTICE,
                                           "safe fence " + hit.name);
            }
        }
        m_facade->sendGeoFenceHit(kDefaultTarget, hit.name, hit.distance, hit.in_zone,
                                  hit.keep_outside);
    }
}

// The action is a plain number from the fence, so only the listed modes are accepted. Any other
// value changes nothing, and the violation is then merely reported by updateGeoFenceHitStatus.
void CFCBMain::takeActionOnFenceViolation(int32_t action) {
    switch (action) {
        case VEHICLE_MODE_RTL:
        case VEHICLE_MODE_LOITER:
        case VEHICLE_MODE_LAND:
        case VEHICLE_MODE_BRAKE:
        case VEHICLE_MODE_SMART_RTL:
            break;
        default:
            return;
    }
    int base_mode = 0;
    int custom_mode = 0;
    int custom_sub_mode = 0;
    CFCBModes::getArduPilotMode(static_cast<VEHICLE_MODE>(action),
                                static_cast<VEHICLE_TYPE>(m_vehicle_type.load()), base_mode,
                                custom_mode, custom_sub_mode);
    // The vehicle type has no counterpart for the wanted mode, so the autopilot is left in its
    // current one.
    if (custom_mode == NO_CUSTOM_MODE) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().doSetMode(base_mode, custom_mode, custom_sub_mode);
}

}  // namespace kovra::fcb
