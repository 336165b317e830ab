/*
 * Takes datagrams from a UDP socket in batches of up to 64 and hands each one, with its length and
 * the kernel's receive time in nanoseconds, to the sink. The constructor switches the kernel's
 * time stamps on, and run polls until its stop flag is set. Source ports other than the bare port
 * are published through two atomics for other threads to read.
 */
#include "udp_sink.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace fullrate_bench {

UDP_SINK::UDP_SINK(const STREAM& stream) : fd(boundSocket(SOCK_DGRAM)), sink(stream) {
    setReceiveTimeout(fd);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
}

void UDP_SINK::run(const std::atomic<bool>& stop, uint16_t bare_port) {
    constexpr unsigned kBatch = 64;
    static thread_local uint8_t data[kBatch][2048];
    static thread_local char control[kBatch][64];
    std::array<sockaddr_in, kBatch> from{};
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> headers{};
    while (!stop) {
        // The kernel overwrites the name and control lengths on receipt, so every header is
        // rebuilt before the next call.
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {data[i], sizeof(data[i])};
            headers[i].msg_hdr = {};
            headers[i].msg_hdr.msg_name = &from[i];
            headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_control = control[i];
            headers[i].msg_hdr.msg_controllen = sizeof(control[i]);
        }
        const int count = recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (int i = 0; i < count; ++i) {
            msghdr& header = headers[i].msg_hdr;
            // Stays 0 when the datagram carries no time stamp.
            int64_t stamp = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof(t));
                    stamp = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
                }
            }
            if (ntohs(from[i].sin_port) != bare_port) {
                // The port is stored before the flag, so a thread that sees heard as true also
                // finds a port.
                program_port = ntohs(from[i].sin_port);
                heard = true;
            }
            sink.received(data[i], headers[i].msg_len, stamp);
        }
    }
}

}  // namespace fullrate_bench
