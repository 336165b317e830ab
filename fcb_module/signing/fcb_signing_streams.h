#pragma once

#include "mavlink_signing.h"

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <mutex>

namespace kovra::fcb {

// The signing streams seen with the module's key, one record for every way in (the relay and
// each local endpoint): a frame taken at one of them is a replay at all the others.
class CSigningStreams {
public:
    // first_timestamp: where the autopilot link's signing starts, the highest of the clock and
    // the stored timestamp, so that frames signed before a restart with the clock behind are
    // not taken for a new stream.
    CSigningStreams(const mavlinksdk::SIGNING_KEY& key, uint64_t first_timestamp);
    CSigningStreams(const CSigningStreams&) = delete;
    CSigningStreams& operator=(const CSigningStreams&) = delete;

    // A signed frame: its signature is the key's and it is newer than every frame of its stream
    // taken before, through any way in. Any thread.
    bool verify(const mavlink_message_t& frame);

private:
    // Guards both: the relay's and the endpoints' threads check frames at once.
    std::mutex m_lock;
    mavlink_signing_t m_signing{};
    mavlink_signing_streams_t m_streams{};
};

}  // namespace kovra::fcb
