/*
 * Serves log listings, downloads and fetches of the autopilot's logs from one background thread.
 * The request methods put a REQUEST into a bounded queue and wake loop(), whose tick() takes the
 * whole queue, handles it in order and, when the next tick is due, advances the fetch and sends
 * chunks. The transfers, the credit and the tick time are used without a lock because they belong
 * to that thread. The calls must therefore run in the order configure(), start(), stop(), with no
 * configure() while the thread runs.
 */
#include "flight_log/log_transfers.h"

#include "colors.h"
#include "flight_log/autopilot_log_link.h"
#include "flight_log/log_listing.h"
#include "helpers.h"
#include "logging.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>

namespace kovra::fcb {

namespace {

// The lowest priority: under load every other thread of the module runs first.
constexpr int kThreadNice = 19;

// Goes to both the console and the log; refusals take the path through CLogReplies::refused()
// instead, which reports them itself.
void say(const std::string& text) {
    std::cout << COLOR_BOLD_BLUE << "Logs: " << COLOR_RESET << COLOR_YELLOW << text << COLOR_RESET
              << std::endl;
    LOG_INFO << "Logs: " << text;
}

}  // namespace

CLogTransfers& CLogTransfers::getInstance() {
    // Never freed: the reading thread may hand over a frame while the process exits.
    static CLogTransfers* const instance = new CLogTransfers(std::make_unique<CAutopilotLogLink>());
    return *instance;
}

CLogTransfers::CLogTransfers(std::unique_ptr<CCallBack_AutopilotLogs> autopilot)
    : m_autopilot(std::move(autopilot)) {}

CLogTransfers::~CLogTransfers() {
    // The thread must be joined first, since destroying a joinable std::thread terminates the
    // process.
    stop();
}

void CLogTransfers::configure(std::shared_ptr<CFlightLogFolder> folder, uint64_t min_free_bytes,
                              SENDJMSG_CALLBACK send_json, SENDBMSG_CALLBACK send_binary) {
    // Cleared first and set last, so that queue() and fromAutopilot() turn callers away while the
    // objects behind them are being replaced.
    m_configured = false;
    m_folder = std::move(folder);
    m_replies = std::make_unique<CLogReplies>(std::move(send_json), std::move(send_binary));
    // The fetch is built on m_replies, which must exist by now, and it calls back into
    // sendListing() when it has a listing for a party.
    m_fetch = std::make_unique<CAutopilotLogFetch>(
        *m_autopilot, *m_replies, [this](const std::string& party) { sendListing(party); });
    m_fetch->setFolder(m_folder, min_free_bytes);
    m_transfers.clear();
    m_next_tick = 0;
    m_credit = 0;
    {
        std::lock_guard<std::mutex> guard(m_requests_lock);
        m_requests.clear();
    }
    m_configured = true;
}

void CLogTransfers::start() {
    // Does nothing before configure() or when the thread runs already. After stop() the thread is
    // no longer joinable, so it can be started again.
    if (!m_configured || m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_requests_lock);
        m_stopping = false;
    }
    m_thread = std::thread(&CLogTransfers::loop, this);
}

void CLogTransfers::stop() {
    {
        // Set under the lock, because the loop could otherwise test its condition, miss the
        // notification and then sleep on.
        std::lock_guard<std::mutex> guard(m_requests_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    // Makes a second stop(), or one without a start(), harmless; the destructor relies on that.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Takes the request by value so that it can be moved into the queue. A request that comes before
// configure() is dropped without a word, one that finds the queue full with a warning; in neither
// case does the station get an answer.
void CLogTransfers::queue(REQUEST request) {
    if (!m_configured) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_requests_lock);
        if (m_requests.size() >= kMaxQueuedRequests) {
            LOG_WARNING << "Logs: a request of " << request.party << " dropped, "
                        << kMaxQueuedRequests << " wait already";
            return;
        }
        m_requests.push_back(std::move(request));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    m_wake.notify_one();
}

CLogTransfers::REQUEST CLogTransfers::request(REQUEST_KIND kind, const std::string& party) {
    REQUEST made;
    made.kind = kind;
    made.party = party;
    return made;
}

void CLogTransfers::requestListing(const std::string& party) {
    queue(request(REQUEST_KIND::LISTING, party));
}

void CLogTransfers::requestDownload(const std::string& party, const std::string& name,
                                    uint32_t number, uint64_t offset) {
    REQUEST download = request(REQUEST_KIND::DOWNLOAD, party);
    download.name = name;
    download.number = number;
    download.offset = offset;
    queue(std::move(download));
}

// Goes through the same queue as the downloads, so a confirmation is handled after the download
// request that came before it.
void CLogTransfers::confirm(const std::string& party, uint32_t number, uint64_t offset, bool end) {
    REQUEST confirmation = request(REQUEST_KIND::CONFIRM, party);
    confirmation.number = number;
    confirmation.offset = offset;
    confirmation.end = end;
    queue(std::move(confirmation));
}

void CLogTransfers::requestAutopilotList(const std::string& party) {
    queue(request(REQUEST_KIND::AUTOPILOT_LIST, party));
}

void CLogTransfers::requestFetch(const std::string& party, const std::vector<uint16_t>& ids) {
    REQUEST fetch = request(REQUEST_KIND::FETCH, party);
    fetch.ids = ids;
    queue(std::move(fetch));
}

void CLogTransfers::requestFetchStop(const std::string& party) {
    queue(request(REQUEST_KIND::FETCH_STOP, party));
}

void CLogTransfers::fromAutopilot(const mavlink_message_t& message) {
    // The message id is tested first, so that other frames cost the reading thread next to
    // nothing. The fetch is entered here on the caller's thread, not through the queue, while
    // loop() calls its tick() on another.
    if ((message.msgid == MAVLINK_MSG_ID_LOG_ENTRY || message.msgid == MAVLINK_MSG_ID_LOG_DATA) &&
        m_configured) {
        m_fetch->fromAutopilot(message, get_monotonic_usec());
    }
}

void CLogTransfers::loop() {
    // Linux gives each thread a nice value of its own; lowering it needs no privilege.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kThreadNice);
    for (;;) {
        // With nothing to send or fetch the thread sleeps until a station asks.
        const bool working = !m_transfers.empty() || m_fetch->busy();
        {
            std::unique_lock<std::mutex> lock(m_requests_lock);
            const auto woken = [this] { return m_stopping || !m_requests.empty(); };
            if (working) {
                // A tick that is overdue gives a wait of 0 instead of a negative one. A new
                // request ends the wait early; tick() then handles it but leaves the chunks until
                // their time.
                const int64_t wait = std::max<int64_t>(0, m_next_tick - get_monotonic_usec());
                m_wake.wait_for(lock, std::chrono::microseconds(wait), woken);
            } else {
                m_wake.wait(lock, woken);
            }
            // Stopping goes before waiting requests: they stay in the queue and are not handled in
            // this run.
            if (m_stopping) {
                return;
            }
        }
        // An exception that left the thread function would end the process, so it is logged and
        // the loop goes on.
        try {
            tick(get_monotonic_usec());
        } catch (const std::exception& e) {
            LOG_ERROR << "Logs: " << e.what();
        } catch (...) {
            LOG_ERROR << "Logs: unknown exception";
        }
    }
}

void CLogTransfers::tick(int64_t now_usec) {
    std::vector<REQUEST> requests;
    {
        std::lock_guard<std::mutex> guard(m_requests_lock);
        // The swap keeps the lock for a moment only; the handling may read the disk, and callers
        // of queue() must not wait for that.
        requests.swap(m_requests);
    }
    for (const REQUEST& request : requests) {
        handle(request, now_usec);
    }
    // Requests wake the thread between ticks, so without this test many requests would also mean
    // many more chunks than the budget per tick allows.
    if (now_usec < m_next_tick) {
        return;
    }
    // Counted from now and not from the time that was due, so a thread that was held up does not
    // make up for missed ticks in a burst.
    m_next_tick = now_usec + kTickUsec;
    m_fetch->tick(now_usec);
    sendChunks(now_usec);
}

void CLogTransfers::handle(const REQUEST& request, int64_t now_usec) {
    switch (request.kind) {
        case REQUEST_KIND::LISTING:
            sendListing(request.party);
            break;
        case REQUEST_KIND::DOWNLOAD:
            download(request, now_usec);
            break;
        case REQUEST_KIND::CONFIRM:
            // A confirmation may still arrive after its transfer was dropped; it then finds
            // nothing and is ignored.
            if (CLogDownload* transfer = find(request.party, request.number)) {
                // The offset is passed on before the end, so that the last confirmed bytes count
                // when the transfer is closed.
                transfer->confirm(request.offset, now_usec);
                if (request.end) {
                    transfer->end();
                }
            }
            break;
        case REQUEST_KIND::AUTOPILOT_LIST:
            m_fetch->requestList(request.party, now_usec);
            break;
        case REQUEST_KIND::FETCH:
            m_fetch->requestFetch(request.party, request.ids, now_usec);
            break;
        case REQUEST_KIND::FETCH_STOP:
            // The party is not passed on: a stop concerns the one fetch of the module, whichever
            // station asks.
            m_fetch->requestStop(now_usec);
            break;
    }
}

void CLogTransfers::sendListing(const std::string& party) {
    std::vector<LOG_FILE_ENTRY> files;
    // Without a folder the file list stays empty, but the party still gets its answer with the
    // autopilot's logs.
    if (m_folder) {
        files = CLogListing::read(*m_folder);
    }
    m_replies->listing(party, files, m_fetch->list(), m_fetch->listRead());
}

// Numbers are looked up together with the party, so two stations may use the same one. The pointer
// holds only until the transfer is erased from m_transfers.
CLogDownload* CLogTransfers::find(const std::string& party, uint32_t number) {
    for (const auto& transfer : m_transfers) {
        if (transfer->party() == party && transfer->number() == number) {
            return transfer.get();
        }
    }
    return nullptr;
}

// Removes what a new download of the party would clash with: a transfer under the same number, or
// one of the same file under another number. Transfers of other parties stay.
void CLogTransfers::forget(const std::string& party, uint32_t number, const std::string& name) {
    m_transfers.erase(
        std::remove_if(m_transfers.begin(), m_transfers.end(),
                       [&](const std::unique_ptr<CLogDownload>& transfer) {
                           return transfer->party() == party &&
                                  (transfer->number() == number || transfer->name() == name);
                       }),
        m_transfers.end());
}

// Checks the request against the listing, resumes a transfer that matches it, or else opens the
// file and adds a new one. Each way out answers the station, with either a start or a refusal.
void CLogTransfers::download(const REQUEST& request, int64_t now_usec) {
    // Widened because refused() takes a signed number with negatives for none; the largest 32-bit
    // number stays positive this way.
    const int64_t number = request.number;
    LOG_FILE_ENTRY entry;
    if (!m_folder || !CLogListing::find(*m_folder, request.name, entry)) {
        m_replies->refused(
            request.party, LOG_REFUSAL_NOT_LISTED, MAV_SEVERITY_WARNING,
            "Log download refused: \"" + request.name + "\" is not a log of the listing.", number);
        return;
    }
    // An offset equal to the size is accepted: it is the resume of a file that has arrived whole.
    if (request.offset > entry.bytes) {
        m_replies->refused(request.party, LOG_REFUSAL_BEYOND_END, MAV_SEVERITY_WARNING,
                           "Log download refused: offset " + std::to_string(request.offset) +
                               " lies beyond the " + std::to_string(entry.bytes) + " bytes of " +
                               request.name + ".",
                           number);
        return;
    }
    CLogDownload* transfer = find(request.party, request.number);
    // The name must match too, since a station may use a number again for another file; that case
    // falls through to forget() and a fresh transfer.
    if (transfer != nullptr && transfer->name() == request.name) {
        // A resume: the digest taken so far still holds.
        transfer->restart(request.offset, entry.bytes, now_usec);
        m_replies->downloadStarted(request.party, request.number, request.name, entry.bytes,
                                   request.offset);
        return;
    }
    forget(request.party, request.number, request.name);
    // Comes before the count, so that a transfer that has finished or expired since the last tick
    // does not take up one of the two places.
    dropEnded(now_usec);
    if (m_transfers.size() >= kMaxTransfers) {
        m_replies->refused(request.party, LOG_REFUSAL_BUSY, MAV_SEVERITY_WARNING,
                           "Log download refused: two downloads are running already; one that "
                           "nobody confirms ends after 30 s.",
                           number);
        return;
    }
    // The request's name becomes part of a path only here, after CLogListing::find() has matched
    // it.
    const std::string path = m_folder->path() + "/" + request.name;
    // O_NOFOLLOW makes the open fail on a symbolic link, and fstat() then looks at the opened file
    // itself, so what is checked is what will be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        m_replies->refused(request.party, LOG_REFUSAL_UNREADABLE, MAV_SEVERITY_WARNING,
                           "Log download refused: " + request.name + " cannot be read.", number);
        return;
    }
    // The file may have changed since the listing was read, so the smaller size counts and the
    // offset is cut to it. With 500 bytes listed, 400 found and offset 450, the transfer has size
    // 400 and starts at 400. A file that grew is sent up to its listed size.
    const uint64_t size = std::min(entry.bytes, static_cast<uint64_t>(status.st_size));
    m_transfers.push_back(std::make_unique<CLogDownload>(request.party, request.number,
                                                         request.name, fd, size,
                                                         std::min(request.offset, size), now_usec));
    m_replies->downloadStarted(request.party, request.number, request.name, size,
                               std::min(request.offset, size));
    say("sending " + request.name + " (" + std::to_string(size) + " bytes) to " + request.party +
        (request.offset > 0 ? ", from byte " + std::to_string(request.offset) : ""));
}

void CLogTransfers::sendChunks(int64_t now_usec) {
    // Asked anew on each tick, so arming slows down the transfers that are already running.
    const bool armed = m_autopilot->isArmed();
    const std::size_t chunk = armed ? kArmedChunkBytes : CLogDownload::kChunkBytes;
    // A chunk goes only when the credit covers all of it; what a tick leaves waits for the next.
    m_credit = std::min(kTickBudgetBytes, m_credit + (armed ? kArmedTickBytes : kTickBudgetBytes));
    const std::size_t count = m_transfers.size();
    // Each tick another download goes first, so that two share the budget evenly.
    for (std::size_t i = 0; i < count; ++i) {
        // With two transfers and m_turn at 5, index 1 goes first and index 0 second. An empty list
        // never gets here, so there is no division by zero.
        CLogDownload& transfer = *m_transfers[(m_turn + i) % count];
        // The credit is shared by all transfers of the tick, so what one uses is gone for the
        // next. Nothing is erased within this loop, which keeps the indices right; dropEnded()
        // does that afterwards.
        if (!transfer.step(*m_replies, m_credit, chunk, now_usec)) {
            m_replies->refused(transfer.party(), LOG_REFUSAL_UNREADABLE, MAV_SEVERITY_ERROR,
                               "Log download ended: " + transfer.name() + " cannot be read.",
                               transfer.number());
        }
    }
    ++m_turn;
    dropEnded(now_usec);
}

void CLogTransfers::dropEnded(int64_t now_usec) {
    for (auto at = m_transfers.begin(); at != m_transfers.end();) {
        CLogDownload& transfer = **at;
        // A finished transfer no longer waits for confirmations, so its silence must not be
        // reported as a drop.
        const bool expired = !transfer.finished() && transfer.expired(now_usec);
        if (!transfer.finished() && !expired) {
            ++at;
            continue;
        }
        if (expired) {
            m_replies->refused(
                transfer.party(), LOG_REFUSAL_UNCONFIRMED, MAV_SEVERITY_WARNING,
                "Log download of " + transfer.name() + " dropped: nothing confirmed for 30 s.",
                transfer.number());
        } else if (!transfer.failed()) {
            say("sent " + transfer.name() + " to " + transfer.party());
        }
        // erase() returns the element after the erased one, so the loop must not advance as well.
        at = m_transfers.erase(at);
    }
}

}  // namespace kovra::fcb
