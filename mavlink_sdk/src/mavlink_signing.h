#pragma once

#include <ardupilotmega/mavlink.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "report_throttle.h"

namespace mavlinksdk {

using SIGNING_KEY = std::array<uint8_t, 32>;

// MAVLink 2 signing of the autopilot link: this module's frames go out signed with one key and
// link id, and the autopilot's signed frames are checked. Outgoing timestamps never go back: each
// is above the last one, the clock and every timestamp heard.
class CMavlinkSigning {
public:
    // Frames dropped by accept(), by reason.
    struct DROPS {
        uint64_t bad_signature = 0;
        uint64_t replayed = 0;  // a stream's timestamp not moving forward, or a stale new stream
        uint64_t unsigned_refused = 0;
    };

    // first_timestamp: the lowest timestamp this run may use (10 us units since 2015).
    CMavlinkSigning(const SIGNING_KEY& key, uint8_t link_id, bool require_signed,
                    uint64_t first_timestamp);
    CMavlinkSigning(const CMavlinkSigning&) = delete;
    CMavlinkSigning& operator=(const CMavlinkSigning&) = delete;

    // Signs an unsigned MAVLink 2 frame in place, keeping its sequence number; a frame that is
    // already signed, a MAVLink 1 frame and an id the dialect does not know stay as they are.
    // The caller sends the frame before the next call, so frames leave in timestamp order.
    void sign(mavlink_message_t& message);
    // Reading thread only: true when a frame from the autopilot may be used. Frames with a bad
    // or replayed signature are dropped, and unsigned ones when signatures are required (except
    // RADIO_STATUS, which radios on the line send and cannot sign).
    bool accept(const mavlink_message_t& message);

    // The lowest timestamp the next signature may take.
    uint64_t nextTimestamp() const { return m_next_timestamp; }
    DROPS drops() const;
    uint8_t linkId() const { return m_link_id; }
    bool requireSigned() const { return m_require_signed; }

    // The wall clock in signature timestamp units: 10 us since 1 January 2015 UTC.
    static uint64_t clockTimestamp();

private:
    void dropped(std::atomic<uint64_t>& counter);

    const uint8_t m_link_id;
    const bool m_require_signed;
    // Guards m_outgoing: the timestamp of the next signature.
    std::mutex m_outgoing_lock;
    mavlink_signing_t m_outgoing{};
    // The reading thread's own: the check raises its timestamp to every good one heard.
    mavlink_signing_t m_incoming{};
    mavlink_signing_streams_t m_streams{};
    std::atomic<uint64_t> m_next_timestamp;
    std::atomic<uint64_t> m_heard_timestamp{0};
    std::atomic<uint64_t> m_bad_signature{0};
    std::atomic<uint64_t> m_replayed{0};
    std::atomic<uint64_t> m_unsigned_refused{0};
    // The drop reports; reading thread only.
    kovra::CReportThrottle m_report;
};

}  // namespace mavlinksdk
