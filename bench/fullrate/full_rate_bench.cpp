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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ardupilotmega/mavlink.h>

namespace {

const std::string kCapture = ZK_NODE_MODULES "/node-mavlink/examples/vtol.tlog";
constexpr int kBaud = 921600;
constexpr std::size_t kChunk = 64;
// One answer of the autopilot's among this many frames, about ten a second; the station sends
// its commands at the same pace.
constexpr std::size_t kAnswerEvery = 288;
constexpr auto kCommandInterval = std::chrono::milliseconds(100);
// Frames a sink looks ahead for the one it received: fewer than a sequence number's cycle.
constexpr std::size_t kMatchWindow = 200;
constexpr uint8_t kStationSystem = 250;
constexpr uint8_t kStationComponent = 190;

std::atomic<bool> g_interrupted{false};

int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

int boundSocket(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// A port nobody holds now, for the programs to bind.
uint16_t freePort(int type) {
    const int fd = boundSocket(type);
    const uint16_t port = portOf(fd);
    close(fd);
    return port;
}

void setReceiveTimeout(int fd) {
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
}

std::vector<uint8_t> frameBytes(const mavlink_message_t& message) {
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(bytes, &message);
    return std::vector<uint8_t>(bytes, bytes + length);
}

// Frames as the autopilot's stack would pack them, MAVLink 1 as in the capture.
std::vector<uint8_t> autopilotAnswer(uint8_t sequence) {
    mavlink_get_channel_status(MAVLINK_COMM_1)->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_get_channel_status(MAVLINK_COMM_1)->current_tx_seq = sequence;
    mavlink_message_t message;
    mavlink_msg_command_ack_pack_chan(1, 1, MAVLINK_COMM_1, &message, MAV_CMD_REQUEST_MESSAGE,
                                      MAV_RESULT_ACCEPTED, 0, 0, kStationSystem, kStationComponent);
    return frameBytes(message);
}

std::vector<uint8_t> heartbeat(uint8_t system, uint8_t component, uint8_t sequence,
                               uint32_t custom_mode) {
    mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = sequence;
    mavlink_message_t message;
    mavlink_msg_heartbeat_pack_chan(system, component, MAVLINK_COMM_2, &message, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, custom_mode, MAV_STATE_ACTIVE);
    return frameBytes(message);
}

std::vector<uint8_t> stationCommand(uint8_t sequence) {
    mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = sequence;
    mavlink_message_t message;
    mavlink_msg_command_long_pack_chan(kStationSystem, kStationComponent, MAVLINK_COMM_2, &message,
                                       1, 1, MAV_CMD_REQUEST_MESSAGE, 0,
                                       MAVLINK_MSG_ID_AUTOPILOT_VERSION, 0, 0, 0, 0, 0, 0);
    return frameBytes(message);
}

// The stream both programs read: the capture's frames without the log's time stamps, only those
// a MAVLink parser takes (both programs then send the same frames), with the answers mixed in.
struct STREAM {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;

    std::size_t frames() const { return begin.size(); }
    bool is(std::size_t i, const uint8_t* data, std::size_t length) const {
        return end[i] - begin[i] == length &&
               std::memcmp(bytes.data() + begin[i], data, length) == 0;
    }
    void add(const std::vector<uint8_t>& frame) {
        begin.push_back(bytes.size());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        end.push_back(bytes.size());
    }
};

STREAM makeStream() {
    std::ifstream in(kCapture, std::ios::binary);
    const std::vector<uint8_t> log(std::istreambuf_iterator<char>(in), {});
    STREAM stream;
    mavlink_message_t message;
    mavlink_status_t status{};
    uint8_t answers = 0;
    std::size_t at = 0;
    while (at + 8 < log.size()) {
        at += 8;
        const uint8_t start = log[at];
        if (start != MAVLINK_STX && start != MAVLINK_STX_MAVLINK1) {
            break;
        }
        const std::size_t length = start == MAVLINK_STX_MAVLINK1
                                       ? log[at + 1] + 8u
                                       : log[at + 1] + 12u + ((log[at + 2] & 1) ? 13u : 0u);
        std::vector<uint8_t> raw;
        for (std::size_t i = at; i < at + length && i < log.size(); ++i) {
            raw.push_back(log[i]);
            if (mavlink_parse_char(MAVLINK_COMM_0, log[i], &message, &status) == 1 &&
                frameBytes(message) == raw) {
                stream.add(raw);
                if (stream.frames() % kAnswerEvery == 0) {
                    stream.add(autopilotAnswer(answers++));
                }
            }
        }
        at += length;
    }
    return stream;
}

// Whole frames out of a byte stream, by their lengths.
class CFramer {
public:
    template <typename F>
    void feed(const uint8_t* data, std::size_t length, F&& each) {
        m_held.insert(m_held.end(), data, data + length);
        std::size_t at = 0;
        while (at < m_held.size()) {
            if (m_held[at] != MAVLINK_STX && m_held[at] != MAVLINK_STX_MAVLINK1) {
                ++at;
                continue;
            }
            if (m_held.size() - at < 3) {
                break;
            }
            const std::size_t frame =
                m_held[at] == MAVLINK_STX_MAVLINK1
                    ? m_held[at + 1] + 8u
                    : m_held[at + 1] + 12u + ((m_held[at + 2] & 1) ? 13u : 0u);
            if (m_held.size() - at < frame) {
                break;
            }
            each(m_held.data() + at, frame);
            at += frame;
        }
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(at));
    }

private:
    std::vector<uint8_t> m_held;
};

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

    void begin(const std::vector<int64_t>* written) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pass = {};
        m_next = 0;
        m_written = written;
    }
    SINK_PASS end() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_written = nullptr;
        return m_pass;
    }
    void received(const uint8_t* data, std::size_t length, int64_t at_ns) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_written == nullptr) {
            return;
        }
        const std::size_t last = std::min(m_stream.frames(), m_next + kMatchWindow);
        for (std::size_t i = m_next; i < last; ++i) {
            if (m_stream.is(i, data, length)) {
                ++m_pass.received;
                const int64_t written = (*m_written)[i];
                if (written != 0 && at_ns != 0) {
                    m_pass.latency_us.push_back(static_cast<double>(at_ns - written) / 1000.0);
                }
                m_next = i + 1;
                return;
            }
        }
    }

private:
    const STREAM& m_stream;
    std::mutex m_lock;
    const std::vector<int64_t>* m_written = nullptr;
    std::size_t m_next = 0;
    SINK_PASS m_pass;
};

// A UDP socket that takes datagrams with the kernel's receive stamp.
struct UDP_SINK {
    int fd = -1;
    CSink sink;
    // The port of zk_mavlink's socket that sends here, once heard.
    std::atomic<uint16_t> program_port{0};
    std::atomic<bool> heard{false};

    explicit UDP_SINK(const STREAM& stream) : fd(boundSocket(SOCK_DGRAM)), sink(stream) {
        setReceiveTimeout(fd);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }

    // Drains the socket every millisecond rather than waiting in it: a sender that wakes a
    // waiting reader for every datagram pays for the wake-up, which a station on the network
    // never costs the board. The kernel's stamp keeps the time of arrival.
    void run(const std::atomic<bool>& stop, uint16_t bare_port) {
        constexpr unsigned kBatch = 64;
        static thread_local uint8_t data[kBatch][2048];
        static thread_local char control[kBatch][64];
        std::array<sockaddr_in, kBatch> from{};
        std::array<iovec, kBatch> vectors{};
        std::array<mmsghdr, kBatch> headers{};
        while (!stop) {
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i] = {data[i], sizeof(data[i])};
                headers[i].msg_hdr = {};
                headers[i].msg_hdr.msg_name = &from[i];
                headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
                headers[i].msg_hdr.msg_control = control[i];
                headers[i].msg_hdr.msg_controllen = sizeof(control[i]);
            }
            const int count = recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (count <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (int i = 0; i < count; ++i) {
                msghdr& header = headers[i].msg_hdr;
                int64_t stamp = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
                     c = CMSG_NXTHDR(&header, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t{};
                        std::memcpy(&t, CMSG_DATA(c), sizeof(t));
                        stamp = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
                    }
                }
                if (ntohs(from[i].sin_port) != bare_port) {
                    program_port = ntohs(from[i].sin_port);
                    heard = true;
                }
                sink.received(data[i], headers[i].msg_len, stamp);
            }
        }
    }
};

struct PTY {
    int master = -1;
    int slave = -1;
    std::string name;

    PTY() {
        char path[256] = {};
        openpty(&master, &slave, path, nullptr, nullptr);
        name = path;
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
    }
    ~PTY() {
        close(master);
        close(slave);
    }
};

// A "Key:   123 kB" line of a /proc file.
long procKib(const std::string& file, const std::string& key) {
    std::ifstream status(file);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return -1;
}

// User and system time of every thread of the process, in ns, as the scheduler counts it.
int64_t cpuNs(pid_t pid) {
    int64_t total = 0;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream schedstat(task.path() / "schedstat");
        int64_t ns = 0;
        if (schedstat >> ns) {
            total += ns;
        }
    }
    return total;
}

// utime and stime of the process in clock ticks, the fields after the command name.
std::array<long, 2> userSystemTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(file), {});
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return {0, 0};
    }
    std::vector<std::string> fields;
    std::size_t at = name_end + 2;
    while (at < stat.size()) {
        const std::size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        at = space == std::string::npos ? stat.size() : space + 1;
    }
    return fields.size() > 12
               ? std::array<long, 2>{std::atol(fields[11].c_str()), std::atol(fields[12].c_str())}
               : std::array<long, 2>{0, 0};
}

pid_t spawn(const std::string& dir, const std::vector<std::string>& arguments,
            const std::vector<int>& keep) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        const int console = open("console.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(console, 1);
        dup2(console, 2);
        for (int fd = 3; fd < 1024; ++fd) {
            if (std::find(keep.begin(), keep.end(), fd) == keep.end()) {
                close(fd);
            }
        }
        std::vector<char*> argv;
        for (const std::string& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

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

class CBench {
public:
    CBench()
        : m_stream(makeStream()),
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

bool CBench::waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end || g_interrupted) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void CBench::communicator() {
    char data[65536];
    bool relay_set = false;
    while (!m_stop) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(m_communicator, data, sizeof(data) - 1, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) {
            continue;
        }
        data[n] = '\0';
        if (std::strstr(data, "\"mt\":6502") != nullptr) {
            ++m_batches;
        }
        if (std::strstr(data, "\"mt\":9100") == nullptr) {
            continue;
        }
        const std::string id =
            R"({"ty":"uv","mt":9100,"ms":{"a":"comm","b":"comm","c":"","d":null,"e":"1","f":{"sd":"unit-1","gr":"1"},"g":6,"z":false}})";
        sendto(m_communicator, id.data(), id.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        if (!relay_set) {
            relay_set = true;
            const std::string relay =
                R"({"ty":"i","sd":"_SYS_","tg":"unit-1","mt":9008,"ms":{"en":true,"socket1":{"address":"127.0.0.1","port":)" +
                std::to_string(portOf(m_relay.fd)) +
                R"(},"socket2":{"address":"127.0.0.1","port":0}}})";
            sendto(m_communicator, relay.data(), relay.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), length);
        }
    }
}

// Drains both connections every millisecond, as the UDP sinks do.
void CBench::tcpStation() {
    CFramer framers[2];
    uint8_t data[65536];
    while (!m_stop) {
        bool idle = true;
        for (int i = 0; i < 2; ++i) {
            const ssize_t n =
                recv(i == 0 ? m_fcb_tcp : m_bare_tcp, data, sizeof(data), MSG_DONTWAIT);
            if (n > 0) {
                idle = false;
                framers[i].feed(data, static_cast<std::size_t>(n),
                                [&](const uint8_t* frame, std::size_t length) {
                                    m_tcp_sink.received(frame, length, 0);
                                });
            }
        }
        if (idle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Heartbeats: the resting program's autopilot, the stations to zk_mavlink's endpoints and the
// relay's station to its proxy, once a second; the station's commands to the program fed.
void CBench::keepAlive() {
    uint8_t sequence = 0;
    auto next_second = std::chrono::steady_clock::now();
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_second) {
            next_second = now + std::chrono::seconds(1);
            const std::vector<uint8_t> autopilot = heartbeat(1, 1, sequence++, 0xBEEF);
            for (int bare = 0; bare < 2; ++bare) {
                if (m_active != bare) {
                    const PTY& line = bare ? m_bare_line : m_fcb_line;
                    if (write(line.master, autopilot.data(), autopilot.size()) < 0) {
                        return;
                    }
                }
            }
            const std::vector<uint8_t> station =
                heartbeat(kStationSystem, kStationComponent, sequence++, 0);
            const sockaddr_in endpoint = loopback(m_fcb_udp_port);
            for (const UDP_SINK* s : {&m_udp1, &m_udp2}) {
                sendto(s->fd, station.data(), station.size(), 0,
                       reinterpret_cast<const sockaddr*>(&endpoint), sizeof(endpoint));
            }
            send(m_fcb_tcp, station.data(), station.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (m_relay.heard) {
                const sockaddr_in proxy = loopback(m_relay.program_port);
                sendto(m_relay.fd, station.data(), station.size(), 0,
                       reinterpret_cast<const sockaddr*>(&proxy), sizeof(proxy));
            }
        }
        const int active = m_active;
        if (active >= 0) {
            const std::vector<uint8_t> command = stationCommand(sequence++);
            const sockaddr_in to = loopback(active == 1 ? portOf(m_bare_udp) : m_fcb_udp_port);
            sendto(m_udp1.fd, command.data(), command.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        std::this_thread::sleep_for(kCommandInterval);
    }
}

// What the programs write to the autopilot: the station's commands are counted, the rest (the
// module's own requests) read and let go.
void CBench::drainLines() {
    CFramer framers[2];
    uint8_t data[4096];
    while (!m_stop) {
        pollfd fds[2] = {{m_fcb_line.master, POLLIN, 0}, {m_bare_line.master, POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, data, sizeof(data));
            if (n <= 0) {
                continue;
            }
            framers[i].feed(data, static_cast<std::size_t>(n),
                            [&](const uint8_t* frame, std::size_t length) {
                                const bool v1 = frame[0] == MAVLINK_STX_MAVLINK1;
                                const uint32_t id = v1 ? frame[5] : frame[7];
                                const uint8_t system = v1 ? frame[3] : frame[5];
                                if (length > 10 && id == MAVLINK_MSG_ID_COMMAND_LONG &&
                                    system == kStationSystem) {
                                    ++m_commands;
                                }
                            });
        }
    }
}

bool CBench::start() {
    if (m_stream.frames() == 0) {
        std::fprintf(stderr, "cannot read %s\n", kCapture.c_str());
        return false;
    }
    char dir[] = "/tmp/zk-bench-fullrate-XXXXXX";
    if (!mkdtemp(dir)) {
        return false;
    }
    m_dir = dir;
    m_communicator = boundSocket(SOCK_DGRAM);
    setReceiveTimeout(m_communicator);
    m_fcb_udp_port = freePort(SOCK_DGRAM);
    const uint16_t tcp_port = freePort(SOCK_STREAM);
    std::ofstream(m_dir + "/zk_mavlink.config.module.json")
        << R"({"module_id":"fcb","s2s_udp_target_ip":"127.0.0.1","s2s_udp_target_port":")"
        << portOf(m_communicator) << R"(","s2s_udp_listening_ip":"127.0.0.1",)"
        << R"("s2s_udp_listening_port":")" << freePort(SOCK_DGRAM) << R"(",)"
        << R"("fcb_connection_uri":{"type":"serial","port":")" << m_fcb_line.name
        << R"(","baudrate":)" << kBaud << R"(},"logger_enabled":true,)"
        << R"("ignore_loading_parameters":true,"default_optimization_level":0,)"
        << R"("udp_proxy_enabled":true,)"
        << R"("mavlink_log":{"folder":"flightlogs","max_total_mb":1024,"min_free_mb":100},)"
        << R"("mavlink_endpoints":[{"name":"udp","type":"udp-server","ip":"127.0.0.1","port":)"
        << m_fcb_udp_port << R"(},{"name":"tcp","type":"tcp-server","ip":"127.0.0.1","port":)"
        << tcp_port << "}]}";
    const char* other = std::getenv("ZK_BENCH_MAVLINK");
    m_fcb_pid = spawn(m_dir, {other != nullptr ? other : ZK_MAVLINK_BINARY}, {});

    // The bare fan-out's sockets: a UDP socket, and a TCP connection to the station.
    m_bare_udp = boundSocket(SOCK_DGRAM);
    const int listener = boundSocket(SOCK_STREAM);
    listen(listener, 1);
    const int bare_end = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in station = loopback(portOf(listener));
    connect(bare_end, reinterpret_cast<const sockaddr*>(&station), sizeof(station));
    m_bare_tcp = accept(listener, nullptr, nullptr);
    close(listener);
    const int on = 1;
    setsockopt(bare_end, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_bare_pid = spawn(
        m_dir,
        {BARE_FANOUT_BINARY, m_bare_line.name, m_dir + "/bare.tlog", std::to_string(m_bare_udp),
         std::to_string(bare_end), std::to_string(portOf(m_relay.fd)),
         std::to_string(portOf(m_udp1.fd)), std::to_string(portOf(m_udp2.fd))},
        {m_bare_udp, bare_end});
    close(bare_end);

    const uint16_t bare_port = portOf(m_bare_udp);
    for (UDP_SINK* s : {&m_udp1, &m_udp2, &m_relay}) {
        m_threads.emplace_back([this, s, bare_port] { s->run(m_stop, bare_port); });
    }
    m_threads.emplace_back([this] { communicator(); });
    m_threads.emplace_back([this] { drainLines(); });

    // The TCP station connects once zk_mavlink listens.
    if (!waitFor(
            [&] {
                m_fcb_tcp = socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in endpoint = loopback(tcp_port);
                if (connect(m_fcb_tcp, reinterpret_cast<const sockaddr*>(&endpoint),
                            sizeof(endpoint)) == 0) {
                    return true;
                }
                close(m_fcb_tcp);
                return false;
            },
            std::chrono::seconds(15))) {
        std::fprintf(stderr, "zk_mavlink did not listen on its TCP endpoint (%s/console.log)\n",
                     m_dir.c_str());
        return false;
    }
    m_threads.emplace_back([this] { tcpStation(); });
    m_threads.emplace_back([this] { keepAlive(); });
    if (!waitFor([&] { return m_relay.heard && m_udp1.heard && m_batches > 0; },
                 std::chrono::seconds(20))) {
        std::fprintf(stderr, "zk_mavlink did not stream to the relay and the stations (%s)\n",
                     m_dir.c_str());
        return false;
    }
    // Stations heard, the relay's station heard, the first reports done.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return true;
}

PROGRAM_PASS CBench::pass(bool bare) {
    const PTY& line = bare ? m_bare_line : m_fcb_line;
    const pid_t pid = bare ? m_bare_pid : m_fcb_pid;
    std::vector<int64_t> written(m_stream.frames(), 0);
    CSink* sinks[4] = {&m_udp1.sink, &m_udp2.sink, &m_tcp_sink, &m_relay.sink};
    for (CSink* sink : sinks) {
        sink->begin(&written);
    }
    const std::size_t commands = m_commands;
    const std::size_t batches = m_batches;
    m_active = bare ? 1 : 0;

    const int64_t cpu_start = cpuNs(pid);
    const std::array<long, 2> ticks_start = userSystemTicks(pid);
    const int64_t start = realtimeNs();
    const int64_t interval = 1000000000LL * 10 * static_cast<int64_t>(kChunk) / kBaud;
    std::size_t frame = 0;
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (std::size_t at = 0; at < m_stream.bytes.size() && !g_interrupted; at += kChunk) {
        const std::size_t length = std::min(kChunk, m_stream.bytes.size() - at);
        if (write(line.master, m_stream.bytes.data() + at, length) !=
            static_cast<ssize_t>(length)) {
            break;
        }
        const int64_t now = realtimeNs();
        while (frame < m_stream.frames() && m_stream.end[frame] <= at + length) {
            written[frame++] = now;
        }
        due.tv_nsec += interval;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    const int64_t end = realtimeNs();
    // What is on its way is part of the pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t cpu = cpuNs(pid) - cpu_start;
    const std::array<long, 2> ticks_end = userSystemTicks(pid);
    m_active = -1;

    PROGRAM_PASS result;
    result.stream_seconds = static_cast<double>(end - start) / 1e9;
    result.cpu_percent = static_cast<double>(cpu) / static_cast<double>(end - start) * 100.0;
    const long user = ticks_end[0] - ticks_start[0];
    const long system = ticks_end[1] - ticks_start[1];
    result.system_share =
        user + system > 0 ? static_cast<double>(system) / static_cast<double>(user + system) : 0;
    result.cpu_us_per_frame =
        static_cast<double>(cpu) / 1000.0 / static_cast<double>(m_stream.frames());
    for (int i = 0; i < 4; ++i) {
        SINK_PASS got = sinks[i]->end();
        result.received[i] = got.received;
        if (i < 2) {
            result.latency_us.insert(result.latency_us.end(), got.latency_us.begin(),
                                     got.latency_us.end());
        }
    }
    result.commands = m_commands - commands;
    result.batches = m_batches - batches;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return result;
}

void CBench::stop() {
    m_stop = true;
    for (std::thread& t : m_threads) {
        t.join();
    }
    for (const pid_t pid : {m_fcb_pid, m_bare_pid}) {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    for (const int fd :
         {m_communicator, m_bare_udp, m_fcb_tcp, m_bare_tcp, m_udp1.fd, m_udp2.fd, m_relay.fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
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
    CBench bench;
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
