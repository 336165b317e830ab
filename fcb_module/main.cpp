// zk_mavlink: the flight-control-board module. Links the autopilot to the cloud through the
// communicator.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "colors.h"
#include "configFile.h"
#include "endpoints/mavlink_endpoints.h"
#include "fcb_main.h"
#include "fcb_velaron_message_parser.h"
#include "flight_log/log_transfers.h"
#include "flight_log/mavlink_flight_log.h"
#include "fresh_id.h"
#include "helpers.h"
#include "kovra_module.h"
#include "localConfigFile.h"
#include "logging.h"
#include "mavlink_command.h"
#include "mavlink_sdk.h"
#include "program_start.h"
#include "program_versions.h"
#include "quit_signal.h"
#include "signing/fcb_signing.h"
#include "signing/fcb_signing_streams.h"

namespace {

using kovra::cUDPClient;
using kovra::instance_time_stamp;
using kovra::ModuleKey;
using kovra::version_string;
using kovra::program_start::configurationError;
using kovra::program_start::optionalBool;

// These pointers are fetched during static initialisation, before main() runs; the objects are not
// configured until init() has read the two files.
kovra::fcb::CFCBMain* cFCBMain = kovra::fcb::CFCBMain::getInstance();
kovra::fcb::CFCBVelaronMessageParser cFCBVelaronMessageParser;
kovra::CConfigFile* cConfigFile = kovra::CConfigFile::getInstance();
kovra::CLocalConfigFile* cLocalConfigFile = kovra::CLocalConfigFile::getInstance();
// Both defaults are relative to the working directory. initArguments() may replace them, so it has
// to run before either file is opened.
std::string configName = "zk_mavlink.config.module.json";
std::string localConfigName = "zk_mavlink.local";

bool exit_me = false;

// The caller must have checked that the key exists, because a const operator[] does not create it.
int32_t requireInt32(const Json& config, const char* key) {
    const Json& value = config[key];
    // Besides non-numbers this refuses 5.0, which JSON stores as a float, and 3000000000, which
    // does not fit in 32 bits. Unsigned values are compared as unsigned so that very large ones
    // cannot wrap to negative.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned()
             ? value.get<uint64_t>() > INT32_MAX
             : value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX)) {
        configurationError(key, "must be an integer");
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

void printOptions() {
    static const char* const lines[] = {
        "\t--config:          name and path of configuration file. default "
        "[./zk_mavlink.config.module.json]",
        "\t                   -c ./config.json",
        "\t--bconfig:          name and path of configuration file. default "
        "[./zk_mavlink.config.module.local]",
        "\t                   -b ./config.local",
        "\t--version:         -v",
    };
    std::cout << std::endl << COLOR_YELLOW << "Options" << COLOR_RESET << std::endl;
    for (const char* line : lines) {
        std::cout << std::endl << COLOR_YELLOW << line << COLOR_RESET << std::endl;
    }
}

constexpr kovra::program_start::PROGRAM kProgram{
    "Vantorix FCB Module version ", kovra::FCB_MODULE_VERSION, "PLUGIN", printOptions, false};

// SIGTERM keeps its default action and ends the process at once, without the shutdown; only a
// local-file write it interrupts is cleaned up first, so that no temporary file stays behind.
extern "C" void terminate_handler(int signal) {
    kovra::CLocalConfigFile::discardUnfinishedWrite();
    // The default action is restored before the signal is raised again. SIGTERM is blocked while
    // its own handler runs, so the raised one takes effect on return and the parent process sees a
    // death by SIGTERM, not a normal exit.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

// SIGINT shuts down in order; the handler only records it and wakes the main thread, since the
// shutdown joins threads and writes files, which a handler must not do.
void installSignalHandler() {
    kovra::CQuitSignal::install({SIGINT});
    kovra::CQuitSignal::hold();
    struct sigaction action {};
    action.sa_handler = terminate_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

void printStartTime() {
    std::cout << COLOR_YELLOW << kovra::program_start::calendarTime(instance_time_stamp)
              << instance_time_stamp << COLOR_RESET << COLOR_BOLD_BLUE << " seconds since the Epoch"
              << COLOR_RESET << std::endl;
}

// Made once per local file, so the key survives restarts.
void initModuleKey() {
    ModuleKey = cLocalConfigFile->getStringField("module_key");
    if (ModuleKey.empty()) {
        ModuleKey = kovra::freshId(instance_time_stamp);
        if (ModuleKey.empty()) {
            std::cout << COLOR_BOLD_RED
                      << "No random bytes from the kernel for a new \"module_key\"" << COLOR_RESET
                      << std::endl;
            std::exit(1);
        }
        cLocalConfigFile->addStringField("module_key", ModuleKey);
        cLocalConfigFile->apply();
    }
}

void initEventChannels() {
    const Json& config = cConfigFile->GetConfigJSON();
    // The two channels are taken as a pair: with just one of them configured, neither is set and
    // the controller keeps what it had.
    if (!config.is_object() || !config.contains("event_fire_channel") ||
        !config.contains("event_wait_channel")) {
        return;
    }
    cFCBMain->setEventFireChannel(requireInt32(config, "event_fire_channel"));
    cFCBMain->setEventWaitChannel(requireInt32(config, "event_wait_channel"));
}

// The signing streams of the relay and the local stations, one record for all: a frame taken at
// one is a replay at the others. Its checks start at the stored timestamp or the clock,
// whichever is higher, so frames captured before a restart are not taken again.
std::shared_ptr<kovra::fcb::CSigningStreams> signing_streams;

// Before the autopilot link and the relay start, so that the first frame is already signed
// and checked.
void initSigning() {
    const Json& config = cConfigFile->GetConfigJSON();
    kovra::fcb::SIGNING_SETTINGS settings;
    bool configured = false;
    std::string error;
    if (!kovra::fcb::CFCBSigning::readSettings(config, settings, configured, error)) {
        configurationError("mavlink_signing", error);
    }
    // Without the key the signed flag could only be taken on trust, and anyone may set it.
    const bool relay_signed = optionalBool(config, "udp_proxy_require_signing");
    if (relay_signed && !configured) {
        configurationError("udp_proxy_require_signing",
                           "needs \"mavlink_signing\", the key the frames are checked with");
    }
    if (!configured) {
        return;
    }
    mavlinksdk::SIGNING_KEY key{};
    if (!kovra::fcb::CFCBSigning::readKeyFile(settings.key_file, key, error)) {
        configurationError("mavlink_signing", error);
    }
    const std::shared_ptr<mavlinksdk::CMavlinkSigning> signing =
        kovra::fcb::CFCBSigning::getInstance().start(settings, key, cLocalConfigFile);
    mavlinksdk::CMavlinkSDK::getInstance().setSigning(signing);
    signing_streams = std::make_shared<kovra::fcb::CSigningStreams>(key, signing->nextTimestamp());
    if (relay_signed) {
        cFCBMain->requireSignedRelayFrames(
            std::make_unique<kovra::fcb::CProxySigningCheck>(signing_streams));
        std::cout << COLOR_BOLD_BLUE << "Udp Proxy: " << COLOR_RESET << COLOR_YELLOW
                  << "frames must be signed with the signing key" << COLOR_RESET << std::endl;
    }
    key.fill(0);
}

// Before the autopilot link starts, so that the log holds its first frame.
void initFlightLog() {
    kovra::fcb::FLIGHT_LOG_SETTINGS settings;
    bool configured = false;
    std::string error;
    if (!kovra::fcb::CMavlinkFlightLog::readSettings(cConfigFile->GetConfigJSON(), settings,
                                                     configured, error)) {
        configurationError("mavlink_log", error);
    }
    if (configured) {
        kovra::fcb::CMavlinkFlightLog::getInstance().start(settings);
    }
    // The logs go to the stations from the same folder; without one only the autopilot's list
    // is read.
    kovra::fcb::CLogTransfers& transfers = kovra::fcb::CLogTransfers::getInstance();
    transfers.configure(kovra::fcb::CMavlinkFlightLog::getInstance().folder(),
                        settings.min_free_bytes, kovra::sendJMSG, kovra::sendBMSG);
    transfers.start();
}

// After the signing, whose settings it has checked, and before the autopilot link starts, so
// that the link's first frame reaches the local stations too. An endpoint that requires
// signing checks its stations' frames with the module's key, in the relay's record.
void initEndpoints() {
    const Json& config = cConfigFile->GetConfigJSON();
    kovra::fcb::SIGNING_SETTINGS signing;
    bool key_held = false;
    std::string error;
    kovra::fcb::CFCBSigning::readSettings(config, signing, key_held, error);
    std::vector<kovra::fcb::ENDPOINT_SETTINGS> endpoints;
    if (!kovra::fcb::CMavlinkEndpoints::readSettings(config, key_held, endpoints, error)) {
        configurationError("mavlink_endpoints", error);
    }
    kovra::fcb::CMavlinkEndpoints::getInstance().start(
        endpoints, [] { return std::make_unique<kovra::fcb::CProxySigningCheck>(signing_streams); },
        [](const mavlink_message_t& frame) {
            mavlinksdk::CMavlinkCommand::getInstance().relayNative(frame);
        });
}

void initLogger() {
    const Json& config = cConfigFile->GetConfigJSON();
    // With logging off the function returns before "logger_debug" is looked at, so a mistyped
    // value there ends the process only when logging is on.
    if (!optionalBool(config, "logger_enabled")) {
        std::cout << COLOR_BOLD_BLUE << "Logging is " << COLOR_RESET << COLOR_BOLD_RED << "DISABLED"
                  << COLOR_RESET << std::endl;
        return;
    }
    const kovra::log::Severity threshold = optionalBool(config, "logger_debug")
                                               ? kovra::log::Severity::debug
                                               : kovra::log::Severity::info;
    std::cout << COLOR_BOLD_BLUE << "Logging is " << COLOR_RESET << COLOR_BOLD_GREEN << "ENABLED"
              << COLOR_RESET << std::endl;

    // The name is asked for once and kept, so the one printed is the one opened.
    const std::string file_name = kovra::log::runFileName();

    std::cout << COLOR_BOLD_BLUE << "Logging to folder:" << COLOR_RESET << COLOR_YELLOW << "log"
              << COLOR_RESET << COLOR_BOLD_BLUE << " filename:" << COLOR_RESET << COLOR_YELLOW
              << file_name << COLOR_RESET << std::endl;
    kovra::log::init(file_name, threshold);
    LOG_INFO << "Vantorix FCB Module version:" << version_string;
}

void init(int argc, char** argv) {
    instance_time_stamp = static_cast<int64_t>(std::time(nullptr));
    kovra::program_start::readCommandLine(argc, argv, kProgram, configName, localConfigName);
    installSignalHandler();
    kovra::program_start::printStartLine(kProgram);
    kovra::program_start::printVersion(kProgram);
    printStartTime();
    cConfigFile->initConfigFile(configName);
    // The controller re-reads the file every second and keeps its last good settings when an
    // edit is half saved, instead of ending the module in flight.
    cFCBMain->setConfigurationPath(configName);
    cLocalConfigFile->InitConfigFile(localConfigName);
    initModuleKey();
    initEventChannels();
    initLogger();
    initSigning();
    initFlightLog();
    initEndpoints();

    cFCBMain->registerSendSYSMSG(kovra::sendSYSMSG);
    cFCBMain->registerSendJMSG(kovra::sendJMSG);
    cFCBMain->registerSendBMSG(kovra::sendBMSG);
    cFCBMain->registerSendMREMSG(kovra::sendMREMSG);
    cFCBMain->init();

    kovra::initUDPClient(
        cFCBMain,
        [](const Json& message, const char* data, int length) {
            cFCBVelaronMessageParser.parseMessage(message, data, length);
        },
        configName);
}

// The autopilot port stops before the link to the communicator, so that no event is still
// reporting through the link while it closes.
[[noreturn]] void uninit() {
    cFCBMain->uninit();
    kovra::fcb::CMavlinkEndpoints::getInstance().stop();
    mavlinksdk::CMavlinkSDK::getInstance().stop();
    kovra::fcb::CLogTransfers::getInstance().stop();
    kovra::fcb::CMavlinkFlightLog::getInstance().stop();
    kovra::fcb::CFCBSigning::getInstance().stop();
    cUDPClient.stop();
    std::exit(0);
}

void quit() {
    // One write, so that the other threads' console lines cannot split it.
    std::cout << std::string(COLOR_YELLOW) + "\nTERMINATING AT USER REQUEST" + COLOR_RESET + "\n"
              << std::flush;
    exit_me = true;
    try {
        uninit();
    } catch (int) {
        // The shutdown ends the process with status 0 whatever it threw.
        std::exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    instance_time_stamp = static_cast<int64_t>(std::time(nullptr));
    init(argc, argv);
    kovra::CQuitSignal::release();
    while (!exit_me) {
        if (kovra::CQuitSignal::waitFor(1000) != 0) {
            quit();
        }
    }
    return 0;
}
