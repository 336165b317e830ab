/*
 * Gives tests a remote UDP endpoint on loopback. A peer owns one socket for its lifetime, sends
 * raw bytes to a port and reads back one datagram at a time, while wire() turns a MAVLink message
 * into the bytes that travel between the two sides.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ardupilotmega/mavlink.h>

#include "loopback_udp.h"

#include <cstdint>
#include <vector>

namespace sdk_test {

// A UDP socket on 127.0.0.1 standing in for the autopilot.
class UdpPeer {
public:
    UdpPeer() {
        int port = 0;
        m_socket = zk_test::openLoopbackUdp(0, port, 2);
    }
    ~UdpPeer() { close(m_socket); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void send_to(int port, const std::vector<uint8_t>& bytes) const {
        const sockaddr_in target = zk_test::loopbackAddress(port);
        sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof(target));
    }

    // One datagram, empty after two seconds without one.
    std::vector<uint8_t> receive() const {
        std::vector<uint8_t> bytes(65536);
        const ssize_t length = recv(m_socket, bytes.data(), bytes.size(), 0);
        // recv returns -1 on timeout or error; cast directly to size_t, that would ask for a huge
        // vector.
        bytes.resize(length < 0 ? 0 : static_cast<size_t>(length));
        return bytes;
    }

private:
    int m_socket;
};

inline std::vector<uint8_t> wire(const mavlink_message_t& message) {
    std::vector<uint8_t> bytes(MAVLINK_MAX_PACKET_LEN);
    // Shrinks the buffer from the largest packet to the length actually written, so whole vectors
    // can be compared.
    bytes.resize(mavlink_msg_to_send_buffer(bytes.data(), &message));
    return bytes;
}

}  // namespace sdk_test
