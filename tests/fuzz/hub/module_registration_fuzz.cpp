// The "ms" of a 9100, registered twice from two addresses, then every reader of the registry.

#include <cstdint>

#include "fuzz_links.h"
#include "status.h"
#include "velaron_servers/velaron_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Json ms = kovra::messages::parseDatagram(reinterpret_cast<const char*>(data), size);
    if (ms.is_discarded()) {
        return 0;
    }
    // The links are declared before the manager so that they outlive it.
    CFuzzLinks links;
    kovra::STATUS status;
    kovra::CVelaronUnitMe unit;
    kovra::CKovraModulesManager manager(links, status, unit);
    manager.handleModuleRegistration(ms, fuzzAddress(5001));
    // The same text from port 5002 after 5001, so this call meets whatever the first one stored.
    manager.handleModuleRegistration(ms, fuzzAddress(5002));
    // Any clock reading taken through the links adds 700000, so time passes here without waiting.
    manager.handleDeadModules();
    manager.processIncommingServerMessage("", 1030, "{}", 2, "");
    manager.handleOnVelaronServerConnection(6);
    kovra::messages::toDatagram(manager.getModuleListAsJSON());
    kovra::messages::toDatagram(manager.getCameraList());
    return 0;
}
