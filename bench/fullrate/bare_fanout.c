/* The limit the full-rate bench holds zk_mavlink to: read the autopilot's serial line, cut it
 * into frames by their lengths alone (no checksum, no decoding), and send each frame at once to
 * the relay and two UDP stations, write it to a TCP station and, with a time stamp, to a log
 * file: one system call per frame and per socket. A station's frames go to the line as they
 * come.
 *
 *   bench_bare_fanout PTY LOG UDP_FD TCP_FD RELAY_PORT STATION_PORT STATION_PORT
 *
 * UDP_FD and TCP_FD are inherited: a UDP socket on loopback and a TCP connection to the
 * station. Runs until SIGTERM. */

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void on_term(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* Bytes of the frame that starts at `p` (a start byte), 0 while its header is incomplete. */
static size_t frame_length(const uint8_t* p, size_t available) {
    if (p[0] == 0xFE) {
        return available < 2 ? 0 : (size_t)p[1] + 8;
    }
    if (available < 3) {
        return 0;
    }
    return (size_t)p[1] + 12 + ((p[2] & 1) ? 13 : 0);
}

int main(int argc, char** argv) {
    if (argc != 8) {
        return 2;
    }
    const int udp = atoi(argv[3]);
    const int tcp = atoi(argv[4]);
    struct sockaddr_in targets[3] = {loopback(atoi(argv[5])), loopback(atoi(argv[6])),
                                     loopback(atoi(argv[7]))};
    const int line = open(argv[1], O_RDWR | O_NOCTTY);
    const int log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (line < 0 || log < 0) {
        return 1;
    }
    struct termios mode;
    tcgetattr(line, &mode);
    cfmakeraw(&mode);
    cfsetspeed(&mode, B921600);
    tcsetattr(line, TCSANOW, &mode);
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);

    static uint8_t buffer[65536];
    size_t held = 0;
    struct pollfd fds[2] = {{line, POLLIN, 0}, {udp, POLLIN, 0}};
    while (!stopping) {
        if (poll(fds, 2, 1000) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            uint8_t datagram[2048];
            const ssize_t n = recv(udp, datagram, sizeof(datagram), MSG_DONTWAIT);
            if (n > 0 && write(line, datagram, (size_t)n) < 0) {
                return 1;
            }
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        const ssize_t n = read(line, buffer + held, sizeof(buffer) - held);
        if (n <= 0) {
            continue;
        }
        held += (size_t)n;
        size_t at = 0;
        while (at < held) {
            if (buffer[at] != 0xFD && buffer[at] != 0xFE) {
                ++at;
                continue;
            }
            const size_t length = frame_length(buffer + at, held - at);
            if (length == 0 || at + length > held) {
                break;
            }
            const uint8_t* frame = buffer + at;
            for (int i = 0; i < 3; ++i) {
                sendto(udp, frame, length, MSG_DONTWAIT, (const struct sockaddr*)&targets[i],
                       sizeof(targets[i]));
            }
            send(tcp, frame, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            const uint64_t stamp = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
            uint8_t record[8 + 280];
            for (int i = 0; i < 8; ++i) {
                record[i] = (uint8_t)(stamp >> (56 - 8 * i));
            }
            memcpy(record + 8, frame, length);
            if (write(log, record, 8 + length) < 0) {
                return 1;
            }
            at += length;
        }
        memmove(buffer, buffer + at, held - at);
        held -= at;
    }
    return 0;
}
