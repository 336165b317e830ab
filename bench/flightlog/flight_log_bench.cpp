// Cost of the flight log: what the autopilot link's threads pay per frame, and what the writer
// thread spends per frame to put it in the file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "flight_log/mavlink_flight_log.h"

namespace {

using kovra::fcb::CMavlinkFlightLog;

// Frames per batch: within the queue, so that none is dropped.
constexpr int kBatch = 8000;

mavlink_message_t attitude() {
    mavlink_message_t message;
    mavlink_msg_attitude_pack(1, 1, &message, 123456, 0.1f, -0.2f, 1.5f, 0.01f, 0.02f, 0.03f);
    return message;
}

std::size_t recordBytes(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    return 8 + mavlink_msg_to_send_buffer(buffer, &message);
}

double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A log writing to a scratch folder, removed at the end.
class ScratchLog {
public:
    ScratchLog() {
        char pattern[] = "/tmp/zk_flight_log_bench_XXXXXX";
        m_dir = mkdtemp(pattern);
        kovra::fcb::FLIGHT_LOG_SETTINGS settings;
        settings.folder = m_dir;
        settings.max_total_bytes = 1ull << 40;
        settings.min_free_bytes = 0;
        m_log.start(settings);
    }
    ~ScratchLog() {
        m_log.stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    CMavlinkFlightLog& log() { return m_log; }

    uint64_t written() const {
        uint64_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            if (entry.path().extension() == ".tlog") {
                total += entry.file_size();
            }
        }
        return total;
    }

    void waitFor(uint64_t bytes) const {
        while (written() < bytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::string m_dir;
    CMavlinkFlightLog m_log;
};

// A batch of `message` into the log; the bytes the file holds once it is written.
uint64_t recordBatch(ScratchLog& scratch, const mavlink_message_t& message) {
    for (int i = 0; i < kBatch; ++i) {
        scratch.log().record(message);
    }
    return kBatch * recordBytes(message);
}

// The link's side: one frame copied into the queue.
void BM_RecordFrame(benchmark::State& state) {
    ScratchLog scratch;
    const mavlink_message_t message = attitude();
    uint64_t expected = 0;
    for (auto _ : state) {
        expected += recordBatch(scratch, message);
        state.PauseTiming();
        scratch.waitFor(expected);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RecordFrame)->Iterations(50)->Unit(benchmark::kMillisecond);

// A module without a log: the call returns at once.
void BM_RecordFrameWithoutLog(benchmark::State& state) {
    CMavlinkFlightLog log;
    const mavlink_message_t message = attitude();
    for (auto _ : state) {
        log.record(message);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordFrameWithoutLog);

// The writer's side: its CPU time per batch (the process's less this thread's, while the
// writer empties the queue into the file).
void BM_WriterCpuPerBatch(benchmark::State& state) {
    ScratchLog scratch;
    const mavlink_message_t message = attitude();
    uint64_t expected = 0;
    for (auto _ : state) {
        expected += recordBatch(scratch, message);
        const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double own = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        scratch.waitFor(expected);
        state.SetIterationTime((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
                               (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - own));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WriterCpuPerBatch)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
