#pragma once

#include "endpoints/mavlink_router.h"
#include "signing/fcb_proxy_signing.h"

#include <ardupilotmega/mavlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kovra::fcb {

enum class ENDPOINT_TYPE { UDP_SERVER, UDP_CLIENT, TCP_SERVER };

// The rate assumed for an autopilot on UDP or TCP, whose link says none: that of a 921,600
// baud line, the fastest serial link commonly used.
constexpr uint32_t kNetworkLinkBytesPerSecond = 92160;

// One entry of "mavlink_endpoints".
struct ENDPOINT_SETTINGS {
    std::string name;
    ENDPOINT_TYPE type = ENDPOINT_TYPE::UDP_SERVER;
    std::string ip;
    uint16_t port = 0;
    bool require_signing = false;
    // What the autopilot's link carries at most; a TCP station's send buffer holds a time of it.
    uint32_t autopilot_bytes_per_second = kNetworkLinkBytesPerSecond;
};

// Frames from the autopilot gathered from one read of its link, sent to the stations together.
struct FRAME_BATCH {
    std::vector<uint8_t> bytes;
    // Where each frame ends in `bytes`.
    std::vector<std::size_t> ends;

    void add(const uint8_t* frame, std::size_t length) {
        bytes.insert(bytes.end(), frame, frame + length);
        ends.push_back(bytes.size());
    }
    std::size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    // One vector per frame, in `vectors`, for a gathered send.
    void vectors(std::vector<iovec>& vectors) const {
        vectors.clear();
        std::size_t begin = 0;
        for (const std::size_t end : ends) {
            vectors.push_back({const_cast<uint8_t*>(bytes.data()) + begin, end - begin});
            begin = end;
        }
    }
    void clear() {
        bytes.clear();
        ends.clear();
    }
};

using STATION_ID = CMavlinkRouter::STATION_ID;
using EndpointClock = std::chrono::steady_clock;

// A whole frame a station sent; `station` is 0 while its sender is not a station yet.
struct STATION_FRAME {
    STATION_ID station = 0;
    mavlink_message_t frame{};
    sockaddr_in from{};
    // Its sender is a station admitted already (by a signed frame, where signing is required).
    bool known = false;
    // The frame speaks for its sender (signed, or the endpoint takes unsigned frames): only such
    // a frame makes a station, keeps it heard and teaches a route.
    bool proven = false;
};

// A console and log line about an endpoint, written once the endpoints' lock is released.
struct ENDPOINT_LINE {
    std::string label;
    std::string text;
    bool warning = false;
};

// A local MAVLink endpoint and the ground stations it serves. Sending never waits: a frame a
// station cannot take at once is dropped and counted. Every member but admit() is used under
// CMavlinkEndpoints' lock; receiving, admitting, accepting and forgetting happen on its thread
// alone, so that station lists change only there.
class CMavlinkEndpoint {
public:
    // A station silent this long is taken for gone (a TCP station that also takes nothing).
    static constexpr auto kStationSilence = std::chrono::seconds(10);
    // Stations served at once by one endpoint; more are turned away until one has gone.
    static constexpr std::size_t kMaxStations = 32;

    static std::unique_ptr<CMavlinkEndpoint> make(const ENDPOINT_SETTINGS& settings,
                                                  std::unique_ptr<CProxySigningCheck> check);
    virtual ~CMavlinkEndpoint() = default;
    CMavlinkEndpoint(const CMavlinkEndpoint&) = delete;
    CMavlinkEndpoint& operator=(const CMavlinkEndpoint&) = delete;

    // Binds; false, with the reason in `error`, when the address cannot be used.
    virtual bool open(std::string& error) = 0;
    // The descriptors to wait on, appended to `fds`; their results come back to handle().
    virtual void pollSet(std::vector<pollfd>& fds) const = 0;
    // What the descriptors of pollSet() are ready for: frames received, stations gone.
    virtual void handle(const pollfd* fds, std::size_t count, EndpointClock::time_point now,
                        std::vector<STATION_FRAME>& frames, std::vector<STATION_ID>& gone) = 0;
    // Every frame of the batch, in order, to every station.
    virtual void sendToAll(const FRAME_BATCH& frames) = 0;
    virtual void sendTo(STATION_ID station, const uint8_t* bytes, std::size_t length) = 0;
    // A frame handle() gave was admitted: the station it counts for, which becomes one now if
    // its sender is not yet; 0 when there is no room for a new one.
    virtual STATION_ID accepted(const STATION_FRAME& received, EndpointClock::time_point now) = 0;
    virtual void appendStations(std::vector<STATION_ID>& stations) const = 0;
    // Stations taken for gone are closed and appended to `gone`.
    virtual void forgetSilent(EndpointClock::time_point now, std::vector<STATION_ID>& gone) = 0;

    const ENDPOINT_SETTINGS& settings() const { return m_settings; }
    // "Endpoint "<name>": ", the start of its console and log lines.
    const std::string& label() const { return m_label; }
    // Unsigned frames are refused when the endpoint requires signing, but for radio reports from
    // a known station; sets `received.proven`. May write a console line, so it is never called
    // under CMavlinkEndpoints' lock.
    bool admit(STATION_FRAME& received);
    // Moves the lines said since the last call to `lines`.
    void takeLines(std::vector<ENDPOINT_LINE>& lines);
    // Frames dropped because a station could not take them, since the start.
    uint64_t dropped() const { return m_dropped; }

protected:
    CMavlinkEndpoint(const ENDPOINT_SETTINGS& settings, std::unique_ptr<CProxySigningCheck> check);

    static STATION_ID newStationId();
    // `ip` is a dotted IPv4 address (the configuration is checked before).
    static sockaddr_in socketAddress(const std::string& ip, uint16_t port);
    // "address:port".
    static std::string addressText(const sockaddr_in& address);
    // A console and log line about the endpoint, kept until takeLines().
    void say(const std::string& text);
    void countDropped(uint64_t frames = 1) { m_dropped += frames; }

private:
    const ENDPOINT_SETTINGS m_settings;
    const std::string m_label;
    const std::unique_ptr<CProxySigningCheck> m_check;
    uint64_t m_dropped = 0;
    std::vector<ENDPOINT_LINE> m_lines;
};

}  // namespace kovra::fcb
