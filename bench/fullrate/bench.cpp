/*
 * Runs zk_mavlink and the bare fan-out side by side, feeds one of them at a time with a captured
 * autopilot stream at serial line speed, and measures CPU use, latency and delivery. start()
 * creates the sockets, both programs and the threads that play communicator, stations and
 * autopilot's end of the line. pass() then writes the stream to one program's pseudo-terminal
 * while those threads collect what comes out. The threads and pass() meet in shared members:
 * m_active names the program being fed, the counters run on across passes, and m_stop ends the
 * loops. stop() belongs after the last pass.
 */
#include "bench.h"

#include "framer.h"
#include "frames.h"
#include "loopback.h"
#include "loopback_udp.h"
#include "processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fullrate_bench {

namespace {

// A byte takes 10 bits on the line (start, 8 data, stop), so a 64-byte chunk lasts 64 * 10 /
// 921600 s, about 694 µs. pass() writes one chunk per such interval.
constexpr int kBaud = 921600;
constexpr std::size_t kChunk = 64;
// The station's commands, as often as the autopilot's answers come in the stream.
constexpr auto kCommandInterval = std::chrono::milliseconds(100);

// Wall clock, used for the time stamps of written frames and for the length of a pass. The pacing
// in pass() runs on CLOCK_MONOTONIC instead, so setting the wall clock does not shift the
// schedule.
int64_t realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// Polls `ready` every 50 ms. The condition is tested before the deadline, so one that comes true
// during the last sleep still counts as success; an interrupt gives up early with false.
bool CBench::waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end || m_interrupted) {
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
        // One byte is kept back for the terminator that strstr needs. The receive timeout set in
        // start() brings the loop back to m_stop when nothing arrives.
        const ssize_t n = recvfrom(m_communicator, data, sizeof(data) - 1, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) {
            continue;
        }
        data[n] = '\0';
        // The search ends at the first zero byte, so in a binary message only the text envelope is
        // looked at, not the payload behind it.
        if (std::strstr(data, "\"mt\":6502") != nullptr) {
            ++m_batches;
        }
        if (std::strstr(data, "\"mt\":9100") == nullptr) {
            continue;
        }
        const std::string id =
            R"({"ty":"uv","mt":9100,"ms":{"a":"comm","b":"comm","c":"","d":null,"e":"1","f":{"sd":"unit-1","gr":"1"},"g":6,"z":false}})";
        // The answer goes to the address the 9100 came from, so the module's port need not be
        // known here.
        sendto(m_communicator, id.data(), id.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        // Later 9100s are answered too, but the relay target is sent only with the first. It
        // points socket1 at the relay sink's port.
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
    // TCP keeps no frame borders, so a read may end inside a frame. Each connection has its own
    // framer, as mixing the two byte streams would corrupt both.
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
    // One counter numbers the heartbeats of both kinds and the commands; it wraps from 255 to 0.
    uint8_t sequence = 0;
    auto next_second = std::chrono::steady_clock::now();
    while (!m_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_second) {
            next_second = now + std::chrono::seconds(1);
            const std::vector<uint8_t> autopilot = heartbeat(1, 1, sequence++, 0xBEEF);
            for (int bare = 0; bare < 2; ++bare) {
                // The program being fed gets no heartbeat: pass() writes chunks that cut through
                // frames, and a heartbeat between two chunks would land inside one. With m_active
                // at -1 both lines get it.
                if (m_active != bare) {
                    const PTY& line = bare ? m_bare_line : m_fcb_line;
                    if (write(line.master, autopilot.data(), autopilot.size()) < 0) {
                        return;
                    }
                }
            }
            const std::vector<uint8_t> station =
                heartbeat(kStationSystem, kStationComponent, sequence++, 0);
            const sockaddr_in endpoint = zk_test::loopbackAddress(m_fcb_udp_port);
            for (const UDP_SINK* s : {&m_udp1, &m_udp2}) {
                sendto(s->fd, station.data(), station.size(), 0,
                       reinterpret_cast<const sockaddr*>(&endpoint), sizeof(endpoint));
            }
            send(m_fcb_tcp, station.data(), station.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // The proxy's port is taken from the relay sink, so nothing is sent until that sink
            // has heard something.
            if (m_relay.heard) {
                const sockaddr_in proxy = zk_test::loopbackAddress(m_relay.program_port);
                sendto(m_relay.fd, station.data(), station.size(), 0,
                       reinterpret_cast<const sockaddr*>(&proxy), sizeof(proxy));
            }
        }
        const int active = m_active;
        if (active >= 0) {
            const std::vector<uint8_t> command = stationCommand(sequence++);
            // The bare fan-out takes commands on the same UDP socket it sends from, zk_mavlink on
            // its UDP endpoint.
            const sockaddr_in to =
                zk_test::loopbackAddress(active == 1 ? portOf(m_bare_udp) : m_fcb_udp_port);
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
        // The 100 ms limit lets the loop see m_stop while both lines are quiet.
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
                                // A version 1 header has the system ID at byte 3 and the message
                                // ID at byte 5. Version 2 adds two flag bytes, which moves them to
                                // 5 and 7; byte 7 is the lowest of its three ID bytes.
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
    // Set only once the folder exists, because stop() deletes whatever tree m_dir names.
    m_dir = dir;
    m_communicator = boundSocket(SOCK_DGRAM);
    setReceiveTimeout(m_communicator);
    m_fcb_udp_port = freePort(SOCK_DGRAM);
    const uint16_t tcp_port = freePort(SOCK_STREAM);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // zk_mavlink is started. The ports are picked beforehand because they have to be written here.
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
    // The kernel completes the connection from the listen backlog, so connect() returns before
    // accept() is called and one thread can do both ends.
    listen(listener, 1);
    const int bare_end = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in station = zk_test::loopbackAddress(portOf(listener));
    connect(bare_end, reinterpret_cast<const sockaddr*>(&station), sizeof(station));
    m_bare_tcp = accept(listener, nullptr, nullptr);
    close(listener);
    const int on = 1;
    // Without this, small frames could be held back until earlier ones are acknowledged.
    setsockopt(bare_end, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The argument order is the one bare_fanout.c reads by position. The two descriptors are also
    // listed for the child, which uses them by the numbers in its arguments.
    m_bare_pid = spawn(
        m_dir,
        {BARE_FANOUT_BINARY, m_bare_line.name, m_dir + "/bare.tlog", std::to_string(m_bare_udp),
         std::to_string(bare_end), std::to_string(portOf(m_relay.fd)),
         std::to_string(portOf(m_udp1.fd)), std::to_string(portOf(m_udp2.fd))},
        {m_bare_udp, bare_end});
    close(bare_end);

    const uint16_t bare_port = portOf(m_bare_udp);
    for (UDP_SINK* s : {&m_udp1, &m_udp2, &m_relay}) {
        // `s` is captured by value: a reference would follow the loop variable to the next sink.
        m_threads.emplace_back([this, s, bare_port] { s->run(m_stop, bare_port); });
    }
    m_threads.emplace_back([this] { communicator(); });
    m_threads.emplace_back([this] { drainLines(); });

    // The TCP station connects once zk_mavlink listens.
    if (!waitFor(
            [&] {
                // A new socket for each attempt, since one whose connect() failed cannot be relied
                // on for another.
                m_fcb_tcp = socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in endpoint = zk_test::loopbackAddress(tcp_port);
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
    // These two threads use m_fcb_tcp without a lock, so they start only after the connection
    // above has set it.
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

// Feeds the whole stream to one program and gathers its figures. The sinks hold a pointer to the
// local `written` from begin() on, so end() is called on all four before returning.
PROGRAM_PASS CBench::pass(bool bare) {
    const PTY& line = bare ? m_bare_line : m_fcb_line;
    const pid_t pid = bare ? m_bare_pid : m_fcb_pid;
    std::vector<int64_t> written(m_stream.frames(), 0);
    CSink* sinks[4] = {&m_udp1.sink, &m_udp2.sink, &m_tcp_sink, &m_relay.sink};
    for (CSink* sink : sinks) {
        sink->begin(&written);
    }
    // The counters are not reset between passes; the result is the difference from these starting
    // values.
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
    for (std::size_t at = 0; at < m_stream.bytes.size() && !m_interrupted; at += kChunk) {
        const std::size_t length = std::min(kChunk, m_stream.bytes.size() - at);
        if (write(line.master, m_stream.bytes.data() + at, length) !=
            static_cast<ssize_t>(length)) {
            break;
        }
        const int64_t now = realtimeNs();
        // A frame counts as written with the chunk that carries its last byte. With frames ending
        // at bytes 40 and 100, the first is stamped after chunk 0 (up to 64), the second after
        // chunk 1 (up to 128).
        while (frame < m_stream.frames() && m_stream.end[frame] <= at + length) {
            written[frame++] = now;
        }
        // The due time advances by a fixed step rather than from the present, so a late wake-up is
        // caught up by the following chunks instead of stretching the stream. The step is below a
        // second, so one carry is enough.
        due.tv_nsec += interval;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    // Taken before the wait, so the percentage is relative to the streaming time alone, while the
    // CPU time read after it includes the work on the last frames. 2 s of CPU over a 10 s stream
    // gives 20.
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
    // A pass too short for a single clock tick gives 0 instead of a division by zero; 30 user and
    // 70 system ticks give 0.7.
    result.system_share =
        user + system > 0 ? static_cast<double>(system) / static_cast<double>(user + system) : 0;
    result.cpu_us_per_frame =
        static_cast<double>(cpu) / 1000.0 / static_cast<double>(m_stream.frames());
    for (int i = 0; i < 4; ++i) {
        SINK_PASS got = sinks[i]->end();
        result.received[i] = got.received;
        // Only the two UDP stations supply latencies, merged into one list; the TCP station and
        // the relay supply just their frame counts.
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

// The order matters: the threads are joined before their descriptors are closed, and the programs
// have ended before the folder they write to is removed.
void CBench::stop() {
    m_stop = true;
    for (std::thread& t : m_threads) {
        t.join();
    }
    for (const pid_t pid : {m_fcb_pid, m_bare_pid}) {
        // kill() with 0 or -1 would signal a whole group of processes, so only a real child's ID
        // gets through. waitpid() then reaps it.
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

}  // namespace fullrate_bench
