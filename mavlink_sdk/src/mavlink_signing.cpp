/*
 * Signs outgoing MAVLink 2 frames and decides which received frames may be used. Each direction
 * has its own signing state with the same key and link id, and the two exchange timestamps through
 * atomics: accept() publishes what it has heard for sign(), and sign() publishes its next
 * timestamp, below which accept() does not let its own fall. Refused frames are counted by reason
 * and reported at a limited rate.
 */
#include "mavlink_signing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "colors.h"
#include "logging.h"

namespace mavlinksdk {

namespace {

// 1 January 2015 00:00:00 UTC, the origin of signature timestamps, in Unix microseconds.
constexpr uint64_t kSigningEpochMicroseconds = 1420070400ULL * 1000000ULL;
constexpr uint64_t kMicrosecondsPerUnit = 10;

mavlink_signing_t makeSigning(const SIGNING_KEY& key, uint8_t link_id, uint64_t timestamp) {
    mavlink_signing_t signing{};
    // Without this flag the library would finalise frames unsigned even though status.signing is
    // set.
    signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
    signing.link_id = link_id;
    signing.timestamp = timestamp;
    std::memcpy(signing.secret_key, key.data(), key.size());
    return signing;
}

}  // namespace

// Both directions begin at first_timestamp, and nextTimestamp() returns it until the first frame
// is signed.
CMavlinkSigning::CMavlinkSigning(const SIGNING_KEY& key, uint8_t link_id, bool require_signed,
                                 uint64_t first_timestamp)
    : m_link_id(link_id),
      m_require_signed(require_signed),
      m_outgoing(makeSigning(key, link_id, first_timestamp)),
      m_incoming(makeSigning(key, link_id, first_timestamp)),
      m_next_timestamp(first_timestamp) {}

uint64_t CMavlinkSigning::clockTimestamp() {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const uint64_t microseconds = now > 0 ? static_cast<uint64_t>(now) : 0;
    // A clock before 2015 gives 0 instead of wrapping the unsigned subtraction. One minute after
    // the origin gives 60,000,000 / 10 = 6,000,000 units.
    return microseconds > kSigningEpochMicroseconds
               ? (microseconds - kSigningEpochMicroseconds) / kMicrosecondsPerUnit
               : 0;
}

void CMavlinkSigning::sign(mavlink_message_t& message) {
    if (message.magic != MAVLINK_STX || (message.incompat_flags & MAVLINK_IFLAG_SIGNED) != 0) {
        return;
    }
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(message.msgid);
    // Without the dialect's entry there is no crc_extra, so the checksum could not be computed
    // again after the signed flag is set.
    if (entry == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_outgoing_lock);
    // Taking the largest keeps timestamps from falling when the clock is set back. With 500 kept,
    // a clock of 480 and 510 heard, the frame carries 510 and the library leaves 511 for the next
    // one.
    m_outgoing.timestamp =
        std::max({m_outgoing.timestamp, clockTimestamp(), m_heard_timestamp.load()});
    // Finalising again sets the signed flag, which the checksum covers, and signs.
    mavlink_status_t status{};
    // The status is local to this frame: it takes over the frame's sequence number, and its zero
    // flags select MAVLink 2 output.
    status.current_tx_seq = message.seq;
    status.signing = &m_outgoing;
    mavlink_finalize_message_buffer(&message, message.sysid, message.compid, &status,
                                    entry->min_msg_len, message.len, entry->crc_extra);
    m_next_timestamp = m_outgoing.timestamp;
}

bool CMavlinkSigning::accept(const mavlink_message_t& message) {
    if ((message.incompat_flags & MAVLINK_IFLAG_SIGNED) == 0) {
        if (!m_require_signed || message.msgid == MAVLINK_MSG_ID_RADIO_STATUS) {
            return true;
        }
        dropped(m_unsigned_refused);
        return false;
    }
    // A new stream may start at most a minute behind what this side uses.
    m_incoming.timestamp = std::max(m_incoming.timestamp, m_next_timestamp.load());
    if (mavlink_signature_check(&m_incoming, &m_streams, &message)) {
        // Stored only after the check has passed, so a frame with a bad signature cannot push the
        // timestamps used by sign() ahead.
        m_heard_timestamp = m_incoming.timestamp;
        return true;
    }
    // Every failed check other than a bad signature counts as replayed, a full stream table
    // included.
    dropped(m_incoming.last_status == MAVLINK_SIGNING_STATUS_BAD_SIGNATURE ? m_bad_signature
                                                                           : m_replayed);
    return false;
}

CMavlinkSigning::DROPS CMavlinkSigning::drops() const {
    // The counters are loaded one by one, so a drop between two loads may show in one figure and
    // not in another.
    DROPS drops;
    drops.bad_signature = m_bad_signature;
    drops.replayed = m_replayed;
    drops.unsigned_refused = m_unsigned_refused;
    return drops;
}

// One line a minute at most, however many frames are dropped.
void CMavlinkSigning::dropped(std::atomic<uint64_t>& counter) {
    // Counted before the throttle is asked, so frames without a line of their own still appear in
    // the next report, which gives totals since construction.
    ++counter;
    if (!m_report.allow()) {
        return;
    }
    const DROPS counts = drops();
    std::cout << COLOR_YELLOW
              << "MAVLink signing: frames from the autopilot dropped: " << counts.bad_signature
              << " bad signature, " << counts.replayed << " replayed, " << counts.unsigned_refused
              << " unsigned" << COLOR_RESET << std::endl;
    LOG_WARNING << "MAVLink signing: frames from the autopilot dropped: " << counts.bad_signature
                << " bad signature, " << counts.replayed << " replayed, " << counts.unsigned_refused
                << " unsigned";
}

}  // namespace mavlinksdk
