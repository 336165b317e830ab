/*
 * Hashes a message fed in pieces of any size by gathering bytes into 64-byte blocks and folding
 * each full block into eight 32-bit state words. A caller runs init, then update as often as
 * needed, then one of the final functions, which pad through update itself and write out the
 * state. The context carries everything between calls, so separate contexts can be used
 * independently. Finishing alters the context, so it needs init again before the next message.
 */
#pragma once

// SHA-256 (FIPS 180-4) for MAVLink 2 signing, whose signature is the first 48 bits of the
// digest over the key, the frame and the signature's link id and timestamp.

#include <stdint.h>
#include <string.h>

#ifndef MAVLINK_HELPER
#define MAVLINK_HELPER static inline
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[8];
    uint64_t length;    // bytes hashed so far
    uint8_t block[64];  // the last length % 64 bytes, not yet compressed
} mavlink_sha256_ctx;

static const uint32_t mavlink_sha256_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static inline uint32_t _mav_sha256_rotr(uint32_t x, unsigned n)
{
    // n must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
    // value.
    return (x >> n) | (x << (32 - n));
}

MAVLINK_HELPER void _mav_sha256_compress(uint32_t state[8], const uint8_t block[64])
{
    uint32_t w[64];
    uint32_t s[8];
    unsigned i;
    for (i = 0; i < 16; i++) {
        // Big-endian whatever the host's byte order. The casts come before the shifts because a
        // byte promotes to signed int, where 0x80 << 24 would overflow.
        w[i] = ((uint32_t)block[4 * i] << 24) | ((uint32_t)block[4 * i + 1] << 16) |
               ((uint32_t)block[4 * i + 2] << 8) | (uint32_t)block[4 * i + 3];
    }
    for (i = 16; i < 64; i++) {
        const uint32_t s0 =
            _mav_sha256_rotr(w[i - 15], 7) ^ _mav_sha256_rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 =
            _mav_sha256_rotr(w[i - 2], 17) ^ _mav_sha256_rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Unsigned sums here and in the rounds wrap modulo 2^32, as the algorithm requires.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on a copy because the old state is added back at the end.
    memcpy(s, state, sizeof(s));
    for (i = 0; i < 64; i++) {
        const uint32_t sum1 =
            _mav_sha256_rotr(s[4], 6) ^ _mav_sha256_rotr(s[4], 11) ^ _mav_sha256_rotr(s[4], 25);
        const uint32_t choice = (s[4] & s[5]) ^ (~s[4] & s[6]);
        const uint32_t t1 = s[7] + sum1 + choice + mavlink_sha256_constants[i] + w[i];
        const uint32_t sum0 =
            _mav_sha256_rotr(s[0], 2) ^ _mav_sha256_rotr(s[0], 13) ^ _mav_sha256_rotr(s[0], 22);
        const uint32_t majority = (s[0] & s[1]) ^ (s[0] & s[2]) ^ (s[1] & s[2]);
        const uint32_t t2 = sum0 + majority;
        // Moves from the highest index down so that no word is overwritten before it is copied; t1
        // and t2 already hold what was needed from the old values.
        s[7] = s[6];
        s[6] = s[5];
        s[5] = s[4];
        s[4] = s[3] + t1;
        s[3] = s[2];
        s[2] = s[1];
        s[1] = s[0];
        s[0] = t1 + t2;
    }
    for (i = 0; i < 8; i++) {
        state[i] += s[i];
    }
}

MAVLINK_HELPER void mavlink_sha256_init(mavlink_sha256_ctx* ctx)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, initial, sizeof(initial));
    // block can stay unset, since its bytes are written before compression reads them.
    ctx->length = 0;
}

MAVLINK_HELPER void mavlink_sha256_update(mavlink_sha256_ctx* ctx, const void* data, uint32_t len)
{
    const uint8_t* p = (const uint8_t*)data;
    while (len > 0) {
        // The fill level comes from length alone. With length 70, used is 6 and up to 58 bytes are
        // taken; a len of 0 skips the loop and leaves data untouched.
        const uint32_t used = (uint32_t)(ctx->length % 64);
        uint32_t take = 64 - used;
        if (take > len) {
            take = len;
        }
        memcpy(&ctx->block[used], p, take);
        ctx->length += take;
        p += take;
        len -= take;
        // A full block is compressed at once; length is then a multiple of 64, so the next bytes
        // start again at block[0].
        if (used + take == 64) {
            _mav_sha256_compress(ctx->state, ctx->block);
        }
    }
}

// Pads the message (a one bit, zeros, the bit length) and writes the whole digest.
MAVLINK_HELPER void _mav_sha256_digest(mavlink_sha256_ctx* ctx, uint8_t result[32])
{
    // Taken before padding, because the padding updates advance length too.
    const uint64_t bits = ctx->length * 8;
    const uint8_t one = 0x80;
    const uint8_t zero = 0;
    uint8_t length_bytes[8];
    unsigned i;
    mavlink_sha256_update(ctx, &one, 1);
    // Leaves 8 bytes for the length. A 3-byte message gets 52 zeros; a 60-byte one has passed 56
    // after the 0x80, so 59 zeros run through a block boundary to 120.
    while (ctx->length % 64 != 56) {
        mavlink_sha256_update(ctx, &zero, 1);
    }
    for (i = 0; i < 8; i++) {
        // Most significant byte first: for 3 bytes, bits is 24 and the last byte is 0x18.
        length_bytes[i] = (uint8_t)(bits >> (56 - 8 * i));
    }
    // Completes the block, so this call runs the last compression and state is ready to read.
    mavlink_sha256_update(ctx, length_bytes, 8);
    for (i = 0; i < 8; i++) {
        result[4 * i] = (uint8_t)(ctx->state[i] >> 24);
        result[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
        result[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
        result[4 * i + 3] = (uint8_t)ctx->state[i];
    }
}

// zk addition begin: not in other MAVLink libraries; the drop-in build check strips it.
// The whole digest, for the digest's own test.
MAVLINK_HELPER void mavlink_sha256_final_32(mavlink_sha256_ctx* ctx, uint8_t result[32])
{
    _mav_sha256_digest(ctx, result);
}
// zk addition end

// The first 48 bits of the digest: a MAVLink 2 signature.
MAVLINK_HELPER void mavlink_sha256_final_48(mavlink_sha256_ctx* ctx, uint8_t result[6])
{
    uint8_t digest[32];
    _mav_sha256_digest(ctx, digest);
    memcpy(result, digest, 6);
}

#ifdef __cplusplus
}
#endif
