#pragma once

// One text log file per run, in the layout:
//   2026-12-22 17:18:52.123 INFO  [12345] [function@42] message
// Console output is separate; only what goes through these macros reaches the file.

#include <spdlog/spdlog.h>

#include <sstream>
#include <string>

namespace kovra::log {

enum class Severity { error, warning, info, debug };

// "./logs/log_" + local time as "%d-%m-%Y_%H-%M-%S" + ".log"; creates "./logs/" (a failure is
// left to the file's opening).
std::string runFileName();
// Opens the log file and sets the threshold. Without a call nothing is logged.
bool init(const std::string& file_name, Severity threshold);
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
