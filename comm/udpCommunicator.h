#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "messages.h"

namespace kovra::comm {

// The communicator's one UDP socket toward the local modules. A receiver thread hands every
// datagram, with its sender's address, to one callback, one datagram at a time; it takes the
// datagrams already queued in one system call, and sends what they forward in one.
class CUDPCommunicator {
public:
    using ON_RECEIVE = std::function<void(const char* data, int length, sockaddr_in* sender)>;

    static CUDPCommunicator* getInstance();

    // Also used by tests for private instances.
    CUDPCommunicator() = default;
    ~CUDPCommunicator();
    CUDPCommunicator(const CUDPCommunicator&) = delete;
    CUDPCommunicator& operator=(const CUDPCommunicator&) = delete;

    // Creates the socket and binds it to ip:port. Returns 0, or after printing the failure the
    // exit status it must end the process with: 1 when no socket, 255 on a bad bind.
    int init(const char* ip, int port);
    // Must come before start(); datagrams that arrive while none is set are dropped.
    void SetMessageOnReceive(ON_RECEIVE callback);
    // Starts the receiver thread; a second call throws.
    void start();
    // One datagram to `address`; the system's result (bytes sent or -1). Any thread. From the
    // callback, a datagram of received bytes (a message forwarded as it came) goes out with the
    // others of its batch once the batch is handled, and counts as sent.
    ssize_t SendMsg(const char* data, std::size_t length, const sockaddr_in* address);
    // Ends the receiver thread (within the 1 s receive time-out) and releases the address.
    void stop();

private:
    void startReceiver();
    void InternalReceiverEntry();
    bool inReceiveBuffers(const char* data, std::size_t length) const;
    void queueSend(const char* data, std::size_t length, const sockaddr_in& address);
    void flushSends();

    std::unique_ptr<sockaddr_in> m_own_address;
    int m_socket = -1;
    std::thread m_receiver_thread;
    ON_RECEIVE m_on_receive;
    bool m_started = false;
    std::atomic<bool> m_stop_requested{false};
    // Datagrams taken by one receive call; more adds little once the calls are few.
    static constexpr unsigned RECEIVE_BATCH = 8;
    // Written by the receiver thread only; each valid during one callback. One byte more than
    // the largest datagram, for the terminating zero. Left uninitialised, so that pages never
    // written stay out of the resident size.
    std::array<std::array<char, messages::MAX_DATAGRAM_LENGTH + 1>, RECEIVE_BATCH> m_buffers;
    // The receiver thread's queued sends: their bytes stay in m_buffers until the next receive.
    static constexpr unsigned SEND_BATCH = 32;
    std::array<mmsghdr, SEND_BATCH> m_send_headers{};
    std::array<iovec, SEND_BATCH> m_send_vectors{};
    std::array<sockaddr_in, SEND_BATCH> m_send_addresses{};
    unsigned m_sends_queued = 0;
};

}  // namespace kovra::comm
