// Configuration texts through the comment stripper and the JSON parser, as the files are read.

#include "helpers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string stripped = removeComments(text);
    // Stripping only ever removes characters, and text without a slash passes unchanged.
    if (stripped.size() > text.size()) {
        std::abort();
    }
    if (text.find('/') == std::string::npos && stripped != text) {
        std::abort();
    }
    const Json parsed = Json::parse(stripped, nullptr, false);
    if (!parsed.is_discarded()) {
        (void)parsed.dump();
    }
    return 0;
}
