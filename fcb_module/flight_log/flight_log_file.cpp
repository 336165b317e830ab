/*
 * Puts telemetry records into one log file at a time and keeps the size that a failed write is cut
 * back to. A caller opens a file, appends batches of records, syncs now and then, and adds to the
 * drop counts through dropped(), which writeDropped() saves beside the log. The descriptor tells
 * whether a file is open, while the names and counts outlive close(), so the drops of a closed log
 * can still be written until the next successful open() resets them. There is no locking here, so
 * all calls have to come from one thread.
 */
#include "flight_log/flight_log_file.h"

#include "helpers.h"
#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kovra::fcb {

namespace {

// The plain name and "-2" up to "-100" are tried.
constexpr int kMaxNameTries = 100;

// Whole or not at all: a short write to a file means its file system is full.
bool writeWhole(int fd, const void* bytes, std::size_t length, ssize_t& written) {
    do {
        written = ::write(fd, bytes, length);
    } while (written < 0 && errno == EINTR);
    // A short write is no error to the system and leaves errno as it was, so the reason is set
    // here for append() to read.
    if (written >= 0 && static_cast<std::size_t>(written) < length) {
        errno = ENOSPC;
    }
    return written >= 0 && static_cast<std::size_t>(written) == length;
}

// Whole seconds only: 1798823026500000 becomes 1798823026 and gives "2027-01-01_17-03-46". Two
// logs of one kind begun within the same second therefore get the same base name, which open()
// tells apart by number.
std::string timeName(uint64_t time_usec) {
    const time_t seconds = static_cast<time_t>(time_usec / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S", &utc);
    return text;
}

// The new name survives a power cut only once its folder is on the storage too.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool FLIGHT_LOG_DROPS::operator==(const FLIGHT_LOG_DROPS& other) const {
    return queue_full == other.queue_full && size_limit == other.size_limit &&
           low_free_space == other.low_free_space && write_failed == other.write_failed;
}

CFlightLogFile::~CFlightLogFile() {
    close();
}

// Any file still open is closed first, even when the new one then cannot be made. O_EXCL makes the
// name check and the creation one step, so an existing log is never opened or overwritten.
bool CFlightLogFile::open(const std::string& folder, uint64_t time_usec, const char* kind,
                          std::string& error) {
    close();
    const std::string base = timeName(time_usec) + "_" + kind;
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        const std::string stem = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        const std::string path = folder + "/" + stem + ".tlog";
        // Appending: a failed write is undone by truncation, and the next one starts there.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
        if (m_fd >= 0) {
            m_folder = folder;
            m_name = stem + ".tlog";
            m_dropped_name = stem + ".dropped";
            m_broken = false;
            m_out_of_space = false;
            m_unsynced = false;
            m_size = 0;
            m_frames = 0;
            // Both sets of counts start equal, so writeDropped() makes no neighbour until a frame
            // is lost.
            m_dropped = {};
            m_dropped_written = {};
            m_dropped_size = 0;
            syncFolder(folder);
            return true;
        }
        // Only a taken name is worth another try; a missing folder or a full disk would fail the
        // same way under the next name.
        if (errno != EEXIST) {
            error = "cannot make " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    error = "every name like " + folder + "/" + base + ".tlog is taken";
    return false;
}

// m_size moves on only after a whole write, so it marks the end of the last good batch. With
// m_size at 4000 and 120 of 300 bytes written, the file is cut from 4120 back to 4000 and none of
// the batch counts.
bool CFlightLogFile::append(const uint8_t* bytes, std::size_t length, uint64_t frames,
                            std::string& error) {
    if (m_fd < 0 || m_broken) {
        error = "the file is closed";
        return false;
    }
    ssize_t written = 0;
    if (writeWhole(m_fd, bytes, length, written)) {
        m_size += length;
        m_frames += frames;
        m_unsynced = true;
        return true;
    }
    // errno is read before the truncation below, which could overwrite it. The flag keeps its
    // value through later successful writes, until another write fails or a new file is opened.
    m_out_of_space = errno == ENOSPC || errno == EDQUOT;
    error = std::strerror(errno);
    // A record cut in two would garble every record after it for a reader.
    if (written > 0 && ::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
        // Part of a record now stays beyond m_size, and an appending write would land after it, so
        // append() refuses from here on.
        m_broken = true;
    }
    return false;
}

bool CFlightLogFile::sync(std::string& error) {
    if (m_fd < 0 || !m_unsynced) {
        return true;
    }
    if (::fdatasync(m_fd) != 0) {
        error = std::strerror(errno);
        return false;
    }
    m_unsynced = false;
    return true;
}

int64_t CFlightLogFile::writeDropped() {
    if (m_name.empty() || m_dropped == m_dropped_written) {
        return -1;
    }
    const std::string text = Json{{"frames_dropped", m_dropped.total()},
                                  {"queue_full", m_dropped.queue_full},
                                  {"size_limit", m_dropped.size_limit},
                                  {"low_free_space", m_dropped.low_free_space},
                                  {"write_failed", m_dropped.write_failed}}
                                 .dump() +
                             "\n";
    // Replaced, not opened: whatever stands at its name, a link to another file too, is never
    // written through.
    REPLACE_FILE_OPTIONS options;
    struct stat log_file {};
    // The mask drops the file type and keeps the permission bits. After close() there is no
    // descriptor to ask, and 0640, the mode open() asks for, is used.
    options.mode = ::fstat(m_fd, &log_file) == 0 ? (log_file.st_mode & 07777) : 0640;
    if (!replaceFile(m_folder + "/" + m_dropped_name, text, options)) {
        return -1;
    }
    // Noted only after a successful replacement, so that counts that failed to reach the disk are
    // tried again at the next call.
    m_dropped_written = m_dropped;
    m_dropped_size = text.size();
    return static_cast<int64_t>(text.size());
}

bool CFlightLogFile::close() {
    if (m_fd < 0) {
        return false;
    }
    std::string ignored;
    sync(ignored);
    ::close(m_fd);
    m_fd = -1;
    // A log that is empty but lost frames stays, so that its drop counts still have a log to
    // belong to.
    if (m_size == 0 && m_dropped.total() == 0) {
        return ::unlink((m_folder + "/" + m_name).c_str()) == 0;
    }
    return false;
}

}  // namespace kovra::fcb
