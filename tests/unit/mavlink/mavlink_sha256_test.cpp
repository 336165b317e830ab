// Needs mavlink_sha256_final_32, which only our MAVLink headers have.

// offsetof, which the field descriptions (MAVLINK_USE_MESSAGE_INFO) use, comes from the includer.
#include <cstddef>

#include <ardupilotmega/mavlink.h>
#include <gtest/gtest.h>

#include <random>

#include "openssl_sha256.h"

namespace {

using zk_test::Bytes;
using zk_test::sha256;

// Hashes pseudo-random buffers of 0 to 300 bytes with the MAVLink headers' SHA-256 in three
// updates and compares each digest with OpenSSL's, then checks the six-byte final on a fixed text.
// The fixed seed makes a failing length reproducible.
TEST(MavlinkSha256, MatchesOpenSslForEveryLengthAndSplit) {
    std::mt19937 random(14);
    for (size_t length = 0; length <= 300; ++length) {
        Bytes data(length);
        for (auto& b : data) {
            b = static_cast<uint8_t>(random());
        }
        // The cuts satisfy split_a <= split_b <= length, so pieces may be empty: at length 10 with
        // split_a 10, split_b is 10 too and the last two updates get zero bytes.
        const size_t split_a = length == 0 ? 0 : random() % (length + 1);
        const size_t split_b =
            split_a + (length == split_a ? 0 : random() % (length - split_a + 1));
        mavlink_sha256_ctx ctx;
        mavlink_sha256_init(&ctx);
        mavlink_sha256_update(&ctx, data.data(), static_cast<uint32_t>(split_a));
        mavlink_sha256_update(&ctx, data.data() + split_a,
                              static_cast<uint32_t>(split_b - split_a));
        mavlink_sha256_update(&ctx, data.data() + split_b, static_cast<uint32_t>(length - split_b));
        Bytes digest(32);
        mavlink_sha256_final_32(&ctx, digest.data());
        ASSERT_EQ(digest, sha256(data)) << "length " << length;
    }
    const Bytes abc = {'a', 'b', 'c'};
    mavlink_sha256_ctx ctx;
    mavlink_sha256_init(&ctx);
    mavlink_sha256_update(&ctx, abc.data(), 3);
    Bytes first(6);
    // This variant writes just the first 48 bits of the digest, the size of a MAVLink signature.
    mavlink_sha256_final_48(&ctx, first.data());
    EXPECT_EQ(first, (Bytes{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01}));
}

}  // namespace
