#pragma once

// Small TLS peers for the cloud link tests: each serves one connection on its own thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct TEST_CERTS {
    std::string ca;
    std::string cert;
    std::string key;
};

// A CA and a server certificate for 127.0.0.1 and localhost, made once per test run.
const TEST_CERTS& testCerts();
// The CA of another such set: a trust file that does not trust testCerts()'s server.
const std::string& otherCa();

using TestWsStream =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

struct WS_REQUEST {
    std::string host;
    std::string target;
    std::string user_agent;
    std::string server_name;
};

// Accepts one TLS WebSocket connection and runs `script` on it.
class CTestWsServer {
public:
    using Script = std::function<void(TestWsStream& ws, const WS_REQUEST& request)>;

    explicit CTestWsServer(Script script);
    ~CTestWsServer();

    uint16_t port() const { return m_port; }
    void join();

private:
    boost::asio::io_context m_ioc;
    boost::asio::ssl::context m_ssl{boost::asio::ssl::context::tlsv12_server};
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Answers one HTTPS request with `reply` and keeps what it received.
class CTestHttpsServer {
public:
    explicit CTestHttpsServer(std::string reply);
    ~CTestHttpsServer();

    uint16_t port() const { return m_port; }
    void join();

    std::string m_method;
    std::string m_target;
    std::string m_body;

private:
    boost::asio::io_context m_ioc;
    boost::asio::ssl::context m_ssl{boost::asio::ssl::context::tlsv12_server};
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint16_t m_port = 0;
    std::string m_reply;
    std::thread m_thread;
};
