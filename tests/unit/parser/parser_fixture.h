#pragma once

// The command parser over the real controller, facade and MAVLink SDK: the SDK runs on a fake
// port that records every message sent to the autopilot and lets a test play the autopilot's
// messages into the vehicle model; the facade's senders record every report.

#include "fcb_facade.h"
#include "fcb_main.h"
#include "fcb_swarm_manager.h"
#include "fcb_velaron_message_parser.h"
#include "helpers.h"

#include <ardupilotmega/mavlink.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace parser_test {

// A report the facade sent through the module link.
struct REPORT {
    std::string target;
    Json body;
    int type;
};

// The controller with its receiver block channel reachable.
class TestMain : public kovra::fcb::CFCBMain {
public:
    void setBlockChannel(int16_t channel) { m_rc_block_channel = channel; }
};

// Collects what is written to std::cout while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() : m_previous(std::cout.rdbuf(m_text.rdbuf())) {}
    ~ConsoleCapture() { std::cout.rdbuf(m_previous); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_previous;
};

// A message as the autopilot (system 1, component 1) sends it.
template <typename Record>
mavlink_message_t fromAutopilot(const Record& record,
                                uint16_t (*encode)(uint8_t, uint8_t, uint8_t, mavlink_message_t*,
                                                   const Record*)) {
    mavlink_message_t message;
    encode(1, 1, MAVLINK_COMM_3, &message, &record);
    return message;
}

// Starts the SDK on the fake port once per process; the autopilot is system 1, component 1.
void startLink();
// Plays a message from the autopilot and waits until the vehicle model has taken it.
void deliver(const mavlink_message_t& message);
// Messages sent to the autopilot since the last clearSent(), in order.
std::vector<mavlink_message_t> sentMessages();
// The same, one readable line each ("COMMAND_LONG 400 1 0 0 0 0 0 0").
std::vector<std::string> sentLines();
void clearSent();
std::vector<REPORT> reports();
std::vector<int> remoteExecutes();
void clearReports();

// The message's text, a zero byte and the payload.
std::string binaryDatagram(const std::string& text, const std::string& payload);
// Wire bytes of a message as a ground station would send it.
std::string wire(const mavlink_message_t& message);
mavlink_message_t heartbeatFrame(uint8_t system_id = 255);
mavlink_message_t statusTextFrame();

// A datagram and the messages it makes the parser send to the autopilot.
struct SENT_CASE {
    const char* datagram;
    std::vector<std::string> sent;
};

class ParserTest : public testing::Test {
protected:
    static constexpr const char* kOwnParty = "U1";

    void SetUp() override;
    void TearDown() override;

    void parse(const std::string& data);
    void expectSent(const std::vector<SENT_CASE>& cases);
    void block();
    // The vehicle landed, or flying armed in an active state.
    void setFlying(bool flying);

    TestMain m_main;
    kovra::fcb::CSwarmManager m_swarm;
    kovra::fcb::CFCBVelaronMessageParser m_parser{m_main, *kovra::fcb::CFCBFacade::getInstance(),
                                                  m_swarm};
};

}  // namespace parser_test
