#include "fresh_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace kovra {

namespace {

constexpr uint32_t SUFFIX_RANGE = 1000000;
// Draws at or above the last whole multiple of the range are drawn again: every suffix is then
// equally likely.
constexpr uint32_t DRAW_LIMIT = (UINT32_MAX / SUFFIX_RANGE) * SUFFIX_RANGE;

// Waits, at most early in boot, until the kernel's pool is seeded: boards made from one image
// start alike, and only the seeded pool tells them apart.
bool kernelRandom(uint32_t& value) {
    for (;;) {
        const ssize_t count = getrandom(&value, sizeof value, 0);
        if (count == static_cast<ssize_t>(sizeof value)) {
            return true;
        }
        if (count < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

std::string freshId(int64_t second) {
    uint32_t draw = DRAW_LIMIT;
    while (draw >= DRAW_LIMIT) {
        if (!kernelRandom(draw)) {
            return std::string();
        }
    }
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%06u", static_cast<unsigned>(draw % SUFFIX_RANGE));
    return std::to_string(second) + suffix;
}

}  // namespace kovra
