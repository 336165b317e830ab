/*
 * Serves ground stations over TCP from one listening socket. pollSet() lists the sockets to poll,
 * and handle() takes the results: it flushes, reads, closes ended stations and then accepts new
 * connections. accepted() admits a waiting connection once a frame of its is proven, and
 * forgetSilent() closes those that stay silent or never get that far. Frames go only to admitted
 * stations; without required signing, admission comes at connection. handle() matches results to
 * stations by position, so nothing may be erased from m_stations between pollSet() and handle().
 */
#include "endpoints/mavlink_tcp_endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace kovra::fcb {

namespace {

constexpr int kBacklog = 8;
constexpr int kStationLinesPerMinute = 20;

}  // namespace

CMavlinkTcpEndpoint::CMavlinkTcpEndpoint(const ENDPOINT_SETTINGS& settings,
                                         std::unique_ptr<CProxySigningCheck> check)
    : CMavlinkEndpoint(settings, std::move(check)),
      m_send_buffer(CTcpStation::sendBufferFor(settings.autopilot_bytes_per_second)) {}

CMavlinkTcpEndpoint::~CMavlinkTcpEndpoint() {
    m_stations.clear();
    if (m_listener >= 0) {
        close(m_listener);
    }
}

bool CMavlinkTcpEndpoint::open(std::string& error) {
    const sockaddr_in address = socketAddress(settings().ip, settings().port);
    // The listener must not block, because accept() calls accept4() until it fails and would
    // otherwise hang there once the queue is empty.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // A restart binds again at once, while connections of the last run linger.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, kBacklog) != 0) {
        // errno is read before close(), which may change it.
        error = std::strerror(errno);
        close(fd);
        return false;
    }
    m_listener = fd;
    return true;
}

void CMavlinkTcpEndpoint::pollSet(std::vector<pollfd>& fds) const {
    fds.push_back({m_listener, POLLIN, 0});
    for (const auto& station : m_stations) {
        // POLLOUT is asked for only while bytes are left over: a socket with room in its buffer is
        // writable all the time, and poll() would return at once, over and over.
        const short events = station->hasPending() ? POLLIN | POLLOUT : POLLIN;
        fds.push_back({station->socket(), events, 0});
    }
}

void CMavlinkTcpEndpoint::accept(EndpointClock::time_point now) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof(peer);
        const int fd = accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (settings().require_signing) {
            // No place is asked for yet, since kMaxStations limits admitted stations; accepted()
            // checks it when a proven frame arrives. The station's own accept() is not called
            // here, so nothing is sent to it until then.
            makeRoomToWait(peer);
            m_stations.push_back(
                std::make_unique<CTcpStation>(fd, newStationId(), peer, now, m_send_buffer));
            continue;
        }
        if (m_stations.size() >= kMaxStations) {
            turnAway(peer);
            close(fd);
            continue;
        }
        // A place was free, so the next time all are taken deserves a line again.
        m_full_reported = false;
        m_stations.push_back(
            std::make_unique<CTcpStation>(fd, newStationId(), peer, now, m_send_buffer));
        m_stations.back()->accept();
        sayStation("station " + addressText(peer) + " connected", now);
    }
}

void CMavlinkTcpEndpoint::turnAway(const sockaddr_in& peer) {
    if (m_full_reported) {
        return;
    }
    m_full_reported = true;
    say("station " + addressText(peer) + " turned away, " + std::to_string(kMaxStations) +
        " stations are served already");
}

void CMavlinkTcpEndpoint::makeRoomToWait(const sockaddr_in& peer) {
    std::map<in_addr_t, std::size_t> waiting;
    std::size_t all = 0;
    for (const auto& station : m_stations) {
        if (!station->accepted()) {
            ++waiting[station->peer().sin_addr.s_addr];
            ++all;
        }
    }
    // Runs before the newcomer is added, which keeps the waiting ones within 4 per address and 16
    // in all. If the newcomer's address has 4 waiting, its own oldest goes. If it has fewer but
    // four other addresses have 4 each, all 16 places are taken, and the first of those equals in
    // the map's order loses its oldest.
    in_addr_t giving_way = peer.sin_addr.s_addr;
    if (waiting[giving_way] < kWaitingPerAddress) {
        if (all < kWaitingInAll) {
            return;
        }
        giving_way =
            std::max_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
            })->first;
    }
    // m_stations is in the order of connection: the first found is the oldest.
    const auto oldest = std::find_if(m_stations.begin(), m_stations.end(), [&](const auto& s) {
        return !s->accepted() && s->peer().sin_addr.s_addr == giving_way;
    });
    if (oldest != m_stations.end()) {
        countUnsigned((*oldest)->peer());
        m_stations.erase(oldest);
    }
}

std::size_t CMavlinkTcpEndpoint::admittedCount() const {
    // m_stations also holds connections still waiting for a signed frame, so its size would count
    // too many.
    return static_cast<std::size_t>(
        std::count_if(m_stations.begin(), m_stations.end(),
                      [](const auto& station) { return station->accepted(); }));
}

void CMavlinkTcpEndpoint::countUnsigned(const sockaddr_in& peer) {
    ++m_unsigned_closed[peer.sin_addr.s_addr];
}

void CMavlinkTcpEndpoint::reportUnsigned(EndpointClock::time_point now) {
    // The throttle is asked only when there is something to say. Counts it holds back stay in the
    // map and go into a later line.
    if (m_unsigned_closed.empty() || !m_unsigned_report.allow(now)) {
        return;
    }
    uint64_t all = 0;
    for (const auto& [address, count] : m_unsigned_closed) {
        all += count;
    }
    const auto most =
        std::max_element(m_unsigned_closed.begin(), m_unsigned_closed.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    sockaddr_in from{};
    from.sin_addr.s_addr = most->first;
    const std::string address = addressText(from);
    say(std::to_string(all) + " connections closed without a signed frame (" +
        std::to_string(most->second) + " from " + address.substr(0, address.rfind(':')) + ")");
    m_unsigned_closed.clear();
}

void CMavlinkTcpEndpoint::sayStation(const std::string& text, EndpointClock::time_point now) {
    // A minute begins with its first line and is closed only when a later line comes. Of 25 lines
    // within a minute, 20 are said and 5 counted; the first line after that minute is preceded by
    // one that tells of the 5, and counting starts again.
    if (m_lines_said == 0 || now - m_lines_since >= std::chrono::minutes(1)) {
        if (m_lines_left_out > 0) {
            say(std::to_string(m_lines_left_out) + " lines of stations coming and going left out");
        }
        m_lines_since = now;
        m_lines_said = 0;
        m_lines_left_out = 0;
    }
    if (m_lines_said < kStationLinesPerMinute) {
        ++m_lines_said;
        say(text);
    } else {
        ++m_lines_left_out;
    }
}

template <typename Ended>
void CMavlinkTcpEndpoint::closeStations(Ended ended, const char* why, EndpointClock::time_point now,
                                        std::vector<STATION_ID>& gone) {
    // remove_if() asks this once for each station, so each closed one is reported and added to
    // `gone` once. That happens while the station still exists; the erase below destroys it, which
    // closes its socket.
    const auto closing = [&](const std::unique_ptr<CTcpStation>& station) {
        if (!ended(*station)) {
            return false;
        }
        // A flood of connections that never sign would hide every other line.
        if (station->accepted()) {
            sayStation("station " + addressText(station->peer()) + " " + why, now);
        } else {
            countUnsigned(station->peer());
        }
        gone.push_back(station->id());
        return true;
    };
    m_stations.erase(std::remove_if(m_stations.begin(), m_stations.end(), closing),
                     m_stations.end());
}

void CMavlinkTcpEndpoint::handle(const pollfd* fds, std::size_t count,
                                 EndpointClock::time_point now, std::vector<STATION_FRAME>& frames,
                                 std::vector<STATION_ID>& gone) {
    std::vector<mavlink_message_t> received;
    // pollSet() gave the listener and then the stations, which only this thread changes.
    for (std::size_t i = 1; i < count && i <= m_stations.size(); ++i) {
        CTcpStation& station = *m_stations[i - 1];
        const short ready = fds[i].revents;
        if (ready & POLLOUT) {
            station.flush(now);
        }
        // A hang-up or an error is read too: recv() delivers what is left and then the end or the
        // error, which marks the station as ended.
        if (ready & (POLLIN | POLLHUP | POLLERR)) {
            received.clear();
            station.receive(received, now);
            for (const mavlink_message_t& frame : received) {
                frames.push_back({station.id(), frame, station.peer(), station.accepted(), false});
            }
        }
    }
    // Closing waits for the end of the loop, as an erase inside it would shift the stations
    // against fds. Connections are accepted last, when the places just freed can be used and
    // positions no longer matter.
    closeStations([](const CTcpStation& station) { return station.ended(); }, "disconnected", now,
                  gone);
    if (count > 0 && (fds[0].revents & POLLIN)) {
        accept(now);
    }
}

void CMavlinkTcpEndpoint::send(CTcpStation& station, const uint8_t* bytes, std::size_t length,
                               EndpointClock::time_point now) {
    // A connection not yet admitted is skipped without counting a drop.
    if (station.accepted() && !station.send(bytes, length, now)) {
        countDropped();
    }
}

void CMavlinkTcpEndpoint::sendToAll(const FRAME_BATCH& frames) {
    if (m_stations.empty()) {
        return;
    }
    frames.vectors(m_send_vectors);
    const EndpointClock::time_point now = EndpointClock::now();
    for (const auto& station : m_stations) {
        if (station->accepted()) {
            // The station returns how many frames of the batch it left out, so a batch taken in
            // part counts only those.
            countDropped(station->send(m_send_vectors.data(), m_send_vectors.size(), now));
        }
    }
}

void CMavlinkTcpEndpoint::sendTo(STATION_ID station, const uint8_t* bytes, std::size_t length) {
    for (const auto& known : m_stations) {
        if (known->id() == station) {
            send(*known, bytes, length, EndpointClock::now());
        }
    }
}

STATION_ID CMavlinkTcpEndpoint::accepted(const STATION_FRAME& received,
                                         EndpointClock::time_point now) {
    const auto found = std::find_if(m_stations.begin(), m_stations.end(),
                                    [&](const auto& s) { return s->id() == received.station; });
    // A station that closed right after its frame is gone already; its frame still counts. An
    // unsigned radio report passed only from a station admitted already.
    if (found == m_stations.end() || !received.proven || (*found)->accepted()) {
        return received.station;
    }
    // The station being admitted is not in this count yet. With every place taken it is erased,
    // which closes its socket, and 0 is returned instead of its id.
    if (admittedCount() >= kMaxStations) {
        turnAway((*found)->peer());
        m_stations.erase(found);
        return 0;
    }
    m_full_reported = false;
    (*found)->accept();
    sayStation("station " + addressText((*found)->peer()) + " admitted, its frames are signed",
               now);
    return received.station;
}

void CMavlinkTcpEndpoint::appendStations(std::vector<STATION_ID>& stations) const {
    for (const auto& station : m_stations) {
        // Waiting connections are left out, so a choice made from this list cannot fall on them.
        // The ids are added to what the list already holds.
        if (station->accepted()) {
            stations.push_back(station->id());
        }
    }
}

void CMavlinkTcpEndpoint::forgetSilent(EndpointClock::time_point now,
                                       std::vector<STATION_ID>& gone) {
    static const std::string why = "closed, silent and not reading for " +
                                   std::to_string(std::chrono::seconds(kStationSilence).count()) +
                                   " s";
    closeStations(
        [now](const CTcpStation& station) {
            return station.ended() || station.silent(now, kStationSilence);
        },
        why.c_str(), now, gone);
    // silent() needs a send that was blocked, and a waiting connection is sent nothing, so the
    // pass above cannot catch it for silence; its age decides here. The text is empty because such
    // a connection is only counted, not named in a line.
    closeStations(
        [now](const CTcpStation& station) {
            return !station.accepted() && now - station.connected() >= kStationSilence;
        },
        "", now, gone);
    reportUnsigned(now);
}

}  // namespace kovra::fcb
