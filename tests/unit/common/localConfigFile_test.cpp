#include "localConfigFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "test_folder.h"

namespace {

using kovra::CLocalConfigFile;

// Writes past `bytes` then fail with EFBIG instead of raising SIGXFSZ.
void limitFileSize(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process, so without this the code under test would
    // never get to handle the failed write.
    signal(SIGXFSZ, SIG_IGN);
    // Sets the soft and the hard limit together. An unprivileged process cannot raise a hard limit
    // again, so call this only in a death-test child.
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

class LocalConfigFileTest : public ::testing::Test {
protected:
    // In this style the child runs the test again from its beginning up to the death statement, so
    // the statements before an EXPECT_EXIT must be repeatable.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Starts a fresh instance on the file, as a program start does; returns the console lines.
    std::string start(CLocalConfigFile& local) {
        // Both captures must begin before the instance runs and end before the next start, because
        // gtest allows one capture per stream at a time. The error text goes to m_stderr, which
        // each start overwrites.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        local.InitConfigFile(m_path);
        m_stderr = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }

    // Discards what apply() prints to stdout. Stderr is not captured here, so m_stderr still holds
    // the text of the last start.
    void applyQuietly(CLocalConfigFile& local) {
        testing::internal::CaptureStdout();
        local.apply();
        testing::internal::GetCapturedStdout();
    }

    // Names come in readdir order, which is unspecified, so callers compare a single name or only
    // the count.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        DIR* dir = opendir(m_folder.dir().c_str());
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
        return names;
    }

    TestFolder m_folder;
    // Must stay declared after m_folder: members are initialised in declaration order and this
    // initialiser uses the folder.
    std::string m_path = m_folder.path("zk_comm.local");
    std::string m_stderr;
};

TEST_F(LocalConfigFileTest, MissingFileIsCreatedHoldingNull) {
    CLocalConfigFile local;
    const std::string lines = start(local);
    EXPECT_NE(lines.find("Read internal config file: "), std::string::npos);
    EXPECT_NE(lines.find(" trying to create one "), std::string::npos);
    EXPECT_NE(lines.find("Write internal config file: "), std::string::npos);
    EXPECT_NE(lines.find(" succeeded "), std::string::npos);
    // A JSON value without any content is written as null, so a newly created file is already
    // valid JSON for the next start.
    EXPECT_EQ(TestFolder::read(m_path), "null");
    EXPECT_EQ(local.getStringField("party_id"), "");
    EXPECT_EQ(local.getNumericField("udp_proxy_fixed_port"), -1);
    // An unset number reads as -1, and the conversion to 32 unsigned bits wraps it to 0xFFFFFFFF.
    // Callers that cast must treat that value as unset.
    EXPECT_EQ(static_cast<uint32_t>(local.getNumericField("udp_proxy_fixed_port")), 0xFFFFFFFFu);
    EXPECT_EQ(m_stderr, "");

    // The first field added turns the null value into an object.
    local.addStringField("module_key", "1766419200000000");
    applyQuietly(local);
    EXPECT_EQ(TestFolder::read(m_path), R"({"module_key":"1766419200000000"})");
}

TEST_F(LocalConfigFileTest, KeysComeOutSortedCompactAndSurviveARestart) {
    CLocalConfigFile local;
    start(local);
    // Set in the order start-up sets them; each change is followed by its own apply().
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"party_id", "P1"},
                                                          {"module_key", "K"},
                                                          {"unitID", "drone 1"},
                                                          {"unitDescription", "first"}}) {
        local.addStringField(key, value);
        applyQuietly(local);
    }
    local.addStringField("unitID", "drone 2");  // the last value wins
    applyQuietly(local);
    // Keys are ordered by byte value and not by the order of setting. "unitDescription" precedes
    // "unitID" because 'D' (0x44) is lower than the capital 'I' (0x49).
    EXPECT_EQ(TestFolder::read(m_path),
              R"({"module_key":"K","party_id":"P1","unitDescription":"first","unitID":"drone 2"})");

    CLocalConfigFile restarted;
    const std::string lines = start(restarted);
    EXPECT_EQ(lines.find(" trying to create one "), std::string::npos);
    EXPECT_EQ(restarted.getStringField("unitID"), "drone 2");
    EXPECT_EQ(restarted.getStringField("party_id"), "P1");
}

TEST_F(LocalConfigFileTest, NumericFieldsAreUnsigned) {
    CLocalConfigFile local;
    start(local);
    local.addNumericField("udp_proxy_fixed_port", 14550);
    // 4294967294 is too large for a signed 32-bit integer and is one below 0xFFFFFFFF, the cast
    // form of an unset field. The cast after the restart recovers it even if the getter returns
    // -2.
    local.addNumericField("big", 0xFFFFFFFEu);
    applyQuietly(local);
    EXPECT_EQ(TestFolder::read(m_path), R"({"big":4294967294,"udp_proxy_fixed_port":14550})");

    CLocalConfigFile restarted;
    start(restarted);
    EXPECT_EQ(restarted.getNumericField("udp_proxy_fixed_port"), 14550);
    EXPECT_TRUE(restarted.GetConfigJSON()["udp_proxy_fixed_port"].is_number_unsigned());
    EXPECT_EQ(static_cast<uint32_t>(restarted.getNumericField("big")), 0xFFFFFFFEu);
}

TEST_F(LocalConfigFileTest, MismatchedTypesReadAsUnset) {
    // No conversion is tried: a quoted number is not a number, 7 is not text and 1.5 is not cut to
    // 1. Only -2 is an integer and comes back as it is, although addNumericField is used for
    // unsigned values.
    m_folder.write("zk_comm.local", R"({"n":"14550","s":7,"f":1.5,"neg":-2})");
    CLocalConfigFile local;
    start(local);
    EXPECT_EQ(local.getNumericField("n"), -1);
    EXPECT_EQ(local.getStringField("s"), "");
    EXPECT_EQ(local.getNumericField("f"), -1);
    EXPECT_EQ(local.getNumericField("neg"), -2);
}

TEST_F(LocalConfigFileTest, ClearedFileStartsLikeAnEmptyOneWithoutCreation) {
    CLocalConfigFile local;
    start(local);
    local.addStringField("party_id", "P1");
    applyQuietly(local);
    testing::internal::CaptureStdout();
    // Takes effect on disk at once, with no apply() after it. The file stays in place holding
    // null, which is why the restart below prints no creation line.
    local.clearFile();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TestFolder::read(m_path), "null");

    CLocalConfigFile restarted;
    const std::string lines = start(restarted);
    EXPECT_EQ(lines.find(" trying to create one "), std::string::npos);
    EXPECT_EQ(restarted.getStringField("party_id"), "");
    EXPECT_TRUE(restarted.GetConfigJSON().is_null());
}

TEST_F(LocalConfigFileTest, EmptyStringReadsAsUnsetOnTheNextStart) {
    CLocalConfigFile local;
    start(local);
    local.addStringField("party_id", "");
    applyQuietly(local);
    CLocalConfigFile restarted;
    start(restarted);
    EXPECT_EQ(restarted.getStringField("party_id"), "");
}

TEST_F(LocalConfigFileTest, BrokenJsonReadsAsEmptyAndIsReplacedByTheNextApply) {
    // Includes an object cut off after a comma, a surplus brace after a complete object, and bytes
    // that are not JSON text. A complete object followed by rubbish counts as broken as a whole,
    // so its fields are not used.
    const char* const broken[] = {"{\"party_id\":\"P1\",", "", "{\"a\":1}}", "\x01\xFF"};
    for (const char* text : broken) {
        m_folder.write("zk_comm.local", text);
        // Built anew for each text, so that no value from the round before can hide a failed read.
        CLocalConfigFile local;
        start(local);
        EXPECT_NE(m_stderr.find("parse error"), std::string::npos) << text;
        EXPECT_EQ(local.getStringField("party_id"), "") << text;
        EXPECT_EQ(local.getNumericField("udp_proxy_fixed_port"), -1) << text;
        EXPECT_TRUE(local.GetConfigJSON().is_null()) << text;

        local.addStringField("unitID", "u");
        applyQuietly(local);
        // Only the new field is present: nothing from the broken text is carried over.
        EXPECT_EQ(TestFolder::read(m_path), R"({"unitID":"u"})") << text;
    }
}

TEST_F(LocalConfigFileTest, CommentsInTheFileAreIgnored) {
    // Covers both forms, a block comment inside the object and a line comment after it.
    m_folder.write("zk_comm.local", "{\"party_id\":\"P1\" /* kept by hand */}\n// note");
    CLocalConfigFile local;
    start(local);
    EXPECT_EQ(local.getStringField("party_id"), "P1");
}

// Values are free text (a rename from the cloud) and the reader strips comment markers even
// inside strings: none may reach the file.
TEST_F(LocalConfigFileTest, CommentMarkersInValuesSurviveARestart) {
    CLocalConfigFile local;
    start(local);
    // Covers a line marker, a complete block comment, a marker inside an address, a lone slash and
    // a lone closing marker.
    const std::vector<std::string> names = {"north // south", "a/*b*/c", "http://host/x", "/",
                                            "*/"};
    for (size_t i = 0; i < names.size(); ++i) {
        local.addStringField("key" + std::to_string(i), names[i]);
    }
    // This key sorts after key0 to key4 on the single output line, so a "//" taken for a comment
    // in an earlier value would swallow it too.
    local.addNumericField("udp_proxy_fixed_port", 19500);
    applyQuietly(local);
    EXPECT_EQ(TestFolder::read(m_path).find('/'), std::string::npos) << TestFolder::read(m_path);

    CLocalConfigFile restarted;
    start(restarted);
    EXPECT_EQ(m_stderr, "");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(restarted.getStringField("key" + std::to_string(i)), names[i]);
    }
    EXPECT_EQ(restarted.getNumericField("udp_proxy_fixed_port"), 19500);
}

TEST_F(LocalConfigFileTest, UnwritablePathExitsWithStatusOne) {
    CLocalConfigFile local;
    const std::string path = m_folder.path("no_such_folder/zk_comm.local");
    // EXPECT_EXIT matches only the child's stderr, so dup2(2, 1) sends stdout there as well. The
    // pattern also fixes the order: the missing file is noticed first, then creating it fails
    // because the parent folder does not exist.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            local.InitConfigFile(path);
        },
        testing::ExitedWithCode(1),
        "trying to create one .*Write internal config file: .* FAILED ");
}

TEST_F(LocalConfigFileTest, FailedWriteKeepsTheOldFileWhole) {
    CLocalConfigFile local;
    start(local);
    local.addStringField("party_id", "P1");
    local.addStringField("module_key", "K");
    applyQuietly(local);
    const std::string before = TestFolder::read(m_path);

    // A file-size limit makes the write fail part-way, as a full disk would.
    local.addStringField("unitDescription", std::string(64 * 1024, 'd'));
    // The value alone is 65536 bytes against a limit of 1024, so the file can be started but not
    // completed. The limit is set inside the child and leaves the parent able to write.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            limitFileSize(1024);
            local.apply();
        },
        testing::ExitedWithCode(1), "Write internal config file: .* FAILED ");
    EXPECT_EQ(TestFolder::read(m_path), before);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"zk_comm.local"});  // no temporary left
}

TEST_F(LocalConfigFileTest, ApplyReplacesTheFileInsteadOfRewritingIt) {
    CLocalConfigFile local;
    start(local);
    const std::string link = m_folder.path("still_old");
    // Gives the same inode a second name. Writing in place would show through both names, while
    // putting a new file under m_path leaves this one with the old content. The leading :: is
    // needed because the local variable hides the function.
    ASSERT_EQ(::link(m_path.c_str(), link.c_str()), 0);
    local.addStringField("party_id", "P1");
    applyQuietly(local);
    // The old inode is untouched: a reader holding it never sees a half-written file.
    EXPECT_EQ(TestFolder::read(link), "null");
    EXPECT_EQ(TestFolder::read(m_path), R"({"party_id":"P1"})");
}

bool isLink(const std::string& path) {
    struct stat entry {};
    // lstat looks at the link itself, where stat would follow it and report the target. A path
    // that does not exist gives false.
    return ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

TEST_F(LocalConfigFileTest, ALinkStaysAndItsTargetIsWritten) {
    ASSERT_EQ(::mkdir(m_folder.path("persist").c_str(), 0755), 0);
    const std::string target = m_folder.write("persist/kept.local", R"({"party_id":"P1"})");
    struct CASE {
        const char* name;
        // Stored in the link as written. Relative text is resolved from the folder holding the
        // link, not from the working directory.
        std::string link_text;
        std::string written;  // the file the link finally names
    };
    const CASE cases[] = {
        {"absolute", target, target},
        {"relative", "persist/kept.local", target},
        {"to a link", m_folder.path("second_link"), target},
        {"dangling: the target is created", "persist/new.local",
         m_folder.path("persist/new.local")},
    };
    // Must exist before the loop, because the "to a link" case goes through it: m_path to
    // second_link to the target.
    ASSERT_EQ(::symlink(target.c_str(), m_folder.path("second_link").c_str()), 0);
    // Each round first removes the link of the round before; in the first round there is nothing
    // to remove, so the result is not checked.
    for (const CASE& c : cases) {
        ::unlink(m_path.c_str());
        ASSERT_EQ(::symlink(c.link_text.c_str(), m_path.c_str()), 0) << c.name;
        CLocalConfigFile local;
        start(local);
        local.addStringField("unitID", c.name);
        applyQuietly(local);
        // Renaming a new file onto m_path itself would replace the link with a regular file, so
        // the link has to be resolved before writing.
        EXPECT_TRUE(isLink(m_path)) << c.name;
        EXPECT_NE(TestFolder::read(c.written).find(c.name), std::string::npos) << c.name;
    }
    // The first three rounds write this file in turn, each keeping party_id and replacing unitID,
    // so the third name remains. The last round begins with no target, so its file holds unitID
    // alone.
    EXPECT_EQ(TestFolder::read(target), R"({"party_id":"P1","unitID":"to a link"})");
    EXPECT_EQ(TestFolder::read(m_folder.path("persist/new.local")),
              R"({"unitID":"dangling: the target is created"})");
}

// An identity that exists but cannot be read or replaced is never overwritten with a new one.
class LocalConfigFileAccessTest : public LocalConfigFileTest {
protected:
    // Runs `InitConfigFile` as an unprivileged user when the tests run as root, for whom
    // permissions do not count; expects " FAILED " and status 1.
    void expectStartFails(const std::string& path) {
        CLocalConfigFile local;
        // The group is changed before the user, because after setuid the process no longer has the
        // right to call setgid. The pattern asks for a failure reported while reading, not a later
        // one while writing.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                    // A status other than 1, so that failing to drop privileges is not mistaken
                    // for the expected exit.
                    std::_Exit(7);
                }
                local.InitConfigFile(path);
            },
            testing::ExitedWithCode(1), "Read internal config file: .* FAILED ")
            << path;
    }
};

TEST_F(LocalConfigFileAccessTest, AFileThatCannotBeReadOrReplacedStopsTheStartUntouched) {
    // mkdtemp creates the folder with mode 0700. Another user needs the search permission to reach
    // the file at all.
    ASSERT_EQ(::chmod(m_folder.dir().c_str(), 0755), 0);
    const std::string identity = R"({"module_key":"K","party_id":"P1"})";

    m_folder.write("zk_comm.local", identity);
    ASSERT_EQ(::chmod(m_path.c_str(), 0600), 0);
    expectStartFails(m_path);  // not readable

    ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
    // Under root the child becomes another user, whom 0755 already keeps from writing. Otherwise
    // the process owns the folder and must take away its own write permission.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(m_folder.dir().c_str(), 0555), 0);
    }
    expectStartFails(m_path);  // readable, but its folder is not writable
    // Write permission is needed again for the entries created below and for removing the folder.
    ASSERT_EQ(::chmod(m_folder.dir().c_str(), 0755), 0);
    EXPECT_EQ(TestFolder::read(m_path), identity);

    ASSERT_EQ(::mkdir(m_folder.path("a_folder").c_str(), 0755), 0);
    expectStartFails(m_folder.path("a_folder"));
    // The two links name each other, so the path never resolves. This has to count as a failure
    // and not as a missing file to create.
    ASSERT_EQ(::symlink("loop_b", m_folder.path("loop_a").c_str()), 0);
    ASSERT_EQ(::symlink("loop_a", m_folder.path("loop_b").c_str()), 0);
    expectStartFails(m_folder.path("loop_a"));
    // The four are zk_comm.local, a_folder, loop_a and loop_b.
    EXPECT_EQ(folderEntries().size(), 4u);  // nothing was created
}

// Where the folder may be written, a new file could replace the unreadable one: it must not.
TEST_F(LocalConfigFileAccessTest, AnUnreadableFileInAWritableFolderStopsTheStartUntouched) {
    ASSERT_EQ(::chmod(m_folder.dir().c_str(), 0777), 0);
    const std::string identity = R"({"module_key":"K","party_id":"P1"})";
    m_folder.write("zk_comm.local", identity);
    ASSERT_EQ(::chmod(m_path.c_str(), 0), 0);
    expectStartFails(m_path);
    EXPECT_EQ(TestFolder::read(m_path), identity);
    EXPECT_EQ(folderEntries().size(), 1u);
}

}  // namespace
