#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kovra::velaron_servers {

// Owner of a session; every operation has an empty default body.
class CCallBack_WSSession {
public:
    virtual ~CCallBack_WSSession() = default;
    virtual void onBinaryMessageRecieved(const char* /*data*/, std::size_t /*length*/) {}
    virtual void onTextMessageRecieved(const std::string& /*text*/) {}
    virtual void onSocketClosed() {}
    virtual void onSocketError() {}
};

// Guards the outgoing message queue of every session: all writes, text and binary.
extern std::mutex g_i_mutex_writeText;
// Held while a received message is handled, so messages are handled one at a time.
extern std::mutex g_i_mutex_on_read;

// One TLS WebSocket client connection to the communication server. Everything touching the
// stream runs on the thread that runs the I/O context; writes from other threads are queued
// there, so a slow or failed write never blocks a thread that holds the hub's locks.
class CWSSession : public std::enable_shared_from_this<CWSSession> {
public:
    using WsStream =
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    CWSSession(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx,
               CCallBack_WSSession& callback);

    void run(const char* host, const char* port, const char* path);
    // Queue one message; false when the session is not connected or its queue is full.
    bool writeText(const std::string& text);
    bool writeBinary(const char* data, uint32_t length);
    void close();

    // A message older than this still waiting to be sent breaks the link, as a writer stuck
    // on a full socket would: on a slow uplink it would reach the cloud too late to matter.
    // No limit until set.
    void setMaxQueueAge(std::chrono::steady_clock::duration age);

    bool isConnected() const { return m_connected; }
    // When the WebSocket handshake completed (steady clock); the epoch before that.
    std::chrono::steady_clock::time_point openedAt() const { return m_opened_at; }

    // Pending outgoing bytes beyond which the link counts as broken.
    static constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

private:
    struct OUTGOING {
        std::string data;
        bool binary;
        std::chrono::steady_clock::time_point queued_at;
    };

    void on_resolve(boost::beast::error_code ec,
                    const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(boost::beast::error_code ec,
                    const boost::asio::ip::tcp::resolver::results_type::endpoint_type& endpoint);
    void on_ssl_handshake(boost::beast::error_code ec);
    void on_handshake(boost::beast::error_code ec);
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void fail(boost::beast::error_code ec, const char* what);

    bool queueWrite(std::string data, bool binary);
    void startNextWrite();
    void on_write(boost::beast::error_code ec, std::size_t bytes);
    void failWrite(bool binary);
    void reportSocketError();
    void doClose();

    boost::asio::ip::tcp::resolver m_resolver;
    std::shared_ptr<WsStream> m_ws;
    boost::beast::flat_buffer m_buffer;
    std::string m_host;
    std::string m_path;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_open{false};
    std::atomic<std::chrono::steady_clock::time_point> m_opened_at{};
    CCallBack_WSSession& m_callback;

    // Guarded by g_i_mutex_writeText.
    std::chrono::steady_clock::duration m_max_queue_age =
        std::chrono::steady_clock::duration::max();
    std::deque<OUTGOING> m_queue;
    std::size_t m_queued_bytes = 0;
    bool m_write_in_flight = false;
    // The owner has been told the link is broken and has not seen it deliver since.
    std::atomic<bool> m_error_reported{false};
};

}  // namespace kovra::velaron_servers
