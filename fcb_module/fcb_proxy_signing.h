#pragma once

#include "mavlink_signing.h"
#include "report_throttle.h"

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kovra::fcb {

// "udp_proxy_require_signing": a frame from the cloud relay reaches the autopilot only when it
// is signed with this module's key and not replayed (RADIO_STATUS and RADIO may come unsigned).
// Whoever controls the relay cannot command the vehicle.
class CProxySigningCheck {
public:
    // first_timestamp: where the autopilot link's signing starts, the highest of the clock and
    // the stored timestamp, so that frames signed before a restart with the clock behind are
    // not taken for a new stream.
    CProxySigningCheck(const mavlinksdk::SIGNING_KEY& key, uint64_t first_timestamp);
    CProxySigningCheck(const CProxySigningCheck&) = delete;
    CProxySigningCheck& operator=(const CProxySigningCheck&) = delete;

    // The relay's receiver thread only. A refused frame is counted and reported on the console
    // and in the log, one line a minute at most.
    bool admit(const mavlink_message_t& frame);
    uint64_t dropped() const { return m_dropped; }
    // Where the frames come from, as the report line names it: `prefix` starts the line and
    // `origin` says whose frames were dropped.
    void setOrigin(std::string prefix, std::string origin);

private:
    bool verified(const mavlink_message_t& frame);

    mavlink_signing_t m_signing{};
    mavlink_signing_streams_t m_streams{};
    std::atomic<uint64_t> m_dropped{0};
    std::string m_prefix = "UdpProxy: ";
    std::string m_origin = "the relay";
    CReportThrottle m_report;
};

}  // namespace kovra::fcb
