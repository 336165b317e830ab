// Any mission text, through both readers and the entry point; every translated step must
// also give its cloud form.

#include "mission_translator.h"

#include <cstddef>
#include <cstdint>
#include <string>

using kovra::fcb::mission::CMissionTranslator;
using kovra::fcb::mission::MISSION_ITEMS;

namespace {

void touch(const std::unique_ptr<MISSION_ITEMS>& items) {
    if (!items) {
        return;
    }
    for (const auto& [key, item] : *items) {
        item->getVelaronMission().dump();
        item->getArdupilotMission();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    touch(CMissionTranslator::translateMissionText(text));
    touch(CMissionTranslator::translateQGCFormat(text));
    touch(CMissionTranslator::translateMPFormat(text));
    return 0;
}
