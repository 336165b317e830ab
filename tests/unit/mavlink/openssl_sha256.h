#pragma once

// SHA-256 by OpenSSL, the reference the MAVLink signatures are checked against.

#include <openssl/sha.h>

#include <cstdint>
#include <vector>

namespace zk_test {

using Bytes = std::vector<uint8_t>;

inline Bytes sha256(const Bytes& data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

}  // namespace zk_test
