// The limit the relay bench holds zk_comm to: a TLS WebSocket client with nothing but the
// relay's work. Each datagram on its UDP port leaves at once as one binary WebSocket message:
// the given envelope text, a zero byte and the datagram's payload (its bytes after the first
// zero byte), written synchronously on the receiving thread. The connection is made as
// zk_comm makes its own: TLS 1.2 only, the server's certificate and name checked, TCP_NODELAY.
//
//   bench_bare_ws_client HOST PORT TARGET CA_FILE ENVELOPE UDP_PORT [handoff]
//
// With "handoff" the receiving thread hands each message to a second thread, which writes it,
// through the I/O context's post, as zk_comm hands each module message from its hub's thread
// to its WebSocket's: what that hand-off costs by itself.
//
// Prints "connected" once the WebSocket is open; runs until it is ended or the link fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;

int bindUdp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        return -1;
    }
    return fd;
}

// Each datagram's payload behind the envelope and a zero byte, handed to `send`.
template <typename Send>
void relay(int udp, const std::string& envelope, Send&& send) {
    std::vector<char> datagram(65536);
    std::string head = envelope;
    head.push_back('\0');
    std::string message;
    for (;;) {
        const ssize_t n = recv(udp, datagram.data(), datagram.size(), 0);
        if (n <= 0) {
            continue;
        }
        const void* zero = std::memchr(datagram.data(), '\0', static_cast<std::size_t>(n));
        if (zero == nullptr) {
            continue;
        }
        const char* payload = static_cast<const char*>(zero) + 1;
        message.assign(head);
        message.append(payload, datagram.data() + n - payload);
        send(message);
    }
}

void writeMessage(Stream& ws, const std::string& message) {
    try {
        ws.write(net::buffer(message));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bare client: %s\n", e.what());
        std::_Exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s HOST PORT TARGET CA_FILE ENVELOPE UDP_PORT [handoff]\n",
                     argv[0]);
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::string host = argv[1];
    const std::string port = argv[2];
    const std::string envelope = argv[5];
    const bool handoff = argc == 8 && std::strcmp(argv[7], "handoff") == 0;
    const int udp = bindUdp(static_cast<uint16_t>(std::atoi(argv[6])));
    if (udp < 0) {
        std::perror("udp bind");
        return 1;
    }
    try {
        net::io_context ioc;
        ssl::context ctx(ssl::context::tlsv12_client);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        ctx.set_verify_mode(ssl::verify_peer);
        ctx.load_verify_file(argv[4]);

        Stream ws(ioc, ctx);
        tcp::resolver resolver(ioc);
        net::connect(beast::get_lowest_layer(ws), resolver.resolve(host, port));
        beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
        ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake(host + ":" + port, argv[3]);
        ws.binary(true);
        std::printf("connected\n");
        std::fflush(stdout);

        if (!handoff) {
            relay(udp, envelope, [&](const std::string& message) { writeMessage(ws, message); });
        } else {
            auto work = net::make_work_guard(ioc);
            std::thread writer([&] { ioc.run(); });
            relay(udp, envelope, [&](std::string& message) {
                net::post(ioc, [&ws, message = std::move(message)] { writeMessage(ws, message); });
            });
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bare client: %s\n", e.what());
        return 1;
    }
}
