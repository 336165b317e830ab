#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

// A scratch folder under /tmp, removed with everything in it.
class TestFolder {
public:
    TestFolder() {
        char pattern[] = "/tmp/zk_common_XXXXXX";
        m_dir = mkdtemp(pattern);
        live().dirs.insert(m_dir);
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        live().dirs.erase(m_dir);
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
    // A death-test child ends in exit(), past the test's own destructors; the folders it made
    // go when the process ends.
    struct Live {
        ~Live() {
            for (const std::string& dir : dirs) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        }
        std::set<std::string> dirs;
    };
    static Live& live() {
        static Live folders;
        return folders;
    }

    std::string m_dir;
};
