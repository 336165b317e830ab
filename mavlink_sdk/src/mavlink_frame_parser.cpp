/*
 * Turns a byte stream into MAVLink frames and gives the bytes of a failed frame a second reading.
 * Bytes queue in m_pending, go one at a time through feed() into the library's parser, and are
 * copied to m_candidate while a frame is open. On failure restart() moves that copy, less its
 * first byte, back to the front of the queue. The array form skips the queue for frames it can
 * read in one step.
 */
#include "mavlink_frame_parser.h"

namespace mavlinksdk::comm {

bool CMavlinkFrameParser::parse(uint8_t byte, mavlink_message_t& message) {
    m_pending.push_back(byte);
    // The byte queues behind those kept earlier, so the order of arrival holds. At most one frame
    // comes out per call; while pending() is true, next() may give more.
    return next(message);
}

bool CMavlinkFrameParser::parse(const uint8_t* data, std::size_t size, std::size_t& used,
                                mavlink_message_t& message) {
    std::size_t at = 0;
    while (at < size) {
#ifdef MAVLINK_HAVE_BUFFER_PARSER
        // Only with no bytes waiting and no frame open: otherwise the data here would overtake
        // earlier bytes or cut into the open frame.
        if (m_pending.empty() && idle()) {
            at = mavlink_next_start_marker(data, at, size);
            if (at == size) {
                break;
            }
            std::size_t frame_length = 0;
            mavlink_status_t frame_status;
            const uint8_t result = mavlink_frame_whole_buffer(
                &m_status, data + at, size - at, &message, &frame_status, &frame_length);
            if (result == MAVLINK_FRAMING_OK) {
                // With the marker at 3 and a frame of 12 bytes, 15 bytes are taken, the noise
                // before the marker included.
                used = at + frame_length;
                return true;
            }
            if (result == MAVLINK_FRAMING_BAD_CRC) {
                // As for a frame failed byte by byte: what followed its start marker is read
                // again.
                m_status.parse_error++;
                at++;
                continue;
            }
        }
#endif
        // Any other result, such as a frame cut off by the end of the data, goes on byte by byte,
        // so that the parser keeps the part until the next call.
        if (parse(data[at++], message)) {
            used = at;
            return true;
        }
    }
    used = size;
    return false;
}

bool CMavlinkFrameParser::parseAt(const uint8_t* data, int length, int& cursor,
                                  mavlink_message_t& message) {
    std::size_t used = 0;
    // Needs cursor <= length, as a negative difference would turn into a huge size. With cursor 10
    // and length 50, 40 bytes are offered; if 15 are taken, cursor becomes 25.
    const bool found =
        parse(data + cursor, static_cast<std::size_t>(length - cursor), used, message);
    cursor += static_cast<int>(used);
    return found;
}

bool CMavlinkFrameParser::next(mavlink_message_t& message) {
    // feed() may put bytes back at the front while this runs. It still ends, because each failed
    // frame loses its first byte for good.
    while (!m_pending.empty()) {
        const uint8_t byte = m_pending.front();
        m_pending.pop_front();
        if (feed(byte, message)) {
            return true;
        }
    }
    return false;
}

void CMavlinkFrameParser::flush() {
    // restart() needs at least one byte in m_candidate. It only refills the queue; the caller gets
    // the frames from next().
    if (!m_candidate.empty()) {
        restart();
    }
}

// Gives up the frame in progress: its start marker was noise or the frame was damaged, and what
// followed the marker may hold whole frames.
void CMavlinkFrameParser::restart() {
    m_status.msg_received = MAVLINK_FRAMING_INCOMPLETE;
    m_status.parse_state = MAVLINK_PARSE_STATE_IDLE;
    // These bytes arrived before the ones still waiting, so they go in front: candidate A B C with
    // D pending gives B C D.
    m_pending.insert(m_pending.begin(), m_candidate.begin() + 1, m_candidate.end());
    m_candidate.clear();
}

bool CMavlinkFrameParser::idle() const {
    return m_status.parse_state == MAVLINK_PARSE_STATE_UNINIT ||
           m_status.parse_state == MAVLINK_PARSE_STATE_IDLE;
}

bool CMavlinkFrameParser::feed(uint8_t byte, mavlink_message_t& message) {
    // Taken before the library sees the byte, since that call changes the state.
    const bool was_idle = idle();
    if (was_idle) {
        m_candidate.clear();
    }
    mavlink_status_t frame_status;
    const uint8_t result =
        mavlink_frame_char_buffer(&m_buffer, &m_status, byte, &message, &frame_status);
    if (result == MAVLINK_FRAMING_OK) {
        m_candidate.clear();
        return true;
    }
    // Stored before the failure check, so that restart() returns this byte too; it may itself be
    // the marker of a real frame.
    m_candidate.push_back(byte);
    // A frame also fails when the parser gives it up midway, idle again or restarted on this
    // byte.
    const bool abandoned =
        !was_idle && (idle() || m_status.parse_state == MAVLINK_PARSE_STATE_GOT_STX);
    const bool failed =
        result == MAVLINK_FRAMING_BAD_CRC || result == MAVLINK_FRAMING_BAD_SIGNATURE || abandoned;
    if (failed) {
        m_status.parse_error++;
        restart();
    } else if (idle()) {
        // Still idle after the byte: it was noise outside any frame and is not kept.
        m_candidate.clear();
    }
    return false;
}

}  // namespace mavlinksdk::comm
