/*
 * Runs SerialPort against pseudo terminals, paths that do not exist and /dev/null, so no hardware
 * is needed. A test plays the remote end by writing MAVLink frames to the master side and calls
 * read_message itself, because the port's retries, searching and reopening are driven by those
 * calls. The port reports its progress on stdout, which the tests capture around start, reads and
 * stop, often to assert on the wording. GoogleTest allows one capture per stream at a time, so
 * each has to be taken back before the next begins.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/test_folder.h"
#include "sdk_test_support.h"
#include "udp_peer.h"

namespace {

using mavlinksdk::comm::SerialPort;
using sdk_test::wire;

// A pseudo terminal; the test talks on the master side, the port opens the slave's name.
class Pty {
public:
    Pty() {
        char name[256] = {};
        openpty(&m_master, &m_slave, name, nullptr, nullptr);
        m_name = name;
    }
    ~Pty() { close_all(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& name() const { return m_name; }
    // The ASSERT leaves only this helper, not the calling test: a short write is recorded as a
    // failure and the test goes on.
    void write_bytes(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Blocks until `count` bytes have come, so ask for no more than the port has written. A failed
    // read ends the loop early and gives a shorter result.
    std::vector<uint8_t> read_bytes(size_t count) const {
        std::vector<uint8_t> bytes;
        uint8_t byte;
        while (bytes.size() < count && read(m_master, &byte, 1) == 1) {
            bytes.push_back(byte);
        }
        return bytes;
    }
    // Can be called more than once: the descriptors become -1, so the destructor does nothing
    // after a test has already closed the terminal to simulate an unplugged device.
    void close_all() {
        if (m_master >= 0) {
            close(m_master);
            close(m_slave);
        }
        m_master = m_slave = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_name;
};

// The custom mode serves as a tag: tests give each frame a number and compare it on arrival to
// tell which one came out.
mavlink_message_t heartbeat_message(uint32_t custom_mode) {
    return sdk_test::make(sdk_test::heartbeat(MAV_AUTOPILOT_ARDUPILOTMEGA, custom_mode, false, 3),
                          mavlink_msg_heartbeat_encode_chan);
}

// The limit counts calls, not time, as a single read_message may return without a complete frame.
// On false, `message` holds nothing a test should rely on.
bool read_one(SerialPort& port, mavlink_message_t& message, int attempts = 200) {
    for (int i = 0; i < attempts; ++i) {
        if (port.read_message(message) == 1) {
            return true;
        }
    }
    return false;
}

TEST(SerialPortTest, ReadsAndWritesFramesOnATerminal) {
    Pty pty;
    SerialPort port(pty.name().c_str(), 115200, false);
    testing::internal::CaptureStdout();
    port.start();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(port.is_running()) << printed;
    EXPECT_NE(printed.find("with 115200 baud, 8 data bits, no parity, 1 stop bit (8N1)."),
              std::string::npos);

    pty.write_bytes(wire(heartbeat_message(7)));
    mavlink_message_t message;
    ASSERT_TRUE(read_one(port, message));
    EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&message), 7u);

    const mavlink_message_t reply = heartbeat_message(9);
    const auto expected = wire(reply);
    // A successful write returns the length of the whole frame in bytes, which the master side
    // must then receive unchanged.
    EXPECT_EQ(port.write_message(reply), static_cast<int>(expected.size()));
    EXPECT_EQ(pty.read_bytes(expected.size()), expected);
    testing::internal::CaptureStdout();
    port.stop();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(port.is_running());
}

// Many frames arrive in one read; each comes out, in order, the last one too.
TEST(SerialPortTest, FramesReadTogetherComeOutOneByOne) {
    Pty pty;
    SerialPort port(pty.name().c_str(), 921600, false);
    testing::internal::CaptureStdout();
    port.start();
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> burst;
    constexpr uint32_t FRAMES = 120;
    for (uint32_t i = 0; i < FRAMES; ++i) {
        const auto frame = wire(heartbeat_message(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // Nothing is written after this burst, so frames still waiting in the port's buffer must be
    // handed out without new bytes arriving. A port that parsed only on fresh input would leave
    // the last ones stuck.
    pty.write_bytes(burst);
    for (uint32_t i = 0; i < FRAMES; ++i) {
        mavlink_message_t message;
        ASSERT_TRUE(read_one(port, message)) << i;
        EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&message), i);
    }
    testing::internal::CaptureStdout();
    port.stop();
    testing::internal::GetCapturedStdout();
}

TEST(SerialPortTest, SearchModeCyclesThroughTenNames) {
    const TestFolder folder;
    const std::string prefix = folder.path("ttyNONE");
    SerialPort port(prefix.c_str(), 57600, true);
    testing::internal::CaptureStdout();
    port.start();
    mavlink_message_t message;
    // start makes the first attempt and each read one more: 1 + 11 = 12 names, digits 0 to 9 and
    // then 0 and 1 again, which shows the wrap.
    for (int attempt = 0; attempt < 11; ++attempt) {
        port.read_message(message);
    }
    const std::string printed = testing::internal::GetCapturedStdout();

    std::vector<std::string> tried;
    const std::string marker = " Try to open serial port: ";
    for (size_t at = printed.find(marker); at != std::string::npos;
         at = printed.find(marker, at + 1)) {
        const size_t name_start = printed.find(prefix, at);
        // Only the one character after the prefix is kept, which is the digit the search appended.
        tried.push_back(printed.substr(name_start + prefix.size(), 1));
    }
    const std::vector<std::string> expected = {"0", "1", "2", "3", "4", "5",
                                               "6", "7", "8", "9", "0", "1"};
    EXPECT_EQ(tried, expected);
    testing::internal::CaptureStdout();
    port.stop();
    testing::internal::GetCapturedStdout();
}

TEST(SerialPortTest, MissingDeviceIsRetriedWithoutSpinning) {
    const TestFolder folder;
    const std::string device = folder.path("ttyGONE");
    SerialPort port(device.c_str(), 57600, false);
    testing::internal::CaptureStdout();
    port.start();
    mavlink_message_t message;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        port.read_message(message);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    size_t attempts = 0;
    for (size_t at = printed.find("Try to open"); at != std::string::npos;
         at = printed.find("Try to open", at + 1)) {
        ++attempts;
    }
    // start accounts for one attempt, so a second proves that reads retry. The upper bound fails
    // if the loop of reads reopens without pausing, since that would log far more than 10 attempts
    // in 500 ms.
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 10u);
}

TEST(SerialPortTest, SearchModeFindsTheDeviceThatExists) {
    Pty pty;
    const TestFolder folder;
    std::filesystem::create_symlink(pty.name(), folder.path("ttyAP3"));
    const std::string prefix = folder.path("ttyAP");
    SerialPort port(prefix.c_str(), 57600, true);
    testing::internal::CaptureStdout();
    port.start();
    mavlink_message_t message;
    // start tries ttyAP0, then the three reads try 1, 2 and 3, so the link is reached on the last
    // permitted pass.
    for (int attempt = 0; attempt < 3 && !port.is_running(); ++attempt) {
        port.read_message(message);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(port.is_running());
    pty.write_bytes(wire(heartbeat_message(3)));
    ASSERT_TRUE(read_one(port, message));
    EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&message), 3u);
    testing::internal::CaptureStdout();
    port.stop();
    testing::internal::GetCapturedStdout();
}

TEST(SerialPortTest, DeviceThatDisappearsAndComesBackIsReopened) {
    const TestFolder folder;
    const std::string device = folder.path("ttyFCB");
    auto first = std::make_unique<Pty>();
    std::filesystem::create_symlink(first->name(), device);
    SerialPort port(device.c_str(), 57600, false);
    testing::internal::CaptureStdout();
    port.start();
    ASSERT_TRUE(port.is_running());

    // The device goes away; a new one appears under the same name.
    first->close_all();
    // Removes the link, not the terminal it points to. It must go first, because create_symlink
    // throws if the name is still taken.
    std::filesystem::remove(device);
    Pty second;
    std::filesystem::create_symlink(second.name(), device);
    // Opening the line flushes what was sent before, so keep sending until the port is back.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) {
            second.write_bytes(wire(heartbeat_message(11)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    mavlink_message_t message;
    // Needs many more attempts than the default 200, since the reads must also cover noticing the
    // loss and reopening. Every frame carries 11, so it does not matter which one gets through
    // first.
    const bool received = read_one(port, message, 2000);
    sending = false;
    // Joined before the assertion below: an early return with the thread still joinable would
    // terminate the process, and the thread uses `second` by reference.
    sender.join();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(received);
    EXPECT_EQ(mavlink_msg_heartbeat_get_custom_mode(&message), 11u);
    testing::internal::CaptureStdout();
    port.stop();
    testing::internal::GetCapturedStdout();
}

// The first case is a real terminal with a baud rate the port rejects; the second opens but is no
// terminal. Either way start must return with the port not running, the specific reason on stderr
// and the general message on stdout, and stop must still be callable.
TEST(SerialPortTest, RefusedConfigurations) {
    struct Case {
        std::string device;
        int baud;
        std::string error;
    };
    Pty pty;
    const std::vector<Case> cases = {
        {pty.name(), 230400, "ERROR: Desired baud rate 230400 could not be set, aborting.\n"},
        {"/dev/null", 57600, "is NOT a serial port"},
    };
    for (const Case& c : cases) {
        SerialPort port(c.device.c_str(), c.baud, false);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        port.start();
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.device << ": " << errors;
        EXPECT_NE(printed.find("could not configure port."), std::string::npos) << printed;
        EXPECT_FALSE(port.is_running()) << c.device;
        testing::internal::CaptureStdout();
        port.stop();
        testing::internal::GetCapturedStdout();
    }
}

TEST(SerialPortTest, NoReadsOrReopensAfterStop) {
    Pty pty;
    SerialPort port(pty.name().c_str(), 57600, false);
    testing::internal::CaptureStdout();
    port.start();
    port.stop();
    mavlink_message_t message;
    EXPECT_EQ(port.read_message(message), 0);
    // Taken after the read, so that an attempt to reopen made by read_message would show up in the
    // text.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(port.is_running());
    // The searches below begin at the closing line, which keeps the legitimate open made by start
    // out of the check.
    const std::size_t closing = printed.find("Closing Serial Port");
    EXPECT_EQ(printed.find("Try to open serial port", closing), std::string::npos);
    // A normal stop is no error.
    EXPECT_EQ(printed.find("ERROR", closing), std::string::npos) << printed;
    EXPECT_EQ(port.write_message(heartbeat_message(1)), -1);
}

}  // namespace
