#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "generic_port.h"
#include "mavlink_frame_parser.h"

namespace mavlinksdk::comm {

// A TCP client to an autopilot, simulator or MAVLink router that listens. The reading thread
// connects, and after a refusal, a reset or a silence as long as a lost heartbeat it closes and
// connects again with a pause that doubles until a connection brings a frame; the console hears
// once that the link is down and once, at the first frame, that it is back. Writes never wait:
// a frame that finds the socket's buffer full, or that a lost connection cut short, is dropped
// and counted.
//
// m_write_lock guards the socket for writes and the rest of a frame the socket took only in
// part, which goes out before anything else. The reading thread alone opens and closes the
// socket, taking m_write_lock to swap it; stop() only shuts it down, which wakes the reader.
class TCPPort : public GenericPort {
public:
    TCPPort(const char* host, int port);
    ~TCPPort() override;
    TCPPort(const TCPPort&) = delete;
    TCPPort& operator=(const TCPPort&) = delete;

    int read_message(mavlink_message_t& message) override;
    bool drained() const override;
    int write_message(const mavlink_message_t& message) override;
    // Started and not stopped; whether a connection is up shows in is_connected().
    bool is_running() override { return m_started && !m_stopped; }
    void start() override;
    void stop() override;

    bool is_connected() const { return m_socket >= 0; }
    uint64_t dropped_frames() const { return m_dropped_frames; }

private:
    using Clock = std::chrono::steady_clock;

    bool connect_now();
    int open_socket(std::string& failure);
    void close_socket(const std::string& reason);
    void frame_received();
    void wait_before_next_attempt();
    // Once per outage.
    void report_down(const std::string& reason);
    // Waits for input (and for room, while a frame is half sent) at most `timeout_ms`.
    int receive(int timeout_ms);
    bool flush_pending();
    std::string name() const;

    const std::string m_host;
    const int m_port;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_socket{-1};
    std::atomic<uint64_t> m_dropped_frames{0};

    std::mutex m_write_lock;
    std::vector<uint8_t> m_pending;
    std::atomic<bool> m_has_pending{false};
    bool m_dropping = false;
    uint64_t m_dropped_in_run = 0;

    // Touched by the reading thread only.
    bool m_ever_connected = false;
    bool m_outage_reported = false;
    // A frame has come over the connection in use.
    bool m_link_up = false;
    Clock::duration m_backoff;
    Clock::time_point m_next_attempt{};
    Clock::time_point m_last_byte{};
    uint8_t m_buffer[4096];
    int m_buffer_cursor = 0;
    int m_buffer_length = 0;
    CMavlinkFrameParser m_parser;
};

}  // namespace mavlinksdk::comm
