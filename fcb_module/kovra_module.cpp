#include "kovra_module.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"
#include "messages.h"
#include "module_messages.h"
#include "program_versions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kovra {

const std::string version_string = FCB_MODULE_VERSION;
int64_t instance_time_stamp = 0;
std::string ModuleKey;
std::string PartyID;
std::string GroupID;
// An ID record that reports this same value first causes no status callback, since
// onCommunicatorID() reports changes only.
int32_t VelaronServerConnectionStatus = 1;
// Until the first usable ID record sets this, onCommunicatorUnreachable() reports nothing, because
// no communicator has been found that could be lost.
bool bFirstReceived = false;

namespace {

// The communicator's status value for a lost cloud link.
constexpr int32_t LINK_DISCONNECTED = 4;
// Silence of a communicator asked to answer, after which it counts as hung.
constexpr int64_t kAnswerLimitUsec = 5000000;

// Receiver thread only: the watch on the communicator's answers.
int64_t g_last_answer = 0;
int64_t g_watch_since = 0;
bool g_asking = false;
bool g_silence_reported = false;

// Set once by initUDPClient(), before the link's threads start.
CMODULE* g_module = nullptr;
PARSE_MESSAGE_CALLBACK g_parse_message;
std::string g_module_id;

}  // namespace

// Defined after the values its receiver reads, so that at exit it is destroyed, and its
// threads joined, before them.
comm::CUDPClient cUDPClient;

namespace {

// The link starts after the controller's threads: the exit must not run the destructors of
// what those threads still use.
[[noreturn]] void configurationError(const std::string& config_name, const char* key,
                                     const char* problem) {
    std::cout << COLOR_BOLD_RED << "Configuration error in " << config_name << ": \"" << key
              << "\" " << problem << COLOR_RESET << std::endl;
    // std::_Exit() need not flush C streams, so pending output is pushed out here; std::endl has
    // done the same for std::cout.
    std::fflush(nullptr);
    std::_Exit(1);
}

// The key is tested with contains() first because operator[] on a const object must not be given a
// missing key. An empty string passes; requirePort() turns it down later, as it leaves the port at
// 0.
std::string requireString(const Json& config, const std::string& config_name, const char* key) {
    if (!config.is_object() || !config.contains(key)) {
        configurationError(config_name, key, "is missing");
    }
    if (!config[key].is_string()) {
        configurationError(config_name, key, "must be a string");
    }
    return config[key].get<std::string>();
}

int requirePort(const Json& config, const std::string& config_name, const char* key) {
    const std::string text = requireString(config, config_name, key);
    int port = 0;
    for (const char c : text) {
        // Testing the running value before the next multiplication keeps it from overflowing:
        // "9999999" reaches 99999 after five digits and is refused at the sixth. "70000" ends the
        // loop with its last digit, so the range check after the loop has to catch it.
        if (c < '0' || c > '9' || port > 65535) {
            configurationError(config_name, key,
                               "must be a string holding a port number (1-65535)");
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        configurationError(config_name, key, "must be a string holding a port number (1-65535)");
    }
    return port;
}

// Reads "ty" unchecked, so the caller must already have validated it, as onReceive() does.
bool isCommunicatorID(const Json& message) {
    return message["ty"] == messages::ROUTING_INTERNAL &&
           validateField(message, "mt", Json::value_t::number_unsigned) &&
           message["mt"] == messages::TYPE_MODULE_ID;
}

// The party, group and link status of a communicator ID record; false when any is unusable.
bool readCommunicatorID(const Json& message, std::string& party_id, std::string& group_id,
                        int32_t& status) {
    if (!validateField(message, "ms", Json::value_t::object)) {
        return false;
    }
    const Json& record = message["ms"];
    if (!validateField(record, "f", Json::value_t::object) ||
        !validateField(record["f"], "sd", Json::value_t::string) ||
        !validateField(record["f"], "gr", Json::value_t::string) || !record.contains("g") ||
        !record["g"].is_number_integer()) {
        return false;
    }
    const Json& g = record["g"];
    // A value stored as unsigned is compared as unsigned, so that a huge one cannot turn negative
    // and pass. Without the range check 4294967300 would be cut to 4 in 32 bits and read as
    // LINK_DISCONNECTED.
    if (g.is_number_unsigned() ? g.get<uint64_t>() > INT32_MAX
                               : g.get<int64_t>() < INT32_MIN || g.get<int64_t>() > INT32_MAX) {
        return false;
    }
    // The outputs are written after the last check, so a false return leaves the caller's
    // variables as they were.
    party_id = record["f"]["sd"].get<std::string>();
    group_id = record["f"]["gr"].get<std::string>();
    status = static_cast<int32_t>(g.get<int64_t>());
    return true;
}

void onCommunicatorID(const Json& message) {
    std::string party_id;
    std::string group_id;
    int32_t status = 0;
    if (!readCommunicatorID(message, party_id, group_id, status)) {
        LOG_WARNING << "Communicator ID record dropped: unusable party, group or status";
        return;
    }
    g_last_answer = get_monotonic_usec();
    g_silence_reported = false;
    PartyID = party_id;
    GroupID = group_id;
    g_module->setPartyID(PartyID, GroupID);

    if (status != VelaronServerConnectionStatus) {
        g_module->OnConnectionStatusChangedWithVelaronServer(status);
    }
    VelaronServerConnectionStatus = status;

    if (!bFirstReceived) {
        std::cout << COLOR_GREEN << "Communicator Server Found " << COLOR_RESET << std::endl;
        LOG_INFO << "Communicator Server Found: PartyID(" << PartyID << ") GroupID(" << GroupID
                 << ")";
        cUDPClient.setJsonId(messages::toDatagram(createJSONID(false)));
        bFirstReceived = true;
    }
}

// The communicator that answered is gone without a word: for this module the cloud link is
// down until a communicator says otherwise, so that a change back to registered is acted on.
void onCommunicatorUnreachable() {
    if (!bFirstReceived || VelaronServerConnectionStatus == LINK_DISCONNECTED) {
        return;
    }
    LOG_WARNING << "Communicator Server not reachable";
    g_module->OnConnectionStatusChangedWithVelaronServer(LINK_DISCONNECTED);
    VelaronServerConnectionStatus = LINK_DISCONNECTED;
}

// A communicator that hangs with its port open neither answers nor refuses. While the module
// needs the cloud link (and after a silence, until the communicator speaks again, so that its
// status is heard), every ID record asks for an answer; 5 s without one counts as a lost link.
void watchCommunicator() {
    const bool needed = bFirstReceived && g_module->needsCommunicatorAnswers();
    const bool ask = needed || (bFirstReceived && g_silence_reported);
    const int64_t now = get_monotonic_usec();
    if (ask != g_asking) {
        g_asking = ask;
        g_watch_since = now;
        cUDPClient.setJsonId(messages::toDatagram(createJSONID(ask)));
    }
    if (!needed || g_silence_reported ||
        now - std::max(g_last_answer, g_watch_since) <= kAnswerLimitUsec) {
        return;
    }
    g_silence_reported = true;
    std::cout << COLOR_BOLD_RED << "Communicator Server not answering" << COLOR_RESET << std::endl;
    LOG_WARNING << "Communicator Server not answering for more than 5 s";
    g_module->OnCommunicatorSilent(std::max(g_last_answer, g_watch_since));
    VelaronServerConnectionStatus = LINK_DISCONNECTED;
}

}  // namespace

// Takes a snapshot: later changes to the module's features or class reach the announcement only
// through another setJsonId(). The key comes from the local configuration, not from ModuleKey, so
// that file must be loaded and hold the key before this runs.
Json createJSONID(bool reSend) {
    messages::MODULE_ID_RECORD record;
    record.module_id = g_module_id;
    record.module_class = g_module->getModuleClass();
    record.subscriptions = messages::FCB_SUBSCRIPTIONS;
    record.features = g_module->getModuleFeatures();
    record.module_key = CLocalConfigFile::getInstance()->getStringField("module_key");
    record.instance_time_stamp = instance_time_stamp;
    record.version = version_string;
    return messages::buildModuleID(record, reSend);
}

void sendJMSG(const std::string& target, const Json& body, int type, bool internal) {
    const std::string datagram =
        messages::toDatagram(messages::buildJMSG(ModuleKey, target, body, type, internal));
    cUDPClient.sendMSG(datagram.data(), datagram.size());
}

void sendBMSG(const std::string& target, const char* payload, int length, int type, bool internal,
              const Json& body) {
    // A negative length must stop here, since the cast to std::size_t below would turn -1 into the
    // largest size. A null payload with length 0 is accepted and sends just the JSON part.
    if (length < 0 || (payload == nullptr && length > 0)) {
        LOG_ERROR << "Binary message of type " << type << " dropped: no payload of " << length
                  << " bytes";
        return;
    }
    const std::string datagram = messages::buildBMSG(
        ModuleKey, target, payload, static_cast<std::size_t>(length), type, internal, body);
    cUDPClient.sendMSG(datagram.data(), datagram.size());
}

void sendSYSMSG(const Json& body, int type) {
    const std::string datagram = messages::toDatagram(messages::buildSYSMSG(body, type));
    cUDPClient.sendMSG(datagram.data(), datagram.size());
}

void sendMREMSG(int command) {
    const std::string datagram = messages::toDatagram(messages::buildMREMSG(command));
    cUDPClient.sendMSG(datagram.data(), datagram.size());
}

void onReceive(const char* data, int length) {
    if (length < 1) {
        return;
    }
    const Json message = messages::parseDatagram(data, static_cast<std::size_t>(length));
    // Both checks guard the code below: a discarded parse result has no fields, and
    // isCommunicatorID() reads "ty" without testing it.
    if (message.is_discarded() || !validateField(message, "ty", Json::value_t::string)) {
        return;
    }
    if (isCommunicatorID(message)) {
        onCommunicatorID(message);
        return;
    }
    // Calling an empty std::function would throw std::bad_function_call.
    if (g_parse_message) {
        g_parse_message(message, data, length);
    }
}

void initUDPClient(CMODULE* module, PARSE_MESSAGE_CALLBACK parse_message,
                   const std::string& config_name) {
    const Json& config = CConfigFile::getInstance()->GetConfigJSON();
    g_module_id = requireString(config, config_name, "module_id");
    const std::string target_ip = requireString(config, config_name, "s2s_udp_target_ip");
    // The wildcard is no address to send to; it only happens to reach this host.
    in_addr target{};
    if (inet_pton(AF_INET, target_ip.c_str(), &target) == 1 && target.s_addr == INADDR_ANY) {
        configurationError(config_name, "s2s_udp_target_ip",
                           "must name the communicator's address, not the wildcard 0.0.0.0");
    }
    const int target_port = requirePort(config, config_name, "s2s_udp_target_port");
    const std::string listen_ip = requireString(config, config_name, "s2s_udp_listening_ip");
    const int listen_port = requirePort(config, config_name, "s2s_udp_listening_port");
    g_module = module;
    g_parse_message = std::move(parse_message);

    cUDPClient.init(target_ip, target_port, listen_ip, listen_port);
    cUDPClient.setJsonId(messages::toDatagram(createJSONID(true)));
    cUDPClient.setMessageOnReceive(onReceive);
    cUDPClient.setOnTargetUnreachable(onCommunicatorUnreachable);
    cUDPClient.setOnReceiverPass(watchCommunicator);
    cUDPClient.start();
}

// The optional hooks have empty bodies, so a module overrides the ones it needs; init() and
// uninit() are pure virtual and must be supplied.
void CMODULE::setPartyID(const std::string&, const std::string&) {}

void CMODULE::registerSendSYSMSG(SENDSYSMSG_CALLBACK) {}

void CMODULE::registerSendJMSG(SENDJMSG_CALLBACK) {}

void CMODULE::registerSendBMSG(SENDBMSG_CALLBACK) {}

void CMODULE::registerSendMREMSG(SENDMREMSG_CALLBACK) {}

void CMODULE::OnConnectionStatusChangedWithVelaronServer(int) {}

bool CMODULE::needsCommunicatorAnswers() const {
    return false;
}

void CMODULE::OnCommunicatorSilent(int64_t) {}

Json CMODULE::getModuleFeatures() const {
    return m_module_features;
}

std::string CMODULE::getModuleClass() const {
    return m_module_class;
}

}  // namespace kovra
