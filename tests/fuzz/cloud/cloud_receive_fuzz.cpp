// The communicator's receive path for cloud messages. The first byte picks the frame kind
// ('B': binary, anything else: text); the rest is the message as the WebSocket delivered it.

#include "localConfigFile.h"
#include "velaron_servers/velaron_comm_server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

using kovra::velaron_servers::CVelaronCommServer;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A rename writes the local file; keep it in a scratch folder.
    static char folder[] = "/tmp/zk_cloud_fuzz_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(folder); });
    std::freopen("/dev/null", "w", stdout);
    kovra::CLocalConfigFile::getInstance()->InitConfigFile(std::string(folder) + "/zk_comm.local");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const char* message = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    CVelaronCommServer* server = CVelaronCommServer::getInstance();
    if (data[0] == 'B') {
        server->onBinaryMessageRecieved(message, length);
    } else {
        server->onTextMessageRecieved(std::string(message, length));
    }
    return 0;
}
