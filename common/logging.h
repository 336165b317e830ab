#pragma once

// One text log file per run, in the layout:
//   2026-12-22 17:18:52.123 INFO  [12345] [function@42] message
// Console output is separate; only what goes through these macros reaches the file.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace kovra::log {

enum class Severity { error, warning, info, debug };

// So that the logs never fill the board's disk: a run's file that reaches `file_bytes` is rolled
// over (name.log to name.1.log, name.1.log to name.2.log, ...; a run keeps `run_files` files,
// its oldest removed), and at start the oldest log files of earlier runs in the folder are
// removed until they and this run's share fit in `folder_bytes`.
struct LIMITS {
    std::uintmax_t file_bytes = 10 * 1024 * 1024;
    std::size_t run_files = 5;
    std::uintmax_t folder_bytes = 100 * 1024 * 1024;
};

// "./logs/log_" + local time as "%d-%m-%Y_%H-%M-%S" + ".log"; creates "./logs/" (a failure is
// left to the file's opening).
std::string runFileName();
// Opens the log file and sets the threshold. Without a call nothing is logged.
bool init(const std::string& file_name, Severity threshold, const LIMITS& limits = LIMITS());
bool enabled(Severity severity);
void write(Severity severity, const char* function, int line, const std::string& text);

class CLogLine {
public:
    CLogLine(Severity severity, const char* function, int line)
        : m_severity(severity), m_function(function), m_line(line) {}
    ~CLogLine() { write(m_severity, m_function, m_line, m_stream.str()); }
    CLogLine(const CLogLine&) = delete;
    CLogLine& operator=(const CLogLine&) = delete;

    template <typename T>
    CLogLine& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }

private:
    Severity m_severity;
    const char* m_function;
    int m_line;
    std::ostringstream m_stream;
};

}  // namespace kovra::log

#define ZK_LOG(severity)                  \
    if (!kovra::log::enabled(severity)) { \
    } else                                \
        kovra::log::CLogLine(severity, __func__, __LINE__)

#define LOG_ERROR ZK_LOG(kovra::log::Severity::error)
#define LOG_WARNING ZK_LOG(kovra::log::Severity::warning)
#define LOG_INFO ZK_LOG(kovra::log::Severity::info)
#define LOG_DEBUG ZK_LOG(kovra::log::Severity::debug)
