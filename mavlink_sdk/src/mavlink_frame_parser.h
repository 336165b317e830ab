#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace mavlinksdk::comm {

// Byte-wise MAVLink framing for the autopilot link. The library's parser drops every byte of a
// frame that fails, so a start marker in line noise can swallow the real frames that follow it;
// here the bytes of a failed frame after its start marker are parsed again, and a frame that
// arrives whole is never lost. Used by the reading thread only.
class CMavlinkFrameParser {
public:
    // Feeds one byte; true when `message` holds a complete frame with a valid checksum.
    bool parse(uint8_t byte, mavlink_message_t& message);
    // Feeds the bytes of `data` up to the first that completes a frame, with the results of
    // feeding them one by one; `used` is the number taken. Frames that lie whole in `data` are
    // read in one step.
    bool parse(const uint8_t* data, std::size_t size, std::size_t& used,
               mavlink_message_t& message);
    // The same over data[cursor, length), a link's read buffer, moving `cursor` past the bytes
    // taken.
    bool parseAt(const uint8_t* data, int length, int& cursor, mavlink_message_t& message);
    // True when bytes kept from a failed frame complete a frame without further input.
    bool next(mavlink_message_t& message);
    // Bytes kept from a failed frame wait to be parsed again (next() may find a frame).
    bool pending() const { return !m_pending.empty(); }
    // The line went quiet: a frame still in progress is taken for a false start and its bytes
    // are parsed again, so frames held behind it come out without waiting for more traffic.
    void flush();

private:
    bool feed(uint8_t byte, mavlink_message_t& message);
    void restart();
    bool idle() const;

    mavlink_message_t m_buffer{};
    mavlink_status_t m_status{};
    std::vector<uint8_t> m_candidate;  // bytes of the frame being parsed, from its start marker
    std::deque<uint8_t> m_pending;     // bytes still to be parsed
};

}  // namespace mavlinksdk::comm
