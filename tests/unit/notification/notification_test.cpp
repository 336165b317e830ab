/*
 * Runs the LED and buzzer notifiers, and the configuration step that sets them up, against the
 * real GPIO driver mapped onto an ordinary file. The fixture builds a driver for a chosen board
 * class and then both notifiers on top of it; the tests set the link-state flags, call init,
 * update or uninit, and compare the recorded pin writes, register words, status numbers and
 * console text. The notifiers hold on to the driver, so they are destroyed before it whenever a
 * board is replaced. Only one stdout capture can be open at a time, so each is closed before the
 * next begins.
 */
#include "notification/notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hal_linux/rpi_gpio.h"
#include "notification/buzzer.h"
#include "notification/leds.h"
#include "register_file.h"
#include "status.h"

namespace {

using notification::CBuzzer;
using notification::CLEDs;
using notification::PORT_STATUS;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr size_t kSelect1 = 1;
constexpr size_t kSelect2 = 2;

// The real driver over a register file; every write (toggles included) is recorded.
class CRecordingGPIO : public hal_linux::CRPI_GPIO {
public:
    // The window path does not exist, so the driver goes on to map the given device file. The
    // class is captured by value because init asks for it after this constructor has returned.
    CRecordingGPIO(int model_class, const std::string& device)
        : CRPI_GPIO([model_class] { return model_class; }, "/nonexistent/gpiomem", device) {}
    void write(uint8_t pin, uint8_t value) override {
        writes.emplace_back(pin, value);
        CRPI_GPIO::write(pin, value);
    }
    std::vector<std::pair<int, int>> writes;
};

class NotificationTest : public testing::Test {
protected:
    // Swaps in a board of the given class with fresh, uninitialised notifiers. The old notifiers
    // go first because an active buzzer still writes through its driver when destroyed, and under
    // a capture because it prints. m_status and the register file carry over, so a loop must set
    // the flags again and compare writes rather than register words.
    void useBoard(int model_class) {
        CaptureStdout();
        m_buzzer.reset();
        m_leds.reset();
        GetCapturedStdout();
        m_gpio = std::make_unique<CRecordingGPIO>(model_class, m_memory.path());
        m_leds = std::make_unique<CLEDs>(*m_gpio, &m_status);
        m_buzzer = std::make_unique<CBuzzer>(*m_gpio);
    }
    void SetUp() override { useBoard(2); }
    // An active buzzer prints reset lines when destroyed, so it goes here under a capture instead
    // of with the fixture. A test may already have reset it, which leaves nothing to do.
    void TearDown() override {
        CaptureStdout();
        m_buzzer.reset();
        GetCapturedStdout();
    }

    // Drops the low writes made by init, so that later checks see just what update or uninit
    // drives.
    std::string initLeds(const std::vector<PORT_STATUS>& ports) {
        CaptureStdout();
        m_leds->init(ports);
        m_gpio->writes.clear();
        return GetCapturedStdout();
    }

    // One mark per tick for the status LED: 'H' driven high, 'L' low, '-' untouched.
    std::string ticks(int count) {
        std::string marks;
        for (int i = 0; i < count; ++i) {
            // Cleared per tick, so that a mark tells about this update alone; if one tick wrote
            // several times, the last write would decide.
            m_gpio->writes.clear();
            m_leds->update();
            char mark = '-';
            for (const auto& [pin, value] : m_gpio->writes) {
                EXPECT_EQ(pin, 17) << "only the status LED is driven";
                mark = value != 0 ? 'H' : 'L';
            }
            marks += mark;
        }
        return marks;
    }

    std::string initGPIO(const std::string& config) {
        CaptureStdout();
        m_result = notification::initGPIO(Json::parse(config), *m_leds, *m_buzzer);
        return GetCapturedStdout();
    }

    CRegisterFile m_memory;
    kovra::STATUS m_status;
    std::unique_ptr<CRecordingGPIO> m_gpio;
    std::unique_ptr<CLEDs> m_leds;
    std::unique_ptr<CBuzzer> m_buzzer;
    bool m_result = false;
};

const std::vector<PORT_STATUS> kTwoLeds = {{"status", 17, 0}, {"spare", 27, 0}};

TEST_F(NotificationTest, InitMakesEveryPinALowOutput) {
    CaptureStdout();
    EXPECT_TRUE(m_leds->init(kTwoLeds));
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("\033[32mInitalize LED at GPIO \033[0m\033[33m17\033[0m\n"));
    EXPECT_THAT(out, HasSubstr("Initalize LED at GPIO \033[0m\033[33m27\033[0m\n"));
    EXPECT_EQ(m_gpio->writes, (std::vector<std::pair<int, int>>{{17, 0}, {27, 0}}));
    // Pin 17 is in word 17 / 10 = 1 at bit 17 % 10 * 3 = 21, and pin 27 in word 2 at the same bit;
    // the value 1 there means output.
    EXPECT_EQ(m_memory.word(kSelect1), 1u << 21);
    EXPECT_EQ(m_memory.word(kSelect2), 1u << 21);
    EXPECT_EQ(m_leds->getStatus(), 0);
    ASSERT_EQ(m_leds->getPorts().size(), 2u);
    EXPECT_EQ(m_leds->getPorts()[1].name, "spare");
}

// Offline, the LED toggles on each update whether or not the module is connected. Online without
// the module it toggles on every third update, starting with the first: counters 0, 3, 6 and 9
// give H--L--H--L. With both up it is driven high on each update.
TEST_F(NotificationTest, StatusLedPatternPerLinkState) {
    struct Row {
        bool online;
        bool fcb;
        const char* marks;
    };
    for (const Row& row : std::vector<Row>{{false, false, "HLHLHLHLHL"},
                                           {false, true, "HLHLHL"},
                                           {true, false, "H--L--H--L"},
                                           {true, true, "HHHH"}}) {
        SCOPED_TRACE(row.marks);
        // New notifiers restart the counter and a new driver restarts the toggle mask, so each
        // pattern begins with H.
        useBoard(2);
        initLeds(kTwoLeds);
        m_status.m_online = row.online;
        m_status.m_fcb_module_connected = row.fcb;
        EXPECT_EQ(ticks(static_cast<int>(std::string(row.marks).size())), row.marks);
    }
}

TEST_F(NotificationTest, PatternFollowsStateChangesOnTheSameCounter) {
    initLeds(kTwoLeds);
    m_status.m_online = true;
    m_status.m_fcb_module_connected = true;
    EXPECT_EQ(ticks(4), "HHHH");
    EXPECT_EQ(m_leds->getPorts()[0].pin_state, notification::PIN_STATE_ON);
    // The module died: slow blink from the next counter multiple of 3; the toggle mask still
    // says low, so the first toggle drives the LED high again.
    m_status.m_fcb_module_connected = false;
    // The four updates above used counters 0 to 3, so these six run at 4 to 9: 6 drives high and 9
    // drives low.
    EXPECT_EQ(ticks(6), "--H--L");
    EXPECT_EQ(m_leds->getPorts()[0].pin_state, notification::PIN_STATE_BLINKING);
    m_status.m_online = false;
    // Counters 10 to 12 toggle each time, beginning high because the toggle at 9 left the mask
    // low.
    EXPECT_EQ(ticks(3), "HLH");
}

TEST_F(NotificationTest, ExitFlagFreezesTheLedAndUninitResetsEveryPin) {
    initLeds(kTwoLeds);
    EXPECT_EQ(ticks(1), "H");
    m_status.m_exit_requested = true;
    EXPECT_EQ(ticks(3), "---");

    CaptureStdout();
    m_leds->uninit();
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out,
                testing::MatchesRegex("virtual void notification::CLEDs::uninit\\(\\) line:[0-9]+  "
                                      "\033\\[34mDEBUG: LEDS Unint\033\\[0m\n"
                                      "\033\\[32mreset LED at GPIO 17\033\\[0m\n"
                                      "\033\\[32mreset LED at GPIO 27\033\\[0m\n"));
    EXPECT_EQ(m_gpio->writes, (std::vector<std::pair<int, int>>{{17, 0}, {27, 0}}));
    EXPECT_EQ(m_leds->getStatus(), -1);
    EXPECT_EQ(m_leds->getPorts()[0].pin_state, notification::PIN_STATE_OFF);

    // With the flag cleared again, the silence below comes from uninit having run: at status -1
    // neither update nor a second uninit touches a pin.
    m_status.m_exit_requested = false;
    m_gpio->writes.clear();
    CaptureStdout();
    m_leds->update();
    m_leds->uninit();
    EXPECT_THAT(GetCapturedStdout(), Not(HasSubstr("reset LED")));
    EXPECT_TRUE(m_gpio->writes.empty());
}

TEST_F(NotificationTest, NotifiersWithoutPinsOrGpioStayIdle) {
    struct Row {
        int model_class;
        std::vector<PORT_STATUS> ports;
        int status;
        std::vector<const char*> lines;
    };
    // An empty list gives status 1, disabled; a board the driver refuses gives status 2. init
    // returns false for both.
    const std::vector<Row> rows = {
        {2, {}, 1, {"\033[34mLEDs \033[0m\033[33mDisabled\033[0m\n"}},
        {-1,
         kTwoLeds,
         2,
         {"Error: Cannot initialize GPIO because it is not RPI-Board",
          "\n\033[1;31mError: Could not initialize LED GPIO pins.\033[0m\n"}},
    };
    for (const Row& row : rows) {
        useBoard(row.model_class);
        CaptureStdout();
        EXPECT_FALSE(m_leds->init(row.ports));
        const std::string out = GetCapturedStdout();
        for (const char* line : row.lines) {
            EXPECT_THAT(out, HasSubstr(line));
        }
        EXPECT_EQ(m_leds->getStatus(), row.status);
        CaptureStdout();
        m_leds->update();
        m_leds->uninit();
        // MatchesRegex compares the whole text, so the one debug line of uninit must be all there
        // is.
        EXPECT_THAT(GetCapturedStdout(),
                    testing::MatchesRegex("virtual void [^\n]*DEBUG: LEDS Unint[^\n]*\n"));
        EXPECT_TRUE(m_gpio->writes.empty());
        EXPECT_EQ(m_leds->getStatus(), row.status);
    }
}

TEST_F(NotificationTest, BuzzerPinsStayLowAndAreResetAtDestruction) {
    CaptureStdout();
    EXPECT_TRUE(m_buzzer->init({{"buzzer", 22, 0}, {"buzzer2", 23, 0}}));
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("Initalize Buzzer at GPIO \033[0m\033[33m22"));
    for (int i = 0; i < 5; ++i) {
        m_buzzer->update();
    }
    EXPECT_EQ(m_gpio->writes, (std::vector<std::pair<int, int>>{{22, 0}, {23, 0}}));

    m_gpio->writes.clear();
    CaptureStdout();
    m_buzzer.reset();
    EXPECT_EQ(GetCapturedStdout(),
              "\033[32mreset PORTS at GPIO 22\033[0m\n\033[32mreset PORTS at GPIO 23\033[0m\n");
    EXPECT_EQ(m_gpio->writes, (std::vector<std::pair<int, int>>{{22, 0}, {23, 0}}));
}

TEST_F(NotificationTest, BuzzerUninitOnlyWhenActive) {
    CaptureStdout();
    m_buzzer->init({{"buzzer", 22, 0}});
    m_buzzer->uninit();
    GetCapturedStdout();
    m_gpio->writes.clear();
    CaptureStdout();
    m_buzzer->uninit();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(m_gpio->writes.empty());
    EXPECT_EQ(m_buzzer->getStatus(), -1);

    useBoard(-1);
    CaptureStdout();
    EXPECT_FALSE(m_buzzer->init({{"buzzer", 22, 0}}));
    // A failed init leaves nothing to reset, so destroying this buzzer writes no pin.
    m_buzzer.reset();
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("Error: Could not initialize Buzzer GPIO pins."));
    EXPECT_TRUE(m_gpio->writes.empty());
}

constexpr const char* kLedDisabled =
    "\033[33mLEDs pins \"led_pins\" are not defined. Notification will be \033[0m"
    "\033[1;31mDISABLED\033[0m\n";
constexpr const char* kBuzzerDisabled =
    "\033[33mBuzzer pins \"buzzer_pins\" are not defined. Notification will be \033[0m"
    "\033[1;31mDISABLED\033[0m\n";

// The LED section comes first and gates the rest: when led_pins is absent or switched off, or the
// configuration is not an object, both notifiers stay at -1 even if buzzer pins are listed. An
// empty led_pins list passes that gate, so the LEDs end at 1 and the buzzer is still set up.
TEST_F(NotificationTest, InitGpioChoosesTheNotifiersFromTheConfiguration) {
    const char* buzzer = R"("buzzer_pins": [{"name": "buzzer", "gpio": 22}])";
    const char* led = R"("led_pins": [{"name": "status", "gpio": 17}])";
    struct Row {
        std::string config;
        int leds_status;
        int buzzer_status;
        std::vector<const char*> lines;
    };
    const std::vector<Row> rows = {
        {std::string("{") + buzzer + "}", -1, -1, {kLedDisabled}},
        {std::string("{\"led_pins_enabled\": false, ") + led + ", " + buzzer + "}",
         -1,
         -1,
         {kLedDisabled}},
        {"[1, 2]", -1, -1, {kLedDisabled}},
        {std::string("{\"led_pins\": [], ") + buzzer + "}",
         1,
         0,
         {"LEDs \033[0m\033[33mDisabled", "Initalize Buzzer at GPIO \033[0m\033[33m22"}},
        {std::string("{") + led + "}", 0, -1, {kBuzzerDisabled}},
        {std::string("{\"led_pins_enabled\": true, \"buzzer_pins_enabled\": false, ") + led + ", " +
             buzzer + "}",
         0,
         -1,
         {"Initalize LED at GPIO \033[0m\033[33m17", kBuzzerDisabled}},
        {std::string("{") + led + ", " + buzzer + "}", 0, 0, {"Initalize Buzzer at GPIO "}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        useBoard(2);
        const std::string out = initGPIO(row.config);
        EXPECT_TRUE(m_result);
        EXPECT_EQ(m_leds->getStatus(), row.leds_status);
        EXPECT_EQ(m_buzzer->getStatus(), row.buzzer_status);
        for (const char* line : row.lines) {
            EXPECT_THAT(out, HasSubstr(line));
        }
        // Equality, not a substring: when the LED section stops the setup, nothing is printed
        // about the buzzer.
        if (row.leds_status == -1) {
            EXPECT_EQ(out, kLedDisabled);
        }
    }
}

TEST_F(NotificationTest, InitGpioTakesAnObjectsPinsInKeyOrder) {
    // The text lists b before a, yet the pins come out by key: 17, then 27.
    initGPIO(R"({"led_pins": {"b": {"name": "spare", "gpio": 27},
                              "a": {"name": "status", "gpio": 17}}})");
    ASSERT_TRUE(m_result);
    const std::vector<PORT_STATUS> ports = m_leds->getPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].gpio, 17);
    EXPECT_EQ(ports[0].name, "status");
    EXPECT_EQ(ports[1].gpio, 27);
}

TEST_F(NotificationTest, InitGpioRefusesMalformedPinsBeforeSettingUpAnything) {
    // Pin numbers must be integers and fit the range, so -1, 32, the string "17" and the float
    // 17.0 are all refused. Entries count from 0: in the second row the bare 17 is entry 1.
    const std::vector<std::pair<std::string, const char*>> rows = {
        {R"({"led_pins": "17"})", "\"led_pins\" must be a list of pins"},
        {R"({"led_pins": [{"name": "a", "gpio": 17}, 17]})", "\"led_pins\" entry 1 needs"},
        {R"({"led_pins": [{"gpio": 17}]})", "\"led_pins\" entry 0"},
        {R"({"led_pins": [{"name": "a", "gpio": "17"}]})", "\"led_pins\" entry 0"},
        {R"({"led_pins": [{"name": "a", "gpio": -1}]})", "\"led_pins\" entry 0"},
        {R"({"led_pins": [{"name": "a", "gpio": 32}]})", "\"led_pins\" entry 0"},
        {R"({"led_pins": [{"name": "a", "gpio": 17.0}]})", "\"led_pins\" entry 0"},
        {R"({"led_pins_enabled": "no", "led_pins": []})", "\"led_pins_enabled\" must be"},
        {R"({"led_pins": [], "buzzer_pins_enabled": 0})", "\"buzzer_pins_enabled\" must be"},
        {R"({"led_pins": [], "buzzer_pins": [{"name": 1, "gpio": 22}]})",
         "\"buzzer_pins\" entry 0"},
    };
    for (const auto& [config, message] : rows) {
        SCOPED_TRACE(config);
        useBoard(2);
        const std::string out = initGPIO(config);
        EXPECT_FALSE(m_result);
        EXPECT_THAT(out, HasSubstr(message));
        // This holds even where led_pins is an acceptable empty list and only the buzzer part is
        // malformed. Had the LEDs been set up before the buzzer part was checked, they would be at
        // 1.
        EXPECT_EQ(m_leds->getStatus(), -1);
        EXPECT_EQ(m_buzzer->getStatus(), -1);
        EXPECT_TRUE(m_gpio->writes.empty());
    }
}

TEST_F(NotificationTest, InitGpioOnAnotherBoardRunsOnWithoutNotification) {
    useBoard(-1);
    const std::string out = initGPIO(R"({"led_pins": [{"name": "status", "gpio": 17}],
                                         "buzzer_pins": [{"name": "buzzer", "gpio": 22}]})");
    // The configuration is well formed, so the result is true although both inits fail; the
    // failure shows in the messages and in status 2.
    EXPECT_TRUE(m_result);
    EXPECT_THAT(out, HasSubstr("Error: Could not initialize LED GPIO pins."));
    EXPECT_THAT(out, HasSubstr("Error: Could not initialize Buzzer GPIO pins."));
    EXPECT_EQ(m_leds->getStatus(), 2);
    EXPECT_EQ(m_buzzer->getStatus(), 2);
}

}  // namespace
