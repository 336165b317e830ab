/*
 * Reads the pin lists and enabled flags from the JSON configuration, checks them and sets up the
 * LED and buzzer notifiers. The free function at the end fetches the configuration and both
 * singletons and passes them to the namespaced initGPIO, which parses what it needs before it
 * touches a pin. Each notifier's init then runs the shared initPorts, whose outcome stays in
 * m_status and decides whether later calls act on the pins.
 */
#include "notification/notification.h"

#include <cstdlib>
#include <iostream>

#include "colors.h"
#include "configFile.h"
#include "hal_linux/rpi_gpio.h"
#include "notification/buzzer.h"
#include "notification/leds.h"

namespace notification {

namespace {

constexpr const char* kLedPins = "led_pins";
constexpr const char* kLedPinsEnabled = "led_pins_enabled";
constexpr const char* kBuzzerPins = "buzzer_pins";
constexpr const char* kBuzzerPinsEnabled = "buzzer_pins_enabled";
constexpr const char* kName = "name";
constexpr const char* kGpio = "gpio";

// The registers of the first bank drive GPIO 0-31 only.
constexpr uint64_t kLastGpio = 31;

void printConfigError(const std::string& key, const std::string& problem) {
    std::cout << COLOR_BOLD_RED << "Configuration error in the module configuration: \"" << key
              << "\" " << problem << COLOR_RESET << std::endl;
}

void printDisabled(const char* text) {
    std::cout << COLOR_YELLOW << text << COLOR_RESET << COLOR_BOLD_RED << "DISABLED" << COLOR_RESET
              << std::endl;
}

// An absent flag counts as true.
bool readEnabled(const Json& config, const char* key, bool& enabled) {
    enabled = true;
    // The const operator[] used below needs an existing key, so absence is handled first.
    if (!config.contains(key)) {
        return true;
    }
    if (!config[key].is_boolean()) {
        printConfigError(key, "must be true or false");
        return false;
    }
    enabled = config[key].get<bool>();
    return true;
}

// An array of pin objects, or an object whose values are pin objects taken in key order.
bool readPins(const Json& config, const char* key, std::vector<PORT_STATUS>& ports) {
    const Json& pins = config[key];
    if (!pins.is_array() && !pins.is_object()) {
        printConfigError(key, "must be a list of pins");
        return false;
    }
    size_t index = 0;
    for (const Json& pin : pins) {
        // The checks run left to right, so the number is read only once its type is known. A gpio
        // of 31 passes; 32, -1 or "17" in quotes ends the parse with an error.
        if (!validateField(pin, kName, Json::value_t::string) ||
            !validateField(pin, kGpio, Json::value_t::number_unsigned) ||
            pin[kGpio].get<uint64_t>() > kLastGpio) {
            printConfigError(key, "entry " + std::to_string(index) +
                                      " needs a text \"name\" and a \"gpio\" from 0 to 31");
            return false;
        }
        // The limit of 31 checked above means the cast to uint8_t loses nothing.
        ports.push_back({pin[kName].get<std::string>(),
                         static_cast<uint8_t>(pin[kGpio].get<uint64_t>()), PIN_STATE_OFF});
        ++index;
    }
    return true;
}

}  // namespace

bool CNotification::initPorts(const std::vector<PORT_STATUS>& ports, const char* list_label,
                              const char* pin_label) {
    // An empty list counts as switched off, not as an error in the configuration.
    if (ports.empty()) {
        std::cout << COLOR_BLUE << list_label << COLOR_RESET << COLOR_YELLOW << "Disabled"
                  << COLOR_RESET << std::endl;
        m_status = NOTIFICATION_STATUS_DISABLED;
        return false;
    }
    // Stored before the driver starts, so getPorts() also returns the pins after a GPIO error.
    m_ports = ports;
    if (!m_gpio.init()) {
        // The driver has already printed why.
        std::cout << std::endl
                  << COLOR_BOLD_RED << "Error: Could not initialize " << pin_label << " GPIO pins."
                  << COLOR_RESET << std::endl;
        m_status = NOTIFICATION_STATUS_GPIO_ERROR;
        return false;
    }
    m_status = NOTIFICATION_STATUS_ACTIVE;
    for (PORT_STATUS& port : m_ports) {
        std::cout << COLOR_GREEN << "Initalize " << pin_label << " at GPIO " << COLOR_RESET
                  << COLOR_YELLOW << static_cast<int>(port.gpio) << COLOR_RESET << std::endl;
        // Each pin is made an output and then driven low, so the real level matches the recorded
        // PIN_STATE_OFF.
        m_gpio.pinMode(port.gpio, 1);
        m_gpio.write(port.gpio, 0);
        port.pin_state = PIN_STATE_OFF;
    }
    return true;
}

bool initGPIO(const Json& config, CNotification& leds, CNotification& buzzer) {
    bool leds_enabled = true;
    if (config.is_object() && !readEnabled(config, kLedPinsEnabled, leds_enabled)) {
        return false;
    }
    // Without usable LED pins the function ends here: the buzzer settings are not read and the
    // buzzer stays uninitialized. A configuration that is not an object takes this path too, and
    // none of these cases is an error.
    if (!config.is_object() || !config.contains(kLedPins) || !leds_enabled) {
        printDisabled("LEDs pins \"led_pins\" are not defined. Notification will be ");
        return true;
    }
    std::vector<PORT_STATUS> led_ports;
    bool buzzer_enabled = true;
    if (!readPins(config, kLedPins, led_ports) ||
        !readEnabled(config, kBuzzerPinsEnabled, buzzer_enabled)) {
        return false;
    }
    // The pin list of a disabled buzzer is not parsed, so mistakes in it go unreported.
    buzzer_enabled = buzzer_enabled && config.contains(kBuzzerPins);
    std::vector<PORT_STATUS> buzzer_ports;
    if (buzzer_enabled && !readPins(config, kBuzzerPins, buzzer_ports)) {
        return false;
    }

    // Both lists have been parsed by now, which is why a false result means that no pin was
    // touched. The result of init is not passed on: an empty list or a GPIO failure shows in
    // getStatus(), and start-up continues.
    leds.init(led_ports);
    if (!buzzer_enabled) {
        printDisabled("Buzzer pins \"buzzer_pins\" are not defined. Notification will be ");
        return true;
    }
    buzzer.init(buzzer_ports);
    return true;
}

}  // namespace notification

void initGPIO() {
    if (!notification::initGPIO(kovra::CConfigFile::getInstance()->GetConfigJSON(),
                                *notification::CLEDs::getInstance(),
                                *notification::CBuzzer::getInstance())) {
        // Neither notifier is active at this point, so the buzzer's destructor, run by std::exit,
        // writes to no pin.
        std::exit(1);
    }
}
