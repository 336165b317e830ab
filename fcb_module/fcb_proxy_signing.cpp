#include "fcb_proxy_signing.h"

#include "colors.h"
#include "logging.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <utility>

namespace kovra::fcb {

CProxySigningCheck::CProxySigningCheck(const mavlinksdk::SIGNING_KEY& key,
                                       uint64_t first_timestamp) {
    m_signing.timestamp = first_timestamp;
    std::memcpy(m_signing.secret_key, key.data(), key.size());
}

void CProxySigningCheck::setOrigin(std::string prefix, std::string origin) {
    m_prefix = std::move(prefix);
    m_origin = std::move(origin);
}

bool CProxySigningCheck::verified(const mavlink_message_t& frame) {
    // Only radios' own reports may come unsigned, as autopilots take them: a forged ground
    // station heartbeat would hold off an autopilot's ground-station failsafe.
    if (!(frame.incompat_flags & MAVLINK_IFLAG_SIGNED)) {
        return frame.msgid == MAVLINK_MSG_ID_RADIO_STATUS || frame.msgid == MAVLINK_MSG_ID_RADIO;
    }
    // A ground station's new stream may start at most a minute behind the clock, and behind
    // the first timestamp.
    m_signing.timestamp =
        std::max(m_signing.timestamp, mavlinksdk::CMavlinkSigning::clockTimestamp());
    return mavlink_signature_check(&m_signing, &m_streams, &frame);
}

bool CProxySigningCheck::admit(const mavlink_message_t& frame) {
    if (verified(frame)) {
        return true;
    }
    const uint64_t dropped = ++m_dropped;
    if (m_report.allow()) {
        std::cout << COLOR_YELLOW << m_prefix << dropped << " frames from " << m_origin
                  << " dropped: unsigned or not verifiable" << COLOR_RESET << std::endl;
        LOG_WARNING << m_prefix << dropped << " frames from " << m_origin
                    << " dropped: unsigned or not verifiable";
    }
    return false;
}

}  // namespace kovra::fcb
