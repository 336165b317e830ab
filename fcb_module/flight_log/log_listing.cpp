/*
 * Turns the folder's contents into the entries a station is shown. The whole listing and the
 * lookup of one name both go through describe(), so a name can be found only if the listing would
 * hold it too. Sizes come from the file system, except for the log being written, whose size comes
 * from the folder's own count. Nothing is cached: each call looks at the disk again.
 */
#include "flight_log/log_listing.h"

#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>

namespace kovra::fcb {

namespace {

constexpr const char* kAutopilotMark = "autopilot-";
// A ".dropped" neighbour is one line of JSON; anything longer is not one.
constexpr std::size_t kDroppedMaxBytes = 4096;

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// Leaves out ".dropped" neighbours, whose count is given with their log, and autopilot logs still
// being fetched.
bool isListedName(const std::string& name) {
    return endsWith(name, ".tlog") ||
           (CFlightLogFolder::isAutopilotLog(name) && !endsWith(name, ".part"));
}

// The name must contain the mark, which isAutopilotLog() has checked before the call.
// "autopilot-3.bin" gives 3, and a mark with no digit after it gives -1. At most six digits are
// read.
int64_t autopilotId(const std::string& name) {
    const std::size_t at = name.find(kAutopilotMark);
    int64_t id = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + std::strlen(kAutopilotMark); i < name.size() && digits < 6; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            break;
        }
        id = id * 10 + (name[i] - '0');
        ++digits;
    }
    return digits == 0 ? -1 : id;
}

}  // namespace

// A zero byte is refused because the system calls would stop at it and open a different name from
// the one checked.
bool CLogListing::isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool CLogListing::readStart(const std::string& name, int64_t& start) {
    std::tm utc{};
    const char* end = strptime(name.c_str(), "%Y-%m-%d_%H-%M-%S", &utc);
    // strptime also takes numbers without leading zeros; requiring all 19 characters to be used
    // refuses such names. "2027-01-01_17-03-46_armed.tlog" gives 1798823026, read as UTC whatever
    // the board's time zone.
    if (end == nullptr || end != name.c_str() + 19) {
        return false;
    }
    start = static_cast<int64_t>(timegm(&utc));
    return true;
}

uint64_t CLogListing::readDropped(const std::string& path) {
    // A link at this name is not followed, and a pipe there cannot block the listing while it
    // waits for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    char text[kDroppedMaxBytes];
    const ssize_t length = ::read(fd, text, sizeof(text));
    ::close(fd);
    // A full buffer means there may be more to come, so 4095 bytes is the most that is accepted. A
    // missing, empty or unreadable neighbour counts as no loss.
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof(text)) {
        return 0;
    }
    try {
        const Json counts = Json::parse(text, text + length);
        if (validateField(counts, "frames_dropped", Json::value_t::number_unsigned)) {
            return counts["frames_dropped"].get<uint64_t>();
        }
    } catch (const std::exception&) {
    }
    return 0;
}

// On false, `entry` is left as it was.
bool CLogListing::describe(const CFlightLogFolder& folder, const std::string& name,
                           const std::string& writing, LOG_FILE_ENTRY& entry) {
    const std::string path = folder.path() + "/" + name;
    struct stat status {};
    // The name is checked before the path is used, so a request with a slash never reaches the
    // file system. lstat looks at a link itself, which is then refused as not a regular file.
    if (!isPlainName(name) || !isListedName(name) || ::lstat(path.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return false;
    }
    entry = LOG_FILE_ENTRY();
    entry.name = name;
    entry.bytes = static_cast<uint64_t>(status.st_size);
    if (!readStart(name, entry.start)) {
        entry.start = 0;
    }
    if (CFlightLogFolder::isAutopilotLog(name)) {
        entry.kind = "autopilot";
        entry.autopilot_id = autopilotId(name);
        return true;
    }
    // Searched for anywhere, because a numbered name such as "..._armed-2.tlog" does not end with
    // the kind.
    entry.kind = name.find("_armed") != std::string::npos ? "armed" : "ground";
    // The file being written is listed as far as whole records reach.
    entry.writing = name == writing && folder.sizeOf(name, entry.bytes);
    // Only ".tlog" names get this far, so cutting 5 characters takes off the suffix:
    // "x_armed.tlog" leads to "x_armed.dropped".
    entry.dropped = readDropped(folder.path() + "/" + name.substr(0, name.size() - 5) + ".dropped");
    return true;
}

// A folder that cannot be opened gives an empty list, the same as one without logs.
std::vector<LOG_FILE_ENTRY> CLogListing::read(const CFlightLogFolder& folder) {
    std::vector<LOG_FILE_ENTRY> entries;
    DIR* dir = ::opendir(folder.path().c_str());
    if (dir == nullptr) {
        return entries;
    }
    const std::string writing = folder.writing();
    while (const dirent* found = ::readdir(dir)) {
        LOG_FILE_ENTRY entry;
        if (describe(folder, found->d_name, writing, entry)) {
            entries.push_back(std::move(entry));
        }
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const LOG_FILE_ENTRY& a, const LOG_FILE_ENTRY& b) { return a.name < b.name; });
    return entries;
}

bool CLogListing::find(const CFlightLogFolder& folder, const std::string& name,
                       LOG_FILE_ENTRY& entry) {
    return describe(folder, name, folder.writing(), entry);
}

}  // namespace kovra::fcb
