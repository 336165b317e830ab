/*
 * Sends one open file in chunks and works out its SHA-256 along the way. The owner calls step()
 * repeatedly; each call first lets the digest catch up, then sends while window and budget allow,
 * and reports the end once both the last byte and the digest are done. m_confirmed never passes
 * m_next, and the gap between them is what the window limits. Digest reads and chunk reads share
 * one buffer, so a chunk must be handed over before the next read.
 */
#include "flight_log/log_download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kovra::fcb {

CLogDownload::CLogDownload(std::string party, uint32_t number, std::string name, int fd,
                           uint64_t size, uint64_t offset, int64_t now_usec)
    : m_party(std::move(party)),
      m_number(number),
      m_name(std::move(name)),
      m_fd(fd),
      m_size(size),
      m_next(offset),
      m_confirmed(offset),
      m_last_confirmed(now_usec),
      m_window(kChunkBytes),
      m_buffer(CLogReplies::kChunkHeaderBytes + kChunkBytes) {
    m_window.restartAt(offset);
}

CLogDownload::~CLogDownload() {
    ::close(m_fd);
}

// A digest already finished for the same size is kept, so resuming near the end does not read the
// file again. An unfinished one is kept too if the file only grew, as it covers the first bytes in
// order.
void CLogDownload::restart(uint64_t offset, uint64_t size, int64_t now_usec) {
    if (size < m_digest.length() || (!m_sha256.empty() && size != m_sha256_size)) {
        // The digest so far covers bytes the file no longer has as they were: taken again.
        m_digest.finishHex();
        m_sha256.clear();
    }
    m_size = size;
    m_next = std::min(offset, size);
    m_confirmed = m_next;
    m_last_confirmed = now_usec;
    m_end_sent = false;
    m_ended = false;
    m_window.restartAt(m_next);
}

void CLogDownload::confirm(uint64_t offset, int64_t now_usec) {
    // Confirmed bytes that were never sent would open the window without limit.
    if (offset <= m_confirmed || offset > m_next) {
        return;
    }
    m_confirmed = offset;
    m_last_confirmed = now_usec;
    m_window.confirmed(offset, now_usec);
}

bool CLogDownload::readAt(uint64_t offset, std::size_t length) {
    uint8_t* into = m_buffer.data() + CLogReplies::kChunkHeaderBytes;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(m_fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // pread gives 0 at the end of the file, so a file now shorter than m_size fails the
        // transfer.
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Limited per call so that a resume far into a file does not hold up the thread: 512 KiB is 64
// chunks, and an offset of 1 MiB needs at least two steps. Chunks go out in the meantime.
bool CLogDownload::digestAhead() {
    const uint64_t wanted = std::min(m_next, m_size);
    std::size_t step = 0;
    while (m_digest.length() < wanted && step < kDigestStepBytes) {
        const uint64_t at = m_digest.length();
        const std::size_t length =
            static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, wanted - at));
        if (!readAt(at, length)) {
            return false;
        }
        m_digest.update(m_buffer.data() + CLogReplies::kChunkHeaderBytes, length);
        step += length;
    }
    return true;
}

bool CLogDownload::step(CLogReplies& replies, std::size_t& budget, std::size_t chunk_bytes,
                        int64_t now_usec) {
    chunk_bytes = std::min(chunk_bytes, kChunkBytes);
    const bool digest_known = !m_sha256.empty() && m_sha256_size == m_size;
    if (!digest_known && !digestAhead()) {
        m_failed = true;
        return false;
    }
    while (m_next < m_size && m_window.allows(m_next - m_confirmed)) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<uint64_t>(chunk_bytes, m_size - m_next));
        // A chunk is not shortened to fit the budget: with 10000 left, one of 8192 goes and the
        // next waits for another step.
        if (length > budget) {
            break;
        }
        if (!readAt(m_next, length)) {
            m_failed = true;
            return false;
        }
        // The bytes just read are the next ones the digest needs, which saves reading them twice.
        // While the digest lags behind they are left to digestAhead().
        if (!digest_known && m_digest.length() == m_next) {
            m_digest.update(m_buffer.data() + CLogReplies::kChunkHeaderBytes, length);
        }
        CLogReplies::writeChunkHeader(m_buffer.data(), m_number, m_next);
        replies.chunk(m_party, m_buffer.data(), CLogReplies::kChunkHeaderBytes + length);
        m_next += length;
        m_window.sent(m_next, now_usec);
        budget -= length;
    }
    if (m_next < m_size || m_end_sent) {
        return true;
    }
    if (!digest_known) {
        // All bytes are sent but the digest still lags after a resume; later steps finish it
        // before the end is reported.
        if (m_digest.length() < m_size) {
            return true;
        }
        m_sha256 = m_digest.finishHex();
        m_sha256_size = m_size;
    }
    replies.downloadEnded(m_party, m_number, m_name, m_size, m_sha256);
    m_end_sent = true;
    return true;
}

}  // namespace kovra::fcb
