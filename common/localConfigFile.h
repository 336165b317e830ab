#pragma once

#include "helpers.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace kovra {

// Values the program keeps across restarts, as one compact JSON object on disk.
// A missing file is created holding "null"; a corrupt one reads as empty.
class CLocalConfigFile {
public:
    static CLocalConfigFile* getInstance();

    // Also used by tests for private instances.
    CLocalConfigFile() = default;
    CLocalConfigFile(const CLocalConfigFile&) = delete;
    CLocalConfigFile& operator=(const CLocalConfigFile&) = delete;

    void InitConfigFile(const std::string& path);

    // "" when absent (or not a string).
    std::string getStringField(const std::string& key) const;
    // -1 (0xFFFFFFFF) when absent (or not an integer).
    int32_t getNumericField(const std::string& key) const;

    // Memory only; apply() writes.
    void addStringField(const std::string& key, const std::string& value);
    void addNumericField(const std::string& key, uint32_t value);

    // Rewrites the whole file; a file that can't be written ends the process with status 1.
    void apply();
    // For a rewrite that is tried again later: false, with the reason in `error` and the old
    // file kept, when it can't be written; nothing is printed then, the caller reports.
    bool tryApply(std::string& error);
    // Leaves the file holding "null".
    void clearFile();

    // Removes the temporary file of a write in progress, if any; async-signal-safe, for a
    // handler that then lets a signal end the process.
    static void discardUnfinishedWrite();

    Json& GetConfigJSON() { return m_json; }

private:
    void ReadFile(const std::string& path);
    bool ParseData(const std::string& text);
    void WriteFile(const std::string& path);

    // Guards m_json: zk_mavlink also keeps its signing timestamp here from the scheduler thread.
    mutable std::mutex m_json_mutex;
    Json m_json;
    std::string m_path;
    std::stringstream m_text;
};

}  // namespace kovra
