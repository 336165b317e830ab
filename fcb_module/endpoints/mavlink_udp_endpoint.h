#pragma once

#include "endpoints/mavlink_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <vector>

namespace kovra::fcb {

// "udp-server": bound to its address, it serves every station that sends to it, until the
// station falls silent. "udp-client": sends to its address (a broadcast address too) from a
// port of its own, and takes what comes back to that port as its one station's. A server that
// requires signing takes a sender for a station only at its first signed frame, and only signed
// frames keep it heard, so that unsigned datagrams cannot take the room of the operator's
// station nor keep a station that has gone.
class CMavlinkUdpEndpoint : public CMavlinkEndpoint {
public:
    CMavlinkUdpEndpoint(const ENDPOINT_SETTINGS& settings,
                        std::unique_ptr<CProxySigningCheck> check);
    ~CMavlinkUdpEndpoint() override;

    bool open(std::string& error) override;
    void pollSet(std::vector<pollfd>& fds) const override;
    void handle(const pollfd* fds, std::size_t count, EndpointClock::time_point now,
                std::vector<STATION_FRAME>& frames, std::vector<STATION_ID>& gone) override;
    void sendToAll(const FRAME_BATCH& frames) override;
    void sendTo(STATION_ID station, const uint8_t* bytes, std::size_t length) override;
    STATION_ID accepted(const STATION_FRAME& received, EndpointClock::time_point now) override;
    void appendStations(std::vector<STATION_ID>& stations) const override;
    void forgetSilent(EndpointClock::time_point now, std::vector<STATION_ID>& gone) override;

private:
    struct STATION {
        STATION_ID id;
        sockaddr_in address;
        EndpointClock::time_point last_heard;
    };

    bool isServer() const { return settings().type == ENDPOINT_TYPE::UDP_SERVER; }
    STATION* find(const sockaddr_in& from);
    // The station a datagram from `from` belongs to, heard now; null when there is no room for
    // a new one.
    STATION* stationOf(const sockaddr_in& from, EndpointClock::time_point now);
    void sendDatagram(const STATION& station, const uint8_t* bytes, std::size_t length);

    int m_socket = -1;
    std::vector<STATION> m_stations;
    // sendToAll's, kept for their room: the frames, and a datagram per frame and station.
    std::vector<iovec> m_send_vectors;
    std::vector<mmsghdr> m_send_headers;
    bool m_full_reported = false;
};

}  // namespace kovra::fcb
