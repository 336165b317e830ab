/*
 * Keeps a one-word file in the service's runtime folder in step with what is known of the
 * vehicle's arming. A write replaces the file only when the state differs from the last one
 * written, and a failed write falls back to deleting the file, so that an outdated word isn't left
 * for readers. Forgetting the state deletes the file too. Both paths share one lock, one removal
 * helper and one failure flag, which limits a run of failures to a single message.
 */
#include "vehicle_state/vehicle_state_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "colors.h"
#include "logging.h"
#include "replace_file.h"

namespace kovra::fcb {

namespace {

constexpr const char* kStillTrusted =
    "; it still says a state that is no longer known, and a package upgrade trusts it";

// RUNTIME_DIRECTORY lists one folder per RuntimeDirectory= entry, separated by colons.
std::string runtimeFolder() {
    // With "/run/a:/run/b" the result is "/run/a"; without a colon find gives npos and substr
    // keeps the whole text.
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (folders == nullptr) {
        return "";
    }
    const std::string list(folders);
    return list.substr(0, list.find(':'));
}

void say(bool problem, const std::string& text) {
    std::cout << COLOR_YELLOW << text << COLOR_RESET << std::endl;
    if (problem) {
        LOG_WARNING << text;
    } else {
        LOG_INFO << text;
    }
}

}  // namespace

CVehicleStateFile& CVehicleStateFile::getInstance() {
    // The environment is read once, at the first call; later changes to it have no effect.
    static CVehicleStateFile instance(runtimeFolder());
    return instance;
}

CVehicleStateFile::CVehicleStateFile(const std::string& folder) {
    if (!folder.empty()) {
        m_path = folder + "/" + kFileName;
    }
}

bool CVehicleStateFile::write(bool armed) {
    if (m_path.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // An empty m_written equals neither true nor false, so the first write, and the one after a
    // failure or forget(), always reaches the disk.
    if (m_written == armed) {
        return true;
    }
    REPLACE_FILE_OPTIONS options;
    // The folder is in memory, and a flush could hold up the autopilot's thread.
    options.durable = false;
    if (replaceFile(m_path, armed ? "armed\n" : "disarmed\n", options)) {
        m_written = armed;
        m_maybe_present = true;
        if (m_failing) {
            m_failing = false;
            say(false, "Vehicle state file " + m_path + " is written again");
        }
        return true;
    }
    // Copied before removeFile, whose unlink can overwrite errno.
    const std::string reason = std::strerror(errno);
    m_written.reset();
    bool existed = false;
    int error = 0;
    const bool removed = removeFile(existed, error);
    if (!m_failing) {
        m_failing = true;
        say(true, "Vehicle state file " + m_path + " cannot be written: " + reason +
                      (removed ? "; no file is left, so a package upgrade restarts nothing "
                                 "until it is written again"
                               : "; nor can it be removed: " + std::string(std::strerror(error)) +
                                     kStillTrusted));
    }
    return false;
}

bool CVehicleStateFile::forget() {
    if (m_path.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_written.reset();
    // Starts true, so the first forget() tries the removal even if this process wrote nothing;
    // after a success, repeated calls stop here until a write puts a file back.
    if (!m_maybe_present) {
        return true;
    }
    bool existed = false;
    int error = 0;
    if (removeFile(existed, error)) {
        m_failing = false;
        if (existed) {
            say(false, "Vehicle state file " + m_path +
                           " removed: no heartbeat from the autopilot; a package upgrade "
                           "restarts nothing until one comes");
        }
        return true;
    }
    if (!m_failing) {
        m_failing = true;
        say(true, "Vehicle state file " + m_path + " cannot be removed: " + std::strerror(error) +
                      kStillTrusted);
    }
    return false;
}

// The caller holds m_lock. A missing file (ENOENT) counts as success with `existed` false; `error`
// is set only when false is returned, and m_maybe_present then keeps its value so a later forget()
// tries again.
bool CVehicleStateFile::removeFile(bool& existed, int& error) {
    existed = ::unlink(m_path.c_str()) == 0;
    if (!existed && errno != ENOENT) {
        error = errno;
        return false;
    }
    m_maybe_present = false;
    return true;
}

}  // namespace kovra::fcb
