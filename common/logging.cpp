/*
 * Writes log records to a size-limited rotating file through spdlog. init() first makes room among
 * older log files, then opens the sink and stores the logger and the threshold, which stay
 * untouched if opening fails. From then on enabled() filters by that threshold, and write() adds
 * severity, thread and place to each text.
 */
#include "logging.h"

#include "report_throttle.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace kovra::log {

namespace {

std::shared_ptr<spdlog::logger> g_logger;
// Error is 0 and debug is 3, so -1 lets no severity through until init() succeeds.
std::atomic<int> g_threshold{-1};

// The files of either program's runs, rolled-over ones included: "log_" ... ".log".
bool isLogFile(const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    const std::string suffix = ".log";
    std::error_code error;
    // The size test keeps the subtraction below from wrapping. A rolled-over name such as
    // log_x.1.log still starts and ends the same way.
    return entry.is_regular_file(error) && name.rfind("log_", 0) == 0 &&
           name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void removeOldest(const std::string& file_name, const LIMITS& limits) {
    namespace fs = std::filesystem;
    struct LOG_FILE {
        fs::file_time_type time;
        fs::path path;
        std::uintmax_t bytes;
    };
    std::vector<LOG_FILE> files;
    std::uintmax_t total = 0;
    std::error_code error;
    const fs::path folder = fs::path(file_name).parent_path();
    // A folder that can't be listed sets the error code, which ends the loop without an exception.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end;
         !error && it != end; it.increment(error)) {
        if (!isLogFile(*it)) {
            continue;
        }
        std::error_code ignored;
        const LOG_FILE file{it->last_write_time(ignored), it->path(), it->file_size(ignored)};
        if (ignored) {
            continue;
        }
        files.push_back(file);
        total += file.bytes;
    }
    std::sort(files.begin(), files.end(), [](const LOG_FILE& a, const LOG_FILE& b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    // The new run's full share is set aside in advance: with the defaults, 5 files of 10 MiB take
    // 50 of the 100 MiB, which leaves 50 for earlier files.
    const std::uintmax_t run_bytes = limits.file_bytes * limits.run_files;
    const std::uintmax_t room =
        limits.folder_bytes > run_bytes ? limits.folder_bytes - run_bytes : 0;
    for (const LOG_FILE& file : files) {
        if (total <= room) {
            break;
        }
        std::error_code ignored;
        // Only a file really removed lowers the total; when one can't be, the next oldest goes
        // instead.
        if (fs::remove(file.path, ignored)) {
            total -= file.bytes;
        }
    }
}

// A full disk fails every record: one line a minute on the error stream, not one per record.
void reportFailure(const std::string& message) {
    static std::mutex lock;
    static CReportThrottle throttle;
    std::lock_guard<std::mutex> guard(lock);
    if (!throttle.allow()) {
        return;
    }
    std::cerr << "Log file cannot be written: " << message << std::endl;
}

spdlog::level::level_enum toSpdlog(Severity severity) {
    switch (severity) {
        case Severity::error:
            return spdlog::level::err;
        case Severity::warning:
            return spdlog::level::warn;
        case Severity::info:
            return spdlog::level::info;
        case Severity::debug:
            break;
    }
    return spdlog::level::debug;
}

const char* label(Severity severity) {
    switch (severity) {
        case Severity::error:
            return "ERROR";
        case Severity::warning:
            return "WARN ";
        case Severity::info:
            return "INFO ";
        case Severity::debug:
            break;
    }
    return "DEBUG";
}

}  // namespace

std::string runFileName() {
    const time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%d-%m-%Y_%H-%M-%S", &local);
    mkdir("./logs/", 0777);
    return std::string("./logs/log_") + stamp + ".log";
}

bool init(const std::string& file_name, Severity threshold, const LIMITS& limits) {
    removeOldest(file_name, limits);
    try {
        // The sink's last argument counts the rolled-over files besides the one being written: 5
        // gives name.log and .1 to .4. For 0 the unsigned subtraction would wrap to a huge count.
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file_name, limits.file_bytes, limits.run_files > 0 ? limits.run_files - 1 : 0);
        auto logger = std::make_shared<spdlog::logger>("zk", sink);
        logger->set_error_handler(reportFailure);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
        // A new spdlog logger drops debug records by default; here the choice is left to
        // enabled().
        logger->set_level(spdlog::level::debug);
        // Each record is flushed at once, so that it reaches the file even when the process ends
        // through _Exit().
        logger->flush_on(spdlog::level::debug);
        g_logger = logger;
        g_threshold = static_cast<int>(threshold);
        return true;
    } catch (const spdlog::spdlog_ex&) {
        // A log file that can't be opened leaves file logging off for this run.
        return false;
    }
}

bool enabled(Severity severity) {
    return static_cast<int>(severity) <= g_threshold.load(std::memory_order_relaxed);
}

void write(Severity severity, const char* function, int line, const std::string& text) {
    if (!g_logger) {
        return;
    }
    // The text is passed as an argument, not as the format, so braces in a message are printed as
    // they are.
    g_logger->log(toSpdlog(severity), "{} [{}] [{}@{}] {}", label(severity),
                  spdlog::details::os::thread_id(), function, line, text);
}

}  // namespace kovra::log
