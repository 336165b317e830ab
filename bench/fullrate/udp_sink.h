#pragma once

#include "sink.h"
#include "stream.h"

#include <atomic>
#include <cstdint>

namespace fullrate_bench {

// A UDP socket that takes datagrams with the kernel's receive stamp.
struct UDP_SINK {
    int fd = -1;
    CSink sink;
    // The port of zk_mavlink's socket that sends here, once heard.
    std::atomic<uint16_t> program_port{0};
    std::atomic<bool> heard{false};

    explicit UDP_SINK(const STREAM& stream);

    // Drains the socket every millisecond rather than waiting in it: a sender that wakes a
    // waiting reader for every datagram pays for the wake-up, which a station on the network
    // never costs the board. The kernel's stamp keeps the time of arrival.
    void run(const std::atomic<bool>& stop, uint16_t bare_port);
};

}  // namespace fullrate_bench
