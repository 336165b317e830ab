/*
 * Keeps a TCP connection to one host and port alive and carries MAVLink frames over it. The
 * reading thread drives the connection through read_message(): it connects when there is no
 * socket, waits for data, parses it, and closes on an error or a long silence, with growing pauses
 * between attempts. Other threads send through write_message(), which does not wait for room: the
 * tail of a half-sent frame is kept in m_pending, and whole frames are dropped while the send
 * buffer is full. m_write_lock covers m_pending and each change of the socket.
 */
#include "tcp_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "colors.h"
#include "logging.h"

namespace mavlinksdk::comm {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 200ms;
constexpr auto kLongestBackoff = 5s;
// As long as a lost heartbeat: a connection that brings nothing for that long is dead.
constexpr auto kSilence = 5s;
// Applies to each address, so a host name with three dead addresses can take 3 s per attempt.
constexpr int kConnectTimeoutMs = 1000;
// How long one read waits. A frame cut by a pause is kept however long the pause: the stream
// loses nothing, so its rest will come.
constexpr int kReceiveWaitMs = 500;
constexpr auto kStoppedPause = 100ms;
// Keepalive probes after 2 s idle, one a second, three unanswered: a dead peer shows within
// about 5 s, and unacknowledged data fails the connection after as long.
constexpr int kKeepIdleSeconds = 2;
constexpr int kKeepIntervalSeconds = 1;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 5000;

// receive() results besides a byte count.
constexpr int kQuiet = 0;
constexpr int kClosed = -1;
// The wait ended early without bytes, after a signal or because there was room to send. Unlike
// kQuiet it does not lead to the silence check.
constexpr int kNothingToRead = -2;

// The result is not looked at: a refused option leaves a connection that still works.
void set_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof(value));
}

void tune(int fd) {
    // Small frames go out at once instead of being held back to be joined with later ones.
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeoutMs));
}

// A non-blocking connection to one address, within kConnectTimeoutMs; -1 with `failure` set.
int connect_to(const addrinfo& address, std::string& failure) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
    if (fd < 0) {
        failure = std::strerror(errno);
        return -1;
    }
    // On a non-blocking socket EINPROGRESS is the usual answer; the poll() below then bounds the
    // wait.
    if (connect(fd, address.ai_addr, address.ai_addrlen) < 0 && errno != EINPROGRESS) {
        failure = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd wait{fd, POLLOUT, 0};
    const int ready = poll(&wait, 1, kConnectTimeoutMs);
    int error = 0;
    socklen_t length = sizeof(error);
    if (ready == 1) {
        // Being writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    } else {
        error = ready == 0 ? ETIMEDOUT : errno;
    }
    if (error != 0) {
        failure = std::strerror(error);
        ::close(fd);
        return -1;
    }
    tune(fd);
    return fd;
}

}  // namespace

TCPPort::TCPPort(const char* host, int port)
    : m_host(host), m_port(port), m_backoff(kFirstBackoff) {}

// The reading and sending threads must be done by now, as no lock is taken.
TCPPort::~TCPPort() {
    const int fd = m_socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string TCPPort::name() const {
    return m_host + ":" + std::to_string(m_port);
}

// Does not connect; the next read_message() does, so the caller does not wait for the network.
void TCPPort::start() {
    m_stopped = false;
    m_started = true;
    LOG_INFO << "TCP link to " << name() << " started";
}

void TCPPort::stop() {
    m_stopped = true;
    // Wakes the reading thread, which closes the socket.
    std::lock_guard<std::mutex> guard(m_write_lock);
    // The lock keeps close_socket() from taking the descriptor away between this load and
    // shutdown(). Otherwise the number could already belong to another open file.
    const int fd = m_socket;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

// Looks the host up at each attempt, so a changed address is found on reconnecting. Addresses,
// IPv4 or IPv6, are tried in the resolver's order until one connects. `failure` then holds the
// reason of the last one that failed and means something only when the result is -1.
int TCPPort::open_socket(std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved =
        getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &found);
    if (resolved != 0) {
        failure = gai_strerror(resolved);
        return -1;
    }
    int fd = -1;
    for (const addrinfo* address = found; address != nullptr && fd < 0;
         address = address->ai_next) {
        fd = connect_to(*address, failure);
    }
    freeaddrinfo(found);
    return fd;
}

bool TCPPort::connect_now() {
    std::string failure;
    const int fd = open_socket(failure);
    if (fd < 0) {
        report_down(failure);
        wait_before_next_attempt();
        return false;
    }
    {
        // Only the hand-over is locked. While the connecting goes on, senders find m_socket at -1
        // and return at once.
        std::lock_guard<std::mutex> guard(m_write_lock);
        m_socket = fd;
    }
    // The silence is counted from here, so a new peer has the full 5 s to send its first byte.
    m_last_byte = Clock::now();
    m_link_up = false;
    return true;
}

// A peer that accepts and closes at once is not back: only a frame shows that the link works.
void TCPPort::frame_received() {
    // Only the first frame of each connection gets past this.
    if (m_link_up) {
        return;
    }
    m_link_up = true;
    // Reset here and not on connecting, so the pauses keep growing for a peer that accepts but
    // sends no frame.
    m_backoff = kFirstBackoff;
    std::cout << COLOR_BOLD_GREEN << "TCP link to " << name()
              << (m_ever_connected ? " is back" : " is connected") << COLOR_RESET << std::endl;
    LOG_INFO << "TCP link to " << name() << (m_ever_connected ? " is back" : " is connected");
    m_ever_connected = true;
    m_outage_reported = false;
}

// Pauses run 200, 400, 800, 1600 and 3200 ms, then stay at 5 s because 6400 ms is over the limit.
void TCPPort::wait_before_next_attempt() {
    m_next_attempt = Clock::now() + m_backoff;
    m_backoff = std::min<Clock::duration>(m_backoff * 2, kLongestBackoff);
}

// One notice per outage: the flag stays set through failed attempts until frame_received() clears
// it. After stop() the end of the connection is expected and not reported.
void TCPPort::report_down(const std::string& reason) {
    if (m_stopped || m_outage_reported) {
        return;
    }
    m_outage_reported = true;
    std::cout << COLOR_BOLD_RED << "TCP link to " << name() << " is down: " << reason
              << "; connecting again" << COLOR_RESET << std::endl;
    LOG_WARNING << "TCP link to " << name() << " is down: " << reason;
}

// For the reading thread only, as it resets the parser and the receive buffer, which have no lock.
void TCPPort::close_socket(const std::string& reason) {
    int fd;
    bool frame_cut = false;
    {
        std::lock_guard<std::mutex> guard(m_write_lock);
        // Once this is -1 under the lock, no sender and no stop() can pick the descriptor up, so
        // it can be closed after the lock is released.
        fd = m_socket.exchange(-1);
        // The rest of a frame belongs to this connection only: that frame is lost.
        frame_cut = !m_pending.empty();
        if (frame_cut) {
            ++m_dropped_frames;
        }
        m_pending.clear();
        m_has_pending = false;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (frame_cut) {
        LOG_WARNING << "TCP link to " << name() << ": a frame sent in part is dropped";
    }
    // A frame begun on the old connection must not be continued with bytes of the next one.
    m_parser = CMavlinkFrameParser();
    m_buffer_cursor = 0;
    m_buffer_length = 0;
    m_link_up = false;
    wait_before_next_attempt();
    report_down(reason);
}

// Call with m_write_lock held and m_pending not empty. True means that the tail is gone and a new
// frame may follow. If send() takes 60 of 100 bytes, 40 stay and the result is false; on an error
// all of them stay.
bool TCPPort::flush_pending() {
    const int fd = m_socket;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error code; without it SIGPIPE
    // would end the process by default.
    const ssize_t sent = send(fd, m_pending.data(), m_pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + sent);
    }
    m_has_pending = !m_pending.empty();
    return m_pending.empty();
}

// Returns a byte count above zero or one of the constants kQuiet, kClosed and kNothingToRead. On
// kClosed the socket has already been closed and the next attempt scheduled.
int TCPPort::receive(int timeout_ms) {
    // Used without the lock, since close_socket() runs on this same thread.
    const int fd = m_socket;
    // POLLOUT is asked for only with a tail to send. A socket is writable most of the time, so
    // poll() would otherwise return at once and the thread would spin.
    pollfd wait{fd, static_cast<short>(POLLIN | (m_has_pending ? POLLOUT : 0)), 0};
    const int ready = poll(&wait, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            return kNothingToRead;
        }
        close_socket(std::strerror(errno));
        return kClosed;
    }
    if (ready == 0) {
        return kQuiet;
    }
    if ((wait.revents & POLLOUT) != 0) {
        std::lock_guard<std::mutex> guard(m_write_lock);
        // Asked again under the lock: a sender may have flushed the tail since poll() was set up.
        if (!m_pending.empty()) {
            flush_pending();
        }
    }
    // A hangup or error goes on to recv(), which delivers the remaining bytes first and then the
    // end or the error code.
    if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return kNothingToRead;
    }
    const ssize_t received = recv(fd, m_buffer, sizeof(m_buffer), MSG_DONTWAIT);
    if (received > 0) {
        m_last_byte = Clock::now();
        return static_cast<int>(received);
    }
    if (received == 0) {
        close_socket("closed by the other end");
        return kClosed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return kNothingToRead;
    }
    close_socket(std::strerror(errno));
    return kClosed;
}

// Returns 1 with a frame in `message`, otherwise 0, after a short wait, a failed attempt or a read
// that completed no frame. Frames the parser already holds are handed out first, even after
// stop().
int TCPPort::read_message(mavlink_message_t& message) {
    if (m_parser.next(message)) {
        frame_received();
        return 1;
    }
    if (m_stopped || !m_started) {
        std::this_thread::sleep_for(kStoppedPause);
        return 0;
    }
    if (m_socket < 0) {
        const Clock::time_point now = Clock::now();
        if (now < m_next_attempt) {
            // Sleeps in slices of at most 100 ms, so a stop() during a 5 s pause is noticed soon.
            std::this_thread::sleep_for(std::min<Clock::duration>(m_next_attempt - now, 100ms));
            return 0;
        }
        if (!connect_now()) {
            return 0;
        }
    }
    if (m_buffer_cursor >= m_buffer_length) {
        const int result = receive(kReceiveWaitMs);
        // Checked after a wait of 500 ms that brought nothing, so a silent connection ends roughly
        // 5 to 5.5 s after its last byte.
        if (result == kQuiet && Clock::now() - m_last_byte > kSilence) {
            close_socket("nothing received for 5 s");
        }
        if (result <= 0) {
            return 0;
        }
        m_buffer_cursor = 0;
        m_buffer_length = result;
    }
    const bool found = m_parser.parseAt(m_buffer, m_buffer_length, m_buffer_cursor, message);
    if (!found) {
        return 0;
    }
    frame_received();
    return 1;
}

bool TCPPort::drained() const {
    return m_buffer_cursor >= m_buffer_length && !m_parser.pending();
}

// Returns the frame's length once the connection has taken it, even if its tail still sits in
// m_pending, and -1 when there is no socket, the connection is broken or the frame was dropped.
int TCPPort::write_message(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    std::lock_guard<std::mutex> guard(m_write_lock);
    const int fd = m_socket;
    if (fd < 0) {
        return -1;
    }
    ssize_t sent = -1;
    // A tail left from an earlier frame goes first. If it cannot go out completely, the new frame
    // is dropped whole and counted as for a full buffer.
    if (m_pending.empty() || flush_pending()) {
        sent = send(fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
        errno = EAGAIN;
    }
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A broken connection: the reading thread notices it and connects again.
            return -1;
        }
        ++m_dropped_frames;
        ++m_dropped_in_run;
        // The console gets one line per run of drops; the number follows in the log when a frame
        // is accepted again.
        if (!m_dropping) {
            m_dropping = true;
            std::cout << COLOR_YELLOW << "TCP link to " << name()
                      << ": send buffer full, frames are dropped" << COLOR_RESET << std::endl;
        }
        return -1;
    }
    // If send() takes 200 of 280 bytes, the last 80 are kept. receive() or the next
    // write_message() sends them.
    if (sent < length) {
        // The stream must not carry a torn frame: the rest goes out before anything else.
        m_pending.assign(buffer + sent, buffer + length);
        m_has_pending = true;
    }
    if (m_dropping) {
        m_dropping = false;
        LOG_WARNING << "TCP link to " << name() << ": " << m_dropped_in_run
                    << " frames dropped while the send buffer was full";
        m_dropped_in_run = 0;
    }
    return length;
}

}  // namespace mavlinksdk::comm
