// The board at full rate: the autopilot's stream (vtol.tlog, replayed on the schedule of a
// 921,600 baud line in 64-byte chunks, a station's commands and the autopilot's answers mixed
// in) on a pseudo terminal, read by zk_mavlink, which sends every frame to the cloud relay, two
// UDP stations and a TCP station and writes it to its flight log, while its telemetry batches go
// to a stand-in communicator. A bare fan-out (bare_fanout.c) reads the same stream from a
// pseudo terminal of its own and sends every frame to the same stations, relay and a file. The
// two take turns, a pass of the whole log each, pair after pair, and each pair gives a ratio of
// their CPU times; the median of those ratios is the figure, as on a shared machine the ratio
// within a pair is steadier than either time.
//
//   bench_full_rate [pairs, 5]
//
// ZK_BENCH_MAVLINK names another zk_mavlink to run (an older build, say).
//
// Reported per program: CPU (user + system, from the scheduler's per-thread run times) per
// second of stream and per frame, the latency from the write of a frame's last byte to the
// pseudo terminal to its datagram at a UDP station (the kernel's receive stamp), p50 and p99,
// what every sink received, and the resident size.
#include "bench.h"
#include "proc_status.h"
#include "processes.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using fullrate_bench::CBench;
using fullrate_bench::PROGRAM_PASS;
using zk_bench::procKib;

namespace {

std::atomic<bool> g_interrupted{false};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1))];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 50);
}

void printPass(int pair, const char* name, const PROGRAM_PASS& p) {
    std::printf(
        "pair %d %-10s %5.2f %% of a core (%2.0f %% system), %5.2f us/frame, latency p50 %4.0f us "
        "p99 %5.0f us, received udp %zu udp %zu tcp %zu relay %zu, commands %zu, batches %zu\n",
        pair, name, p.cpu_percent, p.system_share * 100, p.cpu_us_per_frame,
        percentile(p.latency_us, 50), percentile(p.latency_us, 99), p.received[0], p.received[1],
        p.received[2], p.received[3], p.commands, p.batches);
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, [](int) { g_interrupted = true; });
    signal(SIGTERM, [](int) { g_interrupted = true; });
    signal(SIGPIPE, SIG_IGN);
    CBench bench(g_interrupted);
    if (!bench.start()) {
        bench.stop();
        return 1;
    }
    std::printf("%zu frames a pass, %d pairs\n", bench.frames(), pairs);
    std::vector<double> ratios;
    std::vector<PROGRAM_PASS> fcb;
    std::vector<PROGRAM_PASS> bare;
    for (int pair = 1; pair <= pairs && !g_interrupted; ++pair) {
        // Which goes first alternates, so that neither always follows the other.
        for (const bool first_bare : {pair % 2 == 1, pair % 2 == 0}) {
            (first_bare ? bare : fcb).push_back(bench.pass(first_bare));
            printPass(pair, first_bare ? "bare" : "zk_mavlink", (first_bare ? bare : fcb).back());
        }
        ratios.push_back(fcb.back().cpu_percent / bare.back().cpu_percent);
    }
    const std::string status = "/proc/" + std::to_string(bench.pid(false)) + "/status";
    const long rss = procKib(status, "VmRSS:");
    const long hwm = procKib(status, "VmHWM:");
    const long anon = procKib(status, "RssAnon:");
    const long bare_rss = procKib("/proc/" + std::to_string(bench.pid(true)) + "/status", "VmRSS:");
    bench.stop();
    if (fcb.empty() || bare.empty()) {
        return 1;
    }

    const auto summary = [](const char* name, const std::vector<PROGRAM_PASS>& passes) {
        std::vector<double> percent;
        std::vector<double> per_frame;
        std::vector<double> latencies;
        for (const PROGRAM_PASS& p : passes) {
            percent.push_back(p.cpu_percent);
            per_frame.push_back(p.cpu_us_per_frame);
            latencies.insert(latencies.end(), p.latency_us.begin(), p.latency_us.end());
        }
        std::printf("| %s | %.2f (%.2f–%.2f) | %.2f (%.2f–%.2f) | %.0f | %.0f |\n", name,
                    median(percent), *std::min_element(percent.begin(), percent.end()),
                    *std::max_element(percent.begin(), percent.end()), median(per_frame),
                    *std::min_element(per_frame.begin(), per_frame.end()),
                    *std::max_element(per_frame.begin(), per_frame.end()),
                    percentile(latencies, 50), percentile(latencies, 99));
    };
    std::printf(
        "\n| program | CPU %% of a core, median (range) | CPU us per frame | latency p50 us "
        "| latency p99 us |\n|---|---|---|---|---|\n");
    summary("zk_mavlink", fcb);
    summary("bare fan-out", bare);
    std::printf("\nCPU ratio zk_mavlink / bare fan-out: median %.2f (%.2f–%.2f) over %zu pairs\n",
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), ratios.size());
    std::printf("zk_mavlink VmRSS %ld KiB (peak %ld, RssAnon %ld); bare fan-out VmRSS %ld KiB\n",
                rss, hwm, anon, bare_rss);
    std::printf("stream %.2f s a pass, %zu frames\n", fcb.back().stream_seconds, bench.frames());
    return 0;
}
