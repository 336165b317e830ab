#pragma once

// The identities a unit makes once and keeps in its local file: the party id, module keys.

#include <cstdint>
#include <string>

namespace kovra {

// `second` in decimal followed by six random digits from the kernel's random source, so that
// units started in the same second, or boards without a real-time clock that boot to the same
// time, still get identities of their own. Sixteen digits, as the microsecond times these were
// before; up to the second 9007199253 (the year 2255) the number stays below 2^53, so pages
// that read it as a JSON number keep it exact. Empty when the kernel gives no random bytes.
std::string freshId(int64_t second);

}  // namespace kovra
