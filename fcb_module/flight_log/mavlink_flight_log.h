#pragma once

#include "flight_log/flight_log_file.h"
#include "flight_log/flight_log_folder.h"
#include "helpers.h"

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::fcb {

// "mavlink_log" of the module configuration, in bytes.
struct FLIGHT_LOG_SETTINGS {
    std::string folder;
    uint64_t max_total_bytes = 0;
    uint64_t min_free_bytes = 0;
};

// Every frame from and to the autopilot in telemetry logs, one file for the time on the ground
// and one per arming. The link's threads only copy a frame into a bounded queue; a writer
// thread of its own writes, syncs at least once a second, keeps the folder under its limit and
// pauses while the file system is short of space. Whatever the disk does, the link goes on.
class CMavlinkFlightLog {
public:
    static constexpr std::size_t kQueueBytes = 512 * 1024;

    static CMavlinkFlightLog& getInstance();
    // Also for tests' private instances: a smaller queue, a free-space probe of their own.
    explicit CMavlinkFlightLog(
        std::size_t queue_bytes = kQueueBytes,
        CFlightLogFolder::FreeSpace free_space = CFlightLogFolder::statvfsFreeSpace);
    ~CMavlinkFlightLog();
    CMavlinkFlightLog(const CMavlinkFlightLog&) = delete;
    CMavlinkFlightLog& operator=(const CMavlinkFlightLog&) = delete;

    // False, with what is wrong in `error`, for unusable settings; `configured` tells whether
    // the configuration asks for a log at all.
    static bool readSettings(const Json& configuration, FLIGHT_LOG_SETTINGS& settings,
                             bool& configured, std::string& error);

    // Starts the writer, with a file for the time on the ground.
    void start(const FLIGHT_LOG_SETTINGS& settings);
    // Any thread, for every frame that passed the link; never waits for the disk. Nothing
    // before start or after stop.
    void record(const mavlink_message_t& message);
    // The same for a frame serialised already (mavlink_msg_to_send_buffer).
    void record(const uint8_t* frame, std::size_t length);
    // The frames recorded after this go to a new file.
    void armed(bool armed);
    // Writes what is queued, closes the file and joins the writer.
    void stop();
    // The folder of the logs, shared with what fetches and sends them; none before start.
    std::shared_ptr<CFlightLogFolder> folder() const { return m_folder; }

private:
    // A new file begins before the byte at `offset` of the queue.
    struct SPLIT {
        std::size_t offset;
        bool armed;
        uint64_t time_usec;
        // Frames the full queue had dropped before it.
        uint64_t queue_dropped;
    };

    void writerLoop();
    void writeBatch(const std::vector<uint8_t>& batch, const std::vector<SPLIT>& splits,
                    uint64_t queue_dropped);
    void writeRecords(const uint8_t* bytes, std::size_t length, uint64_t queue_dropped);
    void everySecond();
    void checkFreeSpace(bool measure);
    void openFile(uint64_t time_usec);
    void closeFile();
    // Room still to keep for the ".dropped" neighbour of the current file.
    uint64_t droppedReserve() const;
    void updateDropped();
    void countDropped(uint64_t FLIGHT_LOG_DROPS::*cause, uint64_t frames);
    void writeFailed(const std::string& what, const std::string& reason);

    const std::size_t m_queue_bytes;
    const CFlightLogFolder::FreeSpace m_free_space;
    // Read without the lock so that a module without a log pays nothing per frame.
    std::atomic<bool> m_accepting{false};

    // m_queue_lock guards m_queue, m_splits, m_queue_dropped and m_stopping.
    std::mutex m_queue_lock;
    std::condition_variable m_wake;
    std::vector<uint8_t> m_queue;
    std::vector<SPLIT> m_splits;
    uint64_t m_queue_dropped = 0;
    bool m_stopping = false;
    std::thread m_writer;

    // The writer thread's own.
    FLIGHT_LOG_SETTINGS m_settings;
    std::shared_ptr<CFlightLogFolder> m_folder;
    CFlightLogFile m_file;
    bool m_armed = false;
    bool m_paused = false;
    // A write found the file system full: none is tried until space is measured again, since a
    // small write may still fit and the log would stop and start with every batch.
    bool m_disk_full = false;
    bool m_failing = false;
    // The current file alone reached the limit (said once per file).
    bool m_full = false;
    // Free bytes when last measured, less what was written since.
    uint64_t m_free_estimate = UINT64_MAX;
    // Frames dropped while no file was open, reported once a file is open again.
    uint64_t m_unfiled = 0;
    int64_t m_last_second = 0;
};

}  // namespace kovra::fcb
