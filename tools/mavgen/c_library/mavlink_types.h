#pragma once

// Types and sizes of the MAVLink 2 wire format, shared by every dialect.

#include <stdbool.h>
#include <stdint.h>

// Fixed: the parser relies on any length byte fitting the payload buffer.
#define MAVLINK_MAX_PAYLOAD_LEN 255

#define MAVLINK_CORE_HEADER_LEN 9
#define MAVLINK_CORE_HEADER_MAVLINK1_LEN 5
#define MAVLINK_NUM_HEADER_BYTES (MAVLINK_CORE_HEADER_LEN + 1)
#define MAVLINK_NUM_CHECKSUM_BYTES 2
#define MAVLINK_NUM_NON_PAYLOAD_BYTES (MAVLINK_NUM_HEADER_BYTES + MAVLINK_NUM_CHECKSUM_BYTES)

#define MAVLINK_SIGNATURE_BLOCK_LEN 13

#define MAVLINK_MAX_PACKET_LEN \
    (MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES + MAVLINK_SIGNATURE_BLOCK_LEN)

#define MAVLINK_STX_MAVLINK1 0xFE

// Incompatibility flags: only signing is defined; frames with any other bit are dropped.
#define MAVLINK_IFLAG_SIGNED 0x01
#define MAVLINK_IFLAG_MASK 0x01

#ifndef MAVPACKED
#ifdef __GNUC__
#define MAVPACKED(__Declaration__) __Declaration__ __attribute__((packed))
#else
#define MAVPACKED(__Declaration__) __pragma(pack(push, 1)) __Declaration__ __pragma(pack(pop))
#endif
#endif

MAVPACKED(typedef struct __mavlink_message {
    uint16_t checksum;       // as sent, or as computed for a received frame
    uint8_t magic;           // MAVLINK_STX, or MAVLINK_STX_MAVLINK1 for a MAVLink 1 frame
    uint8_t len;             // payload length on the wire
    uint8_t incompat_flags;  // MAVLINK_IFLAG_*
    uint8_t compat_flags;
    uint8_t seq;
    uint8_t sysid;
    uint8_t compid;
    uint32_t msgid : 24;
    uint64_t payload64[(MAVLINK_MAX_PAYLOAD_LEN + MAVLINK_NUM_CHECKSUM_BYTES + 7) / 8];
    uint8_t ck[2];  // checksum bytes as received
    uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN];
}) mavlink_message_t;

typedef enum {
    MAVLINK_TYPE_CHAR = 0,
    MAVLINK_TYPE_UINT8_T = 1,
    MAVLINK_TYPE_INT8_T = 2,
    MAVLINK_TYPE_UINT16_T = 3,
    MAVLINK_TYPE_INT16_T = 4,
    MAVLINK_TYPE_UINT32_T = 5,
    MAVLINK_TYPE_INT32_T = 6,
    MAVLINK_TYPE_UINT64_T = 7,
    MAVLINK_TYPE_INT64_T = 8,
    MAVLINK_TYPE_FLOAT = 9,
    MAVLINK_TYPE_DOUBLE = 10
} mavlink_message_type_t;

typedef enum {
    MAVLINK_COMM_0,
    MAVLINK_COMM_1,
    MAVLINK_COMM_2,
    MAVLINK_COMM_3
} mavlink_channel_t;

#ifndef MAVLINK_COMM_NUM_BUFFERS
#if defined(__linux) || defined(__linux__) || defined(__APPLE__) || defined(_WIN32)
#define MAVLINK_COMM_NUM_BUFFERS 16
#else
#define MAVLINK_COMM_NUM_BUFFERS 4
#endif
#endif

typedef enum {
    MAVLINK_PARSE_STATE_UNINIT = 0,
    MAVLINK_PARSE_STATE_IDLE,
    MAVLINK_PARSE_STATE_GOT_STX,
    MAVLINK_PARSE_STATE_GOT_LENGTH,
    MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS,
    MAVLINK_PARSE_STATE_GOT_SEQ,
    MAVLINK_PARSE_STATE_GOT_SYSID,
    MAVLINK_PARSE_STATE_GOT_COMPID,
    MAVLINK_PARSE_STATE_GOT_MSGID1,
    MAVLINK_PARSE_STATE_GOT_MSGID2,
    MAVLINK_PARSE_STATE_GOT_MSGID3,
    MAVLINK_PARSE_STATE_GOT_PAYLOAD,
    MAVLINK_PARSE_STATE_GOT_CRC1,
    MAVLINK_PARSE_STATE_GOT_BAD_CRC1,
    MAVLINK_PARSE_STATE_SIGNATURE_WAIT
} mavlink_parse_state_t;

typedef enum {
    MAVLINK_FRAMING_INCOMPLETE = 0,
    MAVLINK_FRAMING_OK = 1,
    MAVLINK_FRAMING_BAD_CRC = 2,
    MAVLINK_FRAMING_BAD_SIGNATURE = 3
} mavlink_framing_t;

#define MAVLINK_STATUS_FLAG_IN_MAVLINK1 1   // last frame received was MAVLink 1
#define MAVLINK_STATUS_FLAG_OUT_MAVLINK1 2  // send MAVLink 1 frames on this channel
#define MAVLINK_STATUS_FLAG_IN_SIGNED 4     // last frame received was signed
#define MAVLINK_STATUS_FLAG_IN_BADSIG 8     // last frame received had a bad signature

struct __mavlink_signing;
struct __mavlink_signing_streams;

typedef struct __mavlink_status {
    uint8_t msg_received;  // mavlink_framing_t of the last byte
    uint8_t buffer_overrun;
    uint8_t parse_error;  // parse errors since the last complete frame
    mavlink_parse_state_t parse_state;
    uint8_t packet_idx;
    uint8_t current_rx_seq;
    uint8_t current_tx_seq;
    uint16_t packet_rx_success_count;
    uint16_t packet_rx_drop_count;
    uint8_t flags;  // MAVLINK_STATUS_FLAG_*
    uint8_t signature_wait;
    // Signing of this channel: outgoing frames are signed and incoming ones checked when set.
    struct __mavlink_signing* signing;
    // The timestamps of every signed stream heard, shared by all channels of a program.
    struct __mavlink_signing_streams* signing_streams;
} mavlink_status_t;

#define MAVLINK_SIGNING_FLAG_SIGN_OUTGOING 1

typedef enum {
    MAVLINK_SIGNING_STATUS_NONE = 0,
    MAVLINK_SIGNING_STATUS_OK = 1,
    MAVLINK_SIGNING_STATUS_BAD_SIGNATURE = 2,
    MAVLINK_SIGNING_STATUS_NO_STREAMS = 3,
    MAVLINK_SIGNING_STATUS_TOO_MANY_STREAMS = 4,
    MAVLINK_SIGNING_STATUS_OLD_TIMESTAMP = 5,
    MAVLINK_SIGNING_STATUS_REPLAY = 6
} mavlink_signing_status_t;

// Asked about every frame of a signing channel that is unsigned, or whose signature fails (the
// status then has MAVLINK_STATUS_FLAG_IN_SIGNED set); true lets the frame through.
typedef bool (*mavlink_accept_unsigned_t)(const mavlink_status_t* status, uint32_t msgid);

typedef struct __mavlink_signing {
    uint8_t flags;    // MAVLINK_SIGNING_FLAG_*
    uint8_t link_id;  // sent in every signature
    // 10 microsecond units since 1 January 2015 UTC: the next outgoing signature's, and the
    // newest heard; a new stream more than a minute older is refused.
    uint64_t timestamp;
    uint8_t secret_key[32];
    mavlink_accept_unsigned_t accept_unsigned_callback;
    mavlink_signing_status_t last_status;  // of the last signature checked
} mavlink_signing_t;

#ifndef MAVLINK_MAX_SIGNING_STREAMS
#define MAVLINK_MAX_SIGNING_STREAMS 16
#endif

// One stream per link id, system and component heard, with the newest timestamp it used: a
// frame that does not move its stream's timestamp forward is a replay.
typedef struct __mavlink_signing_streams {
    uint16_t num_signing_streams;
    struct __mavlink_signing_stream {
        uint8_t link_id;
        uint8_t sysid;
        uint8_t compid;
        uint8_t timestamp_bytes[6];
    } stream[MAVLINK_MAX_SIGNING_STREAMS];
} mavlink_signing_streams_t;

#define MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM 1
#define MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT 2

// One row of the dialect's message table (MAVLINK_MESSAGE_CRCS), sorted by msgid.
typedef struct __mavlink_msg_entry {
    uint32_t msgid;
    uint8_t crc_extra;
    uint8_t min_msg_len;  // without extension fields
    uint8_t max_msg_len;  // with extension fields
    uint8_t flags;        // MAV_MSG_ENTRY_FLAG_*
    uint8_t target_system_ofs;
    uint8_t target_component_ofs;
} mavlink_msg_entry_t;

#define MAVLINK_MAX_FIELDS 64

// Description of one field, for code that handles any message (relays, loggers, tests).
typedef struct __mavlink_field_info {
    const char* name;
    const char* print_format;  // printf format the definition asks for, or NULL
    mavlink_message_type_t type;
    unsigned int array_length;  // 0 for a single value
    unsigned int wire_offset;
    unsigned int structure_offset;  // in the mavlink_<name>_t record
} mavlink_field_info_t;

typedef struct __mavlink_message_info {
    uint32_t msgid;
    const char* name;
    unsigned num_fields;
    mavlink_field_info_t fields[MAVLINK_MAX_FIELDS];  // in definition order
} mavlink_message_info_t;

#define MAVLINK_LITTLE_ENDIAN 1
#define MAVLINK_BIG_ENDIAN 0
