#pragma once

#include "flight_log/log_records.h"
#include "kovra_module.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::fcb {

// Every message of the logs' listing, download and fetch that goes to a ground station, each
// to the party that asked alone. Its callers decide when; this class knows the formats.
class CLogReplies {
public:
    // A chunk's payload: the transfer number, the offset, then the file's bytes.
    static constexpr std::size_t kChunkHeaderBytes = 12;
    // Entries of "f" and "a" together in one page of the listing.
    static constexpr std::size_t kListingPageEntries = 100;
    // "IT" of the notices.
    static constexpr int kNoticeInfoType = 20;

    CLogReplies(SENDJMSG_CALLBACK send_json, SENDBMSG_CALLBACK send_binary);

    void listing(const std::string& target, const std::vector<LOG_FILE_ENTRY>& files,
                 const std::vector<AUTOPILOT_LOG_ENTRY>& autopilot_logs, bool autopilot_read);
    void downloadStarted(const std::string& target, uint32_t number, const std::string& name,
                         uint64_t size, uint64_t offset);
    void downloadEnded(const std::string& target, uint32_t number, const std::string& name,
                       uint64_t size, const std::string& sha256);
    // Fills the header at the start of `payload`, whose file bytes follow it.
    static void writeChunkHeader(uint8_t* payload, uint32_t number, uint64_t offset);
    void chunk(const std::string& target, const uint8_t* payload, std::size_t length);
    void fetchProgress(const std::string& target, const FETCH_PROGRESS& progress);
    // A notice (1008); `number` names the download it concerns, when it is one.
    void refused(const std::string& target, LOG_REFUSAL reason, int severity,
                 const std::string& text, int64_t number = -1);

private:
    SENDJMSG_CALLBACK m_send_json;
    SENDBMSG_CALLBACK m_send_binary;
};

}  // namespace kovra::fcb
