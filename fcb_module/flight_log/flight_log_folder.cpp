/*
 * Keeps a table of the log files in one folder with their sizes and a running total, and deletes
 * from the front of the table when more room is wanted. prepare() builds the table from the disk;
 * after that it changes only through what callers report with setSize(), grew() and forget(), and
 * through makeRoom(), so a write nobody reports is not counted. The total has to equal the sum of
 * the entries, which is why each change to an entry adjusts both under the same lock. Free space
 * is asked of a replaceable function and does not enter the limit.
 */
#include "flight_log/flight_log_folder.h"

#include "logging.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>

namespace kovra::fcb {

namespace {

// The text must be longer than the suffix, so a file named just ".tlog" does not count as a log.
bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// Each missing folder of `path` in turn, as mkdir -p does.
bool makeFolders(const std::string& path, std::string& error) {
    // The search starts at 1 to pass over the leading slash: "/a/b" makes "/a" and then, when no
    // slash is left, the whole "/a/b".
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (!part.empty() && ::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
            error = "cannot make " + part + ": " + std::strerror(errno);
            return false;
        }
        if (at == std::string::npos) {
            break;
        }
    }
    // EEXIST above also comes back when a plain file has the name, so the end result is checked to
    // be a folder.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    return true;
}

}  // namespace

bool CFlightLogFolder::statvfsFreeSpace(const std::string& folder, uint64_t& free_bytes) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) {
        return false;
    }
    // f_bavail counts blocks of f_frsize bytes; it is widened first so that the product is not cut
    // to 32 bits where those types are narrow.
    free_bytes = static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    return true;
}

CFlightLogFolder::CFlightLogFolder(std::string folder, uint64_t max_total_bytes,
                                   FreeSpace free_space)
    : m_folder(std::move(folder)),
      m_max_total(max_total_bytes),
      m_free_space(std::move(free_space)) {}

bool CFlightLogFolder::isLogFile(const std::string& name) {
    return endsWith(name, ".tlog") || endsWith(name, ".dropped") || isAutopilotLog(name);
}

bool CFlightLogFolder::isAutopilotLog(const std::string& name) {
    if (name.find("autopilot-") == std::string::npos) {
        return false;
    }
    for (const char* suffix : {".bin", ".ulg", ".bin.part", ".ulg.part"}) {
        if (endsWith(name, suffix)) {
            return true;
        }
    }
    return false;
}

// Can be called again: the table is rebuilt from what is on the disk and replaces the earlier
// counts. The folder is read without the lock, and only the exchange of the table holds it. On
// failure the earlier table stays as it was.
bool CFlightLogFolder::prepare(std::string& error) {
    if (!makeFolders(m_folder, error)) {
        return false;
    }
    DIR* dir = ::opendir(m_folder.c_str());
    if (dir == nullptr) {
        error = "cannot read " + m_folder + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::tuple<timespec, std::string, uint64_t>> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat status {};
        // A file that vanished between readdir and stat is passed over like one that is no log.
        if (!isLogFile(name) || ::stat((m_folder + "/" + name).c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        found.emplace_back(status.st_mtim, name, static_cast<uint64_t>(status.st_size));
    }
    ::closedir(dir);
    std::lock_guard<std::mutex> guard(m_lock);
    // Files with the same modification time are ordered by name, so that the order of removal does
    // not depend on the order readdir gives.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        const timespec& ta = std::get<0>(a);
        const timespec& tb = std::get<0>(b);
        return std::tie(ta.tv_sec, ta.tv_nsec, std::get<1>(a)) <
               std::tie(tb.tv_sec, tb.tv_nsec, std::get<1>(b));
    });
    m_entries.clear();
    m_total = 0;
    for (const auto& [time, name, size] : found) {
        m_entries.push_back({name, size});
        m_total += size;
    }
    m_prepared = true;
    return true;
}

bool CFlightLogFolder::prepared() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_prepared;
}

void CFlightLogFolder::setSize(const std::string& name, uint64_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    setSizeLocked(name, size);
}

// The caller holds m_lock. A known file keeps its place in the age order when its size changes,
// and a new one goes to the end as the youngest. With a total of 1000, a file going from 300 to
// 500 bytes makes it 1200.
void CFlightLogFolder::setSizeLocked(const std::string& name, uint64_t size) {
    for (ENTRY& entry : m_entries) {
        if (entry.name == name) {
            m_total = m_total - entry.size + size;
            entry.size = size;
            return;
        }
    }
    m_entries.push_back({name, size});
    m_total += size;
}

void CFlightLogFolder::grew(const std::string& name, uint64_t bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (ENTRY& entry : m_entries) {
        if (entry.name == name) {
            entry.size += bytes;
            m_total += bytes;
            return;
        }
    }
    // The lock is already held and cannot be taken twice by one thread, so this must not call
    // setSize().
    setSizeLocked(name, bytes);
}

// An unknown name is ignored. Only the count changes; the file on the disk is left alone.
void CFlightLogFolder::forget(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const ENTRY& entry) { return entry.name == name; });
    if (found != m_entries.end()) {
        m_total -= found->size;
        m_entries.erase(found);
    }
}

void CFlightLogFolder::setWriting(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_writing = name;
}

std::string CFlightLogFolder::writing() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_writing;
}

// `size` is left untouched when the file is not counted, which lets a caller keep a value it
// already has.
bool CFlightLogFolder::sizeOf(const std::string& name, uint64_t& size) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ENTRY& entry : m_entries) {
        if (entry.name == name) {
            size = entry.size;
            return true;
        }
    }
    return false;
}

uint64_t CFlightLogFolder::totalBytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

// With a limit of 1000, a total of 900 and 300 wanted, removing an oldest file of 250 leaves 650
// and all 300 fit. If each file is in `keep`, nothing goes and the answer is 100. The lock is held
// throughout, so the table cannot change under the iterator.
uint64_t CFlightLogFolder::makeRoom(uint64_t wanted, const std::vector<std::string>& keep) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto entry = m_entries.begin();
         entry != m_entries.end() && m_total + wanted > m_max_total;) {
        if (std::find(keep.begin(), keep.end(), entry->name) != keep.end()) {
            ++entry;
            continue;
        }
        const std::string path = m_folder + "/" + entry->name;
        // A file already gone counts as removed, since its bytes are free. One that cannot be
        // removed stays in the total, and the next oldest is tried instead.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            LOG_WARNING << "Flight log: cannot remove " << path << ": " << std::strerror(errno);
            ++entry;
            continue;
        }
        LOG_INFO << "Flight log: removed " << path << " to stay within max_total_mb";
        m_total -= entry->size;
        entry = m_entries.erase(entry);
    }
    // The comparison comes first because the unsigned subtraction would wrap to a huge number once
    // the total is above the limit.
    return m_total >= m_max_total ? 0 : std::min(wanted, m_max_total - m_total);
}

// An empty function gives false, the same answer as a file system that cannot be asked.
bool CFlightLogFolder::freeBytes(uint64_t& free_bytes) const {
    return m_free_space && m_free_space(m_folder, free_bytes);
}

}  // namespace kovra::fcb
