#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <vector>

namespace sdk_test {

// A UDP socket on 127.0.0.1 standing in for the autopilot.
class UdpPeer {
public:
    UdpPeer() {
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const timeval timeout = {2, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~UdpPeer() { close(m_socket); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void send_to(int port, const std::vector<uint8_t>& bytes) const {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(port));
        sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof(target));
    }

    // One datagram, empty after two seconds without one.
    std::vector<uint8_t> receive() const {
        std::vector<uint8_t> bytes(65536);
        const ssize_t length = recv(m_socket, bytes.data(), bytes.size(), 0);
        bytes.resize(length < 0 ? 0 : static_cast<size_t>(length));
        return bytes;
    }

private:
    int m_socket;
};

// A port number nothing listens on at the moment.
inline int free_udp_port() {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

inline std::vector<uint8_t> wire(const mavlink_message_t& message) {
    std::vector<uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

}  // namespace sdk_test
