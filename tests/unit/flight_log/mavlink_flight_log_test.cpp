/*
 * Checks CMavlinkFlightLog from the outside, through the files it leaves and the lines it prints.
 * A typical test makes its own folder, starts the log on it, feeds packed MAVLink messages to
 * record(), switches files with armed(), and calls stop() before the final count, because a
 * separate writer thread does the writing. The files are then read back: .tlog files record by
 * record, .dropped files as JSON counts by cause. Several tests rest on one balance: frames
 * recorded plus frames dropped equals frames sent.
 */
#include "flight_log/mavlink_flight_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_folder.h"

namespace {

using kovra::fcb::CMavlinkFlightLog;
using kovra::fcb::FLIGHT_LOG_SETTINGS;

constexpr uint64_t kMiB = 1048576;

// One entry of a .tlog file: the time in microseconds, then the frame as it is on the wire, from
// its start marker to its checksum or signature.
struct RECORD {
    uint64_t time;
    std::vector<uint8_t> frame;
};

// The records of a telemetry log, read as a ground station reads one; the test fails on bytes
// that do not make a whole record.
std::vector<RECORD> readLog(const std::string& path) {
    const std::string bytes = TestFolder::read(path);
    std::vector<RECORD> records;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Eleven bytes are the 8 of the time and the first three of the frame, from which the
        // length is worked out below; with fewer, frame[2] would lie past the end.
        if (bytes.size() - at < 11) {
            ADD_FAILURE() << path << ": " << bytes.size() - at << " stray bytes at the end";
            break;
        }
        uint64_t time = 0;
        // The most significant byte comes first: a time ending in the bytes 01 02 gives 258. The
        // cast keeps bytes of 0x80 and above from being sign-extended where char is signed.
        for (int i = 0; i < 8; ++i) {
            time = time << 8 | static_cast<uint8_t>(bytes[at + i]);
        }
        const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data() + at + 8);
        // MAVLink 1 adds 6 bytes before the payload and 2 after it, MAVLink 2 adds 10 and 2, and
        // 13 more for a signature when bit 0 of the incompatibility flags is set. A MAVLink 1
        // heartbeat with 9 payload bytes takes 17, so its record is 25 bytes long.
        const std::size_t length = frame[0] == MAVLINK_STX_MAVLINK1
                                       ? 8 + frame[1]
                                       : 12 + frame[1] + ((frame[2] & 1) != 0 ? 13 : 0);
        // Equality passes, since the last record ends exactly at the end of the file.
        if (at + 8 + length > bytes.size()) {
            ADD_FAILURE() << path << ": a record cut short at byte " << at;
            break;
        }
        records.push_back({time, std::vector<uint8_t>(frame, frame + length)});
        at += 8 + length;
    }
    return records;
}

// Gives the bytes a link would carry, which is the form the log has to store.
std::vector<uint8_t> wire(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    return std::vector<uint8_t>(buffer, buffer + length);
}

// Frames differ in their text, so a lost, doubled or swapped one shows up. MAVLink 2 cuts trailing
// zeros off the payload: "frame 100" is 9 characters and the severity 1, so the frame takes 12 +
// 10 = 22 bytes, or 30 in the log with its time.
mavlink_message_t statusText(int n, uint8_t system_id = 1) {
    mavlink_message_t message;
    const std::string text = "frame " + std::to_string(n);
    mavlink_msg_statustext_pack(system_id, 1, &message, MAV_SEVERITY_INFO, text.c_str(), 0, 0);
    return message;
}

// Log file names in `dir`, oldest first (the names start with the time).
std::vector<std::string> logFiles(const std::string& dir, const char* extension = ".tlog") {
    std::vector<std::string> names;
    // Throws when dir does not exist, so a caller waiting for the folder has to check exists()
    // first.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == extension) {
            names.push_back(entry.path().filename().string());
        }
    }
    // directory_iterator promises no order; the sort gives callers a fixed one.
    std::sort(names.begin(), names.end());
    return names;
}

// Sums whatever lies directly in dir, so a file that is not the log's has to be subtracted by the
// caller.
uint64_t folderBytes(const std::string& dir) {
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        total += entry.file_size();
    }
    return total;
}

// Json::parse throws on an empty text, so that case is answered with a count of zero instead.
Json droppedOf(const std::string& path) {
    const std::string text = TestFolder::read(path);
    return text.empty() ? Json{{"frames_dropped", 0}} : Json::parse(text);
}

uint64_t recordedFrames(const std::string& dir) {
    uint64_t frames = 0;
    for (const std::string& name : logFiles(dir)) {
        frames += readLog(dir + "/" + name).size();
    }
    return frames;
}

// Adds one counter over the .dropped files; frames_dropped is the total over the causes. A counter
// missing from a file counts as 0, and the type of that default makes value() return 64 bits.
uint64_t droppedFrames(const std::string& dir, const char* cause = "frames_dropped") {
    uint64_t frames = 0;
    for (const std::string& name : logFiles(dir, ".dropped")) {
        frames += droppedOf(dir + "/" + name).value(cause, uint64_t{0});
    }
    return frames;
}

// The condition is tried at once, then about every 20 ms, and again after the last sleep, so a
// success during that sleep still counts. It runs in the calling thread and may have effects, such
// as sending one more frame per try.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The search resumes one character after the start of a match, so overlapping ones count: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// configured tells whether there is a mavlink_log section, even a refused one; ok tells whether
// the configuration is accepted. The two limits are in bytes and are compared only when both flags
// are true.
struct SettingsCase {
    const char* configuration;
    bool ok;
    bool configured;
    const char* error;  // part of the error text
    uint64_t max_total;
    uint64_t min_free;
};

TEST(FlightLogSettings, AreReadAndCheckedAtStartUp) {
    // Limits left out become 1024 and 100 MiB, and fractions are taken: 0.5 gives 524288 bytes.
    // Zero is refused as a total but allowed as a floor, and 1e30 MiB would not fit a 64-bit byte
    // count. Keys are case-sensitive, so max_total_MB is reported instead of silently leaving the
    // default.
    const SettingsCase cases[] = {
        {R"({})", true, false, "", 0, 0},
        {R"({"mavlink_log":{"folder":"logs"}})", true, true, "", 1024 * kMiB, 100 * kMiB},
        {R"({"mavlink_log":{"folder":"/d","max_total_mb":0.5,"min_free_mb":0}})", true, true, "",
         kMiB / 2, 0},
        {R"({"mavlink_log":{"folder":"/d","max_total_mb":2000,"min_free_mb":50}})", true, true, "",
         2000 * kMiB, 50 * kMiB},
        {R"({"mavlink_log":"logs"})", false, true, "must be an object", 0, 0},
        {R"({"mavlink_log":{}})", false, true, "\"folder\"", 0, 0},
        {R"({"mavlink_log":{"folder":""}})", false, true, "\"folder\"", 0, 0},
        {R"({"mavlink_log":{"folder":7}})", false, true, "\"folder\"", 0, 0},
        {R"({"mavlink_log":{"folder":"d","max_total_mb":0}})", false, true, "\"max_total_mb\"", 0,
         0},
        {R"({"mavlink_log":{"folder":"d","max_total_mb":-3}})", false, true, "\"max_total_mb\"", 0,
         0},
        {R"({"mavlink_log":{"folder":"d","max_total_mb":"100"}})", false, true, "\"max_total_mb\"",
         0, 0},
        {R"({"mavlink_log":{"folder":"d","max_total_mb":1e30}})", false, true, "\"max_total_mb\"",
         0, 0},
        {R"({"mavlink_log":{"folder":"d","min_free_mb":-1}})", false, true, "\"min_free_mb\"", 0,
         0},
        {R"({"mavlink_log":{"folder":"d","min_free_mb":true}})", false, true, "\"min_free_mb\"", 0,
         0},
        {R"({"mavlink_log":{"folder":"d","max_total_MB":10}})", false, true,
         "unknown key \"max_total_MB\"", 0, 0},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.configuration);
        FLIGHT_LOG_SETTINGS settings;
        bool configured = false;
        std::string error;
        EXPECT_EQ(CMavlinkFlightLog::readSettings(Json::parse(c.configuration), settings,
                                                  configured, error),
                  c.ok);
        EXPECT_EQ(configured, c.configured);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.ok && c.configured) {
            EXPECT_EQ(settings.max_total_bytes, c.max_total);
            EXPECT_EQ(settings.min_free_bytes, c.min_free);
        }
    }
}

// A floor of 0 makes the tests independent of how full the disk is, as free space cannot be below
// it.
FLIGHT_LOG_SETTINGS settingsFor(const std::string& folder, uint64_t max_total = 64 * kMiB,
                                uint64_t min_free = 0) {
    FLIGHT_LOG_SETTINGS settings;
    settings.folder = folder;
    settings.max_total_bytes = max_total;
    settings.min_free_bytes = min_free;
    return settings;
}

TEST(FlightLog, EveryFrameIsReadBackWithItsTimeInOneFilePerArming) {
    TestFolder dir;
    const std::string folder = dir.path("logs/flights");
    CMavlinkFlightLog log;
    // One list of frames per expected file: before arming, while armed and after disarming.
    std::vector<std::vector<mavlink_message_t>> expected(3);
    // Packed without the MAVLink 1 flag, so this one is a MAVLink 2 frame; v1_frame is the MAVLink
    // 1 frame.
    mavlink_message_t v1 = statusText(100);
    mavlink_message_t v1_frame;
    // A MAVLink 1 frame and a signed MAVLink 2 frame have their own lengths.
    mavlink_status_t* status = mavlink_get_channel_status(MAVLINK_COMM_2);
    // The flag is channel state that outlives the test, so it is set on a channel statusText does
    // not use and cleared right after the one pack.
    status->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_2, &v1_frame, MAV_TYPE_QUADROTOR,
                                    MAV_AUTOPILOT_ARDUPILOTMEGA, 0, 0, MAV_STATE_STANDBY);
    status->flags &= ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_message_t signed_frame = statusText(101, 255);
    // With the flag set, mavlink_msg_to_send_buffer appends the 13 signature bytes. The checksum
    // is not worked out again, which does not matter here: frames are compared only as bytes.
    signed_frame.incompat_flags |= MAVLINK_IFLAG_SIGNED;
    std::fill(std::begin(signed_frame.signature), std::end(signed_frame.signature), 0xA5);

    const uint64_t before = get_time_usec();
    log.start(settingsFor(folder));
    expected[0] = {statusText(1), v1_frame, signed_frame, v1};
    for (const mavlink_message_t& message : expected[0]) {
        log.record(message);
    }
    // The switch has to keep its place among the frames: the four recorded above belong to the
    // ground file even if the writer has not reached them yet.
    log.armed(true);
    for (int i = 0; i < 500; ++i) {
        expected[1].push_back(statusText(1000 + i, i % 2 == 0 ? 1 : 255));
        log.record(expected[1].back());
    }
    log.armed(false);
    expected[2] = {statusText(2)};
    log.record(expected[2][0]);
    log.stop();
    const uint64_t after = get_time_usec();
    // Recorded after stop(), so it may appear neither in a file nor in a dropped count.
    log.record(statusText(3));

    const std::vector<std::string> files = logFiles(folder);
    ASSERT_EQ(files.size(), 3u);
    const std::regex name(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_(ground|armed)(-\d+)?\.tlog)");
    const char* kinds[] = {"ground", "armed", "ground"};
    // Carried over from one file to the next, so times may not go back across a switch either.
    uint64_t last = before;
    // Names made in one second are told apart by a count, so they sort by time within it.
    std::vector<std::string> in_order = files;
    std::sort(in_order.begin(), in_order.end(), [&](const std::string& a, const std::string& b) {
        return readLog(folder + "/" + a)[0].time < readLog(folder + "/" + b)[0].time;
    });
    for (std::size_t f = 0; f < in_order.size(); ++f) {
        SCOPED_TRACE(in_order[f]);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(in_order[f], match, name));
        EXPECT_EQ(match[1], kinds[f]);
        const std::vector<RECORD> records = readLog(folder + "/" + in_order[f]);
        ASSERT_EQ(records.size(), expected[f].size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].frame, wire(expected[f][i])) << i;
            EXPECT_GE(records[i].time, last);
            EXPECT_LE(records[i].time, after);
            last = records[i].time;
        }
    }
    EXPECT_TRUE(logFiles(folder, ".dropped").empty());
}

// Arming right after the start leaves the ground file without a frame, and with nothing lost there
// is no reason to keep it.
TEST(FlightLog, AFileWithoutFramesIsNotKept) {
    TestFolder dir;
    CMavlinkFlightLog log;
    log.start(settingsFor(dir.dir()));
    log.armed(true);
    log.record(statusText(1));
    log.stop();
    const std::vector<std::string> files = logFiles(dir.dir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_armed"), std::string::npos);
}

TEST(FlightLog, AFullQueueDropsFramesAndCountsThem) {
    TestFolder dir;
    // The queue is tiny beside the load: 5000 frames of at least 20 bytes come to 100000 bytes or
    // more, sent faster than the writer is expected to empty it.
    CMavlinkFlightLog log(2048);
    log.start(settingsFor(dir.dir()));
    constexpr uint64_t kFrames = 5000;
    for (uint64_t i = 0; i < kFrames; ++i) {
        log.record(statusText(static_cast<int>(i)));
    }
    log.stop();
    const uint64_t dropped = droppedFrames(dir.dir(), "queue_full");
    EXPECT_GT(dropped, 0u);
    // The total equals the one cause, so no frame was lost for another reason.
    EXPECT_EQ(droppedFrames(dir.dir()), dropped);
    EXPECT_EQ(recordedFrames(dir.dir()) + dropped, kFrames);
}

// Sets the modification time age seconds into the past and leaves the access time as it is.
void writeOldFile(const TestFolder& dir, const std::string& name, std::size_t size, int age) {
    dir.write(name, std::string(size, 'x'));
    const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - age, 0}};
    utimensat(AT_FDCWD, dir.path(name).c_str(), times, 0);
}

TEST(FlightLog, TheFolderStaysUnderItsLimitOldestFilesFirst) {
    TestFolder dir;
    constexpr uint64_t kLimit = 100 * 1024;
    // Names that sort against their age: the age decides.
    writeOldFile(dir, "b.tlog", 30000, 3000);
    writeOldFile(dir, "b.dropped", 60, 3000);
    writeOldFile(dir, "a.tlog", 30000, 2000);
    writeOldFile(dir, "c.tlog", 30000, 1000);
    // The oldest file here, but not a log: it must survive and stay outside the limit, which is
    // why 50000 is taken off the folder's size below.
    writeOldFile(dir, "notes.txt", 50000, 5000);
    CMavlinkFlightLog log;
    log.start(settingsFor(dir.dir(), kLimit));
    uint64_t frames = 0;
    uint64_t largest = 0;
    // Batches the writer takes whole, measured once it has written them.
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i, ++frames) {
            log.record(statusText(static_cast<int>(frames)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        largest = std::max(largest, folderBytes(dir.dir()) - 50000);
    };
    // About 15 kB: the oldest file and its neighbour must go, the next ones stay.
    send(500);
    // The old logs hold 90060 bytes, and 15000 more would pass the limit of 102400. Without b.tlog
    // and b.dropped about 75000 remain, so a.tlog may stay.
    EXPECT_FALSE(std::filesystem::exists(dir.path("b.tlog")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("b.dropped")));
    EXPECT_TRUE(std::filesystem::exists(dir.path("a.tlog")));
    EXPECT_TRUE(std::filesystem::exists(dir.path("c.tlog")));
    // Then the file alone outgrows the limit: the others go, and its frames are dropped.
    while (frames < 6000) {
        // 6000 frames at about 30 bytes come to some 180 kB, far beyond the limit.
        send(500);
    }
    log.stop();
    EXPECT_LE(largest, kLimit);
    EXPECT_LE(folderBytes(dir.dir()) - 50000, kLimit);
    EXPECT_TRUE(std::filesystem::exists(dir.path("notes.txt")));
    EXPECT_EQ(logFiles(dir.dir()).size(), 1u);
    EXPECT_GT(droppedFrames(dir.dir(), "size_limit"), 0u);
    EXPECT_EQ(recordedFrames(dir.dir()) + droppedFrames(dir.dir()), frames);
}

TEST(FlightLog, PausesBelowTheFreeSpaceFloorAndResumesWhenSpaceReturns) {
    TestFolder dir;
    // Atomic, as the log may ask for the free space on its own thread. Declared before the log, so
    // it outlives the callback that refers to it.
    std::atomic<uint64_t> free_bytes{500 * kMiB};
    CMavlinkFlightLog log(CMavlinkFlightLog::kQueueBytes, [&](const std::string&, uint64_t& bytes) {
        bytes = free_bytes;
        return true;
    });
    testing::internal::CaptureStdout();
    log.start(settingsFor(dir.dir(), 64 * kMiB, 100 * kMiB));
    uint64_t frames = 0;
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i, ++frames) {
            log.record(statusText(static_cast<int>(frames)));
        }
    };
    send(10);
    // The file is read while the log is running, so a record visible only in part would fail the
    // test in readLog.
    ASSERT_TRUE(eventually([&] { return recordedFrames(dir.dir()) == 10; }));
    free_bytes = 99 * kMiB;
    // Low for several seconds: said once.
    ASSERT_TRUE(eventually([&] {
        // A pause shows only in a dropped frame, so each try has to send one.
        send(1);
        return droppedFrames(dir.dir(), "low_free_space") > 0;
    }));
    // Gives a notice that is repeated every second or two the time to show up in the count of
    // printed lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    send(20);
    const uint64_t written_while_low = recordedFrames(dir.dir());
    free_bytes = 400 * kMiB;
    ASSERT_TRUE(eventually([&] {
        send(1);
        return recordedFrames(dir.dir()) > written_while_low;
    }));
    send(30);
    log.stop();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "Flight log paused: 99.0 MiB free in " + dir.dir() +
                                 ", below min_free_mb 100.0"),
              1u)
        << printed;
    EXPECT_EQ(count(printed, "Flight log resumed: 400.0 MiB free"), 1u) << printed;
    // At least the 20 sent together while space was low; the single frames of the polling come on
    // top.
    EXPECT_GE(droppedFrames(dir.dir(), "low_free_space"), 20u);
    EXPECT_EQ(recordedFrames(dir.dir()) + droppedFrames(dir.dir()), frames);
}

// Unlike a file that merely got no frames, an empty one with losses stays, so that its count has a
// log to belong to.
TEST(FlightLog, AFlightLoggedEntirelyBelowTheFloorKeepsItsEmptyFileBesideItsCount) {
    TestFolder dir;
    CMavlinkFlightLog log(CMavlinkFlightLog::kQueueBytes, [](const std::string&, uint64_t& bytes) {
        bytes = 10 * kMiB;
        return true;
    });
    log.start(settingsFor(dir.dir(), 64 * kMiB, 100 * kMiB));
    log.armed(true);
    for (int i = 0; i < 40; ++i) {
        log.record(statusText(i));
    }
    log.armed(false);
    log.stop();
    // The files on the ground hold nothing and lost nothing: they go.
    const std::vector<std::string> counts = logFiles(dir.dir(), ".dropped");
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_NE(counts[0].find("_armed"), std::string::npos) << counts[0];
    EXPECT_EQ(droppedOf(dir.path(counts[0])).value("low_free_space", uint64_t{0}), 40u);
    const std::string stem = counts[0].substr(0, counts[0].size() - std::strlen(".dropped"));
    ASSERT_EQ(logFiles(dir.dir()), std::vector<std::string>{stem + ".tlog"});
    EXPECT_EQ(std::filesystem::file_size(dir.path(stem + ".tlog")), 0u);
}

TEST(FlightLog, AnUnusableFolderDropsFramesUntilItCanBeWritten) {
    TestFolder dir;
    // A file where the folder should be: nothing can be made under it, even by root.
    dir.write("blocked", "");
    const std::string folder = dir.path("blocked/logs");
    CMavlinkFlightLog log;
    testing::internal::CaptureStdout();
    log.start(settingsFor(folder));
    for (int i = 0; i < 50; ++i) {
        log.record(statusText(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::filesystem::remove(dir.path("blocked"));
    // exists() comes first because listing a missing folder throws. No frame is sent while
    // waiting, so the log has to retry by itself.
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(folder) && !logFiles(folder).empty(); }));
    log.record(statusText(7));
    log.stop();
    // Only the frame sent after the recovery is in the log; the 50 earlier ones are reported as
    // lost and not written late.
    EXPECT_EQ(recordedFrames(folder), 1u);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "Flight log: cannot write " + folder), 1u) << printed;
    EXPECT_EQ(count(printed, "50 frames were not logged meanwhile"), 1u) << printed;
}

TEST(FlightLogFile, TheDroppedCountReplacesALinkAtItsNameAndNeverWritesThroughIt) {
    TestFolder dir;
    const std::string other = dir.write("other.txt", "not the log's");
    kovra::fcb::CFlightLogFile file;
    std::string error;
    ASSERT_TRUE(file.open(dir.dir(), 1798822800000000, "armed", error)) << error;
    const std::string dropped = dir.path(file.droppedName());
    std::filesystem::create_symlink(other, dropped);
    file.dropped().queue_full = 3;
    // Writing through the link would change other.txt; the count has to become a regular file
    // under that name, which symlink_status checks without following a link.
    EXPECT_GT(file.writeDropped(), 0);
    EXPECT_EQ(TestFolder::read(other), "not the log's");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dropped)));
    EXPECT_EQ(droppedOf(dropped).value("queue_full", uint64_t{0}), 3u);
    EXPECT_EQ(droppedOf(dropped).value("frames_dropped", uint64_t{0}), 3u);
    // Nothing of the write is left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()),
                            std::filesystem::directory_iterator()),
              3);
}

// A console whose every write from another thread than its maker's throws something that is
// not a std::exception.
class ThrowingConsole : public std::streambuf {
protected:
    // No buffer is ever set, so output characters arrive here. not_eof reports success even for a
    // c equal to eof.
    int overflow(int c) override {
        if (std::this_thread::get_id() != m_maker) {
            throw 1;
        }
        return traits_type::not_eof(c);
    }

private:
    const std::thread::id m_maker = std::this_thread::get_id();
};

TEST(FlightLogDeathTest, TheWriterThreadOutlivesAnExceptionOfAnyKind) {
    // The threadsafe style runs the child as a fresh process instead of only forking. badbit in
    // the exceptions mask makes std::cout pass on what the buffer throws instead of swallowing it.
    // If that escaped the writer thread, std::terminate would end the child and the exit code
    // would not be 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestFolder dir;
    dir.write("blocked", "");
    const std::string folder = dir.path("blocked/logs");
    // The lines of a folder that cannot be written, and of the frames not logged at the stop.
    EXPECT_EXIT(
        {
            ThrowingConsole console;
            std::cout.rdbuf(&console);
            std::cout.exceptions(std::ios::badbit);
            CMavlinkFlightLog log;
            log.start(settingsFor(folder));
            log.record(statusText(1));
            log.stop();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
