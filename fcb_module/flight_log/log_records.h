#pragma once

// The records the logs' messages carry (see the listing, download and fetch messages).

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::fcb {

// One file of the listing.
struct LOG_FILE_ENTRY {
    std::string name;
    uint64_t bytes = 0;
    // UTC start from the name, seconds since 1970; 0 when the name holds none.
    int64_t start = 0;
    // "ground", "armed" or "autopilot".
    std::string kind;
    // Frames the flight log lost, from its ".dropped" neighbour.
    uint64_t dropped = 0;
    // The flight log now being written: `bytes` is its size now.
    bool writing = false;
    // The autopilot's log id, for the kind "autopilot"; -1 otherwise.
    int64_t autopilot_id = -1;
};

// One log of the autopilot's own list, and what of it is on the board.
struct AUTOPILOT_LOG_ENTRY {
    uint16_t id = 0;
    uint32_t size = 0;
    // LOG_ENTRY's time_utc, 0 when the autopilot has none.
    uint32_t time_utc = 0;
    uint64_t on_board = 0;
    // Its file once fetched whole, else empty.
    std::string name;
};

// What a fetch reports to the station that asked for it.
struct FETCH_PROGRESS {
    uint16_t id = 0;
    uint64_t on_board = 0;
    uint32_t size = 0;
    uint64_t rate = 0;
    // "fetching", "done", "stopped" or "failed".
    std::string state;
    std::string name;
    std::vector<uint16_t> queued;
};

// The reason ("EN") of a refusal notice.
enum LOG_REFUSAL : int {
    LOG_REFUSAL_NOT_LISTED = 1,
    LOG_REFUSAL_BUSY = 2,
    LOG_REFUSAL_BEYOND_END = 3,
    LOG_REFUSAL_UNREADABLE = 4,
    LOG_REFUSAL_UNCONFIRMED = 5,
    LOG_REFUSAL_ARMED = 6,
    LOG_REFUSAL_FETCH_RUNNING = 7,
    LOG_REFUSAL_UNAVAILABLE = 8,
    LOG_REFUSAL_NO_ROOM = 9,
    LOG_REFUSAL_NO_ANSWER = 10,
    LOG_REFUSAL_ARMED_DURING_FETCH = 11,
};

}  // namespace kovra::fcb
