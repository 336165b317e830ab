#pragma once

// What the controller and the facade send: the module link's four senders replaced by
// recorders, and the autopilot's port replaced by one that records every write.

#include "fcb_facade.h"
#include "fcb_main.h"
#include "generic_port.h"
#include "helpers.h"

#include <ardupilotmega/mavlink.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fcbmain_test {

struct SENT_JSON {
    std::string target;
    Json body;
    int type = 0;
    bool internal = false;
};

struct SENT_BINARY {
    std::string target;
    std::string payload;
    int type = 0;
    bool internal = false;
};

// Every message the facade handed to the module link, and every request to the communicator.
class Recorder {
public:
    static Recorder& get();
    void install();
    void clear();
    std::vector<SENT_JSON> json(int type) const;
    std::vector<SENT_BINARY> binary() const;
    std::vector<int> remoteExecutes() const;
    // Descriptions ("DS") of the 1008 notices, in order.
    std::vector<std::string> notices() const;

private:
    mutable std::mutex m_lock;
    std::vector<SENT_JSON> m_json;
    std::vector<SENT_BINARY> m_binary;
    std::vector<int> m_remote_executes;
};

// The autopilot side: nothing arrives, every write is kept.
class RecordingPort : public mavlinksdk::comm::GenericPort {
public:
    static RecordingPort& get();
    int read_message(mavlink_message_t& message) override;
    int write_message(const mavlink_message_t& message) override;
    bool is_running() override { return true; }
    // It reads nothing: the tests hand frames and the end of each read to the controller
    // themselves, on their own thread, which the reading thread must then leave alone.
    bool drained() const override { return false; }
    void start() override {}
    void stop() override {}
    std::vector<mavlink_message_t> written() const;
    void clear();

private:
    mutable std::mutex m_lock;
    std::vector<mavlink_message_t> m_written;
};

// The controller with the state that the configuration would otherwise set.
class TestFCBMain : public kovra::fcb::CFCBMain {
public:
    void setBlockChannel(int16_t channel) { m_rc_block_channel = channel; }
    void setConfiguration(const Json& configuration) { m_configuration = configuration; }
    // As if the last stick message came `usec` earlier (later when negative).
    void ageSticks(int64_t usec) { m_last_rc_input = m_last_rc_input - usec; }
    // As if the cloud link had been lost `usec` earlier.
    void ageCloudLoss(int64_t usec) { m_cloud_link_lost_since = m_cloud_link_lost_since - usec; }
    // As if the ground station's last datagram came `usec` earlier (later when negative).
    void ageGroundStation(int64_t usec) {
        m_udp_proxy_last_received = m_udp_proxy_last_received - usec;
    }
};

// Frames of a 6502 payload, decoded with a fresh parser.
std::vector<mavlink_message_t> decodeFrames(const std::string& payload);
std::vector<uint32_t> frameIds(const std::string& payload);
// Custom modes (param2) of the DO_SET_MODE commands written to the autopilot, in order.
std::vector<float> setModeCommands(const RecordingPort& port);
// A message as the autopilot would send it, fed to the vehicle model.
void feedVehicle(const mavlink_message_t& message);

// Installs the recorders once and empties them, and the vehicle's high-latency mode, per test.
class FCBMainTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    kovra::fcb::CFCBMain* m_main = kovra::fcb::CFCBMain::getInstance();
    kovra::fcb::CFCBFacade* m_facade = kovra::fcb::CFCBFacade::getInstance();
    Recorder& m_recorder = Recorder::get();
    RecordingPort& m_port = RecordingPort::get();
};

}  // namespace fcbmain_test
