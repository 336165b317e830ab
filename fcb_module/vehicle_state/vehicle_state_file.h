#pragma once

// Whether the vehicle is armed, as one word ("armed" or "disarmed") in a file of the service's
// runtime directory: the package's upgrade restarts the services only while it says
// "disarmed". Written on the first heartbeat and at every change; the file is replaced whole, so
// a reader never sees half of it.

#include <mutex>
#include <string>

namespace kovra::fcb {

class CVehicleStateFile {
public:
    // In the folder systemd names in RUNTIME_DIRECTORY (the unit's RuntimeDirectory=); outside
    // systemd there is none and nothing is written.
    static CVehicleStateFile& getInstance();

    // `folder` empty: nothing is ever written.
    explicit CVehicleStateFile(const std::string& folder);

    CVehicleStateFile(const CVehicleStateFile&) = delete;
    CVehicleStateFile& operator=(const CVehicleStateFile&) = delete;

    // False when the file could not be replaced; the old one, if any, stays. A failure never
    // stops the program or makes it wait: it is said once on the console.
    bool write(bool armed);

    static constexpr const char* kFileName = "vehicle.state";

private:
    std::string m_path;
    std::string m_temp_path;
    std::mutex m_lock;  // guards the temporary file and m_warned
    bool m_warned = false;
};

}  // namespace kovra::fcb
