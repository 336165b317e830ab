/*
 * Brings up a TLS WebSocket link as a chain of handlers, each starting the next: resolve, connect,
 * TLS handshake, WebSocket handshake, then reads that follow one another until an error. Received
 * messages go to the callback, while outgoing ones are queued by the calling thread and written
 * one at a time on the I/O thread. Two flags steer this: m_connected covers the TCP socket and
 * makes closing happen once, and m_open tells writers whether messages are accepted. The session
 * must be owned by a shared_ptr before run is called, because each pending handler holds a
 * reference to it.
 */
#include "velaron_servers/velaron_comm_session.h"

#include "colors.h"
#include "logging.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <iostream>

namespace kovra::velaron_servers {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::mutex g_i_mutex_writeText;
std::mutex g_i_mutex_on_read;

namespace {

// Applied afresh to the TCP connect, the TLS handshake and the WebSocket handshake, so the whole
// setup may take longer than this.
constexpr auto STEP_TIMEOUT = std::chrono::seconds(30);
constexpr const char* USER_AGENT = "Boost.Beast/313 websocket-client-async-ssl";

// Errors that mean the peer went away, as opposed to anything else breaking the read.
bool isDisconnect(const beast::error_code& ec) {
    return ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::connection_aborted || ec == net::error::connection_refused ||
           ec == net::error::fault;
}

}  // namespace

// The callback is kept by reference and pending handlers can keep the session alive after its
// owner lets go, so the callback object must live until the last handler has run.
CWSSession::CWSSession(net::io_context& ioc, net::ssl::context& ctx, CCallBack_WSSession& callback)
    : m_resolver(net::make_strand(ioc)),
      m_ws(std::make_shared<WsStream>(net::make_strand(ioc), ctx)),
      m_callback(callback) {}

void CWSSession::run(const char* host, const char* port, const char* path) {
    // Copied because the later handlers need both strings after this call has returned.
    m_host = host;
    m_path = path;
    m_resolver.async_resolve(
        host, port, beast::bind_front_handler(&CWSSession::on_resolve, shared_from_this()));
}

void CWSSession::on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) {
        return fail(ec, "resolve");
    }
    beast::get_lowest_layer(*m_ws).expires_after(STEP_TIMEOUT);
    beast::get_lowest_layer(*m_ws).async_connect(
        results, beast::bind_front_handler(&CWSSession::on_connect, shared_from_this()));
}

void CWSSession::on_connect(beast::error_code ec,
                            const tcp::resolver::results_type::endpoint_type& endpoint) {
    if (ec) {
        LOG_ERROR << "CWSSession::on_connect failed..code:" << ec.message();
        m_connected = false;
        return fail(ec, "connect");
    }
    m_connected = true;
    // Messages are small and answered at once; waiting to coalesce them only adds latency.
    beast::error_code nodelay_ec;
    // The error is deliberately not checked: without the option the link still works, only with
    // more delay.
    beast::get_lowest_layer(*m_ws).socket().set_option(tcp::no_delay(true), nodelay_ec);
    beast::get_lowest_layer(*m_ws).expires_after(STEP_TIMEOUT);

    SSL* ssl = m_ws->next_layer().native_handle();
    // Must come before the handshake, because the server name travels in the first TLS message. It
    // needs the bare host, as does the certificate check below.
    if (!SSL_set_tlsext_host_name(ssl, m_host.c_str())) {
        ec = beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
        LOG_ERROR << "CWSSession::on_connect failed..code:" << ec.message();
        return fail(ec, "connect");
    }
    // The context decides whether certificates are checked; when they are, the name must match.
    if (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) {
        m_ws->next_layer().set_verify_callback(net::ssl::host_name_verification(m_host));
    }
    // From here on m_host is the value of the HTTP Host header: "hub" reached on port 443 becomes
    // "hub:443". Moving this up would put the port into the server name and the certificate check.
    m_host += ":" + std::to_string(endpoint.port());
    m_ws->next_layer().async_handshake(
        net::ssl::stream_base::client,
        beast::bind_front_handler(&CWSSession::on_ssl_handshake, shared_from_this()));
}

void CWSSession::on_ssl_handshake(beast::error_code ec) {
    if (ec) {
        return fail(ec, "ssl_handshake");
    }
    // The TCP timer has to be off before the WebSocket timeouts take over; left running, it would
    // cut the open link 30 seconds after the connect.
    beast::get_lowest_layer(*m_ws).expires_never();

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = STEP_TIMEOUT;
    // With no idle limit and no pings, a silent server does not end the link at this level.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    m_ws->set_option(timeouts);
    m_ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, USER_AGENT);
    }));
    m_ws->async_handshake(m_host, m_path,
                          beast::bind_front_handler(&CWSSession::on_handshake, shared_from_this()));
}

void CWSSession::on_handshake(beast::error_code ec) {
    if (ec) {
        return fail(ec, "handshake");
    }
    m_opened_at = std::chrono::steady_clock::now();
    // Writers are accepted from this point. One read is now pending, and on_read keeps it so by
    // starting the next one itself.
    m_open = true;
    m_ws->async_read(m_buffer, beast::bind_front_handler(&CWSSession::on_read, shared_from_this()));
}

void CWSSession::on_read(beast::error_code ec, std::size_t bytes) {
    std::unique_lock<std::mutex> lock(g_i_mutex_on_read);
    if (ec) {
        m_open = false;
        const int group = isDisconnect(ec) ? 1 : 2;
        std::cout << COLOR_RED << "WebSocket Disconnected with Communication Server err:" << group
                  << ":" << ec.message() << COLOR_RESET << std::endl;
        LOG_ERROR << "WebSocket Disconnected with Communication Server#" << group << ":"
                  << ec.message();
        // No new read is started on this path, so the read chain ends here. The callback runs with
        // g_i_mutex_on_read still held.
        reportSocketError();
        return;
    }
    // The payload is copied out and the buffer emptied before the handler runs, so the next read
    // starts clean even if the handler throws.
    const std::string message = beast::buffers_to_string(m_buffer.data());
    m_buffer.consume(m_buffer.size());
    try {
        if (m_ws->got_binary()) {
            m_callback.onBinaryMessageRecieved(message.data(), bytes);
        } else {
            m_callback.onTextMessageRecieved(message);
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "CWSSession: message handler failed: " << e.what();
    }
    lock.unlock();
    // Reached after a handler exception as well: one message that cannot be handled does not stop
    // reception.
    m_ws->async_read(m_buffer, beast::bind_front_handler(&CWSSession::on_read, shared_from_this()));
}

// Ends a failed setup: the calling handler returns without starting another operation, and the
// owner gets no callback.
void CWSSession::fail(beast::error_code ec, const char* what) {
    std::cerr << what << ": " << ec.message() << std::endl;
}

bool CWSSession::writeText(const std::string& text) {
    return queueWrite(text, false);
}

bool CWSSession::writeBinary(const char* data, uint32_t length) {
    return queueWrite(std::string(data, length), true);
}

// Writes are queued and sent on the I/O thread: the stream must never be used from two
// threads at once, and a writer may hold the hub's locks, which the I/O thread also takes.
void CWSSession::setMaxQueueAge(std::chrono::steady_clock::duration age) {
    std::lock_guard<std::mutex> lock(g_i_mutex_writeText);
    // Takes effect at the next queueWrite call, which is the only place where the age is compared.
    m_max_queue_age = age;
}

bool CWSSession::queueWrite(std::string data, bool binary) {
    bool overflow = false;
    bool stale = false;
    bool stale_binary = false;
    {
        // The check of m_open, the limits and the insertion form one step under the lock, so
        // entries stand in order of queued_at and the front is the oldest.
        std::lock_guard<std::mutex> lock(g_i_mutex_writeText);
        if (!m_open) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        // The front may be the message being written right now, since it stays queued until
        // on_write. One stuck write is therefore noticed as soon as another message is offered.
        if (!m_queue.empty() && now - m_queue.front().queued_at > m_max_queue_age) {
            stale = true;
            stale_binary = m_queue.front().binary;
            m_open = false;
        } else if (m_queued_bytes + data.size() > MAX_QUEUED_BYTES) {
            // Reaching the limit exactly is still allowed: with 16,777,000 bytes pending, a
            // message of 216 bytes is queued and one of 217 breaks the link. Clearing m_open under
            // the lock turns later writers away before the posted close has run.
            overflow = true;
            m_open = false;
        } else {
            m_queued_bytes += data.size();
            m_queue.push_back({std::move(data), binary, now});
        }
    }
    if (stale) {
        LOG_ERROR << "WebSocket send queue: a message waited longer than the silence limit, "
                     "closing the link to the Communication Server";
        net::post(m_ws->get_executor(),
                  [self = shared_from_this(), stale_binary] { self->failWrite(stale_binary); });
        return false;
    }
    if (overflow) {
        LOG_ERROR << "WebSocket send queue full, closing the link to the Communication Server";
        net::post(m_ws->get_executor(), [self = shared_from_this()] {
            self->doClose();
            self->reportSocketError();
        });
        return false;
    }
    // True means queued, not sent. The post is harmless when a write is already running, as
    // startNextWrite then returns at once.
    net::post(m_ws->get_executor(), [self = shared_from_this()] { self->startNextWrite(); });
    return true;
}

void CWSSession::startNextWrite() {
    // Only the I/O thread touches this flag. It also protects the front entry: while a write is
    // running, the queue is not cleared and its buffer stays valid.
    if (m_write_in_flight) {
        return;
    }
    const OUTGOING* next = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_i_mutex_writeText);
        // What was queued before the link broke is not sent.
        if (!m_open) {
            m_queue.clear();
            m_queued_bytes = 0;
        }
        if (m_queue.empty()) {
            return;
        }
        // The pointer is used after the lock is released. That works because push_back on a deque
        // leaves references to existing elements valid, and only on_write removes the entry.
        next = &m_queue.front();
    }
    m_write_in_flight = true;
    // Set for each message, because text and binary share one queue.
    m_ws->binary(next->binary);
    m_ws->async_write(net::buffer(next->data),
                      beast::bind_front_handler(&CWSSession::on_write, shared_from_this()));
}

void CWSSession::on_write(beast::error_code ec, std::size_t bytes) {
    m_write_in_flight = false;
    bool binary = false;
    {
        std::lock_guard<std::mutex> lock(g_i_mutex_writeText);
        // Read before the entry is removed, since failWrite needs the kind for its message.
        binary = m_queue.front().binary;
        if (ec) {
            m_open = false;
            m_queue.clear();
            m_queued_bytes = 0;
        } else {
            m_queued_bytes -= m_queue.front().data.size();
            m_queue.pop_front();
        }
    }
    if (ec) {
        failWrite(binary);
        return;
    }
    // Only logged, for example after an empty message; the queue moves on.
    if (bytes < 1) {
        LOG_ERROR << "WebSocket ws_.write error:" << bytes;
    }
    startNextWrite();
}

// On the I/O thread: reports a write that failed, or could not be made in time, and ends the
// session.
void CWSSession::failWrite(bool binary) {
    const char* kind = binary ? "writeBinary" : "writeText";
    std::cout << COLOR_RED << "WebSocket Disconnected with Communication Server on " << kind
              << COLOR_RESET << std::endl;
    LOG_ERROR << "WebSocket Disconnected with Communication Server on " << kind << ".";
    // The socket is closed first, so the owner hears of the error when the link is already down.
    doClose();
    reportSocketError();
}

void CWSSession::reportSocketError() {
    // Several paths can meet here for one break: a failed write closes the socket, which makes the
    // pending read fail and report too. The exchange lets only the first through.
    if (!m_error_reported.exchange(true)) {
        m_callback.onSocketError();
    }
}

void CWSSession::close() {
    if (!m_connected) {
        // Still resolving or connecting: give up quietly so the owner's I/O loop ends.
        net::post(m_ws->get_executor(), [self = shared_from_this()] {
            self->m_resolver.cancel();
            beast::get_lowest_layer(*self->m_ws).close();
        });
        return;
    }
    std::cout << COLOR_YELLOW << "Close websocket with Communication Server inprogress."
              << COLOR_RESET << std::endl;
    LOG_INFO << "Close websocket with Communication Server inprogress.";
    net::post(m_ws->get_executor(), [self = shared_from_this()] { self->doClose(); });
}

// Closing the socket under the pending read ends it, and with it the owner's I/O loop.
void CWSSession::doClose() {
    // The first caller does the work and later ones return, so close and failWrite may both lead
    // here.
    if (!m_connected.exchange(false)) {
        return;
    }
    m_open = false;
    beast::error_code ec;
    // The link is ended at TCP level, without a WebSocket close frame. The pending read then
    // fails, so a requested close also reaches onSocketError through on_read.
    beast::get_lowest_layer(*m_ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    if (ec) {
        std::cout << "WS Error: " << ec.message() << std::endl;
    }
    beast::get_lowest_layer(*m_ws).close();
    std::cout << COLOR_YELLOW << "Close websocket has been ShutDown." << COLOR_RESET << std::endl;
    std::cout << COLOR_YELLOW << "Close websocket with Communication Server done." << COLOR_RESET
              << std::endl;
    LOG_INFO << "Close websocket with Communication Server done.";
}

}  // namespace kovra::velaron_servers
