#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <string>

namespace mavlinksdk {

// Texts of the MAVLink result codes, as the MAV_RESULT and MAV_MISSION_RESULT descriptions give
// them.
class CMavlinkHelper {
public:
    static std::string getACKError(const int& result);
    static std::string getMissionACKResult(const int& result);

    // Feeds one byte to a parser whose state the caller owns (`buffer`, `status`); true when
    // `message` holds a complete frame with a valid checksum. A bad frame restarts the search.
    static bool parseByte(mavlink_message_t& buffer, mavlink_status_t& status, uint8_t byte,
                          mavlink_message_t& message);
};

}  // namespace mavlinksdk
