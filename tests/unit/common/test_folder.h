#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A scratch folder under /tmp, removed with everything in it.
class TestFolder {
public:
    TestFolder() {
        char pattern[] = "/tmp/zk_common_XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    ~TestFolder() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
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

    static bool exists(const std::string& file) {
        struct stat info {};
        return stat(file.c_str(), &info) == 0;
    }

private:
    std::string m_dir;
};
