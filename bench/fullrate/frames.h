#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <vector>

namespace fullrate_bench {

constexpr uint8_t kStationSystem = 250;
constexpr uint8_t kStationComponent = 190;

// The frames the bench makes: the autopilot's answers, heartbeats and the station's commands.
std::vector<uint8_t> frameBytes(const mavlink_message_t& message);
// Frames as the autopilot's stack would pack them, MAVLink 1 as in the capture.
std::vector<uint8_t> autopilotAnswer(uint8_t sequence);
std::vector<uint8_t> heartbeat(uint8_t system, uint8_t component, uint8_t sequence,
                               uint32_t custom_mode);
std::vector<uint8_t> stationCommand(uint8_t sequence);

}  // namespace fullrate_bench
