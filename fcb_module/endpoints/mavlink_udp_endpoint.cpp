/*
 * Serves one non-blocking UDP socket, either bound for many stations or aimed at a single
 * configured address. open() must succeed before the other calls, since they use m_socket and, for
 * a client, the station that open() adds. handle() cuts arriving datagrams into frames tagged with
 * a station id and sender address, and accepted() then settles which station a frame counts for.
 * sendToAll() and sendTo() address whatever m_stations holds, while forgetSilent() shrinks that
 * list by the last_heard times that stationOf() refreshes.
 */
#include "endpoints/mavlink_udp_endpoint.h"

#include "mavlink_helper.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kovra::fcb {

namespace {

// Datagrams taken per wake-up, so that one busy station cannot hold the thread.
constexpr int kDatagramsPerWake = 64;
// The UDP length field has 16 bits, so no datagram can exceed this and recvfrom() never cuts one
// short.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

CMavlinkUdpEndpoint::CMavlinkUdpEndpoint(const ENDPOINT_SETTINGS& settings,
                                         std::unique_ptr<CProxySigningCheck> check)
    : CMavlinkEndpoint(settings, std::move(check)) {}

CMavlinkUdpEndpoint::~CMavlinkUdpEndpoint() {
    if (m_socket >= 0) {
        close(m_socket);
    }
}

bool CMavlinkUdpEndpoint::open(std::string& error) {
    const sockaddr_in configured = socketAddress(settings().ip, settings().port);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    sockaddr_in local = configured;
    // A client binds to port 0, so the kernel picks a free port and replies have somewhere to
    // arrive. SO_BROADCAST is needed because Linux otherwise refuses to send to a broadcast
    // address.
    if (!isServer()) {
        local = socketAddress("0.0.0.0", 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        error = std::strerror(errno);
        close(fd);
        return false;
    }
    // Stored only once bind() has succeeded: after a failure the descriptor is already closed and
    // m_socket is unchanged, so the destructor does not close it a second time.
    m_socket = fd;
    if (!isServer()) {
        m_stations.push_back({newStationId(), configured, EndpointClock::now()});
    }
    return true;
}

// Adds exactly one descriptor, which is why handle() looks at fds[0] alone.
void CMavlinkUdpEndpoint::pollSet(std::vector<pollfd>& fds) const {
    fds.push_back({m_socket, POLLIN, 0});
}

// For a client the sender's address is ignored and the station made in open() is returned. A
// server matches address and port together, so two stations behind one address stay apart. The
// pointer leads into m_stations and is good only until that vector grows or shrinks.
CMavlinkUdpEndpoint::STATION* CMavlinkUdpEndpoint::find(const sockaddr_in& from) {
    if (!isServer()) {
        return &m_stations.front();
    }
    const auto known = std::find_if(m_stations.begin(), m_stations.end(), [&](const STATION& s) {
        return s.address.sin_addr.s_addr == from.sin_addr.s_addr &&
               s.address.sin_port == from.sin_port;
    });
    return known != m_stations.end() ? &*known : nullptr;
}

CMavlinkUdpEndpoint::STATION* CMavlinkUdpEndpoint::stationOf(const sockaddr_in& from,
                                                             EndpointClock::time_point now) {
    STATION* const known = find(from);
    if (known != nullptr) {
        known->last_heard = now;
        return known;
    }
    if (m_stations.size() >= kMaxStations) {
        // Reported once per full spell: the flag is cleared when a new station next finds room, so
        // a refused sender that keeps transmitting does not flood the log.
        if (!m_full_reported) {
            m_full_reported = true;
            say("no room for station " + addressText(from) + ", " + std::to_string(kMaxStations) +
                " stations are served already");
        }
        return nullptr;
    }
    m_full_reported = false;
    m_stations.push_back({newStationId(), from, now});
    say("station " + addressText(from) + " heard");
    return &m_stations.back();
}

void CMavlinkUdpEndpoint::handle(const pollfd* fds, std::size_t count,
                                 EndpointClock::time_point now, std::vector<STATION_FRAME>& frames,
                                 std::vector<STATION_ID>& /*gone*/) {
    if (count == 0) {
        return;
    }
    if (fds[0].revents & POLLERR) {
        // A pending socket error would wake every poll at once until it is read.
        int error = 0;
        socklen_t length = sizeof(error);
        getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if (!(fds[0].revents & POLLIN)) {
        return;
    }
    // Static storage keeps 64 KB off the stack; being per thread, it is not shared between
    // endpoints handled on different threads.
    static thread_local uint8_t buffer[kMaxDatagram];
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        sockaddr_in from{};
        socklen_t from_length = sizeof(from);
        const ssize_t length = recvfrom(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &from_length);
        // Usually EAGAIN, meaning the queue is empty. A length of 0 is a valid empty datagram and
        // goes on through the loop, as UDP has no end of stream.
        if (length < 0) {
            return;
        }
        // With signing, a sender becomes a station (and hears telemetry) only at its first
        // signed frame, in accepted().
        const STATION* station = settings().require_signing ? find(from) : stationOf(from, now);
        if (station == nullptr && !settings().require_signing) {
            continue;
        }
        // Id 0 marks a sender that is not a station yet. Its address travels with the frame, so
        // accepted() can still register it.
        const STATION_ID id = station != nullptr ? station->id : 0;
        // A frame never spans two datagrams.
        mavlinksdk::CMavlinkHelper::forEachFrame(
            buffer, static_cast<std::size_t>(length), [&](const mavlink_message_t& frame) {
                frames.push_back({id, frame, from, station != nullptr, false});
            });
    }
}

void CMavlinkUdpEndpoint::sendDatagram(const STATION& station, const uint8_t* bytes,
                                       std::size_t length) {
    const ssize_t sent =
        sendto(m_socket, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&station.address), sizeof(station.address));
    // Other failures (an interface down, no route) say nothing about the station's pace.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        countDropped();
    }
}

void CMavlinkUdpEndpoint::sendToAll(const FRAME_BATCH& frames) {
    if (m_stations.empty()) {
        return;
    }
    frames.vectors(m_send_vectors);
    // The headers point into m_stations and m_send_vectors, so neither may change until the
    // sending loop ends. Three frames for two stations make six headers, all of the first
    // station's before the second's.
    m_send_headers.clear();
    for (STATION& station : m_stations) {
        for (iovec& frame : m_send_vectors) {
            mmsghdr header{};
            header.msg_hdr.msg_name = &station.address;
            header.msg_hdr.msg_namelen = sizeof(station.address);
            header.msg_hdr.msg_iov = &frame;
            header.msg_hdr.msg_iovlen = 1;
            m_send_headers.push_back(header);
        }
    }
    std::size_t done = 0;
    while (done < m_send_headers.size()) {
        // The kernel takes at most UIO_MAXIOV (1024) messages a call, so 2500 headers go out as
        // 1024, 1024 and 452.
        const unsigned count =
            static_cast<unsigned>(std::min<std::size_t>(m_send_headers.size() - done, UIO_MAXIOV));
        const int sent =
            sendmmsg(m_socket, &m_send_headers[done], count, MSG_DONTWAIT | MSG_NOSIGNAL);
        // sendmmsg() reports an error only when the first message of the call fails. If the fifth
        // of ten fails, it returns 4, and the next call starts at the failed one and shows its
        // errno.
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // The datagram that failed is skipped; only a full buffer says the station is behind.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            countDropped();
        }
        ++done;
    }
}

void CMavlinkUdpEndpoint::sendTo(STATION_ID station, const uint8_t* bytes, std::size_t length) {
    for (const STATION& known : m_stations) {
        if (known.id == station) {
            sendDatagram(known, bytes, length);
        }
    }
}

STATION_ID CMavlinkUdpEndpoint::accepted(const STATION_FRAME& received,
                                         EndpointClock::time_point now) {
    // Without signing, handle() has found the station already; an unsigned frame that passed
    // counts for the station it came from and keeps it no longer.
    if (!settings().require_signing || !received.proven) {
        return received.station;
    }
    // Registers a new signed sender or refreshes last_heard of a known one. When the list is full
    // the frame counts for no station, shown by id 0.
    const STATION* station = stationOf(received.from, now);
    return station != nullptr ? station->id : 0;
}

void CMavlinkUdpEndpoint::appendStations(std::vector<STATION_ID>& stations) const {
    for (const STATION& station : m_stations) {
        stations.push_back(station.id);
    }
}

void CMavlinkUdpEndpoint::forgetSilent(EndpointClock::time_point now,
                                       std::vector<STATION_ID>& gone) {
    // A client's only station is its configured address, which find() takes from the front of the
    // list, so it must never be erased.
    if (!isServer()) {
        return;
    }
    const auto silent = [&](const STATION& station) {
        if (now - station.last_heard < kStationSilence) {
            return false;
        }
        say("station " + addressText(station.address) + " forgotten, silent for " +
            std::to_string(std::chrono::seconds(kStationSilence).count()) + " s");
        // The id is noted before the entry is erased, so the caller can drop what it keeps for
        // that station.
        gone.push_back(station.id);
        return true;
    };
    m_stations.erase(std::remove_if(m_stations.begin(), m_stations.end(), silent),
                     m_stations.end());
}

}  // namespace kovra::fcb
