#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::fcb {

// Frames that did not reach a log file, by cause.
struct FLIGHT_LOG_DROPS {
    uint64_t queue_full = 0;
    uint64_t size_limit = 0;
    uint64_t low_free_space = 0;
    uint64_t write_failed = 0;

    uint64_t total() const { return queue_full + size_limit + low_free_space + write_failed; }
    bool operator==(const FLIGHT_LOG_DROPS& other) const;
    bool operator!=(const FLIGHT_LOG_DROPS& other) const { return !(*this == other); }
};

// One telemetry log: records of an 8-byte big-endian microsecond time stamp and a whole frame,
// written only whole, so that a failed write leaves the file as it was. Its neighbour
// "<name>.dropped" counts the frames it lost. Used by the log's writer thread only.
class CFlightLogFile {
public:
    CFlightLogFile() = default;
    ~CFlightLogFile();
    CFlightLogFile(const CFlightLogFile&) = delete;
    CFlightLogFile& operator=(const CFlightLogFile&) = delete;

    // Makes a new file in `folder` named by `time_usec` (UTC) and `kind`, as
    // "2027-01-01_17-03-46_armed.tlog" ("-2" and on when that name is taken).
    bool open(const std::string& folder, uint64_t time_usec, const char* kind, std::string& error);
    bool isOpen() const { return m_fd >= 0; }
    // Set when a failed write could not be undone: the file takes no more records.
    bool isBroken() const { return m_broken; }
    // The last failed write found the file system full.
    bool outOfSpace() const { return m_out_of_space; }
    const std::string& name() const { return m_name; }
    std::string path() const { return m_folder + "/" + m_name; }
    const std::string& droppedName() const { return m_dropped_name; }
    uint64_t size() const { return m_size; }
    uint64_t frames() const { return m_frames; }

    // Writes `frames` whole records; false, with the reason, when they are not all in the file.
    bool append(const uint8_t* bytes, std::size_t length, uint64_t frames, std::string& error);
    // On the storage, so that a power cut loses nothing written before.
    bool sync(std::string& error);

    FLIGHT_LOG_DROPS& dropped() { return m_dropped; }
    uint64_t droppedSize() const { return m_dropped_size; }
    // Replaces the neighbour, with the log's permissions, when the counts changed since it was
    // last written; its size, or -1 when it was not written.
    int64_t writeDropped();

    // Synced and closed; an empty file is removed. True when it was removed.
    bool close();

private:
    std::string m_folder;
    std::string m_name;
    std::string m_dropped_name;
    int m_fd = -1;
    bool m_broken = false;
    bool m_out_of_space = false;
    bool m_unsynced = false;
    uint64_t m_size = 0;
    uint64_t m_frames = 0;
    FLIGHT_LOG_DROPS m_dropped;
    FLIGHT_LOG_DROPS m_dropped_written;
    uint64_t m_dropped_size = 0;
};

}  // namespace kovra::fcb
