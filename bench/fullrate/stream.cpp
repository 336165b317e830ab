#include "stream.h"

#include "capture_frames.h"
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
    uint8_t answers = 0;
    zk_bench::forEachCapturedFrame(log, [&](const uint8_t* frame, std::size_t length) {
        stream.add(std::vector<uint8_t>(frame, frame + length));
        if (stream.frames() % kAnswerEvery == 0) {
            stream.add(autopilotAnswer(answers++));
        }
    });
    return stream;
}

}  // namespace fullrate_bench
