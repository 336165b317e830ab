#pragma once

#include <atomic>

namespace kovra {

// Process-wide status flags of the communicator. Each flag has one writer; readers take
// it without a lock, so every flag is atomic.
class STATUS {
public:
    static STATUS* getInstance() {
        static STATUS instance;
        return &instance;
    }

    // Also used by tests for private instances.
    STATUS() = default;
    STATUS(const STATUS&) = delete;
    STATUS& operator=(const STATUS&) = delete;

    // The process is shutting down (set by the shutdown path).
    std::atomic<bool> m_exit_requested{false};
    // The cloud link is registered (set by the scheduler every tick).
    std::atomic<bool> m_online{false};
    // A module of class "fcb" is registered and alive (set by the module registry).
    std::atomic<bool> m_fcb_module_connected{false};
    // A module of class "camera" is registered and alive (set by the module registry).
    std::atomic<bool> m_camera_module_connected{false};
};

}  // namespace kovra
