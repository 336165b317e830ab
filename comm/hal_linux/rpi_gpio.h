#pragma once

// Direct access to the first GPIO bank (GPIO 0-31) of a Raspberry Pi through the processor's
// registers, mapped from the board's GPIO register window ("/dev/gpiomem", open to the gpio
// group) or, where that is missing, from the physical-memory device (root only). No kernel GPIO
// driver is involved.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace hal {

// A GPIO driver. mode: 0 input, else output; value: 0 low, else high.
class CGPIO {
public:
    virtual ~CGPIO() = default;
    virtual void pinMode(uint8_t pin, uint8_t mode) = 0;
    virtual uint8_t read(uint8_t pin) = 0;
    virtual void write(uint8_t pin, uint8_t value) = 0;
    // The level now driven, or 255 for a pin out of range.
    virtual uint8_t toggle(uint8_t pin) = 0;
    // True when the pins can be used.
    virtual bool init() = 0;
};

}  // namespace hal

namespace hal_linux {

class CRPI_GPIO : public hal::CGPIO {
public:
    // The program's driver: the board from helpers::CUtil_Rpi, the devices "/dev/gpiomem" and
    // "/dev/mem".
    static CRPI_GPIO& getInstance();

    // model_class answers the board's model class (-1: not a Raspberry Pi); it is asked on
    // every init until one succeeds. window_path is the GPIO register window, mapped at offset
    // 0 when it exists; device_path the physical-memory device, mapped at the board's base
    // otherwise.
    CRPI_GPIO(std::function<int()> model_class, std::string window_path, std::string device_path);
    CRPI_GPIO(const CRPI_GPIO&) = delete;
    CRPI_GPIO& operator=(const CRPI_GPIO&) = delete;

    void pinMode(uint8_t pin, uint8_t mode) override;
    uint8_t read(uint8_t pin) override;
    void write(uint8_t pin, uint8_t value) override;
    uint8_t toggle(uint8_t pin) override;
    bool init() override;

    // Maps length bytes of the open device at the physical offset; null on failure.
    void* get_memory_pointer(off_t offset, size_t length) const;

    // Length in bytes of the whole GPIO register block (45 words).
    static constexpr size_t m_gpio_registers_memory_range = 180;
    // Offset of the GPIO register block from the peripheral base.
    static constexpr off_t PeripheralOffset = 0x200000;

private:
    volatile uint32_t* m_gpio = nullptr;
    int m_fd = -1;
    // Bit n set: the last toggle of GPIO n drove it high.
    uint32_t m_toggle_mask = 0;
    std::function<int()> m_model_class;
    std::string m_window_path;
    std::string m_device_path;
    bool m_initialized = false;
};

}  // namespace hal_linux
