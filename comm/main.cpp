// zk_comm: the communicator. Logs in to the cloud, keeps the link up, and is the hub of the
// local modules.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "colors.h"
#include "configFile.h"
#include "fresh_id.h"
#include "helpers.h"
#include "kovra_modules_manager.h"
#include "localConfigFile.h"
#include "logging.h"
#include "notification/buzzer.h"
#include "notification/leds.h"
#include "notification/notification.h"
#include "program_start.h"
#include "program_versions.h"
#include "quit_signal.h"
#include "status.h"
#include "udpCommunicator.h"
#include "velaron_servers/velaron_comm_server.h"
#include "velaron_servers/velaron_facade.h"
#include "velaron_servers/velaron_unit.h"

namespace {

using kovra::program_start::configurationError;
using kovra::program_start::optionalBool;
using kovra::velaron_servers::CVelaronCommServer;

const std::string version_string = kovra::COMM_VERSION;
// The default paths stand unless -c or -b replaces them, so ParseArguments() has to run before the
// two InitConfigFile() calls in init().
std::string configName = "zk_comm.config.module.json";
std::string localConfigName = "zk_comm.local";
// Seconds since the Epoch, taken as the first step of init(). Besides being printed, it becomes
// the party_id when the local file holds none.
int64_t start_time = 0;

// Atomic because the thread that shuts down sets it while the scheduler thread polls it. Nothing
// sets it back to false, so the scheduler cannot be started again in the same process.
std::atomic<bool> exit_scheduler{false};
std::thread scheduler_thread;

// These pointers are filled during static initialisation, before main() runs and therefore before
// any option or configuration file has been read.
kovra::STATUS* status = kovra::STATUS::getInstance();
kovra::CConfigFile* cConfigFile = kovra::CConfigFile::getInstance();
kovra::CLocalConfigFile* cLocalConfigFile = kovra::CLocalConfigFile::getInstance();
kovra::comm::CUDPCommunicator* cUDPCommunicator = kovra::comm::CUDPCommunicator::getInstance();
kovra::CKovraModulesManager* cModulesManager = kovra::CKovraModulesManager::getInstance();
notification::CLEDs* cLeds = notification::CLEDs::getInstance();
notification::CBuzzer* cBuzzer = notification::CBuzzer::getInstance();

// Configuration values checked at start-up.
struct SETTINGS {
    std::string module_id;
    std::string group_id;
    // Stays empty when the local file already has a "unitID"; defineMe() then uses the local
    // value. unit_description works the same way.
    std::string unit_id;
    std::string unit_description;
    std::string listening_ip;
    int listening_port = 0;
    bool logger_enabled = false;
    bool logger_debug = false;
};
// Written by readSettings() before the scheduler and receiver start and only read afterwards,
// which is why it has no lock.
SETTINGS settings;

// Rejects an absent key or a value of another type, but an empty string passes.
std::string requireString(const Json& config, const char* key) {
    if (!config.is_object() || !config.contains(key)) {
        configurationError(key, "is missing");
    }
    if (!config[key].is_string()) {
        configurationError(key, "must be a string");
    }
    return config[key].get<std::string>();
}

// The port is a JSON string, not a number. Leading zeros are accepted, so "08080" gives 8080, and
// an empty string leaves port at 0, which the range check after the loop refuses.
int requirePort(const Json& config, const char* key) {
    const std::string text = requireString(config, key);
    int port = 0;
    for (const char c : text) {
        // Testing port before the next digit is added keeps the product small: at most 65535 * 10
        // + 9 = 655359, so a long digit string cannot overflow the int. "700000" is refused here
        // at its sixth digit, when port is already 70000; "70000" leaves the loop and is refused
        // by the check below.
        if (c < '0' || c > '9' || port > 65535) {
            configurationError(key, "must be a string holding a port number (1-65535)");
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        configurationError(key, "must be a string holding a port number (1-65535)");
    }
    return port;
}

// Every configuration key of this file, checked once after both files are read, before any
// thread runs.
void readSettings() {
    const Json& config = cConfigFile->GetConfigJSON();
    settings.module_id = requireString(config, "module_id");
    settings.group_id = requireString(config, "groupID");
    // A value in the local file takes precedence, so the configuration key is demanded only when
    // the local one is missing or empty. localValueOr() applies the same precedence later, and the
    // two must stay in step.
    if (cLocalConfigFile->getStringField("unitID").empty()) {
        settings.unit_id = requireString(config, "unitID");
    }
    if (cLocalConfigFile->getStringField("unitDescription").empty()) {
        settings.unit_description = requireString(config, "unitDescription");
    }
    settings.listening_ip = requireString(config, "s2s_udp_listening_ip");
    settings.listening_port = requirePort(config, "s2s_udp_listening_port");
    settings.logger_enabled = optionalBool(config, "logger_enabled");
    settings.logger_debug = optionalBool(config, "logger_debug");
}

void printOptions() {
    std::cout << COLOR_YELLOW << std::endl
              << "Options" << std::endl
              << "\t--config:          -c ./config.json   default [./zk_comm.config.module.json]"
              << std::endl
              << "\t--bconfig:         -b ./bconfig.json  default [./zk_comm.local]" << std::endl
              << "\t--version:         -v" << COLOR_RESET << std::flush;
}

constexpr kovra::program_start::PROGRAM kProgram{"Vantorix Communicator Server version ",
                                                 kovra::COMM_VERSION, "KOVRA COMMUNICATOR",
                                                 printOptions, true};

void installSignalHandlers() {
    kovra::CQuitSignal::install({SIGINT, SIGTERM});
    kovra::CQuitSignal::hold();
}

void printStartTime() {
    std::cout << COLOR_YELLOW << kovra::program_start::calendarTime(start_time) << COLOR_RESET
              << start_time << " seconds since the Epoch" << std::endl;
}

void initLogger() {
    if (!settings.logger_enabled) {
        std::cout << COLOR_BOLD_BLUE << "Logging is " << COLOR_RESET << COLOR_BOLD_RED << "DISABLED"
                  << COLOR_RESET << std::endl;
        return;
    }
    // logger_debug matters only when logger_enabled is true, since the disabled case has returned
    // by now.
    const kovra::log::Severity threshold =
        settings.logger_debug ? kovra::log::Severity::debug : kovra::log::Severity::info;
    std::cout << COLOR_BOLD_BLUE << "Logging is " << COLOR_RESET << COLOR_BOLD_GREEN << "ENABLED"
              << COLOR_RESET << std::endl;

    const std::string file_name = kovra::log::runFileName();

    std::cout << COLOR_BOLD_BLUE << "Logging to " << COLOR_RESET << "log"
              << " detailed:" << file_name << std::endl;
    kovra::log::init(file_name, threshold);
    LOG_INFO << "Vantorix Communicator Server version " << version_string;
}

// Returns the local value if it is non-empty; otherwise hands the fallback to the local
// configuration and returns it. A value generated for the first run is thus recorded there rather
// than just used once.
std::string localValueOr(const char* key, const std::string& fallback) {
    const std::string value = cLocalConfigFile->getStringField(key);
    if (!value.empty()) {
        return value;
    }
    cLocalConfigFile->addStringField(key, fallback);
    cLocalConfigFile->apply();
    return fallback;
}

// The stored value of an identity key, else a fresh id stored. Without random bytes a fresh
// id could be another unit's, so the start ends there.
std::string storedOrFreshId(const char* key) {
    const std::string stored = cLocalConfigFile->getStringField(key);
    if (!stored.empty()) {
        return stored;
    }
    const std::string fresh = kovra::freshId(start_time);
    if (fresh.empty()) {
        std::cout << COLOR_BOLD_RED << "No random bytes from the kernel for a new \"" << key << "\""
                  << COLOR_RESET << std::endl;
        std::exit(1);
    }
    return localValueOr(key, fresh);
}

void defineMe() {
    const std::string party_id = storedOrFreshId("party_id");
    const std::string module_key = storedOrFreshId("module_key");
    const std::string unit_id = localValueOr("unitID", settings.unit_id);
    const std::string unit_description = localValueOr("unitDescription", settings.unit_description);

    std::cout << COLOR_BOLD_BLUE << "party_id " << COLOR_RESET << COLOR_YELLOW << party_id
              << COLOR_RESET << std::endl;
    std::cout << COLOR_BOLD_BLUE << "module_key " << COLOR_RESET << COLOR_YELLOW << module_key
              << COLOR_RESET << std::endl;

    kovra::CVelaronUnitMe::getInstance()->updateUnitInfo([&](kovra::VELARON_UNIT_INFO& unit) {
        unit.party_id = party_id;
        unit.unit_name = unit_id;
        unit.description = unit_description;
        unit.group_id = settings.group_id;
    });
    cModulesManager->setIdentity(settings.module_id, module_key);
}

// One pass takes about 100 ms plus its work, so tick 50 falls about 5 s after the start and tick
// 100 about 10 s.
void scheduler() {
    uint64_t tick = 0;
    while (!exit_scheduler) {
        try {
            ++tick;
            // Refreshed before the tick tests below, so the periodic ID goes by the link state of
            // this same pass.
            status->m_online = CVelaronCommServer::getInstance()->getLinkStatus() ==
                               kovra::velaron_servers::SOCKET_STATUS_REGISTERED;
            cLeds->update();
            cBuzzer->update();
            // With a silence limit of 5 s and a check about every 5 s, a module can be silent for
            // roughly 10 s before it is marked.
            if (tick % 50 == 0) {
                cModulesManager->handleDeadModules();
            }
            // If the link is down on tick 100 the send is skipped, not postponed; the next chance
            // is tick 200.
            if (tick % 100 == 0 && status->m_online) {
                kovra::velaron_servers::CVelaronFacade::getInstance()->API_sendID(std::string());
            }
        } catch (const std::exception& e) {
            // An exception leaving a thread function would call std::terminate(). Caught inside
            // the loop, it costs only the rest of this pass.
            LOG_ERROR << "scheduler: " << e.what();
        } catch (...) {
            LOG_ERROR << "scheduler: unknown exception";
        }
        // Outside the try block, so a pass that keeps throwing still waits instead of spinning.
        usleep(100000);
    }
}

void initScheduler() {
    scheduler_thread = std::thread(scheduler);
}

// Returns once the current pass and its sleep are over. The joinable() test makes it harmless when
// the thread was never started or has already been joined. It must not be called from the
// scheduler thread, which cannot join itself.
void stopScheduler() {
    exit_scheduler = true;
    if (scheduler_thread.joinable()) {
        scheduler_thread.join();
    }
}

void onReceive(const char* buffer, int length, sockaddr_in* sender) {
    cModulesManager->parseIntermoduleMessage(buffer, length, sender);
}

// The scheduler is joined before the LEDs are shut down because its passes call cLeds->update(),
// and before the cloud client is shut down because they query and use that link.
void uninit() {
    status->m_exit_requested = true;
    stopScheduler();
    cLeds->uninit();
    CVelaronCommServer::getInstance()->uninit(true);
    cUDPCommunicator->stop();
}

// A failure after the scheduler started: stop it and the LED before the process ends.
[[noreturn]] void abortStartUp(int exit_status) {
    status->m_exit_requested = true;
    // std::exit() destroys static objects, and destroying a std::thread that is still joinable
    // calls std::terminate().
    stopScheduler();
    cLeds->uninit();
    std::exit(exit_status);
}

void initSockets() {
    const int result =
        cUDPCommunicator->init(settings.listening_ip.c_str(), settings.listening_port);
    if (result != 0) {
        // The non-zero result of the socket set-up becomes the exit status of the process.
        abortStartUp(result);
    }
    // The handler is set before start() so that the first datagram already finds it.
    cUDPCommunicator->SetMessageOnReceive(onReceive);
    cUDPCommunicator->start();
}

void init(int argc, char** argv) {
    start_time = static_cast<int64_t>(std::time(nullptr));
    kovra::program_start::readCommandLine(argc, argv, kProgram, configName, localConfigName);
    kovra::program_start::printStartLine(kProgram);
    installSignalHandlers();
    cConfigFile->InitConfigFile(configName);
    cLocalConfigFile->InitConfigFile(localConfigName);
    readSettings();
    kovra::program_start::printVersion(kProgram);
    printStartTime();
    initLogger();
    defineMe();
    initGPIO();
    initScheduler();
    initSockets();
    try {
        CVelaronCommServer::getInstance()->start();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        LOG_ERROR << "Communication server client failed to start: " << e.what();
        uninit();
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    init(argc, argv);
    kovra::CQuitSignal::release();
    while (!status->m_exit_requested) {
        if (kovra::CQuitSignal::waitFor(1000) != 0) {
            // One write, so that the other threads' console lines cannot split it.
            std::cout << std::string(COLOR_YELLOW) + "\nTERMINATING AT USER REQUEST\n" + COLOR_RESET
                      << std::flush;
            try {
                uninit();
            } catch (...) {
                // The process ends with status 0 whatever the shutdown threw.
            }
        }
    }
    return 0;
}
