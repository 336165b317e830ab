/*
 * Runs the fetch of an autopilot's logs on a simulated clock, between a fake autopilot and an
 * outbox that records what would go to the station. A test makes a request and calls run(), which
 * in steps of 10 ms lets the fake deliver its messages, ticks the fetch and sorts the outbox into
 * progress and notices. The fetch calls back into the fake for lists, data and the end of a
 * transfer, and those calls are kept as text in order, so the conversation can be checked as well
 * as the files. Between runs the tests change the fake's state, such as armed or silent.
 */
#include "flight_log/autopilot_log_fetch.h"

#include "log_outbox.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/test_folder.h"

namespace {

using kovra::fcb::CAutopilotLogFetch;
using kovra::fcb::CCallBack_AutopilotLogs;
using kovra::fcb::CFlightLogFolder;
using kovra::fcb::CLogReplies;
using log_test::Outbox;
using log_test::SENT;
namespace messages = kovra::messages;

// Times are in microseconds, so the default limit of run() is 60 s.
constexpr int64_t kTick = 10000;
constexpr uint32_t kPiece = CAutopilotLogFetch::kPieceBytes;
constexpr uint32_t kRange = CAutopilotLogFetch::kRangePieces * kPiece;
// 2027-01-01 18:00:00 UTC.
constexpr uint32_t kLogTime = 1798826400;

// A fixed seed repeats the same bytes, and a different seed per log makes a mix-up of two logs
// show in the comparison.
std::string randomBytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// An autopilot that speaks the log protocol as ArduPilot does: entries of every log, then the
// bytes asked for in 90-byte pieces, a new request replacing the one it was answering.
class FakeAutopilot : public CCallBack_AutopilotLogs {
public:
    struct LOG {
        uint16_t id;
        uint32_t time;
        std::string bytes;
        // The size its entry gives, when not the real one.
        std::optional<uint32_t> listed;
    };

    std::vector<LOG> logs;
    bool armed = false;
    bool connected = true;
    bool silent = false;
    // Offsets of pieces lost the first time they are sent.
    std::set<uint32_t> lose_once;
    std::vector<std::string> requests;

    void requestLogList(uint16_t first, uint16_t last) override {
        // Noted before the check for silence, so tests can count how often a mute autopilot was
        // asked. The entries are queued, not handed over here, because this call comes from inside
        // the fetch.
        requests.push_back("list " + std::to_string(first) + " " + std::to_string(last));
        if (silent) {
            return;
        }
        // Without logs there is still an answer: one entry whose count is 0.
        if (logs.empty()) {
            queue(entry(0, 0, 0, 0));
        }
        for (const LOG& log : logs) {
            queue(entry(log.id, static_cast<uint16_t>(logs.size()), log.time,
                        log.listed.value_or(static_cast<uint32_t>(log.bytes.size()))));
        }
    }
    void requestLogData(uint16_t id, uint32_t offset, uint32_t count) override {
        requests.push_back("data " + std::to_string(id) + " " + std::to_string(offset) + " " +
                           std::to_string(count));
        // Overwrites the range being sent, so the rest of an earlier one is dropped. Offset 180
        // with count 900 gives pieces from 180 up to, but not including, 1080.
        m_sending = {id, offset, offset + count};
    }
    void requestLogEnd() override {
        requests.push_back("end");
        // The logs here have ids from 1 up, so find() returns null for 0 and pump() sends no more
        // data.
        m_sending.id = 0;
    }
    bool isConnected() const override { return connected; }
    bool isArmed() const override { return armed; }
    bool isFromAutopilot(const mavlink_message_t& message) const override {
        return message.sysid == 1 && message.compid == 1;
    }

    // Up to `pieces` pieces of what is asked, and every entry waiting, to the fetch.
    void pump(CAutopilotLogFetch& fetch, int64_t now, int pieces) {
        for (const mavlink_message_t& message : m_queued) {
            fetch.fromAutopilot(message, now);
        }
        m_queued.clear();
        const LOG* log = find(m_sending.id);
        // Arming stops the data but not the list, which does not look at armed. A lost piece uses
        // up one of the pieces too.
        for (int i = 0; i < pieces && log != nullptr && !silent && !armed; ++i) {
            const uint32_t size = static_cast<uint32_t>(log->bytes.size());
            // The offset may equal the size: a log of 270 bytes asked for past its end is closed
            // by an empty piece at 270, since its full piece at 180 does not show the end.
            if (m_sending.next >= m_sending.end || m_sending.next > size) {
                break;
            }
            mavlink_log_data_t data{};
            data.id = log->id;
            data.ofs = m_sending.next;
            // The last piece carries what is left, for a log of 1000 bytes 10 bytes at offset 990.
            data.count = static_cast<uint8_t>(std::min(kPiece, size - m_sending.next));
            std::copy_n(log->bytes.data() + data.ofs, data.count, data.data);
            // A short piece ends the log, so the rest of the range is skipped. The offset moves
            // before the loss check, so that a lost piece is passed over, and before the
            // hand-over, during which the fetch may set a new range.
            m_sending.next = data.count < kPiece ? m_sending.end : m_sending.next + kPiece;
            // Finds the offset and removes it in one go, so the same piece gets through when it is
            // asked for again.
            if (lose_once.erase(data.ofs) > 0) {
                continue;
            }
            mavlink_message_t message;
            mavlink_msg_log_data_encode(1, 1, &message, &data);
            fetch.fromAutopilot(message, now);
        }
    }

    // Counts the requests that begin with the prefix. An id needs the space after it, as in "data
    // 2 ", or id 20 would count too.
    int count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](auto& r) { return r.rfind(prefix, 0) == 0; }));
    }

private:
    // A half-open range: next is the offset of the coming piece, end the first byte not asked for.
    struct SENDING {
        uint16_t id = 0;
        uint32_t next = 0;
        uint32_t end = 0;
    };

    static mavlink_message_t entry(uint16_t id, uint16_t count, uint32_t time, uint32_t size) {
        mavlink_log_entry_t record{};
        record.id = id;
        record.num_logs = count;
        record.last_log_num = count;
        record.time_utc = time;
        record.size = size;
        mavlink_message_t message;
        // System and component 1 are the pair that isFromAutopilot() accepts.
        mavlink_msg_log_entry_encode(1, 1, &message, &record);
        return message;
    }
    void queue(const mavlink_message_t& message) { m_queued.push_back(message); }
    const LOG* find(uint16_t id) const {
        for (const LOG& log : logs) {
            if (log.id == id) {
                return &log;
            }
        }
        return nullptr;
    }

    SENDING m_sending;
    std::vector<mavlink_message_t> m_queued;
};

class AutopilotLogFetchTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_folder->prepare(error)) << error;
        m_fetch.setFolder(m_folder, 0);
        // Log 2 needs more than two ranges and ends in a short piece. Log 3 ends on a piece
        // boundary and has no time, so its file is named without a date.
        m_autopilot.logs = {{1, kLogTime - 3600, randomBytes(500, 1), {}},
                            {2, kLogTime, randomBytes(2 * kRange + 1234, 2), {}},
                            {3, 0, randomBytes(kPiece * 3, 3), {}}};
    }

    // Steps the clock until done() holds or the limit passes. Running out of time is no failure
    // here, so callers check the outcome afterwards. As done() is asked before a step, a limit of
    // kTick means one step at most. Few pieces per step slow the autopilot down, so that a test
    // can break in halfway.
    template <typename Done>
    void run(Done done, int64_t limit = 60000000, int pieces = 200) {
        for (const int64_t end = m_now + limit; m_now < end && !done(); m_now += kTick) {
            // Messages go in first, so the tick sees what arrived at this moment; take() comes
            // last, so done() sees what the tick sent.
            m_autopilot.pump(m_fetch, m_now, pieces);
            m_fetch.tick(m_now);
            take();
        }
    }

    // What the fetch sent the station.
    void take() {
        // Messages reach m_progress and m_notices through here alone, so a test must take() or
        // run() before it looks at them.
        for (SENT& message : m_outbox.take()) {
            EXPECT_EQ(message.target, "gcs-1");
            if (message.type == messages::TYPE_LOG_FETCH_PROGRESS) {
                m_progress.push_back(message.body);
            } else if (message.type == messages::TYPE_ERROR_MESSAGE) {
                m_notices.push_back(message.body);
            }
        }
    }

    // Looks at the newest progress, so a state passed earlier does not count.
    bool reached(const char* state) const {
        return !m_progress.empty() && m_progress.back()["e"] == state;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.dir())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is walked in no fixed order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of the members matters: the folder is built from the path of m_dir, m_replies from
    // the senders of m_outbox, and m_fetch from several members above it.
    TestFolder m_dir;
    std::shared_ptr<CFlightLogFolder> m_folder =
        std::make_shared<CFlightLogFolder>(m_dir.dir(), 1ull << 30, nullptr);
    FakeAutopilot m_autopilot;
    Outbox m_outbox;
    CLogReplies m_replies{m_outbox.json(), m_outbox.binary()};
    std::vector<std::string> m_list_answers;
    CAutopilotLogFetch m_fetch{m_autopilot, m_replies, [this](const std::string& party) {
                                   m_list_answers.push_back(party);
                               }};
    std::vector<Json> m_progress;
    std::vector<Json> m_notices;
    int64_t m_now = 1000000;
};

TEST_F(AutopilotLogFetchTest, TheListIsReadAndAnsweredAndTheAutopilotLogsAgainAfterIt) {
    m_fetch.requestList("gcs-1", m_now);
    run([&] { return !m_list_answers.empty(); });
    EXPECT_EQ(m_list_answers, std::vector<std::string>{"gcs-1"});
    ASSERT_TRUE(m_fetch.listRead());
    const auto list = m_fetch.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].id, 2);
    EXPECT_EQ(list[1].size, 2 * kRange + 1234);
    EXPECT_EQ(list[1].time_utc, kLogTime);
    EXPECT_EQ(list[1].on_board, 0u);
    // One request for the full range of ids, then the end.
    EXPECT_EQ(m_autopilot.requests, (std::vector<std::string>{"list 0 65535", "end"}));
}

TEST_F(AutopilotLogFetchTest, PiecesThatGoMissingAreAskedForAgainAndTheLogArrivesWhole) {
    // Lost at the start, in the middle, at the end of a range and the short last piece.
    const uint32_t size = 2 * kRange + 1234;
    // Five pieces but four gaps, as two of them are neighbours; with at least three ranges that
    // makes the 3 + 4 requests below. The last offset is the size rounded down to a piece: 1234 is
    // 13 * 90 + 64, so it lies 64 bytes before the end.
    m_autopilot.lose_once = {0, 5 * kPiece, 6 * kPiece, kRange - kPiece, size / kPiece * kPiece};
    m_fetch.requestFetch("gcs-1", {2, 3}, m_now);
    // Log 2 reports done first, so the id is checked too, or the run would stop before log 3 is
    // in.
    run([&] { return reached("done") && m_progress.back()["i"] == 3; });

    const std::string name = "2027-01-01_18-00-00_autopilot-2.bin";
    EXPECT_TRUE(TestFolder::read(m_dir.path(name)) == m_autopilot.logs[1].bytes);
    EXPECT_TRUE(TestFolder::read(m_dir.path("autopilot-3.bin")) == m_autopilot.logs[2].bytes);
    // No .part file may be left beside the finished logs.
    EXPECT_EQ(files(), (std::vector<std::string>{name, "autopilot-3.bin"}));
    uint64_t counted = 0;
    EXPECT_TRUE(m_folder->sizeOf(name, counted));
    EXPECT_EQ(counted, size);
    // The lost pieces, each asked again; the end once, after the last log.
    EXPECT_GE(m_autopilot.count("data 2 "), 3 + 4);
    EXPECT_EQ(m_autopilot.count("end"), 1);
    EXPECT_EQ(m_autopilot.requests.back(), "end");
    // Log 3 has reported since, so the message is searched for instead of read from the back. Log
    // 3 was still waiting then, which is why q holds 3.
    const auto done = std::find_if(m_progress.begin(), m_progress.end(),
                                   [](const Json& p) { return p["e"] == "done" && p["i"] == 2; });
    ASSERT_NE(done, m_progress.end());
    EXPECT_EQ((*done)["n"], name);
    EXPECT_EQ((*done)["b"], size);
    EXPECT_EQ((*done)["q"], Json::array({3}));
    EXPECT_TRUE(m_notices.empty());
    const auto list = m_fetch.list();
    EXPECT_EQ(list[1].on_board, size);
    EXPECT_EQ(list[1].name, name);
}

TEST_F(AutopilotLogFetchTest, ArmingStopsTheFetchWhichResumesOnTheGroundFromWhatItHas) {
    m_fetch.requestFetch("gcs-1", {2}, m_now);
    // Twenty pieces a step are 1800 bytes, slow enough to catch the fetch past its first range
    // with the log still incomplete.
    run([&] { return !m_progress.empty() && m_progress.back()["b"] > kRange + 10 * kPiece; },
        60000000, 20);
    m_autopilot.armed = true;
    run([&] { return reached("stopped"); });
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0]["EN"], 11);
    EXPECT_EQ(m_autopilot.requests.back(), "end");
    const std::string part = "2027-01-01_18-00-00_autopilot-2.bin.part";
    const std::string kept = TestFolder::read(m_dir.path(part));
    EXPECT_GT(kept.size(), kRange);
    // The part holds whole pieces from the start of the log without a gap, so its length alone
    // says where to resume.
    EXPECT_EQ(kept.size() % kPiece, 0u);
    EXPECT_TRUE(kept == m_autopilot.logs[1].bytes.substr(0, kept.size()));

    // Refused while armed; on the ground the fetch starts where the part ends.
    m_fetch.requestFetch("gcs-1", {2}, m_now);
    // A refusal can show in m_notices with the next step at the earliest, when take() runs.
    EXPECT_EQ(m_notices.size(), 1u);
    run([&] { return m_notices.size() > 1; }, kTick);
    ASSERT_EQ(m_notices.size(), 2u);
    EXPECT_EQ(m_notices[1]["EN"], 6);
    m_autopilot.armed = false;
    // Cleared so that the index below counts from the new request: one request comes first, and
    // the next must be for data.
    m_autopilot.requests.clear();
    m_fetch.requestFetch("gcs-1", {2}, m_now);
    run([&] { return reached("done"); });
    EXPECT_EQ(m_autopilot.requests[1].rfind("data 2 " + std::to_string(kept.size()) + " ", 0), 0u)
        << m_autopilot.requests[1];
    EXPECT_TRUE(TestFolder::read(m_dir.path("2027-01-01_18-00-00_autopilot-2.bin")) ==
                m_autopilot.logs[1].bytes);
}

TEST_F(AutopilotLogFetchTest, AnAutopilotThatFallsSilentIsGivenUpWithTheEndOfTheTransfer) {
    m_fetch.requestFetch("gcs-1", {2}, m_now);
    // The silence begins in the middle of a log, when there are bytes worth keeping, and not while
    // the list is read.
    run([&] { return !m_progress.empty() && m_progress.back()["b"] > 3000; }, 60000000, 10);
    m_autopilot.silent = true;
    run([&] { return reached("failed"); });
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0]["EN"], 10);
    EXPECT_EQ(m_autopilot.requests.back(), "end");
    // The mute fake still notes requests. Those answered before the silence count as well, hence
    // at least.
    EXPECT_GE(m_autopilot.count("data 2 "), CAutopilotLogFetch::kMaxSilentAsks);
    EXPECT_GT(TestFolder::read(m_dir.path("2027-01-01_18-00-00_autopilot-2.bin.part")).size(), 0u);
}

TEST_F(AutopilotLogFetchTest, AListNeverAnsweredIsAskedThreeTimesThenGivenUp) {
    m_autopilot.silent = true;
    m_fetch.requestList("gcs-1", m_now);
    run([&] { return !m_notices.empty(); }, 10000000);
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0]["EN"], 10);
    EXPECT_EQ(m_autopilot.count("list "), CAutopilotLogFetch::kListTries);
    EXPECT_EQ(m_autopilot.requests.back(), "end");
    EXPECT_FALSE(m_fetch.listRead());
    // The station gets the notice in place of an answer, so the callback stays unused.
    EXPECT_TRUE(m_list_answers.empty());
}

TEST_F(AutopilotLogFetchTest, AStationsStopKeepsWhatCameAndEndsTheTransfer) {
    m_fetch.requestFetch("gcs-1", {2, 3}, m_now);
    run([&] { return !m_progress.empty() && m_progress.back()["b"] > 20 * kPiece; }, 60000000, 5);
    m_fetch.requestStop(m_now);
    // No tick lies between the stop and this, so the stop must report at once.
    take();
    EXPECT_TRUE(reached("stopped"));
    // The stop also drops log 3, which was waiting.
    EXPECT_EQ(m_progress.back()["q"], Json::array());
    EXPECT_EQ(m_autopilot.requests.back(), "end");
    EXPECT_TRUE(m_notices.empty());
    const std::string kept =
        TestFolder::read(m_dir.path("2027-01-01_18-00-00_autopilot-2.bin.part"));
    EXPECT_GE(kept.size(), 20u * kPiece);
    EXPECT_TRUE(kept == m_autopilot.logs[1].bytes.substr(0, kept.size()));
    // Nothing more is asked of the autopilot.
    const std::size_t asked = m_autopilot.requests.size();
    // Two more seconds, 200 steps, in which a retry or the next log would show up as a request.
    run([] { return false; }, 2000000);
    EXPECT_EQ(m_autopilot.requests.size(), asked);
}

TEST_F(AutopilotLogFetchTest, ALogShorterThanItsEntryEndsAtItsShortPiece) {
    // The entry promises 5000 bytes, but 1000 exist: eleven full pieces make 990 and the twelfth
    // brings 10. That short piece settles the end, so the other 4000 are not taken for lost.
    m_autopilot.logs = {{4, kLogTime, randomBytes(1000, 4), 5000}};
    m_fetch.requestFetch("gcs-1", {4}, m_now);
    run([&] { return reached("done"); });
    EXPECT_TRUE(TestFolder::read(m_dir.path("2027-01-01_18-00-00_autopilot-4.bin")) ==
                m_autopilot.logs[0].bytes);
    EXPECT_EQ(m_progress.back()["b"], 1000);
}

TEST_F(AutopilotLogFetchTest, RefusalsSayWhy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<uint16_t> ids;
        int reason;
    };
    const std::vector<Case> cases = {
        {"armed", [&] { m_autopilot.armed = true; }, {1}, 6},
        {"not connected", [&] { m_autopilot.connected = false; }, {1}, 8},
        {"no folder", [&] { m_fetch.setFolder(nullptr, 0); }, {1}, 8},
        {"not listed", [] {}, {9}, 1},
        {"no room",
         [&] {
             // The folder's cap of 1000 bytes is less than log 2 needs.
             m_fetch.setFolder(std::make_shared<CFlightLogFolder>(m_dir.dir(), 1000, nullptr), 0);
         },
         {2},
         9},
        {"below min_free_mb",
         [&] {
             // The cap is ample here, but of the 1000000 reported free only 500000 lie above the
             // floor given to setFolder().
             m_fetch.setFolder(
                 std::make_shared<CFlightLogFolder>(m_dir.dir(), 1ull << 30,
                                                    [](const std::string&, uint64_t& free) {
                                                        free = 1000000;
                                                        return true;
                                                    }),
                 500000);
         },
         {2},
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fetch and one fake, so their state is put back before arrange()
        // changes it. A refusal must also leave no fetch running, or the next case would get
        // reason 7.
        m_autopilot.armed = false;
        m_autopilot.connected = true;
        m_fetch.setFolder(m_folder, 0);
        c.arrange();
        m_notices.clear();
        m_fetch.requestFetch("gcs-1", c.ids, m_now);
        // Some refusals need the list first, as for an id that is not in it, so there is more time
        // than one step.
        run([&] { return !m_notices.empty(); }, 5000000);
        ASSERT_EQ(m_notices.size(), 1u);
        EXPECT_EQ(m_notices[0]["EN"], c.reason);
        EXPECT_EQ(m_notices[0]["IT"], 20);
    }
    // One fetch at a time.
    m_autopilot.armed = false;
    m_autopilot.connected = true;
    m_fetch.setFolder(m_folder, 0);
    m_notices.clear();
    m_fetch.requestFetch("gcs-1", {2}, m_now);
    // Made before the clock moves, so it meets the first fetch while that is under way.
    m_fetch.requestFetch("gcs-1", {1}, m_now);
    ASSERT_EQ(m_notices.size(), 0u);
    run([&] { return !m_notices.empty(); }, kTick);
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0]["EN"], 7);
}

}  // namespace
