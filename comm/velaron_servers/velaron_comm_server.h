#pragma once

#include "cloud_messages.h"
#include "helpers.h"
#include "velaron_servers/velaron_comm_session.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kovra::velaron_servers {

// Cloud link status, shared with the modules through the communicator's ID record.
enum ENUM_SOCKET_STATUS : uint8_t {
    SOCKET_STATUS_IDLE = 1,
    SOCKET_STATUS_CONNECTING = 2,
    SOCKET_STATUS_DISCONNECTING = 3,
    SOCKET_STATUS_DISCONNECTED = 4,
    SOCKET_STATUS_REGISTERED = 6,
    SOCKET_STATUS_UNREGISTERED = 7,
    SOCKET_STATUS_ERROR = 8,
};

// Keeps the communicator connected to the cloud communication server and is the only way
// out to it. Two watchdog threads drive it: one logs in and connects while the link is down,
// the other pings and restarts the client after a silence.
//
// Locks, in the order in which they nest: the session's g_i_mutex_on_read (a received message
// is handled), the module hub's locks, the g_i_mutex of API_sendCMD or of API_sendBinaryCMD
// (one per operation), the session's g_i_mutex_writeText. m_party_mutex is a leaf;
// m_lifecycle_mutex is taken only by start, uninit and the restart thread.
class CVelaronCommServer : public CCallBack_WSSession {
public:
    static CVelaronCommServer* getInstance();

    CVelaronCommServer(const CVelaronCommServer&) = delete;
    CVelaronCommServer& operator=(const CVelaronCommServer&) = delete;

    void start();
    void uninit(bool exit);

    uint8_t getLinkStatus() const { return m_link_status; }
    bool isRegistered() const { return m_link_status == SOCKET_STATUS_REGISTERED; }
    std::string getPartyID() const;

    // Each returns true when the message was handed to the session; messages are dropped
    // while the link is not registered.
    bool API_sendCMD(const std::string& target, int messageType, const Json& body);
    bool API_sendBinaryCMD(const std::string& target, int messageType, const char* payload,
                           std::size_t length, const Json& body);
    bool API_sendSystemMessage(int messageType, const Json& body);
    bool API_pingServer();

    static Json generateJSONMessage(const std::string& type, const std::string& sender,
                                    const std::string& target, int messageType, const Json& body);
    static Json generateJSONSystemMessage(int messageType, const Json& body);

    void onBinaryMessageRecieved(const char* data, std::size_t length) override;
    void onTextMessageRecieved(const std::string& text) override;
    void onSocketError() override;

private:
    // The serialised unit envelope of a send operation; false (logged under `operation`) when
    // the body holds invalid UTF-8.
    bool serialiseUnitEnvelope(const char* operation, const std::string& target, int messageType,
                               const Json& body, std::string& text) const;
    CVelaronCommServer() = default;

    void startWatchdogs();
    void stopWatchdogs(bool exit);
    void connect();
    void connectToCommServer(const std::string& host, const std::string& port,
                             const std::string& key, const std::string& partyId);
    void connectWatchdog();
    void pingWatchdog();
    void restart();
    void abandonUnconfirmedSession();
    void setLinkStatus(uint8_t status);
    void reportAttemptFailed();
    void handleUnitMessage(const cloud::CLOUD_ENVELOPE& envelope, const char* data,
                           std::size_t length);
    void handleSystemMessage(const cloud::CLOUD_ENVELOPE& envelope);
    void parseCommand(const std::string& sender, int messageType, const Json& envelope);
    void parseRemoteExecuteCommand(const std::string& sender, const Json& envelope);
    void renameUnit(const std::string& sender, const Json& body);
    std::shared_ptr<CWSSession> currentSession() const;
    void notifyHub(uint8_t status);

    // The current session, read by every sending thread; swapped with atomic_load/store.
    std::shared_ptr<CWSSession> m_session;
    // Guarded by m_party_mutex: written by the connect watchdog, read by every sender.
    std::string m_path;
    std::string m_host;
    std::string m_port;
    std::string m_party_id;
    mutable std::mutex m_party_mutex;

    std::atomic<uint8_t> m_link_status{SOCKET_STATUS_IDLE};
    // Monotonic microseconds; 0: no message since the last reset.
    std::atomic<int64_t> m_next_connect_time{0};
    std::atomic<int64_t> m_last_message_time{0};
    std::atomic<bool> m_exit{false};
    std::thread m_connect_thread;
    std::thread m_ping_thread;
    std::promise<void> m_connect_done;
    std::promise<void> m_ping_done;
    // Serialises start, stop and restart of the watchdogs, and guards m_stopped.
    std::mutex m_lifecycle_mutex;
    // uninit() was called and no start() since.
    bool m_stopped = false;
    // Runs every session; kept for the life of the process so a late writer never outlives it.
    boost::asio::io_context m_ioc;
};

}  // namespace kovra::velaron_servers
