#pragma once

#include "flight_log/log_replies.h"
#include "flight_log/log_transfer_window.h"
#include "flight_log/sha256_digest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::fcb {

// One file on its way to the party that asked for it: chunks in order from the offset asked
// for, never more unconfirmed than the window allows, then the size and the SHA-256 of the
// whole file. Only a chunk's worth of the file is held at a time. The thread that sends the
// logs owns it.
class CLogDownload {
public:
    static constexpr std::size_t kChunkBytes = 8192;
    // A transfer nobody confirms for this long is given up.
    static constexpr int64_t kUnconfirmedLimitUsec = 30000000;
    // Bytes before the offset asked for that one step reads for the digest, at most.
    static constexpr std::size_t kDigestStepBytes = 512 * 1024;

    // Takes `fd`, the file opened for reading, of which `size` bytes are sent (its size as it
    // stood at the request), from `offset` on.
    CLogDownload(std::string party, uint32_t number, std::string name, int fd, uint64_t size,
                 uint64_t offset, int64_t now_usec);
    ~CLogDownload();
    CLogDownload(const CLogDownload&) = delete;
    CLogDownload& operator=(const CLogDownload&) = delete;

    const std::string& party() const { return m_party; }
    uint32_t number() const { return m_number; }
    const std::string& name() const { return m_name; }
    uint64_t size() const { return m_size; }
    uint64_t unconfirmed() const { return m_next - m_confirmed; }

    // Everything below `offset` has arrived; the file is now `size` bytes. From there again.
    void restart(uint64_t offset, uint64_t size, int64_t now_usec);
    void confirm(uint64_t offset, int64_t now_usec);
    // The receiver ended the transfer.
    void end() { m_ended = true; }
    // Sends chunks of at most `chunk_bytes` (up to kChunkBytes) as the window and `budget`
    // allow, taking what it sends from `budget`. False when the file could not be read, which
    // ends the transfer.
    bool step(CLogReplies& replies, std::size_t& budget, std::size_t chunk_bytes, int64_t now_usec);
    bool failed() const { return m_failed; }
    bool finished() const { return m_failed || m_ended || (m_end_sent && m_confirmed >= m_size); }
    bool expired(int64_t now_usec) const {
        return now_usec - m_last_confirmed > kUnconfirmedLimitUsec;
    }

private:
    // Reads `length` bytes at `offset` into the buffer after the chunk header.
    bool readAt(uint64_t offset, std::size_t length);
    // Brings the digest up to the bytes already sent or skipped.
    bool digestAhead();

    const std::string m_party;
    const uint32_t m_number;
    const std::string m_name;
    const int m_fd;
    uint64_t m_size;
    uint64_t m_next;
    uint64_t m_confirmed;
    int64_t m_last_confirmed;
    bool m_end_sent = false;
    bool m_ended = false;
    bool m_failed = false;
    CLogTransferWindow m_window;
    CSha256Digest m_digest;
    // The digest of the first m_sha256_size bytes, once taken.
    std::string m_sha256;
    uint64_t m_sha256_size = 0;
    std::vector<uint8_t> m_buffer;
};

}  // namespace kovra::fcb
