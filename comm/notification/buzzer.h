#pragma once

#include "notification/notification.h"

namespace notification {

// The buzzer pins: outputs held low for the life of the process.
class CBuzzer final : public CNotification {
public:
    // The program's buzzer, driven through hal_linux::CRPI_GPIO.
    static CBuzzer* getInstance();

    explicit CBuzzer(hal::CGPIO& gpio);
    // Drives the pins low at process exit.
    ~CBuzzer();

    bool init(const std::vector<PORT_STATUS>& ports) override;
    // Leaves the pins unchanged.
    void update() override;
    // Drives every buzzer pin low.
    void uninit() override;
};

}  // namespace notification
