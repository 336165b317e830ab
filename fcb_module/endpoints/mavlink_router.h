#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <map>
#include <vector>

namespace kovra::fcb {

// Which local stations a station's frame goes to, as MAVLink routers decide: a frame without a
// target system, or addressed to system 0, goes to every other station; one addressed to a
// system goes to the stations where that system was last heard (where that component was, when
// the frame names one that has been heard). A frame never goes back where it came from.
class CMavlinkRouter {
public:
    using STATION_ID = uint32_t;

    // The frame's target system and component; -1 for a message that has no such field.
    static void targetOf(const mavlink_message_t& frame, int& system, int& component);

    // The frame's sender is now reached through `station`.
    void learn(STATION_ID station, const mavlink_message_t& frame);
    // Those of `stations` that get the frame from `source`, each once.
    std::vector<STATION_ID> destinations(STATION_ID source, const mavlink_message_t& frame,
                                         const std::vector<STATION_ID>& stations) const;
    // The station has gone: nothing is routed through it any more.
    void forget(STATION_ID station);

private:
    static uint16_t address(int system, int component) {
        return static_cast<uint16_t>((system << 8) | component);
    }

    // System and component (system << 8 | component) → the station where last heard.
    std::map<uint16_t, STATION_ID> m_routes;
};

}  // namespace kovra::fcb
