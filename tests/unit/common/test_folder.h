#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A scratch folder under /tmp, removed with everything in it. The folders of a test process lie
// in one folder of its own, removed when the process ends. A "threadsafe" death test runs the
// test anew in a child process that ends without running destructors: the child puts its
// folders into its parent's, which the parent removes.
class TestFolder {
public:
    TestFolder() {
        std::string pattern = root().path + "/XXXXXX";
        m_dir = mkdtemp(pattern.data());
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    const std::string& dir() const { return m_dir; }

    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    struct Root {
        Root() {
            const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
            path = "/tmp/zk_unit_" + std::to_string(death_test_child ? getppid() : getpid());
            // Open to all, as some tests run their child as another user.
            ::mkdir(path.c_str(), 0755);
            ::chmod(path.c_str(), 0755);
            owner = death_test_child ? 0 : getpid();
        }
        // Only by the process that made it: a forked death-test child ends here too.
        ~Root() {
            if (getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
        std::string path;
        pid_t owner;
    };
    static Root& root() {
        static Root folder;
        return folder;
    }

    std::string m_dir;
};
