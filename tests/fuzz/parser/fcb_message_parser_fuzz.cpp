// One datagram from the communicator into the flight module's command parser, as the module
// link hands it over: the JSON part and the whole datagram with its binary payload.

#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "fcb_facade.h"
#include "fcb_main.h"
#include "fcb_velaron_message_parser.h"
#include "messages.h"
#include "module_messages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals and commands print a line each; keep the fuzzer's output readable.
    std::cout.setstate(std::ios::badbit);
    kovra::fcb::CFCBMain::getInstance()->setPartyID("U1", "G1");
    // Reports are built in full and then dropped.
    kovra::fcb::CFCBFacade* facade = kovra::fcb::CFCBFacade::getInstance();
    facade->registerSendJMSG([](const std::string&, const Json&, int, bool) {});
    facade->registerSendBMSG([](const std::string&, const char*, int, int, bool, const Json&) {});
    facade->registerSendMREMSG([](int) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kovra::messages::MAX_DATAGRAM_LENGTH) {
        return 0;
    }
    // One parser for the run: its frame parser keeps its state from one datagram to the next.
    static kovra::fcb::CFCBVelaronMessageParser parser;

    // The receive buffer always holds a zero byte after the datagram.
    std::vector<char> buffer(size + 1, '\0');
    if (size > 0) {
        std::memcpy(buffer.data(), data, size);
    }
    const Json message = kovra::messages::parseDatagram(buffer.data(), size);
    if (message.is_discarded()) {
        return 0;
    }
    parser.parseMessage(message, buffer.data(), static_cast<int>(size));
    return 0;
}
