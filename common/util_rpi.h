#pragma once

#include <string>

namespace helpers {

// Which Raspberry Pi board this is, as a model class sharing one GPIO register layout:
// -1 when not identified, otherwise 0-4. Identified once, at construction.
class CUtil_Rpi {
public:
    // The board this program runs on ("/proc/cpuinfo", then the device-tree model).
    static CUtil_Rpi& getInstance();

    // Identifies the board from these two files instead of the system's.
    CUtil_Rpi(const std::string& cpuinfo_path, const std::string& model_path);

    CUtil_Rpi(const CUtil_Rpi&) = delete;
    CUtil_Rpi& operator=(const CUtil_Rpi&) = delete;

    int get_rpi_model() const { return m_model; }

private:
    void _check_rpi_version_by_rev();
    void _check_rpi_version();

    const std::string m_cpuinfo_path;
    const std::string m_model_path;
    int m_model = -1;
    bool m_pending = true;
};

}  // namespace helpers
