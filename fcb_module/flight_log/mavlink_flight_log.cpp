/*
 * Writes MAVLink frames to log files from a thread of its own, so that the threads that deliver
 * them never wait for the storage. record() stamps a frame and adds it to a bounded memory queue;
 * armed() marks the place in that queue where a new file begins. writerLoop() takes the queue over
 * at least every 100 ms, cuts it at the marks and writes the parts within the limits on folder
 * size and free space. Frames lost are counted by cause with the open file, or in m_unfiled when
 * there is none. m_queue_lock guards the queue, the marks, the queue's drop count and m_stopping;
 * the file and its flags belong to the writer.
 */
#include "flight_log/mavlink_flight_log.h"

#include "colors.h"
#include "logging.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace kovra::fcb {

namespace {

constexpr const char* kLogKey = "mavlink_log";
constexpr const char* kFolderKey = "folder";
constexpr const char* kMaxTotalKey = "max_total_mb";
constexpr const char* kMinFreeKey = "min_free_mb";
constexpr double kBytesPerMb = 1048576.0;
constexpr double kDefaultMaxTotalMb = 1024;
constexpr double kDefaultMinFreeMb = 100;
// In MiB, which makes the upper limit 1 TiB and keeps the byte count well within 64 bits.
constexpr double kLargestMb = 1048576;
constexpr auto kWakePeriod = std::chrono::milliseconds(100);
// With the writer waking every 100 ms, every record is on the storage within a second.
constexpr int64_t kSyncPeriodUsec = 900000;
// Space that must come back above the floor before logging resumes, so that it does not stop
// and start with every second's writing.
constexpr uint64_t kResumeMargin = 64 * 1024;
// Room the records leave for a ".dropped" neighbour, so that a file that fills the folder can
// still count what it lost.
constexpr uint64_t kDroppedFileRoom = 256;
constexpr std::size_t kStampBytes = 8;

void say(bool problem, const std::string& text) {
    std::cout << (problem ? COLOR_YELLOW : COLOR_GREEN) << text << COLOR_RESET << std::endl;
    if (problem) {
        LOG_WARNING << text;
    } else {
        LOG_INFO << text;
    }
}

std::string megabytes(uint64_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / kBytesPerMb;
    return text.str();
}

// A record as it is queued: the time stamp, then the frame as the library serialises it.
std::size_t recordLength(const uint8_t* record) {
    // The length follows from the header alone: frame[1] is the payload length, and the 1 added is
    // the start byte, which the library's header lengths leave out. A payload of 9 bytes makes a
    // record of 8 + 5 + 1 + 9 + 2 = 25 bytes in MAVLink 1 and 29 in MAVLink 2, or 42 when signed.
    const uint8_t* frame = record + kStampBytes;
    if (frame[0] == MAVLINK_STX_MAVLINK1) {
        return kStampBytes + MAVLINK_CORE_HEADER_MAVLINK1_LEN + 1 + frame[1] +
               MAVLINK_NUM_CHECKSUM_BYTES;
    }
    const std::size_t signature =
        (frame[2] & MAVLINK_IFLAG_SIGNED) != 0 ? MAVLINK_SIGNATURE_BLOCK_LEN : 0;
    return kStampBytes + MAVLINK_CORE_HEADER_LEN + 1 + frame[1] + MAVLINK_NUM_CHECKSUM_BYTES +
           signature;
}

// Bytes of the whole records at the start of `bytes` that fit in `room`, and their count.
std::size_t fittingRecords(const uint8_t* bytes, std::size_t length, uint64_t room,
                           uint64_t& frames) {
    std::size_t at = 0;
    frames = 0;
    while (at < length) {
        // The start must lie on a record's first byte, or the lengths read would be meaningless.
        // With records of 25 bytes and room for 60, two fit and 50 is returned.
        const std::size_t next = at + recordLength(bytes + at);
        if (next > room) {
            break;
        }
        at = next;
        ++frames;
    }
    return at;
}

bool readMegabytes(const Json& section, const char* key, double fallback, bool zero_allowed,
                   uint64_t& bytes, std::string& error) {
    double value = fallback;
    if (section.contains(key)) {
        // A value that is no number becomes -1 and so fails the range check below, with the same
        // message.
        value = section[key].is_number() ? section[key].get<double>() : -1;
    }
    // Fractions are allowed: 0.5 gives 524288 bytes. The lower limit applies to the rounded bytes,
    // so a tiny positive value that rounds to 0 is refused where 0 is not allowed. The checks come
    // before the cast, which is undefined for values out of range.
    const double rounded = std::round(value * kBytesPerMb);
    if (!std::isfinite(value) || value > kLargestMb || rounded < (zero_allowed ? 0 : 1)) {
        error = std::string("\"") + key + "\" must be a number of MiB" +
                (zero_allowed ? ", 0 or more" : " above 0") + ", at most 1048576";
        return false;
    }
    bytes = static_cast<uint64_t>(rounded);
    return true;
}

// The writer thread never dies of an exception: the work is reported and left.
template <typename Work>
void guarded(Work work) {
    try {
        work();
    } catch (const std::exception& e) {
        LOG_ERROR << "Flight log: " << e.what();
    } catch (...) {
        LOG_ERROR << "Flight log: unknown exception";
    }
}

}  // namespace

CMavlinkFlightLog& CMavlinkFlightLog::getInstance() {
    // Never freed: the link's threads may still record a frame while the process exits.
    static CMavlinkFlightLog* const instance = new CMavlinkFlightLog();
    return *instance;
}

CMavlinkFlightLog::CMavlinkFlightLog(std::size_t queue_bytes,
                                     CFlightLogFolder::FreeSpace free_space)
    : m_queue_bytes(queue_bytes), m_free_space(std::move(free_space)) {}

CMavlinkFlightLog::~CMavlinkFlightLog() {
    stop();
}

bool CMavlinkFlightLog::readSettings(const Json& configuration, FLIGHT_LOG_SETTINGS& settings,
                                     bool& configured, std::string& error) {
    // A missing section is no error: the result is true with configured false, and the settings
    // stay untouched.
    configured = configuration.is_object() && configuration.contains(kLogKey);
    if (!configured) {
        return true;
    }
    const Json& section = configuration[kLogKey];
    if (!section.is_object()) {
        error = "must be an object with \"folder\", \"max_total_mb\" and \"min_free_mb\"";
        return false;
    }
    // Refusing unknown keys means that a misspelled optional key is reported instead of silently
    // leaving its default in force.
    for (const auto& item : section.items()) {
        if (item.key() != kFolderKey && item.key() != kMaxTotalKey && item.key() != kMinFreeKey) {
            error = "has the unknown key \"" + item.key() +
                    "\" (it takes \"folder\", \"max_total_mb\" and \"min_free_mb\")";
            return false;
        }
    }
    if (!validateField(section, kFolderKey, Json::value_t::string) ||
        section[kFolderKey].get<std::string>().empty()) {
        error = "needs \"folder\", the folder of the flight logs";
        return false;
    }
    settings.folder = section[kFolderKey].get<std::string>();
    // Stops at the first bad value, so the error names one key at a time.
    return readMegabytes(section, kMaxTotalKey, kDefaultMaxTotalMb, false, settings.max_total_bytes,
                         error) &&
           readMegabytes(section, kMinFreeKey, kDefaultMinFreeMb, true, settings.min_free_bytes,
                         error);
}

void CMavlinkFlightLog::start(const FLIGHT_LOG_SETTINGS& settings) {
    // A second start() is ignored while the writer runs; new settings need a stop() first.
    if (m_writer.joinable()) {
        return;
    }
    m_settings = settings;
    m_folder =
        std::make_shared<CFlightLogFolder>(settings.folder, settings.max_total_bytes, m_free_space);
    // No lock is needed for these: the writer thread does not exist yet, and nobody else uses
    // them.
    m_armed = false;
    m_paused = false;
    m_disk_full = false;
    m_failing = false;
    m_full = false;
    m_unfiled = 0;
    {
        std::lock_guard<std::mutex> guard(m_queue_lock);
        m_queue.clear();
        // Only what is used becomes resident.
        m_queue.reserve(m_queue_bytes);
        m_splits.clear();
        m_queue_dropped = 0;
        m_stopping = false;
    }
    std::cout << COLOR_BOLD_BLUE << "Flight log: " << COLOR_RESET << COLOR_YELLOW << settings.folder
              << " (at most " << megabytes(settings.max_total_bytes) << " MiB, paused below "
              << megabytes(settings.min_free_bytes) << " MiB free)" << COLOR_RESET << std::endl;
    LOG_INFO << "Flight log in " << settings.folder << ", at most "
             << megabytes(settings.max_total_bytes) << " MiB, paused below "
             << megabytes(settings.min_free_bytes) << " MiB free";
    // Set after the queue is emptied and reserved, so that the first frame accepted is not cleared
    // away again.
    m_accepting = true;
    m_writer = std::thread(&CMavlinkFlightLog::writerLoop, this);
}

void CMavlinkFlightLog::record(const mavlink_message_t& message) {
    // Tested here too, to spare the serialising when nothing is logged. The frame is built on the
    // stack before the lock is taken, which keeps the locked part short.
    if (!m_accepting.load(std::memory_order_relaxed)) {
        return;
    }
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    record(frame, mavlink_msg_to_send_buffer(frame, &message));
}

void CMavlinkFlightLog::record(const uint8_t* frame, std::size_t length) {
    // A cheap way out only, since a relaxed read may be out of date; m_stopping, read under the
    // lock, decides.
    if (!m_accepting.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_queue_lock);
    if (m_stopping) {
        return;
    }
    // A record goes in whole or not at all, because the writer finds the next one by the length of
    // the one before it.
    if (m_queue.size() + kStampBytes + length > m_queue_bytes) {
        ++m_queue_dropped;
        return;
    }
    // Taken under the lock, so that the stamps of a file never go back between threads.
    const uint64_t time = get_time_usec();
    // The stamp goes highest byte first: at i = 0 the shift is 56, at i = 7 it is 0.
    for (std::size_t i = 0; i < kStampBytes; ++i) {
        m_queue.push_back(static_cast<uint8_t>(time >> (8 * (kStampBytes - 1 - i))));
    }
    m_queue.insert(m_queue.end(), frame, frame + length);
}

void CMavlinkFlightLog::armed(bool armed) {
    if (!m_accepting.load(std::memory_order_relaxed)) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_queue_lock);
        if (m_stopping) {
            return;
        }
        // Notes the queue's length and its drop count at this moment, so that frames and losses
        // from before the change go to the old file and later ones to the new.
        m_splits.push_back({m_queue.size(), armed, get_time_usec(), m_queue_dropped});
    }
    m_wake.notify_one();
}

void CMavlinkFlightLog::stop() {
    // Turns new callers away first. A caller that already holds the lock finishes its record, and
    // the writer's last pass still takes it.
    m_accepting = false;
    {
        std::lock_guard<std::mutex> guard(m_queue_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable()) {
        m_writer.join();
    }
}

void CMavlinkFlightLog::writerLoop() {
    std::vector<uint8_t> batch;
    // As large as the queue, since the two buffers change places on each pass.
    batch.reserve(m_queue_bytes);
    std::vector<SPLIT> splits;
    // A failure here does not end the thread: everySecond() tries again to open a file.
    guarded([this] {
        openFile(get_time_usec());
        checkFreeSpace(true);
    });
    m_last_second = get_monotonic_usec();
    for (bool stopping = false; !stopping;) {
        uint64_t queue_dropped = 0;
        {
            std::unique_lock<std::mutex> lock(m_queue_lock);
            // A change of arming wakes the writer at once; frames alone wait for the period, so
            // they are written in batches.
            m_wake.wait_for(lock, kWakePeriod, [this] { return m_stopping || !m_splits.empty(); });
            // The emptied buffer goes back, so that queueing never allocates.
            m_queue.swap(batch);
            m_splits.swap(splits);
            queue_dropped = m_queue_dropped;
            m_queue_dropped = 0;
            // Read under the same lock as the swap. record() adds nothing once m_stopping is set,
            // so the batch taken here holds all that was accepted and this pass can be the last.
            stopping = m_stopping;
        }
        guarded([&] {
            writeBatch(batch, splits, queue_dropped);
            // The last pass does the periodic work whatever the time, so that what it wrote is
            // synced as well.
            if (stopping || get_monotonic_usec() - m_last_second >= kSyncPeriodUsec) {
                everySecond();
            }
        });
        // clear() keeps the capacity, which the next swap hands to the queue.
        batch.clear();
        splits.clear();
    }
    guarded([this] {
        closeFile();
        if (m_unfiled > 0) {
            say(true, "Flight log: " + std::to_string(m_unfiled) + " frames were not logged");
        }
    });
}

void CMavlinkFlightLog::writeBatch(const std::vector<uint8_t>& batch,
                                   const std::vector<SPLIT>& splits, uint64_t queue_dropped) {
    std::size_t at = 0;
    uint64_t counted = 0;
    // The drop counts in the marks run on from the last swap, so each part gets the difference.
    // With 1000 bytes, a mark at 400 with 3 drops and 5 drops in all, the first 400 bytes and 3
    // drops go before the mark, and 600 bytes and 2 drops after it.
    for (const SPLIT& split : splits) {
        writeRecords(batch.data() + at, split.offset - at, split.queue_dropped - counted);
        at = split.offset;
        counted = split.queue_dropped;
        // A repeated report of the same state starts no new file.
        if (split.armed != m_armed) {
            closeFile();
            m_armed = split.armed;
            // The file gets the time of the change itself, not the later time at which the writer
            // reaches it.
            openFile(split.time_usec);
        }
    }
    writeRecords(batch.data() + at, batch.size() - at, queue_dropped - counted);
}

void CMavlinkFlightLog::writeRecords(const uint8_t* bytes, std::size_t length,
                                     uint64_t queue_dropped) {
    // Counted before the test for an empty part, as drops may come without any frame beside them.
    countDropped(&FLIGHT_LOG_DROPS::queue_full, queue_dropped);
    uint64_t frames = 0;
    // With the whole length as room every record fits, so this call only counts the frames.
    fittingRecords(bytes, length, length, frames);
    if (frames == 0) {
        return;
    }
    // Frames are not kept for later: they count as unfiled until everySecond() has a working file
    // again.
    if (!m_file.isOpen() || m_file.isBroken()) {
        m_unfiled += frames;
        return;
    }
    // Uses the running estimate, which costs no system call for each batch.
    checkFreeSpace(false);
    if (m_paused) {
        countDropped(&FLIGHT_LOG_DROPS::low_free_space, frames);
        return;
    }
    if (m_disk_full) {
        countDropped(&FLIGHT_LOG_DROPS::write_failed, frames);
        return;
    }
    uint64_t taken = frames;
    // Room is asked for the records and the drop file together, then the drop file's share is
    // taken off. For 40 records of 25 bytes and a reserve of 256, a room of 900 leaves 644: 25
    // records are written and 15 count under size_limit.
    const uint64_t reserve = droppedReserve();
    const uint64_t room =
        m_folder->makeRoom(length + reserve, {m_file.name(), m_file.droppedName()});
    const uint64_t room_for_records = room > reserve ? room - reserve : 0;
    const std::size_t take =
        room_for_records < length ? fittingRecords(bytes, length, room_for_records, taken) : length;
    if (taken < frames) {
        countDropped(&FLIGHT_LOG_DROPS::size_limit, frames - taken);
        // Reported once per file; openFile() clears the flag.
        if (!m_full) {
            m_full = true;
            say(true, "Flight log: " + m_file.path() +
                          " fills max_total_mb by itself; its further frames are dropped");
        }
    }
    if (take == 0) {
        return;
    }
    std::string error;
    if (!m_file.append(bytes, take, taken, error)) {
        // The whole batch counts as lost. When the storage is full, m_disk_full stops further
        // attempts until checkFreeSpace() measures enough room.
        countDropped(&FLIGHT_LOG_DROPS::write_failed, taken);
        m_disk_full = m_file.outOfSpace();
        writeFailed(m_file.path(), error);
        return;
    }
    m_folder->grew(m_file.name(), take);
    // Kept down by what was written, so that the floor is noticed between two measurements; it
    // stops at 0 because the type is unsigned.
    m_free_estimate = m_free_estimate > take ? m_free_estimate - take : 0;
    // Only a successful write ends the failing state, not the mere opening of a file.
    if (m_failing) {
        m_failing = false;
        say(false, "Flight log: writing " + m_file.path() + " again" +
                       (m_unfiled > 0
                            ? "; " + std::to_string(m_unfiled) + " frames were not logged meanwhile"
                            : ""));
        m_unfiled = 0;
    }
}

void CMavlinkFlightLog::everySecond() {
    // Set before the work, so that an exception further down does not make the writer repeat it on
    // every pass.
    m_last_second = get_monotonic_usec();
    std::string error;
    if (!m_file.sync(error)) {
        writeFailed(m_file.path(), error);
    }
    // A broken file is closed here and replaced just below, which also gives a failed openFile() a
    // new attempt about once a second.
    if (m_file.isBroken()) {
        closeFile();
    }
    if (!m_file.isOpen()) {
        openFile(get_time_usec());
    }
    checkFreeSpace(true);
    updateDropped();
}

void CMavlinkFlightLog::checkFreeSpace(bool measure) {
    if (measure) {
        uint64_t free_bytes = 0;
        // When the free space cannot be measured it counts as unlimited, so logging goes on
        // instead of pausing on a guess.
        m_free_estimate = m_folder->freeBytes(free_bytes) ? free_bytes : UINT64_MAX;
        m_disk_full = m_disk_full && m_free_estimate < kResumeMargin;
    }
    const uint64_t floor = m_settings.min_free_bytes;
    // An estimate may pause logging, but resuming takes a real measurement. With a floor of 100
    // MiB it pauses below 104857600 bytes and resumes at 104923136 or more.
    if (!m_paused && m_free_estimate < floor) {
        m_paused = true;
        say(true, "Flight log paused: " + megabytes(m_free_estimate) + " MiB free in " +
                      m_settings.folder + ", below min_free_mb " + megabytes(floor));
    } else if (m_paused && measure && m_free_estimate >= floor + kResumeMargin) {
        m_paused = false;
        say(false, "Flight log resumed: " + megabytes(m_free_estimate) + " MiB free in " +
                       m_settings.folder);
    }
}

void CMavlinkFlightLog::openFile(uint64_t time_usec) {
    std::string error;
    // Made again after a failure, in case the folder itself went away.
    if ((!m_folder->prepared() || m_failing) && !m_folder->prepare(error)) {
        writeFailed(m_settings.folder, error);
        return;
    }
    if (!m_file.open(m_settings.folder, time_usec, m_armed ? "armed" : "ground", error)) {
        writeFailed(m_settings.folder, error);
        return;
    }
    // The folder's account must know the new file before the first grew(), and its name as the one
    // being written.
    m_folder->setSize(m_file.name(), 0);
    m_folder->setWriting(m_file.name());
    m_full = false;
    LOG_INFO << "Flight log: writing " << m_file.path();
}

void CMavlinkFlightLog::closeFile() {
    if (!m_file.isOpen()) {
        return;
    }
    std::string error;
    // Synced and its losses written while the file is still open; updateDropped() does nothing
    // afterwards.
    if (!m_file.sync(error)) {
        writeFailed(m_file.path(), error);
    }
    updateDropped();
    // Copied here because they are needed after close().
    const std::string name = m_file.name();
    const std::string path = m_file.path();
    const uint64_t frames = m_file.frames();
    const uint64_t dropped = m_file.dropped().total();
    m_folder->setWriting("");
    // When close() returns true the folder drops the name from its account, and no closing line is
    // logged.
    if (m_file.close()) {
        m_folder->forget(name);
        return;
    }
    LOG_INFO << "Flight log: closed " << path << ", " << frames << " frames";
    if (dropped > 0) {
        LOG_WARNING << "Flight log: " << path << " lost " << dropped << " frames (see "
                    << m_file.droppedName() << ")";
    }
}

uint64_t CMavlinkFlightLog::droppedReserve() const {
    // What is left of the 256 bytes: a drop file of 100 bytes leaves 156, one of 256 or more
    // leaves 0 and never wraps below it.
    return kDroppedFileRoom - std::min(kDroppedFileRoom, m_file.droppedSize());
}

void CMavlinkFlightLog::updateDropped() {
    const uint64_t reserve = droppedReserve();
    // Without the full reserve nothing is written, so the drop file cannot push the folder over
    // its limit; the counts stay in m_file for the next attempt.
    if (!m_file.isOpen() ||
        m_folder->makeRoom(reserve, {m_file.name(), m_file.droppedName()}) < reserve) {
        return;
    }
    const int64_t size = m_file.writeDropped();
    // A negative size leaves the folder's account as it was.
    if (size >= 0) {
        m_folder->setSize(m_file.droppedName(), static_cast<uint64_t>(size));
    }
}

// The pointer to member picks the counter, so that all causes share the choice between the open
// file and m_unfiled.
void CMavlinkFlightLog::countDropped(uint64_t FLIGHT_LOG_DROPS::*cause, uint64_t frames) {
    if (m_file.isOpen()) {
        m_file.dropped().*cause += frames;
    } else {
        m_unfiled += frames;
    }
}

void CMavlinkFlightLog::writeFailed(const std::string& what, const std::string& reason) {
    // Only the first failure of a series is reported; writeRecords() clears the flag with the next
    // successful write.
    if (m_failing) {
        return;
    }
    m_failing = true;
    say(true, "Flight log: cannot write " + what + ": " + reason +
                  "; frames are dropped until it works again");
}

}  // namespace kovra::fcb
