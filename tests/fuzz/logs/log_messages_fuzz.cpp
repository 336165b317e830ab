// The logs' messages, a script of lines: a line that begins with "{" is a station's message
// (a communicator datagram) for the command parser, which hands the logs' requests to the
// transfers; the others play the autopilot's side of a fetch and the clock:
//   t N            N ticks of 10 ms          w N     N seconds pass
//   e ID COUNT SIZE TIME   a LOG_ENTRY       p ID OFS COUNT   a LOG_DATA
//   l | x | f ID...        a station reads the autopilot's list, stops the fetch, fetches
//   a 0|1          the vehicle disarmed or armed
// Whatever the script, every chunk is the listed file's own bytes at its offset, every end
// gives that file's size and SHA-256, and every reply goes to a party that spoke.

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fcb_main.h"
#include "fcb_velaron_message_parser.h"
#include "flight_log/autopilot_log_fetch.h"
#include "flight_log/flight_log_folder.h"
#include "flight_log/log_replies.h"
#include "flight_log/log_transfers.h"
#include "messages.h"
#include "module_messages.h"

namespace {

using kovra::fcb::CAutopilotLogFetch;
using kovra::fcb::CCallBack_AutopilotLogs;
using kovra::fcb::CFlightLogFolder;
using kovra::fcb::CLogReplies;
using kovra::fcb::CLogTransfers;

constexpr int64_t kTick = 10000;
constexpr int kMaxTicks = 3000;
// The parties that spoke in this input, and the fetch's own.
std::set<std::string> g_parties;

std::string g_folder;
std::map<std::string, std::string> g_files;
// Each party's transfers by number: the file named in their start.
std::map<std::pair<std::string, uint64_t>, std::string> g_started;

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    char text[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

[[noreturn]] void broken(const std::string& what) {
    std::cerr << "log_messages_fuzz: " << what << std::endl;
    std::abort();
}

void checkJson(const std::string& target, const Json& body, int type) {
    if (g_parties.count(target) == 0) {
        broken("a reply to " + target);
    }
    if (type != kovra::messages::TYPE_LOG_DOWNLOAD_STATUS) {
        return;
    }
    const std::string name = body["n"].get<std::string>();
    const auto file = g_files.find(name);
    if (file == g_files.end()) {
        broken("a download of " + name);
    }
    const uint64_t size = body["s"].get<uint64_t>();
    if (size > file->second.size()) {
        broken("a size beyond " + name);
    }
    if (body["e"] == "start") {
        g_started[{target, body["d"].get<uint64_t>()}] = name;
    } else if (body["h"] != sha256Hex(file->second.substr(0, size))) {
        broken("a wrong digest of " + name);
    }
}

void checkChunk(const std::string& target, const char* payload, int length) {
    if (g_parties.count(target) == 0 || length < 12 || length > 12 + 16384) {
        broken("a chunk of " + std::to_string(length) + " bytes to " + target);
    }
    uint64_t number = 0;
    uint64_t offset = 0;
    std::memcpy(&number, payload, 4);
    std::memcpy(&offset, payload + 4, 8);
    const auto started = g_started.find({target, number});
    if (started == g_started.end()) {
        broken("a chunk of a transfer never started");
    }
    const std::string& file = g_files[started->second];
    const std::string data(payload + 12, payload + length);
    if (offset > file.size() || file.compare(offset, data.size(), data) != 0) {
        broken("a chunk that is not " + started->second + " at " + std::to_string(offset));
    }
}

// An autopilot whose answers the script plays; it never answers by itself.
class ScriptedAutopilot : public CCallBack_AutopilotLogs {
public:
    bool armed = false;
    bool isConnected() const override { return true; }
    bool isArmed() const override { return armed; }
    bool isFromAutopilot(const mavlink_message_t& message) const override {
        return message.sysid == 1;
    }
};

void write(const std::string& name, const std::string& bytes) {
    const int fd = ::open((g_folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (fd >= 0) {
        if (::write(fd, bytes.data(), bytes.size()) < 0) {
            broken("cannot write " + name);
        }
        ::close(fd);
    }
}

// What a fetch of an earlier input left is taken away, so that every input starts alike.
void tidyFolder() {
    for (const auto& entry : std::filesystem::directory_iterator(g_folder)) {
        const std::string name = entry.path().filename().string();
        if (g_files.count(name) == 0 && name != "notes.txt" && name != "link.tlog") {
            std::filesystem::remove(entry.path());
        }
    }
}

uint64_t number(std::istringstream& words, uint64_t limit) {
    uint64_t value = 0;
    words >> value;
    return value > limit ? limit : value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cout.setstate(std::ios::badbit);
    char pattern[] = "/tmp/zk_fuzz_logs_XXXXXX";
    g_folder = mkdtemp(pattern);
    std::atexit([] { std::filesystem::remove_all(g_folder); });
    for (const auto& [name, size] :
         {std::pair<const char*, std::size_t>{"2027-01-01_10-00-00_ground.tlog", 3000},
          {"2027-01-01_10-01-00_armed.tlog", 40000},
          {"2027-01-01_11-00-00_autopilot-1.bin", 900}}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(i * 131 + size);
        }
        g_files[name] = bytes;
        write(name, bytes);
    }
    write("notes.txt", "not a log");
    ::symlink("/etc/passwd", (g_folder + "/link.tlog").c_str());
    kovra::fcb::CFCBMain::getInstance()->setPartyID("U1", "G1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    static kovra::fcb::CFCBVelaronMessageParser parser;
    tidyFolder();
    g_started.clear();
    g_parties = {"G1", "G2"};
    auto folder = std::make_shared<CFlightLogFolder>(g_folder, 1 << 20, nullptr);
    std::string error;
    folder->prepare(error);
    CLogTransfers& transfers = CLogTransfers::getInstance();
    const auto send_json = [](const std::string& target, const Json& body, int type, bool) {
        checkJson(target, body, type);
    };
    const auto send_binary = [](const std::string& target, const char* payload, int length, int,
                                bool, const Json&) { checkChunk(target, payload, length); };
    transfers.configure(folder, 0, send_json, send_binary);
    ScriptedAutopilot autopilot;
    CLogReplies replies(send_json, send_binary);
    CAutopilotLogFetch fetch(autopilot, replies, [](const std::string&) {});
    fetch.setFolder(folder, 0);

    int64_t now = 1000000000;
    int ticks = 0;
    const std::string script(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line) && ticks < kMaxTicks;) {
        if (!line.empty() && line[0] == '{') {
            const Json message = kovra::messages::parseDatagram(line.data(), line.size());
            if (message.is_object() && message.contains("sd") && message["sd"].is_string()) {
                g_parties.insert(message["sd"].get<std::string>());
            }
            if (!message.is_discarded()) {
                parser.parseMessage(message, line.data(), static_cast<int>(line.size()));
            }
            continue;
        }
        std::istringstream words(line);
        std::string op;
        words >> op;
        if (op == "t" || op == "w") {
            const uint64_t count = op == "t" ? number(words, 500) : number(words, 60) * 100;
            for (uint64_t i = 0; i < count && ticks < kMaxTicks; ++i, ++ticks) {
                now += kTick;
                transfers.tick(now);
                fetch.tick(now);
            }
            // A long wait ticks only at its end.
            if (op == "w") {
                now += static_cast<int64_t>(count) * kTick;
            }
        } else if (op == "e") {
            mavlink_log_entry_t entry{};
            entry.id = static_cast<uint16_t>(number(words, 65535));
            entry.num_logs = static_cast<uint16_t>(number(words, 65535));
            entry.size = static_cast<uint32_t>(number(words, 1 << 20));
            entry.time_utc = static_cast<uint32_t>(number(words, 0xffffffff));
            mavlink_message_t message;
            mavlink_msg_log_entry_encode(1, 1, &message, &entry);
            fetch.fromAutopilot(message, now);
        } else if (op == "p") {
            mavlink_log_data_t piece{};
            piece.id = static_cast<uint16_t>(number(words, 65535));
            piece.ofs = static_cast<uint32_t>(number(words, 0xffffffff));
            piece.count = static_cast<uint8_t>(number(words, 255));
            for (uint8_t& byte : piece.data) {
                byte = static_cast<uint8_t>(piece.ofs + (&byte - piece.data));
            }
            mavlink_message_t message;
            mavlink_msg_log_data_encode(1, 1, &message, &piece);
            fetch.fromAutopilot(message, now);
        } else if (op == "l") {
            fetch.requestList("G1", now);
        } else if (op == "x") {
            fetch.requestStop(now);
        } else if (op == "f") {
            std::vector<uint16_t> ids;
            for (uint64_t id = 0; ids.size() < 8 && words >> id;) {
                ids.push_back(static_cast<uint16_t>(id));
            }
            fetch.requestFetch("G2", ids, now);
        } else if (op == "a") {
            autopilot.armed = number(words, 1) == 1;
        }
    }
    return 0;
}
