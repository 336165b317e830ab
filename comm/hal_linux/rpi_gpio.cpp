#include "hal_linux/rpi_gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "colors.h"
#include "util_rpi.h"

namespace hal_linux {

namespace {

// Register words counted from the start of the GPIO block.
constexpr size_t kFunctionSelect0 = 0;
constexpr size_t kOutputSet0 = 7;
constexpr size_t kOutputClear0 = 10;
constexpr size_t kPinLevel0 = 13;

constexpr uint8_t kLastPin = 31;
constexpr uint8_t kPinOutOfRange = 255;

static_assert(sizeof(off_t) >= 8, "the peripheral bases need 64-bit file offsets");

// Peripheral base (Address) of each board model class.
constexpr off_t kAddressClass1 = 0x20000000;
constexpr off_t kAddressClass2 = 0x3F000000;
constexpr off_t kAddressClass4 = 0xFE000000;

off_t peripheralBase(int model_class) {
    switch (model_class) {
        case 1:
            return kAddressClass1;
        case 2:
            return kAddressClass2;
        default:
            return kAddressClass4;
    }
}

void printError(const char* text) {
    std::cout << COLOR_BOLD_RED << text << COLOR_RESET << std::endl;
}

}  // namespace

CRPI_GPIO& CRPI_GPIO::getInstance() {
    static CRPI_GPIO instance([] { return helpers::CUtil_Rpi::getInstance().get_rpi_model(); },
                              "/dev/gpiomem", "/dev/mem");
    return instance;
}

CRPI_GPIO::CRPI_GPIO(std::function<int()> model_class, std::string window_path,
                     std::string device_path)
    : m_model_class(std::move(model_class)),
      m_window_path(std::move(window_path)),
      m_device_path(std::move(device_path)) {}

bool CRPI_GPIO::init() {
    if (m_initialized) {
        return true;
    }
    const int model_class = m_model_class();
    if (model_class == -1) {
        printError("Error: Cannot initialize GPIO because it is not RPI-Board");
        return false;
    }
    // The window needs no root: the physical-memory device is only the fallback where the
    // window is missing, not where it refuses this process.
    const bool window = ::access(m_window_path.c_str(), F_OK) == 0;
    m_fd = ::open((window ? m_window_path : m_device_path).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (m_fd < 0) {
        printError("Error: Failed to initialize memory device.");
        return false;
    }
    const off_t offset = window ? 0 : peripheralBase(model_class) + PeripheralOffset;
    void* block = get_memory_pointer(offset, m_gpio_registers_memory_range);
    // The mapping outlives the descriptor and is never released: the buzzer resets its pins
    // from a destructor at process exit.
    ::close(m_fd);
    m_fd = -1;
    if (block == nullptr) {
        printError("Error: Failed to get GPIO memory map.");
        return false;
    }
    m_gpio = static_cast<volatile uint32_t*>(block);
    m_initialized = true;
    return true;
}

void* CRPI_GPIO::get_memory_pointer(off_t offset, size_t length) const {
    void* address =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, m_fd, offset);
    if (address == MAP_FAILED) {
        return nullptr;
    }
    std::cout << "get_memory_pointer 2" << std::endl;
    return address;
}

void CRPI_GPIO::pinMode(uint8_t pin, uint8_t mode) {
    // Pins of the second bank are not driven: their set and clear words differ.
    if (pin > kLastPin) {
        return;
    }
    volatile uint32_t& select = m_gpio[kFunctionSelect0 + pin / 10];
    const unsigned shift = 3 * (pin % 10);
    uint32_t bits = select & ~(7u << shift);
    if (mode != 0) {
        bits |= 1u << shift;
    }
    select = bits;
}

uint8_t CRPI_GPIO::read(uint8_t pin) {
    if (pin > kLastPin) {
        return 0;
    }
    return (m_gpio[kPinLevel0] & (1u << pin)) != 0 ? 1 : 0;
}

void CRPI_GPIO::write(uint8_t pin, uint8_t value) {
    if (pin > kLastPin) {
        return;
    }
    m_gpio[value != 0 ? kOutputSet0 : kOutputClear0] = 1u << pin;
}

uint8_t CRPI_GPIO::toggle(uint8_t pin) {
    if (pin > kLastPin) {
        return kPinOutOfRange;
    }
    m_toggle_mask ^= 1u << pin;
    const uint8_t level = (m_toggle_mask & (1u << pin)) != 0 ? 1 : 0;
    write(pin, level);
    return level;
}

}  // namespace hal_linux
