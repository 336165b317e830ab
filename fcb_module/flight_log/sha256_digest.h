#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace kovra::fcb {

// SHA-256 of a file taken a piece at a time, so that no file is ever held whole.
class CSha256Digest {
public:
    CSha256Digest();
    ~CSha256Digest();
    CSha256Digest(const CSha256Digest&) = delete;
    CSha256Digest& operator=(const CSha256Digest&) = delete;

    void update(const uint8_t* bytes, std::size_t length);
    // Bytes taken so far.
    uint64_t length() const { return m_length; }
    // The digest of everything taken, as 64 lower-case hexadecimal digits; the digest starts
    // again empty.
    std::string finishHex();

private:
    void begin();

    evp_md_ctx_st* m_context;
    uint64_t m_length = 0;
};

}  // namespace kovra::fcb
