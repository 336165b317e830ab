#include "localConfigFile.h"

#include "colors.h"
#include "logging.h"
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace kovra {

namespace {

// The file a path finally names, following symbolic links (also to a target that does not
// exist yet): the file is replaced there, so that the link stays and its target is updated.
std::string resolveLinks(const std::string& path) {
    // As the kernel does, a chain this long is taken for a loop; the path is then left as it is
    // and opening it fails.
    constexpr int MAX_LINKS = 40;
    std::string current = path;
    for (int i = 0; i < MAX_LINKS; ++i) {
        struct stat entry {};
        if (::lstat(current.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) {
            return current;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            return current;
        }
        const std::string next(target, static_cast<std::size_t>(length));
        current = next[0] == '/' ? next : folderOf(current) + "/" + next;
    }
    return path;
}

// Whether this process could rename a new file over `path`: it needs to write the folder, and
// in a sticky folder to own the file or the folder.
bool canReplace(const std::string& path) {
    const std::string folder = folderOf(path);
    if (::eaccess(folder.c_str(), W_OK | X_OK) != 0) {
        return false;
    }
    struct stat folder_stat {};
    struct stat file_stat {};
    if (::stat(folder.c_str(), &folder_stat) != 0 || ::stat(path.c_str(), &file_stat) != 0) {
        return false;
    }
    const uid_t me = ::geteuid();
    return !(folder_stat.st_mode & S_ISVTX) || me == 0 || me == file_stat.st_uid ||
           me == folder_stat.st_uid;
}

// Reads the whole file; false with errno set when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// The temporary file being written, for discardUnfinishedWrite(): a fixed buffer, since a
// signal handler may read it at any moment. Writes are serialised so that one name at a time
// is in it.
std::mutex g_write_mutex;
char g_temp_path[PATH_MAX];
std::atomic<bool> g_writing{false};

// A crash or a full disk mid-write leaves the old file whole; the file keeps its permissions.
// False with errno set when the file could not be replaced.
bool replaceLocalFile(const std::string& link_or_path, const std::string& data) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    const std::string path = resolveLinks(link_or_path);
    REPLACE_FILE_OPTIONS options;
    struct stat old_file {};
    if (::stat(path.c_str(), &old_file) == 0) {
        options.mode = old_file.st_mode & 07777;
    }
    options.temp_path = g_temp_path;
    g_writing = true;
    const bool replaced = replaceFile(path, data, options);
    g_writing = false;
    return replaced;
}

[[noreturn]] void exitOnReadFailure(const std::string& path) {
    const std::string reason = std::strerror(errno);
    std::cout << COLOR_RED << " FAILED " << COLOR_RESET << reason << std::endl;
    LOG_ERROR << "Read internal config file: " << path << " FAILED: " << reason;
    std::fflush(nullptr);
    std::_Exit(1);
}

// The reader strips comments without knowing JSON strings, so a "//" or "/*" in a stored value
// (a unit renamed from the cloud) would cut the file short at the next start and lose every
// value. In the compact form a solidus appears only inside strings, where \u002f reads the same.
std::string withoutSolidus(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == '/') {
            result += "\\u002f";
        } else {
            result += c;
        }
    }
    return result;
}

// In one piece, so that other threads' console lines cannot split it.
std::string writeLine(const std::string& path, bool written) {
    return std::string(COLOR_BLUE) + "Write internal config file: " + COLOR_RESET + COLOR_GREEN +
           path + COLOR_RESET + COLOR_BLUE + " ...." + COLOR_RESET +
           (written ? std::string(COLOR_GREEN) + " succeeded "
                    : std::string(COLOR_RED) + " FAILED ") +
           COLOR_RESET + "\n";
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

bool CLocalConfigFile::tryApply(std::string& error) {
    std::lock_guard<std::mutex> guard(m_json_mutex);
    if (!replaceLocalFile(m_path, withoutSolidus(m_json.dump()))) {
        error = std::strerror(errno);
        return false;
    }
    std::cout << writeLine(m_path, true) << std::flush;
    return true;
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
    std::string text;
    if (readWhole(path, text)) {
        // Found unwritable only at the first change, it would end the program while it runs.
        if (!canReplace(resolveLinks(path))) {
            errno = EACCES;
            exitOnReadFailure(path);
        }
        m_text << text;
        std::cout << COLOR_GREEN << " succeeded " << COLOR_RESET << std::endl;
        return;
    }
    // Only a file that is not there is made anew: one that exists but cannot be read holds the
    // unit's identity, which a new file would replace.
    if (errno != ENOENT) {
        exitOnReadFailure(path);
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
    if (!replaceLocalFile(path, withoutSolidus(m_json.dump()))) {
        std::cout << writeLine(path, false) << std::flush;
        LOG_ERROR << "Write internal config file: " << path << " FAILED";
        // Any thread may get here: the exit must not run the destructors of objects whose
        // threads are still running (a joinable thread ends the process with an abort).
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::cout << writeLine(path, true) << std::flush;
}

}  // namespace kovra
