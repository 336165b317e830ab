#pragma once

#include "mavlink_endpoint.h"
#include "mavlink_tcp_station.h"

#include <memory>
#include <vector>

namespace kovra::fcb {

// "tcp-server": listens on its address and serves every station that connects, until it
// closes the connection or, silent, stops taking what is sent to it. Where signing is required,
// a station is sent nothing before its first admitted frame, and is closed when that does not
// come within kStationSilence.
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
    void sendToAll(const uint8_t* bytes, std::size_t length) override;
    void sendTo(STATION_ID station, const uint8_t* bytes, std::size_t length) override;
    STATION_ID accepted(const STATION_FRAME& received, EndpointClock::time_point now) override;
    void appendStations(std::vector<STATION_ID>& stations) const override;
    void forgetSilent(EndpointClock::time_point now, std::vector<STATION_ID>& gone) override;

private:
    void accept(EndpointClock::time_point now);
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
    std::vector<std::unique_ptr<CTcpStation>> m_stations;
    // The minute of station lines, its lines said and those left out.
    EndpointClock::time_point m_lines_since;
    int m_lines_said = 0;
    int m_lines_left_out = 0;
};

}  // namespace kovra::fcb
