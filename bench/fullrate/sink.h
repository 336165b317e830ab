#pragma once

#include "stream.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace fullrate_bench {

// What one sink got of a pass: frames found in the stream, and their latencies in µs.
struct SINK_PASS {
    std::size_t received = 0;
    std::vector<double> latency_us;
};

// Each sink walks the stream as its frames come: a frame not found ahead (a heartbeat that
// kept the resting program's link up) is not counted.
class CSink {
public:
    explicit CSink(const STREAM& stream) : m_stream(stream) {}

    void begin(const std::vector<int64_t>* written);
    SINK_PASS end();
    void received(const uint8_t* data, std::size_t length, int64_t at_ns);

private:
    const STREAM& m_stream;
    std::mutex m_lock;
    const std::vector<int64_t>* m_written = nullptr;
    std::size_t m_next = 0;
    SINK_PASS m_pass;
};

}  // namespace fullrate_bench
