#pragma once

// A regular file standing in for the physical-memory device (sparse, the register block at the
// real offsets under each peripheral base) or for the GPIO register window (the block at offset
// 0): the driver maps it and the tests read back the words it stored.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

class CRegisterFile {
public:
    enum class Kind { Memory, Window };

    static constexpr off_t kBlockOffset = 0x200000;
    // Covers the register block of the highest peripheral base.
    static constexpr off_t kSize = 0xFE000000LL + kBlockOffset + 4096;
    // One page, as the board's window.
    static constexpr off_t kWindowSize = 4096;

    explicit CRegisterFile(Kind kind = Kind::Memory) : m_kind(kind) {
        char name[] = "/tmp/zk_gpio_mem_XXXXXX";
        m_fd = mkstemp(name);
        m_path = name;
        if (m_fd < 0 || ftruncate(m_fd, kind == Kind::Memory ? kSize : kWindowSize) != 0) {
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

    // Register word of the GPIO block under the given peripheral base (a window has none).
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
    off_t address(size_t index, off_t base) const {
        const off_t word = static_cast<off_t>(index * sizeof(uint32_t));
        return m_kind == Kind::Window ? word : base + kBlockOffset + word;
    }

    Kind m_kind;
    int m_fd = -1;
    std::string m_path;
};
