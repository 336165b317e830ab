#include "signing/fcb_signing_streams.h"

#include <algorithm>
#include <cstring>

namespace kovra::fcb {

CSigningStreams::CSigningStreams(const mavlinksdk::SIGNING_KEY& key, uint64_t first_timestamp) {
    m_signing.timestamp = first_timestamp;
    std::memcpy(m_signing.secret_key, key.data(), key.size());
}

bool CSigningStreams::verify(const mavlink_message_t& frame) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A ground station's new stream may start at most a minute behind the clock, and behind
    // the first timestamp.
    m_signing.timestamp =
        std::max(m_signing.timestamp, mavlinksdk::CMavlinkSigning::clockTimestamp());
    return mavlink_signature_check(&m_signing, &m_streams, &frame);
}

}  // namespace kovra::fcb
