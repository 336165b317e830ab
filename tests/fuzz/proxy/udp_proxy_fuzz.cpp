// Datagrams from the cloud's relay, as the proxy's receiver thread hands them to the flight
// module: every frame that reaches the autopilot must be, byte for byte, a frame the ground
// station sent (frames may span datagrams, as on the wire).

#include <ardupilotmega/mavlink.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fcb_facade.h"
#include "fcb_main.h"
#include "generic_port.h"
#include "mavlink_sdk.h"
#include "udpProxy.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The autopilot: keeps what is written to it; its reading thread waits for good.
class CAutopilotPort : public mavlinksdk::comm::GenericPort {
public:
    int read_message(mavlink_message_t&) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_never.wait(lock, [] { return false; });
        return 0;
    }
    int write_message(const mavlink_message_t& message) override {
        uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
        const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
        check(length <= MAVLINK_MAX_PACKET_LEN);
        std::lock_guard<std::mutex> lock(m_lock);
        m_written.emplace_back(buffer, buffer + length);
        return length;
    }
    bool is_running() override { return true; }
    void start() override {}
    void stop() override {}

    std::vector<std::vector<uint8_t>> take() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::move(m_written);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_never;
    std::vector<std::vector<uint8_t>> m_written;
};

CAutopilotPort* g_autopilot = nullptr;
kovra::comm::CUDPProxy* g_proxy = nullptr;
// What the relay sent lately: a frame split over datagrams ends in the current one.
std::vector<uint8_t> g_recent;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    kovra::fcb::CFCBFacade* facade = kovra::fcb::CFCBFacade::getInstance();
    facade->registerSendJMSG([](const std::string&, const Json&, int, bool) {});
    facade->registerSendBMSG([](const std::string&, const char*, int, int, bool, const Json&) {});
    facade->registerSendMREMSG([](int) {});
    auto autopilot = std::make_shared<CAutopilotPort>();
    g_autopilot = autopilot.get();
    mavlinksdk::CMavlinkSDK::getInstance().connectPort(autopilot);
    mavlinksdk::CMavlinkSDK::getInstance().start(kovra::fcb::CFCBMain::getInstance());
    // The relay on loopback's discard port; only the module's own telemetry would go there.
    kovra::fcb::CFCBMain::getInstance()->updateUDPProxy(true, "127.0.0.1", 9, "127.0.0.1", 9);
    g_proxy = new kovra::comm::CUDPProxy();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kovra::comm::CUDPProxy::MAX_DATAGRAM) {
        return 0;
    }
    // As the receiver hands datagrams over: zero-terminated after their length.
    std::vector<uint8_t> datagram(data, data + size);
    datagram.push_back(0);
    kovra::comm::CCallBack_UdpProxy& module = *kovra::fcb::CFCBMain::getInstance();
    module.OnMessageReceived(*g_proxy, datagram.data(), size);

    g_recent.insert(g_recent.end(), data, data + size);
    for (const std::vector<uint8_t>& frame : g_autopilot->take()) {
        check(std::search(g_recent.begin(), g_recent.end(), frame.begin(), frame.end()) !=
              g_recent.end());
    }
    if (g_recent.size() > MAVLINK_MAX_PACKET_LEN) {
        g_recent.erase(g_recent.begin(), g_recent.end() - MAVLINK_MAX_PACKET_LEN);
    }
    return 0;
}
