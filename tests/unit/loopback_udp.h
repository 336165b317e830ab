#pragma once

// Loopback UDP sockets for the tests that stand in for a peer of the programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>

namespace zk_test {

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A UDP socket bound to 127.0.0.1:`port` (0: a free port), whose port goes to `bound_port`;
// with `timeout_seconds` above 0 a receive gives up after that long.
inline int openLoopbackUdp(int port, int& bound_port, int timeout_seconds = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopbackAddress(port);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(address.sin_port);
    if (timeout_seconds > 0) {
        const timeval timeout{timeout_seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    return fd;
}

// A loopback port for the code under test to bind (`type`: SOCK_DGRAM or SOCK_STREAM), from below
// the kernel's ephemeral range (net.ipv4.ip_local_port_range): there no outgoing connection and
// no bind to "any port" can take it between this choice and the bind. CTest runs tests in
// parallel processes, so each starts at its own place (by process id) and moves on with every
// call; a port that a socket holds now is skipped.
inline int freeLoopbackPort(int type = SOCK_DGRAM) {
    constexpr int kLowest = 10000;
    static const int span = [] {
        int low = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
        return low > kLowest ? low - kLowest : 1;
    }();
    static std::atomic<int> next{static_cast<int>((getpid() * 7919L) % span)};
    for (int i = 0; i < span; ++i) {
        const int port = kLowest + next++ % span;
        const int fd = socket(AF_INET, type, 0);
        const sockaddr_in address = loopbackAddress(port);
        const bool free =
            bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        if (free) {
            return port;
        }
    }
    return -1;
}

}  // namespace zk_test
