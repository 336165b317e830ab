/*
 * Keeps what is sent through a JSON and a binary callback in one list, in the order of the calls
 * and under a lock, until take() hands the list over and leaves it empty.
 */
#pragma once

// What the logs' code sends towards the stations, recorded through its two senders.

#include "helpers.h"
#include "kovra_module.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace log_test {

struct SENT {
    std::string target;
    int type = 0;
    Json body;
    // A binary message's payload.
    std::string payload;
};

class Outbox {
public:
    kovra::SENDJMSG_CALLBACK json() {
        // Holds a bare this, so the outbox must outlive the sender.
        return [this](const std::string& target, const Json& body, int type, bool) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sent.push_back({target, type, body, ""});
        };
    }
    kovra::SENDBMSG_CALLBACK binary() {
        return [this](const std::string& target, const char* payload, int length, int type, bool,
                      const Json& body) {
            std::lock_guard<std::mutex> guard(m_lock);
            // Copies the payload, as the caller's buffer may be gone by take().
            m_sent.push_back({target, type, body, std::string(payload, payload + length)});
        };
    }
    // Everything sent since the last take, in order.
    std::vector<SENT> take() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<SENT> sent;
        sent.swap(m_sent);
        return sent;
    }

private:
    std::mutex m_lock;
    std::vector<SENT> m_sent;
};

// The first byte is the lowest: 01 02 gives 513. The length is at most 8.
inline uint64_t littleEndian(const std::string& bytes, std::size_t at, std::size_t length) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Without the cast to uint8_t a negative char would set the higher bits too.
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    }
    return value;
}

}  // namespace log_test
