#pragma once

#include "pseudo_terminal.h"
#include "sink.h"
#include "stream.h"
#include "udp_sink.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fullrate_bench {

// What one pass of one program cost, and what its sinks got.
struct PROGRAM_PASS {
    double cpu_percent = 0;
    // Of it, the share of system time (from the clock-tick counts, which are coarser).
    double system_share = 0;
    double cpu_us_per_frame = 0;
    double stream_seconds = 0;
    std::array<std::size_t, 4> received{};
    std::vector<double> latency_us;
    std::size_t commands = 0;
    std::size_t batches = 0;
};

// The two programs and everything around them: their lines, the stations, the relay's socket,
// the stand-in communicator; a pass feeds one of them the stream and measures it.
class CBench {
public:
    // `interrupted`: set on a signal, it cuts a pass and the waits short.
    explicit CBench(const std::atomic<bool>& interrupted)
        : m_interrupted(interrupted),
          m_stream(makeStream()),
          m_udp1(m_stream),
          m_udp2(m_stream),
          m_relay(m_stream),
          m_tcp_sink(m_stream) {}

    bool start();
    void stop();
    PROGRAM_PASS pass(bool bare);
    std::size_t frames() const { return m_stream.frames(); }
    pid_t pid(bool bare) const { return bare ? m_bare_pid : m_fcb_pid; }

private:
    void communicator();
    void tcpStation();
    void keepAlive();
    void drainLines();
    bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit);

    const std::atomic<bool>& m_interrupted;
    const STREAM m_stream;
    std::string m_dir;
    PTY m_fcb_line;
    PTY m_bare_line;
    UDP_SINK m_udp1;
    UDP_SINK m_udp2;
    UDP_SINK m_relay;
    CSink m_tcp_sink;
    int m_communicator = -1;
    int m_bare_udp = -1;
    int m_fcb_tcp = -1;
    int m_bare_tcp = -1;
    uint16_t m_fcb_udp_port = 0;
    pid_t m_fcb_pid = -1;
    pid_t m_bare_pid = -1;
    std::atomic<bool> m_stop{false};
    // The program being fed; the other gets a heartbeat a second.
    std::atomic<int> m_active{-1};
    std::atomic<std::size_t> m_batches{0};
    std::atomic<std::size_t> m_commands{0};
    std::vector<std::thread> m_threads;
};

}  // namespace fullrate_bench
