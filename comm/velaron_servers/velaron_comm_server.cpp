#include "velaron_servers/velaron_comm_server.h"

#include "cloud_messages.h"
#include "colors.h"
#include "configFile.h"
#include "fresh_id.h"
#include "helpers.h"
#include "kovra_modules_manager.h"
#include "localConfigFile.h"
#include "logging.h"
#include "velaron_servers/velaron_auth.h"
#include "velaron_servers/velaron_facade.h"
#include "velaron_servers/velaron_unit.h"
#include "velaron_servers/velaron_units.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace kovra::velaron_servers {

namespace {

constexpr int64_t CONNECT_SPACING_US = 10'000'000;
constexpr uint64_t DEFAULT_PING_RATE_MS = 1500;
// Used twice: as the silence after which the ping watchdog restarts the link, and as the maximum
// queue age given to each session.
constexpr uint64_t DEFAULT_MAX_PING_DELAY_MS = 5000;
constexpr auto STOP_DEADLINE = std::chrono::seconds(10);
constexpr auto WATCHDOG_STEP = std::chrono::milliseconds(10);
// Applies to two waits: from the opening of a session to its confirmation, and from the last
// message of a server that refused the link.
constexpr auto CONFIRMATION_DEADLINE = std::chrono::seconds(30);

// Only an unsigned JSON number is taken; a missing key, a string, a negative or a fractional value
// gives the fallback.
uint64_t configMilliseconds(const char* key, uint64_t fallback) {
    const Json& config = CConfigFile::getInstance()->GetConfigJSON();
    return validateField(config, key, Json::value_t::number_unsigned) ? config[key].get<uint64_t>()
                                                                      : fallback;
}

// Sleeps in short steps so that a stop request is seen at once; false when stopping.
bool sleepUnlessStopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return true;
        }
        // The last step is cut to the time left, so a wait of 25 ms sleeps about 10, 10 and 5 ms
        // instead of overshooting to 30.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(WATCHDOG_STEP, end - now));
    }
    return false;
}

// TLS 1.2 only, no compression; certificates are checked unless the configuration says not.
std::unique_ptr<boost::asio::ssl::context> makeTlsContext() {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_unique<ssl::context>(ssl::context::tlsv12_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);

    const Json& config = CConfigFile::getInstance()->GetConfigJSON();
    // Checking is turned off only by an explicit boolean false; a missing setting or one of
    // another type, such as the string "false", leaves it on.
    const bool verify = !validateField(config, "auth_verify_ssl", Json::value_t::boolean) ||
                        config["auth_verify_ssl"].get<bool>();
    if (!verify) {
        ctx->set_verify_mode(ssl::verify_none);
        return ctx;
    }
    ctx->set_verify_mode(ssl::verify_peer);
    if (validateField(config, "root_certificate_path", Json::value_t::string)) {
        // Throws when the file cannot be loaded. connectToCommServer catches that, so a bad path
        // fails the attempt instead of falling back to the system's certificates.
        ctx->load_verify_file(config["root_certificate_path"].get<std::string>());
    } else {
        ctx->set_default_verify_paths();
    }
    return ctx;
}

const char* statusName(uint8_t status) {
    switch (status) {
        case SOCKET_STATUS_CONNECTING:
            return "SOCKET_STATUS_CONNECTING";
        case SOCKET_STATUS_REGISTERED:
            return "SOCKET_STATUS_REGISTERED";
        default:
            return "SOCKET_STATUS_ERROR";
    }
}

}  // namespace

CVelaronCommServer* CVelaronCommServer::getInstance() {
    // Never destroyed: watchdog threads may still run while the process exits.
    static CVelaronCommServer* instance = new CVelaronCommServer();
    return instance;
}

void CVelaronCommServer::start() {
    std::lock_guard<std::mutex> lock(m_lifecycle_mutex);
    // Cleared under the lifecycle lock, since restart() reads it under the same lock to decide
    // whether it may go on.
    m_stopped = false;
    startWatchdogs();
}

void CVelaronCommServer::uninit(bool exit) {
    std::lock_guard<std::mutex> lock(m_lifecycle_mutex);
    m_stopped = true;
    stopWatchdogs(exit);
}

// The previous threads must have been joined: assigning to a std::thread that is still joinable
// ends the process. m_exit is cleared before the threads exist, or their loops would end at once.
// The promises are renewed because each can be set, and its future fetched, only once.
void CVelaronCommServer::startWatchdogs() {
    m_last_message_time = 0;
    m_exit = false;
    m_connect_done = std::promise<void>();
    m_ping_done = std::promise<void>();
    m_connect_thread = std::thread(&CVelaronCommServer::connectWatchdog, this);
    m_ping_thread = std::thread(&CVelaronCommServer::pingWatchdog, this);
}

// The caller holds m_lifecycle_mutex. Zeroing the time stamp first keeps the ping watchdog from
// seeing a silence and asking for another restart while the stop is under way.
void CVelaronCommServer::stopWatchdogs(bool exit) {
    m_last_message_time = 0;
    LOG_INFO << "uninit initiated.";
    // Must come before the session is looked up. connectToCommServer does the reverse, publishing
    // the session and then reading m_exit, so whichever side is later sees the other: either the
    // session is closed here or it is never run.
    m_exit = exit;
    if (auto session = currentSession()) {
        session->close();
    }

    for (auto* watchdog : {&m_connect_thread, &m_ping_thread}) {
        // A watchdog already joined by an earlier stop is skipped; fetching the future of its used
        // promise a second time would throw.
        if (!watchdog->joinable()) {
            continue;
        }
        auto& done = watchdog == &m_connect_thread ? m_connect_done : m_ping_done;
        // std::thread has no timed join, so each watchdog sets a promise as its last act and that
        // is waited for instead. The deadline counts per thread, so two slow ones can take up to
        // 20 seconds together.
        if (done.get_future().wait_for(STOP_DEADLINE) != std::future_status::ready) {
            // A failure, so that the service manager starts the communicator again: on the
            // restart path the cloud link would otherwise stay down.
            LOG_ERROR << "uninit: a watchdog did not stop in time, exiting.";
            // _Exit flushes no streams, so buffered output has to be written out by hand. It also
            // runs no destructors, which matters while the late watchdog is still using this
            // object.
            std::fflush(stdout);
            std::_Exit(1);
        }
        watchdog->join();
    }
    LOG_INFO << "uninit finished.";
}

// Polls twice a second, but connect() itself spaces the attempts. While a session runs, the loop
// is held inside connect().
void CVelaronCommServer::connectWatchdog() {
    while (!m_exit) {
        connect();
        sleepUnlessStopped(m_exit, std::chrono::milliseconds(500));
    }
    // Lets stopWatchdogs() go on to join(), which then returns almost at once.
    m_connect_done.set_value();
}

void CVelaronCommServer::pingWatchdog() {
    try {
        const int64_t period_us = static_cast<int64_t>(configMilliseconds("ping_server_rate_in_ms",
                                                                          DEFAULT_PING_RATE_MS)) *
                                  1000;
        // Milliseconds from the configuration become microseconds, the unit of
        // m_last_message_time: the default 5000 gives 5,000,000.
        const int64_t max_delay_us =
            static_cast<int64_t>(
                configMilliseconds("max_allowed_ping_delay_in_ms", DEFAULT_MAX_PING_DELAY_MS)) *
            1000;
        while (!m_exit) {
            const int64_t last = m_last_message_time;
            // Silence counts only on a registered link that has received something since the last
            // reset; the other states are left to abandonUnconfirmedSession(). With the defaults
            // the test runs about every 1.5 s, so after a last message at 0 s the turn at 6.0 s is
            // the first to exceed 5 s and restart.
            if (last != 0 && m_link_status == SOCKET_STATUS_REGISTERED &&
                get_monotonic_usec() - last > max_delay_us) {
                // The restart joins this very thread, which a thread cannot do to itself, so it
                // runs on one of its own. Leaving the loop then lets that join succeed.
                std::thread(&CVelaronCommServer::restart, this).detach();
                break;
            }
            // Only a coarse filter: API_sendSystemMessage() drops the ping in every state but
            // registered.
            if (m_link_status != SOCKET_STATUS_IDLE) {
                API_pingServer();
            }
            abandonUnconfirmedSession();
            sleepUnlessStopped(m_exit, std::chrono::milliseconds(period_us / 1000));
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "Ping watchdog failed: " << e.what();
    }
    // Placed after the catch so that a failed watchdog also reports its end; otherwise the next
    // stop would wait out its deadline and exit the process.
    m_ping_done.set_value();
}

// A server that opens the WebSocket but never confirms it, or refuses it and then says nothing
// more, would hold the connect watchdog for ever; such a session is closed and the next
// attempt follows.
void CVelaronCommServer::abandonUnconfirmedSession() {
    const uint8_t status = m_link_status;
    if (status != SOCKET_STATUS_CONNECTING && status != SOCKET_STATUS_ERROR) {
        return;
    }
    const auto session = currentSession();
    // A default time point means that no opening time has been recorded yet, so there is nothing
    // to measure the deadline from.
    if (!session || !session->isConnected() ||
        session->openedAt() == std::chrono::steady_clock::time_point()) {
        return;
    }
    if (status == SOCKET_STATUS_CONNECTING) {
        if (std::chrono::steady_clock::now() - session->openedAt() > CONFIRMATION_DEADLINE) {
            LOG_ERROR << "Communication Server did not confirm the connection, closing it.";
            session->close();
        }
        return;
    }
    // Any text message from the server would have promoted the link again.
    const int64_t last = m_last_message_time;
    const int64_t deadline_us =
        std::chrono::duration_cast<std::chrono::microseconds>(CONFIRMATION_DEADLINE).count();
    if (last != 0 && get_monotonic_usec() - last > deadline_us) {
        LOG_ERROR << "Communication Server refused the connection and fell silent, closing it.";
        session->close();
    }
}

// Runs on a detached thread started by the ping watchdog. If uninit() holds the lifecycle lock,
// this waits for it and then finds m_stopped set.
void CVelaronCommServer::restart() {
    try {
        std::cout << COLOR_YELLOW << "Restarting Sockets has been Engaged..." << COLOR_RESET
                  << std::endl;
        std::lock_guard<std::mutex> lock(m_lifecycle_mutex);
        // A shutdown that came first wins: nothing may start again behind it.
        if (m_stopped) {
            return;
        }
        // True makes both loops end; startWatchdogs() clears the flag again for the new pair.
        stopWatchdogs(true);
        startWatchdogs();
    } catch (const std::exception& e) {
        // Without its watchdogs the link would stay down for good; end as a failed start does.
        std::cerr << "Error: " << e.what() << std::endl;
        LOG_ERROR << "Restart of the cloud link failed: " << e.what();
        std::fflush(stdout);
        std::_Exit(1);
    }
}

// One attempt, made on the connect watchdog's thread. It returns at once while a link is up or
// pending or the spacing has not run out; otherwise it logs in and then blocks for as long as the
// session lasts. The login is repeated for each attempt, so host, port and key are always those of
// the latest reply.
void CVelaronCommServer::connect() {
    try {
        const uint8_t status = m_link_status;
        if (status == SOCKET_STATUS_CONNECTING || status == SOCKET_STATUS_REGISTERED) {
            LOG_INFO << "Communicator Server Connection Status: " << statusName(status);
            return;
        }
        const int64_t now = get_monotonic_usec();
        if (now < m_next_connect_time) {
            return;
        }
        // Counted from the start of an attempt, not its end. An attempt at 0 s that fails at 2 s
        // is followed by one at about 10 s, while a session that ran for an hour is replaced on
        // the next half-second turn. A restart does not reset this time, so the spacing holds
        // across it.
        m_next_connect_time = now + CONNECT_SPACING_US;

        setLinkStatus(SOCKET_STATUS_CONNECTING);
        CVelaronAuthenticator* auth = CVelaronAuthenticator::getInstance();
        if (!auth->doAuthentication() || !auth->isAuthenticated()) {
            reportAttemptFailed();
            return;
        }
        // The login blocks, so a stop may have been asked for in the meantime.
        if (!m_exit) {
            connectToCommServer(auth->getCommunicationServerHost(),
                                std::to_string(auth->getCommunicationServerPort()),
                                auth->getCommunicationServerKey(),
                                CVelaronUnitMe::getInstance()->getUnitInfo().party_id);
        }
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        LOG_ERROR << "Communicator Server Connection Status: " << e.what();
    }
    // Reached with the status still at connecting when an exception, a stop or a session that
    // ended without a callback cut the attempt short. Left so, the check at the top of connect()
    // would turn away every later attempt.
    if (m_link_status == SOCKET_STATUS_CONNECTING) {
        reportAttemptFailed();
    }
}

void CVelaronCommServer::reportAttemptFailed() {
    setLinkStatus(SOCKET_STATUS_ERROR);
    LOG_ERROR << "Communicator Server Connection Status: SOCKET_STATUS_ERROR";
    notifyHub(SOCKET_STATUS_ERROR);
}

void CVelaronCommServer::connectToCommServer(const std::string& host, const std::string& port,
                                             const std::string& key, const std::string& partyId) {
    // With key "abc" and party id "7" this gives "/?f=abc&s=7".
    const std::string path = "/?f=" + key + "&s=" + partyId;
    {
        // Held only for the copies. The session below runs for as long as the link lasts, and
        // every unit message sent meanwhile takes this mutex in getPartyID().
        std::lock_guard<std::mutex> lock(m_party_mutex);
        m_host = host;
        m_port = port;
        m_party_id = partyId;
        m_path = path;
    }
    try {
        const auto tls = makeTlsContext();
        // An io_context whose run() has returned for lack of work stays stopped, and the next
        // run() would return immediately without this call.
        m_ioc.restart();
        auto session = std::make_shared<CWSSession>(m_ioc, *tls, *this);
        session->setMaxQueueAge(std::chrono::milliseconds(
            configMilliseconds("max_allowed_ping_delay_in_ms", DEFAULT_MAX_PING_DELAY_MS)));
        // Published before it runs, so that stopWatchdogs() can close it and other threads can
        // send through it as soon as the link is registered.
        std::atomic_store(&m_session, session);
        // A stop that came before the session was published would not have closed it.
        if (!m_exit) {
            session->run(host.c_str(), port.c_str(), path.c_str());
            // Blocks the connect watchdog until the session has no work left.
            m_ioc.run();
        }
        std::atomic_store(&m_session, std::shared_ptr<CWSSession>());
        session.reset();
        // Writes queued by other threads after the session ended still hold it; let them go.
        m_ioc.restart();
        m_ioc.poll();
    } catch (const std::exception& e) {
        // Senders then find no session and return false. The error goes no further than here;
        // connect() notices the failure by the status still being at connecting.
        std::atomic_store(&m_session, std::shared_ptr<CWSSession>());
        std::cerr << "Error: " << e.what() << std::endl;
        LOG_ERROR << "Connecting to Communication Server IP (" << host << ") Port(" << port
                  << ") PartyID (" << partyId << ") failed with error:" << e.what();
    }
}

// The returned copy shares ownership, so a sender can finish its write even if the connect
// watchdog clears m_session in the meantime.
std::shared_ptr<CWSSession> CVelaronCommServer::currentSession() const {
    return std::atomic_load(&m_session);
}

std::string CVelaronCommServer::getPartyID() const {
    std::lock_guard<std::mutex> lock(m_party_mutex);
    return m_party_id;
}

void CVelaronCommServer::setLinkStatus(uint8_t status) {
    m_link_status = status;
}

void CVelaronCommServer::notifyHub(uint8_t status) {
    CKovraModulesManager::getInstance()->handleOnVelaronServerConnection(status);
}

bool CVelaronCommServer::serialiseUnitEnvelope(const char* operation, const std::string& target,
                                               int messageType, const Json& body,
                                               std::string& text) const {
    // An empty target addresses the whole group, and generateJSONMessage() then leaves the target
    // key out altogether.
    const char* type = target.empty() ? cloud::ROUTING_GROUP : cloud::ROUTING_INDIVIDUAL;
    if (!cloud::serialiseEnvelope(
            generateJSONMessage(type, getPartyID(), target, messageType, body), text)) {
        LOG_ERROR << operation << ": message " << messageType << " holds invalid UTF-8, not sent";
        return false;
    }
    return true;
}

bool CVelaronCommServer::API_sendCMD(const std::string& target, int messageType, const Json& body) {
    // Serialises the callers of this operation; taken before the session's write lock.
    static std::mutex g_i_mutex;
    std::lock_guard<std::mutex> lock(g_i_mutex);
    if (!isRegistered()) {
        return false;
    }
    std::string text;
    if (!serialiseUnitEnvelope("API_sendCMD", target, messageType, body, text)) {
        return false;
    }
    const auto session = currentSession();
    // The session can end between the status check and this line, hence the null test.
    return session && session->writeText(text);
}

bool CVelaronCommServer::API_sendBinaryCMD(const std::string& target, int messageType,
                                           const char* payload, std::size_t length,
                                           const Json& body) {
    // Serialises the callers of this operation; taken before the session's write lock.
    static std::mutex g_i_mutex;
    std::lock_guard<std::mutex> lock(g_i_mutex);
    if (!isRegistered()) {
        return false;
    }
    std::string text;
    if (!serialiseUnitEnvelope("API_sendBinaryCMD", target, messageType, body, text)) {
        return false;
    }
    const std::string frame = cloud::buildBinaryFrame(text, payload, length);
    // writeBinary() takes a 32-bit length. Without this test the cast would wrap, and a frame of
    // 4,294,967,306 bytes would go out as 10.
    if (frame.size() > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    const auto session = currentSession();
    return session && session->writeBinary(frame.data(), static_cast<uint32_t>(frame.size()));
}

bool CVelaronCommServer::API_sendSystemMessage(int messageType, const Json& body) {
    if (!isRegistered()) {
        return false;
    }
    std::string text;
    if (!cloud::serialiseEnvelope(generateJSONSystemMessage(messageType, body), text)) {
        LOG_ERROR << "API_sendSystemMessage: message " << messageType
                  << " holds invalid UTF-8, not sent";
        return false;
    }
    const auto session = currentSession();
    return session && session->writeText(text);
}

// Sending does not touch m_last_message_time; only what the server sends back shows that the link
// is alive.
bool CVelaronCommServer::API_pingServer() {
    return API_sendSystemMessage(cloud::TYPE_PING, {{"t", get_time_usec()}});
}

// Both fill the object in place: an initializer list builds each pair as an array of its own
// and copies it, several times the work, on every message a module sends to the cloud.
Json CVelaronCommServer::generateJSONMessage(const std::string& type, const std::string& sender,
                                             const std::string& target, int messageType,
                                             const Json& body) {
    Json envelope(Json::value_t::object);
    Json::object_t& fields = envelope.get_ref<Json::object_t&>();
    fields.emplace(cloud::KEY_ROUTING, type);
    fields.emplace(cloud::KEY_SENDER, sender);
    fields.emplace(cloud::KEY_MESSAGE_TYPE, messageType);
    fields.emplace(cloud::KEY_BODY, body);
    if (!target.empty()) {
        fields.emplace(cloud::KEY_TARGET, target);
    }
    return envelope;
}

Json CVelaronCommServer::generateJSONSystemMessage(int messageType, const Json& body) {
    Json envelope(Json::value_t::object);
    Json::object_t& fields = envelope.get_ref<Json::object_t&>();
    fields.emplace(cloud::KEY_ROUTING, cloud::ROUTING_SYSTEM);
    fields.emplace(cloud::KEY_MESSAGE_TYPE, messageType);
    fields.emplace(cloud::KEY_BODY, body);
    return envelope;
}

void CVelaronCommServer::onTextMessageRecieved(const std::string& text) {
    // Stamped before parsing, so text that is not a valid envelope still counts as a sign of life.
    m_last_message_time = get_monotonic_usec();
    cloud::CLOUD_ENVELOPE envelope;
    if (!cloud::parseCloudEnvelope(text.data(), text.size(), false, envelope)) {
        return;
    }

    // A refused link counts as registered again once a valid text envelope arrives. This comes
    // before the message is handled, so that an answer sent from a handler is not dropped; a
    // repeated refusal sets the error status again further down.
    if (m_link_status == SOCKET_STATUS_ERROR) {
        std::cout << COLOR_GREEN << "Communication Server ReConnected: Success " << COLOR_RESET
                  << std::endl;
        setLinkStatus(SOCKET_STATUS_REGISTERED);
        notifyHub(SOCKET_STATUS_REGISTERED);
    }
    if (envelope.is_system) {
        handleSystemMessage(envelope);
    } else {
        handleUnitMessage(envelope, text.data(), text.size());
    }
}

void CVelaronCommServer::onBinaryMessageRecieved(const char* data, std::size_t length) {
    m_last_message_time = get_monotonic_usec();
    cloud::CLOUD_ENVELOPE envelope;
    if (!cloud::parseCloudEnvelope(data, length, true, envelope)) {
        return;
    }
    // System messages are accepted as text only; a binary one merely refreshes the time stamp.
    if (!envelope.is_system) {
        handleUnitMessage(envelope, data, length);
    }
}

void CVelaronCommServer::handleSystemMessage(const cloud::CLOUD_ENVELOPE& envelope) {
    if (envelope.message_type != cloud::TYPE_CONNECTION_STATUS) {
        return;
    }
    const Json& json = envelope.json;
    // The order matters: each field is checked before it is indexed, because operator[] on a const
    // Json must not be given a missing key. rfind with position 0 is a prefix test, so "OK 1" is
    // accepted and "NOT OK" is not.
    const bool accepted =
        validateField(json, cloud::KEY_BODY, Json::value_t::object) &&
        validateField(json[cloud::KEY_BODY], "s", Json::value_t::string) &&
        json[cloud::KEY_BODY]["s"].get_ref<const std::string&>().rfind("OK", 0) == 0;
    if (accepted) {
        std::cout << COLOR_GREEN << "Communication Server Connected: Success " << COLOR_RESET
                  << std::endl;
        LOG_INFO << "Communication Server Connected: Success ";
        // Has to precede the ID request, since unit messages are dropped until the link is
        // registered.
        setLinkStatus(SOCKET_STATUS_REGISTERED);
        CVelaronFacade::getInstance()->API_requestID("");
    } else {
        std::cout << COLOR_RED << "Communication Server Connected: Failed " << COLOR_RESET
                  << std::endl;
        LOG_ERROR << "Communication Server Connected: Failed ";
        setLinkStatus(SOCKET_STATUS_ERROR);
    }
    notifyHub(m_link_status);
}

// The unit records and built-in commands are dealt with first; the hub then gets the same raw
// bytes for every message type, including those already handled here.
void CVelaronCommServer::handleUnitMessage(const cloud::CLOUD_ENVELOPE& envelope, const char* data,
                                           std::size_t length) {
    const int type = static_cast<int>(envelope.message_type);
    if (type == cloud::TYPE_REMOTE_EXECUTE) {
        parseRemoteExecuteCommand(envelope.sender, envelope.json);
    } else {
        parseCommand(envelope.sender, type, envelope.json);
    }
    CKovraModulesManager::getInstance()->processIncommingServerMessage(envelope.sender, type, data,
                                                                       length, "");
}

void CVelaronCommServer::parseCommand(const std::string& sender, int messageType,
                                      const Json& envelope) {
    CVelaronUnit& unit = CVelaronUnits::getInstance()->getUnitByName(sender);
    const Json body = envelope.value(cloud::KEY_BODY, Json());
    // Returns before the check for new units, because this message already brings the ID that
    // would be requested.
    if (messageType == cloud::TYPE_UNIT_ID) {
        unit.updateFromID(body);
        return;
    }
    // takeIDRequest() is asked only for units still marked new, and its answer decides whether a
    // request goes out for this message.
    if (unit.m_is_new && unit.takeIDRequest(std::chrono::steady_clock::now())) {
        CVelaronFacade::getInstance()->API_requestID(sender);
    }
    if (messageType == cloud::TYPE_UNIT_RENAME) {
        renameUnit(sender, body);
    }
}

void CVelaronCommServer::renameUnit(const std::string& sender, const Json& body) {
    if (!validateField(body, "UN", Json::value_t::string) ||
        !validateField(body, "DS", Json::value_t::string)) {
        return;
    }
    const std::string name = body["UN"].get<std::string>();
    const std::string description = body["DS"].get<std::string>();
    CVelaronUnitMe::getInstance()->updateUnitInfo([&](VELARON_UNIT_INFO& info) {
        info.unit_name = name;
        info.description = description;
    });
    CLocalConfigFile* local = CLocalConfigFile::getInstance();
    local->addStringField("unitID", name);
    local->apply();
    local->addStringField("unitDescription", description);
    local->apply();
    if (validateField(body, "PR", Json::value_t::boolean) && body["PR"].get<bool>()) {
        // Takes effect at the next start; the running link keeps its party id.
        const std::string party_id = freshId(static_cast<int64_t>(std::time(nullptr)));
        if (party_id.empty()) {
            LOG_ERROR << "Party id not renewed: no random bytes from the kernel";
        } else {
            local->addStringField("party_id", party_id);
            local->apply();
        }
    }
    CVelaronFacade::getInstance()->API_sendID(sender);
}

void CVelaronCommServer::parseRemoteExecuteCommand(const std::string& sender,
                                                   const Json& envelope) {
    if (!validateField(envelope, cloud::KEY_BODY, Json::value_t::object)) {
        return;
    }
    const Json& body = envelope[cloud::KEY_BODY];
    if (!validateField(body, "C", Json::value_t::number_unsigned)) {
        return;
    }
    const uint64_t command = body["C"].get<uint64_t>();

    CVelaronFacade* facade = CVelaronFacade::getInstance();
    CVelaronUnit& unit = CVelaronUnits::getInstance()->getUnitByName(sender);
    if (unit.m_is_new) {
        // A new unit asking for our ID gets it without a request in return; its next message of
        // another kind can trigger that request. Any other command from a new unit is still
        // carried out below.
        if (command == cloud::CMD_SEND_ID) {
            facade->API_sendID(sender);
            return;
        }
        if (unit.takeIDRequest(std::chrono::steady_clock::now())) {
            facade->API_requestID(sender);
        }
    }
    if (command == cloud::CMD_SEND_ID) {
        facade->API_sendID(sender);
    } else if (command == cloud::CMD_CAMERA_LIST) {
        facade->API_sendCameraList(true, sender);
    } else if (command == cloud::CMD_CAMERA_ACTIVATE) {
        // A missing, false or non-boolean "Act" does nothing here, though the hub still receives
        // the message.
        if (validateField(body, "Act", Json::value_t::boolean) && body["Act"].get<bool>()) {
            facade->API_sendCameraList(true, sender);
        }
    }
}

void CVelaronCommServer::onSocketError() {
    // Stops the ping watchdog from measuring silence against a session that is gone.
    m_last_message_time = 0;
    // Tells a requested stop from a failure. Both resulting states let connect() try again, which
    // a restart relies on.
    if (m_exit) {
        std::cout << COLOR_YELLOW << "Communication Server Connection Terminated m_exit is TRUE"
                  << COLOR_RESET << std::endl;
        setLinkStatus(SOCKET_STATUS_DISCONNECTED);
        LOG_WARNING << "Communicator Server Connection Status: SOCKET_STATUS_DISCONNECTED with "
                       "m_exit is TRUE";
    } else {
        std::cout << COLOR_RED << "Communication Server: Socket Status Error " << COLOR_RESET
                  << std::endl;
        setLinkStatus(SOCKET_STATUS_ERROR);
        LOG_ERROR << "Communicator Server: Socket Status Error";
    }
    notifyHub(m_link_status);
}

}  // namespace kovra::velaron_servers
