#include "vehicle_state/vehicle_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "colors.h"

namespace kovra::fcb {

namespace {

// RUNTIME_DIRECTORY lists one folder per RuntimeDirectory= entry, separated by colons.
std::string runtimeFolder() {
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (folders == nullptr) {
        return "";
    }
    const std::string list(folders);
    return list.substr(0, list.find(':'));
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

CVehicleStateFile& CVehicleStateFile::getInstance() {
    static CVehicleStateFile instance(runtimeFolder());
    return instance;
}

CVehicleStateFile::CVehicleStateFile(const std::string& folder) {
    if (!folder.empty()) {
        m_path = folder + "/" + kFileName;
        m_temp_path = m_path + ".new";
    }
}

bool CVehicleStateFile::write(bool armed) {
    if (m_path.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // No fsync: the folder is in memory, and a flush could hold up the autopilot's thread.
    const int fd = ::open(m_temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeAll(fd, armed ? "armed\n" : "disarmed\n");
    const int error = ok ? 0 : errno;
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    ok = ok && ::rename(m_temp_path.c_str(), m_path.c_str()) == 0;
    if (!ok) {
        const int reported = error != 0 ? error : errno;
        ::unlink(m_temp_path.c_str());
        if (!m_warned) {
            m_warned = true;
            std::cout << COLOR_YELLOW << "Vehicle state file " << m_path
                      << " cannot be written: " << std::strerror(reported)
                      << "; a package upgrade will not restart the services" << COLOR_RESET
                      << std::endl;
        }
    }
    return ok;
}

}  // namespace kovra::fcb
