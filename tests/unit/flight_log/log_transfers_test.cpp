/*
 * Sends log files from a temporary folder to simulated stations and checks what arrives, on a
 * clock moved by the tests. Requests and confirmations go to CLogTransfers, whose tick() answers
 * into an Outbox; deliver() hands the messages to the stations by party, and a Station checks the
 * chunks and confirms them or asks again, which feeds the next tick. run() repeats this until a
 * condition holds or its time is up. The folder keeps its own record of sizes beside the files on
 * disk, and several tests rely on the two being different.
 */
#include "flight_log/log_transfers.h"

#include "flight_log/log_listing.h"
#include "log_outbox.h"
#include "messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/test_folder.h"

namespace {

using kovra::fcb::CCallBack_AutopilotLogs;
using kovra::fcb::CFlightLogFolder;
using kovra::fcb::CLogDownload;
using kovra::fcb::CLogTransfers;
using kovra::fcb::CLogTransferWindow;
using log_test::littleEndian;
using log_test::Outbox;
using log_test::SENT;
namespace messages = kovra::messages;

constexpr int64_t kTick = CLogTransfers::kTickUsec;
constexpr const char* kFlight = "2027-01-01_17-04-10_armed.tlog";
constexpr const char* kGround = "2027-01-01_17-03-46_ground.tlog";

std::string randomBytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string text;
    // Two digits and the closing null. The format keeps a leading zero, so byte 5 becomes 05 and
    // the text has 64 characters.
    char hex[3];
    for (unsigned char byte : digest) {
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        text += hex;
    }
    return text;
}

// A station as the messages describe it: takes the chunks of its transfer in order, confirms
// each at once, and asks again from where it is when one comes out of place or none for 5 s.
struct Station {
    std::string party = "gcs-1";
    uint32_t number = 7;
    std::string name;
    // What has arrived so far, without gaps, so its size is also the offset to confirm and to
    // resume from.
    std::string bytes;
    // False: a station that says nothing once it asked.
    bool confirming = true;
    // Chunks to drop as if lost in a broken link, by their offset.
    std::vector<uint64_t> lost;
    std::vector<Json> starts;
    std::vector<Json> ends;
    std::vector<Json> notices;
    // The most file bytes, without headers, that came with a single tick.
    uint64_t tick_bytes_peak = 0;
    uint64_t chunks = 0;
    bool asked_again = false;
    // When the wait for the next chunk began; 0 once a chunk was accepted, until wait() fills in
    // the time.
    int64_t last_chunk = 0;

    // chunk() has no clock, so it leaves last_chunk at 0 and the next call here starts the 5 s
    // anew. A station that is mute, finished or refused restarts its wait on each call and so does
    // not ask again.
    void wait(CLogTransfers& transfers, int64_t now) {
        if (!confirming || last_chunk == 0 || !ends.empty() || !notices.empty()) {
            last_chunk = now;
        } else if (now - last_chunk >= 5000000) {
            // Starts a new wait, so an unanswered repeat is followed by another after 5 s, not on
            // the next step.
            last_chunk = now;
            transfers.requestDownload(party, name, number, bytes.size());
        }
    }

    void take(CLogTransfers& transfers, const std::vector<SENT>& sent) {
        uint64_t tick_bytes = 0;
        for (const SENT& message : sent) {
            EXPECT_EQ(message.target, party);
            // A status that is not a start is kept as an end.
            if (message.type == messages::TYPE_LOG_DOWNLOAD_STATUS) {
                (message.body["e"] == "start" ? starts : ends).push_back(message.body);
            } else if (message.type == messages::TYPE_ERROR_MESSAGE) {
                notices.push_back(message.body);
            } else if (message.type == messages::TYPE_LOG_CHUNK) {
                // The header takes 12 bytes, 4 for the number and 8 for the offset. The sum is
                // made before chunk() may drop the chunk, because it was sent in either case.
                tick_bytes += message.payload.size() - 12;
                chunk(transfers, message.payload);
            }
        }
        tick_bytes_peak = std::max(tick_bytes_peak, tick_bytes);
    }

    void chunk(CLogTransfers& transfers, const std::string& payload) {
        // littleEndian() does not check bounds, so the whole header must be there before it is
        // read.
        ASSERT_GE(payload.size(), 12u);
        ASSERT_LE(payload.size(), 12u + 16384u);
        // A chunk of another transfer, such as one under an earlier number, is passed over before
        // it is counted.
        if (littleEndian(payload, 0, 4) != number) {
            return;
        }
        ++chunks;
        const uint64_t offset = littleEndian(payload, 4, 8);
        const auto lost_here = std::find(lost.begin(), lost.end(), offset);
        if (lost_here != lost.end()) {
            // Removed, so that the chunk gets through when it is sent again.
            lost.erase(lost_here);
            return;
        }
        if (offset != bytes.size()) {
            // Chunks on their way behind a gap are out of place too, and one repeat request serves
            // for them together. With 24576 bytes held, a chunk at 49152 makes the station ask
            // from 24576; the flag falls with the first chunk that fits.
            if (!asked_again) {
                asked_again = true;
                transfers.requestDownload(party, name, number, bytes.size());
            }
            return;
        }
        asked_again = false;
        last_chunk = 0;
        bytes += payload.substr(12);
        if (confirming) {
            // Confirms the total held so far, not the size of this chunk.
            transfers.confirm(party, number, bytes.size(), false);
        }
    }
};

// The vehicle as the transfers see it: armed or not.
class Vehicle : public CCallBack_AutopilotLogs {
public:
    // Keeps a reference to the caller's flag, so a test can arm the vehicle although the transfers
    // own this object.
    explicit Vehicle(const bool& armed) : m_armed(armed) {}
    bool isArmed() const override { return m_armed; }

private:
    const bool& m_armed;
};

class LogTransfersTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = std::make_shared<CFlightLogFolder>(m_dir.dir(), 1ull << 30, nullptr);
        std::string error;
        ASSERT_TRUE(m_folder->prepare(error)) << error;
        restart();
    }

    // A new zk_mavlink: whatever ran before is gone.
    void restart() {
        m_transfers = std::make_unique<CLogTransfers>(std::make_unique<Vehicle>(m_armed));
        // The folder and the outbox stay the same, so a test can carry on with the same stations.
        m_transfers->configure(m_folder, 0, m_outbox.json(), m_outbox.binary());
    }

    // Writes the file and records its size in the folder. A test may then record a smaller size,
    // to stand for a log whose tail is still being written.
    std::string addFile(const std::string& name, std::size_t length, unsigned seed = 1) {
        const std::string bytes = randomBytes(length, seed);
        m_dir.write(name, bytes);
        m_folder->setSize(name, length);
        return bytes;
    }

    // Ticks the transfers until `done` or the time runs out, giving every station what was
    // sent to it; the unconfirmed bytes are measured after each tick.
    template <typename Done>
    void run(std::vector<Station*> stations, Done done, int64_t limit = 60000000) {
        for (const int64_t end = m_now + limit; m_now < end && !done(); m_now += kTick) {
            // This tick sends, the stations answer, and the second tick one microsecond later
            // works on the answers. Each is delivered separately, so tick_bytes_peak stays a
            // figure for a single tick.
            m_transfers->tick(m_now);
            deliver(stations);
            for (Station* station : stations) {
                station->wait(*m_transfers, m_now);
            }
            // What the stations answered reaches the unit before its next tick.
            m_transfers->tick(m_now + 1);
            deliver(stations);
        }
    }

    void deliver(const std::vector<Station*>& stations) {
        // Empties the outbox, so messages for a party with no station in the list are dropped.
        const std::vector<SENT> sent = m_outbox.take();
        for (Station* station : stations) {
            // Stations of the same party get the same messages. chunk() tells them apart by
            // number, but statuses and notices are kept by both.
            std::vector<SENT> own;
            std::copy_if(sent.begin(), sent.end(), std::back_inserter(own),
                         [&](const SENT& m) { return m.target == station->party; });
            station->take(*m_transfers, own);
        }
    }

    void download(Station& station, uint64_t offset = 0) {
        m_transfers->requestDownload(station.party, station.name, station.number, offset);
    }

    TestFolder m_dir;
    std::shared_ptr<CFlightLogFolder> m_folder;
    Outbox m_outbox;
    std::unique_ptr<CLogTransfers> m_transfers;
    bool m_armed = false;
    int64_t m_now = 1000000;
};

TEST_F(LogTransfersTest, AFileArrivesWholeWithItsDigestInChunksUnderTheWindowAndTheTickBudget) {
    // 36 full chunks of 8192 bytes and one of 5089, so a short last chunk is covered.
    const std::string file = addFile(kFlight, 300001);
    Station station;
    station.name = kFlight;
    download(station);
    // Waits for the end message and for the last byte, so the checks do not depend on which comes
    // first.
    run({&station}, [&] { return !station.ends.empty() && station.bytes.size() == file.size(); });

    ASSERT_EQ(station.starts.size(), 1u);
    EXPECT_EQ(station.starts[0],
              (Json{{"d", 7}, {"n", kFlight}, {"e", "start"}, {"s", 300001}, {"o", 0}}));
    EXPECT_TRUE(station.bytes == file);
    ASSERT_EQ(station.ends.size(), 1u);
    EXPECT_EQ(
        station.ends[0],
        (Json{{"d", 7}, {"n", kFlight}, {"e", "end"}, {"s", 300001}, {"h", sha256Hex(file)}}));
    EXPECT_LE(station.tick_bytes_peak, CLogTransfers::kTickBudgetBytes);
    EXPECT_TRUE(station.notices.empty());
}

TEST_F(LogTransfersTest, WhileTheVehicleIsArmedSmallChunksGoAt32KiBASecond) {
    // Large enough to outlast both phases: about 328 KB in 10 s at 32 KiB a second, then about 819
    // KB in a second on the ground.
    const std::string file = addFile(kFlight, 3000000);
    Station station;
    station.name = kFlight;
    m_armed = true;
    download(station);
    run(
        {&station}, [] { return false; }, 10000000);
    // 32 KiB a second for 10 s are 327680 bytes; the bounds allow 1 KiB a second to either side.
    EXPECT_GE(station.bytes.size(), 31u * 1024 * 10);
    EXPECT_LE(station.bytes.size(), 33u * 1024 * 10);
    EXPECT_EQ(station.bytes.size() % CLogTransfers::kArmedChunkBytes, 0u);
    // On the ground a chunk of 8 KiB goes every tick.
    m_armed = false;
    const std::size_t armed = station.bytes.size();
    run(
        {&station}, [] { return false; }, 1000000);
    // 95 chunks are 778240 bytes in one second, over twenty times the armed rate. The running
    // transfer changes its pace without a new request.
    EXPECT_GE(station.bytes.size() - armed, 95u * CLogDownload::kChunkBytes);
    EXPECT_TRUE(station.bytes == file.substr(0, station.bytes.size()));
}

TEST_F(LogTransfersTest, WithoutConfirmationsTheFirstWindowAloneGoesAndThirtySecondsEndIt) {
    addFile(kFlight, 200000);
    Station station;
    station.name = kFlight;
    // Such a station does not ask again either, so the transfers hear nothing after the request.
    station.confirming = false;
    download(station);
    run(
        {&station}, [&] { return !station.notices.empty(); }, 40000000);

    // The file would fill 25 chunks, so it is the window that stops the sending and not the end of
    // the file.
    EXPECT_EQ(station.chunks, CLogTransferWindow::kFirstChunks);
    ASSERT_EQ(station.notices.size(), 1u);
    EXPECT_EQ(station.notices[0]["EN"], 5);
    EXPECT_EQ(station.notices[0]["IT"], 20);
    EXPECT_EQ(station.notices[0]["d"], 7);
    // Dropped after the 30 s, not before.
    EXPECT_GE(m_now - 1000000, CLogDownload::kUnconfirmedLimitUsec);
    // The clock began at 1000000, so the difference is the time since the request. The drop may
    // come up to 0.1 s late.
    EXPECT_LT(m_now - 1000000, CLogDownload::kUnconfirmedLimitUsec + 100000);
}

TEST_F(LogTransfersTest, ResumesFromAnyOffsetWithTheDigestOfTheWholeFile) {
    const std::string file = addFile(kFlight, 100000);
    // Offset 1 leaves 99999 bytes, which rounded up are 13 chunks; 99999 leaves one chunk. 100000
    // is the end itself and still valid: no chunk goes, just a start and an end.
    for (const uint64_t offset :
         {uint64_t{1}, uint64_t{8192}, uint64_t{65537}, uint64_t{99999}, uint64_t{100000}}) {
        SCOPED_TRACE(offset);
        Station station;
        station.name = kFlight;
        station.number = static_cast<uint32_t>(offset);
        // The station already holds the bytes before the offset, so the result can be compared
        // with the whole file.
        station.bytes = file.substr(0, offset);
        download(station, offset);
        run({&station},
            [&] { return !station.ends.empty() && station.bytes.size() == file.size(); });
        ASSERT_EQ(station.starts.size(), 1u);
        EXPECT_EQ(station.starts[0]["o"], offset);
        EXPECT_TRUE(station.bytes == file);
        ASSERT_EQ(station.ends.size(), 1u);
        // Covers the bytes before the offset too, though they were not sent, so a station can
        // check the joined file.
        EXPECT_EQ(station.ends[0]["h"], sha256Hex(file));
        // Nothing before the offset was sent again.
        EXPECT_EQ(station.chunks, (file.size() - offset + 8191) / 8192);
        // The last argument says that the station is finished; a later test relies on it to free a
        // place.
        m_transfers->confirm(station.party, station.number, file.size(), true);
    }
}

TEST_F(LogTransfersTest, ChunksLostInAnOutageComeAgainWhenTheStationAsksFromWhereItIs) {
    const std::string file = addFile(kFlight, 250000);
    Station station;
    station.name = kFlight;
    // The link broke while three chunks were on their way.
    station.lost = {3 * 8192, 4 * 8192, 5 * 8192};
    download(station);
    run({&station}, [&] { return !station.ends.empty() && station.bytes.size() == file.size(); });
    EXPECT_TRUE(station.bytes == file);
    EXPECT_EQ(station.ends.back()["h"], sha256Hex(file));
    // The first request and a single repeat, even if several chunks behind the gap came out of
    // place.
    EXPECT_EQ(station.starts.size(), 2u);
}

// The new instance knows nothing of the old transfer, so the name, number and offset of the
// request must be enough to go on.
TEST_F(LogTransfersTest, ARestartOfTheModuleIsResumedFromTheBytesTheStationHolds) {
    const std::string file = addFile(kFlight, 250000);
    Station station;
    station.name = kFlight;
    download(station);
    // Stops partway with at least 13 chunks held, since 12 make 98304 bytes.
    run({&station}, [&] { return station.bytes.size() >= 100000; });
    restart();
    // Drops anything the old instance left undelivered, so what follows comes from the new one.
    m_outbox.take();
    // The reloaded page asks with a number of its own.
    station.number = 8;
    download(station, station.bytes.size());
    run({&station}, [&] { return !station.ends.empty() && station.bytes.size() == file.size(); });
    EXPECT_TRUE(station.bytes == file);
    EXPECT_EQ(station.ends.back()["h"], sha256Hex(file));
}

TEST_F(LogTransfersTest, TheLogBeingWrittenIsSentAsItStoodAtTheRequest) {
    const std::string file = addFile(kFlight, 50000);
    // Whole records reach 40000 bytes; the rest is being written.
    m_folder->setSize(kFlight, 40000);
    m_folder->setWriting(kFlight);
    Station station;
    station.name = kFlight;
    download(station);
    // At least two of the five chunks are in by now, so the log grows in the middle of its
    // transfer.
    run({&station}, [&] { return station.bytes.size() > 8192; });
    // The record now reaches 50000, yet the start, the bytes and the digest must keep to 40000.
    m_folder->grew(kFlight, 10000);
    run({&station}, [&] { return !station.ends.empty(); });
    EXPECT_EQ(station.starts[0]["s"], 40000);
    EXPECT_TRUE(station.bytes == file.substr(0, 40000));
    EXPECT_EQ(station.ends[0]["h"], sha256Hex(file.substr(0, 40000)));
}

TEST_F(LogTransfersTest, OnlyNamesOfTheListingAreServedAndOnlyUpToTheirEnd) {
    addFile(kFlight, 1000);
    TestFolder outside;
    outside.write("secret.tlog", "not a log of this folder");
    // The link lies in the folder and has the ending of a log, as has the directory below, so the
    // name alone would not rule them out.
    ASSERT_EQ(::symlink(outside.path("secret.tlog").c_str(), m_dir.path("link.tlog").c_str()), 0);
    ASSERT_EQ(::mkdir(m_dir.path("folder.tlog").c_str(), 0700), 0);
    m_dir.write("notes.txt", "x");
    m_dir.write("2027-01-01_17-04-10_armed.dropped", "{\"frames_dropped\":1}\n");
    m_dir.write("2027-01-01_18-00-00_autopilot-3.bin.part", "half");
    struct Case {
        std::string name;
        uint64_t offset;
        int reason;
    };
    // The absolute path and the ./ form lead to a real log and are refused all the same: a name
    // must match an entry of the listing and is not resolved as a path. In the last case 1001 is
    // one past the end of 1000 bytes.
    const std::vector<Case> cases = {
        {"../" + std::string(kFlight), 0, 1},
        {m_dir.path(kFlight), 0, 1},
        {"./" + std::string(kFlight), 0, 1},
        {"..", 0, 1},
        {".", 0, 1},
        {"", 0, 1},
        {"link.tlog", 0, 1},
        {"folder.tlog", 0, 1},
        {"notes.txt", 0, 1},
        {"2027-01-01_17-04-10_armed.dropped", 0, 1},
        {"2027-01-01_18-00-00_autopilot-3.bin.part", 0, 1},
        {"gone.tlog", 0, 1},
        {kFlight, 1001, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        station.name = c.name;
        download(station, c.offset);
        // A refusal has to come within one step.
        run(
            {&station}, [&] { return !station.notices.empty(); }, kTick);
        ASSERT_EQ(station.notices.size(), 1u);
        EXPECT_EQ(station.notices[0]["EN"], c.reason);
        EXPECT_EQ(station.notices[0]["d"], 7);
        EXPECT_EQ(station.chunks, 0u);
        EXPECT_TRUE(station.starts.empty());
    }
}

// The two places are shared by all parties: gcs-1 holds both, so gcs-2 is refused although it has
// none.
TEST_F(LogTransfersTest, AtMostTwoRunAndAThirdIsRefusedUntilOneEnds) {
    addFile(kFlight, 100000, 1);
    addFile(kGround, 100000, 2);
    Station first;
    first.name = kFlight;
    // Without confirmations the transfers stay open while the third one asks.
    first.confirming = false;
    // The copy takes over the party and the missing confirmations; the file and the number are
    // then changed.
    Station second = first;
    second.name = kGround;
    second.number = 9;
    Station other;
    other.party = "gcs-2";
    other.name = kFlight;
    download(first);
    download(second);
    download(other);
    run(
        {&first, &second, &other}, [&] { return !other.notices.empty(); }, kTick);
    ASSERT_EQ(other.notices.size(), 1u);
    EXPECT_EQ(other.notices[0]["EN"], 2);

    // A resume, or the same file under another number, takes no third place.
    download(first, 0);
    second.number = 10;
    download(second);
    run(
        {&first, &second}, [&] { return true; }, kTick);
    EXPECT_TRUE(first.notices.empty());
    EXPECT_TRUE(second.notices.empty());

    first.confirming = true;
    // Frees the place although it confirms 0 bytes, so the third transfer can start within two
    // steps.
    m_transfers->confirm(first.party, first.number, 0, true);
    download(other);
    run(
        {&first, &second, &other}, [&] { return !other.starts.empty(); }, 2 * kTick);
    // Still the refusal from before, with no second one.
    EXPECT_EQ(other.notices.size(), 1u);
    EXPECT_EQ(other.starts.size(), 1u);
}

TEST_F(LogTransfersTest, AFileCutShortUnderwayEndsItsTransferWithANotice) {
    addFile(kFlight, 200000);
    Station station;
    station.name = kFlight;
    download(station);
    run({&station}, [&] { return station.bytes.size() > 30000; });
    // Cuts the file on disk while the folder's record still says 200000. The station is already
    // past 20000, so the next bytes it needs are gone.
    ASSERT_EQ(::truncate(m_dir.path(kFlight).c_str(), 20000), 0);
    run({&station}, [&] { return !station.notices.empty(); });
    ASSERT_EQ(station.notices.size(), 1u);
    EXPECT_EQ(station.notices[0]["EN"], 4);
    // An end would carry a digest for a file that did not arrive whole.
    EXPECT_TRUE(station.ends.empty());
}

TEST_F(LogTransfersTest, TheListingHoldsTheFlightLogsAndTheAutopilotsLogsWithTheirFields) {
    addFile(kGround, 300);
    addFile(kFlight, 5000);
    // The listing must give this recorded size, not the 5000 bytes on disk.
    m_folder->setSize(kFlight, 4000);
    m_folder->setWriting(kFlight);
    // The frames_dropped of this side file becomes x of the ground log with the same name.
    m_dir.write("2027-01-01_17-03-46_ground.dropped",
                "{\"frames_dropped\":12,\"low_free_space\":12,\"queue_full\":0}\n");
    addFile("2027-01-01_18-00-00_autopilot-3.bin", 900);
    // An autopilot's log without a date in its name is listed with t as 0.
    addFile("autopilot-4.ulg", 90);
    m_dir.write("2027-01-01_18-30-00_autopilot-5.bin.part", "half");
    m_dir.write("notes.txt", "x");
    // This link, the .part file and the text file must be missing from the listing.
    ASSERT_EQ(::symlink(m_dir.path(kGround).c_str(), m_dir.path("link.tlog").c_str()), 0);

    m_transfers->requestListing("gcs-1");
    m_transfers->tick(m_now);
    const std::vector<SENT> sent = m_outbox.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "gcs-1");
    EXPECT_EQ(sent[0].type, messages::TYPE_LOG_LIST);
    // The time in the name becomes t, in UTC seconds: 17:03:46 is 3374 s before 18:00:00, and
    // 1798826400 - 3374 = 1798823026. The files are sorted by name, and w stands just at the log
    // being written. As the whole body is compared, an unexpected field fails too.
    const Json expected = Json::parse(R"({"i":0,"c":1,"r":false,"a":[],"f":[
        {"n":"2027-01-01_17-03-46_ground.tlog","b":300,"t":1798823026,"k":"ground","x":12},
        {"n":"2027-01-01_17-04-10_armed.tlog","b":4000,"t":1798823050,"k":"armed","x":0,"w":true},
        {"n":"2027-01-01_18-00-00_autopilot-3.bin","b":900,"t":1798826400,"k":"autopilot","x":0,
         "a":3},
        {"n":"autopilot-4.ulg","b":90,"t":0,"k":"autopilot","x":0,"a":4}]})");
    EXPECT_EQ(sent[0].body, expected);
}

TEST_F(LogTransfersTest, AListingOfManyFilesComesInPagesOfAHundred) {
    for (int i = 0; i < 250; ++i) {
        char name[64];
        // Minutes and seconds made from i give 250 different names, from 00-00 to 04-09, padded
        // with zeros so that sorting by name keeps the order of i.
        std::snprintf(name, sizeof(name), "2027-01-02_10-%02d-%02d_ground.tlog", i / 60, i % 60);
        addFile(name, 10);
    }
    m_transfers->requestListing("gcs-1");
    m_transfers->tick(m_now);
    const std::vector<SENT> sent = m_outbox.take();
    // The three pages go out in a single tick.
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::string> names;
    for (std::size_t page = 0; page < sent.size(); ++page) {
        EXPECT_EQ(sent[page].body["i"], page);
        // Each page carries the number of pages, so a station can tell when it has the whole
        // listing.
        EXPECT_EQ(sent[page].body["c"], 3);
        EXPECT_EQ(sent[page].body["f"].size(), page < 2 ? 100u : 50u);
        for (const Json& file : sent[page].body["f"]) {
            names.push_back(file["n"]);
        }
    }
    // The order must hold across the pages, not just within one.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), 250u);
}

}  // namespace
