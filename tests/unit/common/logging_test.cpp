/*
 * Drives the logger through kovra::log::init with tiny limits in a TestFolder and then looks at
 * which files are left on disk. The first test writes enough records to roll the file over several
 * times. The second plants files of earlier runs with set ages and checks which of them init
 * deletes.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_folder.h"

namespace {

namespace fs = std::filesystem;
using kovra::log::LIMITS;
using kovra::log::Severity;

bool exists(const TestFolder& folder, const std::string& name) {
    return fs::exists(folder.path(name));
}

TEST(Logging, ARunRollsItsFileOverAndKeepsItsNewestFiles) {
    TestFolder folder;
    LIMITS limits;
    limits.file_bytes = 1000;
    limits.run_files = 3;
    ASSERT_TRUE(kovra::log::init(folder.path("log_run.log"), Severity::info, limits));
    // Each record is at least 49 bytes, so the 100 come to 4990 bytes or more: over four files'
    // worth at 1000 bytes each, one more than run_files keeps.
    for (int i = 0; i < 100; ++i) {
        LOG_INFO << "record " << i << " " << std::string(40, 'x');
    }
    EXPECT_FALSE(exists(folder, "log_run.3.log"));
    for (const char* name : {"log_run.log", "log_run.1.log", "log_run.2.log"}) {
        ASSERT_TRUE(exists(folder, name)) << name;
        EXPECT_LE(fs::file_size(folder.path(name)), limits.file_bytes) << name;
    }
    EXPECT_NE(TestFolder::read(folder.path("log_run.log")).find("record 99 "), std::string::npos);
}

TEST(Logging, TheOldestFilesOfEarlierRunsGoFirst) {
    TestFolder folder;
    const auto now = fs::file_time_type::clock::now();
    int age = 10;
    for (const char* name : {"log_oldest.log", "log_older.1.log", "log_older.log", "log_new.log"}) {
        folder.write(name, std::string(400, 'x'));
        // The ages fall from 10 to 7 hours in list order, so age and not name decides.
        fs::last_write_time(folder.path(name), now - std::chrono::hours(age--));
    }
    folder.write("notes.log", std::string(4000, 'x'));
    fs::last_write_time(folder.path("notes.log"), now - std::chrono::hours(100));
    LIMITS limits;
    limits.file_bytes = 500;
    limits.run_files = 2;
    // Room for this run's 1000 bytes and two of the four earlier files.
    limits.folder_bytes = 1900;
    ASSERT_TRUE(kovra::log::init(folder.path("log_run.log"), Severity::info, limits));
    // Of the 1900 bytes 900 remain for earlier runs: two files of 400 fit, three would not.
    EXPECT_FALSE(exists(folder, "log_oldest.log"));
    EXPECT_FALSE(exists(folder, "log_older.1.log"));
    EXPECT_TRUE(exists(folder, "log_older.log"));
    EXPECT_TRUE(exists(folder, "log_new.log"));
    // By age and size notes.log would go first, yet it stays and takes no part in the sum.
    EXPECT_TRUE(exists(folder, "notes.log"));
    EXPECT_TRUE(exists(folder, "log_run.log"));
}

}  // namespace
