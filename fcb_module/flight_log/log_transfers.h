#pragma once

#include "flight_log/autopilot_log_fetch.h"
#include "flight_log/flight_log_folder.h"
#include "flight_log/log_download.h"
#include "flight_log/log_replies.h"
#include "kovra_module.h"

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

// The logs through the cloud: the listing, at most two downloads at a time and the fetch of
// the autopilot's logs, all on a thread of their own at the lowest priority. The command
// parser only queues what stations ask, so a command never waits for a disk; chunks leave
// only from that thread's 10 ms ticks, a bounded number of bytes per tick (far fewer while the
// vehicle is armed) and no more than each download's window, so that telemetry and command
// answers never queue behind much.
class CLogTransfers {
public:
    static constexpr std::size_t kMaxTransfers = 2;
    static constexpr int64_t kTickUsec = 10000;
    // Chunk bytes one tick sends at most, for all downloads together.
    static constexpr std::size_t kTickBudgetBytes = CLogDownload::kChunkBytes;
    // While the vehicle is armed a tick adds this much to what may be sent (32 KiB/s), in small
    // chunks: the command answers and telemetry behind a chunk on the one cloud connection wait
    // for all of it, which a pacing TCP spreads out over the link.
    static constexpr std::size_t kArmedTickBytes = 328;
    static constexpr std::size_t kArmedChunkBytes = 1024;
    // Requests waiting for the thread at most; more are dropped.
    static constexpr std::size_t kMaxQueuedRequests = 256;

    static CLogTransfers& getInstance();
    explicit CLogTransfers(std::unique_ptr<CCallBack_AutopilotLogs> autopilot);
    ~CLogTransfers();
    CLogTransfers(const CLogTransfers&) = delete;
    CLogTransfers& operator=(const CLogTransfers&) = delete;

    // Before start, and before the autopilot link: the folder of the logs (none when the
    // module keeps no flight log) and the senders of the replies. Nothing of before is kept.
    void configure(std::shared_ptr<CFlightLogFolder> folder, uint64_t min_free_bytes,
                   SENDJMSG_CALLBACK send_json, SENDBMSG_CALLBACK send_binary);
    void start();
    void stop();

    // The command parser's, on the module link's receiver: queued for the thread.
    void requestListing(const std::string& party);
    void requestDownload(const std::string& party, const std::string& name, uint32_t number,
                         uint64_t offset);
    void confirm(const std::string& party, uint32_t number, uint64_t offset, bool end);
    void requestAutopilotList(const std::string& party);
    void requestFetch(const std::string& party, const std::vector<uint16_t>& ids);
    void requestFetchStop(const std::string& party);

    // The reading thread, for every frame from the autopilot.
    void fromAutopilot(const mavlink_message_t& message);

    // What came from the stations, then, once a tick is due, the fetch and the chunks. The
    // thread's; a test drives it with a clock of its own.
    void tick(int64_t now_usec);

private:
    enum class REQUEST_KIND { LISTING, DOWNLOAD, CONFIRM, AUTOPILOT_LIST, FETCH, FETCH_STOP };
    struct REQUEST {
        REQUEST_KIND kind = REQUEST_KIND::LISTING;
        std::string party;
        std::string name;
        uint32_t number = 0;
        uint64_t offset = 0;
        bool end = false;
        std::vector<uint16_t> ids;
    };

    static REQUEST request(REQUEST_KIND kind, const std::string& party);
    void queue(REQUEST request);
    void loop();
    void handle(const REQUEST& request, int64_t now_usec);
    void sendListing(const std::string& party);
    void download(const REQUEST& request, int64_t now_usec);
    CLogDownload* find(const std::string& party, uint32_t number);
    void forget(const std::string& party, uint32_t number, const std::string& name);
    void sendChunks(int64_t now_usec);
    // Forgets the transfers that ended, noticing those dropped for want of confirmations.
    void dropEnded(int64_t now_usec);

    std::unique_ptr<CCallBack_AutopilotLogs> m_autopilot;
    std::shared_ptr<CFlightLogFolder> m_folder;
    std::unique_ptr<CLogReplies> m_replies;
    std::unique_ptr<CAutopilotLogFetch> m_fetch;
    // Set once configured; the reading thread delivers nothing before.
    std::atomic<bool> m_configured{false};

    // m_requests_lock guards m_requests and m_stopping.
    std::mutex m_requests_lock;
    std::condition_variable m_wake;
    std::vector<REQUEST> m_requests;
    bool m_stopping = false;
    std::thread m_thread;

    // The thread's own.
    std::vector<std::unique_ptr<CLogDownload>> m_transfers;
    std::size_t m_turn = 0;
    // Bytes that may be sent now, at most a tick's budget.
    std::size_t m_credit = 0;
    int64_t m_next_tick = 0;
};

}  // namespace kovra::fcb
