/*
 * Holds what the UDP and TCP endpoints share: choosing the class, judging signatures, numbering
 * stations and keeping lines for later. The signing check decides the policy, and an endpoint
 * without one takes every frame as proven. Lines from say() wait in m_lines until takeLines()
 * moves them out, so that they can be written without the lock.
 */
#include "endpoints/mavlink_endpoint.h"

#include "endpoints/mavlink_tcp_endpoint.h"
#include "endpoints/mavlink_udp_endpoint.h"

#include <arpa/inet.h>

#include <atomic>
#include <iterator>

namespace kovra::fcb {

std::unique_ptr<CMavlinkEndpoint> CMavlinkEndpoint::make(
    const ENDPOINT_SETTINGS& settings, std::unique_ptr<CProxySigningCheck> check) {
    if (settings.type == ENDPOINT_TYPE::TCP_SERVER) {
        return std::make_unique<CMavlinkTcpEndpoint>(settings, std::move(check));
    }
    return std::make_unique<CMavlinkUdpEndpoint>(settings, std::move(check));
}

CMavlinkEndpoint::CMavlinkEndpoint(const ENDPOINT_SETTINGS& settings,
                                   std::unique_ptr<CProxySigningCheck> check)
    : m_settings(settings),
      m_label("Endpoint \"" + settings.name + "\": "),
      m_check(std::move(check)) {
    if (m_check) {
        m_check->setOrigin(m_label, "its stations");
    }
}

bool CMavlinkEndpoint::admit(STATION_FRAME& received) {
    if (!m_check) {
        received.proven = true;
        return true;
    }
    const SIGNING_VERDICT verdict = m_check->admit(received.frame, received.known);
    // A verdict that is neither SIGNED nor REFUSED lets the frame pass unproven: it is carried on
    // but teaches no route.
    received.proven = verdict == SIGNING_VERDICT::SIGNED;
    return verdict != SIGNING_VERDICT::REFUSED;
}

STATION_ID CMavlinkEndpoint::newStationId() {
    static std::atomic<STATION_ID> last{0};
    // Counts from 1 and is shared by all endpoints, so 0 stays free for "no station" and an id is
    // not given to two stations.
    return ++last;
}

sockaddr_in CMavlinkEndpoint::socketAddress(const std::string& ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

std::string CMavlinkEndpoint::addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void CMavlinkEndpoint::say(const std::string& text) {
    m_lines.push_back({m_label, text, false});
}

void CMavlinkEndpoint::takeLines(std::vector<ENDPOINT_LINE>& lines) {
    lines.insert(lines.end(), std::make_move_iterator(m_lines.begin()),
                 std::make_move_iterator(m_lines.end()));
    // The moved-from lines are still in the vector and would be handed out again.
    m_lines.clear();
}

}  // namespace kovra::fcb
