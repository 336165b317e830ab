/*
 * Runs small TLS servers on loopback, each taking one connection on its own thread, for clients
 * under test. A constructor binds a free port, loads the certificate and starts the thread; the
 * test then connects and calls join() before it reads what the thread stored. The certificates
 * come from an outside command run at first use, and their folders are listed so that they can be
 * removed after the last test.
 */
#include "test_ws_server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A function-local static is built at its first use, so it does not depend on the order in which
// globals are initialised.
std::vector<std::string>& certFolders() {
    static std::vector<std::string> folders;
    return folders;
}

// Removes the certificates at the end of the run (in the test process only: a death test's
// child must not remove what its parent still uses).
class CCertsCleanup : public testing::Environment {
public:
    void TearDown() override {
        for (const std::string& folder : certFolders())
            std::filesystem::remove_all(folder);
    }
};

// Registered while globals are initialised, before the tests run. GoogleTest owns the object and
// deletes it; the constant exists just to make the call.
testing::Environment* const CLEANUP = testing::AddGlobalTestEnvironment(new CCertsCleanup);

TEST_CERTS makeCerts(const std::string& name) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))).string();
    // Listed before the command runs, so that a folder left half filled by a failure is removed
    // too. The process id in its name keeps parallel test runs apart.
    certFolders().push_back(dir);
    const std::string command = std::string(ZK_MAKE_CERTS) + " " + dir;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("make-certs failed");
    }
    return TEST_CERTS{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

}  // namespace

const TEST_CERTS& testCerts() {
    // If makeCerts() throws, the static stays uninitialised and the next call tries again.
    static const TEST_CERTS certs = makeCerts("zk_cloud_certs_");
    return certs;
}

const std::string& otherCa() {
    // The different prefix gives this set its own folder, as the process id is the same for both.
    static const std::string ca = makeCerts("zk_cloud_other_certs_").ca;
    return ca;
}

namespace {

// Must run before a stream is made from the context, because a stream takes over the certificate
// and key at its creation.
void loadServerCert(net::ssl::context& ssl) {
    ssl.use_certificate_chain_file(testCerts().cert);
    ssl.use_private_key_file(testCerts().key, net::ssl::context::pem);
}

}  // namespace

// Port 0 lets the system pick a free port. The acceptor listens from here on, so a client may
// connect as soon as the constructor returns, even if the thread has not reached accept() yet.
CTestWsServer::CTestWsServer(Script script)
    : m_acceptor(m_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    loadServerCert(m_ssl);
    m_port = m_acceptor.local_endpoint().port();
    m_thread = std::thread([this, script = std::move(script)] {
        try {
            TestWsStream ws(m_acceptor.accept(), m_ssl);
            ws.next_layer().handshake(net::ssl::stream_base::server);
            WS_REQUEST request;
            // Null if the client sent no server name in its handshake, and a std::string must not
            // be built from null.
            const char* name =
                SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
            request.server_name = name ? name : "";
            beast::flat_buffer buffer;
            http::request<http::string_body> upgrade;
            // Read by hand so that the headers can be recorded. The request is then gone from the
            // stream, so accept() has to be given it.
            http::read(ws.next_layer(), buffer, upgrade);
            request.host = std::string(upgrade[http::field::host]);
            request.target = std::string(upgrade.target());
            request.user_agent = std::string(upgrade[http::field::user_agent]);
            ws.accept(upgrade);
            script(ws, request);
        } catch (const std::exception&) {
            // The script's peer went away; the test checks what it expected.
        }
    });
}

// Destroying a joinable std::thread would end the process, and the thread still uses the members.
// This waits until the one connection is over, so a test has to connect.
CTestWsServer::~CTestWsServer() {
    join();
}

void CTestWsServer::join() {
    // Lets a test join early and the destructor join again.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

CTestHttpsServer::CTestHttpsServer(std::string reply)
    : m_acceptor(m_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
      m_reply(std::move(reply)) {
    loadServerCert(m_ssl);
    m_port = m_acceptor.local_endpoint().port();
    m_thread = std::thread([this] {
        try {
            beast::ssl_stream<tcp::socket> stream(m_acceptor.accept(), m_ssl);
            stream.handshake(net::ssl::stream_base::server);
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(stream, buffer, request);
            // Stored before the reply is sent and to be read after join(). If the handshake fails,
            // all three stay empty.
            m_method = std::string(request.method_string());
            m_target = std::string(request.target());
            m_body = request.body();
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "application/json");
            response.body() = m_reply;
            // Sets Content-Length from the body, so the client knows where the reply ends.
            response.prepare_payload();
            http::write(stream, response);
            // A client may close without a TLS goodbye, so the outcome of the shutdown is ignored.
            beast::error_code ec;
            stream.shutdown(ec);
        } catch (const std::exception&) {
            // A client that gave up (a failed verification) ends the exchange.
        }
    });
}

CTestHttpsServer::~CTestHttpsServer() {
    join();
}

void CTestHttpsServer::join() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}
