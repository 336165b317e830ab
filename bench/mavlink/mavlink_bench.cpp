// Parser throughput over a real telemetry log, byte by byte and as buffers, and the cost of
// packing one telemetry message. The parser run also times node-mavlink's splitter on the same
// bytes, for comparison.
#include <ardupilotmega/mavlink.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kCapture = ZK_NODE_MODULES "/node-mavlink/examples/vtol.tlog";

// Gives an empty vector when the file can't be opened, which the caller reports as an error.
std::vector<uint8_t> readCapture() {
    std::ifstream in(kCapture, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void reportParse(benchmark::State& state, std::size_t bytes, int64_t messages) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["messages"] = static_cast<double>(messages / state.iterations());
}

void BM_ParseCharVtolTlog(benchmark::State& state) {
    const std::vector<uint8_t> bytes = readCapture();
    if (bytes.empty()) {
        state.SkipWithError(("cannot read " + kCapture).c_str());
        return;
    }
    mavlink_message_t msg;
    mavlink_status_t status;
    int64_t messages = 0;
    for (auto _ : state) {
        for (uint8_t c : bytes) {
            messages += mavlink_parse_char(MAVLINK_COMM_0, c, &msg, &status);
        }
        benchmark::DoNotOptimize(msg);
    }
    reportParse(state, bytes.size(), messages);
}
BENCHMARK(BM_ParseCharVtolTlog)->Unit(benchmark::kMillisecond);

// The same bytes in the 4 KiB reads of the TCP link, each read parsed as a buffer; only where the
// MAVLink headers have the buffer parser (ours do).
#ifdef MAVLINK_HAVE_BUFFER_PARSER
void BM_ParseBufferVtolTlog(benchmark::State& state) {
    const std::vector<uint8_t> bytes = readCapture();
    if (bytes.empty()) {
        state.SkipWithError(("cannot read " + kCapture).c_str());
        return;
    }
    constexpr size_t kRead = 4096;
    mavlink_message_t msg;
    mavlink_status_t status;
    int64_t messages = 0;
    for (auto _ : state) {
        for (size_t read = 0; read < bytes.size(); read += kRead) {
            const size_t end = std::min(bytes.size(), read + kRead);
            for (size_t at = read; at < end;) {
                size_t used = 0;
                messages += mavlink_parse_buffer(MAVLINK_COMM_1, bytes.data() + at, end - at, &msg,
                                                 &status, &used);
                at += used;
            }
        }
        benchmark::DoNotOptimize(msg);
    }
    reportParse(state, bytes.size(), messages);
}
BENCHMARK(BM_ParseBufferVtolTlog)->Unit(benchmark::kMillisecond);
#endif

// The checksum depends on every byte of the frame, so reading it keeps the whole pack alive.
void BM_PackGlobalPositionInt(benchmark::State& state) {
    mavlink_message_t msg;
    uint32_t t = 0;
    for (auto _ : state) {
        // In MAVLink units this is latitude 47.3977418 and longitude 8.5455939 degrees, 500 m
        // altitude, 10 m above home and heading 90 degrees. The rising time makes each message
        // differ, and the second channel keeps its sequence counter apart from the parser's.
        mavlink_msg_global_position_int_pack_chan(1, 1, MAVLINK_COMM_1, &msg, ++t, 473977418,
                                                  85455939, 500000, 10000, 12, -5, 3, 9000);
        uint16_t checksum = msg.checksum;
        benchmark::DoNotOptimize(checksum);
    }
}
BENCHMARK(BM_PackGlobalPositionInt);

void BM_PackAndSerialiseGlobalPositionInt(benchmark::State& state) {
    mavlink_message_t msg;
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    uint32_t t = 0;
    for (auto _ : state) {
        mavlink_msg_global_position_int_pack_chan(1, 1, MAVLINK_COMM_1, &msg, ++t, 473977418,
                                                  85455939, 500000, 10000, 12, -5, 3, 9000);
        const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
        // n is the length of the whole frame, so this reads the last byte written.
        uint8_t last = buf[n - 1];
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK(BM_PackAndSerialiseGlobalPositionInt);

// node-mavlink's splitter over the same capture, best of five runs.
void reportNodeSplitter() {
    // Asks for five runs and drops the error output, so a missing node leads to the "not run" line
    // below.
    const std::string command =
        "node " ZK_BENCH_DIR "/node_splitter.js '" + kCapture + "' 5 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return;
    }
    double mbps = 0, rate = 0, messages = 0;
    // Fewer than three numbers means that the script didn't deliver a result; the exit status
    // isn't looked at.
    const int n = std::fscanf(pipe, "%lf %lf %lf", &mbps, &rate, &messages);
    pclose(pipe);
    if (n == 3) {
        std::printf("node-mavlink splitter on vtol.tlog: %.2f MB/s, %.0f messages/s (%.0f)\n", mbps,
                    rate, messages);
    } else {
        std::printf("node-mavlink splitter on vtol.tlog: not run (node or node-mavlink missing)\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken out the library's own flags, so whatever is left is unknown.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // Runs after the benchmarks, so the node process doesn't compete with them for the processor.
    reportNodeSplitter();
    benchmark::Shutdown();
    return 0;
}
