// The running zk_comm on loopback: one module sends as fast as it can (or 10,000 a second) a
// type another module subscribes to. A bare forwarder of a few lines runs the same load in the
// same process as the physical reference. Rates, latencies and the idle resident size are
// reported as counters.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_udp.h"
#include "proc_status.h"

namespace {

using Clock = std::chrono::steady_clock;

// The receiving module subscribes to this type and measure() stamps it on every message; the two
// must agree or the hub has no reason to deliver.
constexpr int MESSAGE_TYPE = 7000;
// Bounds the sequence numbers, which index the two time arrays in measure(). In a run of 2 seconds
// the cap is reached at 1,000,000 messages a second.
constexpr std::size_t MAX_MESSAGES = 2000000;

// Sender and receiver threads both take their times from this monotonic clock, so the two can be
// subtracted.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A plain pair without a destructor: copies share the descriptor, and whoever opened it has to
// close it.
struct SOCKET {
    int fd = -1;
    uint16_t port = 0;
};

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back.
SOCKET openSocket() {
    SOCKET s;
    s.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = zk_test::loopbackAddress(0);
    bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &length);
    s.port = ntohs(a.sin_port);
    // With this 100 ms timeout a blocked recv returns regularly, which lets the receiving loops
    // look at their stop flags.
    timeval timeout{0, 100000};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // Asks for 4 MiB, so that bursts at full rate are less likely to be dropped at the socket; the
    // kernel may grant less.
    const int buffer = 4 << 20;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    return s;
}

void sendTo(const SOCKET& from, uint16_t port, const std::string& data) {
    const sockaddr_in to = zk_test::loopbackAddress(port);
    sendto(from.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
}

// State shared by the whole program: startHub fills it, measure and FORWARDER use its sockets and
// ports, and stopHub tears it down.
struct HUB {
    pid_t pid = -1;
    std::atomic<bool> stop_heartbeat{false};
    std::thread heartbeat;
    uint16_t port = 0;
    std::string dir;
    SOCKET receiver;  // module "rx", subscribed to MESSAGE_TYPE
    SOCKET sender;    // module "tx"
    // Resident size; its private part; its proportional share (shared libraries divided
    // among the processes that map them).
    long idle_rss_kib = 0;
    long idle_anon_kib = 0;
    long idle_pss_kib = 0;
} hub;

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The
// subscriptions are a comma-separated list of numbers, and an empty string gives an empty array.
// startHub passes z as true when registering and as false in the heartbeat.
std::string moduleId(const char* id, const char* key, const char* subscriptions, bool z) {
    return std::string(R"({"ms":{"a":")") + id + R"(","b":"bench","c":[)" + subscriptions +
           R"(],"d":[],"e":")" + key + R"(","u":1,"v":"1","z":)" + (z ? "true" : "false") +
           R"(},"mt":9100,"ty":"uv"})";
}

// Sends the module's 9100 until the communicator answers.
bool registerModule(const SOCKET& module, const std::string& id) {
    char buffer[2048];
    // Each silent attempt costs the 100 ms receive timeout, so a hub that never answers is given
    // up after about 10 seconds.
    for (int attempt = 0; attempt < 100; ++attempt) {
        sendTo(module, hub.port, id);
        const ssize_t n = recv(module.fd, buffer, sizeof(buffer) - 1, 0);
        // The received bytes have no terminator, so the string is built from the length before it
        // is searched.
        if (n > 0 && std::strstr(std::string(buffer, n).c_str(), "\"mt\":9100")) {
            return true;
        }
    }
    return false;
}

// On failure it returns with whatever was already set up still in place; main then calls stopHub
// to clear it away.
bool startHub() {
    char dir[] = "/tmp/zk-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        return false;
    }
    hub.dir = dir;
    // Borrows a free port number from the kernel and closes the socket again, because the child
    // has to bind that port itself.
    const SOCKET probe = openSocket();
    hub.port = probe.port;
    close(probe.fd);
    std::ofstream(hub.dir + "/zk_comm.config.module.json")
        << R"({"module_id":"comm","unitID":"bench","unitDescription":"bench","groupID":"1",)"
        << R"("s2s_udp_listening_ip":"127.0.0.1","s2s_udp_listening_port":")" << hub.port
        << R"(","auth_ip":"127.0.0.1","auth_port":9,"userName":"u","accessCode":"p"})";
    // The heartbeat thread starts only after the fork, so it is not running when the child is
    // created.
    hub.pid = fork();
    if (hub.pid == 0) {
        // The child starts in the directory that holds the configuration written above.
        if (chdir(hub.dir.c_str()) != 0) {
            _exit(127);
        }
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(ZK_COMM_BINARY, ZK_COMM_BINARY, static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers inherited
        // from the parent, which learns of the failure when no module gets an answer.
        _exit(127);
    }
    hub.receiver = openSocket();
    hub.sender = openSocket();
    const std::string subscribed = std::to_string(MESSAGE_TYPE);
    if (!registerModule(hub.receiver, moduleId("rx", "key-rx", subscribed.c_str(), true)) ||
        !registerModule(hub.sender, moduleId("tx", "key-tx", "", true))) {
        return false;
    }
    // Both modules keep announcing themselves once a second, or the hub declares them dead.
    hub.heartbeat = std::thread([] {
        const std::string rx =
            moduleId("rx", "key-rx", std::to_string(MESSAGE_TYPE).c_str(), false);
        const std::string tx = moduleId("tx", "key-tx", "", false);
        while (!hub.stop_heartbeat) {
            // Sleeps first, as both modules have just registered. A stop request is therefore
            // noticed after up to one second.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            sendTo(hub.receiver, hub.port, rx);
            sendTo(hub.sender, hub.port, tx);
        }
    });
    // Lets the hub settle with only heartbeats to handle, so the sizes read next are idle ones,
    // taken before any benchmark load.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string proc = "/proc/" + std::to_string(hub.pid);
    hub.idle_rss_kib = zk_bench::procKib(proc + "/status", "VmRSS:");
    hub.idle_anon_kib = zk_bench::procKib(proc + "/status", "RssAnon:");
    hub.idle_pss_kib = zk_bench::procKib(proc + "/smaps_rollup", "Pss:");
    return true;
}

// Also works after a start that failed halfway, since each step first checks that there is
// something to undo.
void stopHub() {
    hub.stop_heartbeat = true;
    if (hub.heartbeat.joinable()) {
        hub.heartbeat.join();
    }
    // The check also covers a failed fork: kill with -1 would signal every process this user may
    // signal.
    if (hub.pid > 0) {
        kill(hub.pid, SIGTERM);
        // Waits for the child to end before its working directory is removed.
        waitpid(hub.pid, nullptr, 0);
    }
    if (!hub.dir.empty()) {
        // With an error code the removal reports failure without throwing, so cleaning up cannot
        // abort the program.
        std::error_code ignored;
        std::filesystem::remove_all(hub.dir, ignored);
    }
}

struct STATS {
    uint64_t sent = 0;
    uint64_t received = 0;
    double rate = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Sends for `duration` to `port`, one message every `interval_ns` (0: as fast as possible), and
// measures what reaches the receiving module.
STATS measure(uint16_t port, std::chrono::milliseconds duration, int64_t interval_ns) {
    // Static, so the arrays are allocated once and reused. That also means measure must not run
    // twice at the same time.
    static std::vector<int64_t> sent_at(MAX_MESSAGES);
    static std::vector<int64_t> received_at(MAX_MESSAGES);
    // Zero marks a message as not received. sent_at needs no reset, because it is read only where
    // this run recorded an arrival.
    std::fill(received_at.begin(), received_at.end(), 0);

    std::atomic<bool> done{false};
    std::thread receiver([&] {
        char buffer[2048];
        int64_t idle_since = 0;
        while (true) {
            const ssize_t n = recv(hub.receiver.fd, buffer, sizeof(buffer) - 1, 0);
            const int64_t t = nowNs();
            if (n <= 0) {
                // Once sending is done, the first empty recv notes the time, and a later one more
                // than 200 ms on ends the loop. Any datagram in between resets idle_since, so
                // messages still queued in the hub are counted.
                if (done && (idle_since == 0 || t - idle_since > 200000000)) {
                    if (idle_since != 0) {
                        break;
                    }
                    idle_since = t;
                }
                continue;
            }
            idle_since = 0;
            buffer[n] = '\0';
            // The leading quote keeps this from matching the "ms" key. The four characters skipped
            // below are the search text itself.
            const char* seq = std::strstr(buffer, "\"s\":");
            if (seq) {
                const unsigned long i = std::strtoul(seq + 4, nullptr, 10);
                // Guards the array index, since the number comes from the datagram.
                if (i < MAX_MESSAGES) {
                    // A duplicate overwrites the earlier time, so it counts as one message with
                    // the later arrival.
                    received_at[i] = t;
                }
            }
        }
    });

    const sockaddr_in to = zk_test::loopbackAddress(port);
    const int64_t start = nowNs();
    const int64_t end = start + std::chrono::nanoseconds(duration).count();
    uint64_t count = 0;
    char message[256];
    for (int64_t t = start; t < end && count < MAX_MESSAGES; t = nowNs()) {
        if (interval_ns > 0) {
            // Due times count from the start, not from the last send, so a late message doesn't
            // shift the ones after it. At 100,000 ns, message 5 is due 500 µs after the start.
            const int64_t due = start + static_cast<int64_t>(count) * interval_ns;
            if (t < due) {
                // Spins instead of sleeping, because a sleep could overshoot such short intervals.
                continue;
            }
        }
        // The key is the one module "tx" registered with, and the count is the sequence number
        // that the receiver thread looks for.
        const int length = std::snprintf(
            message, sizeof(message),
            R"({"GU":"key-tx","ms":{"pad":"0123456789abcdef0123456789abcdef","s":%llu},"mt":%d,"tg":"","ty":"uv"})",
            static_cast<unsigned long long>(count), MESSAGE_TYPE);
        // Taken before sendto, so the latency includes the sending call.
        sent_at[count] = nowNs();
        sendto(hub.sender.fd, message, static_cast<std::size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ++count;
    }
    // Set only after the last send; the join then makes received_at complete before it is read
    // below.
    done = true;
    receiver.join();

    STATS stats;
    stats.sent = count;
    std::vector<double> latencies;
    int64_t last = start;
    for (uint64_t i = 0; i < count; ++i) {
        if (received_at[i] != 0) {
            // Lost messages add no latency, so the percentiles describe delivered messages only.
            latencies.push_back(static_cast<double>(received_at[i] - sent_at[i]) / 1000.0);
            last = std::max(last, received_at[i]);
        }
    }
    stats.received = latencies.size();
    // With nothing delivered, the rate and percentiles stay 0 and no empty vector is indexed.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // With 200 latencies, this takes sorted element 100 and the next line takes element 198.
        stats.p50_us = latencies[latencies.size() / 2];
        stats.p99_us = latencies[latencies.size() * 99 / 100];
        // Divides by the time up to the last arrival, not by the sending time: a backlog delivered
        // late lowers the rate, while the quiet wait at the end does not.
        stats.rate =
            static_cast<double>(stats.received) / (static_cast<double>(last - start) / 1e9);
    }
    return stats;
}

// The reference: receive and send on, nothing else.
struct FORWARDER {
    // The thread starts in the constructor's body, after all members are initialised, so it finds
    // the socket and the stop flag ready.
    SOCKET socket;
    std::atomic<bool> stop{false};
    std::thread thread;

    FORWARDER() : socket(openSocket()) {
        thread = std::thread([this] {
            char buffer[65536];
            // Sends to the same receiver as the hub does, so measure() works unchanged for both
            // paths.
            const sockaddr_in to = zk_test::loopbackAddress(hub.receiver.port);
            while (!stop) {
                const ssize_t n = recv(socket.fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    sendto(socket.fd, buffer, static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
                }
            }
        });
    }
    ~FORWARDER() {
        // The receive timeout lets the thread see the flag within about 100 ms. The socket is
        // closed only after the join, so it is never closed under a running recv.
        stop = true;
        thread.join();
        close(socket.fd);
    }
};

void report(benchmark::State& state, const STATS& stats, std::chrono::milliseconds duration) {
    // Reports the nominal sending time, leaving out the draining and the evaluation in measure().
    state.SetIterationTime(static_cast<double>(duration.count()) / 1000.0);
    state.counters["sent"] = static_cast<double>(stats.sent);
    state.counters["delivered"] = static_cast<double>(stats.received);
    state.counters["delivered_per_s"] = stats.rate;
    state.counters["p50_us"] = stats.p50_us;
    state.counters["p99_us"] = stats.p99_us;
}

void run(benchmark::State& state, bool through_hub, int64_t interval_ns) {
    const std::chrono::milliseconds duration(2000);
    for (auto _ : state) {
        if (through_hub) {
            report(state, measure(hub.port, duration, interval_ns), duration);
        } else {
            // Lives for one iteration only, so no forwarder thread runs beside a hub measurement.
            FORWARDER forwarder;
            report(state, measure(forwarder.socket.port, duration, interval_ns), duration);
        }
    }
}

void BM_BareForwarder_MaxRate(benchmark::State& state) {
    run(state, false, 0);
}
void BM_Hub_MaxRate(benchmark::State& state) {
    run(state, true, 0);
}
void BM_BareForwarder_10k(benchmark::State& state) {
    // One message every 100,000 ns makes 10,000 a second.
    run(state, false, 100000);
}
void BM_Hub_10k(benchmark::State& state) {
    run(state, true, 100000);
}
// Forwarder and hub alternated, pair after pair: on a shared machine the ratio within a pair is
// steadier than rates measured a minute apart.
void BM_HubOfForwarder_MaxRate(benchmark::State& state) {
    // An odd number, so the median is a measured value: element 3 of the 7 sorted ones.
    constexpr int PAIRS = 7;
    const std::chrono::milliseconds duration(2000);
    std::vector<double> ratios;
    std::vector<double> hub_rates;
    std::vector<double> forwarder_rates;
    for (auto _ : state) {
        for (int pair = 0; pair < PAIRS; ++pair) {
            double forwarder_rate = 0;
            {
                // The inner scope ends the forwarder and its thread before the hub is measured.
                FORWARDER forwarder;
                forwarder_rate = measure(forwarder.socket.port, duration, 0).rate;
            }
            const double hub_rate = measure(hub.port, duration, 0).rate;
            forwarder_rates.push_back(forwarder_rate);
            hub_rates.push_back(hub_rate);
            // A forwarder that delivered nothing gives a ratio of 0 rather than a division by
            // zero.
            ratios.push_back(forwarder_rate > 0 ? hub_rate / forwarder_rate : 0);
        }
        // 7 pairs of two 2-second runs are reported as 28 seconds.
        state.SetIterationTime(static_cast<double>(2 * PAIRS * duration.count()) / 1000.0);
    }
    // Takes the values by copy, so sorting leaves the caller's vector in its order. It needs at
    // least one value.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["hub_median_per_s"] = median(hub_rates);
    state.counters["forwarder_median_per_s"] = median(forwarder_rates);
}

// Measures nothing itself: it publishes the sizes startHub recorded, and the iteration time is
// only nominal.
void BM_Hub_IdleResident(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(1e-3);
    }
    state.counters["idle_rss_KiB"] = static_cast<double>(hub.idle_rss_kib);
    state.counters["idle_anon_KiB"] = static_cast<double>(hub.idle_anon_kib);
    state.counters["idle_pss_KiB"] = static_cast<double>(hub.idle_pss_kib);
}

// One iteration is enough, as the runs below set their own length; manual time makes the library
// use the value given to SetIterationTime.
BENCHMARK(BM_Hub_IdleResident)->Iterations(1)->UseManualTime();
BENCHMARK(BM_BareForwarder_MaxRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hub_MaxRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareForwarder_10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hub_10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubOfForwarder_MaxRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The hub has to be registered and idle before any benchmark runs, since they all read the
    // shared hub state.
    if (!startHub()) {
        std::fprintf(stderr, "zk_comm (%s) did not answer its modules\n", ZK_COMM_BINARY);
        stopHub();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    stopHub();
    return 0;
}
