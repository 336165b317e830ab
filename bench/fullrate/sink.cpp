/*
 * Matches received frames against the stream, in order, and notes their latencies. A pass opens
 * with begin, received counts only while one is open, and end closes it and returns the result.
 * One mutex guards all three.
 */
#include "sink.h"

#include <algorithm>

namespace fullrate_bench {

namespace {

// Frames a sink looks ahead for the one it received: fewer than a sequence number's cycle.
constexpr std::size_t kMatchWindow = 200;

}  // namespace

void CSink::begin(const std::vector<int64_t>* written) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pass = {};
    m_next = 0;
    m_written = written;
}

SINK_PASS CSink::end() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_written = nullptr;
    return m_pass;
}

void CSink::received(const uint8_t* data, std::size_t length, int64_t at_ns) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_written == nullptr) {
        return;
    }
    const std::size_t last = std::min(m_stream.frames(), m_next + kMatchWindow);
    for (std::size_t i = m_next; i < last; ++i) {
        if (m_stream.is(i, data, length)) {
            ++m_pass.received;
            const int64_t written = (*m_written)[i];
            // A zero time on either side means no latency, but the frame counts.
            if (written != 0 && at_ns != 0) {
                m_pass.latency_us.push_back(static_cast<double>(at_ns - written) / 1000.0);
            }
            // After a match at 10 the next search covers 11 to 210; frames passed over stay
            // uncounted.
            m_next = i + 1;
            return;
        }
    }
}

}  // namespace fullrate_bench
