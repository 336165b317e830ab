#pragma once

// The autopilot side of the SDK receive fuzzer. Not code under test: built without coverage, so
// that feeding bytes costs little next to handling the frames.

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "generic_port.h"

// Hands one input to the reading thread in one go: bytes for the SDK's parser, then frames as
// that parser would give them. feed() returns once the thread has asked for more, that is, after
// it has handled the last frame. The thread reads without the lock and sleeps on it only between
// inputs, with no time-out: nothing ever stops it.
class CFuzzPort : public mavlinksdk::comm::GenericPort {
public:
    void feed(std::vector<uint8_t> bytes, std::vector<mavlink_message_t> messages);

    // The next frame parsed from the bytes, else the next of the messages.
    int read_message(mavlink_message_t& message) override;
    // What the SDK answers must be a frame that fits on the wire.
    int write_message(const mavlink_message_t& message) override;

    bool is_running() override { return m_running; }
    void start() override { m_running = true; }
    void stop() override { m_running = false; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock: the next input and the hand-over state.
    std::vector<uint8_t> m_bytes;
    std::vector<mavlink_message_t> m_messages;
    bool m_pending = false;
    bool m_drained = false;
    std::atomic<bool> m_running{false};
    // Touched by the reading thread only.
    std::vector<uint8_t> m_input;
    size_t m_cursor = 0;
    std::vector<mavlink_message_t> m_frames;
    size_t m_next = 0;
    mavlink_message_t m_parse_buffer{};
    mavlink_status_t m_parse_status{};
};

// Reads the input as records of [system id][component id][message index][payload length]
// [payload] and frames each as the message of the dialect at that index, with a valid checksum.
std::vector<mavlink_message_t> framedMessages(const uint8_t* data, size_t size);
