#pragma once

#include "flight_log/flight_log_folder.h"
#include "flight_log/log_records.h"
#include "flight_log/log_replies.h"

#include <ardupilotmega/mavlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::fcb {

// The autopilot as a fetch sees it: the log requests it is sent and what is known of it.
class CCallBack_AutopilotLogs {
public:
    virtual ~CCallBack_AutopilotLogs() = default;
    virtual void requestLogList(uint16_t /*first*/, uint16_t /*last*/) {}
    virtual void requestLogData(uint16_t /*id*/, uint32_t /*offset*/, uint32_t /*count*/) {}
    virtual void requestLogEnd() {}
    virtual bool isConnected() const { return false; }
    virtual bool isArmed() const { return false; }
    // Its logs are ULog files (PX4) rather than DataFlash ones.
    virtual bool writesULog() const { return false; }
    virtual bool isFromAutopilot(const mavlink_message_t& /*message*/) const { return false; }
};

// The autopilot's own logs onto the board with the MAVLink log protocol: its list
// (LOG_REQUEST_LIST, LOG_ENTRY), then each log named in ranges (LOG_REQUEST_DATA, answered by
// LOG_DATA of 90 bytes), the pieces that did not come asked for again, and LOG_REQUEST_END at
// the end or when given up, since an autopilot stops its own logging meanwhile. A log is
// written as "<name>.part" until whole, so that a fetch stopped (at arming, by the station, by
// a silent autopilot) is resumed from what it has. Only one range is held in memory.
//
// The reading thread hands over the autopilot's frames; everything else runs on the thread
// that sends the logs. m_lock guards what both touch: the phase, the list being read and the
// range being fetched.
class CAutopilotLogFetch {
public:
    static constexpr uint32_t kPieceBytes = MAVLINK_MSG_LOG_DATA_FIELD_DATA_LEN;
    static constexpr uint32_t kRangePieces = 1024;
    // A range whose pieces stop coming for this long is asked again where it has gaps.
    static constexpr int64_t kPieceTimeoutUsec = 500000;
    // Asks in a row that bring nothing before the fetch is given up.
    static constexpr int kMaxSilentAsks = 10;
    static constexpr int64_t kListTimeoutUsec = 1000000;
    static constexpr int kListTries = 3;
    static constexpr int64_t kProgressPeriodUsec = 1000000;

    // `list_read` is told the party to answer once the list is read at its request.
    CAutopilotLogFetch(CCallBack_AutopilotLogs& autopilot, CLogReplies& replies,
                       std::function<void(const std::string& party)> list_read);
    ~CAutopilotLogFetch();
    CAutopilotLogFetch(const CAutopilotLogFetch&) = delete;
    CAutopilotLogFetch& operator=(const CAutopilotLogFetch&) = delete;

    // Where logs go; none when the module keeps no flight log.
    void setFolder(std::shared_ptr<CFlightLogFolder> folder, uint64_t min_free_bytes);

    // The reading thread: LOG_ENTRY and LOG_DATA from the autopilot.
    void fromAutopilot(const mavlink_message_t& message, int64_t now_usec);

    // The requests of a station; refusals are noticed to it.
    void requestList(const std::string& party, int64_t now_usec);
    void requestFetch(const std::string& party, const std::vector<uint16_t>& ids, int64_t now_usec);
    // What was fetched stays, for a later fetch to resume.
    void requestStop(int64_t now_usec);
    // Every tick of the thread that sends the logs.
    void tick(int64_t now_usec);

    // Reading the list or fetching.
    bool busy() const;
    bool listRead() const { return m_list_read; }
    // The autopilot's list as last read, with what of each log is on the board.
    std::vector<AUTOPILOT_LOG_ENTRY> list() const;

private:
    enum class PHASE { IDLE, LISTING, FETCHING };

    void startListing(const std::string& party, bool then_fetch, int64_t now_usec);
    void tickListing(int64_t now_usec);
    void finishListing(int64_t now_usec);
    void startNextLog(int64_t now_usec);
    // False when the log needs no fetching or cannot be fetched.
    bool beginLog(const AUTOPILOT_LOG_ENTRY& entry, int64_t now_usec);
    void askRange(int64_t now_usec);
    void tickFetching(int64_t now_usec);
    // Writes the pieces from the range's start that have no gap before them.
    bool keepWhole(std::size_t pieces);
    void completeLog(int64_t now_usec);
    void endFetch(const std::string& state, int64_t now_usec);
    // Idle again, without the range's memory.
    void release();
    void report(const std::string& state, int64_t now_usec);
    bool refusedNow(const std::string& party);

    // The log's name on the board, before a number is added for a name already taken.
    std::string baseName(const AUTOPILOT_LOG_ENTRY& entry) const;
    std::string pathOf(const std::string& name) const;
    bool hasRoom(uint64_t needed, const std::string& part) const;
    uint64_t bytesOnBoard() const;

    CCallBack_AutopilotLogs& m_autopilot;
    CLogReplies& m_replies;
    const std::function<void(const std::string&)> m_list_read_callback;
    std::shared_ptr<CFlightLogFolder> m_folder;
    uint64_t m_min_free_bytes = 0;

    mutable std::mutex m_lock;
    PHASE m_phase = PHASE::IDLE;
    std::map<uint16_t, AUTOPILOT_LOG_ENTRY> m_reading;
    int32_t m_expected = -1;
    int64_t m_last_entry = 0;
    uint16_t m_fetch_id = 0;
    uint64_t m_range_start = 0;
    uint64_t m_range_length = 0;
    // Held only while a log is fetched.
    std::vector<uint8_t> m_range;
    std::vector<bool> m_got;
    std::size_t m_got_count = 0;
    // The end of the log, when a short piece showed it before the size it was listed with.
    uint64_t m_short_end = 0;
    uint64_t m_asked_end = 0;
    uint64_t m_last_piece_end = 0;
    int64_t m_last_piece = 0;

    // The sending thread's own.
    bool m_list_read = false;
    std::vector<AUTOPILOT_LOG_ENTRY> m_list;
    int m_list_tries = 0;
    bool m_fetch_after_list = false;
    std::string m_party;
    std::vector<uint16_t> m_queue;
    AUTOPILOT_LOG_ENTRY m_current;
    std::string m_part;
    int m_fd = -1;
    uint64_t m_have = 0;
    std::size_t m_got_at_ask = 0;
    int m_silent_asks = 0;
    int64_t m_last_report = 0;
    uint64_t m_reported_bytes = 0;
    // What of the range goes to the file, outside m_lock; held only while a log is fetched.
    std::vector<uint8_t> m_writing;
};

}  // namespace kovra::fcb
