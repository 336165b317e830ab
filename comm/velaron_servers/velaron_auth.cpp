/*
 * Logs in to the authentication server with an HTTPS POST and keeps the session data from its JSON
 * reply. doAuthentication checks the configuration, builds the URL and body, and passes them
 * through getAuth, which does the transfer, to translateResponse_doAuthentication, which fills the
 * members. Missing settings end the process, while transfer failures are returned to the caller. A
 * true result means that the server sent JSON; whether the login was accepted is in
 * m_authenticated.
 */
#include "velaron_servers/velaron_auth.h"

#include "cloud_messages.h"
#include "colors.h"
#include "configFile.h"
#include "helpers.h"
#include "logging.h"
#include "status.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace kovra::velaron_servers {

namespace {

constexpr const char* LOGIN_PATH = "/agent/al/";
constexpr uint64_t MAX_PORT = 65535;

// Percent-encodes a value so that characters such as & and = cannot split the form body: "x&y"
// becomes "x%26y". The text from curl is copied and must be released with curl_free. A failed
// conversion gives an empty string.
std::string formValue(const std::string& value) {
    char* escaped = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
    if (escaped == nullptr) {
        return std::string();
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// A login in progress is abandoned once the process shuts down, instead of holding the shutdown
// until the server answers or the time-out ends it.
int abortOnExit(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes curl_easy_perform return with an error, which getAuth reports like
    // other transfer failures.
    return STATUS::getInstance()->m_exit_requested ? 1 : 0;
}

// The login runs on the connect watchdog: an exit from there must not run the destructors of
// objects whose threads are still running (a joinable thread ends the process with an abort).
[[noreturn]] void exitOnConfigurationError() {
    // _Exit need not flush open streams, so the error message is pushed out first.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

CVelaronAuthenticator* CVelaronAuthenticator::getInstance() {
    static CVelaronAuthenticator instance;
    return &instance;
}

std::string CVelaronAuthenticator::buildLoginBody(const std::string& userName,
                                                  const std::string& accessCode) {
    // User "a b" with code "x&y" gives "acc=a%20b&pwd=x%26y&gr=1&app=kovra&ver=" followed by the
    // version and the fixed tail. The other values are inserted unescaped, so they must stay free
    // of reserved characters.
    return "acc=" + formValue(userName) + "&pwd=" + formValue(accessCode) + "&gr=1&app=kovra" +
           "&ver=" + cloud::PROGRAM_VERSION + "&ex=kovra&at=d";
}

bool CVelaronAuthenticator::doAuthentication() {
    const Json& config = CConfigFile::getInstance()->GetConfigJSON();
    if (!validateField(config, "auth_ip", Json::value_t::string)) {
        std::cout << COLOR_BOLD_RED << "FATAL:: Missing login info in config file !!" << COLOR_RESET
                  << std::endl;
        exitOnConfigurationError();
    }
    // The port must be a JSON number: "443" in quotes is treated as missing.
    if (!validateField(config, "auth_port", Json::value_t::number_unsigned)) {
        std::cout << COLOR_BOLD_RED << "FATAL:: Missing auth_port info in config file !!"
                  << COLOR_RESET << std::endl;
        exitOnConfigurationError();
    }
    // Without them every login is refused, for ever.
    for (const char* key : {"userName", "accessCode"}) {
        if (!validateField(config, key, Json::value_t::string)) {
            std::cout << COLOR_BOLD_RED << "FATAL:: Missing " << key << " info in config file !!"
                      << COLOR_RESET << std::endl;
            exitOnConfigurationError();
        }
    }
    const std::string host = config["auth_ip"].get<std::string>();
    const std::string url =
        "https://" + host + ":" + std::to_string(config["auth_port"].get<uint64_t>()) + LOGIN_PATH;
    const std::string body = buildLoginBody(config["userName"].get<std::string>(),
                                            config["accessCode"].get<std::string>());

    std::cout << COLOR_BOLD_BLUE << "Auth Server " << COLOR_RESET << "\033[1;37m"
              << " Connecting to server " << COLOR_RESET << COLOR_YELLOW << host << COLOR_RESET
              << std::endl;

    const bool result = getAuth_doAuthentication(url, body);
    // There are three outcomes: no usable reply (false), accepted, and answered but not accepted.
    // The last returns true and prints nothing here.
    if (!result) {
        std::cout << COLOR_BOLD_RED << "Velaron Authentication Process Failed !!" << COLOR_RESET
                  << std::endl;
    } else if (m_authenticated) {
        std::cout << COLOR_BOLD_GREEN << "Velaron Authentication Process Done !!" << COLOR_RESET
                  << std::endl;
    }
    return result;
}

bool CVelaronAuthenticator::getAuth_doAuthentication(const std::string& url,
                                                     const std::string& body) {
    // Cleared before the request, so a failed transfer cannot leave an earlier login marked as
    // valid.
    m_authenticated = false;
    // Starts empty for each login because the write callback appends to it.
    std::string reply;
    if (!getAuth(url, body, reply)) {
        return false;
    }
    return translateResponse_doAuthentication(reply);
}

bool CVelaronAuthenticator::getAuth(const std::string& url, const std::string& body,
                                    std::string& reply) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }

    const Json& config = CConfigFile::getInstance()->GetConfigJSON();
    // Verification stays on unless the configuration holds a boolean false, which turns off both
    // the certificate and the host name check below.
    bool verify = true;
    if (validateField(config, "auth_verify_ssl", Json::value_t::boolean)) {
        verify = config["auth_verify_ssl"].get<bool>();
        std::cout << "Verify SSL:"
                  << (verify ? std::string(COLOR_GREEN) + " verify on"
                             : std::string(COLOR_YELLOW) + " NO Validation .. WARNING")
                  << COLOR_RESET << std::endl;
    }
    std::string root_certificate;
    if (validateField(config, "root_certificate_path", Json::value_t::string)) {
        root_certificate = config["root_certificate_path"].get<std::string>();
        std::cout << "root certificate: " << root_certificate << std::endl;
        // Replaces curl's default CA file. curl copies string options such as this one and the
        // URL.
        curl_easy_setopt(curl, CURLOPT_CAINFO, root_certificate.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
    // Makes the request a POST. Unlike other strings the body is not copied, so it must stay alive
    // until curl_easy_perform returns; the caller's string does.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    // The value 2 requires the certificate to name the host in the URL; 0 skips that comparison.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_SECONDS);
    // Time-outs must not use signals in a threaded program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abortOnExit);
    // curl calls the progress function only when NOPROGRESS is 0. Without this line a shutdown
    // would not interrupt the login.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CVelaronAuthenticator::_WriteCallback);
    // Handed to _WriteCallback as its last argument, so it must point to a std::string.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_global_cleanup();

    // CURLE_OK means that the transfer completed, not that the HTTP status was a success. An error
    // page also gets through and is left to the JSON parser.
    if (code != CURLE_OK) {
        std::cout << COLOR_BOLD_RED << "Error Authentication:  (" << curl_easy_strerror(code) << ")"
                  << COLOR_RESET << std::endl;
        LOG_ERROR << "Error Authentication:  (" << curl_easy_strerror(code) << ")";
        return false;
    }
    return true;
}

std::size_t CVelaronAuthenticator::_WriteCallback(char* contents, std::size_t size,
                                                  std::size_t count, void* reply) {
    // curl may deliver one reply in several pieces, without a terminating zero, hence the append
    // with an explicit length. Returning a different byte count would make curl abort the
    // transfer.
    static_cast<std::string*>(reply)->append(contents, size * count);
    return size * count;
}

// Returns false only for text that is not JSON. Refused and incomplete replies return true with
// m_authenticated false, so callers must check that flag too.
bool CVelaronAuthenticator::translateResponse_doAuthentication(const std::string& reply) {
    m_authenticated = false;
    // The last argument turns off exceptions: a malformed or empty reply comes back as a discarded
    // value.
    const Json json = Json::parse(reply, nullptr, false);
    if (json.is_discarded()) {
        std::cerr << "Error: the authentication reply is not JSON" << std::endl;
        LOG_ERROR << "Communicator Server Connection Status: the authentication reply is not JSON";
        return false;
    }
    m_error_code = 0;
    // A code beyond the field would read as another one: 4294967296 as 0, accepted.
    if (!validateField(json, "e", Json::value_t::number_unsigned) ||
        json["e"].get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        // Cannot collide with a code from the server, since those are read as unsigned.
        m_error_code = -1;
        m_error_message = "BAD XML";
        return true;
    }
    // The check above limits the value to 2147483647, so it fits an int32_t.
    m_error_code = static_cast<int32_t>(json["e"].get<uint64_t>());
    if (validateField(json, "em", Json::value_t::string)) {
        m_error_message = json["em"].get<std::string>();
    }
    if (m_error_code != 0) {
        std::cout << COLOR_BOLD_RED << "Error Velaron Authentication:  (" << m_error_code << " - "
                  << m_error_message << COLOR_RESET << std::endl;
        return true;
    }
    // A reply without these fields leaves the error code at 0 although no session exists, so the
    // code alone does not prove a login.
    if (!validateField(json, "sid", Json::value_t::string) ||
        !validateField(json, "per", Json::value_t::string) ||
        !validateField(json, "cs", Json::value_t::object)) {
        return true;
    }
    const Json& cs = json["cs"];
    // The type of "h" is tested before its value is read. A port of 65535 passes and 65536 is
    // refused.
    if (!validateField(cs, "g", Json::value_t::string) ||
        !validateField(cs, "h", Json::value_t::number_unsigned) ||
        !validateField(cs, "f", Json::value_t::string) || cs["h"].get<uint64_t>() > MAX_PORT) {
        return true;
    }
    // Nothing is stored until all fields have passed, so an incomplete reply cannot mix new values
    // with those of an earlier session. The authenticated flag is set last.
    m_session_id = json["sid"].get<std::string>();
    m_permissions = json["per"].get<std::string>();
    m_comm_host = cs["g"].get<std::string>();
    m_comm_port = static_cast<int32_t>(cs["h"].get<uint64_t>());
    m_comm_key = cs["f"].get<std::string>();
    m_authenticated = true;
    return true;
}

}  // namespace kovra::velaron_servers
