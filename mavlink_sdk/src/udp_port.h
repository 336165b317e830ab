#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "generic_port.h"
#include "mavlink_frame_parser.h"

namespace mavlinksdk::comm {

// A UDP socket to the autopilot, bound to the configured address and port. The peer is the
// sender of the latest datagram, its address and port both; frames to send before the first
// datagram have nowhere to go and are dropped, counted, with one console line.
//
// Locks, taken in this order only: m_receive_lock is held by the reading thread while it waits
// for a datagram, so stop() can close the socket only once that wait has ended; m_lock guards the
// learned peer and the socket for sends, and is never held while waiting, so a send never waits
// for an incoming datagram. The receive buffer belongs to the reading thread alone.
class UDPPort : public GenericPort {
public:
    UDPPort();
    UDPPort(const char* target_ip, int udp_port);
    ~UDPPort() override;
    UDPPort(const UDPPort&) = delete;
    UDPPort& operator=(const UDPPort&) = delete;

    int read_message(mavlink_message_t& message) override;
    bool drained() const override;
    int write_message(const mavlink_message_t& message) override;
    bool is_running() override { return m_open; }
    void start() override;
    void stop() override;
    // Frames dropped because no datagram had arrived yet.
    uint64_t frames_before_peer() const { return m_frames_before_peer; }

private:
    static constexpr int kBufferLength = 65507;
    // _read_port's result when the receive wait ended without a datagram: the autopilot is
    // silent, which is not an error.
    static constexpr int kNoDatagram = -2;
    // _write_port's result when no datagram has arrived yet, so the peer is unknown.
    static constexpr int kNoPeer = -2;

    // The number of bytes left to parse, of the last datagram or else of the next one.
    int _read_port();
    int _write_port(char* buffer, unsigned length);
    int receive_datagram();
    void learn_peer(const std::string& address, int port);

    std::mutex m_receive_lock;
    std::mutex m_lock;
    uint8_t m_buffer[kBufferLength];
    int m_buffer_cursor = 0;
    int m_buffer_length = 0;
    std::string m_configured_address;
    std::string m_target_address;
    int m_receive_port;
    int m_transmit_port = -1;
    std::atomic<uint64_t> m_frames_before_peer{0};
    std::atomic<int> m_socket{-1};
    std::atomic<bool> m_open{false};

    // Touched by the reading thread only.
    CMavlinkFrameParser m_parser;
};

}  // namespace mavlinksdk::comm
