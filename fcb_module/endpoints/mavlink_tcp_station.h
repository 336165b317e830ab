#pragma once

#include "endpoints/mavlink_router.h"

#include <ardupilotmega/mavlink.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::fcb {

// One ground station connected to a "tcp-server" endpoint. Frames go out whole or not at all:
// a frame that finds the socket's buffer full is dropped, and the rest of a frame the socket
// took only in part goes out before anything else, so the stream never carries a torn frame.
class CTcpStation {
public:
    using Clock = std::chrono::steady_clock;
    // A station further behind than this loses frames rather than receiving old ones.
    static constexpr int kSecondsBuffered = 2;
    // The send buffer's bounds: the kernel's default for a slow link, and the most a station
    // may hold (the kernel caps it further at net.core.wmem_max).
    static constexpr int kMinSendBuffer = 16 * 1024;
    static constexpr int kMaxSendBuffer = 1024 * 1024;

    // The socket's send buffer for an autopilot link of that rate (the kernel doubles it for
    // its own accounting).
    static int sendBufferFor(uint32_t link_bytes_per_second);

    // Takes the connected socket; it is made non-blocking.
    CTcpStation(int socket, CMavlinkRouter::STATION_ID id, const sockaddr_in& peer,
                Clock::time_point now, int send_buffer);
    ~CTcpStation();
    CTcpStation(const CTcpStation&) = delete;
    CTcpStation& operator=(const CTcpStation&) = delete;

    int socket() const { return m_socket; }
    CMavlinkRouter::STATION_ID id() const { return m_id; }
    const sockaddr_in& peer() const { return m_peer; }
    bool hasPending() const { return !m_pending.empty(); }
    // The connection failed or the station closed it.
    bool ended() const { return m_ended; }
    // Sent a frame its endpoint admitted (at once where no signing is required): only then is
    // it sent anything.
    bool accepted() const { return m_accepted; }
    void accept() { m_accepted = true; }
    Clock::time_point connected() const { return m_connected; }

    // False when the frame was dropped because the station does not keep up.
    bool send(const uint8_t* bytes, std::size_t length, Clock::time_point now);
    // The frames in one write; the number dropped because the station does not keep up.
    std::size_t send(const iovec* frames, std::size_t count, Clock::time_point now);
    // Sends what is left of a frame sent in part.
    void flush(Clock::time_point now);
    // Reads what has arrived and appends its whole frames.
    void receive(std::vector<mavlink_message_t>& frames, Clock::time_point now);
    // Has said nothing for `silence`, and taken nothing of what waited for it as long.
    bool silent(Clock::time_point now, Clock::duration silence) const;

private:
    // Bytes sent, 0 when the buffer is full, -1 when the connection failed.
    ssize_t write(const iovec* parts, std::size_t count, Clock::time_point now);

    const int m_socket;
    const CMavlinkRouter::STATION_ID m_id;
    const sockaddr_in m_peer;
    const Clock::time_point m_connected;
    std::vector<uint8_t> m_pending;
    bool m_ended = false;
    bool m_accepted = false;
    Clock::time_point m_last_received;
    // Since when the socket has had no room for what was sent to the station.
    std::optional<Clock::time_point> m_blocked_since;
    mavlink_message_t m_parse_buffer{};
    mavlink_status_t m_parse_status{};
};

}  // namespace kovra::fcb
