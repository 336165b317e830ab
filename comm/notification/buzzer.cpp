#include "notification/buzzer.h"

#include <iostream>

#include "colors.h"
#include "hal_linux/rpi_gpio.h"

namespace notification {

CBuzzer* CBuzzer::getInstance() {
    // The GPIO driver is created first, so it is destroyed after the buzzer has reset its pins.
    static CBuzzer instance(hal_linux::CRPI_GPIO::getInstance());
    return &instance;
}

CBuzzer::CBuzzer(hal::CGPIO& gpio) : CNotification(gpio) {}

CBuzzer::~CBuzzer() {
    uninit();
}

bool CBuzzer::init(const std::vector<PORT_STATUS>& ports) {
    return initPorts(ports, "Buzzer ", "Buzzer");
}

void CBuzzer::update() {}

void CBuzzer::uninit() {
    if (m_status != NOTIFICATION_STATUS_ACTIVE) {
        return;
    }
    for (const PORT_STATUS& port : m_ports) {
        std::cout << COLOR_GREEN << "reset PORTS at GPIO " << static_cast<int>(port.gpio)
                  << COLOR_RESET << std::endl;
        m_gpio.write(port.gpio, 0);
    }
    m_status = NOTIFICATION_STATUS_NOT_INITIALIZED;
}

}  // namespace notification
