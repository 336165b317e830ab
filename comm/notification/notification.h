#pragma once

// Status notifiers of zk_comm: pins named in the module configuration, driven through GPIO.

#include <cstdint>
#include <string>
#include <vector>

#include "helpers.h"

namespace hal {
class CGPIO;
}

namespace notification {

// One configured pin of a notifier.
struct PORT_STATUS {
    std::string name;  // kept from the configuration, not used for driving
    uint8_t gpio = 0;
    uint8_t pin_state = 0;  // what the notifier last did: PIN_STATE_*
};

inline constexpr uint8_t PIN_STATE_OFF = 0;
inline constexpr uint8_t PIN_STATE_ON = 1;
inline constexpr uint8_t PIN_STATE_BLINKING = 2;

inline constexpr int32_t NOTIFICATION_STATUS_NOT_INITIALIZED = -1;
inline constexpr int32_t NOTIFICATION_STATUS_ACTIVE = 0;
inline constexpr int32_t NOTIFICATION_STATUS_DISABLED = 1;
inline constexpr int32_t NOTIFICATION_STATUS_GPIO_ERROR = 2;

class CNotification {
public:
    virtual bool init(const std::vector<PORT_STATUS>& ports) = 0;
    // One scheduler tick.
    virtual void update() = 0;
    virtual void uninit() {}
    virtual std::vector<PORT_STATUS> getPorts() const { return m_ports; }
    virtual int32_t getStatus() { return m_status; }

protected:
    explicit CNotification(hal::CGPIO& gpio) : m_gpio(gpio) {}
    // Never deleted through the base: both notifiers are singletons.
    ~CNotification() = default;
    CNotification(const CNotification&) = delete;
    CNotification& operator=(const CNotification&) = delete;

    // The init shared by both notifiers; list_label names the notifier ("LEDs "), pin_label
    // one of its pins ("LED").
    bool initPorts(const std::vector<PORT_STATUS>& ports, const char* list_label,
                   const char* pin_label);

    hal::CGPIO& m_gpio;
    int32_t m_status = NOTIFICATION_STATUS_NOT_INITIALIZED;
    std::vector<PORT_STATUS> m_ports;
};

// The steps of initGPIO() on a given configuration and notifiers. False after printing the
// error line when a pin list or an enabled flag is malformed; nothing has been set up then.
bool initGPIO(const Json& config, CNotification& leds, CNotification& buzzer);

}  // namespace notification

// Sets up the LED and buzzer notifiers from the module configuration ("led_pins",
// "buzzer_pins" and their enabled flags). Called once at start-up, before the scheduler; a
// malformed pin list ends the process with exit status 1.
void initGPIO();
