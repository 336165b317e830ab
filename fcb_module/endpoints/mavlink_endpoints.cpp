/*
 * Carries MAVLink frames between the autopilot and the ground stations of the configured
 * endpoints. readSettings() checks the configuration, start() opens the endpoints and begins one
 * thread, and stop() ends it. Autopilot frames arrive on the caller's thread, where
 * fromAutopilot() gathers them and sendFromAutopilot() hands the batch to each endpoint. Station
 * frames are received, admitted, routed and passed to the autopilot by step() on the endpoints'
 * own thread. The two directions share m_lock, which step() releases before signing checks,
 * console lines and writes to the autopilot.
 */
#include "endpoints/mavlink_endpoints.h"

#include "colors.h"
#include "logging.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <stdexcept>

namespace kovra::fcb {

namespace {

constexpr const char* kEndpointsKey = "mavlink_endpoints";
constexpr const char* kAnyEntry = "{\"name\", \"type\", \"ip\", \"port\"}";
// Bounds the wait in poll(), so that even without traffic run() soon sees that m_running has
// changed.
constexpr int kPollMs = 100;
constexpr auto kForgetInterval = std::chrono::seconds(1);
constexpr auto kErrorPause = std::chrono::milliseconds(100);

// These names serve both the configuration and the console: readType() compares against them. A
// new type needs a case here and a place in the list there.
const char* typeName(ENDPOINT_TYPE type) {
    switch (type) {
        case ENDPOINT_TYPE::UDP_SERVER:
            return "udp-server";
        case ENDPOINT_TYPE::UDP_CLIENT:
            return "udp-client";
        case ENDPOINT_TYPE::TCP_SERVER:
            return "tcp-server";
    }
    return "";
}

bool readType(const Json& entry, ENDPOINT_TYPE& type) {
    if (!validateField(entry, "type", Json::value_t::string)) {
        return false;
    }
    const std::string text = entry["type"].get<std::string>();
    for (ENDPOINT_TYPE known :
         {ENDPOINT_TYPE::UDP_SERVER, ENDPOINT_TYPE::UDP_CLIENT, ENDPOINT_TYPE::TCP_SERVER}) {
        if (text == typeName(known)) {
            type = known;
            return true;
        }
    }
    return false;
}

// What is wrong with one entry, or "" when it is good.
std::string readEntry(const Json& entry, bool signing_key_held, ENDPOINT_SETTINGS& settings) {
    // A misspelt "require_signing" must not leave an endpoint open unnoticed.
    for (const auto& [key, value] : entry.items()) {
        if (key != "name" && key != "type" && key != "ip" && key != "port" &&
            key != "require_signing") {
            return "has the unknown key \"" + key + "\"";
        }
    }
    if (!readType(entry, settings.type)) {
        return "\"type\" must be \"udp-server\", \"udp-client\" or \"tcp-server\"";
    }
    in_addr address{};
    if (!validateField(entry, "ip", Json::value_t::string) ||
        inet_pton(AF_INET, entry["ip"].get<std::string>().c_str(), &address) != 1) {
        return "\"ip\" must be an IPv4 address such as \"192.168.1.10\"";
    }
    settings.ip = entry["ip"].get<std::string>();
    // The range is checked on 64 bits before the cast, as 65537 narrowed to uint16_t would become
    // 1. is_number_unsigned() turns away negative and fractional numbers.
    if (!entry.contains("port") || !entry["port"].is_number_unsigned() ||
        entry["port"].get<uint64_t>() < 1 || entry["port"].get<uint64_t>() > 65535) {
        return "\"port\" must be a number from 1 to 65535";
    }
    settings.port = static_cast<uint16_t>(entry["port"].get<uint64_t>());
    if (entry.contains("require_signing")) {
        if (!entry["require_signing"].is_boolean()) {
            return "\"require_signing\" must be true or false";
        }
        settings.require_signing = entry["require_signing"].get<bool>();
    }
    if (settings.require_signing && !signing_key_held) {
        // Without the key a signed frame could not be checked, only seen to carry a signature.
        return "\"require_signing\" needs \"mavlink_signing\", whose key checks the frames";
    }
    return "";
}

// What the autopilot's link carries at most: a serial line's baud rate over the ten bits a byte
// takes on the wire (start, eight data bits, stop); a network link says no rate.
uint32_t autopilotBytesPerSecond(const Json& configuration) {
    const auto uri = configuration.find("fcb_connection_uri");
    if (uri == configuration.end() || !uri->is_object() || uri->value("type", "") != "serial") {
        return kNetworkLinkBytesPerSecond;
    }
    const auto baud = uri->find("baudrate");
    if (baud == uri->end() || !baud->is_number_unsigned() || baud->get<uint64_t>() > UINT32_MAX) {
        return kNetworkLinkBytesPerSecond;
    }
    // 115200 baud gives 11520 bytes a second. The check against UINT32_MAX above keeps the cast
    // from wrapping.
    return static_cast<uint32_t>(baud->get<uint64_t>() / 10);
}

void writeLines(const std::vector<ENDPOINT_LINE>& lines) {
    for (const ENDPOINT_LINE& line : lines) {
        if (line.warning) {
            std::cout << COLOR_YELLOW << line.label << line.text << COLOR_RESET << std::endl;
            LOG_WARNING << line.label << line.text;
        } else {
            std::cout << COLOR_BOLD_BLUE << line.label << COLOR_RESET << COLOR_YELLOW << line.text
                      << COLOR_RESET << std::endl;
            LOG_INFO << line.label << line.text;
        }
    }
}

}  // namespace

CMavlinkEndpoints& CMavlinkEndpoints::getInstance() {
    // Never freed: the autopilot's reading thread may still send while the process exits.
    static CMavlinkEndpoints* const instance = new CMavlinkEndpoints();
    return *instance;
}

CMavlinkEndpoints::~CMavlinkEndpoints() {
    // Destroying a std::thread that is still joinable would end the process.
    stop();
}

bool CMavlinkEndpoints::readSettings(const Json& configuration, bool signing_key_held,
                                     std::vector<ENDPOINT_SETTINGS>& endpoints,
                                     std::string& error) {
    // A configuration without the key is good and gives no endpoints. After a failure the list
    // still holds the entries read before the bad one, so callers must go by the result.
    endpoints.clear();
    if (!configuration.is_object() || !configuration.contains(kEndpointsKey)) {
        return true;
    }
    const Json& list = configuration[kEndpointsKey];
    if (!list.is_array()) {
        error = std::string("must be a list of endpoints, each ") + kAnyEntry;
        return false;
    }
    std::set<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& entry = list[i];
        const std::string number = "entry " + std::to_string(i + 1);
        if (!entry.is_object()) {
            error = number + " must be an object " + kAnyEntry;
            return false;
        }
        if (!validateField(entry, "name", Json::value_t::string) ||
            entry["name"].get<std::string>().empty()) {
            error = number + " needs \"name\", a text that names it in the log";
            return false;
        }
        ENDPOINT_SETTINGS settings;
        settings.name = entry["name"].get<std::string>();
        settings.autopilot_bytes_per_second = autopilotBytesPerSecond(configuration);
        const std::string entry_name = number + " (\"" + settings.name + "\")";
        // insert() gives false for a name already in the set. Names must differ, as they are what
        // tells the endpoints' log lines apart.
        if (!names.insert(settings.name).second) {
            error = entry_name + ": the name is given to another entry too";
            return false;
        }
        const std::string problem = readEntry(entry, signing_key_held, settings);
        if (!problem.empty()) {
            error = entry_name + ": " + problem;
            return false;
        }
        endpoints.push_back(settings);
    }
    return true;
}

// Not to be called while the thread runs: assigning to a joinable std::thread ends the process,
// and step() reads m_endpoints partly without the lock.
void CMavlinkEndpoints::start(const std::vector<ENDPOINT_SETTINGS>& endpoints,
                              const CHECK_FACTORY& check, AUTOPILOT_SENDER to_autopilot) {
    std::vector<std::unique_ptr<CMavlinkEndpoint>> opened;
    for (const ENDPOINT_SETTINGS& settings : endpoints) {
        auto endpoint =
            CMavlinkEndpoint::make(settings, settings.require_signing ? check() : nullptr);
        const std::string where = std::string(typeName(settings.type)) + " " + settings.ip + ":" +
                                  std::to_string(settings.port);
        std::string error;
        if (!endpoint->open(error)) {
            std::cout << COLOR_BOLD_RED << endpoint->label() << "cannot use " << where << ": "
                      << error << COLOR_RESET << std::endl;
            LOG_ERROR << endpoint->label() << "cannot use " << where << ": " << error;
            // An address that cannot be used costs only its own endpoint; the others still start.
            continue;
        }
        std::cout << COLOR_BOLD_BLUE << endpoint->label() << COLOR_RESET << COLOR_YELLOW << where
                  << (settings.require_signing ? ", frames must be signed with the signing key"
                                               : ", unsigned frames taken")
                  << COLOR_RESET << std::endl;
        LOG_INFO << endpoint->label() << where
                 << (settings.require_signing ? ", signed frames only" : ", unsigned frames taken");
        opened.push_back(std::move(endpoint));
    }
    if (opened.empty()) {
        // With nothing to serve there is no thread, and m_running stays false, so fromAutopilot()
        // drops its frames at once.
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_endpoints = std::move(opened);
        // One report per endpoint at the same index, as reportDrops() expects.
        m_drop_reports.assign(m_endpoints.size(), DROP_REPORT{});
        m_to_autopilot = std::move(to_autopilot);
    }
    m_last_forget = EndpointClock::now();
    // Set before the thread begins, since run() returns as soon as it finds this false.
    m_running = true;
    m_thread = std::thread(&CMavlinkEndpoints::run, this);
}

void CMavlinkEndpoints::stop() {
    m_running = false;
    if (m_thread.joinable()) {
        // Joined without m_lock, which step() takes: holding it here could leave both threads
        // waiting for ever. Only after the join may the endpoints go, as step() also uses them
        // outside the lock. Without a started thread this part is skipped.
        m_thread.join();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_endpoints.clear();
}

// Copies the frame into the batch; a full batch is sent first to make room. The caller ends each
// read with sendFromAutopilot(), or the last frames would wait for later ones. The batch itself
// has no lock, so both methods belong to one thread.
void CMavlinkEndpoints::fromAutopilot(const uint8_t* frame, std::size_t length) {
    if (!m_running) {
        return;
    }
    if (m_from_autopilot.size() == kBatchFrames) {
        sendFromAutopilot();
    }
    m_from_autopilot.add(frame, length);
}

void CMavlinkEndpoints::sendFromAutopilot() {
    if (m_from_autopilot.empty()) {
        return;
    }
    if (m_running) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& endpoint : m_endpoints) {
            endpoint->sendToAll(m_from_autopilot);
        }
    }
    // Cleared even when nothing was sent, so frames gathered before a stop do not go out after a
    // later start.
    m_from_autopilot.clear();
}

void CMavlinkEndpoints::run() {
    while (m_running) {
        // An exception that left the thread's function would end the process. The pause keeps a
        // lasting fault, such as a failing poll(), from spinning and flooding the log.
        try {
            step();
        } catch (const std::exception& e) {
            LOG_ERROR << "mavlink endpoints: " << e.what();
            std::this_thread::sleep_for(kErrorPause);
        } catch (...) {
            LOG_ERROR << "mavlink endpoints: unknown exception";
            std::this_thread::sleep_for(kErrorPause);
        }
    }
}

void CMavlinkEndpoints::step() {
    std::vector<pollfd> fds;
    // Where each endpoint's descriptors begin in `fds`, and where the last ones end.
    std::vector<std::size_t> first;
    {
        // Only the descriptors are gathered under the lock; poll() waits without it, so autopilot
        // frames can be sent meanwhile.
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& endpoint : m_endpoints) {
            first.push_back(fds.size());
            endpoint->pollSet(fds);
        }
    }
    // Closes the last range, so each endpoint i owns first[i] up to first[i + 1]. Two endpoints
    // with 1 and 3 descriptors give 0, 1, 4, and the second is handed 3 starting at fds[1].
    first.push_back(fds.size());
    // A timeout or an interrupting signal is no fault: the round goes on, so silent stations are
    // noticed without traffic too.
    if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    const EndpointClock::time_point now = EndpointClock::now();
    std::vector<std::vector<STATION_FRAME>> received(m_endpoints.size());
    std::vector<STATION_ID> gone;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
            m_endpoints[i]->handle(&fds[first[i]], first[i + 1] - first[i], now, received[i], gone);
        }
    }
    // The signing check may write a line: never under m_lock, which the autopilot's reading
    // thread waits for. m_endpoints itself changes only while this thread is not running.
    for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
        std::vector<STATION_FRAME>& frames = received[i];
        // Admitted frames move forward over refused ones, keeping their order: if the second of
        // three is refused, the third lands in slot 1 and the list shrinks to 2.
        std::size_t kept = 0;
        for (STATION_FRAME& one : frames) {
            // Re-keying the autopilot would cut this module's own signed link to it.
            if (one.frame.msgid != MAVLINK_MSG_ID_SETUP_SIGNING && m_endpoints[i]->admit(one)) {
                frames[kept++] = one;
            }
        }
        frames.resize(kept);
    }
    std::vector<mavlink_message_t> to_autopilot;
    std::vector<ENDPOINT_LINE> lines;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
            for (STATION_FRAME& one : received[i]) {
                // A new sender becomes a station here, after its frame was admitted. With no room
                // for it the id is 0, and the frame reaches neither the stations nor the
                // autopilot.
                one.station = m_endpoints[i]->accepted(one, now);
                if (one.station == 0) {
                    continue;
                }
                // An unsigned frame could claim any sender's ids and draw its traffic.
                if (one.proven) {
                    m_router.learn(one.station, one.frame);
                }
                route(one);
                to_autopilot.push_back(one.frame);
            }
        }
        // The silence test runs at most once a second, so a station may outstay kStationSilence by
        // about that long.
        if (now - m_last_forget >= kForgetInterval) {
            m_last_forget = now;
            for (const auto& endpoint : m_endpoints) {
                endpoint->forgetSilent(now, gone);
            }
        }
        // Comes after the learning above, so a station that sent a frame and went in the same
        // round leaves no route behind. The list holds those closed by handle() and those found
        // silent.
        forget(gone);
        reportDrops(now, lines);
        for (const auto& endpoint : m_endpoints) {
            endpoint->takeLines(lines);
        }
    }
    // Written after the lock is released, as a slow console would otherwise hold up the
    // autopilot's reading thread.
    writeLines(lines);
    // The autopilot's port may wait (a serial line drains each frame): never under m_lock.
    for (const mavlink_message_t& frame : to_autopilot) {
        m_to_autopilot(frame);
    }
}

// Sends one station's frame to the stations the router picks from those of all endpoints. The
// caller holds m_lock, which the station lists and the router need.
void CMavlinkEndpoints::route(const STATION_FRAME& received) {
    std::vector<STATION_ID> stations;
    for (const auto& endpoint : m_endpoints) {
        endpoint->appendStations(stations);
    }
    const std::vector<STATION_ID> targets =
        m_router.destinations(received.station, received.frame, stations);
    if (targets.empty()) {
        return;
    }
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
    // Serialized once, and only when somebody is to get it; the same bytes go to each target.
    const uint16_t length = mavlink_msg_to_send_buffer(bytes, &received.frame);
    for (const auto& endpoint : m_endpoints) {
        for (STATION_ID target : targets) {
            // A target does not say which endpoint serves it, so each endpoint is asked; sendTo()
            // must pass over an id that is not its own.
            endpoint->sendTo(target, bytes, length);
        }
    }
}

void CMavlinkEndpoints::forget(const std::vector<STATION_ID>& gone) {
    for (STATION_ID station : gone) {
        m_router.forget(station);
    }
}

// Runs under m_lock and only adds lines, which step() writes later.
void CMavlinkEndpoints::reportDrops(EndpointClock::time_point now,
                                    std::vector<ENDPOINT_LINE>& lines) {
    for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
        DROP_REPORT& report = m_drop_reports[i];
        const uint64_t dropped = m_endpoints[i]->dropped();
        // The count is compared first because allow() uses up the minute's line when it says yes.
        // A refused report leaves report.dropped as it was, so the drops are told later: with 5 at
        // the start and 9 after 20 seconds, "5" is said at once and "9" after a minute, as a total
        // and not a difference.
        if (dropped == report.dropped || !report.lines.allow(now)) {
            continue;
        }
        report.dropped = dropped;
        lines.push_back({m_endpoints[i]->label(),
                         std::to_string(dropped) +
                             " frames dropped for stations that did not take them in time",
                         true});
    }
}

}  // namespace kovra::fcb
