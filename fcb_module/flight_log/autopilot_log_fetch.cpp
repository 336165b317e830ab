/*
 * Copies logs from a MAVLink autopilot into files, one range of pieces at a time. A request first
 * reads the autopilot's list; once that is complete, or has gone quiet after the last try, the
 * queued logs are fetched one after another. fromAutopilot fills the list or the range in memory,
 * while tick notices a full range, writes it, and asks for the next range or for the gaps. m_have
 * counts the bytes settled in the .part file and is where the next range starts. Replies,
 * autopilot requests and file writes happen with m_lock released, because bytesOnBoard and release
 * take it themselves.
 */
#include "flight_log/autopilot_log_fetch.h"

#include "flight_log/flight_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kovra::fcb {

namespace {

// As the last id of a request that starts at 0, this spans every value a uint16_t log id can have.
constexpr uint16_t kAllLogs = 0xffff;
constexpr const char* kPartSuffix = ".part";
constexpr int kMaxNameTries = 100;

constexpr const char* kFetching = "fetching";
constexpr const char* kDone = "done";
constexpr const char* kStopped = "stopped";
constexpr const char* kFailed = "failed";

// lstat examines the name itself, so a symbolic link does not count as a log even when it points
// to a regular file. On false, size is left as it was.
bool regularFile(const std::string& path, uint64_t& size) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

// pwrite may take fewer bytes than offered, so the loop goes on from what was written. An
// interrupted call is repeated; a result of zero counts as failure, since retrying it could loop
// forever.
bool writeAt(int fd, const uint8_t* bytes, std::size_t length, uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written =
            ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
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

// "name-2.bin" for "name.bin".
std::string numbered(const std::string& name, int number) {
    // The name must contain a dot, or substr(npos) would throw; baseName ensures this by ending
    // its names in ".ulg" or ".bin". Number 1 stands for the plain name.
    if (number == 1) {
        return name;
    }
    const std::size_t dot = name.rfind('.');
    return name.substr(0, dot) + "-" + std::to_string(number) + name.substr(dot);
}

}  // namespace

// autopilot and replies are kept as references, so both must outlive this object.
CAutopilotLogFetch::CAutopilotLogFetch(CCallBack_AutopilotLogs& autopilot, CLogReplies& replies,
                                       std::function<void(const std::string& party)> list_read)
    : m_autopilot(autopilot), m_replies(replies), m_list_read_callback(std::move(list_read)) {}

// Closes a file left open by an unfinished fetch; its .part stays on disk and can be resumed.
CAutopilotLogFetch::~CAutopilotLogFetch() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool CAutopilotLogFetch::busy() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_phase != PHASE::IDLE;
}

// requestFetch checks the folder once, and the steps after it use m_folder unchecked, so it must
// not be set to null while a fetch runs.
void CAutopilotLogFetch::setFolder(std::shared_ptr<CFlightLogFolder> folder,
                                   uint64_t min_free_bytes) {
    m_folder = std::move(folder);
    m_min_free_bytes = min_free_bytes;
}

void CAutopilotLogFetch::fromAutopilot(const mavlink_message_t& message, int64_t now_usec) {
    if ((message.msgid != MAVLINK_MSG_ID_LOG_ENTRY && message.msgid != MAVLINK_MSG_ID_LOG_DATA) ||
        !m_autopilot.isFromAutopilot(message)) {
        return;
    }
    if (message.msgid == MAVLINK_MSG_ID_LOG_ENTRY) {
        mavlink_log_entry_t entry{};
        mavlink_msg_log_entry_decode(&message, &entry);
        std::lock_guard<std::mutex> guard(m_lock);
        // Entries that arrive late, after the list was finished or stopped, must not alter a
        // reading that is over.
        if (m_phase != PHASE::LISTING) {
            return;
        }
        // Each entry restarts the silence timer, so a long list may take more than
        // kListTimeoutUsec in total as long as entries keep coming.
        m_last_entry = now_usec;
        m_expected = entry.num_logs;
        // An autopilot without logs answers with one entry of none.
        if (entry.num_logs > 0) {
            // Keyed by id, so an entry repeated by a second list request overwrites the first and
            // is not counted twice against m_expected.
            m_reading[entry.id] = {entry.id, entry.size, entry.time_utc, 0, ""};
        }
        return;
    }
    mavlink_log_data_t data{};
    mavlink_msg_log_data_decode(&message, &data);
    std::lock_guard<std::mutex> guard(m_lock);
    // Pieces must belong to the current log and range and start on a piece boundary; late answers
    // to an earlier range fall outside and are dropped. The limit on count keeps the copy below
    // inside m_range, whose size is a whole number of pieces.
    const uint64_t range_end = m_range_start + m_range_length;
    if (m_phase != PHASE::FETCHING || data.id != m_fetch_id || data.ofs < m_range_start ||
        data.ofs >= range_end || (data.ofs - m_range_start) % kPieceBytes != 0 ||
        data.count > kPieceBytes) {
        return;
    }
    const std::size_t index = (data.ofs - m_range_start) / kPieceBytes;
    // The last piece of a log may rightly be short. With a range from 92160 to 100000, the piece
    // at 99990 has index 87 and 10 bytes are expected, so a count of 10 does not mean an early
    // end.
    const uint64_t expected = std::min<uint64_t>(kPieceBytes, range_end - data.ofs);
    if (data.count < expected) {
        // A short piece before the end: the log is shorter than it was listed.
        m_short_end = data.ofs + data.count;
        // For a range starting at 0, a piece at 180 with 40 bytes gives an end of 220 and (220 +
        // 89) / 90 = 3 pieces. Flags past the third are cut off, so the count is taken anew to
        // stay comparable with m_got.size().
        m_range_length = m_short_end - m_range_start;
        const std::size_t pieces = (m_range_length + kPieceBytes - 1) / kPieceBytes;
        m_got.resize(pieces);
        m_got_count = static_cast<std::size_t>(std::count(m_got.begin(), m_got.end(), true));
    }
    // A duplicate is not counted again, or m_got_count could match the number of pieces while gaps
    // remain. The size check covers an empty piece, whose index lies just past the shortened
    // m_got.
    if (index < m_got.size() && !m_got[index]) {
        std::copy(data.data, data.data + data.count,
                  m_range.begin() + static_cast<std::ptrdiff_t>(data.ofs - m_range_start));
        m_got[index] = true;
        ++m_got_count;
    }
    // Duplicates also refresh these two: they show that the autopilot is still sending and how far
    // through the asked range it has come.
    m_last_piece = now_usec;
    m_last_piece_end = data.ofs + kPieceBytes;
}

// Sends at most one refusal, for the first reason that holds. The phase is copied out so that
// m_lock is free when m_replies is called.
bool CAutopilotLogFetch::refusedNow(const std::string& party) {
    bool busy = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        busy = m_phase != PHASE::IDLE;
    }
    if (busy) {
        m_replies.refused(party, LOG_REFUSAL_FETCH_RUNNING, MAV_SEVERITY_WARNING,
                          "Autopilot log fetch refused: a fetch is running.");
        return true;
    }
    if (!m_autopilot.isConnected()) {
        m_replies.refused(party, LOG_REFUSAL_UNAVAILABLE, MAV_SEVERITY_WARNING,
                          "Autopilot log fetch refused: the autopilot is not connected.");
        return true;
    }
    if (m_autopilot.isArmed()) {
        m_replies.refused(party, LOG_REFUSAL_ARMED, MAV_SEVERITY_WARNING,
                          "Autopilot log fetch refused: the vehicle is armed.");
        return true;
    }
    return false;
}

void CAutopilotLogFetch::requestList(const std::string& party, int64_t now_usec) {
    if (!refusedNow(party)) {
        startListing(party, false, now_usec);
    }
}

void CAutopilotLogFetch::requestFetch(const std::string& party, const std::vector<uint16_t>& ids,
                                      int64_t now_usec) {
    if (!m_folder) {
        m_replies.refused(party, LOG_REFUSAL_UNAVAILABLE, MAV_SEVERITY_WARNING,
                          "Autopilot log fetch refused: no flight-log folder (\"mavlink_log\").");
        return;
    }
    if (refusedNow(party)) {
        return;
    }
    // Cleared only after refusedNow has passed, because until then the queue may belong to a
    // running fetch. Repeated ids are dropped and the order of the request is kept.
    m_queue.clear();
    for (const uint16_t id : ids) {
        if (std::find(m_queue.begin(), m_queue.end(), id) == m_queue.end()) {
            m_queue.push_back(id);
        }
    }
    // Read again first: the latest log may have grown, or a new one begun, since.
    startListing(party, true, now_usec);
}

void CAutopilotLogFetch::requestStop(int64_t now_usec) {
    PHASE phase = PHASE::IDLE;
    {
        // A copy of the phase is enough here and in tick: the reading thread reads m_phase but
        // does not change it.
        std::lock_guard<std::mutex> guard(m_lock);
        phase = m_phase;
    }
    if (phase != PHASE::IDLE) {
        endFetch(kStopped, now_usec);
    }
}

void CAutopilotLogFetch::startListing(const std::string& party, bool then_fetch, int64_t now_usec) {
    m_party = party;
    m_fetch_after_list = then_fetch;
    m_list_tries = 1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The state is set before the request goes out, since fromAutopilot drops entries that
        // arrive outside LISTING. An m_expected of -1 means nothing was heard, which differs from
        // 0, an autopilot without logs.
        m_phase = PHASE::LISTING;
        m_reading.clear();
        m_expected = -1;
        m_last_entry = now_usec;
    }
    m_autopilot.requestLogList(0, kAllLogs);
}

void CAutopilotLogFetch::tick(int64_t now_usec) {
    PHASE phase = PHASE::IDLE;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        phase = m_phase;
    }
    if (phase == PHASE::IDLE) {
        return;
    }
    // Checked at every tick before any other work, so arming ends both a listing and a fetch.
    if (m_autopilot.isArmed()) {
        m_replies.refused(m_party, LOG_REFUSAL_ARMED_DURING_FETCH, MAV_SEVERITY_WARNING,
                          "Autopilot log fetch stopped: the vehicle armed; fetch again on the "
                          "ground to resume.");
        endFetch(kStopped, now_usec);
        return;
    }
    if (phase == PHASE::LISTING) {
        tickListing(now_usec);
    } else {
        tickFetching(now_usec);
    }
}

void CAutopilotLogFetch::tickListing(int64_t now_usec) {
    bool complete = false;
    bool silent = false;
    bool heard = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        heard = m_expected >= 0;
        complete = heard && m_reading.size() >= static_cast<std::size_t>(m_expected);
        silent = now_usec - m_last_entry > kListTimeoutUsec;
        // Restarts the timer for the repeated request sent below. It is done here because
        // fromAutopilot writes m_last_entry too.
        if (!complete && silent && m_list_tries < kListTries) {
            m_last_entry = now_usec;
        }
    }
    if (complete || (silent && heard && m_list_tries >= kListTries)) {
        // Entries still missing after the last try are left out.
        finishListing(now_usec);
        return;
    }
    if (!silent) {
        return;
    }
    // Entries already read are kept across tries, so a repeat can fill the holes. An autopilot
    // that stays silent is given up after three requests, a little over three seconds.
    if (m_list_tries < kListTries) {
        ++m_list_tries;
        m_autopilot.requestLogList(0, kAllLogs);
        return;
    }
    m_replies.refused(m_party, LOG_REFUSAL_NO_ANSWER, MAV_SEVERITY_ERROR,
                      "Autopilot log fetch failed: the autopilot did not answer the log list.");
    endFetch(kFailed, now_usec);
}

void CAutopilotLogFetch::finishListing(int64_t now_usec) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The map hands over its entries in order of id. m_list keeps the previous list until this
        // point, so a listing that fails leaves it intact.
        m_list.clear();
        for (const auto& [id, entry] : m_reading) {
            m_list.push_back(entry);
        }
        // Idle before the next step, so that the callback may start a new request, and so that a
        // queue with nothing to fetch ends in IDLE.
        m_phase = PHASE::IDLE;
    }
    m_list_read = true;
    if (m_fetch_after_list) {
        startNextLog(now_usec);
        return;
    }
    m_autopilot.requestLogEnd();
    if (m_list_read_callback) {
        m_list_read_callback(m_party);
    }
}

void CAutopilotLogFetch::startNextLog(int64_t now_usec) {
    while (!m_queue.empty()) {
        const uint16_t id = m_queue.front();
        m_queue.erase(m_queue.begin());
        const auto found = std::find_if(m_list.begin(), m_list.end(),
                                        [id](const AUTOPILOT_LOG_ENTRY& e) { return e.id == id; });
        if (found == m_list.end()) {
            m_replies.refused(
                m_party, LOG_REFUSAL_NOT_LISTED, MAV_SEVERITY_WARNING,
                "Autopilot log fetch: the autopilot lists no log " + std::to_string(id) + ".");
            continue;
        }
        // True means the log is under way, or that its .part was already whole and completeLog has
        // itself moved on through the queue. False with m_fd at -1 lets the loop try the next id;
        // false with m_fd open ends the queue.
        if (beginLog(*found, now_usec)) {
            return;
        }
        if (m_fd >= 0) {
            // Refused for want of room: nothing after it is fetched either.
            ::close(m_fd);
            m_fd = -1;
            m_queue.clear();
        }
    }
    m_autopilot.requestLogEnd();
}

std::string CAutopilotLogFetch::baseName(const AUTOPILOT_LOG_ENTRY& entry) const {
    const std::string log =
        "autopilot-" + std::to_string(entry.id) + (m_autopilot.writesULog() ? ".ulg" : ".bin");
    // A time of 0 adds no date: log 7 becomes "autopilot-7.bin". With a time of 86400 it becomes
    // "1970-01-02_00-00-00_autopilot-7.bin", in UTC.
    if (entry.time_utc == 0) {
        return log;
    }
    const time_t seconds = static_cast<time_t>(entry.time_utc);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d_%H-%M-%S_", &utc);
    return text + log;
}

std::string CAutopilotLogFetch::pathOf(const std::string& name) const {
    return m_folder->path() + "/" + name;
}

bool CAutopilotLogFetch::hasRoom(uint64_t needed, const std::string& part) const {
    uint64_t free_bytes = 0;
    // The needed bytes must fit on top of the reserve. If the free space cannot be read, the
    // decision rests on makeRoom alone.
    if (m_folder->freeBytes(free_bytes) && free_bytes < m_min_free_bytes + needed) {
        return false;
    }
    const std::string writing = m_folder->writing();
    // Names that makeRoom is told to keep: this fetch's .part, the file the folder is writing, and
    // that name with its last five characters replaced by ".dropped". A name of five characters or
    // fewer gets no such companion.
    std::vector<std::string> keep = {part, writing};
    if (writing.size() > 5) {
        keep.push_back(writing.substr(0, writing.size() - 5) + ".dropped");
    }
    return m_folder->makeRoom(needed, keep) >= needed;
}

bool CAutopilotLogFetch::beginLog(const AUTOPILOT_LOG_ENTRY& entry, int64_t now_usec) {
    m_current = entry;
    const std::string base = baseName(entry);
    uint64_t size = 0;
    // A file with the expected name and exactly the listed size counts as fetched, so it is
    // reported done without asking the autopilot. A log that has grown since has another size and
    // is fetched again.
    if (regularFile(pathOf(base), size) && size == entry.size) {
        m_current.on_board = size;
        m_current.name = base;
        m_have = size;
        report(kDone, now_usec);
        return false;
    }
    m_part = base + kPartSuffix;
    // Without O_TRUNC, the bytes of an earlier fetch survive to be resumed. O_NOFOLLOW makes the
    // open fail if the name is a symbolic link.
    m_fd = ::open(pathOf(m_part).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    struct stat status {};
    if (m_fd < 0 || ::fstat(m_fd, &status) != 0) {
        m_replies.refused(m_party, LOG_REFUSAL_NO_ROOM, MAV_SEVERITY_ERROR,
                          "Autopilot log fetch: cannot write " + pathOf(m_part) + ".");
        return false;
    }
    // Only whole pieces from the start count; anything after them is fetched again.
    m_have = static_cast<uint64_t>(status.st_size) / kPieceBytes * kPieceBytes;
    // A .part of 1000 bytes counts as 11 pieces, 990 bytes. One longer than the listed log cannot
    // be its beginning, so the fetch starts from 0.
    if (m_have > entry.size) {
        m_have = 0;
    }
    // Truncating first makes the file end exactly at m_have, where the next range is written. A
    // failure here returns with m_fd open, which startNextLog takes as the sign to drop the rest
    // of the queue.
    if (::ftruncate(m_fd, static_cast<off_t>(m_have)) != 0 || !m_folder->prepared() ||
        !hasRoom(entry.size - m_have, m_part)) {
        m_replies.refused(m_party, LOG_REFUSAL_NO_ROOM, MAV_SEVERITY_WARNING,
                          "Autopilot log fetch: no room for log " + std::to_string(entry.id) +
                              " (" + std::to_string(entry.size) + " bytes) in " + m_folder->path() +
                              ".");
        return false;
    }
    m_folder->setSize(m_part, m_have);
    m_silent_asks = 0;
    m_reported_bytes = m_have;
    m_last_report = now_usec;
    // Both buffers hold a full range of 1024 * 90 = 92160 bytes. m_range is resized under the lock
    // because the reading thread writes into it.
    m_writing.resize(static_cast<std::size_t>(kRangePieces) * kPieceBytes);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_range.resize(m_writing.size());
        m_phase = PHASE::FETCHING;
        m_fetch_id = entry.id;
        m_short_end = 0;
    }
    // Nothing is left to ask for when the log is empty or an earlier .part already holds all its
    // pieces.
    if (m_have >= entry.size) {
        completeLog(now_usec);
        return true;
    }
    askRange(now_usec);
    report(kFetching, now_usec);
    return true;
}

void CAutopilotLogFetch::askRange(int64_t now_usec) {
    uint64_t start = 0;
    uint64_t length = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_range_start = m_have;
        // With 92160 of 100000 bytes held, the range is the remaining 7840 bytes and m_got gets
        // (7840 + 89) / 90 = 88 flags, the last one for 10 bytes.
        m_range_length = std::min<uint64_t>(m_range.size(), m_current.size - m_have);
        m_got.assign((m_range_length + kPieceBytes - 1) / kPieceBytes, false);
        m_got_count = 0;
        m_asked_end = m_range_start + m_range_length;
        // Set back to the start, so that gaps are not asked for before the new pieces have had
        // time to come.
        m_last_piece_end = m_range_start;
        m_last_piece = now_usec;
        start = m_range_start;
        length = m_range_length;
    }
    m_got_at_ask = 0;
    m_autopilot.requestLogData(m_current.id, static_cast<uint32_t>(start),
                               static_cast<uint32_t>(length));
}

void CAutopilotLogFetch::tickFetching(int64_t now_usec) {
    uint64_t ask_start = 0;
    uint64_t ask_end = 0;
    uint64_t length = 0;
    bool complete = false;
    bool silent = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The size is lowered here, on the thread that owns m_current. Without it m_have could not
        // reach the listed size and the log would not complete.
        if (m_short_end > 0) {
            m_current.size = static_cast<uint32_t>(m_short_end);
        }
        complete = m_got_count == m_got.size();
        // Gaps are asked for after a silence, or without waiting when the last piece seen reaches
        // the end of what was asked, since the missing ones have then been passed over.
        const bool timed_out = now_usec - m_last_piece > kPieceTimeoutUsec;
        if (complete) {
            length = m_range_length;
            // Copied under the lock and written after it, so the reading thread does not wait for
            // the disk.
            std::copy(m_range.begin(), m_range.begin() + static_cast<std::ptrdiff_t>(length),
                      m_writing.begin());
        } else if (timed_out || m_last_piece_end >= m_asked_end) {
            // The next run of pieces that did not come.
            const auto first = std::find(m_got.begin(), m_got.end(), false);
            const auto after = std::find(first, m_got.end(), true);
            // With pieces 0, 1 and 4 of 6 held, first is 2 and after is 4: 180 bytes are asked for
            // from 180 past the range start, and piece 5 waits for a later ask. The minimum trims
            // a short last piece.
            ask_start = m_range_start + static_cast<uint64_t>(first - m_got.begin()) * kPieceBytes;
            ask_end = std::min(
                m_range_start + m_range_length,
                m_range_start + static_cast<uint64_t>(after - m_got.begin()) * kPieceBytes);
            // An ask is silent only if it timed out and brought no new piece; duplicates alone do
            // not count as progress.
            silent = timed_out && m_got_count == m_got_at_ask;
            m_got_at_ask = m_got_count;
            m_asked_end = ask_end;
            m_last_piece_end = ask_start;
            m_last_piece = now_usec;
        }
    }
    if (complete) {
        if (!writeAt(m_fd, m_writing.data(), static_cast<std::size_t>(length), m_have)) {
            m_replies.refused(m_party, LOG_REFUSAL_NO_ROOM, MAV_SEVERITY_ERROR,
                              "Autopilot log fetch: cannot write " + pathOf(m_part) + ".");
            endFetch(kFailed, now_usec);
            return;
        }
        // Advanced only after the write succeeded, so a failed range is not counted as held.
        m_have += length;
        m_folder->grew(m_part, length);
        m_silent_asks = 0;
        if (m_have >= m_current.size) {
            completeLog(now_usec);
        } else {
            askRange(now_usec);
        }
    } else if (ask_end > ask_start) {
        // One ask that brings something resets the count. From the first request on, ten silent
        // waits of over half a second each end the fetch after about five seconds.
        m_silent_asks = silent ? m_silent_asks + 1 : 0;
        if (m_silent_asks >= kMaxSilentAsks) {
            m_replies.refused(m_party, LOG_REFUSAL_NO_ANSWER, MAV_SEVERITY_ERROR,
                              "Autopilot log fetch failed: the autopilot stopped answering.");
            endFetch(kFailed, now_usec);
            return;
        }
        m_autopilot.requestLogData(m_current.id, static_cast<uint32_t>(ask_start),
                                   static_cast<uint32_t>(ask_end - ask_start));
    }
    if (now_usec - m_last_report >= kProgressPeriodUsec) {
        uint64_t free_bytes = 0;
        // beginLog checked the room once, but other writers may have used it since, so the reserve
        // is checked again with each progress report.
        if (m_folder->freeBytes(free_bytes) && free_bytes < m_min_free_bytes) {
            m_replies.refused(m_party, LOG_REFUSAL_NO_ROOM, MAV_SEVERITY_WARNING,
                              "Autopilot log fetch stopped: less than min_free_mb free in " +
                                  m_folder->path() + ".");
            endFetch(kStopped, now_usec);
            return;
        }
        report(kFetching, now_usec);
    }
}

uint64_t CAutopilotLogFetch::bytesOnBoard() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_phase != PHASE::FETCHING) {
        return m_have;
    }
    // Counts pieces in memory as well, including those after a gap. The last one counts as a full
    // 90 bytes, hence the cap at the log's size.
    return std::min<uint64_t>(m_current.size,
                              m_have + static_cast<uint64_t>(m_got_count) * kPieceBytes);
}

void CAutopilotLogFetch::report(const std::string& state, int64_t now_usec) {
    FETCH_PROGRESS progress;
    progress.id = m_current.id;
    progress.on_board = state == kFetching ? bytesOnBoard() : m_have;
    progress.size = m_current.size;
    // The rate covers the time since the previous report: 45000 bytes in 500000 microseconds give
    // 90000 bytes per second. With no time elapsed it keeps its default, which also avoids a
    // division by zero.
    const int64_t elapsed = now_usec - m_last_report;
    if (elapsed > 0 && progress.on_board >= m_reported_bytes) {
        progress.rate =
            (progress.on_board - m_reported_bytes) * 1000000 / static_cast<uint64_t>(elapsed);
    }
    progress.state = state;
    progress.name = m_current.name;
    progress.queued = m_queue;
    m_reported_bytes = progress.on_board;
    m_last_report = now_usec;
    m_replies.fetchProgress(m_party, progress);
}

// Expects the pieces at the start of m_writing, and appends them at m_have, so the file gets no
// holes.
bool CAutopilotLogFetch::keepWhole(std::size_t pieces) {
    const uint64_t length = static_cast<uint64_t>(pieces) * kPieceBytes;
    if (length == 0) {
        return true;
    }
    if (!writeAt(m_fd, m_writing.data(), static_cast<std::size_t>(length), m_have)) {
        return false;
    }
    m_have += length;
    m_folder->grew(m_part, length);
    return true;
}

void CAutopilotLogFetch::completeLog(int64_t now_usec) {
    ::fsync(m_fd);
    ::close(m_fd);
    // Marks the file as closed, so neither endFetch nor the destructor closes the descriptor
    // again.
    m_fd = -1;
    const std::string base = baseName(m_current);
    std::string name;
    for (int number = 1; number <= kMaxNameTries && name.empty(); ++number) {
        // A link never replaces a file that has the name already.
        if (::link(pathOf(m_part).c_str(), pathOf(numbered(base, number)).c_str()) == 0) {
            name = numbered(base, number);
        } else if (errno != EEXIST) {
            // Only a taken name is worth another number; other errors would most likely repeat.
            break;
        }
    }
    // Frees the buffers and goes idle before the next log starts, because beginLog sets both up
    // again.
    release();
    if (name.empty()) {
        m_replies.refused(m_party, LOG_REFUSAL_NO_ROOM, MAV_SEVERITY_ERROR,
                          "Autopilot log fetch: cannot name " + pathOf(base) + ".");
        endFetch(kFailed, now_usec);
        return;
    }
    ::unlink(pathOf(m_part).c_str());
    // The folder's record follows the file to its new name. Until the unlink, the .part and the
    // final name were two links to one file.
    m_folder->forget(m_part);
    m_folder->setSize(name, m_have);
    m_current.name = name;
    report(kDone, now_usec);
    startNextLog(now_usec);
}

void CAutopilotLogFetch::endFetch(const std::string& state, int64_t now_usec) {
    PHASE phase = PHASE::IDLE;
    std::size_t whole = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        phase = m_phase;
        if (phase == PHASE::FETCHING) {
            // Pieces after the first gap are given up, since a resumed fetch judges what it has by
            // the file's length alone.
            whole = static_cast<std::size_t>(std::find(m_got.begin(), m_got.end(), false) -
                                             m_got.begin());
            std::copy(m_range.begin(),
                      m_range.begin() + static_cast<std::ptrdiff_t>(whole * kPieceBytes),
                      m_writing.begin());
        }
    }
    m_autopilot.requestLogEnd();
    m_queue.clear();
    // What came whole is kept for the fetch that resumes it.
    if (phase == PHASE::FETCHING && m_fd >= 0) {
        // The division leaves out a short last piece: with 900 of 950 bytes held, 50 / 90 is 0 and
        // nothing is added.
        keepWhole(std::min<std::size_t>(whole, (m_current.size - m_have) / kPieceBytes));
        ::fsync(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }
    release();
    // Runs after the kept pieces were added to m_have, so the station hears how much a later fetch
    // can resume from. A stopped listing has no log to report.
    if (phase == PHASE::FETCHING) {
        report(state, now_usec);
    }
}

void CAutopilotLogFetch::release() {
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    std::vector<uint8_t>().swap(m_writing);
    std::lock_guard<std::mutex> guard(m_lock);
    m_phase = PHASE::IDLE;
    std::vector<uint8_t>().swap(m_range);
    std::vector<bool>().swap(m_got);
}

std::vector<AUTOPILOT_LOG_ENTRY> CAutopilotLogFetch::list() const {
    std::vector<AUTOPILOT_LOG_ENTRY> entries = m_list;
    if (!m_folder) {
        return entries;
    }
    for (AUTOPILOT_LOG_ENTRY& entry : entries) {
        const std::string base = baseName(entry);
        uint64_t size = 0;
        // A whole file wins over a .part. Only a whole one gets its name filled in; a .part shows
        // just its bytes, capped at the listed size.
        if (regularFile(pathOf(base), size) && size == entry.size) {
            entry.on_board = size;
            entry.name = base;
        } else if (regularFile(pathOf(base + kPartSuffix), size)) {
            entry.on_board = std::min<uint64_t>(size, entry.size);
        }
    }
    return entries;
}

}  // namespace kovra::fcb
