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
    // Built once: only the registry itself starts afresh for every input.
    static const Json flight = {
        {"a", "fcb"}, {"b", "fcb"}, {"c", {1030, 6502, 1004}}, {"e", "k1"}, {"d", {"T"}}};
    static const Json camera = {{"a", "cam"}, {"b", "camera"}, {"c", {1030}}, {"e", "k2"}};
    static const sockaddr_in flight_address = fuzzAddress(5001);
    static const sockaddr_in camera_address = fuzzAddress(5002);
    CFuzzLinks links;
    kovra::STATUS status;
    kovra::CVelaronUnitMe unit;
    kovra::CKovraModulesManager manager(links, status, unit);
    manager.handleModuleRegistration(flight, flight_address);
    manager.handleModuleRegistration(camera, camera_address);

    // The receive buffer always holds a zero byte after the datagram.
    std::vector<char> buffer(size + 1, '\0');
    if (size > 0) {
        std::memcpy(buffer.data(), data, size);
    }
    manager.parseIntermoduleMessage(buffer.data(), static_cast<int>(size), &flight_address);
    manager.handleDeadModules();
    kovra::messages::toDatagram(manager.getModuleListAsJSON());
    kovra::messages::toDatagram(manager.getCameraList());
    return 0;
}
