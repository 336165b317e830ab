#pragma once

#include "endpoints/mavlink_endpoint.h"
#include "endpoints/mavlink_router.h"
#include "helpers.h"
#include "report_throttle.h"
#include "signing/fcb_proxy_signing.h"

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::fcb {

// The local ground stations beside the cloud ("mavlink_endpoints"): every frame from the
// autopilot goes to every station byte for byte, and every frame from a station goes to the
// autopilot byte for byte and to the other stations it is addressed to. Nothing of theirs goes
// to the cloud; a SETUP_SIGNING goes nowhere. Sending never waits, so a station cannot hold up
// the autopilot link.
//
// m_lock guards the endpoints (their stations and sockets) and m_router. The endpoints' thread
// receives, accepts and forgets stations; the autopilot's reading thread only sends. Neither
// holds m_lock while sending to the autopilot or writing a console or log line.
class CMavlinkEndpoints {
public:
    using CHECK_FACTORY = std::function<std::unique_ptr<CProxySigningCheck>()>;
    using AUTOPILOT_SENDER = std::function<void(const mavlink_message_t&)>;

    static CMavlinkEndpoints& getInstance();
    CMavlinkEndpoints() = default;  // also for tests' private instances
    ~CMavlinkEndpoints();
    CMavlinkEndpoints(const CMavlinkEndpoints&) = delete;
    CMavlinkEndpoints& operator=(const CMavlinkEndpoints&) = delete;

    // The "mavlink_endpoints" list (none when the key is absent); false, with what is wrong and
    // in which entry in `error`. Signing can be required only with a key (`signing_key_held`).
    static bool readSettings(const Json& configuration, bool signing_key_held,
                             std::vector<ENDPOINT_SETTINGS>& endpoints, std::string& error);

    // Opens every endpoint and starts the thread; an endpoint that cannot bind says so and the
    // others run. `check` makes the signing check of an endpoint that requires signing.
    void start(const std::vector<ENDPOINT_SETTINGS>& endpoints, const CHECK_FACTORY& check,
               AUTOPILOT_SENDER to_autopilot);
    void stop();

    // Frames taken at once before they go out without waiting for sendFromAutopilot().
    static constexpr std::size_t kBatchFrames = 64;

    // The autopilot's reading thread: a frame (as mavlink_msg_to_send_buffer writes it) for
    // every station, sent with the others of its read.
    void fromAutopilot(const uint8_t* frame, std::size_t length);
    // The autopilot's reading thread, once a read's frames are in: they go to the stations,
    // one system call per UDP endpoint and per TCP station.
    void sendFromAutopilot();

private:
    void run();
    void step();
    // A station's frame to the other stations it is addressed to.
    void route(const STATION_FRAME& received);
    void forget(const std::vector<STATION_ID>& gone);
    void reportDrops(EndpointClock::time_point now, std::vector<ENDPOINT_LINE>& lines);

    std::mutex m_lock;
    std::vector<std::unique_ptr<CMavlinkEndpoint>> m_endpoints;
    CMavlinkRouter m_router;
    AUTOPILOT_SENDER m_to_autopilot;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    // The autopilot's reading thread only.
    FRAME_BATCH m_from_autopilot;

    // The endpoints' thread only: the last drop line of each endpoint, and the last look for
    // stations that have gone.
    struct DROP_REPORT {
        uint64_t dropped = 0;
        CReportThrottle lines;
    };
    std::vector<DROP_REPORT> m_drop_reports;
    EndpointClock::time_point m_last_forget;
};

}  // namespace kovra::fcb
