#include "stream.h"

#include "framer.h"
#include "frames.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace fullrate_bench {

namespace {

// One answer of the autopilot's among this many frames, about ten a second; the station sends
// its commands at the same pace.
constexpr std::size_t kAnswerEvery = 288;

}  // namespace

bool STREAM::is(std::size_t i, const uint8_t* data, std::size_t length) const {
    return end[i] - begin[i] == length && std::memcmp(bytes.data() + begin[i], data, length) == 0;
}

void STREAM::add(const std::vector<uint8_t>& frame) {
    begin.push_back(bytes.size());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    end.push_back(bytes.size());
}

STREAM makeStream() {
    std::ifstream in(kCapture, std::ios::binary);
    const std::vector<uint8_t> log(std::istreambuf_iterator<char>(in), {});
    STREAM stream;
    mavlink_message_t message;
    mavlink_status_t status{};
    uint8_t answers = 0;
    std::size_t at = 0;
    while (at + 8 < log.size()) {
        at += 8;
        const uint8_t start = log[at];
        if (start != MAVLINK_STX && start != MAVLINK_STX_MAVLINK1) {
            break;
        }
        const std::size_t length = CFramer::frameLength(&log[at]);
        std::vector<uint8_t> raw;
        for (std::size_t i = at; i < at + length && i < log.size(); ++i) {
            raw.push_back(log[i]);
            if (mavlink_parse_char(MAVLINK_COMM_0, log[i], &message, &status) == 1 &&
                frameBytes(message) == raw) {
                stream.add(raw);
                if (stream.frames() % kAnswerEvery == 0) {
                    stream.add(autopilotAnswer(answers++));
                }
            }
        }
        at += length;
    }
    return stream;
}

}  // namespace fullrate_bench
