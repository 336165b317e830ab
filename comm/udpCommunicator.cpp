#include "udpCommunicator.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "colors.h"
#include "logging.h"

namespace kovra::comm {

namespace {

// The default queue holds a few hundred small datagrams: a burst (a flood of junk, every
// module at once) while the receiver thread waits for the CPU would drop real messages.
constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

// The communicator whose receiver thread this is, while it hands a batch to the callback.
thread_local const CUDPCommunicator* t_handling_batch = nullptr;

}  // namespace

CUDPCommunicator* CUDPCommunicator::getInstance() {
    static CUDPCommunicator instance;
    return &instance;
}

CUDPCommunicator::~CUDPCommunicator() {
    // The receiver is joined before the socket is closed, so it cannot read from a descriptor
    // number that the system has reused.
    if (!m_stop_requested) {
        stop();
    }
    if (m_socket >= 0) {
        close(m_socket);
    }
}

int CUDPCommunicator::init(const char* ip, int port) {
    sched_param priority{};
    priority.sched_priority = 1;
    // Applies to the calling thread, and threads it creates later inherit the policy by default.
    // The result is ignored: without the needed privilege the program runs on at normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);

    m_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_socket < 0) {
        perror("socket creation failed");
        LOG_ERROR << "socket creation failed";
        return 1;
    }
    // Past the system's cap where the process may; else as much as the cap allows.
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER_BYTES,
                   sizeof(RECEIVE_BUFFER_BYTES)) < 0) {
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES,
                   sizeof(RECEIVE_BUFFER_BYTES));
    }

    m_own_address = std::make_unique<sockaddr_in>();
    m_own_address->sin_family = AF_INET;
    m_own_address->sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes a dotted IPv4 address and no host name. With an invalid one bind is not
    // tried.
    const bool address_valid = inet_pton(AF_INET, ip, &m_own_address->sin_addr) == 1;
    if (!address_valid || bind(m_socket, reinterpret_cast<const sockaddr*>(m_own_address.get()),
                               sizeof(sockaddr_in)) < 0) {
        std::cout << "UDP Listener  " << COLOR_RED << " BAD BIND: " << ip << ":" << port
                  << COLOR_RESET << std::endl;
        LOG_ERROR << "UDP Listener BAD BIND: " << ip << ":" << port;
        return 255;
    }
    return 0;
}

void CUDPCommunicator::SetMessageOnReceive(ON_RECEIVE callback) {
    // Stored without a lock, so it must not be replaced while the receiver thread runs.
    m_on_receive = std::move(callback);
}

void CUDPCommunicator::start() {
    // Assigning to a std::thread that is still running would terminate the process. The flag is
    // not cleared by stop(), so an object can be started once.
    if (m_started) {
        throw std::logic_error("Starrted called twice");
    }
    m_started = true;
    startReceiver();
}

void CUDPCommunicator::startReceiver() {
    m_receiver_thread = std::thread(&CUDPCommunicator::InternalReceiverEntry, this);
}

void CUDPCommunicator::InternalReceiverEntry() {
    // The time-out lets the loop see a stop request within a second.
    timeval timeout{};
    timeout.tv_sec = 1;
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    std::array<mmsghdr, RECEIVE_BATCH> headers{};
    std::array<iovec, RECEIVE_BATCH> vectors{};
    std::array<sockaddr_in, RECEIVE_BATCH> senders{};
    while (!m_stop_requested) {
        for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
            vectors[i] = {m_buffers[i].data(), messages::MAX_DATAGRAM_LENGTH};
            headers[i].msg_hdr = {};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // Waits for the first datagram only; the others are those already queued.
        const int count =
            recvmmsg(m_socket, headers.data(), RECEIVE_BATCH, MSG_WAITFORONE, nullptr);
        t_handling_batch = this;
        for (int i = 0; i < count; ++i) {
            const std::size_t received = headers[i].msg_len;
            if (received < 1) {
                continue;
            }
            m_buffers[i][received] = '\0';
            try {
                if (m_on_receive) {
                    m_on_receive(m_buffers[i].data(), static_cast<int>(received), &senders[i]);
                }
            } catch (const std::exception& e) {
                LOG_ERROR << "UDP receiver: " << e.what();
            } catch (...) {
                LOG_ERROR << "UDP receiver: unknown exception";
            }
        }
        t_handling_batch = nullptr;
        flushSends();
    }
}

bool CUDPCommunicator::inReceiveBuffers(const char* data, std::size_t length) const {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const auto first = reinterpret_cast<std::uintptr_t>(m_buffers.front().data());
    const auto end =
        reinterpret_cast<std::uintptr_t>(m_buffers.back().data() + m_buffers.back().size());
    return at >= first && at <= end && length <= end - at;
}

void CUDPCommunicator::queueSend(const char* data, std::size_t length, const sockaddr_in& address) {
    if (m_sends_queued == SEND_BATCH) {
        flushSends();
    }
    const unsigned i = m_sends_queued++;
    m_send_addresses[i] = address;
    m_send_vectors[i] = {const_cast<char*>(data), length};
    m_send_headers[i].msg_hdr = {};
    m_send_headers[i].msg_hdr.msg_name = &m_send_addresses[i];
    m_send_headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    m_send_headers[i].msg_hdr.msg_iov = &m_send_vectors[i];
    m_send_headers[i].msg_hdr.msg_iovlen = 1;
}

void CUDPCommunicator::flushSends() {
    unsigned done = 0;
    while (done < m_sends_queued) {
        const int sent =
            sendmmsg(m_socket, &m_send_headers[done], m_sends_queued - done, MSG_CONFIRM);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
        } else if (sent == 0 || errno != EINTR) {
            // The datagram that failed is lost, as its own send would have lost it.
            ++done;
        }
    }
    m_sends_queued = 0;
}

ssize_t CUDPCommunicator::SendMsg(const char* data, std::size_t length,
                                  const sockaddr_in* address) {
    if (t_handling_batch == this) {
        if (inReceiveBuffers(data, length)) {
            queueSend(data, length, *address);
            return static_cast<ssize_t>(length);
        }
        // Anything else this thread sends keeps its place after what is queued.
        flushSends();
    }
    return sendto(m_socket, data, length, MSG_CONFIRM, reinterpret_cast<const sockaddr*>(address),
                  sizeof(sockaddr_in));
}

void CUDPCommunicator::stop() {
    // Set before the shutdown, so a receive that returns early already finds the request. Must not
    // be called from the receive callback, because the thread would then join itself.
    m_stop_requested = true;
    if (m_socket >= 0) {
        shutdown(m_socket, SHUT_RDWR);
    }
    // Reached when the receiver was never started or has already been joined; join() would throw
    // here.
    if (!m_receiver_thread.joinable()) {
        LOG_ERROR << "CUDPCommunicator::stop() exception";
        return;
    }
    m_receiver_thread.join();
    m_own_address.reset();
}

}  // namespace kovra::comm
