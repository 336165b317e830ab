#include "localConfigFile.h"

#include "colors.h"
#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

namespace kovra {

namespace {

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file being written, for discardUnfinishedWrite(): a fixed buffer, since a
// signal handler may read it at any moment. Writes are serialised so that one name at a time
// is in it.
std::mutex g_write_mutex;
char g_temp_path[PATH_MAX];
std::atomic<bool> g_writing{false};

// The new text goes to a temporary file in the same folder, which is then renamed over the
// old one: a crash or a full disk mid-write leaves the old file whole.
bool replaceFile(const std::string& path, const std::string& data) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    const std::string temp_template = path + ".XXXXXX";
    if (temp_template.size() >= sizeof(g_temp_path)) {
        return false;
    }
    std::memcpy(g_temp_path, temp_template.c_str(), temp_template.size() + 1);
    g_writing = true;
    const int fd = ::mkstemp(g_temp_path);
    if (fd < 0) {
        g_writing = false;
        return false;
    }
    struct stat old_file {};
    const mode_t mode = ::stat(path.c_str(), &old_file) == 0 ? (old_file.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(g_temp_path, path.c_str()) == 0;
    if (!ok) {
        ::unlink(g_temp_path);
    }
    g_writing = false;
    if (!ok) {
        return false;
    }
    // Makes the rename itself durable; the new contents are already on disk either way.
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

void CLocalConfigFile::discardUnfinishedWrite() {
    if (g_writing) {
        ::unlink(g_temp_path);
    }
}

CLocalConfigFile* CLocalConfigFile::getInstance() {
    static CLocalConfigFile instance;
    return &instance;
}

void CLocalConfigFile::InitConfigFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    m_json = Json();
    m_path = path;
    ReadFile(path);
    ParseData(m_text.str());
}

std::string CLocalConfigFile::getStringField(const std::string& key) const {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    if (!m_json.is_object()) {
        return "";
    }
    const auto it = m_json.find(key);
    if (it == m_json.end() || !it->is_string()) {
        return "";
    }
    return it->get<std::string>();
}

int32_t CLocalConfigFile::getNumericField(const std::string& key) const {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    if (!m_json.is_object()) {
        return -1;
    }
    const auto it = m_json.find(key);
    if (it == m_json.end()) {
        return -1;
    }
    if (it->is_number_unsigned()) {
        return static_cast<int32_t>(static_cast<uint32_t>(it->get<uint64_t>()));
    }
    if (it->is_number_integer()) {
        return static_cast<int32_t>(static_cast<uint32_t>(it->get<int64_t>()));
    }
    return -1;
}

void CLocalConfigFile::addStringField(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    if (!m_json.is_object()) {
        m_json = Json::object();
    }
    m_json[key] = value;
}

void CLocalConfigFile::addNumericField(const std::string& key, uint32_t value) {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    if (!m_json.is_object()) {
        m_json = Json::object();
    }
    m_json[key] = value;
}

void CLocalConfigFile::apply() {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    WriteFile(m_path);
}

void CLocalConfigFile::clearFile() {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    m_json = Json();
    WriteFile(m_path);
}

void CLocalConfigFile::ReadFile(const std::string& path) {
    std::cout << COLOR_BLUE << "Read internal config file: " << COLOR_RESET << COLOR_GREEN << path
              << COLOR_RESET << COLOR_BLUE << " ...." << COLOR_RESET;
    m_text.str("");
    m_text.clear();
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (file.is_open()) {
        m_text << file.rdbuf();
        std::cout << COLOR_GREEN << " succeeded " << COLOR_RESET << std::endl;
        return;
    }
    std::cout << COLOR_YELLOW << " trying to create one " << COLOR_RESET << std::endl;
    WriteFile(path);
    m_text.clear();
    m_text << m_json.dump();
}

bool CLocalConfigFile::ParseData(const std::string& text) {
    try {
        m_json = Json::parse(removeComments(text));
    } catch (const Json::exception& e) {
        std::cerr << e.what() << std::endl;
        return false;
    }
    return true;
}

void CLocalConfigFile::WriteFile(const std::string& path) {
    std::cout << COLOR_BLUE << "Write internal config file: " << COLOR_RESET << COLOR_GREEN << path
              << COLOR_RESET << COLOR_BLUE << " ...." << COLOR_RESET;
    if (!replaceFile(path, m_json.dump())) {
        std::cout << COLOR_RED << " FAILED " << COLOR_RESET << std::endl;
        LOG_ERROR << "Write internal config file: " << path << " FAILED";
        // Any thread may get here: the exit must not run the destructors of objects whose
        // threads are still running (a joinable thread ends the process with an abort).
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::cout << COLOR_GREEN << " succeeded " << COLOR_RESET << std::endl;
}

}  // namespace kovra
