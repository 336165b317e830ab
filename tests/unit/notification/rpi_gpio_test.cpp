/*
 * Checks the Raspberry Pi GPIO driver by letting it map ordinary files in place of the register
 * devices and reading back the 32-bit words it stored. Some tests cover init: which device is
 * opened, which peripheral base a model class selects and what is printed on failure. Others cover
 * pinMode, write, read and toggle, mostly run once through the register window and once through
 * the physical-memory device. A file keeps whatever was stored in it, so a test that wants to see
 * the next store on its own has to zero the word first.
 */
#include "hal_linux/rpi_gpio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "register_file.h"
#include "util_rpi.h"

namespace {

using hal_linux::CRPI_GPIO;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr size_t kSelect1 = 1;
// These are word indices, not byte offsets: word 7 is at byte 0x1C, 10 at 0x28 and 13 at 0x34,
// each holding one bit per pin for pins 0 to 31.
constexpr size_t kSet0 = 7;
constexpr size_t kClear0 = 10;
constexpr size_t kLevel0 = 13;

constexpr const char* kNoWindow = "/nonexistent/gpiomem";

// A board without the GPIO register window: the physical-memory device is mapped.
CRPI_GPIO boardOfClass(int model_class, const std::string& device) {
    // The class is captured by value, since the driver asks for it in init, after this function
    // has returned.
    return CRPI_GPIO([model_class] { return model_class; }, kNoWindow, device);
}

std::string printableKind(const testing::TestParamInfo<CRegisterFile::Kind>& info) {
    return info.param == CRegisterFile::Kind::Window ? "Window" : "Memory";
}

// The pin operations, through the window and through the physical-memory device.
class RpiGpioTest : public testing::TestWithParam<CRegisterFile::Kind> {
protected:
    void SetUp() override {
        CaptureStdout();
        ASSERT_TRUE(m_gpio.init());
        GetCapturedStdout();
    }

    // Declared before m_gpio, whose initialiser uses the path. In the Window case both paths name
    // this file, and the window is the one mapped.
    CRegisterFile m_memory{GetParam()};
    CRPI_GPIO m_gpio{[] { return 2; },
                     GetParam() == CRegisterFile::Kind::Window ? m_memory.path() : kNoWindow,
                     m_memory.path()};
};

INSTANTIATE_TEST_SUITE_P(BothDevices, RpiGpioTest,
                         testing::Values(CRegisterFile::Kind::Window, CRegisterFile::Kind::Memory),
                         printableKind);

TEST(RpiGpioWindow, IsMappedAtOffsetZeroOnEveryBoardInsteadOfTheMemoryDevice) {
    for (const int model_class : {1, 2, 4}) {
        SCOPED_TRACE(model_class);
        CRegisterFile window(CRegisterFile::Kind::Window);
        CRegisterFile memory;
        CRPI_GPIO gpio([model_class] { return model_class; }, window.path(), memory.path());
        CaptureStdout();
        ASSERT_TRUE(gpio.init());
        EXPECT_EQ(GetCapturedStdout(), "get_memory_pointer 2\n");
        gpio.write(4, 1);
        EXPECT_EQ(window.word(kSet0), 0x10u);
        // The memory file stays zero at all three bases, so the bit for pin 4, 1 << 4 = 0x10, went
        // to the window alone.
        for (const off_t base : {off_t{0x20000000}, off_t{0x3F000000}, off_t{0xFE000000}}) {
            EXPECT_EQ(memory.word(kSet0, base), 0u);
        }
    }
}

// A window that is there but refuses the process is reported, never bypassed through the
// physical-memory device.
TEST(RpiGpioWindow, ThatCannotBeOpenedFailsWithoutFallingBack) {
    CRegisterFile memory;
    // A directory exists but cannot be opened for writing, which sets it apart from the absent
    // path that makes the driver use the other device.
    const std::string window = testing::TempDir();
    CRPI_GPIO gpio([] { return 2; }, window, memory.path());
    CaptureStdout();
    EXPECT_FALSE(gpio.init());
    EXPECT_EQ(GetCapturedStdout(), "\033[1;31mError: Failed to initialize memory device.\033[0m\n");
}

TEST(RpiGpioBase, MapsTheRegisterBlockOfTheModelClass) {
    const std::vector<std::pair<int, off_t>> rows = {
        {1, 0x20000000},
        {2, 0x3F000000},
        {4, 0xFE000000},
        // Classes without a base of their own share the newest one.
        {0, 0xFE000000},
        {3, 0xFE000000}};
    for (const auto& [model_class, base] : rows) {
        SCOPED_TRACE(model_class);
        CRegisterFile memory;
        CRPI_GPIO gpio = boardOfClass(model_class, memory.path());
        CaptureStdout();
        ASSERT_TRUE(gpio.init());
        EXPECT_EQ(GetCapturedStdout(), "get_memory_pointer 2\n");
        // Pin 4 high stores 1 << 4 = 0x10 in the set word; pin 6 low stores 1 << 6 = 0x40 in the
        // clear word, both under the expected base.
        gpio.write(4, 1);
        gpio.write(6, 0);
        EXPECT_EQ(memory.word(kSet0, base), 0x10u);
        EXPECT_EQ(memory.word(kClear0, base), 0x40u);
    }
}

// The board files as the system shows them, through the board identification.
TEST(RpiGpioBase, FollowsTheIdentifiedBoard) {
    struct Row {
        const char* cpuinfo;
        const char* model;
        off_t base;  // 0: not a Raspberry Pi
    };
    const std::vector<Row> rows = {
        {"Revision\t: 000e\nRevision\t: 14\n", "", 0},
        {"Hardware\t: BCM2835\nRevision\t: 13\n", "", 0x20000000},
        {"Revision\t: a22042\n", "", 0x3F000000},
        {"Revision\t: 902120\n", "", 0x3F000000},
        {"Revision\t: 9000c1\n", "", 0xFE000000},
        {"Revision\t: a02082\n", "Raspberry Pi 1 Model B", 0xFE000000},
        {"Revision\t: d03114\n", "", 0xFE000000},
        {"Revision\t: ffffff\n", "Raspberry Pi 4 Model B Rev 1.4", 0xFE000000},
        {"", "Raspberry Pi 3 Model B Plus Rev 1.3", 0x3F000000},
        {"", "Raspberry Pi 2 Model B Rev 1.1", 0x3F000000},
        {"", "Raspberry Pi Model B Rev 2", 0},
        {"", "Raspberry Pi Compute Module 3 Plus", 0xFE000000},
        {"", "Raspberry Pi Zero 2 W Rev 1.0", 0x3F000000},
        {"", "Raspberry Pi", 0},
        {"", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cpuinfo) + "|" + row.model);
        // Named per process: another run of these tests may share the folder.
        const std::string prefix = testing::TempDir() + std::to_string(getpid());
        const std::string cpuinfo = prefix + "_gpio_cpuinfo";
        const std::string model = prefix + "_gpio_model";
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the board is identified.
        std::ofstream(cpuinfo) << row.cpuinfo;
        std::ofstream(model) << row.model;
        CaptureStdout();
        helpers::CUtil_Rpi board(cpuinfo, model);
        CRegisterFile memory;
        CRPI_GPIO gpio([&board] { return board.get_rpi_model(); }, kNoWindow, memory.path());
        const bool initialized = gpio.init();
        const std::string out = GetCapturedStdout();
        ASSERT_EQ(initialized, row.base != 0) << out;
        if (initialized) {
            gpio.write(9, 1);
            EXPECT_EQ(memory.word(kSet0, row.base), 1u << 9);
        } else {
            EXPECT_NE(out.find("Error: Cannot initialize GPIO because it is not RPI-Board"),
                      std::string::npos);
        }
        std::remove(cpuinfo.c_str());
        std::remove(model.c_str());
    }
}

TEST(RpiGpioInit, ReportsEachFailure) {
    CRegisterFile memory;
    struct Row {
        int model_class;
        std::string device;
        const char* line;
    };
    // The rows follow the steps of init: identify the board, open the device, map it. /dev/null
    // can be opened but not mapped, which reaches the last step.
    for (const Row& row : std::vector<Row>{
             {-1, memory.path(), "Error: Cannot initialize GPIO because it is not RPI-Board"},
             {4, "/nonexistent/mem", "Error: Failed to initialize memory device."},
             {4, "/dev/null", "Error: Failed to get GPIO memory map."}}) {
        CRPI_GPIO gpio = boardOfClass(row.model_class, row.device);
        CaptureStdout();
        EXPECT_FALSE(gpio.init());
        EXPECT_EQ(GetCapturedStdout(), std::string("\033[1;31m") + row.line + "\033[0m\n");
    }
}

TEST(RpiGpioInit, FailedInitIsTriedAgain) {
    CRegisterFile memory;
    int model_class = -1;
    // Captured by reference, so that the second init sees the new class. It then maps base
    // 0x20000000, where pin 2 stores 1 << 2 = 4.
    CRPI_GPIO gpio([&model_class] { return model_class; }, kNoWindow, memory.path());
    CaptureStdout();
    EXPECT_FALSE(gpio.init());
    model_class = 1;
    EXPECT_TRUE(gpio.init());
    GetCapturedStdout();
    gpio.write(2, 1);
    EXPECT_EQ(memory.word(kSet0, 0x20000000), 4u);
}

TEST_P(RpiGpioTest, SecondInitNeitherOpensTheDeviceNorPrints) {
    // With the name gone, opening the file again would fail; the existing mapping is unaffected.
    ASSERT_EQ(unlink(m_memory.path().c_str()), 0);
    CaptureStdout();
    EXPECT_TRUE(m_gpio.init());
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_P(RpiGpioTest, PinModeChangesOnlyThePinsThreeBits) {
    // Ten pins of three bits fill bits 0 to 29, hence 0x3FFFFFFF. Pin 17 owns bits 21 to 23: mode
    // 1 leaves just bit 21 of them set, giving 0x3F3FFFFF, and mode 0 clears all three, giving
    // 0x3F1FFFFF.
    m_memory.setWord(kSelect1, 0x3FFFFFFF);
    m_gpio.pinMode(17, 1);
    EXPECT_EQ(m_memory.word(kSelect1), 0x3F3FFFFFu);
    m_gpio.pinMode(17, 0);
    EXPECT_EQ(m_memory.word(kSelect1), 0x3F1FFFFFu);

    m_memory.setWord(kSelect1, 0);
    // Mode 255 counts as output: it stores 1, not 7, in bits 27 to 29 of pin 19.
    m_gpio.pinMode(19, 255);
    m_gpio.pinMode(10, 1);
    EXPECT_EQ(m_memory.word(kSelect1), (1u << 27) | 1u);
    m_gpio.pinMode(31, 1);
    EXPECT_EQ(m_memory.word(3), 1u << 3);
}

TEST_P(RpiGpioTest, WriteStoresOneBitIntoSetOrClear) {
    m_gpio.write(4, 1);
    EXPECT_EQ(m_memory.word(kSet0), 0x10u);
    EXPECT_EQ(m_memory.word(kClear0), 0u);
    m_gpio.write(4, 0);
    EXPECT_EQ(m_memory.word(kClear0), 0x10u);
    // The value 7 also means high. The word ends as 0x80000000 without the earlier 0x10 of pin 4,
    // so write stores its bit plainly and does not merge it with the old word.
    m_gpio.write(31, 7);
    EXPECT_EQ(m_memory.word(kSet0), 0x80000000u);
}

TEST_P(RpiGpioTest, ReadsTheLevelWord) {
    m_memory.setWord(kLevel0, (1u << 3) | (1u << 31));
    EXPECT_EQ(m_gpio.read(3), 1);
    EXPECT_EQ(m_gpio.read(31), 1);
    EXPECT_EQ(m_gpio.read(4), 0);
    m_memory.setWord(kLevel0, 0xFFFFFFFF);
    // Pin 40 reads 0 although every level bit is set; it does not wrap round to bit 40 - 32 = 8.
    EXPECT_EQ(m_gpio.read(40), 0);
}

// Records writes, to show that toggle drives the pin through the virtual write.
class CRecordingGPIO : public CRPI_GPIO {
public:
    using CRPI_GPIO::CRPI_GPIO;
    void write(uint8_t pin, uint8_t value) override {
        writes.emplace_back(pin, value);
        CRPI_GPIO::write(pin, value);
    }
    std::vector<std::pair<int, int>> writes;
};

TEST(RpiGpioToggle, FollowsTheToggleMaskNotThePin) {
    CRegisterFile memory;
    CRecordingGPIO gpio([] { return 2; }, kNoWindow, memory.path());
    CaptureStdout();
    ASSERT_TRUE(gpio.init());
    GetCapturedStdout();

    // write leaves the toggle mask alone: pin 5 is now high, yet the first toggle returns 1 and
    // drives it high again, because the mask still held 0.
    gpio.write(5, 1);
    memory.setWord(kSet0, 0);
    std::vector<int> levels;
    std::vector<std::pair<uint32_t, uint32_t>> stores;
    for (int i = 0; i < 3; ++i) {
        levels.push_back(gpio.toggle(5));
        stores.emplace_back(memory.word(kSet0), memory.word(kClear0));
        memory.setWord(kSet0, 0);
        memory.setWord(kClear0, 0);
    }
    EXPECT_EQ(levels, (std::vector<int>{1, 0, 1}));
    const uint32_t bit = 1u << 5;
    EXPECT_EQ(stores, (std::vector<std::pair<uint32_t, uint32_t>>{{bit, 0}, {0, bit}, {bit, 0}}));
    EXPECT_EQ(gpio.writes, (std::vector<std::pair<int, int>>{{5, 1}, {5, 1}, {5, 0}, {5, 1}}));

    // Pins are tracked one by one.
    EXPECT_EQ(gpio.toggle(6), 1);
    // Three toggles left pin 5 at 1, so the fourth gives 0, whatever pin 6 did between.
    EXPECT_EQ(gpio.toggle(5), 0);
}

TEST_P(RpiGpioTest, PinsAboveTheFirstBankChangeNothing) {
    // Words 0 to 44 also take in the select, set and clear words of the higher pins, so a store
    // made for pin 32 or 40 would show.
    for (size_t word = 0; word < 45; ++word) {
        m_memory.setWord(word, 0);
    }
    EXPECT_EQ(m_gpio.toggle(40), 255);
    m_gpio.write(40, 1);
    m_gpio.write(32, 0);
    m_gpio.pinMode(40, 1);
    for (size_t word = 0; word < 45; ++word) {
        EXPECT_EQ(m_memory.word(word), 0u) << word;
    }
    EXPECT_EQ(m_gpio.toggle(40), 255);
}

}  // namespace
