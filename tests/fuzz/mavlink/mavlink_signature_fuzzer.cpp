// Frames, signed or not, with the right key or another, replayed, late or flipped, and raw
// bytes, through the parser of a channel that checks signatures. A model of the rules, with
// its own SHA-256, predicts every verdict: a frame passes when its signature matches and its
// timestamp is newer than its stream's (a new stream: at most a minute behind the newest heard,
// while there is room for one), or when the accept-unsigned callback takes its message.

#include <ardupilotmega/mavlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "signed_stream.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Room for more records than the stream table holds; longer inputs only repeat what these cover.
constexpr size_t kMaxInput = 1024;

// 0: no callback, 1: RADIO_STATUS only, 2: everything.
int g_accept_mode = 0;

bool acceptUnsigned(const mavlink_status_t*, uint32_t msgid) {
    return g_accept_mode == 2 || msgid == MAVLINK_MSG_ID_RADIO_STATUS;
}

struct Stream {
    uint8_t link_id;
    uint8_t sysid;
    uint8_t compid;
    uint64_t timestamp;
};

class Model {
public:
    explicit Model(uint64_t timestamp) : m_timestamp(timestamp) {}

    bool signatureValid(const mavlink_message_t& message) {
        if ((message.incompat_flags & MAVLINK_IFLAG_SIGNED) == 0 ||
            !signatureMatches(kReceiverKey, message)) {
            return false;
        }
        const uint8_t link_id = message.signature[0];
        uint64_t timestamp = 0;
        for (int i = 6; i >= 1; --i) {
            timestamp = (timestamp << 8) | message.signature[i];
        }
        Stream* stream = nullptr;
        for (Stream& s : m_streams) {
            if (std::tie(s.link_id, s.sysid, s.compid) ==
                std::tie(link_id, message.sysid, message.compid)) {
                stream = &s;
            }
        }
        if (stream == nullptr) {
            if (m_streams.size() >= MAVLINK_MAX_SIGNING_STREAMS ||
                timestamp + 6000000 < m_timestamp) {
                return false;
            }
            m_streams.push_back({link_id, message.sysid, message.compid, 0});
            stream = &m_streams.back();
        } else if (timestamp <= stream->timestamp) {
            return false;
        }
        stream->timestamp = timestamp;
        m_timestamp = std::max(m_timestamp, timestamp);
        return true;
    }

private:
    uint64_t m_timestamp;
    std::vector<Stream> m_streams;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) {
        return 0;
    }
    g_accept_mode = data[0] & 3;
    const uint64_t start = static_cast<uint64_t>(data[0] >> 2) * 1000000;
    const std::vector<uint8_t> bytes = signedStream(data + 1, size - 1, start);

    mavlink_signing_t signing{};
    std::memcpy(signing.secret_key, kReceiverKey.data(), kReceiverKey.size());
    signing.timestamp = start;
    signing.accept_unsigned_callback = g_accept_mode == 0 ? nullptr : acceptUnsigned;
    mavlink_signing_streams_t streams{};
    mavlink_status_t status{};
    status.signing = &signing;
    status.signing_streams = &streams;
    mavlink_message_t buffer{};
    Model model(start);

    for (const uint8_t byte : bytes) {
        mavlink_message_t message;
        const uint8_t result = mavlink_frame_char_buffer(&buffer, &status, byte, &message, nullptr);
        if (result != MAVLINK_FRAMING_OK && result != MAVLINK_FRAMING_BAD_SIGNATURE) {
            continue;
        }
        const bool valid = model.signatureValid(message);
        const bool accepted =
            valid || (g_accept_mode != 0 && acceptUnsigned(&status, message.msgid));
        check((result == MAVLINK_FRAMING_OK) == accepted);
        // The timestamp only ever moves forward.
        check(signing.timestamp >= start);
    }
    return 0;
}
