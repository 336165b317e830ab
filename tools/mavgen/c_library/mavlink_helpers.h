#pragma once

// Framing, checksums, signing, sequence numbers and the byte-at-a-time parser.

#include "checksum.h"
#include "mavlink_sha256.h"
#include "mavlink_types.h"

#ifndef MAVLINK_MESSAGE_CRCS
#error "include the dialect's mavlink.h, which defines MAVLINK_MESSAGE_CRCS"
#endif

// The per-channel state lives once per program in C++ (inline functions share their statics
// across translation units), so sequence numbers and parsers really are per channel.
#ifndef MAVLINK_STATE_HELPER
#ifdef __cplusplus
#define MAVLINK_STATE_HELPER inline
#else
#define MAVLINK_STATE_HELPER static inline
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Channels past the last buffer share the last one rather than reach outside the array.
static inline uint8_t _mav_channel_index(uint8_t chan)
{
    return chan < MAVLINK_COMM_NUM_BUFFERS ? chan : (uint8_t)(MAVLINK_COMM_NUM_BUFFERS - 1);
}

MAVLINK_STATE_HELPER mavlink_status_t* mavlink_get_channel_status(uint8_t chan)
{
    static mavlink_status_t m_mavlink_status[MAVLINK_COMM_NUM_BUFFERS];
    return &m_mavlink_status[_mav_channel_index(chan)];
}

MAVLINK_STATE_HELPER mavlink_message_t* mavlink_get_channel_buffer(uint8_t chan)
{
    static mavlink_message_t m_mavlink_buffer[MAVLINK_COMM_NUM_BUFFERS];
    return &m_mavlink_buffer[_mav_channel_index(chan)];
}

MAVLINK_HELPER void mavlink_reset_channel_status(uint8_t chan)
{
    mavlink_get_channel_status(chan)->parse_state = MAVLINK_PARSE_STATE_IDLE;
}

// Binary search in the dialect's table; NULL for an id the dialect does not define.
MAVLINK_HELPER const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid)
{
    static const mavlink_msg_entry_t mavlink_message_crcs[] = MAVLINK_MESSAGE_CRCS;
    uint32_t low = 0;
    uint32_t high = (uint32_t)(sizeof(mavlink_message_crcs) / sizeof(mavlink_message_crcs[0]));
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (mavlink_message_crcs[mid].msgid < msgid) {
            low = mid + 1;
        } else if (mavlink_message_crcs[mid].msgid > msgid) {
            high = mid;
        } else {
            return &mavlink_message_crcs[mid];
        }
    }
    return NULL;
}

MAVLINK_HELPER void _mav_parse_error(mavlink_status_t* status) { status->parse_error++; }

// MAVLink 2 leaves trailing zero bytes of the payload off the wire (at least one byte stays).
MAVLINK_HELPER uint8_t _mav_trim_payload(const char* payload, uint8_t length)
{
    while (length > 1 && payload[length - 1] == 0) {
        length--;
    }
    return length;
}

MAVLINK_HELPER void mavlink_start_checksum(mavlink_message_t* msg) { msg->checksum = X25_INIT_CRC; }

// The 10 header bytes of a MAVLink 2 frame, start marker first.
MAVLINK_HELPER void _mav_v2_header(uint8_t* buf, const mavlink_message_t* msg)
{
    buf[0] = msg->magic;
    buf[1] = msg->len;
    buf[2] = msg->incompat_flags;
    buf[3] = msg->compat_flags;
    buf[4] = msg->seq;
    buf[5] = msg->sysid;
    buf[6] = msg->compid;
    buf[7] = (uint8_t)(msg->msgid & 0xFF);
    buf[8] = (uint8_t)((msg->msgid >> 8) & 0xFF);
    buf[9] = (uint8_t)((msg->msgid >> 16) & 0xFF);
}

// Fills the signature block of a frame: link id, timestamp, then the first 48 bits of SHA-256
// over the key, the header, the payload, the checksum, the link id and the timestamp. Every
// signature takes the next timestamp. Returns the block's length, 0 when signing is off.
MAVLINK_HELPER uint8_t mavlink_sign_packet(mavlink_signing_t* signing,
                                           uint8_t signature[MAVLINK_SIGNATURE_BLOCK_LEN],
                                           const uint8_t* header, uint8_t header_len,
                                           const uint8_t* packet, uint8_t packet_len,
                                           const uint8_t crc[2])
{
    mavlink_sha256_ctx ctx;
    uint64_t timestamp;
    int i;
    if (signing == NULL || !(signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING)) {
        return 0;
    }
    timestamp = signing->timestamp;
    signature[0] = signing->link_id;
    for (i = 0; i < 6; i++) {
        signature[1 + i] = (uint8_t)(timestamp >> (8 * i));
    }
    signing->timestamp++;

    mavlink_sha256_init(&ctx);
    mavlink_sha256_update(&ctx, signing->secret_key, sizeof(signing->secret_key));
    mavlink_sha256_update(&ctx, header, header_len);
    mavlink_sha256_update(&ctx, packet, packet_len);
    mavlink_sha256_update(&ctx, crc, 2);
    mavlink_sha256_update(&ctx, signature, 7);
    mavlink_sha256_final_48(&ctx, &signature[7]);
    return MAVLINK_SIGNATURE_BLOCK_LEN;
}

MAVLINK_HELPER uint64_t _mav_signature_timestamp(const uint8_t* bytes)
{
    uint64_t timestamp = 0;
    int i;
    for (i = 5; i >= 0; i--) {
        timestamp = (timestamp << 8) | bytes[i];
    }
    return timestamp;
}

// Checks the signature of a received signed MAVLink 2 frame against the key, then its
// timestamp against the newest one of its stream (link id, system, component): a stream's
// timestamps must rise, and a stream not heard before may start at most a minute behind the
// channel's. A good frame moves its stream and, when newer, the channel's timestamp forward.
// Without signing every frame passes. The verdict is also left in signing->last_status.
MAVLINK_HELPER bool mavlink_signature_check(mavlink_signing_t* signing,
                                            mavlink_signing_streams_t* signing_streams,
                                            const mavlink_message_t* msg)
{
    const uint64_t kNewStreamWindow = 6000 * 1000UL;  // one minute
    const uint8_t* psig = msg->signature;
    uint8_t header[MAVLINK_NUM_HEADER_BYTES];
    uint8_t computed[6];
    mavlink_sha256_ctx ctx;
    uint64_t timestamp;
    uint16_t i;

    if (signing == NULL) {
        return true;
    }
    _mav_v2_header(header, msg);
    mavlink_sha256_init(&ctx);
    mavlink_sha256_update(&ctx, signing->secret_key, sizeof(signing->secret_key));
    mavlink_sha256_update(&ctx, header, sizeof(header));
    mavlink_sha256_update(&ctx, _MAV_PAYLOAD(msg), msg->len);
    mavlink_sha256_update(&ctx, msg->ck, 2);
    mavlink_sha256_update(&ctx, psig, 7);
    mavlink_sha256_final_48(&ctx, computed);
    if (memcmp(computed, &psig[7], 6) != 0) {
        signing->last_status = MAVLINK_SIGNING_STATUS_BAD_SIGNATURE;
        return false;
    }

    if (signing_streams == NULL) {
        signing->last_status = MAVLINK_SIGNING_STATUS_NO_STREAMS;
        return false;
    }
    timestamp = _mav_signature_timestamp(&psig[1]);
    for (i = 0; i < signing_streams->num_signing_streams; i++) {
        if (msg->sysid == signing_streams->stream[i].sysid &&
            msg->compid == signing_streams->stream[i].compid &&
            psig[0] == signing_streams->stream[i].link_id) {
            break;
        }
    }
    if (i == signing_streams->num_signing_streams) {
        if (signing_streams->num_signing_streams >= MAVLINK_MAX_SIGNING_STREAMS) {
            signing->last_status = MAVLINK_SIGNING_STATUS_TOO_MANY_STREAMS;
            return false;
        }
        if (timestamp + kNewStreamWindow < signing->timestamp) {
            signing->last_status = MAVLINK_SIGNING_STATUS_OLD_TIMESTAMP;
            return false;
        }
        signing_streams->stream[i].sysid = msg->sysid;
        signing_streams->stream[i].compid = msg->compid;
        signing_streams->stream[i].link_id = psig[0];
        signing_streams->num_signing_streams++;
    } else if (timestamp <= _mav_signature_timestamp(signing_streams->stream[i].timestamp_bytes)) {
        signing->last_status = MAVLINK_SIGNING_STATUS_REPLAY;
        return false;
    }
    memcpy(signing_streams->stream[i].timestamp_bytes, &psig[1], 6);
    if (timestamp > signing->timestamp) {
        signing->timestamp = timestamp;
    }
    signing->last_status = MAVLINK_SIGNING_STATUS_OK;
    return true;
}

MAVLINK_HELPER void mavlink_update_checksum(mavlink_message_t* msg, uint8_t c)
{
    uint16_t crc = msg->checksum;
    crc_accumulate(c, &crc);
    msg->checksum = crc;
}

// Writes the header fields and checksum of a message whose payload is already in place, and
// its signature when the channel signs (MAVLink 2 only). Returns the length of the frame on
// the wire, or 0 when it cannot be sent (an id above 255 on a MAVLink 1 channel).
MAVLINK_HELPER uint16_t mavlink_finalize_message_buffer(mavlink_message_t* msg, uint8_t system_id,
                                                        uint8_t component_id,
                                                        mavlink_status_t* status,
                                                        uint8_t min_length, uint8_t length,
                                                        uint8_t crc_extra)
{
    const int mavlink1 = (status->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0;
    const int signing = !mavlink1 && status->signing != NULL &&
                        (status->signing->flags & MAVLINK_SIGNING_FLAG_SIGN_OUTGOING) != 0;
    uint8_t buf[MAVLINK_CORE_HEADER_LEN + 1];
    uint8_t header_len;
    uint8_t signature_len = 0;
    uint16_t checksum;

    if (mavlink1) {
        if (msg->msgid > 255) {
            _mav_parse_error(status);
            return 0;
        }
        msg->magic = MAVLINK_STX_MAVLINK1;
        header_len = MAVLINK_CORE_HEADER_MAVLINK1_LEN;
        length = min_length;
    } else {
        msg->magic = MAVLINK_STX;
        header_len = MAVLINK_CORE_HEADER_LEN;
        length = _mav_trim_payload(_MAV_PAYLOAD(msg), length);
    }
    msg->len = length;
    msg->incompat_flags = signing ? MAVLINK_IFLAG_SIGNED : 0;
    msg->compat_flags = 0;
    msg->sysid = system_id;
    msg->compid = component_id;
    msg->seq = status->current_tx_seq;
    status->current_tx_seq = (uint8_t)(status->current_tx_seq + 1);

    buf[0] = msg->magic;
    buf[1] = length;
    if (mavlink1) {
        buf[2] = msg->seq;
        buf[3] = msg->sysid;
        buf[4] = msg->compid;
        buf[5] = (uint8_t)(msg->msgid & 0xFF);
    } else {
        _mav_v2_header(buf, msg);
    }

    checksum = crc_calculate(&buf[1], header_len);
    crc_accumulate_buffer(&checksum, _MAV_PAYLOAD(msg), msg->len);
    crc_accumulate(crc_extra, &checksum);
    mavlink_ck_a(msg) = (uint8_t)(checksum & 0xFF);
    mavlink_ck_b(msg) = (uint8_t)(checksum >> 8);
    msg->checksum = checksum;
    if (signing) {
        signature_len = mavlink_sign_packet(status->signing, msg->signature, buf,
                                            (uint8_t)(header_len + 1),
                                            (const uint8_t*)_MAV_PAYLOAD(msg), msg->len,
                                            (const uint8_t*)_MAV_PAYLOAD(msg) + msg->len);
    }

    return (uint16_t)(msg->len + header_len + 1 + MAVLINK_NUM_CHECKSUM_BYTES + signature_len);
}

MAVLINK_HELPER uint16_t mavlink_finalize_message_chan(mavlink_message_t* msg, uint8_t system_id,
                                                      uint8_t component_id, uint8_t chan,
                                                      uint8_t min_length, uint8_t length,
                                                      uint8_t crc_extra)
{
    return mavlink_finalize_message_buffer(msg, system_id, component_id,
                                           mavlink_get_channel_status(chan), min_length, length,
                                           crc_extra);
}

MAVLINK_HELPER uint16_t mavlink_finalize_message(mavlink_message_t* msg, uint8_t system_id,
                                                 uint8_t component_id, uint8_t min_length,
                                                 uint8_t length, uint8_t crc_extra)
{
    return mavlink_finalize_message_chan(msg, system_id, component_id, MAVLINK_COMM_0, min_length,
                                         length, crc_extra);
}

MAVLINK_HELPER uint16_t mavlink_msg_get_send_buffer_length(const mavlink_message_t* msg)
{
    if (msg->magic == MAVLINK_STX_MAVLINK1) {
        return (uint16_t)(msg->len + MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1 +
                          MAVLINK_NUM_CHECKSUM_BYTES);
    }
    const uint16_t signature_len =
        (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) ? MAVLINK_SIGNATURE_BLOCK_LEN : 0;
    return (uint16_t)(msg->len + MAVLINK_NUM_NON_PAYLOAD_BYTES + signature_len);
}

// Serialises a finalised or received message as it goes on the wire (with its signature, if
// it carries one) into buf, which holds MAVLINK_MAX_PACKET_LEN bytes. The payload is written
// as it stands, so a received frame is relayed byte for byte. Returns the frame length.
MAVLINK_HELPER uint16_t mavlink_msg_to_send_buffer(uint8_t* buf, const mavlink_message_t* msg)
{
    uint8_t header_len;
    uint8_t signature_len = 0;
    uint8_t* ck;

    if (msg->magic == MAVLINK_STX_MAVLINK1) {
        header_len = MAVLINK_CORE_HEADER_MAVLINK1_LEN;
        buf[0] = MAVLINK_STX_MAVLINK1;
        buf[1] = msg->len;
        buf[2] = msg->seq;
        buf[3] = msg->sysid;
        buf[4] = msg->compid;
        buf[5] = (uint8_t)(msg->msgid & 0xFF);
    } else {
        header_len = MAVLINK_CORE_HEADER_LEN;
        if (msg->incompat_flags & MAVLINK_IFLAG_SIGNED) {
            signature_len = MAVLINK_SIGNATURE_BLOCK_LEN;
        }
        _mav_v2_header(buf, msg);
        buf[0] = MAVLINK_STX;  // also for a hand-made message that never set its magic
    }
    memcpy(&buf[header_len + 1], _MAV_PAYLOAD(msg), msg->len);
    ck = buf + header_len + 1 + msg->len;
    ck[0] = (uint8_t)(msg->checksum & 0xFF);
    ck[1] = (uint8_t)(msg->checksum >> 8);
    if (signature_len > 0) {
        memcpy(&ck[2], msg->signature, signature_len);
    }
    return (uint16_t)(header_len + 1 + MAVLINK_NUM_CHECKSUM_BYTES + msg->len + signature_len);
}

MAVLINK_HELPER void _mav_frame_start(mavlink_message_t* rxmsg, mavlink_status_t* status, uint8_t c)
{
    status->parse_state = MAVLINK_PARSE_STATE_GOT_STX;
    rxmsg->len = 0;
    rxmsg->magic = c;
    if (c == MAVLINK_STX_MAVLINK1) {
        status->flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    } else {
        status->flags &= (uint8_t)~MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    }
    mavlink_start_checksum(rxmsg);
}

// The payload is complete: add the CRC extra and zero-fill a short (truncated or older)
// payload up to the dialect's length, so every field reads as zero when it was not sent.
// An id the dialect does not know is rejected like a bad checksum.
MAVLINK_HELPER void _mav_payload_done(mavlink_message_t* rxmsg, mavlink_status_t* status,
                                      uint8_t c)
{
    const mavlink_msg_entry_t* e = mavlink_get_msg_entry(rxmsg->msgid);
    if (e == NULL) {
        status->parse_state = MAVLINK_PARSE_STATE_GOT_BAD_CRC1;
    } else {
        mavlink_update_checksum(rxmsg, e->crc_extra);
        status->parse_state = (c == (rxmsg->checksum & 0xFF)) ? MAVLINK_PARSE_STATE_GOT_CRC1
                                                               : MAVLINK_PARSE_STATE_GOT_BAD_CRC1;
        if (status->packet_idx < e->max_msg_len) {
            memset(&_MAV_PAYLOAD_NON_CONST(rxmsg)[status->packet_idx], 0,
                   (size_t)(e->max_msg_len - status->packet_idx));
        }
    }
    rxmsg->ck[0] = c;
}

// The parser's view after a byte, for the caller's copy of the status.
MAVLINK_HELPER void _mav_report_status(const mavlink_status_t* status,
                                       mavlink_status_t* r_mavlink_status)
{
    if (r_mavlink_status != NULL) {
        r_mavlink_status->parse_state = status->parse_state;
        r_mavlink_status->packet_idx = status->packet_idx;
        r_mavlink_status->current_rx_seq = (uint8_t)(status->current_rx_seq + 1);
        r_mavlink_status->packet_rx_success_count = status->packet_rx_success_count;
        r_mavlink_status->packet_rx_drop_count = status->parse_error;
        r_mavlink_status->flags = status->flags;
    }
}

// The application's say on a frame the channel's signing would refuse.
MAVLINK_HELPER int _mav_accepted_anyway(const mavlink_status_t* status, uint32_t msgid)
{
    const mavlink_accept_unsigned_t accept = status->signing->accept_unsigned_callback;
    return accept != NULL && accept(status, msgid);
}

// Feeds one byte to the parser state in rxmsg/status. Returns MAVLINK_FRAMING_OK when c
// completes a valid frame (copied to r_message), MAVLINK_FRAMING_BAD_CRC when it completes a
// frame with a bad checksum or an unknown id, MAVLINK_FRAMING_BAD_SIGNATURE when the status
// has signing and the frame is unsigned or fails mavlink_signature_check (unless the accept-
// unsigned callback takes it), MAVLINK_FRAMING_INCOMPLETE otherwise. Without signing,
// signatures are kept with the frame and not verified.
MAVLINK_HELPER uint8_t mavlink_frame_char_buffer(mavlink_message_t* rxmsg, mavlink_status_t* status,
                                                 uint8_t c, mavlink_message_t* r_message,
                                                 mavlink_status_t* r_mavlink_status)
{
    status->msg_received = MAVLINK_FRAMING_INCOMPLETE;

    switch (status->parse_state) {
        case MAVLINK_PARSE_STATE_UNINIT:
        case MAVLINK_PARSE_STATE_IDLE:
            if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1) {
                _mav_frame_start(rxmsg, status, c);
            }
            break;

        case MAVLINK_PARSE_STATE_GOT_STX:
            rxmsg->len = c;
            status->packet_idx = 0;
            mavlink_update_checksum(rxmsg, c);
            if (status->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) {
                rxmsg->incompat_flags = 0;
                rxmsg->compat_flags = 0;
                status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS;
            } else {
                status->parse_state = MAVLINK_PARSE_STATE_GOT_LENGTH;
            }
            break;

        case MAVLINK_PARSE_STATE_GOT_LENGTH:
            rxmsg->incompat_flags = c;
            if ((c & ~MAVLINK_IFLAG_MASK) != 0) {
                // A flag we do not understand: the frame cannot be read.
                _mav_parse_error(status);
                status->parse_state = MAVLINK_PARSE_STATE_IDLE;
                if (c == MAVLINK_STX || c == MAVLINK_STX_MAVLINK1) {
                    _mav_frame_start(rxmsg, status, c);
                }
                break;
            }
            mavlink_update_checksum(rxmsg, c);
            status->parse_state = MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS;
            break;

        case MAVLINK_PARSE_STATE_GOT_INCOMPAT_FLAGS:
            rxmsg->compat_flags = c;
            mavlink_update_checksum(rxmsg, c);
            status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS;
            break;

        case MAVLINK_PARSE_STATE_GOT_COMPAT_FLAGS:
            rxmsg->seq = c;
            mavlink_update_checksum(rxmsg, c);
            status->parse_state = MAVLINK_PARSE_STATE_GOT_SEQ;
            break;

        case MAVLINK_PARSE_STATE_GOT_SEQ:
            rxmsg->sysid = c;
            mavlink_update_checksum(rxmsg, c);
            status->parse_state = MAVLINK_PARSE_STATE_GOT_SYSID;
            break;

        case MAVLINK_PARSE_STATE_GOT_SYSID:
            rxmsg->compid = c;
            mavlink_update_checksum(rxmsg, c);
            status->parse_state = MAVLINK_PARSE_STATE_GOT_COMPID;
            break;

        case MAVLINK_PARSE_STATE_GOT_COMPID:
            rxmsg->msgid = c;
            mavlink_update_checksum(rxmsg, c);
            if (status->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) {
                status->parse_state = rxmsg->len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3
                                                     : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
            } else {
                status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID1;
            }
            break;

        case MAVLINK_PARSE_STATE_GOT_MSGID1:
            rxmsg->msgid |= (uint32_t)c << 8;
            mavlink_update_checksum(rxmsg, c);
            status->parse_state = MAVLINK_PARSE_STATE_GOT_MSGID2;
            break;

        case MAVLINK_PARSE_STATE_GOT_MSGID2:
            rxmsg->msgid |= (uint32_t)c << 16;
            mavlink_update_checksum(rxmsg, c);
            status->parse_state =
                rxmsg->len > 0 ? MAVLINK_PARSE_STATE_GOT_MSGID3 : MAVLINK_PARSE_STATE_GOT_PAYLOAD;
            break;

        case MAVLINK_PARSE_STATE_GOT_MSGID3:
            _MAV_PAYLOAD_NON_CONST(rxmsg)[status->packet_idx++] = (char)c;
            mavlink_update_checksum(rxmsg, c);
            if (status->packet_idx == rxmsg->len) {
                status->parse_state = MAVLINK_PARSE_STATE_GOT_PAYLOAD;
            }
            break;

        case MAVLINK_PARSE_STATE_GOT_PAYLOAD:
            _mav_payload_done(rxmsg, status, c);
            break;

        case MAVLINK_PARSE_STATE_GOT_CRC1:
        case MAVLINK_PARSE_STATE_GOT_BAD_CRC1:
            if (status->parse_state == MAVLINK_PARSE_STATE_GOT_BAD_CRC1 ||
                c != (rxmsg->checksum >> 8)) {
                status->msg_received = MAVLINK_FRAMING_BAD_CRC;
            } else {
                status->msg_received = MAVLINK_FRAMING_OK;
            }
            rxmsg->ck[1] = c;
            if (rxmsg->incompat_flags & MAVLINK_IFLAG_SIGNED) {
                // The verdict waits for the 13 signature bytes, which belong to this frame.
                status->parse_state = MAVLINK_PARSE_STATE_SIGNATURE_WAIT;
                status->signature_wait = MAVLINK_SIGNATURE_BLOCK_LEN;
                status->msg_received = MAVLINK_FRAMING_INCOMPLETE;
            } else {
                status->parse_state = MAVLINK_PARSE_STATE_IDLE;
                status->flags &=
                    (uint8_t)~(MAVLINK_STATUS_FLAG_IN_SIGNED | MAVLINK_STATUS_FLAG_IN_BADSIG);
                if (status->msg_received == MAVLINK_FRAMING_OK && status->signing != NULL &&
                    !_mav_accepted_anyway(status, rxmsg->msgid)) {
                    status->msg_received = MAVLINK_FRAMING_BAD_SIGNATURE;
                }
            }
            break;

        case MAVLINK_PARSE_STATE_SIGNATURE_WAIT:
            rxmsg->signature[MAVLINK_SIGNATURE_BLOCK_LEN - status->signature_wait] = c;
            status->signature_wait--;
            if (status->signature_wait == 0) {
                const uint16_t wire_crc = (uint16_t)(rxmsg->ck[0] | (rxmsg->ck[1] << 8));
                const int valid =
                    mavlink_get_msg_entry(rxmsg->msgid) != NULL && rxmsg->checksum == wire_crc;
                status->parse_state = MAVLINK_PARSE_STATE_IDLE;
                status->flags |= MAVLINK_STATUS_FLAG_IN_SIGNED;
                status->flags &= (uint8_t)~MAVLINK_STATUS_FLAG_IN_BADSIG;
                if (!valid) {
                    status->msg_received = MAVLINK_FRAMING_BAD_CRC;
                } else if (mavlink_signature_check(status->signing, status->signing_streams,
                                                   rxmsg)) {
                    status->msg_received = MAVLINK_FRAMING_OK;
                } else {
                    status->flags |= MAVLINK_STATUS_FLAG_IN_BADSIG;
                    status->msg_received = _mav_accepted_anyway(status, rxmsg->msgid)
                                               ? MAVLINK_FRAMING_OK
                                               : MAVLINK_FRAMING_BAD_SIGNATURE;
                }
            }
            break;
    }

    if (status->msg_received == MAVLINK_FRAMING_OK) {
        status->current_rx_seq = rxmsg->seq;
        if (status->packet_rx_success_count == 0) {
            status->packet_rx_drop_count = 0;
        }
        status->packet_rx_success_count++;
    }
    if (status->msg_received != MAVLINK_FRAMING_INCOMPLETE && r_message != NULL) {
        memcpy(r_message, rxmsg, sizeof(mavlink_message_t));
        if (status->msg_received == MAVLINK_FRAMING_BAD_CRC) {
            // Keep the checksum as it was on the wire, so a relay that forwards the frame
            // anyway forwards it unchanged.
            r_message->checksum = (uint16_t)(rxmsg->ck[0] | (rxmsg->ck[1] << 8));
        }
    }
    _mav_report_status(status, r_mavlink_status);
    status->parse_error = 0;
    return status->msg_received;
}

MAVLINK_HELPER uint8_t mavlink_frame_char(uint8_t chan, uint8_t c, mavlink_message_t* r_message,
                                          mavlink_status_t* r_mavlink_status)
{
    return mavlink_frame_char_buffer(mavlink_get_channel_buffer(chan),
                                     mavlink_get_channel_status(chan), c, r_message,
                                     r_mavlink_status);
}

// Feeds one byte of channel chan to its parser. Returns 1 when c completes a valid frame of a
// message the dialect knows (copied to r_message), 0 otherwise; bad frames count as parse
// errors.
MAVLINK_HELPER uint8_t mavlink_parse_char(uint8_t chan, uint8_t c, mavlink_message_t* r_message,
                                          mavlink_status_t* r_mavlink_status)
{
    const uint8_t msg_received = mavlink_frame_char(chan, c, r_message, r_mavlink_status);
    if (msg_received == MAVLINK_FRAMING_BAD_CRC || msg_received == MAVLINK_FRAMING_BAD_SIGNATURE) {
        mavlink_status_t* status = mavlink_get_channel_status(chan);
        _mav_parse_error(status);
        status->msg_received = MAVLINK_FRAMING_INCOMPLETE;
        status->parse_state = MAVLINK_PARSE_STATE_IDLE;
        return 0;
    }
    return msg_received;
}

// zk addition begin: not in other MAVLink libraries; the drop-in build check strips it.
// Tells code built against other MAVLink libraries too that the buffer parsers below exist.
#define MAVLINK_HAVE_BUFFER_PARSER 1

// The position of the first start marker in buf from `at` on; len when there is none.
MAVLINK_HELPER size_t mavlink_next_start_marker(const uint8_t* buf, size_t at, size_t len)
{
    while (at < len && buf[at] != MAVLINK_STX && buf[at] != MAVLINK_STX_MAVLINK1) {
        at++;
    }
    return at;
}

// Reads the frame that starts at buf[0] (a start marker, with the parser in status idle) in one
// step when all of it lies in the len bytes of buf: MAVLINK_FRAMING_OK or MAVLINK_FRAMING_BAD_CRC,
// the frame in r_message, status and r_mavlink_status, and *frame_len as
// mavlink_frame_char_buffer would leave them after the frame's last byte. Returns
// MAVLINK_FRAMING_INCOMPLETE and changes nothing where the bytes must go through the byte
// parser: the frame is not whole in buf, it is signed, status checks signatures, or its
// incompatibility flags are unknown.
MAVLINK_HELPER uint8_t mavlink_frame_whole_buffer(mavlink_status_t* status, const uint8_t* buf,
                                                  size_t len, mavlink_message_t* r_message,
                                                  mavlink_status_t* r_mavlink_status,
                                                  size_t* frame_len)
{
    const int mavlink1 = buf[0] == MAVLINK_STX_MAVLINK1;
    const uint8_t header_len =
        mavlink1 ? MAVLINK_CORE_HEADER_MAVLINK1_LEN : MAVLINK_CORE_HEADER_LEN;
    if (status->signing != NULL || len < (size_t)header_len + 1) {
        return MAVLINK_FRAMING_INCOMPLETE;
    }
    const uint8_t payload_len = buf[1];
    const size_t total = (size_t)header_len + 1 + payload_len + MAVLINK_NUM_CHECKSUM_BYTES;
    if (total > len || (!mavlink1 && buf[2] != 0)) {
        return MAVLINK_FRAMING_INCOMPLETE;
    }
    const uint8_t* payload = buf + header_len + 1;
    const uint8_t* ck = payload + payload_len;
    r_message->magic = buf[0];
    r_message->len = payload_len;
    if (mavlink1) {
        r_message->incompat_flags = 0;
        r_message->compat_flags = 0;
        r_message->seq = buf[2];
        r_message->sysid = buf[3];
        r_message->compid = buf[4];
        r_message->msgid = buf[5];
        status->flags |= MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    } else {
        r_message->incompat_flags = 0;
        r_message->compat_flags = buf[3];
        r_message->seq = buf[4];
        r_message->sysid = buf[5];
        r_message->compid = buf[6];
        r_message->msgid = (uint32_t)buf[7] | ((uint32_t)buf[8] << 8) | ((uint32_t)buf[9] << 16);
        status->flags &= (uint8_t)~MAVLINK_STATUS_FLAG_IN_MAVLINK1;
    }
    status->flags &= (uint8_t)~(MAVLINK_STATUS_FLAG_IN_SIGNED | MAVLINK_STATUS_FLAG_IN_BADSIG);
    memcpy(_MAV_PAYLOAD_NON_CONST(r_message), payload, payload_len);
    r_message->ck[0] = ck[0];
    r_message->ck[1] = ck[1];
    const uint16_t wire_crc = (uint16_t)(ck[0] | (ck[1] << 8));
    uint16_t checksum = crc_calculate(&buf[1], header_len);
    crc_accumulate_buffer(&checksum, (const char*)payload, payload_len);
    const mavlink_msg_entry_t* e = mavlink_get_msg_entry(r_message->msgid);
    if (e != NULL) {
        crc_accumulate(e->crc_extra, &checksum);
        if (payload_len < e->max_msg_len) {
            memset(&_MAV_PAYLOAD_NON_CONST(r_message)[payload_len], 0,
                   (size_t)(e->max_msg_len - payload_len));
        }
    }
    status->parse_state = MAVLINK_PARSE_STATE_IDLE;
    status->packet_idx = payload_len;
    if (e != NULL && checksum == wire_crc) {
        r_message->checksum = checksum;
        status->msg_received = MAVLINK_FRAMING_OK;
        status->current_rx_seq = r_message->seq;
        if (status->packet_rx_success_count == 0) {
            status->packet_rx_drop_count = 0;
        }
        status->packet_rx_success_count++;
    } else {
        r_message->checksum = wire_crc;
        status->msg_received = MAVLINK_FRAMING_BAD_CRC;
    }
    status->parse_error = 0;
    _mav_report_status(status, r_mavlink_status);
    *frame_len = total;
    return status->msg_received;
}

// Feeds up to len bytes of channel chan to its parser with the results of mavlink_parse_char
// fed them one by one, and stops after the byte that completes a valid frame (in r_message):
// returns 1 then, 0 when the bytes ran out first; *used is the number of bytes taken. Whole
// frames are read in one step, for callers that receive buffers.
MAVLINK_HELPER uint8_t mavlink_parse_buffer(uint8_t chan, const uint8_t* buf, size_t len,
                                            mavlink_message_t* r_message,
                                            mavlink_status_t* r_mavlink_status, size_t* used)
{
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    size_t at = 0;
    while (at < len) {
        if (status->parse_state <= MAVLINK_PARSE_STATE_IDLE) {
            // Bytes outside a frame leave nothing behind but the error count's reset.
            const size_t start = at;
            at = mavlink_next_start_marker(buf, at, len);
            if (at > start) {
                status->msg_received = MAVLINK_FRAMING_INCOMPLETE;
                _mav_report_status(status, r_mavlink_status);
                status->parse_error = 0;
            }
            if (at == len) {
                break;
            }
            size_t frame_len = 0;
            const uint8_t result = mavlink_frame_whole_buffer(status, buf + at, len - at,
                                                              r_message, r_mavlink_status,
                                                              &frame_len);
            if (result == MAVLINK_FRAMING_OK) {
                *used = at + frame_len;
                return 1;
            }
            if (result == MAVLINK_FRAMING_BAD_CRC) {
                _mav_parse_error(status);
                status->msg_received = MAVLINK_FRAMING_INCOMPLETE;
                at += frame_len;
                continue;
            }
        }
        if (mavlink_parse_char(chan, buf[at++], r_message, r_mavlink_status)) {
            *used = at;
            return 1;
        }
    }
    *used = at;
    return 0;
}
// zk addition end

MAVLINK_HELPER void mavlink_set_proto_version(uint8_t chan, unsigned int version)
{
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    if (version > 1) {
        status->flags &= (uint8_t)~MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    } else {
        status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    }
}

MAVLINK_HELPER unsigned int mavlink_get_proto_version(uint8_t chan)
{
    return (mavlink_get_channel_status(chan)->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) ? 1 : 2;
}

#ifdef __cplusplus
}
#endif
