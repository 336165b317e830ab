#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::fcb {

// The folder of the flight logs: the log files in it (".tlog" and their ".dropped" neighbours,
// the autopilot's logs fetched onto the board; other files are neither counted nor touched),
// their total size against the limit, and the free space of its file system. Shared by the
// log's writer thread and the thread that fetches and sends logs.
class CFlightLogFolder {
public:
    // Free bytes for unprivileged users on the folder's file system; false when unknown.
    using FreeSpace = std::function<bool(const std::string& folder, uint64_t& free_bytes)>;

    static bool statvfsFreeSpace(const std::string& folder, uint64_t& free_bytes);

    CFlightLogFolder(std::string folder, uint64_t max_total_bytes, FreeSpace free_space);

    const std::string& path() const { return m_folder; }
    uint64_t maxTotalBytes() const { return m_max_total; }
    // Makes the folder when missing and takes stock of the log files in it; false, with the
    // reason, when it cannot be made or read.
    bool prepare(std::string& error);
    bool prepared() const;

    // A file made (or rewritten) by the log, `size` bytes now.
    void setSize(const std::string& name, uint64_t size);
    void grew(const std::string& name, uint64_t bytes);
    void forget(const std::string& name);
    // The flight log now being written ("" for none), whose counted size holds whole records
    // only.
    void setWriting(const std::string& name);
    std::string writing() const;
    // The counted size of a file; false when the folder does not count it.
    bool sizeOf(const std::string& name, uint64_t& size) const;

    // Removes the oldest log files, never those in `keep`, until `wanted` more bytes fit under
    // the limit; the bytes that fit, at most `wanted`.
    uint64_t makeRoom(uint64_t wanted, const std::vector<std::string>& keep);
    uint64_t totalBytes() const;

    bool freeBytes(uint64_t& free_bytes) const;

    static bool isLogFile(const std::string& name);
    // An autopilot's log fetched onto the board ("..._autopilot-3.bin", ".ulg"), or one being
    // fetched (the same with ".part").
    static bool isAutopilotLog(const std::string& name);

private:
    struct ENTRY {
        std::string name;
        uint64_t size = 0;
    };

    void setSizeLocked(const std::string& name, uint64_t size);

    const std::string m_folder;
    const uint64_t m_max_total;
    const FreeSpace m_free_space;
    // m_lock guards everything below.
    mutable std::mutex m_lock;
    bool m_prepared = false;
    std::string m_writing;
    // Oldest first: by modification time at start-up, then in the order the log made them.
    std::vector<ENTRY> m_entries;
    uint64_t m_total = 0;
};

}  // namespace kovra::fcb
