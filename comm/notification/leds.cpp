/*
 * Shows the process state on one GPIO pin. Each update reads the shared status flags and toggles
 * the first configured pin, holds it high or leaves it alone. Updates do nothing until init has
 * succeeded, and uninit returns the object to that idle state.
 */
#include "notification/leds.h"

#include <iostream>

#include "colors.h"
#include "hal_linux/rpi_gpio.h"
#include "status.h"

namespace notification {

namespace {

// Ticks per blink phase while online without a flight controller.
constexpr uint32_t kSlowBlinkTicks = 3;

}  // namespace

CLEDs* CLEDs::getInstance() {
    static CLEDs instance(hal_linux::CRPI_GPIO::getInstance(), kovra::STATUS::getInstance());
    return &instance;
}

CLEDs::CLEDs(hal::CGPIO& gpio, const kovra::STATUS* status)
    : CNotification(gpio), m_status_record(status) {}

bool CLEDs::init(const std::vector<PORT_STATUS>& ports) {
    return initPorts(ports, "LEDs ", "LED");
}

void CLEDs::update() {
    if (m_status != NOTIFICATION_STATUS_ACTIVE) {
        return;
    }
    // The LED keeps its last level while the process shuts down.
    if (m_status_record->m_exit_requested) {
        return;
    }
    // The list has an entry here: initPorts refuses an empty one before it sets the active status.
    PORT_STATUS& led = m_ports.front();
    if (!m_status_record->m_online) {
        m_gpio.toggle(led.gpio);
        led.pin_state = PIN_STATE_BLINKING;
    } else if (m_status_record->m_fcb_module_connected) {
        m_gpio.write(led.gpio, 1);
        led.pin_state = PIN_STATE_ON;
    } else if (m_tick_counter % kSlowBlinkTicks == 0) {
        // Toggles at counts 0, 3, 6 and so on, so each level lasts three updates. The offline
        // branch toggles on each update.
        m_gpio.toggle(led.gpio);
        led.pin_state = PIN_STATE_BLINKING;
    }
    ++m_tick_counter;
}

void CLEDs::uninit() {
    std::cout << __PRETTY_FUNCTION__ << " line:" << __LINE__ << "  " << COLOR_BLUE
              << "DEBUG: LEDS Unint" << COLOR_RESET << std::endl;
    if (m_status != NOTIFICATION_STATUS_ACTIVE) {
        return;
    }
    for (PORT_STATUS& port : m_ports) {
        std::cout << COLOR_GREEN << "reset LED at GPIO " << static_cast<int>(port.gpio)
                  << COLOR_RESET << std::endl;
        m_gpio.write(port.gpio, 0);
        port.pin_state = PIN_STATE_OFF;
    }
    m_status = NOTIFICATION_STATUS_NOT_INITIALIZED;
}

}  // namespace notification
