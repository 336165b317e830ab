// One module datagram into a registry that already holds a flight module and a camera module.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_links.h"
#include "messages.h"
#include "status.h"
#include "velaron_servers/velaron_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kovra::messages::MAX_DATAGRAM_LENGTH) {
        return 0;
    }
    CFuzzLinks links;
    kovra::STATUS status;
    kovra::CVelaronUnitMe unit;
    kovra::CKovraModulesManager manager(links, status, unit);
    manager.handleModuleRegistration(
        {{"a", "fcb"}, {"b", "fcb"}, {"c", {1030, 6502, 1004}}, {"e", "k1"}, {"d", {"T"}}},
        fuzzAddress(5001));
    manager.handleModuleRegistration({{"a", "cam"}, {"b", "camera"}, {"c", {1030}}, {"e", "k2"}},
                                     fuzzAddress(5002));

    // The receive buffer always holds a zero byte after the datagram.
    std::vector<char> buffer(size + 1, '\0');
    if (size > 0) {
        std::memcpy(buffer.data(), data, size);
    }
    const sockaddr_in sender = fuzzAddress(5001);
    manager.parseIntermoduleMessage(buffer.data(), static_cast<int>(size), &sender);
    manager.handleDeadModules();
    kovra::messages::toDatagram(manager.getModuleListAsJSON());
    kovra::messages::toDatagram(manager.getCameraList());
    return 0;
}
