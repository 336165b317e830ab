#pragma once

// A sparse regular file standing in for the physical-memory device: the driver maps it at the
// real register offsets and the tests read back the words it stored.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

class CRegisterFile {
public:
    static constexpr off_t kBlockOffset = 0x200000;
    // Covers the register block of the highest peripheral base.
    static constexpr off_t kSize = 0xFE000000LL + kBlockOffset + 4096;

    CRegisterFile() {
        char name[] = "/tmp/zk_gpio_mem_XXXXXX";
        m_fd = mkstemp(name);
        m_path = name;
        if (m_fd < 0 || ftruncate(m_fd, kSize) != 0) {
            std::abort();
        }
    }
    ~CRegisterFile() {
        close(m_fd);
        unlink(m_path.c_str());
    }
    CRegisterFile(const CRegisterFile&) = delete;
    CRegisterFile& operator=(const CRegisterFile&) = delete;

    const std::string& path() const { return m_path; }

    // Register word of the GPIO block under the given peripheral base.
    uint32_t word(size_t index, off_t base = kDefaultBase) const {
        uint32_t value = 0;
        if (pread(m_fd, &value, sizeof value, address(index, base)) != sizeof value) {
            std::abort();
        }
        return value;
    }
    void setWord(size_t index, uint32_t value, off_t base = kDefaultBase) {
        if (pwrite(m_fd, &value, sizeof value, address(index, base)) != sizeof value) {
            std::abort();
        }
    }

    static constexpr off_t kDefaultBase = 0x3F000000;

private:
    static off_t address(size_t index, off_t base) {
        return base + kBlockOffset + static_cast<off_t>(index * sizeof(uint32_t));
    }

    int m_fd = -1;
    std::string m_path;
};
