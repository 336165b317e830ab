// Datagrams from the cloud's relay, as the proxy's receiver thread hands them to the flight
// module: every frame that reaches the autopilot must be, byte for byte, a frame of the same
// datagram (a frame never spans two), and never a SETUP_SIGNING. The first byte's lowest bit
// asks for frames signed with the module's key; then only signed frames, RADIO_STATUS and RADIO
// may reach the autopilot.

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
#include "signing/fcb_proxy_signing.h"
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

const mavlinksdk::SIGNING_KEY kModuleKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2,
                                            8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};

uint32_t messageId(const std::vector<uint8_t>& frame) {
    mavlink_message_t message{};
    mavlink_status_t status{};
    for (const uint8_t byte : frame) {
        mavlink_frame_char_buffer(&message, &status, byte, nullptr, nullptr);
    }
    return message.msgid;
}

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
    if (input_size < 1 || input_size > kovra::comm::CUDPProxy::MAX_DATAGRAM + 1) {
        return 0;
    }
    const bool signing_required = (input[0] & 1) != 0;
    const uint8_t* data = input + 1;
    const size_t size = input_size - 1;
    kovra::fcb::CFCBMain::getInstance()->requireSignedRelayFrames(
        signing_required ? std::make_unique<kovra::fcb::CProxySigningCheck>(
                               kModuleKey, mavlinksdk::CMavlinkSigning::clockTimestamp())
                         : nullptr);
    // As the receiver hands datagrams over: zero-terminated after their length.
    std::vector<uint8_t> datagram(data, data + size);
    datagram.push_back(0);
    kovra::comm::CCallBack_UdpProxy& module = *kovra::fcb::CFCBMain::getInstance();
    module.OnMessageReceived(*g_proxy, datagram.data(), size);

    for (const std::vector<uint8_t>& frame : g_autopilot->take()) {
        check(std::search(data, data + size, frame.begin(), frame.end()) != data + size);
        const uint32_t id = messageId(frame);
        check(id != MAVLINK_MSG_ID_SETUP_SIGNING);
        const bool is_signed = frame[0] == MAVLINK_STX && (frame[2] & MAVLINK_IFLAG_SIGNED) != 0;
        check(!signing_required || is_signed || id == MAVLINK_MSG_ID_RADIO_STATUS ||
              id == MAVLINK_MSG_ID_RADIO);
    }
    return 0;
}
