#include "vehicle_state/vehicle_state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/test_folder.h"

namespace {

using kovra::fcb::CVehicleStateFile;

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

TEST(VehicleStateFile, AFailedWriteKeepsTheOldFileAndReturns) {
    TestFolder folder;
    CVehicleStateFile file(folder.dir());
    const std::string path = folder.path(CVehicleStateFile::kFileName);
    ASSERT_TRUE(file.write(true));
    // The temporary file's name taken by a folder that cannot be opened for writing.
    std::filesystem::create_directories(path + ".new/inside");
    EXPECT_FALSE(file.write(false));
    EXPECT_FALSE(file.write(false));
    EXPECT_EQ(TestFolder::read(path), "armed\n");

    CVehicleStateFile missing(folder.path("no/such/folder"));
    EXPECT_FALSE(missing.write(true));
}

TEST(VehicleStateFile, WithoutAFolderWritesNothing) {
    CVehicleStateFile file("");
    EXPECT_TRUE(file.write(true));
}

}  // namespace
