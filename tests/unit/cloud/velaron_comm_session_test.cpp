/*
 * Runs a CWSSession over real TLS WebSocket connections to a CTestWsServer in the same process and
 * checks what it sends, reports and refuses. The test thread writes and closes, the io_context
 * runs on a second thread and the server's handler on another. What the session reports lands in a
 * Recorder, whose condition variable lets the test thread wait for it. A connection has to end
 * before the I/O thread can be joined, because the loop runs for as long as the session has work
 * pending.
 */
#include "velaron_servers/velaron_comm_session.h"

#include "test_ws_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kovra::velaron_servers::CCallBack_WSSession;
using kovra::velaron_servers::CWSSession;
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Collects what the session reports. Messages are stored under mutex, while the error callback
// uses hub_lock and an atomic counter, so a test can hold hub_lock without blocking message
// delivery.
struct Recorder : CCallBack_WSSession {
    void onBinaryMessageRecieved(const char* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        binary.emplace_back(data, length);
        changed.notify_all();
    }
    void onTextMessageRecieved(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text);
        changed.notify_all();
    }
    void onSocketError() override {
        // Stands for the hub: its notification takes the hub's lock.
        std::lock_guard<std::mutex> hub(hub_lock);
        // Stored before the counter goes up, so a test that has seen errors above 0 can read the
        // thread id.
        error_thread = std::this_thread::get_id();
        ++errors;
        changed.notify_all();
    }
    // Runs done with mutex held, so a predicate may read texts or binary but must not lock mutex
    // itself. Returns false if done is still false after 10 seconds.
    template <typename Predicate>
    bool waitFor(Predicate done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), done);
    }

    std::mutex hub_lock;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::string> binary;
    std::atomic<int> errors{0};
    std::thread::id error_thread;
};

// Equal lowest and highest versions pin the connection to TLS 1.2. With verify_peer the handshake
// needs a server certificate that chains to ca, so a test can force a failure by passing another
// CA.
std::unique_ptr<net::ssl::context> clientContext(const std::string& ca) {
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tlsv12_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(net::ssl::verify_peer);
    ctx->load_verify_file(ca);
    return ctx;
}

// Runs a session against a test server; the I/O loop runs on its own thread.
class Session : public testing::Test {
protected:
    // The session's run() comes before the thread starts so that the loop finds work:
    // io_context::run returns at once when nothing is pending.
    void start(uint16_t port, const std::string& ca = testCerts().ca) {
        m_ctx = clientContext(ca);
        m_session = std::make_shared<CWSSession>(m_ioc, *m_ctx, m_recorder);
        m_session->run("127.0.0.1", std::to_string(port).c_str(), "/?f=key&s=party");
        m_io = std::thread([this] {
            // Taken on the loop's own thread before it handles anything, so tests can compare it
            // with error_thread to prove where onSocketError ran.
            m_io_id = std::this_thread::get_id();
            m_ioc.run();
        });
    }
    // Some tests join m_io themselves, and a second join would throw, hence the check. A test that
    // leaves its session open would hang here, since the loop would still have work.
    void TearDown() override {
        if (m_io.joinable()) {
            m_io.join();
        }
    }

    // Members are destroyed in reverse order, so the fixture lets go of the session before the
    // recorder, TLS context and io_context it was built with.
    net::io_context m_ioc;
    std::unique_ptr<net::ssl::context> m_ctx;
    Recorder m_recorder;
    std::shared_ptr<CWSSession> m_session;
    std::thread m_io;
    std::thread::id m_io_id;
};

// The "hello" tells the test that the handshake is over. The request copy is read after
// server.join(), when the handler can no longer write it.
TEST_F(Session, HandshakeCarriesHostTargetAgentAndServerName) {
    WS_REQUEST seen;
    CTestWsServer server([&](TestWsStream& ws, const WS_REQUEST& request) {
        seen = request;
        ws.text(true);
        ws.write(net::buffer(std::string("hello")));
        beast::flat_buffer buffer;
        ws.read(buffer);
    });
    start(server.port());
    ASSERT_TRUE(m_recorder.waitFor([&] { return !m_recorder.texts.empty(); }));
    m_session->close();
    server.join();

    EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.target, "/?f=key&s=party");
    EXPECT_EQ(seen.user_agent, "Boost.Beast/313 websocket-client-async-ssl");
    EXPECT_EQ(seen.server_name, "127.0.0.1");
}

TEST_F(Session, DeliversTextAndWholeBinaryMessagesThenOneErrorWhenTheServerCloses) {
    // The explicit length 14 keeps the embedded zeros: 8 characters of JSON, 5 bytes after them
    // and the literal's own closing zero. Handling the data as a C string would cut it to 8.
    const std::string binary = std::string("{\"mt\":1}\0a\0\0b", 14);
    CTestWsServer server([&](TestWsStream& ws, const WS_REQUEST&) {
        ws.text(true);
        ws.write(net::buffer(std::string("{\"ty\":\"s\"}")));
        ws.binary(true);
        ws.write(net::buffer(binary));
        ws.next_layer().next_layer().close();
    });
    start(server.port());
    ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.errors > 0; }));
    server.join();
    // Once the loop has ended no further callback can come, so the error count checked below is
    // final.
    m_io.join();

    ASSERT_EQ(m_recorder.texts.size(), 1u);
    EXPECT_EQ(m_recorder.texts[0], "{\"ty\":\"s\"}");
    ASSERT_EQ(m_recorder.binary.size(), 1u);
    EXPECT_EQ(m_recorder.binary[0], binary);
    EXPECT_EQ(m_recorder.errors, 1);
}

// The server loop expects 2 * 300 = 600 messages: "ready", "end" and 299 from each writer, with
// lengths 1001 to 1299. Because lengths differ within a writer, 299 distinct sizes show that none
// of its messages was lost or replaced.
TEST_F(Session, ConcurrentWritersNeverInterleave) {
    constexpr int PER_WRITER = 300;
    std::vector<std::string> received;
    CTestWsServer server([&](TestWsStream& ws, const WS_REQUEST&) {
        beast::flat_buffer buffer;
        while (received.size() < 2 * PER_WRITER) {
            ws.read(buffer);
            received.push_back(beast::buffers_to_string(buffer.data()));
            // read appends to the buffer, so without this the next message would follow the old
            // one.
            buffer.consume(buffer.size());
        }
    });
    start(server.port());
    // Writes are refused until the handshake is done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops at the first accepted write, so a single "ready" counts towards the 600.
    while (!m_session->writeText("ready") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto writer = [this](char tag, bool binary) {
        for (int i = 1; i < PER_WRITER; ++i) {
            const std::string message(1000 + i, tag);
            if (binary) {
                m_session->writeBinary(message.data(), static_cast<uint32_t>(message.size()));
            } else {
                m_session->writeText(message);
            }
        }
    };
    std::thread a(writer, 'a', false);
    std::thread b(writer, 'b', true);
    a.join();
    b.join();
    m_session->writeText("end");
    server.join();
    m_session->close();

    ASSERT_EQ(received.size(), 2u * PER_WRITER);
    std::set<std::size_t> sizes_a;
    std::set<std::size_t> sizes_b;
    for (const std::string& message : received) {
        if (message == "ready" || message == "end") {
            continue;
        }
        ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos);
        (message[0] == 'a' ? sizes_a : sizes_b).insert(message.size());
    }
    EXPECT_EQ(sizes_a.size(), PER_WRITER - 1u);
    EXPECT_EQ(sizes_b.size(), PER_WRITER - 1u);
}

// A writer holding the hub's lock must not be the one that runs the hub's notification.
TEST_F(Session, WriteFailureWhileHoldingTheHubLockDoesNotDeadlock) {
    std::atomic<bool> dropped{false};
    CTestWsServer server([&](TestWsStream& ws, const WS_REQUEST&) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        ws.next_layer().next_layer().close();
        dropped = true;
    });
    start(server.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_session->writeText("first") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        std::lock_guard<std::mutex> hub(m_recorder.hub_lock);
        while (!dropped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Keep writing into the broken link until it is seen as broken.
        for (int i = 0; i < 200; ++i) {
            m_session->writeText(std::string(4096, 'x'));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        writer_done = true;
    });
    writer.join();
    EXPECT_TRUE(writer_done);
    ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.errors > 0; }));
    server.join();
    m_io.join();
    EXPECT_EQ(m_recorder.errors, 1);
    EXPECT_EQ(m_recorder.error_thread, m_io_id);
    EXPECT_FALSE(m_session->writeText("after"));
}

TEST_F(Session, AQueueThatOutgrowsItsLimitBreaksTheLinkOnce) {
    std::atomic<bool> release{false};
    CTestWsServer server([&](TestWsStream&, const WS_REQUEST&) {
        // Never reads, so nothing drains.
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    start(server.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_session->writeText("first") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string chunk(64 * 1024, 'x');
    std::size_t accepted = 0;
    // The second condition ends the loop if no write is ever refused. accepted also counts what
    // went into the socket buffers, so it can pass MAX_QUEUED_BYTES, and the checks below allow
    // from half to just under twice the limit.
    while (m_session->writeText(chunk) && accepted < 2 * CWSSession::MAX_QUEUED_BYTES) {
        accepted += chunk.size();
    }
    EXPECT_LT(accepted, 2 * CWSSession::MAX_QUEUED_BYTES);
    EXPECT_GE(accepted, CWSSession::MAX_QUEUED_BYTES / 2);
    ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.errors > 0; }));
    EXPECT_EQ(m_recorder.error_thread, m_io_id);
    // Released after the error was seen, so the break cannot come from the server hanging up.
    release = true;
    server.join();
    m_io.join();
    EXPECT_EQ(m_recorder.errors, 1);
}

// A slow uplink: what is queued would reach the cloud too late, so the link counts as broken
// long before the queue is full.
TEST_F(Session, AMessageQueuedLongerThanTheLimitBreaksTheLinkAsAFailedWrite) {
    std::atomic<bool> release{false};
    CTestWsServer server([&](TestWsStream&, const WS_REQUEST&) {
        // Never reads, so only the socket buffers take anything.
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    start(server.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_session->writeText("first") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_session->setMaxQueueAge(std::chrono::milliseconds(300));
    testing::internal::CaptureStdout();
    // About 6 MB/s: the socket buffers fill within seconds, the queue then grows slowly.
    const std::string chunk(64 * 1024, 'x');
    std::size_t accepted = 0;
    while (m_session->writeText(chunk) && std::chrono::steady_clock::now() < deadline) {
        accepted += chunk.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(m_recorder.waitFor([&] { return m_recorder.errors > 0; }));
    const std::string printed = testing::internal::GetCapturedStdout();
    // The queue cannot hold more than was accepted, so a total under the limit shows that age, not
    // size, broke the link.
    EXPECT_LT(accepted, CWSSession::MAX_QUEUED_BYTES);
    EXPECT_NE(printed.find("WebSocket Disconnected with Communication Server on writeText"),
              std::string::npos);
    EXPECT_EQ(m_recorder.error_thread, m_io_id);
    EXPECT_FALSE(m_session->writeText("after"));
    release = true;
    server.join();
    m_io.join();
    EXPECT_EQ(m_recorder.errors, 1);
}

// The loop runs out of work after the failed handshake, so m_io can be joined without close(). The
// failure is printed to stderr and not passed to onSocketError.
TEST_F(Session, UntrustedServerFailsTheTlsHandshakeWithoutAnError) {
    CTestWsServer server([](TestWsStream&, const WS_REQUEST&) {});
    testing::internal::CaptureStderr();
    start(server.port(), otherCa());
    m_io.join();
    server.join();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ssl_handshake: "), std::string::npos);
    EXPECT_EQ(m_recorder.errors, 0);
    EXPECT_FALSE(m_session->isConnected() && m_session->writeText("x"));
}

// ioc.run() carries out anything close() may have queued and returns when nothing is left, so
// output from such a handler would be captured too.
TEST(SessionClose, NeverConnectedPrintsNothing) {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tlsv12_client);
    Recorder recorder;
    auto session = std::make_shared<CWSSession>(ioc, ctx, recorder);
    testing::internal::CaptureStdout();
    session->close();
    ioc.run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(recorder.errors, 0);
}

}  // namespace
