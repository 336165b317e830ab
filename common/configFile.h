#pragma once

#include "helpers.h"

#include <sstream>
#include <string>

namespace kovra {

// The operator's module configuration: JSON with comments, read-only for the program.
// A file that can't be read or parsed ends the process with exit status 1.
class CConfigFile {
public:
    static CConfigFile* getInstance();

    // Also used by tests for private instances.
    CConfigFile() = default;
    CConfigFile(const CConfigFile&) = delete;
    CConfigFile& operator=(const CConfigFile&) = delete;

    // zk_comm form: "Read config file: ... succeeded".
    void InitConfigFile(const std::string& path);
    // zk_mavlink form: keeps the path for reloadFile().
    void initConfigFile(const std::string& path);
    // Reads the kept path again and replaces the document.
    void reloadFile();

    Json& GetConfigJSON() { return m_json; }
    // The file given to the last Init call.
    const std::string& path() const { return m_path; }

private:
    bool ReadFile(const std::string& path);
    void ParseData(const std::string& text);

    Json m_json;
    std::stringstream m_text;
    std::string m_path;
};

}  // namespace kovra
