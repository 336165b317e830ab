#pragma once

// The UDP socket towards the cloud's relay ("socket1") through which a ground-station program
// talks MAVLink to the autopilot: a receiver thread hands every datagram from the relay to a
// callback, and the autopilot's frames queued from one read of its link go to it together.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::comm {

class CUDPProxy;

class CCallBack_UdpProxy {
public:
    virtual ~CCallBack_UdpProxy() = default;
    // Called on the proxy's receiver thread; bytes are zero-terminated after `length`.
    virtual void OnMessageReceived(CUDPProxy& /*proxy*/, const uint8_t* /*bytes*/,
                                   std::size_t /*length*/) {}
};

// m_socket_mutex guards m_socket, both addresses and the queued frames: queue and flush run on
// the MAVLink reading thread while the relay is re-created on the module link's receiver thread.
class CUDPProxy {
public:
    // The largest UDP payload over IPv4.
    static constexpr std::size_t MAX_DATAGRAM = 65507;

    CUDPProxy() = default;
    ~CUDPProxy();
    CUDPProxy(const CUDPProxy&) = delete;
    CUDPProxy& operator=(const CUDPProxy&) = delete;

    // Set while the receiver is stopped; none means datagrams are consumed unseen.
    void setCallback(CCallBack_UdpProxy* callback);
    // Opens a fresh socket bound to the local address towards host:port (stopping any
    // earlier one); false, with a console line, when it can't.
    bool init(const std::string& host, int port, const std::string& local_address, int local_port);
    // False, with "Starrted called twice", when already started.
    bool start();
    void stop();
    // Frames queued at once before the queue is sent without waiting for flush.
    static constexpr std::size_t QUEUED_FRAMES = 64;

    // A frame for the relay, sent with the others at the next flush (nothing without a socket).
    void queue(const uint8_t* bytes, std::size_t length);
    // One datagram per queued frame, in one system call; failures are ignored.
    void flush();

private:
    void receiveLoop();
    void sendQueued();
    bool openSocket(const std::string& host, int port, const std::string& local_address,
                    int local_port);

    // Guards m_socket, m_local_address and m_remote_address.
    std::mutex m_socket_mutex;
    int m_socket = -1;
    sockaddr_in m_local_address{};
    sockaddr_in m_remote_address{};
    std::vector<uint8_t> m_queued;
    // Where each queued frame ends in m_queued.
    std::vector<std::size_t> m_queued_ends;

    std::thread m_receiver_thread;
    bool m_started = false;
    std::atomic<bool> m_stop_requested{false};
    std::atomic<CCallBack_UdpProxy*> m_callback{nullptr};

    uint8_t m_buffer[MAX_DATAGRAM + 1];
};

}  // namespace kovra::comm
