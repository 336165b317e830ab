/*
 * Judges a received MAVLink frame by its signature. admit() is the entry: it asks verdict(), which
 * sends signed frames to the signing streams and refuses unsigned ones other than permitted radio
 * reports, then counts and reports refusals. Checks built on the same CSigningStreams share one
 * replay record, while each keeps its own drop count and report text.
 */
#include "signing/fcb_proxy_signing.h"

#include "colors.h"
#include "logging.h"

#include <iostream>
#include <utility>

namespace kovra::fcb {

CProxySigningCheck::CProxySigningCheck(const mavlinksdk::SIGNING_KEY& key, uint64_t first_timestamp)
    : CProxySigningCheck(std::make_shared<CSigningStreams>(key, first_timestamp)) {}

CProxySigningCheck::CProxySigningCheck(std::shared_ptr<CSigningStreams> streams)
    : m_streams(std::move(streams)) {}

void CProxySigningCheck::setOrigin(std::string prefix, std::string origin) {
    m_prefix = std::move(prefix);
    m_origin = std::move(origin);
}

SIGNING_VERDICT CProxySigningCheck::verdict(const mavlink_message_t& frame, bool radio_may_pass) {
    if (frame.incompat_flags & MAVLINK_IFLAG_SIGNED) {
        // The signed flag settles the path: a RADIO_STATUS frame with a bad signature is refused
        // even when radio_may_pass is true.
        return m_streams->verify(frame) ? SIGNING_VERDICT::SIGNED : SIGNING_VERDICT::REFUSED;
    }
    // Only radios' own reports may come unsigned, as autopilots take them: a forged ground
    // station heartbeat would hold off an autopilot's ground-station failsafe.
    const bool radio =
        frame.msgid == MAVLINK_MSG_ID_RADIO_STATUS || frame.msgid == MAVLINK_MSG_ID_RADIO;
    return radio && radio_may_pass ? SIGNING_VERDICT::UNSIGNED_RADIO : SIGNING_VERDICT::REFUSED;
}

SIGNING_VERDICT CProxySigningCheck::admit(const mavlink_message_t& frame, bool radio_may_pass) {
    const SIGNING_VERDICT result = verdict(frame, radio_may_pass);
    if (result != SIGNING_VERDICT::REFUSED) {
        return result;
    }
    // Counted before the throttle is asked, so a printed line gives the total so far, including
    // drops that had no line.
    const uint64_t dropped = ++m_dropped;
    if (m_report.allow()) {
        std::cout << COLOR_YELLOW << m_prefix << dropped << " frames from " << m_origin
                  << " dropped: unsigned or not verifiable" << COLOR_RESET << std::endl;
        LOG_WARNING << m_prefix << dropped << " frames from " << m_origin
                    << " dropped: unsigned or not verifiable";
    }
    return result;
}

}  // namespace kovra::fcb
