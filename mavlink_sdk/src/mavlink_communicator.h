#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "generic_port.h"
#include "mavlink_signing.h"

namespace mavlinksdk::comm {

// Receiver of the messages read from the port; every operation may be left as it is.
class CCallBack_Communicator {
public:
    virtual void OnMessageReceived(const mavlink_message_t& /*message*/) {}
    // The messages of one read have all been handed over and the thread is about to wait for
    // the port: what they started may go out together now.
    virtual void OnReadDone() {}
    virtual void OnConnected(const bool& /*connected*/) {}

protected:
    ~CCallBack_Communicator() = default;
};

// Owns the one thread that reads messages from the port and hands each to the callback (with
// signing, only those its check accepts). Sending goes straight into the port from the calling
// thread.
class CMavlinkCommunicator {
public:
    CMavlinkCommunicator(std::shared_ptr<GenericPort> port, CCallBack_Communicator* callback,
                         std::shared_ptr<CMavlinkSigning> signing = nullptr);
    ~CMavlinkCommunicator();
    CMavlinkCommunicator(const CMavlinkCommunicator&) = delete;
    CMavlinkCommunicator& operator=(const CMavlinkCommunicator&) = delete;

    void start();
    void stop();
    int send_message(const mavlink_message_t& message);

private:
    void read_loop();

    std::shared_ptr<GenericPort> m_port;
    // Flags written by one thread and polled by the other.
    std::atomic<bool> m_exit_requested{false};
    std::atomic<bool> m_reading{false};
    std::atomic<bool> m_connected{false};
    CCallBack_Communicator* m_callback;
    std::shared_ptr<CMavlinkSigning> m_signing;
    std::thread m_reading_thread;
};

}  // namespace mavlinksdk::comm
