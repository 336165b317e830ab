/*
 * Computes the frame checksum a byte at a time in a caller-held 16-bit accumulator, with no lookup
 * table, so a sum begun over one buffer can continue over another.
 */
#pragma once

// CRC-16/MCRF4XX (the "X.25" checksum of MAVLink): polynomial 0x1021 reflected, seed 0xFFFF.

#ifdef __cplusplus
extern "C" {
#endif

#include <stdint.h>

#define X25_INIT_CRC 0xffff
#define X25_VALIDATE_CRC 0xf0b8

#ifndef HAVE_CRC_ACCUMULATE
static inline void crc_accumulate(uint8_t data, uint16_t* crcAccum)
{
    uint8_t tmp = data ^ (uint8_t)(*crcAccum & 0xff);
    // The cast drops bits shifted past the eighth: data 0x00 on the seed gives 0xFF, then 0x0F,
    // and the accumulator becomes 0x0F87.
    tmp ^= (uint8_t)(tmp << 4);
    *crcAccum = (uint16_t)((*crcAccum >> 8) ^ ((uint16_t)tmp << 8) ^ ((uint16_t)tmp << 3) ^
                           ((uint16_t)tmp >> 4));
}
#endif

static inline void crc_init(uint16_t* crcAccum) { *crcAccum = X25_INIT_CRC; }

// A zero length reads nothing and returns the seed.
static inline uint16_t crc_calculate(const uint8_t* pBuffer, uint16_t length)
{
    uint16_t crcTmp;
    crc_init(&crcTmp);
    while (length--) {
        crc_accumulate(*pBuffer++, &crcTmp);
    }
    return crcTmp;
}

// Continues from the value in crcAccum without reseeding, so that must already be initialised.
static inline void crc_accumulate_buffer(uint16_t* crcAccum, const char* pBuffer, uint16_t length)
{
    const uint8_t* p = (const uint8_t*)pBuffer;
    while (length--) {
        crc_accumulate(*p++, crcAccum);
    }
}

#ifdef __cplusplus
}
#endif
