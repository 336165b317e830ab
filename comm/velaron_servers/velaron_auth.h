#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::velaron_servers {

// Logs in to the cloud authentication server over HTTPS and keeps the reply, which names the
// communication server and the key its WebSocket request must carry.
class CVelaronAuthenticator {
public:
    static CVelaronAuthenticator* getInstance();

    CVelaronAuthenticator(const CVelaronAuthenticator&) = delete;
    CVelaronAuthenticator& operator=(const CVelaronAuthenticator&) = delete;

    // True when the HTTPS exchange itself succeeded; whether the login was accepted is
    // isAuthenticated().
    bool doAuthentication();

    // The login form; every value percent-encoded so that no value can add or change fields.
    static std::string buildLoginBody(const std::string& userName, const std::string& accessCode);
    // Reply to fields; false when the reply is not JSON.
    bool translateResponse_doAuthentication(const std::string& reply);

    bool isAuthenticated() const { return m_authenticated; }
    const std::string& getCommunicationServerHost() const { return m_comm_host; }
    int32_t getCommunicationServerPort() const { return m_comm_port; }
    const std::string& getCommunicationServerKey() const { return m_comm_key; }
    const std::string& getSessionID() const { return m_session_id; }
    const std::string& getPermissions() const { return m_permissions; }
    int32_t getErrorCode() const { return m_error_code; }
    const std::string& getErrorMessage() const { return m_error_message; }

    // A login that takes longer counts as failed, so the connect watchdog keeps trying.
    static constexpr long CONNECT_TIMEOUT_SECONDS = 10;
    static constexpr long TOTAL_TIMEOUT_SECONDS = 30;

private:
    CVelaronAuthenticator() = default;

    bool getAuth_doAuthentication(const std::string& url, const std::string& body);
    bool getAuth(const std::string& url, const std::string& body, std::string& reply);
    static std::size_t _WriteCallback(char* contents, std::size_t size, std::size_t count,
                                      void* reply);

    std::string m_comm_host;
    int32_t m_comm_port = 0;
    std::string m_comm_key;
    std::string m_session_id;
    std::string m_permissions;
    int32_t m_error_code = 0;
    std::string m_error_message;
    bool m_authenticated = false;
};

}  // namespace kovra::velaron_servers
