/*
 * Gives typed access to the bytes held in a message's payload64. Two macros generate a scalar
 * reader and an array reader for each wire type, and two helpers copy arrays and text with zero
 * fill. The readers take byte offsets from the start of the payload and do not consult msg->len,
 * so the caller must keep offset and size within the buffer.
 */
#pragma once

// Payload access and the helpers every dialect shares. A dialect header defines
// MAVLINK_MESSAGE_CRCS before including this file, so the message table is the dialect's.

#include <stddef.h>
#include <string.h>

#include "mavlink_types.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "these MAVLink headers copy fields as they lie in memory and need a little-endian host"
#endif

#ifndef MAVLINK_STX
#define MAVLINK_STX 253
#endif

#ifndef MAVLINK_HELPER
#define MAVLINK_HELPER static inline
#endif

#define _MAV_PAYLOAD(msg) ((const char*)(&((msg)->payload64[0])))
#define _MAV_PAYLOAD_NON_CONST(msg) ((char*)(&((msg)->payload64[0])))

// The checksum follows the payload directly, so its place depends on len, which must be set first.
// At len 255 the two bytes are at 255 and 256, within the 264 bytes of payload64. Both macros can
// be assigned to.
#define mavlink_ck_a(msg) *((msg)->len + (uint8_t*)_MAV_PAYLOAD_NON_CONST(msg))
#define mavlink_ck_b(msg) *(((msg)->len + (uint16_t)1) + (uint8_t*)_MAV_PAYLOAD_NON_CONST(msg))

#ifdef __cplusplus
extern "C" {
#endif

// A missing array reads as zeros.
static inline void mav_array_memcpy(void* dest, const void* src, size_t n)
{
    if (src == NULL) {
        memset(dest, 0, n);
    } else {
        memcpy(dest, src, n);
    }
}

// Copies a text up to its terminator, never past n characters, and zero-fills the rest: a
// shorter C string is never read beyond its end.
static inline void mav_array_assign_char(char* dest, const char* src, size_t n)
{
    // For n = 8, "abc" gives 3 characters and 5 zeros. A text of n or more characters fills dest
    // and leaves no terminator.
    size_t i = 0;
    if (src != NULL) {
        for (; i < n && src[i] != '\0'; ++i) {
            dest[i] = src[i];
        }
    }
    if (i < n) {
        memset(dest + i, 0, n - i);
    }
}

// memcpy is used because wire_offset need not be aligned for TYPE, and reading through a cast
// pointer could then fault on some processors.
#define _MAV_RETURN_SCALAR(TYPE)                                                        \
    static inline TYPE _MAV_RETURN_##TYPE(const mavlink_message_t* msg, uint8_t wire_offset) \
    {                                                                                   \
        TYPE r;                                                                         \
        memcpy(&r, &_MAV_PAYLOAD(msg)[wire_offset], sizeof(TYPE));                      \
        return r;                                                                       \
    }

// array_length counts elements but the result counts bytes: 4 elements of uint16_t return 8. The
// largest, 255 eight-byte elements, is 2040 and fits the return type.
#define _MAV_RETURN_ARRAY(TYPE)                                                         \
    static inline uint16_t _MAV_RETURN_##TYPE##_array(const mavlink_message_t* msg,      \
                                                      TYPE* value, uint8_t array_length, \
                                                      uint8_t wire_offset)               \
    {                                                                                   \
        memcpy(value, &_MAV_PAYLOAD(msg)[wire_offset], array_length * sizeof(TYPE));    \
        return (uint16_t)(array_length * sizeof(TYPE));                                 \
    }

_MAV_RETURN_SCALAR(char)
_MAV_RETURN_SCALAR(uint8_t)
_MAV_RETURN_SCALAR(int8_t)
_MAV_RETURN_SCALAR(uint16_t)
_MAV_RETURN_SCALAR(int16_t)
_MAV_RETURN_SCALAR(uint32_t)
_MAV_RETURN_SCALAR(int32_t)
_MAV_RETURN_SCALAR(uint64_t)
_MAV_RETURN_SCALAR(int64_t)
_MAV_RETURN_SCALAR(float)
_MAV_RETURN_SCALAR(double)

_MAV_RETURN_ARRAY(char)
_MAV_RETURN_ARRAY(uint8_t)
_MAV_RETURN_ARRAY(int8_t)
_MAV_RETURN_ARRAY(uint16_t)
_MAV_RETURN_ARRAY(int16_t)
_MAV_RETURN_ARRAY(uint32_t)
_MAV_RETURN_ARRAY(int32_t)
_MAV_RETURN_ARRAY(uint64_t)
_MAV_RETURN_ARRAY(int64_t)
_MAV_RETURN_ARRAY(float)
_MAV_RETURN_ARRAY(double)

#undef _MAV_RETURN_SCALAR
#undef _MAV_RETURN_ARRAY

#ifdef __cplusplus
}
#endif

#include "mavlink_helpers.h"
