// The stand-in module of the relay bench: registers with zk_comm as a module, announces itself
// once a second, and on each "send PORT" line of its standard input sends the autopilot's
// stream to 127.0.0.1:PORT as zk_mavlink's binary 6502 datagrams addressed to "_GCS_":
// vtol.tlog's frames, those that arrive with each 64-byte read of a 921,600 baud line in one
// datagram, at the time that read would come. Answers "sent DATAGRAMS PAYLOAD_BYTES SECONDS".
//
//   bench_cloud_relay_module ZK_COMM_PORT PAYLOADS_FILE [replays of the log a send, 2]
//
// PAYLOADS_FILE gets every datagram's payload of one replay, in order, each after its length
// (4 bytes, little-endian), so that the cloud side can check what arrives byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <ardupilotmega/mavlink.h>

#include "capture_frames.h"
#include "loopback_udp.h"
#include "messages.h"
#include "module_messages.h"

namespace {

using namespace kovra;

const std::string kCapture = ZK_NODE_MODULES "/node-mavlink/examples/vtol.tlog";
constexpr int kBaud = 921600;
constexpr std::size_t kChunk = 64;
// zk_mavlink's module key is 16 decimal digits.
constexpr const char* kModuleKey = "1735000000123456";

// The capture's frames without the log's time stamps, only those a MAVLink parser takes as
// they stand: their ends in the byte stream.
struct STREAM {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> ends;
};

STREAM readCapture() {
    std::ifstream in(kCapture, std::ios::binary);
    const std::vector<uint8_t> log(std::istreambuf_iterator<char>(in), {});
    STREAM stream;
    zk_bench::forEachCapturedFrame(log, [&stream](const uint8_t* frame, std::size_t length) {
        stream.bytes.insert(stream.bytes.end(), frame, frame + length);
        stream.ends.push_back(stream.bytes.size());
    });
    return stream;
}

// One datagram of the relay: the frames a read completed, and when, from the start of the
// stream.
struct BATCH {
    std::string datagram;
    std::size_t payload_length = 0;
    int64_t due_ns = 0;
};

std::vector<BATCH> makeBatches(const STREAM& stream) {
    const int64_t interval = 1000000000LL * 10 * static_cast<int64_t>(kChunk) / kBaud;
    std::vector<BATCH> batches;
    std::size_t sent_to = 0;
    std::size_t frame = 0;
    for (std::size_t read = 0; read * kChunk < stream.bytes.size(); ++read) {
        const std::size_t read_end = std::min(stream.bytes.size(), (read + 1) * kChunk);
        std::size_t batch_end = sent_to;
        while (frame < stream.ends.size() && stream.ends[frame] <= read_end) {
            batch_end = stream.ends[frame++];
        }
        if (batch_end == sent_to) {
            continue;
        }
        BATCH batch;
        batch.payload_length = batch_end - sent_to;
        batch.datagram =
            messages::buildBMSG(kModuleKey, messages::TARGET_GCS,
                                reinterpret_cast<const char*>(stream.bytes.data() + sent_to),
                                batch.payload_length, messages::TYPE_MAVLINK_FRAMES, false, Json());
        batch.due_ns = static_cast<int64_t>(read) * interval;
        batches.push_back(std::move(batch));
        sent_to = batch_end;
    }
    return batches;
}

bool writePayloads(const std::vector<BATCH>& batches, const char* path) {
    std::ofstream out(path, std::ios::binary);
    for (const BATCH& batch : batches) {
        const uint32_t length = static_cast<uint32_t>(batch.payload_length);
        const uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length >> 16),
                                   static_cast<uint8_t>(length >> 24)};
        out.write(reinterpret_cast<const char*>(prefix), sizeof(prefix));
        out.write(batch.datagram.data() + batch.datagram.size() - length, length);
    }
    return static_cast<bool>(out);
}

std::string moduleId(bool ask) {
    messages::MODULE_ID_RECORD record;
    record.module_id = "relay";
    record.module_class = "bench";
    record.module_key = kModuleKey;
    record.instance_time_stamp = 1735000000;
    record.version = "1";
    return messages::toDatagram(messages::buildModuleID(record, ask));
}

// Sends the 9100 asking for the communicator's until it answers.
bool registerWith(int fd, const sockaddr_in& comm) {
    const std::string id = moduleId(true);
    char answer[65536];
    for (int attempt = 0; attempt < 100; ++attempt) {
        sendto(fd, id.data(), id.size(), 0, reinterpret_cast<const sockaddr*>(&comm), sizeof(comm));
        const ssize_t n = recv(fd, answer, sizeof(answer) - 1, 0);
        if (n > 0) {
            answer[n] = '\0';
            if (std::strstr(answer, "\"mt\":9100") != nullptr) {
                return true;
            }
        }
    }
    return false;
}

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The whole log `replays` times on the line's schedule; returns the seconds it took.
double sendStream(int fd, const std::vector<BATCH>& batches, uint16_t port, int replays) {
    const sockaddr_in to = zk_test::loopbackAddress(port);
    const int64_t log_ns = batches.back().due_ns + 1000000000LL * 10 * kChunk / kBaud;
    const int64_t start = monotonicNs();
    for (int replay = 0; replay < replays; ++replay) {
        for (const BATCH& batch : batches) {
            const int64_t due = start + replay * log_ns + batch.due_ns;
            const timespec at{static_cast<time_t>(due / 1000000000),
                              static_cast<long>(due % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            sendto(fd, batch.datagram.data(), batch.datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
    return static_cast<double>(monotonicNs() - start) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ZK_COMM_PORT PAYLOADS_FILE [replays]\n", argv[0]);
        return 2;
    }
    // Ends with the bench, however the bench ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const sockaddr_in comm = zk_test::loopbackAddress(static_cast<uint16_t>(std::atoi(argv[1])));
    const int replays = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const STREAM stream = readCapture();
    if (stream.ends.empty()) {
        std::fprintf(stderr, "cannot read %s\n", kCapture.c_str());
        return 1;
    }
    const std::vector<BATCH> batches = makeBatches(stream);
    if (!writePayloads(batches, argv[2])) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = zk_test::loopbackAddress(0);
    bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    timeval timeout{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (!registerWith(fd, comm)) {
        std::fprintf(stderr, "zk_comm did not answer the module's 9100\n");
        return 1;
    }
    std::printf("registered, %zu frames, %zu datagrams a replay\n", stream.ends.size(),
                batches.size());
    std::fflush(stdout);

    // A module silent for 5 s is taken for dead; what zk_comm sends back is read and let go.
    std::atomic<bool> stop{false};
    std::thread alive([&] {
        const std::string id = moduleId(false);
        auto next = std::chrono::steady_clock::now();
        char discard[65536];
        while (!stop) {
            if (std::chrono::steady_clock::now() >= next) {
                next += std::chrono::seconds(1);
                sendto(fd, id.data(), id.size(), 0, reinterpret_cast<const sockaddr*>(&comm),
                       sizeof(comm));
            }
            recv(fd, discard, sizeof(discard), 0);
        }
    });

    std::size_t payload_bytes = 0;
    for (const BATCH& batch : batches) {
        payload_bytes += batch.payload_length;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        unsigned port = 0;
        if (std::sscanf(line.c_str(), "send %u", &port) != 1 || port == 0 || port > 65535) {
            continue;
        }
        const double seconds = sendStream(fd, batches, static_cast<uint16_t>(port), replays);
        std::printf("sent %zu %zu %.3f\n", batches.size() * replays, payload_bytes * replays,
                    seconds);
        std::fflush(stdout);
    }
    stop = true;
    alive.join();
    close(fd);
    return 0;
}
