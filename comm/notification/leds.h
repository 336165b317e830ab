#pragma once

#include <cstdint>

#include "notification/notification.h"

namespace kovra {
class STATUS;
}

namespace notification {

// The status LED (the first configured LED pin): fast blink while offline, slow blink online
// without a flight controller, steady with one.
class CLEDs final : public CNotification {
public:
    // The program's LEDs: driven through hal_linux::CRPI_GPIO, showing kovra::STATUS.
    static CLEDs* getInstance();

    CLEDs(hal::CGPIO& gpio, const kovra::STATUS* status);

    bool init(const std::vector<PORT_STATUS>& ports) override;
    void update() override;
    // Switches every LED pin off and ends the display.
    void uninit() override;

private:
    const kovra::STATUS* m_status_record;
    // Counts the updates that reach the LED; wraps.
    uint32_t m_tick_counter = 0;
};

}  // namespace notification
