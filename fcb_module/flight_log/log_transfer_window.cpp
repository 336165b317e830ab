/*
 * Limits the unconfirmed bytes of a download by the delay of its confirmations. Each chunk sent
 * leaves its end and time in a queue; a confirmation takes out the entries it covers, and the
 * newest of them gives a round trip. That sample updates the minimum of the current time span,
 * then grows or halves the window.
 */
#include "flight_log/log_transfer_window.h"

#include <algorithm>

namespace kovra::fcb {

CLogTransferWindow::CLogTransferWindow(uint64_t chunk_bytes)
    : m_chunk(chunk_bytes), m_window(kFirstChunks * chunk_bytes) {}

bool CLogTransferWindow::allows(uint64_t in_flight) const {
    return in_flight == 0 || in_flight + m_chunk <= m_window;
}

void CLogTransferWindow::sent(uint64_t end, int64_t now_usec) {
    m_sent.push_back({end, now_usec});
    // A receiver that confirms nothing must not make the record grow.
    while (m_sent.size() > kMaxChunks + 1) {
        m_sent.pop_front();
    }
}

void CLogTransferWindow::confirmed(uint64_t offset, int64_t now_usec) {
    // Confirmations are cumulative, so a repeated or late one brings nothing new and must not
    // yield a sample.
    if (offset <= m_confirmed) {
        return;
    }
    const uint64_t acked = offset - m_confirmed;
    m_confirmed = offset;
    int64_t sent_at = -1;
    while (!m_sent.empty() && m_sent.front().end <= offset) {
        sent_at = m_sent.front().time;
        m_sent.pop_front();
    }
    if (sent_at >= 0) {
        sample(now_usec - sent_at, acked, now_usec);
    }
}

void CLogTransferWindow::restartAt(uint64_t offset) {
    m_sent.clear();
    m_confirmed = offset;
}

int64_t CLogTransferWindow::baseDelay() const {
    int64_t base = 0;
    for (const int64_t minimum : m_minima) {
        if (minimum > 0 && (base == 0 || minimum < base)) {
            base = minimum;
        }
    }
    return base;
}

void CLogTransferWindow::sample(int64_t round_trip, uint64_t acked, int64_t now_usec) {
    round_trip = std::max<int64_t>(round_trip, 1);
    if (m_span_start == 0) {
        m_span_start = now_usec;
    }
    // Spans that passed without a sample are emptied too, so old minima expire after a pause.
    while (now_usec - m_span_start >= kSpanUsec) {
        m_span = (m_span + 1) % kSpans;
        m_minima[m_span] = 0;
        m_span_start += kSpanUsec;
    }
    int64_t& minimum = m_minima[m_span];
    if (minimum == 0 || round_trip < minimum) {
        minimum = round_trip;
    }
    // The sample is already among the minima, so the first one has no excess and grows the window.
    // With chunks of 1000 bytes and a window of 2000, 1000 confirmed bytes add 500.
    if (round_trip - baseDelay() > kTargetDelayUsec) {
        if (now_usec - m_last_decrease >= round_trip) {
            m_window = std::max(m_chunk, m_window / 2);
            m_last_decrease = now_usec;
        }
        return;
    }
    // About one chunk more per window's worth of confirmed bytes.
    m_window = std::min(kMaxChunks * m_chunk,
                        m_window + std::max<uint64_t>(1, m_chunk * acked / m_window));
}

}  // namespace kovra::fcb
