// Any bytes as a local file: read as a start-up reads it, every key the programs read, then a
// name stored as a rename from the cloud stores it, and the file read again as the next start
// would. The next start must find every string and integer the file held, and the new name.
// The input's first line is the name as JSON text (a string; anything else: the file's first
// string value), the rest is the file.

#include "localConfigFile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using kovra::CLocalConfigFile;

namespace {

std::string g_path;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::string storedValue(const std::string& line, const Json& document) {
    const Json name = Json::parse(line, nullptr, false);
    if (name.is_string()) {
        return name.get<std::string>();
    }
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            if (value.is_string()) {
                return value.get<std::string>();
            }
        }
    }
    return "unit";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every input is written and synced: on tmpfs where there is one.
    static std::string folder = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                "/zk_local_fuzz_XXXXXX";
    check(::mkdtemp(folder.data()) != nullptr);
    std::atexit([] { std::filesystem::remove_all(folder); });
    g_path = folder + "/zk_comm.local";
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    // Parse errors are printed on the C++ error stream; libFuzzer reports through C stdio.
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t line_end = std::min(input.find('\n'), input.size());
    std::ofstream(g_path, std::ios::binary | std::ios::trunc)
        << input.substr(std::min(line_end + 1, input.size()));
    CLocalConfigFile local;
    local.InitConfigFile(g_path);
    for (const char* key :
         {"party_id", "module_key", "unitID", "unitDescription", "mavlink_signing_timestamp"}) {
        local.getStringField(key);
    }
    local.getNumericField("udp_proxy_fixed_port");

    Json expected = local.GetConfigJSON().is_object() ? local.GetConfigJSON() : Json::object();
    const std::string value = storedValue(input.substr(0, line_end), expected);
    expected["unitID"] = value;
    local.addStringField("unitID", value);
    local.apply();

    CLocalConfigFile restarted;
    restarted.InitConfigFile(g_path);
    check(restarted.getStringField("unitID") == value);
    const Json& found = restarted.GetConfigJSON();
    for (const auto& [key, member] : expected.items()) {
        if (member.is_string() || member.is_number_integer()) {
            check(found.is_object() && found.contains(key) && found[key] == member);
        }
    }
    return 0;
}
