/*
 * Opens loopback sockets on ports the kernel picks and reads those ports back.
 */
#include "loopback.h"

#include "loopback_udp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fullrate_bench {

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

int boundSocket(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = zk_test::loopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

uint16_t freePort(int type) {
    const int fd = boundSocket(type);
    const uint16_t port = portOf(fd);
    close(fd);
    return port;
}

void setReceiveTimeout(int fd) {
    // A blocked receive returns after 100 ms, so a reading loop can check whether to stop.
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int buffer = 8 << 20;
    // 8 MiB; the FORCE form may pass the system's limit but needs CAP_NET_ADMIN.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
}

}  // namespace fullrate_bench
