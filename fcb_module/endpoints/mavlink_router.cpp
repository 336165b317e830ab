/*
 * Chooses which stations get a station's frame, from the routes learned so far. learn() notes the
 * station behind which a sender was last heard, destinations() reads the frame's target through
 * targetOf() and looks it up, and forget() drops the routes of a station that has gone. A target
 * system that was never heard yields an empty result, not every station.
 */
#include "endpoints/mavlink_router.h"

#include <algorithm>

namespace kovra::fcb {

void CMavlinkRouter::targetOf(const mavlink_message_t& frame, int& system, int& component) {
    system = -1;
    component = -1;
    // An unknown message id leaves both at -1, so destinations() picks every other station for it.
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(frame.msgid);
    if (entry == nullptr) {
        return;
    }
    // MAVLink 2 drops trailing zero bytes of the payload, so a field past the end reads 0.
    const auto* payload = reinterpret_cast<const uint8_t*>(_MAV_PAYLOAD(&frame));
    const auto field = [&](uint8_t offset) { return offset < frame.len ? payload[offset] : 0; };
    if (entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM) {
        system = field(entry->target_system_ofs);
    }
    if (entry->flags & MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT) {
        component = field(entry->target_component_ofs);
    }
}

void CMavlinkRouter::learn(STATION_ID station, const mavlink_message_t& frame) {
    m_routes[address(frame.sysid, frame.compid)] = station;
}

std::vector<CMavlinkRouter::STATION_ID> CMavlinkRouter::destinations(
    STATION_ID source, const mavlink_message_t& frame,
    const std::vector<STATION_ID>& stations) const {
    int system = 0;
    int component = 0;
    targetOf(frame, system, component);
    std::vector<STATION_ID> found;
    if (system <= 0) {
        std::copy_if(stations.begin(), stations.end(), std::back_inserter(found),
                     [source](STATION_ID station) { return station != source; });
        return found;
    }
    if (component > 0) {
        // With 255/190 heard at station 3 and 255/191 at station 4, a frame to 255/190 goes to 3
        // alone, while one to 255/1 has no exact route and goes to both.
        const auto exact = m_routes.find(address(system, component));
        if (exact != m_routes.end()) {
            found.push_back(exact->second);
        }
    }
    if (found.empty()) {
        // Any component of the system: the components of one vehicle share its link.
        for (auto route = m_routes.lower_bound(address(system, 0));
             route != m_routes.end() && (route->first >> 8) == system; ++route) {
            found.push_back(route->second);
        }
    }
    // unique() removes only equal neighbours, so the ids are sorted first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // The source is taken out after the choice above, so an exact route back to it yields nothing
    // rather than the system's other stations.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](STATION_ID station) {
                                   return station == source ||
                                          std::find(stations.begin(), stations.end(), station) ==
                                              stations.end();
                               }),
                found.end());
    return found;
}

void CMavlinkRouter::forget(STATION_ID station) {
    for (auto route = m_routes.begin(); route != m_routes.end();) {
        // erase() returns the next route, as an erased iterator cannot be advanced.
        route = route->second == station ? m_routes.erase(route) : std::next(route);
    }
}

}  // namespace kovra::fcb
