// The serial link's reading thread on a pseudo terminal: the bytes of a real telemetry log
// written as a UART at 921,600 baud delivers them (64-byte chunks on the line's schedule), and
// as fast as the terminal takes them. Reported: the reading thread's CPU time per frame and per
// MiB of line traffic, which is what the board pays while the autopilot streams.

#include <benchmark/benchmark.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mavlink_frame_parser.h"
#include "serial_port.h"

namespace {

const std::string kCapture = ZK_NODE_MODULES "/node-mavlink/examples/vtol.tlog";
// At 10 bits a byte, 256 KiB take about 2.8 seconds at this baud rate, well within the 30-second
// deadline of each pass.
constexpr std::size_t kBytes = 256 * 1024;
constexpr int kBaud = 921600;
constexpr std::size_t kChunk = 64;

std::vector<uint8_t> readCapture() {
    std::ifstream in(kCapture, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    // The cut may fall inside a frame. framesIn counts the same shortened bytes, so such a frame
    // is not expected from the port either.
    bytes.resize(std::min(bytes.size(), kBytes));
    return bytes;
}

// Runs the bytes through the frame parser in memory to learn how many frames the reading loop
// should wait for.
int64_t framesIn(const std::vector<uint8_t>& bytes) {
    mavlinksdk::comm::CMavlinkFrameParser parser;
    mavlink_message_t message;
    int64_t frames = 0;
    std::size_t at = 0;
    // Each call reports how many bytes it used, and the next one continues from there.
    while (at < bytes.size()) {
        std::size_t used = 0;
        frames += parser.parse(bytes.data() + at, bytes.size() - at, used, message) ? 1 : 0;
        at += used;
    }
    // Collects the frames the parser still holds once the input is used up.
    while (parser.next(message)) {
        ++frames;
    }
    return frames;
}

// Counts the calling thread only, so the writer thread's work stays out of the result.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_SerialRead(benchmark::State& state) {
    // Argument 1 writes on the line's schedule, 0 without pauses.
    const bool paced = state.range(0) != 0;
    const std::vector<uint8_t> bytes = readCapture();
    if (bytes.empty()) {
        state.SkipWithError(("cannot read " + kCapture).c_str());
        return;
    }
    const int64_t expected = framesIn(bytes);
    double cpu = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        int master = -1;
        int slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            state.SkipWithError("no pseudo terminal");
            return;
        }
        mavlinksdk::comm::SerialPort port(name, kBaud, false);
        port.start();
        std::thread writer([&] {
            // A byte takes 10 bits on the line with its start and stop bits, so 64 bytes last 640
            // / 921,600 s, about 694 µs.
            const auto interval = std::chrono::nanoseconds(1000000000LL * 10 * kChunk / kBaud);
            auto due = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
                if (paced) {
                    // Advancing the due time rather than sleeping for an interval keeps
                    // oversleeping from adding up.
                    due += interval;
                    std::this_thread::sleep_until(due);
                }
                const std::size_t length = std::min(kChunk, bytes.size() - at);
                // A short or failed write ends the writer; the reader then stops at its deadline
                // if frames are missing.
                if (write(master, bytes.data() + at, length) != static_cast<ssize_t>(length)) {
                    return;
                }
            }
        });
        const double start = threadCpuSeconds();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int64_t received = 0;
        mavlink_message_t message;
        while (received < expected && std::chrono::steady_clock::now() < deadline) {
            received += port.read_message(message) == 1 ? 1 : 0;
        }
        // Read before the join and the stop, so shutting down is not charged to the frames.
        cpu += threadCpuSeconds() - start;
        frames += received;
        writer.join();
        port.stop();
        close(master);
        close(slave);
    }
    state.counters["frames"] = static_cast<double>(frames / state.iterations());
    state.counters["cpu_ns_per_frame"] = frames > 0 ? cpu * 1e9 / static_cast<double>(frames) : 0;
    // Relates the CPU time to all bytes of all passes: three passes of 256 KiB make 0.75 MiB.
    state.counters["cpu_ms_per_MiB"] =
        cpu * 1e3 /
        (static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) /
         (1024.0 * 1024.0));
}
BENCHMARK(BM_SerialRead)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
