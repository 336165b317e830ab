/*
 * Reads and writes one station's socket without waiting. A write can end inside a frame; the rest
 * is kept in m_pending and goes out before any other byte, so that frames never mix in the stream,
 * and while it is stuck new frames are dropped. A failed read or write only sets m_ended; the
 * socket stays open until the destructor closes it.
 */
#include "endpoints/mavlink_tcp_station.h"

#include "mavlink_helper.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kovra::fcb {

namespace {

constexpr std::size_t kReceiveChunk = 4096;
// Reads per wake-up, so that one busy station cannot hold the thread.
constexpr int kReadsPerWake = 16;

}  // namespace

int CTcpStation::sendBufferFor(uint32_t link_bytes_per_second) {
    // Multiplied in 64 bits, as a high rate times the seconds could overflow 32 bits before the
    // clamp.
    const uint64_t wanted = static_cast<uint64_t>(link_bytes_per_second) * kSecondsBuffered;
    return static_cast<int>(std::clamp<uint64_t>(wanted, kMinSendBuffer, kMaxSendBuffer));
}

CTcpStation::CTcpStation(int socket, CMavlinkRouter::STATION_ID id, const sockaddr_in& peer,
                         Clock::time_point now, int send_buffer)
    : m_socket(socket), m_id(id), m_peer(peer), m_connected(now), m_last_received(now) {
    fcntl(m_socket, F_SETFL, fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    // Without this the kernel may hold a small frame back until earlier data is acknowledged.
    setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
}

CTcpStation::~CTcpStation() {
    close(m_socket);
}

ssize_t CTcpStation::write(const iovec* parts, std::size_t count, Clock::time_point now) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = count;
    // With MSG_NOSIGNAL a write to a closed connection fails with EPIPE; otherwise it would raise
    // SIGPIPE, which ends the process by default.
    const ssize_t sent = sendmsg(m_socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
        m_blocked_since.reset();
        return sent;
    }
    if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // Keeps the first of several refusals in a row, from which silent() measures; any bytes
        // taken clear it.
        if (!m_blocked_since) {
            m_blocked_since = now;
        }
        return 0;
    }
    m_ended = true;
    return -1;
}

void CTcpStation::flush(Clock::time_point now) {
    if (m_pending.empty()) {
        return;
    }
    const iovec pending{m_pending.data(), m_pending.size()};
    const ssize_t sent = write(&pending, 1, now);
    if (sent > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + sent);
    }
}

bool CTcpStation::send(const uint8_t* bytes, std::size_t length, Clock::time_point now) {
    const iovec frame{const_cast<uint8_t*>(bytes), length};
    return send(&frame, 1, now) == 0;
}

std::size_t CTcpStation::send(const iovec* frames, std::size_t count, Clock::time_point now) {
    if (m_ended || count == 0) {
        return 0;
    }
    flush(now);
    if (!m_pending.empty()) {
        return count;
    }
    const ssize_t sent = write(frames, count, now);
    if (sent < 0) {
        return 0;
    }
    // The frames taken whole, then the rest of one taken in part, to go before anything else;
    // those after it are dropped.
    std::size_t left = static_cast<std::size_t>(sent);
    std::size_t taken = 0;
    // For frames of 20, 30 and 40 bytes with 35 sent, the first is whole and 15 bytes of the
    // second are out. Its other 15 become m_pending, it counts as taken, and the result is 1
    // dropped.
    while (taken < count && left >= frames[taken].iov_len) {
        left -= frames[taken].iov_len;
        ++taken;
    }
    if (taken < count && left > 0) {
        const uint8_t* frame = static_cast<const uint8_t*>(frames[taken].iov_base);
        m_pending.assign(frame + left, frame + frames[taken].iov_len);
        ++taken;
    }
    return count - taken;
}

void CTcpStation::receive(std::vector<mavlink_message_t>& frames, Clock::time_point now) {
    uint8_t buffer[kReceiveChunk];
    for (int i = 0; i < kReadsPerWake && !m_ended; ++i) {
        const ssize_t length = recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (length == 0 ||
            (length < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_ended = true;
            return;
        }
        if (length < 0) {
            return;
        }
        m_last_received = now;
        mavlink_message_t frame;
        for (ssize_t k = 0; k < length; ++k) {
            // The parser's state lives in members, so a frame split between two reads is completed
            // by the later one.
            if (mavlinksdk::CMavlinkHelper::parseByte(m_parse_buffer, m_parse_status, buffer[k],
                                                      frame)) {
                frames.push_back(frame);
            }
        }
    }
}

bool CTcpStation::silent(Clock::time_point now, Clock::duration silence) const {
    // Both must hold: a station that sends nothing but keeps reading stays, and so does one that
    // stops reading but still sends.
    return now - m_last_received >= silence && m_blocked_since && now - *m_blocked_since >= silence;
}

}  // namespace kovra::fcb
