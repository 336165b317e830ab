#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "kovra_modules_manager.h"
#include "module_messages.h"

// Links that send nowhere but serialise what the real ones would, so that a message the
// cloud side could not print shows up here too.
class CFuzzLinks final : public kovra::CCallBack_ModulesManager {
public:
    ssize_t sendToModule(const char*, std::size_t length, const sockaddr_in&) override {
        return static_cast<ssize_t>(length);
    }
    void sendCMD(const std::string&, int, const Json& ms) override {
        kovra::messages::toDatagram(ms);
    }
    void sendBinaryCMD(const std::string&, int, const char* payload, std::size_t length,
                       const Json& ms) override {
        kovra::messages::toBinaryDatagram(ms, payload, length);
    }
    void sendSystemMessage(int, const Json& ms) override { kovra::messages::toDatagram(ms); }
    uint64_t now() override { return m_time += 700000; }

private:
    uint64_t m_time = 1700000000000000ULL;
};

inline sockaddr_in fuzzAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
