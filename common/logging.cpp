/*
 * Writes severity-filtered text lines to a log file through one shared spdlog logger. The logging
 * macros ask enabled() first and build a line only when it passes; that line's destructor then
 * hands the finished text to write(). init() connects the two halves by storing the logger first
 * and the threshold second. Until it succeeds, enabled() refuses every severity and write()
 * returns at once.
 */
#include "logging.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <memory>

namespace kovra::log {

namespace {

std::shared_ptr<spdlog::logger> g_logger;
// Severities start at 0 (error), so -1 lets none through until init() stores a real threshold.
std::atomic<int> g_threshold{-1};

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

bool init(const std::string& file_name, Severity threshold) {
    try {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_name, false);
        auto logger = std::make_shared<spdlog::logger>("zk", sink);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
        // The logger lets all levels pass, because the filtering is done by enabled(); spdlog's
        // default level would drop debug lines.
        logger->set_level(spdlog::level::debug);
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
    // A lower number is more severe: with the threshold at info (2), error (0) and warning (1)
    // pass and debug (3) does not.
    return static_cast<int>(severity) <= g_threshold.load(std::memory_order_relaxed);
}

// Doesn't look at the threshold itself; callers are expected to have asked enabled().
void write(Severity severity, const char* function, int line, const std::string& text) {
    if (!g_logger) {
        return;
    }
    g_logger->log(toSpdlog(severity), "{} [{}] [{}@{}] {}", label(severity),
                  spdlog::details::os::thread_id(), function, line, text);
}

}  // namespace kovra::log
