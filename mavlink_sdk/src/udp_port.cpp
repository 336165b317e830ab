/*
 * Receives MAVLink frames in datagrams on a bound UDP socket and sends frames back to the sender
 * of the latest one. A read first takes what the parser still holds, then waits for a datagram,
 * whose source address becomes the target of later sends. Reading and sending therefore meet in
 * the learned peer, and a send before the first datagram returns kNoPeer. start() has to succeed
 * before either direction works; stop() clears m_open first, so that the failures it causes in a
 * running read or write are not reported as errors.
 */
#include "udp_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "colors.h"
#include "logging.h"

namespace mavlinksdk::comm {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1";
constexpr int kDefaultReceivePort = 16455;
constexpr int kReceiveTimeoutSeconds = 1;
// Slept after a failed receive, so that a caller reading in a loop does not spin on a broken or
// closed socket.
constexpr auto kReceiveFailurePause = std::chrono::milliseconds(200);

// IPv4 address of a dotted address or a host name; false when it names neither.
bool resolve_ipv4(const std::string& address, in_addr& result) {
    // A dotted address is settled here without asking the resolver, which could block on the
    // network.
    if (inet_pton(AF_INET, address.c_str(), &result) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    // Just the first address found is used, copied out before the list that holds it is freed.
    result = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

UDPPort::UDPPort() : UDPPort(kDefaultAddress, kDefaultReceivePort) {}

UDPPort::UDPPort(const char* target_ip, int udp_port)
    : m_configured_address(target_ip), m_target_address(target_ip), m_receive_port(udp_port) {}

UDPPort::~UDPPort() {
    // The exchange leaves -1 behind, so a descriptor already closed by stop() is not closed a
    // second time.
    const int fd = m_socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

// Throws the int 1 when the socket cannot be created, the address resolved or the port bound,
// after closing what it had opened. The members change to the open state only once the bind has
// succeeded.
void UDPPort::start() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("error socket failed");
        throw 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_receive_port));
    if (!resolve_ipv4(m_configured_address, address.sin_addr)) {
        errno = EADDRNOTAVAIL;
        perror("error bind failed");
        ::close(fd);
        throw 1;
    }
    // A bounded wait lets the reading thread notice a stop request while the autopilot is silent.
    const timeval receive_timeout = {kReceiveTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        perror("error bind failed");
        ::close(fd);
        m_socket = -1;
        throw 1;
    }
    // The descriptor is published before m_open, so a reader that sees the port open also finds
    // its socket.
    m_socket = fd;
    m_open = true;
    LOG_INFO << "UDP port bound to " << m_configured_address << ":" << m_receive_port;
    std::cout << std::endl;
}

void UDPPort::stop() {
    const int fd = m_socket;
    if (fd < 0) {
        return;
    }
    m_open = false;
    // Wakes a receive waiting for a datagram; the socket is closed once that receive has ended.
    shutdown(fd, SHUT_RDWR);
    // The order matches the one in the header. The first lock waits out a running receive, the
    // second a running send, so neither can use a descriptor number that has been closed and
    // perhaps given to another file.
    std::lock_guard<std::mutex> receive_guard(m_receive_lock);
    std::lock_guard<std::mutex> guard(m_lock);
    const int closing = m_socket.exchange(-1);
    if (closing >= 0) {
        ::close(closing);
    }
}

// A transmit port below 1 means that no peer is known yet. A peer that returns from the same
// address with another port is followed without a log line.
void UDPPort::learn_peer(const std::string& address, int port) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_transmit_port < 1) {
        LOG_INFO << "UDP port " << m_configured_address << ":" << m_receive_port
                 << ": autopilot at " << address << ":" << port << ", "
                 << m_frames_before_peer.load() << " frames dropped before its first datagram";
    } else if (address != m_target_address) {
        LOG_WARNING << "UDP port " << m_configured_address << ":" << m_receive_port
                    << ": the autopilot's address changed from " << m_target_address << " to "
                    << address << ":" << port;
    }
    m_target_address = address;
    m_transmit_port = port;
}

int UDPPort::receive_datagram() {
    std::lock_guard<std::mutex> receive_guard(m_receive_lock);
    const int fd = m_socket;
    if (fd < 0 || !m_open) {
        errno = EBADF;
        return -1;
    }
    sockaddr_in sender{};
    socklen_t sender_length = sizeof(sender);
    // The buffer's 65507 bytes are the largest UDP payload over IPv4 (65535 less 20 for the IP
    // header and 8 for the UDP header), so no datagram is cut.
    const ssize_t result = recvfrom(fd, m_buffer, kBufferLength, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (result < 0) {
        // These two codes are how an expired SO_RCVTIMEO shows itself.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNoDatagram : -1;
    }
    if (!m_open) {
        // Woken by stop().
        errno = EBADF;
        return -1;
    }
    if (sender_length >= sizeof(sockaddr_in) && sender.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
        learn_peer(text, ntohs(sender.sin_port));
    }
    return static_cast<int>(result);
}

int UDPPort::_read_port() {
    // The buffer is refilled only when the last datagram is used up; receiving earlier would
    // overwrite frames not yet parsed.
    if (m_buffer_cursor < m_buffer_length) {
        return m_buffer_length - m_buffer_cursor;
    }
    m_buffer_cursor = 0;
    m_buffer_length = 0;
    const int result = receive_datagram();
    if (result == kNoDatagram) {
        return kNoDatagram;
    }
    if (result < 0) {
        // The pause may change errno, which read_message still prints. It comes after
        // receive_datagram has released m_receive_lock, so it does not hold up stop().
        const int saved_errno = errno;
        std::this_thread::sleep_for(kReceiveFailurePause);
        errno = saved_errno;
        return -1;
    }
    m_buffer_length = result;
    return result;
}

// Gives at most one frame per call, so a datagram with three frames is handed out over several
// calls. Returns 0 for silence, for an error and for bytes that complete no frame alike.
int UDPPort::read_message(mavlink_message_t& message) {
    if (m_parser.next(message)) {
        return 1;
    }
    const int result = _read_port();
    if (result == kNoDatagram) {
        m_parser.flush();
        return 0;
    }
    if (result < 1) {
        // After stop() nothing is read any more, and that is a normal stop, not an error.
        if (m_open) {
            fprintf(stderr, "ERROR: Could not read, res = %d, errno = %d : %m\n", result, errno);
        }
        return 0;
    }
    return m_parser.parseAt(m_buffer, m_buffer_length, m_buffer_cursor, message) ? 1 : 0;
}

// True when neither the buffer nor the parser has anything left, so the next read_message has to
// turn to the socket.
bool UDPPort::drained() const {
    return m_buffer_cursor >= m_buffer_length && !m_parser.pending();
}

int UDPPort::_write_port(char* buffer, unsigned length) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_transmit_port < 1) {
        // The usual start: the module sends before the autopilot has spoken.
        if (m_frames_before_peer++ == 0) {
            std::cout << COLOR_YELLOW << "UDP port " << m_configured_address << ":"
                      << m_receive_port
                      << ": frames to the autopilot are dropped until its first datagram"
                      << COLOR_RESET << std::endl;
        }
        return kNoPeer;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(m_transmit_port));
    if (inet_pton(AF_INET, m_target_address.c_str(), &target.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    // Sent while m_lock is held, so stop() cannot close the socket between reading m_socket and
    // using it.
    return static_cast<int>(
        sendto(m_socket, buffer, length, 0, reinterpret_cast<sockaddr*>(&target), sizeof(target)));
}

int UDPPort::write_message(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    const int result = _write_port(reinterpret_cast<char*>(buffer), length);
    // A missing peer was already announced by _write_port, and a send that fails after stop() is
    // expected.
    if (result < 0 && result != kNoPeer && m_open) {
        fprintf(stderr, "ERROR: Could not write, res = %d, errno = %d : %m\n", result, errno);
    }
    return result;
}

}  // namespace mavlinksdk::comm
