// Constants and small readers shared by the controller's source files.
#pragma once

#include "messages.h"

#include "mavlink_helper.h"

#include <cstdint>
#include <string>

namespace kovra::fcb::detail {

inline constexpr const char* kGCS = messages::TARGET_GCS;
// Lets the facade address a report in its default way (the group).
inline const std::string kDefaultTarget;

// Link status values of the communicator's ID record.
enum SOCKET_STATUS {
    SOCKET_STATUS_IDLE = 1,
    SOCKET_STATUS_CONNECTING = 2,
    SOCKET_STATUS_DISCONNECTING = 3,
    SOCKET_STATUS_DISCONNECTED = 4,
    SOCKET_STATUS_REGISTERED = 6,
    SOCKET_STATUS_UNREGISTERED = 7,
    SOCKET_STATUS_ERROR = 8,
};

inline uint16_t rcChannelValue(const mavlink_rc_channels_t& rc, int channel) {
    const uint16_t values[18] = {
        rc.chan1_raw,  rc.chan2_raw,  rc.chan3_raw,  rc.chan4_raw,  rc.chan5_raw,  rc.chan6_raw,
        rc.chan7_raw,  rc.chan8_raw,  rc.chan9_raw,  rc.chan10_raw, rc.chan11_raw, rc.chan12_raw,
        rc.chan13_raw, rc.chan14_raw, rc.chan15_raw, rc.chan16_raw, rc.chan17_raw, rc.chan18_raw};
    if (channel < 1 || channel > 18) {
        return 0;
    }
    return values[channel - 1];
}

}  // namespace kovra::fcb::detail
