/*
 * Builds the JSON and binary messages that answer requests about logs and passes each to one of
 * two send callbacks. JSON bodies use short keys, and a key whose value does not apply is left out
 * instead of being sent empty. A listing is cut into numbered pages, while a chunk is a ready
 * buffer whose first bytes writeChunkHeader() has filled. The object holds nothing but the
 * callbacks, so its methods depend on no earlier call.
 */
#include "flight_log/log_replies.h"

#include "colors.h"
#include "logging.h"
#include "messages.h"

#include <algorithm>
#include <iostream>

namespace kovra::fcb {

namespace {

constexpr const char* kEventStart = "start";
constexpr const char* kEventEnd = "end";

Json fileEntry(const LOG_FILE_ENTRY& file) {
    Json entry = {{"n", file.name},
                  {"b", file.bytes},
                  {"t", file.start},
                  {"k", file.kind},
                  {"x", file.dropped}};
    if (file.writing) {
        entry["w"] = true;
    }
    // Zero is a valid id, so a negative value stands for a file without one and the key is then
    // left out.
    if (file.autopilot_id >= 0) {
        entry["a"] = file.autopilot_id;
    }
    return entry;
}

Json autopilotEntry(const AUTOPILOT_LOG_ENTRY& log) {
    Json entry = {{"i", log.id}, {"b", log.size}, {"t", log.time_utc}, {"h", log.on_board}};
    if (!log.name.empty()) {
        entry["n"] = log.name;
    }
    return entry;
}

}  // namespace

CLogReplies::CLogReplies(SENDJMSG_CALLBACK send_json, SENDBMSG_CALLBACK send_binary)
    : m_send_json(std::move(send_json)), m_send_binary(std::move(send_binary)) {}

void CLogReplies::listing(const std::string& target, const std::vector<LOG_FILE_ENTRY>& files,
                          const std::vector<AUTOPILOT_LOG_ENTRY>& autopilot_logs,
                          bool autopilot_read) {
    const std::size_t entries = files.size() + autopilot_logs.size();
    // Rounds up, and sends one empty page when there is nothing to list, so the asker still gets
    // an answer: 0 entries give 1 page, 100 give 1 and 250 give (250 + 99) / 100 = 3.
    const std::size_t pages =
        std::max<std::size_t>(1, (entries + kListingPageEntries - 1) / kListingPageEntries);
    std::size_t at = 0;
    for (std::size_t page = 0; page < pages; ++page) {
        Json body = {{"i", page},
                     {"c", pages},
                     {"r", autopilot_read},
                     {"f", Json::array()},
                     {"a", Json::array()}};
        // One index runs through the files and then on through the autopilot's logs, across page
        // borders. With 120 files and 30 logs, page 0 carries 100 files and page 1 the other 20
        // and all 30 logs.
        for (std::size_t taken = 0; taken < kListingPageEntries && at < entries; ++taken, ++at) {
            if (at < files.size()) {
                body["f"].push_back(fileEntry(files[at]));
            } else {
                body["a"].push_back(autopilotEntry(autopilot_logs[at - files.size()]));
            }
        }
        m_send_json(target, body, messages::TYPE_LOG_LIST, false);
    }
}

void CLogReplies::downloadStarted(const std::string& target, uint32_t number,
                                  const std::string& name, uint64_t size, uint64_t offset) {
    const Json body = {{"d", number}, {"n", name}, {"e", kEventStart}, {"s", size}, {"o", offset}};
    m_send_json(target, body, messages::TYPE_LOG_DOWNLOAD_STATUS, false);
}

void CLogReplies::downloadEnded(const std::string& target, uint32_t number, const std::string& name,
                                uint64_t size, const std::string& sha256) {
    const Json body = {{"d", number}, {"n", name}, {"e", kEventEnd}, {"s", size}, {"h", sha256}};
    m_send_json(target, body, messages::TYPE_LOG_DOWNLOAD_STATUS, false);
}

void CLogReplies::writeChunkHeader(uint8_t* payload, uint32_t number, uint64_t offset) {
    // Both numbers go lowest byte first whatever the processor's own order: number 0x01020304
    // becomes 04 03 02 01, and the offset fills bytes 4 to 11.
    for (std::size_t i = 0; i < 4; ++i) {
        payload[i] = static_cast<uint8_t>(number >> (8 * i));
    }
    for (std::size_t i = 0; i < 8; ++i) {
        payload[4 + i] = static_cast<uint8_t>(offset >> (8 * i));
    }
}

void CLogReplies::chunk(const std::string& target, const uint8_t* payload, std::size_t length) {
    // The length counts the header too and is narrowed to int for the callback, so it must fit in
    // one.
    m_send_binary(target, reinterpret_cast<const char*>(payload), static_cast<int>(length),
                  messages::TYPE_LOG_CHUNK, false, Json());
}

void CLogReplies::fetchProgress(const std::string& target, const FETCH_PROGRESS& progress) {
    Json body = {{"i", progress.id},   {"b", progress.on_board}, {"s", progress.size},
                 {"r", progress.rate}, {"e", progress.state},    {"q", progress.queued}};
    if (!progress.name.empty()) {
        body["n"] = progress.name;
    }
    m_send_json(target, body, messages::TYPE_LOG_FETCH_PROGRESS, false);
}

void CLogReplies::refused(const std::string& target, LOG_REFUSAL reason, int severity,
                          const std::string& text, int64_t number) {
    Json body = {
        {"EN", static_cast<int>(reason)}, {"IT", kNoticeInfoType}, {"NT", severity}, {"DS", text}};
    // Download numbers start at 0, so the default of -1 marks a notice that concerns no download.
    if (number >= 0) {
        body["d"] = number;
    }
    m_send_json(target, body, messages::TYPE_ERROR_MESSAGE, false);
    std::cout << COLOR_BOLD_BLUE << "Logs: " << COLOR_RESET << COLOR_YELLOW << text << COLOR_RESET
              << std::endl;
    LOG_WARNING << "Logs: " << text << " (to " << target << ")";
}

}  // namespace kovra::fcb
