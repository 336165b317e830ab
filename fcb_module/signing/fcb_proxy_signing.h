#pragma once

#include "report_throttle.h"
#include "signing/fcb_signing_streams.h"

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kovra::fcb {

// What a signing check made of a frame.
enum class SIGNING_VERDICT {
    REFUSED,
    // Signed with the module's key and not replayed: the frame speaks for its sender.
    SIGNED,
    // A radio's own report, which may come unsigned: it passes, but proves nothing of its sender.
    UNSIGNED_RADIO,
};

// "udp_proxy_require_signing": a frame from the cloud relay reaches the autopilot only when it
// is signed with this module's key and not replayed (RADIO_STATUS and RADIO may come unsigned).
// Whoever controls the relay cannot command the vehicle. The local endpoints that require
// signing check their stations' frames the same way.
class CProxySigningCheck {
public:
    // A check of its own, sharing its record of signing streams with no other.
    CProxySigningCheck(const mavlinksdk::SIGNING_KEY& key, uint64_t first_timestamp);
    explicit CProxySigningCheck(std::shared_ptr<CSigningStreams> streams);
    CProxySigningCheck(const CProxySigningCheck&) = delete;
    CProxySigningCheck& operator=(const CProxySigningCheck&) = delete;

    // One thread per check. An unsigned radio report passes only where `radio_may_pass` (from a
    // sender a signed frame has admitted before). A refused frame is counted and reported on the
    // console and in the log, one line a minute at most.
    SIGNING_VERDICT admit(const mavlink_message_t& frame, bool radio_may_pass = true);
    uint64_t dropped() const { return m_dropped; }
    // Where the frames come from, as the report line names it: `prefix` starts the line and
    // `origin` says whose frames were dropped.
    void setOrigin(std::string prefix, std::string origin);

private:
    SIGNING_VERDICT verdict(const mavlink_message_t& frame, bool radio_may_pass);

    const std::shared_ptr<CSigningStreams> m_streams;
    std::atomic<uint64_t> m_dropped{0};
    std::string m_prefix = "UdpProxy: ";
    std::string m_origin = "the relay";
    CReportThrottle m_report;
};

}  // namespace kovra::fcb
