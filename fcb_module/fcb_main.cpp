// The controller's life and its links: start-up and stop, the autopilot connection, the
// communicator's status, missions held for the cloud and the configuration re-read. Its other
// parts, each a thread's or a protocol's own, are in the fcb_main_*.cpp files beside it.
#include "fcb_main.h"
#include "fcb_main_shared.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"

#include "fcb_geo_fence_manager.h"

#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kovra::fcb {

using namespace detail;

namespace {

constexpr const char* kStatusPrefix = "Communicator Server Connection Status: ";

// A field that fails the boolean check reads as the fallback without any report. connectSerial
// therefore tests "dynamic" itself first, so that a mistyped value stops start-up instead of
// reading as false.
bool boolField(const Json& document, const char* key, bool fallback) {
    if (!validateField(document, key, Json::value_t::boolean)) {
        return fallback;
    }
    return document[key].get<bool>();
}

}  // namespace

// As the instance is never deleted, its destructor does not run at exit: an orderly stop needs a
// call to uninit.
CFCBMain* CFCBMain::getInstance() {
    // Never freed: the SDK's reading thread may deliver an event while the process exits.
    static CFCBMain* const instance = new CFCBMain();
    return instance;
}

// Sets defaults only; the configuration, the autopilot link and the scheduler thread wait for
// init.
CFCBMain::CFCBMain()
    : m_facade(CFCBFacade::getInstance()),
      m_traffic_optimizer(CMavlinkTrafficOptimizer::getInstance()) {
    m_module_class = "fcb";
    m_module_features = Json::array({"T", "R"});
    setChannelDefaults();
    // Smart channels stay off until a configuration is read.
    m_smart_channels_active = false;
    // No cloud link until the communicator reports one.
    m_cloud_link_lost_since = get_monotonic_usec();
}

CFCBMain::~CFCBMain() {
    // uninit leaves the flag true, so a controller already stopped does not repeat it. The
    // scheduler must be joined by now, because destroying a joinable std::thread terminates the
    // process.
    if (!m_exit_thread) {
        uninit();
    }
    // The relay's receiver calls back into members destroyed before the proxy itself.
    m_udp_proxy.stop();
}

// Start-up order matters: the configuration is read first because the later steps take their
// settings from it, and the scheduler starts last. A configuration error ends the process with
// code 1 and a link that cannot be opened with 255, so this returns only true.
bool CFCBMain::init() {
    // Cleared so that a later uninit does its full work; with the flag already true it would
    // return before joining the scheduler.
    m_exit_thread = false;
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        m_udp_proxy_closed = false;
    }
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        m_configuration = CConfigFile::getInstance()->GetConfigJSON();
    }
    initVehicleChannelLimits(true);

    if (validateField(m_configuration, "ignore_loading_parameters", Json::value_t::boolean)) {
        mavlinksdk::CMavlinkParameterManager::getInstance().setIgnoreLoadingParameters(
            m_configuration["ignore_loading_parameters"].get<bool>());
    }

    // A configuration without this section passes a null Json. The key is tested before
    // operator[], which on a non-const object would insert a missing key.
    const Json timeouts =
        m_configuration.is_object() && m_configuration.contains("message_timeouts")
            ? m_configuration["message_timeouts"]
            : Json();
    std::string error;
    if (!m_traffic_optimizer->init(timeouts, error)) {
        std::cout << COLOR_BOLD_RED << "Configuration error: " << error << COLOR_RESET << std::endl;
        LOG_ERROR << "Configuration error: " << error;
        std::exit(1);
    }

    if (m_configuration.is_object()) {
        // value() returns a temporary whose life this reference extends. It throws on anything but
        // an object, hence the test around it.
        const Json& level = m_configuration.value("default_optimization_level", Json());
        if (level.is_number_integer()) {
            // Read as 64 bits and clamped before narrowing: -2 becomes 0, 7 becomes 3, and
            // 4294967297 becomes 3, where narrowing first would have made it 1.
            const int64_t value = level.get<int64_t>();
            m_traffic_optimizer->setLevel(static_cast<int32_t>(std::clamp<int64_t>(value, 0, 3)));
        }
        m_udp_proxy_enabled = boolField(m_configuration, "udp_proxy_enabled", false);
    }
    // Must follow the assignment of m_udp_proxy_enabled, which it reads to decide whether to look
    // for a port at all.
    initUdpProxySettings();

    // connectToFCB gives the SDK the endpoint and start then runs the link with this object as its
    // event receiver. Only a thrown int is taken as a failure to open; another exception type
    // passes through.
    if (connectToFCB()) {
        try {
            mavlinksdk::CMavlinkSDK::getInstance().start(this);
        } catch (int) {
            std::cout << COLOR_BOLD_RED << "Cannot open the autopilot link" << COLOR_RESET
                      << std::endl;
            LOG_ERROR << "Cannot open the autopilot link";
            std::exit(255);
        }
    }

    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        m_mission_items.clear();
    }
    m_rc_sub_action = RC_SUB_ACTION_RELEASED;

    // Started last, so the loop finds the settings, the link and an empty mission in place. Before
    // init runs again, uninit must have joined the old thread: assigning to a joinable std::thread
    // terminates the process.
    m_scheduler_thread = std::thread(&CFCBMain::loopScheduler, this);
    return true;
}

// Settles the relay's fixed port, where 0 means none. The local file is asked first and the main
// configuration only when the local file has no port.
void CFCBMain::initUdpProxySettings() {
    m_udp_proxy_fixed_port = 0;
    if (!m_udp_proxy_enabled) {
        std::cout << COLOR_BOLD_BLUE << "Udp Proxy:" << COLOR_RESET << COLOR_YELLOW << "Disabled"
                  << COLOR_RESET << std::endl;
        LOG_INFO << "Udp Proxy Disabled";
        return;
    }
    std::cout << COLOR_BOLD_BLUE << "Udp Proxy: " << COLOR_RESET << COLOR_GREEN << "Enabled"
              << COLOR_RESET << std::endl;
    LOG_INFO << "Udp Proxy Enabled";

    CLocalConfigFile* local = CLocalConfigFile::getInstance();
    uint32_t port = static_cast<uint32_t>(local->getNumericField("udp_proxy_fixed_port"));
    // Low 16 bits all set count as "not set". A configured 14560 is then copied to the local file,
    // where the next start finds it first. A negative number is not number_unsigned and is passed
    // over.
    if ((port & 0xFFFF) == 0xFFFF &&
        validateField(m_configuration, "udp_proxy_fixed_port", Json::value_t::number_unsigned)) {
        port = m_configuration["udp_proxy_fixed_port"].get<uint32_t>();
        local->addNumericField("udp_proxy_fixed_port", port);
        local->apply();
    }
    // Absent in both files: no fixed port, rather than asking for port 65535.
    m_udp_proxy_fixed_port = (port & 0xFFFF) == 0xFFFF ? 0 : static_cast<uint16_t>(port & 0xFFFF);
    if (m_udp_proxy_fixed_port != 0) {
        std::cout << COLOR_BOLD_BLUE << "Udp Proxy fixed port is:" << COLOR_RESET << COLOR_YELLOW
                  << m_udp_proxy_fixed_port << COLOR_RESET << std::endl;
        LOG_INFO << "Udp Proxy fixed port is:" << m_udp_proxy_fixed_port;
    }
}

// May be called more than once: the relay is closed on each call, while the scheduler is stopped
// only by the first.
bool CFCBMain::uninit() {
    // The relay's receiver sends to the autopilot and logs: it ends before the process does,
    // and a set-up still arriving from the cloud starts no new one.
    {
        std::lock_guard<std::mutex> guard(m_udp_proxy_mutex);
        m_udp_proxy_closed = true;
        m_udp_proxy_active = false;
        m_udp_proxy.stop();
        m_udp_proxy_started = false;
    }
    // exchange tests and sets in one step, so of two callers at once only one goes on to join. The
    // other returns immediately, possibly before the scheduler has ended.
    if (m_exit_thread.exchange(true)) {
        std::cout << "m_exit_thread == true" << std::endl;
        return true;
    }
    // Waits for loopScheduler to return, so uninit must not be called from the scheduler thread,
    // which would be joining itself. The thread is not joinable when init never got as far as
    // starting it.
    if (m_scheduler_thread.joinable()) {
        m_scheduler_thread.join();
    }
    return true;
}

// Both ids change under one lock, so they are never seen half updated. The fence manager is told
// after that lock is released, which keeps its own mutex from nesting inside m_party_mutex.
void CFCBMain::setPartyID(const std::string& party_id, const std::string& group_id) {
    {
        std::lock_guard<std::mutex> guard(m_party_mutex);
        m_party_id = party_id;
        m_group_id = group_id;
    }
    geofence::CGeoFenceManager::getInstance().setOwnPartyID(party_id);
}

// Returns a copy, since setPartyID may replace the string as soon as the lock is gone.
std::string CFCBMain::getPartyID() const {
    std::lock_guard<std::mutex> guard(m_party_mutex);
    return m_party_id;
}

// This and the next three pass the callback on to the facade, which does the sending. Register
// them before init, which starts the threads that report.
void CFCBMain::registerSendSYSMSG(SENDSYSMSG_CALLBACK send) {
    m_facade->registerSendSYSMSG(std::move(send));
}

void CFCBMain::registerSendJMSG(SENDJMSG_CALLBACK send) {
    m_facade->registerSendJMSG(std::move(send));
}

void CFCBMain::registerSendBMSG(SENDBMSG_CALLBACK send) {
    m_facade->registerSendBMSG(std::move(send));
}

void CFCBMain::registerSendMREMSG(SENDMREMSG_CALLBACK send) {
    m_facade->registerSendMREMSG(std::move(send));
}

// The time of loss is taken only on the step from registered to another status. In the run
// REGISTERED, DISCONNECTED, CONNECTING it is set at DISCONNECTED and CONNECTING leaves it alone,
// so retries do not restart the failsafe's count.
void CFCBMain::OnConnectionStatusChangedWithVelaronServer(int status) {
    const bool registered = status == SOCKET_STATUS_REGISTERED;
    if (!registered && m_cloud_link_registered) {
        // The time first, so that the failsafe never reads an older one.
        m_cloud_link_lost_since = get_monotonic_usec();
    }
    // Stored before the switch, so that whatever the cases call already sees the new state.
    m_cloud_link_registered = registered;
    switch (status) {
        case SOCKET_STATUS_IDLE:
            break;
        case SOCKET_STATUS_CONNECTING:
            LOG_INFO << kStatusPrefix << "SOCKET_STATUS_CONNECTING";
            break;
        case SOCKET_STATUS_DISCONNECTING:
            LOG_WARNING << kStatusPrefix << "SOCKET_STATUS_DISCONNECTING";
            break;
        case SOCKET_STATUS_DISCONNECTED:
            LOG_WARNING << kStatusPrefix << "SOCKET_STATUS_DISCONNECTED";
            alertVantorixOffline();
            break;
        case SOCKET_STATUS_REGISTERED:
            LOG_INFO << kStatusPrefix << "SOCKET_STATUS_REGISTERED";
            // Done at every registration, not just the first, so the saved tasks and the relay are
            // asked for again after a reconnection.
            reportCloudLinkFailsafe();
            m_facade->callModule_reloadSavedTasks(messages::TYPE_LOAD_TASKS);
            // Sent with the flag false as well, so the communicator also learns that the relay is
            // disabled. The last argument is 0 when no fixed port is set.
            m_facade->requestUdpProxyTelemetry(m_udp_proxy_enabled, "0.0.0.0", 0, "0.0.0.0",
                                               m_udp_proxy_fixed_port);
            break;
        case SOCKET_STATUS_UNREGISTERED:
            LOG_WARNING << kStatusPrefix << "SOCKET_STATUS_UNREGISTERED";
            break;
        case SOCKET_STATUS_ERROR:
            LOG_ERROR << kStatusPrefix << "SOCKET_STATUS_ERROR";
            alertVantorixOffline();
            break;
        default:
            LOG_WARNING << kStatusPrefix << "Unknonwn State " << status;
            alertVantorixOffline();
            break;
    }
}

// False from init onwards until an RC sub-action other than released is in force.
bool CFCBMain::needsCommunicatorAnswers() const {
    return m_rc_sub_action != RC_SUB_ACTION_RELEASED;
}

void CFCBMain::OnCommunicatorSilent(int64_t last_heard_usec) {
    // Lost since its last word, so that the failsafe's 3 s have already run.
    if (m_cloud_link_registered) {
        // Time before flag, as in the status handler. A link already counted as lost keeps its
        // earlier time, and a DISCONNECTED arriving later finds the flag false and does not move
        // it.
        m_cloud_link_lost_since = last_heard_usec;
        m_cloud_link_registered = false;
    }
    alertVantorixOffline();
}

// Writes a log line and changes no state, so repeated calls only repeat the line.
void CFCBMain::alertVantorixOffline() {
    LOG_ERROR << "Alert: Vantorix is Offline";
}

// Does not return: callers go on as if the checked value were valid. The caller must not hold
// m_configuration_mutex, which is taken here to read the path and is not recursive.
void CFCBMain::configurationError(const char* key, const char* problem) const {
    std::string where;
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        where = m_configuration_path.empty() ? "" : " in " + m_configuration_path;
    }
    std::cout << COLOR_BOLD_RED << "Configuration error" << where << ": " << key << " " << problem
              << COLOR_RESET << std::endl;
    LOG_ERROR << "Configuration error" << where << ": " << key << " " << problem;
    std::exit(1);
}

// Matches by substring in lower case, in the order serial, udp, tcp: "Serial-USB" is serial, and a
// text naming both udp and tcp is UDP. CONNECTION_TYPE_OTHER is refused by connectToFCB.
int32_t CFCBMain::getConnectionType() const {
    if (!validateField(m_configuration, "fcb_connection_uri", Json::value_t::object)) {
        configurationError("\"fcb_connection_uri\"", "must be an object");
    }
    // In a const method operator[] needs an existing key, as a missing one is undefined behaviour;
    // the check above has ended the process in that case.
    const Json& uri = m_configuration["fcb_connection_uri"];
    if (!validateField(uri, "type", Json::value_t::string)) {
        configurationError("\"fcb_connection_uri\".\"type\"", "must be a string");
    }
    const std::string type = str_tolower(uri["type"].get<std::string>());
    if (type.find("serial") != std::string::npos) {
        return CONNECTION_TYPE_SERIAL;
    }
    if (type.find("udp") != std::string::npos) {
        return CONNECTION_TYPE_UDP;
    }
    if (type.find("tcp") != std::string::npos) {
        return CONNECTION_TYPE_TCP;
    }
    return CONNECTION_TYPE_OTHER;
}

// Never returns false: a wrong type or field ends the process with code 1.
bool CFCBMain::connectToFCB() {
    m_connection_type = getConnectionType();
    // Relies on getConnectionType having run first, which has made sure that this is an object.
    const Json& uri = m_configuration["fcb_connection_uri"];
    switch (m_connection_type) {
        case CONNECTION_TYPE_UDP:
            connectUDP(uri);
            break;
        case CONNECTION_TYPE_TCP:
            connectTCP(uri);
            break;
        case CONNECTION_TYPE_SERIAL:
            connectSerial(uri);
            break;
        default:
            std::cout << COLOR_BOLD_RED << "Connection to FCB is not in (serial, udp, tcp) "
                      << COLOR_RESET << std::endl;
            LOG_ERROR << "Connection to FCB is not in (serial, udp, tcp) ";
            std::exit(1);
    }
    return true;
}

// Once this returns, "ip" is a string and "port" lies in 1-65535, so the callers can read both
// without further tests.
void CFCBMain::checkNetworkAddress(const Json& uri, const char* port_problem) const {
    if (!validateField(uri, "ip", Json::value_t::string)) {
        configurationError("\"fcb_connection_uri\".\"ip\"", "must be a string");
    }
    // The type is tested before get, which throws on a string such as "14550". Reading 64 bits
    // makes 4294967297 fail the range test instead of wrapping to 1.
    if (!uri.contains("port") || !uri["port"].is_number_integer() ||
        uri["port"].get<int64_t>() < 1 || uri["port"].get<int64_t>() > 65535) {
        configurationError("\"fcb_connection_uri\".\"port\"", port_problem);
    }
}

void CFCBMain::connectUDP(const Json& uri) {
    checkNetworkAddress(uri, "must be a UDP port number (1-65535)");
    const std::string ip = uri["ip"].get<std::string>();
    std::cout << COLOR_YELLOW << "UDP Connection Initializing" << COLOR_RESET << std::endl;
    mavlinksdk::CMavlinkSDK::getInstance().connectUDP(ip.c_str(), uri["port"].get<int>());
}

void CFCBMain::connectTCP(const Json& uri) {
    checkNetworkAddress(uri, "must be a TCP port number (1-65535)");
    const std::string host = uri["ip"].get<std::string>();
    std::cout << COLOR_YELLOW << "TCP Connection Initializing" << COLOR_RESET << std::endl;
    mavlinksdk::CMavlinkSDK::getInstance().connectTCP(host.c_str(), uri["port"].get<int>());
}

// Here "port" is the device name, a string, where the network links take a number under the same
// key.
void CFCBMain::connectSerial(const Json& uri) {
    if (!validateField(uri, "port", Json::value_t::string)) {
        configurationError("\"fcb_connection_uri\".\"port\"",
                           "must be a string (the serial device)");
    }
    // The upper bound is that of the int the SDK call takes: 57600 passes, while 0 and 3000000000
    // are refused.
    if (!uri.contains("baudrate") || !uri["baudrate"].is_number_integer() ||
        uri["baudrate"].get<int64_t>() <= 0 || uri["baudrate"].get<int64_t>() > INT32_MAX) {
        configurationError("\"fcb_connection_uri\".\"baudrate\"", "must be a positive integer");
    }
    if (uri.contains("dynamic") && !uri["dynamic"].is_boolean()) {
        configurationError("\"fcb_connection_uri\".\"dynamic\"", "must be true or false");
    }
    const bool dynamic = boolField(uri, "dynamic", false);
    const std::string port = uri["port"].get<std::string>();
    std::cout << COLOR_YELLOW << "Serial Connection Initializing" << COLOR_RESET << std::endl;
    mavlinksdk::CMavlinkSDK::getInstance().connectSerial(port.c_str(), uri["baudrate"].get<int>(),
                                                         dynamic);
}

// The held items go first, so the old mission cannot mix with items that arrive after the request.
// The lock ends before the SDK call, leaving the mutex free for whatever that call sets off.
void CFCBMain::reloadWayPoints() {
    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        m_mission_items.clear();
    }
    mavlinksdk::CMavlinkCommand::getInstance().reloadWayPoints();
}

// The held copy is dropped whether or not the autopilot carries out the command, as no result is
// checked.
void CFCBMain::clearWayPoints() {
    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        m_mission_items.clear();
    }
    mavlinksdk::CMavlinkCommand::getInstance().clearWayPoints();
}

// All or nothing: the mission is sent only when its keys run from 0 without a gap and no item is
// null. Records are copied under the lock and sent after it, so sending does not block other users
// of the items.
bool CFCBMain::saveWayPointsToFCB() {
    std::map<int, mavlink_mission_item_int_t> records;
    {
        std::lock_guard<std::mutex> guard(g_pages_mutex);
        if (m_mission_items.empty()) {
            // An empty mission counts as success and sends nothing, so the autopilot keeps what it
            // has; clearWayPoints is the way to empty it.
            return true;
        }
        const int count = static_cast<int>(m_mission_items.size());
        for (int i = 0; i < count; ++i) {
            // With keys 0, 1 and 3 the count is 3, so the lookup of 2 fails and the two records
            // already built are dropped.
            const auto item = m_mission_items.find(i);
            if (item == m_mission_items.end() || !item->second) {
                records.clear();
                break;
            }
            mavlink_mission_item_int_t record = item->second->getArdupilotMission();
            // The sequence number follows the map key, whatever number the item itself carried.
            record.seq = static_cast<uint16_t>(i);
            records.emplace(i, record);
        }
    }
    // At least one item was held at this point, so an empty result can only mean a refused
    // mission.
    if (records.empty()) {
        m_facade->sendErrorMessage(kDefaultTarget, 0, 7, MAV_SEVERITY_ERROR, "Bad input plan file");
        return false;
    }
    // True tells the caller that the records were handed over, not that the autopilot accepted
    // them.
    mavlinksdk::CMavlinkWayPointManager::getInstance().saveWayPoints(records,
                                                                     MAV_MISSION_TYPE_MISSION);
    return true;
}

// Merges rather than replaces: with 0 to 4 held, adding 0 to 2 overwrites those three and leaves 3
// and 4. Clear the held items first to install a shorter mission.
void CFCBMain::addMissionItems(mission::MISSION_ITEMS items) {
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    for (auto& [seq, item] : items) {
        m_mission_items[seq] = std::move(item);
    }
}

std::map<int, Json> CFCBMain::getVelaronMissionItems() const {
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    std::map<int, Json> items;
    for (const auto& [seq, item] : m_mission_items) {
        // Null items are left out here but counted by getMissionItemsCount, so the two sizes can
        // differ.
        if (item) {
            items.emplace(seq, item->getVelaronMission());
        }
    }
    return items;
}

std::size_t CFCBMain::getMissionItemsCount() const {
    std::lock_guard<std::mutex> guard(g_pages_mutex);
    return m_mission_items.size();
}

// A non-empty path makes reloadConfiguration read that file itself; with an empty one it goes
// through CConfigFile.
void CFCBMain::setConfigurationPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_configuration_mutex);
    m_configuration_path = path;
}

// On false `value` is untouched, so a caller can preset its default.
bool CFCBMain::configurationFlag(const char* key, bool& value) const {
    std::lock_guard<std::mutex> guard(m_configuration_mutex);
    if (!validateField(m_configuration, key, Json::value_t::boolean)) {
        return false;
    }
    value = m_configuration[key].get<bool>();
    return true;
}

// False means that the settings in force were kept. The path is copied out under the lock, so slow
// file access does not hold up readers of the configuration.
bool CFCBMain::reloadConfiguration() {
    std::string path;
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        path = m_configuration_path;
    }
    if (path.empty()) {
        CConfigFile* config = CConfigFile::getInstance();
        config->reloadFile();
        return takeConfiguration(config->GetConfigJSON(), "the configuration");
    }
    // reloadFile ends the process on a file it cannot use; a flight must not end because the
    // operator is saving the file, so the file is read here and the last good settings stay
    // until it reads again.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        LOG_WARNING << "Configuration " << path << " unreadable; keeping the last settings";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    // Comments are stripped because JSON has none. The last argument turns exceptions off, so a
    // half-saved file comes back as discarded instead of throwing.
    Json parsed = Json::parse(removeComments(text.str()), nullptr, false);
    // Text such as 5 or [1] parses well but is no object, and is refused too.
    if (parsed.is_discarded() || !parsed.is_object()) {
        LOG_WARNING << "Configuration " << path << " not a JSON object; keeping the last settings";
        return false;
    }
    return takeConfiguration(std::move(parsed), path);
}

// The new document is checked in full before it replaces the old one, so a single mistyped safety
// setting rejects all of it and no mixture of old and new is ever in force.
bool CFCBMain::takeConfiguration(Json configuration, const std::string& name) {
    const auto [key, problem] = mistypedSafetySetting(configuration);
    if (!key.empty()) {
        warnConfiguration("Configuration " + name + ": " + key + " " + problem +
                          "; keeping the last settings");
        return false;
    }
    // Forgets the last warning, so the same problem is logged again if it returns after a good
    // read.
    warnConfiguration("");
    std::lock_guard<std::mutex> guard(m_configuration_mutex);
    m_configuration = std::move(configuration);
    return true;
}

// For the sequence A, A, empty, A the problem is written twice: the repeat is dropped, and the
// empty text only resets the memory.
void CFCBMain::warnConfiguration(const std::string& problem) {
    // Re-read every second: one line per problem, not one per second.
    if (problem == m_configuration_warning) {
        return;
    }
    m_configuration_warning = problem;
    if (!problem.empty()) {
        LOG_WARNING << problem;
        std::cout << COLOR_YELLOW << problem << COLOR_RESET << std::endl;
    }
}

}  // namespace kovra::fcb
