#pragma once

#include "endpoints/mavlink_endpoint.h"
#include "endpoints/mavlink_tcp_station.h"
#include "report_throttle.h"

#include <netinet/in.h>
#include <sys/uio.h>

#include <map>
#include <memory>
#include <vector>

namespace kovra::fcb {

// "tcp-server": listens on its address and serves every station that connects, until it
// closes the connection or, silent, stops taking what is sent to it. Where signing is required,
// a connection is sent nothing before its first signed frame and is closed when that does not
// come within kStationSilence; connections still waiting for it have a small quota of their own,
// per address and in all, so that a flood of them never keeps out a station that signs at once.
class CMavlinkTcpEndpoint : public CMavlinkEndpoint {
public:
    CMavlinkTcpEndpoint(const ENDPOINT_SETTINGS& settings,
                        std::unique_ptr<CProxySigningCheck> check);
    ~CMavlinkTcpEndpoint() override;

    bool open(std::string& error) override;
    // The listening socket first, then one per station, in the order of m_stations.
    void pollSet(std::vector<pollfd>& fds) const override;
    void handle(const pollfd* fds, std::size_t count, EndpointClock::time_point now,
                std::vector<STATION_FRAME>& frames, std::vector<STATION_ID>& gone) override;
    void sendToAll(const FRAME_BATCH& frames) override;
    void sendTo(STATION_ID station, const uint8_t* bytes, std::size_t length) override;
    STATION_ID accepted(const STATION_FRAME& received, EndpointClock::time_point now) override;
    void appendStations(std::vector<STATION_ID>& stations) const override;
    void forgetSilent(EndpointClock::time_point now, std::vector<STATION_ID>& gone) override;

    // Connections waiting for their first signed frame, from one address and in all.
    static constexpr std::size_t kWaitingPerAddress = 4;
    static constexpr std::size_t kWaitingInAll = 16;

private:
    void accept(EndpointClock::time_point now);
    // Closes the oldest waiting connection of the address that must give way to one from
    // `peer`: its own when it has its quota, else the one that waits most, when all wait.
    void makeRoomToWait(const sockaddr_in& peer);
    std::size_t admittedCount() const;
    // Said once while every place stays taken, beside the limit on station lines: it tells why
    // a station gets nothing, and a flood of them says no more.
    void turnAway(const sockaddr_in& peer);
    // A connection closed before its first signed frame: counted, said in one line a minute.
    void countUnsigned(const sockaddr_in& peer);
    void reportUnsigned(EndpointClock::time_point now);
    void send(CTcpStation& station, const uint8_t* bytes, std::size_t length,
              EndpointClock::time_point now);
    // A line about a station coming or going: stations that connect and close in a loop must not
    // flood the console and the log.
    void sayStation(const std::string& text, EndpointClock::time_point now);
    // Closes the stations for which `ended` holds, each with a line that says `why`.
    template <typename Ended>
    void closeStations(Ended ended, const char* why, EndpointClock::time_point now,
                       std::vector<STATION_ID>& gone);

    int m_listener = -1;
    // Each station's, sized by the autopilot link's rate.
    const int m_send_buffer;
    std::vector<std::unique_ptr<CTcpStation>> m_stations;
    // sendToAll's frames, kept for their room.
    std::vector<iovec> m_send_vectors;
    // The minute of station lines, its lines said and those left out.
    EndpointClock::time_point m_lines_since;
    int m_lines_said = 0;
    int m_lines_left_out = 0;
    bool m_full_reported = false;
    // Connections closed before a signed frame since the last line about them, by address.
    std::map<in_addr_t, uint64_t> m_unsigned_closed;
    CReportThrottle m_unsigned_report;
};

}  // namespace kovra::fcb
