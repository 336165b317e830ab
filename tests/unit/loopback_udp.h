#pragma once

// Loopback UDP sockets for the tests that stand in for a peer of the programs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace zk_test
