/*
 * Checks the three things frame signing rests on here: the JSON settings, the key file and the
 * timestamp kept in a local config file. The settings and key tests run tables of cases through
 * static readers that return false and fill an error text. The timestamp tests drive a running
 * object: start stores a value ahead of use and hands out the link that signs, keepTimestampAhead
 * moves that value on when needed, and stop stores the final one. Each test works in its own
 * TestFolder, and the stored value is read back from disk.
 */
#include "signing/fcb_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/test_folder.h"
#include "received_frame.h"

namespace {

using kovra::CLocalConfigFile;
using kovra::fcb::CFCBSigning;
using kovra::fcb::SIGNING_SETTINGS;

// 64 digits make 32 key bytes. Both letter cases occur, so the reader has to accept either.
const std::string kKeyHex = "00112233445566778899aabbccddeeff0123456789ABCDEFfedcba9876543210";

// ok and configured are separate because a missing section is valid but leaves signing
// unconfigured, while a broken section is an error and still counts as configured.
struct SettingsCase {
    const char* configuration;
    bool ok;
    bool configured;
    const char* error;  // part of the error text
};

TEST(FCBSigning, ReadsTheSettings) {
    const SettingsCase cases[] = {
        {R"({})", true, false, ""},
        {R"({"mavlink_signing":{"key_file":"k"}})", true, true, ""},
        {R"({"mavlink_signing":{"key_file":"k","link_id":255,"require_signed":true}})", true, true,
         ""},
        {R"({"mavlink_signing":"k"})", false, true, "must be an object"},
        {R"({"mavlink_signing":{}})", false, true, "\"key_file\""},
        {R"({"mavlink_signing":{"key_file":""}})", false, true, "\"key_file\""},
        {R"({"mavlink_signing":{"key_file":"k","link_id":256}})", false, true, "\"link_id\""},
        {R"({"mavlink_signing":{"key_file":"k","link_id":-1}})", false, true, "\"link_id\""},
        {R"({"mavlink_signing":{"key_file":"k","require_signed":1}})", false, true,
         "\"require_signed\""},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.configuration);
        SIGNING_SETTINGS settings;
        bool configured = false;
        std::string error;
        EXPECT_EQ(
            CFCBSigning::readSettings(Json::parse(c.configuration), settings, configured, error),
            c.ok);
        EXPECT_EQ(configured, c.configured);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    SIGNING_SETTINGS settings;
    bool configured = false;
    std::string error;
    // Picks its row by position, so a row inserted before the third one changes what is checked
    // here. That row holds the highest link_id accepted: 255 fits the single byte a signature
    // block has for it, 256 does not.
    CFCBSigning::readSettings(Json::parse(cases[2].configuration), settings, configured, error);
    EXPECT_EQ(settings.key_file, "k");
    EXPECT_EQ(settings.link_id, 255);
    EXPECT_TRUE(settings.require_signed);
}

struct KeyCase {
    const char* name;
    std::string content;
    mode_t mode;
    const char* error;  // empty: the key is read
};

TEST(FCBSigning, ReadsOnlyAPrivateWellFormedKeyFile) {
    const KeyCase cases[] = {
        {"bare", kKeyHex, 0600, ""},
        {"line end", kKeyHex + "\n", 0400, ""},
        {"CR LF", kKeyHex + "\r\n", 0600, ""},
        {"group readable", kKeyHex, 0640, "readable by group or others"},
        {"world readable", kKeyHex, 0604, "readable by group or others"},
        {"short", kKeyHex.substr(2), 0600, "64 hexadecimal"},
        {"long", kKeyHex + "00", 0600, "64 hexadecimal"},
        {"two lines", kKeyHex + "\n\n", 0600, "64 hexadecimal"},
        {"not hex", "g" + kKeyHex.substr(1), 0600, "64 hexadecimal"},
        {"leading space", " " + kKeyHex, 0600, "64 hexadecimal"},
        {"empty", "", 0600, "64 hexadecimal"},
    };
    TestFolder folder;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.write("key", c.content);
        // Sets the mode explicitly, so the umask of the test run cannot change the case.
        chmod(path.c_str(), c.mode);
        mavlinksdk::SIGNING_KEY key{};
        std::string error;
        EXPECT_EQ(CFCBSigning::readKeyFile(path, key, error), std::string(c.error).empty());
        if (std::string(c.error).empty()) {
            EXPECT_EQ(key[0], 0x00);
            EXPECT_EQ(key[1], 0x11);
            // Byte 22 comes from digits 44 and 45, "CD", in the upper-case stretch of the key.
            EXPECT_EQ(key[22], 0xCD);
            EXPECT_EQ(key[31], 0x10);
        } else {
            EXPECT_NE(error.find("key file " + path), std::string::npos) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The error text must not give away the key. These 16 digits from its middle are
            // present in each non-empty file that is refused.
            EXPECT_EQ(error.find(kKeyHex.substr(8, 16)), std::string::npos) << error;
        }
        // The next row writes the same name, and the 0400 file could not be opened for writing by
        // an ordinary user.
        unlink(path.c_str());
    }
    mavlinksdk::SIGNING_KEY key{};
    std::string error;
    EXPECT_FALSE(CFCBSigning::readKeyFile(folder.path("none"), key, error));
    EXPECT_NE(error.find("key file " + folder.path("none") + " is missing"), std::string::npos);
    EXPECT_FALSE(CFCBSigning::readKeyFile(folder.dir(), key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos);
}

// Reads through a new CLocalConfigFile, so the result is what reached the disk and not what the
// object under test holds in memory.
uint64_t stored(const std::string& local_path) {
    CLocalConfigFile local;
    local.InitConfigFile(local_path);
    return std::stoull(local.getStringField(CFCBSigning::kTimestampField));
}

uint64_t signOne(mavlinksdk::CMavlinkSigning& signing) {
    mavlink_message_t msg{};
    mavlink_msg_heartbeat_pack(255, 190, &msg, MAV_TYPE_GCS, 0, 0, 0, 0);
    signing.sign(msg);
    uint64_t t = 0;
    // The timestamp sits in signature bytes 1 to 6, lowest byte first, after the link id in byte
    // 0. Going down from 6 rebuilds it: with byte 2 at 1, byte 1 at 2 and the rest zero, t becomes
    // 1, then 258.
    for (int i = 6; i >= 1; --i) {
        t = (t << 8) | msg.signature[i];
    }
    return t;
}

TEST(FCBSigning, TimestampsNeverGoBackAcrossRestarts) {
    // Timestamps count 10 microseconds, so this is 30 seconds, and the 360000000 added below is
    // one hour.
    constexpr uint64_t kReserve = 3000000;
    TestFolder folder;
    const std::string path = folder.path("zk_mavlink.local");
    SIGNING_SETTINGS settings;
    mavlinksdk::SIGNING_KEY key{};

    // A clock set back since the last run: the stored timestamp wins.
    const uint64_t ahead = mavlinksdk::CMavlinkSigning::clockTimestamp() + 360000000;
    {
        CLocalConfigFile local;
        local.InitConfigFile(path);
        local.addStringField(CFCBSigning::kTimestampField, std::to_string(ahead));
        local.apply();
    }
    uint64_t last = 0;
    {
        CLocalConfigFile local;
        local.InitConfigFile(path);
        CFCBSigning signing;
        const auto link = signing.start(settings, key, &local);
        EXPECT_EQ(stored(path), ahead + kReserve);
        EXPECT_GE(signOne(*link), ahead);
        signing.keepTimestampAhead();
        // One signature uses up far less than half the reserve, so the call leaves the stored
        // value alone.
        EXPECT_EQ(stored(path), ahead + kReserve);

        // A peer ahead by more than half the reserve takes this side along: the stored value
        // moves ahead again before the timestamps in use reach it.
        mavlink_message_t heard{};
        mavlink_msg_heartbeat_pack(1, 1, &heard, MAV_TYPE_QUADROTOR, 0, 0, 0, 0);
        // The peer signs at ahead + 1500010, which leaves 1499990 of the reserve, just under half.
        mavlinksdk::CMavlinkSigning peer(key, 0, false, ahead + kReserve / 2 + 10);
        peer.sign(heard);
        EXPECT_TRUE(link->accept(receivedFrame(heard)));
        last = signOne(*link);
        EXPECT_GT(last, ahead + kReserve / 2);
        signing.keepTimestampAhead();
        EXPECT_EQ(stored(path), last + 1 + kReserve);
        signing.stop();
        // After stop nothing more is signed, so the reserve is dropped and the next unused
        // timestamp is stored.
        EXPECT_EQ(stored(path), last + 1);
    }
    {
        CLocalConfigFile local;
        local.InitConfigFile(path);
        CFCBSigning signing;
        const auto link = signing.start(settings, key, &local);
        // Must be strictly greater: mavlink_signature_check refuses a timestamp equal to the
        // stream's newest as a replay.
        EXPECT_GT(signOne(*link), last);
    }
}

// A local file that can no longer be replaced (here a folder in its place, which fails for root
// too) while running: no exit, one warning however often it is tried, and the timestamp stored
// as soon as the file can be written again.
TEST(FCBSigning, AFailedPeriodicWriteIsTriedAgain) {
    constexpr uint64_t kReserve = 3000000;
    TestFolder folder;
    const std::string path = folder.path("zk_mavlink.local");
    SIGNING_SETTINGS settings;
    mavlinksdk::SIGNING_KEY key{};
    // Declared before signing so that it outlives it: keepTimestampAhead writes to the file given
    // to start.
    CLocalConfigFile local;
    testing::internal::CaptureStdout();
    local.InitConfigFile(path);
    CFCBSigning signing;
    const auto link = signing.start(settings, key, &local);
    const uint64_t reserved = stored(path);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // A peer ahead takes the timestamps in use up to the stored one: every call now writes.
    mavlink_message_t heard{};
    mavlink_msg_heartbeat_pack(1, 1, &heard, MAV_TYPE_QUADROTOR, 0, 0, 0, 0);
    mavlinksdk::CMavlinkSigning peer(key, 0, false, reserved);
    peer.sign(heard);
    ASSERT_TRUE(link->accept(receivedFrame(heard)));
    signOne(*link);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        signing.keepTimestampAhead();
    }
    const std::string failing = testing::internal::GetCapturedStdout();
    const std::string warning = "the local file cannot be written (Is a directory)";
    EXPECT_NE(failing.find(warning), std::string::npos) << failing;
    // The first and last match being at the same place shows that three failed calls printed one
    // warning.
    EXPECT_EQ(failing.find(warning), failing.rfind(warning)) << failing;

    ASSERT_EQ(rmdir(path.c_str()), 0);
    testing::internal::CaptureStdout();
    signing.keepTimestampAhead();
    const std::string again = testing::internal::GetCapturedStdout();
    EXPECT_NE(again.find("the local file is written again"), std::string::npos) << again;
    // The timestamp in use has reached at least reserved, and a full reserve is added on top of
    // it.
    EXPECT_GE(stored(path), reserved + kReserve);
}

}  // namespace
