/*
 * Works out a frame's whole length from its first bytes, MAVLink 2 signature included.
 */
#include "framer.h"

namespace fullrate_bench {

std::size_t CFramer::frameLength(const uint8_t* start) {
    return start[0] == MAVLINK_STX_MAVLINK1 ? start[1] + 8u
                                            : start[1] + 12u + ((start[2] & 1) ? 13u : 0u);
}

}  // namespace fullrate_bench
