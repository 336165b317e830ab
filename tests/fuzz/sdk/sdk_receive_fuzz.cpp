// Feeds bytes to the SDK as if the autopilot had sent them: a port parses them with the SDK's byte
// parser, and the SDK's reading thread hands every frame to the vehicle model, the parameter and
// mission protocols and the events. The input is used twice: as raw bytes, and read as a list of
// messages that are framed with valid checksums, so arbitrary payloads of every message type get
// past the CRC and reach the handlers.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_port.h"
#include "mavlink_sdk.h"

namespace {

class Events : public mavlinksdk::CMavlinkEvents {};

CFuzzPort& port() {
    static CFuzzPort* const started = [] {
        auto shared = std::make_shared<CFuzzPort>();
        mavlinksdk::CMavlinkSDK::getInstance().connectPort(shared);
        mavlinksdk::CMavlinkSDK::getInstance().start(new Events());
        return shared.get();
    }();
    return *started;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The SDK's console lines would slow every run; libFuzzer reports on stderr.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One hand-over per input: the raw bytes, then the same bytes read as framed messages.
    port().feed(std::vector<uint8_t>(data, data + size), framedMessages(data, size));
    return 0;
}
