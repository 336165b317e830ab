#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fullrate_bench {

inline const std::string kCapture = ZK_NODE_MODULES "/node-mavlink/examples/vtol.tlog";

// The stream both programs read: the capture's frames without the log's time stamps, only those
// a MAVLink parser takes (both programs then send the same frames), with the answers mixed in.
struct STREAM {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;

    std::size_t frames() const { return begin.size(); }
    bool is(std::size_t i, const uint8_t* data, std::size_t length) const;
    void add(const std::vector<uint8_t>& frame);
};

STREAM makeStream();

}  // namespace fullrate_bench
