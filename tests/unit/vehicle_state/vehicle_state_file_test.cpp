#include "vehicle_state/vehicle_state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "common/test_folder.h"

namespace {

using kovra::fcb::CVehicleStateFile;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// While it lives the process can open no more files, root too, as when its descriptors ran
// out.
class NoFreeDescriptor {
public:
    NoFreeDescriptor() {
        // UndefinedBehaviorSanitizer checks an object's type the first time through a pipe; a
        // console line before the limit spares it that, for std::cout, while the limit holds.
        std::cout << std::flush;
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit limit = m_saved;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

private:
    rlimit m_saved{};
};

TEST(VehicleStateFile, HoldsTheLastStateAndNothingElse) {
    TestFolder folder;
    CVehicleStateFile file(folder.dir());
    const std::string path = folder.path(CVehicleStateFile::kFileName);
    ASSERT_TRUE(file.write(false));
    EXPECT_EQ(TestFolder::read(path), "disarmed\n");
    ASSERT_TRUE(file.write(true));
    EXPECT_EQ(TestFolder::read(path), "armed\n");
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.dir())) {
        EXPECT_EQ(entry.path(), path);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(VehicleStateFile, AFailedWriteLeavesNoOldStateBehind) {
    TestFolder folder;
    CVehicleStateFile file(folder.dir());
    const std::string path = folder.path(CVehicleStateFile::kFileName);
    ASSERT_TRUE(file.write(false));
    testing::internal::CaptureStdout();
    {
        // Armed, and the new word cannot be written: "disarmed" must not stay.
        NoFreeDescriptor exhausted;
        EXPECT_FALSE(file.write(true));
        EXPECT_FALSE(file.write(true));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    // Written at the next chance, though the state is the one that failed.
    EXPECT_TRUE(file.write(true));
    EXPECT_EQ(TestFolder::read(path), "armed\n");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "Vehicle state file " + path +
                                 " cannot be written: Too many open files; no file is left, so a "
                                 "package upgrade restarts nothing until it is written again"),
              1u)
        << printed;
    EXPECT_EQ(count(printed, "Vehicle state file " + path + " is written again"), 1u) << printed;
}

TEST(VehicleStateFile, AFileThatCannotBeRemovedIsSaidToBeTrustedStill) {
    TestFolder folder;
    // A folder at its name can be neither replaced nor unlinked, by root either.
    const std::string path = folder.path(CVehicleStateFile::kFileName);
    std::filesystem::create_directories(path + "/inside");
    CVehicleStateFile file(folder.dir());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(file.write(false));
    EXPECT_FALSE(file.forget());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed,
                    "cannot be written: Is a directory; nor can it be removed: Is a "
                    "directory; it still says a state that is no longer known, and a "
                    "package upgrade trusts it"),
              1u)
        << printed;
    EXPECT_EQ(count(printed, "Vehicle state file"), 1u) << printed;

    CVehicleStateFile nowhere(folder.path("no/such/folder"));
    EXPECT_FALSE(nowhere.write(true));
    EXPECT_TRUE(nowhere.forget());
}

TEST(VehicleStateFile, LostHeartbeatsRemoveItUntilTheStateIsWrittenAgain) {
    TestFolder folder;
    const std::string path = folder.write(CVehicleStateFile::kFileName, "disarmed\n");
    CVehicleStateFile file(folder.dir());
    testing::internal::CaptureStdout();
    // What an earlier run left says nothing of this one.
    EXPECT_TRUE(file.forget());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(file.write(false));
    EXPECT_TRUE(file.forget());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(file.forget());
    // The same state as before the loss is written anew.
    ASSERT_TRUE(file.write(false));
    EXPECT_EQ(TestFolder::read(path), "disarmed\n");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(printed, "Vehicle state file " + path +
                                 " removed: no heartbeat from the autopilot; a package upgrade "
                                 "restarts nothing until one comes"),
              2u)
        << printed;
}

TEST(VehicleStateFile, WithoutAFolderWritesNothing) {
    CVehicleStateFile file("");
    EXPECT_TRUE(file.write(true));
    EXPECT_TRUE(file.forget());
}

}  // namespace
