#pragma once

// The module's UDP socket towards the communicator: a receiver thread that hands every
// datagram from the communicator to a callback, and a sender thread that repeats
// the module's ID message once per second.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kovra::comm {

// Data is zero-terminated after `length` bytes.
using ONRECEIVE_CALLBACK = std::function<void(const char* data, int length)>;
// Nothing listens at the communicator's port any more: it refused a datagram.
using ONUNREACHABLE_CALLBACK = std::function<void()>;
// A pass of the receiver: after every datagram, and at least once a second.
using ONPASS_CALLBACK = std::function<void()>;

class CUDPClient {
public:
    // The largest UDP payload over IPv4.
    static constexpr int MAX_DATAGRAM = 65507;

    CUDPClient() = default;
    ~CUDPClient();
    CUDPClient(const CUDPClient&) = delete;
    CUDPClient& operator=(const CUDPClient&) = delete;

    // Creates and binds the socket; a failure ends the process (1, or 255 for the bind).
    void init(const std::string& target_ip, int target_port, const std::string& listen_ip,
              int listen_port);
    void setJsonId(const std::string& json_id);
    // Set before start(): the receiver thread calls it for every datagram.
    void setMessageOnReceive(ONRECEIVE_CALLBACK callback);
    // Set before start(): the receiver thread calls it when the communicator's port refused.
    void setOnTargetUnreachable(ONUNREACHABLE_CALLBACK callback);
    // Set before start(): the receiver thread calls it at the end of every pass.
    void setOnReceiverPass(ONPASS_CALLBACK callback);
    // False, with the reason on standard error, when already started.
    bool start();
    void stop();
    // One datagram to the communicator; failures are ignored.
    void sendMSG(const char* data, std::size_t length);

private:
    void startReceiver();
    void startSenderID();
    void InternalReceiverEntry();
    void InternelSenderIDEntry();
    bool isTarget(const sockaddr_in& address) const;
    // Only the communicator may talk to the module: anything else could command the vehicle.
    // It answers from its port, and from any address of this host.
    bool isFromTarget(const sockaddr_in& source) const;
    // Empties the socket's error queue; true when a datagram to the communicator was refused.
    // Called by the receiver and by senders.
    bool targetRefused();

    sockaddr_in m_own_address{};
    // Written once by init() before m_socket is published.
    sockaddr_in m_target_address{};
    std::atomic<int> m_socket{-1};

    std::thread m_receiver_thread;
    std::thread m_sender_thread;

    // Guards m_json_id.
    std::mutex m_id_mutex;
    std::string m_json_id;

    ONRECEIVE_CALLBACK m_on_receive;
    ONUNREACHABLE_CALLBACK m_on_unreachable;
    ONPASS_CALLBACK m_on_pass;
    // A refusal seen by a sender, for the receiver to report.
    std::atomic<bool> m_target_refused{false};

    bool m_started = false;
    std::atomic<bool> m_stop{false};
    // Wakes the sender's one-second wait on stop.
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_signal;

    char m_buffer[MAX_DATAGRAM + 1];
};

}  // namespace kovra::comm
