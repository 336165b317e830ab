// The controller's side of the cloud relay: its set-up and status, ground-station frames to the
// autopilot (signature-checked where required) and the autopilot's frames to the relay. Apart
// because it runs on the relay's receiver thread.
#include "fcb_main.h"
#include "fcb_main_shared.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"

#include "fcb_geo_fence_manager.h"

#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kovra::fcb {

using namespace detail;

// Replaces the relay connection as a whole under m_udp_proxy_mutex, so a frame being queued by
// forwardToUdpProxy never meets a half-built proxy. The status is sent after the locked block
// because sendUdpProxyStatus takes the same mutex, which cannot be locked twice by one thread.
void CFCBMain::updateUDPProxy(bool enable, const std::string& udp_ip1, int udp_port1,
                              const std::string& udp_ip2, int udp_port2) {
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        if (m_udp_proxy_closed) {
            LOG_WARNING << "UDP proxy set-up ignored: shutting down";
            return;
        }
        // Cleared before the proxy is touched: isUdpProxyMavlinkAvailable reads the flag without
        // the mutex, so datagrams are turned away until line-up is complete and the flag is set
        // again at the end.
        m_udp_proxy_active = false;
        if (enable) {
            if (m_udp_proxy_started) {
                m_udp_proxy.stop();
            }
            m_udp_proxy.setCallback(this);
            m_udp_proxy.init(udp_ip1, udp_port1, "0.0.0.0", 0);
            m_udp_proxy.start();
            m_udp_proxy_started = true;
        } else {
            m_udp_proxy.stop();
            m_udp_proxy_started = false;
        }
        m_udp_proxy_ip1 = udp_ip1;
        m_udp_proxy_port1 = udp_port1;
        m_udp_proxy_ip2 = udp_ip2;
        m_udp_proxy_port2 = udp_port2;
        m_udp_proxy_paused = false;
        m_udp_proxy_active = enable;
    }
    sendUdpProxyStatus(kDefaultTarget);
}

// Takes ownership of the check. With a null pointer OnMessageReceived relays frames without asking
// for a signature, apart from SETUP_SIGNING, which it drops either way.
void CFCBMain::requireSignedRelayFrames(std::unique_ptr<CProxySigningCheck> check) {
    std::lock_guard<std::mutex> guard(m_udp_proxy_signing_mutex);
    m_udp_proxy_signing = std::move(check);
}

void CFCBMain::pauseUDPProxy(bool paused) {
    m_udp_proxy_paused = paused;
}

// Only asks, through the facade, for a relay with another second port; the stored addresses and
// the running proxy stay as they are. The values are copied under the mutex and sent after it is
// released.
void CFCBMain::requestChangeUDPProxyClientPort(uint16_t port) {
    bool active = m_udp_proxy_active;
    configurationFlag("udp_proxy_enabled", active);
    std::string ip1;
    std::string ip2;
    int port1 = 0;
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        ip1 = m_udp_proxy_ip1;
        ip2 = m_udp_proxy_ip2;
        port1 = m_udp_proxy_port1;
    }
    m_facade->requestUdpProxyTelemetry(active, ip1, port1, ip2, port);
}

// A pause stops only the frames coming from the ground stations: forwardToUdpProxy tests
// m_udp_proxy_active alone.
bool CFCBMain::isUdpProxyMavlinkAvailable() const {
    return m_udp_proxy_active && !m_udp_proxy_paused;
}

void CFCBMain::sendUdpProxyStatus(const std::string& /*target*/) {
    std::string ip2;
    int port2 = 0;
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        ip2 = m_udp_proxy_ip2;
        port2 = m_udp_proxy_port2;
    }
    // The status always goes to the group, whoever asked.
    m_facade->sendUdpProxyStatus(kDefaultTarget, m_udp_proxy_active, m_udp_proxy_paused, ip2, port2,
                                 m_traffic_optimizer->getLevel());
}

void CFCBMain::OnMessageReceived(kovra::comm::CUDPProxy& /*proxy*/, const uint8_t* bytes,
                                 std::size_t length) {
    if (!isUdpProxyMavlinkAvailable() || m_gcs_blocked) {
        return;
    }
    m_udp_proxy_last_received = get_monotonic_usec();
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    // Held for the whole datagram, so requireSignedRelayFrames cannot destroy the check while a
    // frame is being judged.
    std::lock_guard<std::mutex> guard(m_udp_proxy_signing_mutex);
    // Each datagram on its own: a frame cut short at its end never takes the next one's start.
    // SETUP_SIGNING would re-key the autopilot and cut this module's own signed link to it.
    mavlinksdk::CMavlinkHelper::forEachFrame(bytes, length, [&](const mavlink_message_t& frame) {
        if (frame.msgid != MAVLINK_MSG_ID_SETUP_SIGNING &&
            (!m_udp_proxy_signing ||
             m_udp_proxy_signing->admit(frame) != SIGNING_VERDICT::REFUSED)) {
            command.relayNative(frame);
        }
    });
}

void CFCBMain::forwardToUdpProxy(uint32_t message_id, const uint8_t* frame, std::size_t length) {
    constexpr int64_t kGroundStationSilence = 4999999;
    // Copied before the clock is read, so a datagram arriving in between cannot put the stamp
    // ahead of the clock. With a stamp of 10000000, a frame at 14999999 still goes out and one at
    // 15000000 is dropped; heartbeats pass however long the silence.
    const int64_t last_received = m_udp_proxy_last_received;
    if (message_id != MAVLINK_MSG_ID_HEARTBEAT &&
        get_monotonic_usec() - last_received > kGroundStationSilence) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
    // Tested under the mutex, so nothing is queued on a proxy that updateUDPProxy has stopped or
    // is rebuilding.
    if (!m_udp_proxy_active) {
        return;
    }
    m_udp_proxy.queue(frame, length);
}

}  // namespace kovra::fcb
