/*
 * Exchanges datagrams with one remote relay over a bound IPv4 UDP socket. Outgoing frames are
 * gathered by queue() and leave in batches through flush(), or earlier when the queue is full;
 * incoming datagrams are read by a receiver thread and passed to the callback. init() must succeed
 * before start(), and because it begins with stop(), start() is needed again after each init().
 * One mutex guards the socket, the addresses and the queue, while the receiver works on copies
 * taken when it starts.
 */
#include "udpProxy.h"

#include "colors.h"
#include "logging.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>

namespace kovra::comm {

namespace {

// Lets the receiver see a stop even if the shutdown does not wake it.
constexpr int RECEIVE_TIMEOUT_S = 1;
// Pause after a receive error that is not a time-out, so a broken socket can't spin.
constexpr auto RECEIVE_ERROR_PAUSE = std::chrono::milliseconds(100);

// Checked before the casts to uint16_t, which would wrap: 65536 would turn into port 0.
bool isPort(int port) {
    return port >= 0 && port <= 65535;
}

// The first IPv4 address of the host, as text.
bool resolveHost(const std::string& host, in_addr& address) {
    // No service name is passed, so the result carries no usable port; the caller adds its own.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    // Copied out before the list is freed, since the address lives inside it.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

CUDPProxy::~CUDPProxy() {
    stop();
}

void CUDPProxy::setCallback(CCallBack_UdpProxy* callback) {
    m_callback = callback;
}

bool CUDPProxy::init(const std::string& host, int port, const std::string& local_address,
                     int local_port) {
    // Called before the lock is taken, because stop() locks the same non-recursive mutex.
    stop();
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    if (!openSocket(host, port, local_address, local_port)) {
        return false;
    }
    // Cleared only on success: after a failed init() the flag set by stop() remains, so a receiver
    // started anyway leaves its loop at once.
    m_stop_requested = false;
    return true;
}

// Expects m_socket_mutex to be held. A failure after the socket is created leaves the descriptor
// in m_socket, where the next stop(), from init() or the destructor, closes it.
bool CUDPProxy::openSocket(const std::string& host, int port, const std::string& local_address,
                           int local_port) {
    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_socket < 0) {
        std::cout << COLOR_RED << "UDPProxy: Socket creation failed: " << COLOR_RESET
                  << COLOR_YELLOW << host << COLOR_RESET << std::endl;
        return false;
    }
    timeval timeout{};
    timeout.tv_sec = RECEIVE_TIMEOUT_S;
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    m_local_address = sockaddr_in{};
    m_local_address.sin_family = AF_INET;
    // A bad local address or port is only remembered here; it is reported together with a failed
    // bind below, after the relay has been resolved.
    const bool local_ok = isPort(local_port) &&
                          inet_pton(AF_INET, local_address.c_str(), &m_local_address.sin_addr) == 1;
    m_local_address.sin_port = htons(static_cast<uint16_t>(local_ok ? local_port : 0));

    in_addr remote{};
    if (!resolveHost(host, remote)) {
        std::cout << COLOR_RED << "UDPProxy: Cannot get info for udpProxy" << COLOR_RESET
                  << COLOR_YELLOW << host << COLOR_RESET << std::endl;
        return false;
    }
    char remote_text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &remote, remote_text, sizeof(remote_text)) == nullptr || !isPort(port)) {
        std::cout << COLOR_RED << "UDPProxy: Cannot connect udp proxy " << COLOR_RESET
                  << COLOR_YELLOW << host << ":" << port << COLOR_RESET << std::endl;
        return false;
    }
    std::cout << COLOR_BLUE << "UDPProxy: Trasnlate " << COLOR_RESET << COLOR_YELLOW << host
              << COLOR_RESET << " into " << COLOR_YELLOW << remote_text << COLOR_RESET << std::endl;
    m_remote_address = sockaddr_in{};
    m_remote_address.sin_family = AF_INET;
    m_remote_address.sin_addr = remote;
    m_remote_address.sin_port = htons(static_cast<uint16_t>(port));

    if (!local_ok || bind(m_socket, reinterpret_cast<const sockaddr*>(&m_local_address),
                          sizeof(m_local_address)) < 0) {
        std::cout << COLOR_BLUE << "UDPProxy: Listener  " << COLOR_RESET << COLOR_RED
                  << " BAD BIND: " << local_address << ":" << local_port << COLOR_RESET
                  << std::endl;
        return false;
    }
    // With local port 0 the kernel picks a free port at bind, so the real one is read back for the
    // messages.
    sockaddr_in bound{};
    socklen_t bound_length = sizeof(bound);
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    std::cout << COLOR_BLUE << "UDPProxy: Drone Created UDP Socket at " << COLOR_RESET
              << COLOR_YELLOW << local_address << ":" << ntohs(bound.sin_port) << COLOR_RESET
              << std::endl;
    std::cout << COLOR_BLUE << "UDPProxy: Expected UdpProxy at " << COLOR_RESET << COLOR_YELLOW
              << remote_text << ":" << port << COLOR_RESET << std::endl;
    LOG_INFO << "UDPProxy: socket at port " << ntohs(bound.sin_port) << " towards " << remote_text
             << ":" << port;
    return true;
}

bool CUDPProxy::start() {
    if (m_started) {
        std::cout << COLOR_BOLD_RED << "Starrted called twice" << COLOR_RESET << std::endl;
        return false;
    }
    m_started = true;
    m_receiver_thread = std::thread(&CUDPProxy::receiveLoop, this);
    return true;
}

// The order matters: set the flag, wake the receiver, join it, and only then close the descriptor,
// so that its number can't be reused while the receiver still reads from it. Frames still queued
// are discarded. Must not be called from the receiver's callback, as the thread would be joining
// itself.
void CUDPProxy::stop() {
    m_stop_requested = true;
    {
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        if (m_socket != -1) {
            std::cout << COLOR_GREEN << "Close UDP Socket" << COLOR_RESET << std::endl;
            // Wakes the receiver; the descriptor is closed once it has gone.
            shutdown(m_socket, SHUT_RDWR);
        }
    }
    // Joined without the mutex: the receiver locks it when it starts, and a callback that queues a
    // frame needs it too, so holding it here could deadlock.
    if (m_started) {
        if (m_receiver_thread.joinable()) {
            m_receiver_thread.join();
        }
        m_started = false;
    }
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    if (m_socket != -1) {
        close(m_socket);
        m_socket = -1;
    }
    m_queued.clear();
    m_queued_ends.clear();
    m_local_address = sockaddr_in{};
    m_remote_address = sockaddr_in{};
}

// Copies the frame, so the caller's buffer is free again on return. Without a socket the frame is
// dropped.
void CUDPProxy::queue(const uint8_t* bytes, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    if (m_socket == -1) {
        return;
    }
    // Sending a full queue first keeps the count within QUEUED_FRAMES, the size of the arrays in
    // sendQueued().
    if (m_queued_ends.size() == QUEUED_FRAMES) {
        sendQueued();
    }
    m_queued.insert(m_queued.end(), bytes, bytes + length);
    // End offsets are kept rather than pointers, because m_queued may move its storage as it
    // grows. Frames of 20 and 30 bytes give the ends 20 and 50.
    m_queued_ends.push_back(m_queued.size());
}

void CUDPProxy::flush() {
    std::lock_guard<std::mutex> lock(m_socket_mutex);
    sendQueued();
}

// Sends each queued frame as a datagram of its own and empties the queue. The caller holds
// m_socket_mutex; an empty queue makes no system call.
void CUDPProxy::sendQueued() {
    const std::size_t count = m_queued_ends.size();
    // Only the entries used are filled: clearing all of them cost more than the frames' copies.
    std::array<iovec, QUEUED_FRAMES> vectors;
    std::array<mmsghdr, QUEUED_FRAMES> headers;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A frame runs from the previous end to its own: with ends 20 and 50, the second starts at
        // 20 and has 50 - 20 = 30 bytes.
        vectors[i] = {m_queued.data() + begin, m_queued_ends[i] - begin};
        begin = m_queued_ends[i];
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &m_remote_address;
        headers[i].msg_hdr.msg_namelen = sizeof(m_remote_address);
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (m_socket != -1 && done < count) {
        // May send only part of the batch. If 2 of 5 go out, the next call starts at the third; an
        // error there skips that one alone, while an interrupted call is repeated from the same
        // frame.
        const int sent = sendmmsg(m_socket, &headers[done], static_cast<unsigned>(count - done),
                                  MSG_CONFIRM | MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
        } else if (sent == 0 || errno != EINTR) {
            // The datagram that failed is lost, as its own send would have lost it.
            ++done;
        }
    }
    m_queued.clear();
    m_queued_ends.clear();
}

void CUDPProxy::receiveLoop() {
    int fd = -1;
    sockaddr_in relay{};
    {
        std::lock_guard<std::mutex> lock(m_socket_mutex);
        // The copies can be used without the lock because stop() joins this thread before it
        // closes the socket and clears the address.
        fd = m_socket;
        relay = m_remote_address;
    }
    // Without a socket there is nothing to wait for.
    if (fd == -1) {
        return;
    }
    while (!m_stop_requested) {
        // An exception from the callback costs only the current datagram; leaving the thread
        // function, it would end the process.
        try {
            sockaddr_in source{};
            socklen_t source_length = sizeof(source);
            const ssize_t received = recvfrom(fd, m_buffer, MAX_DATAGRAM, 0,
                                              reinterpret_cast<sockaddr*>(&source), &source_length);
            // Covers time-outs, errors and empty datagrams; each leads back to the check of the
            // stop flag.
            if (received < 1) {
                if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    std::this_thread::sleep_for(RECEIVE_ERROR_PAUSE);
                }
                continue;
            }
            // Only the relay may speak: whatever arrives here goes to the autopilot unchecked.
            if (source.sin_addr.s_addr != relay.sin_addr.s_addr ||
                source.sin_port != relay.sin_port) {
                LOG_DEBUG << "UDPProxy: datagram from a stranger dropped";
                continue;
            }
            // The terminator lies outside the received length, so m_buffer must have room for
            // MAX_DATAGRAM + 1 bytes.
            m_buffer[received] = 0;
            // Read once, so that the null check and the call use the same pointer.
            CCallBack_UdpProxy* callback = m_callback;
            if (callback != nullptr) {
                callback->OnMessageReceived(*this, m_buffer, static_cast<std::size_t>(received));
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "UDPProxy receiver: " << e.what();
        } catch (...) {
            LOG_ERROR << "UDPProxy receiver: unknown exception";
        }
    }
}

}  // namespace kovra::comm
