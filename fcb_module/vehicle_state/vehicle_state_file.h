#pragma once

// Whether the vehicle is armed, as one word ("armed" or "disarmed") in a file of the service's
// runtime directory: the package's upgrade restarts the services only while it says
// "disarmed". It says only what is known now: written while the autopilot's heartbeats come,
// removed when they stop and when a write fails. The file is replaced whole, so a reader never
// sees half of it.

#include <mutex>
#include <optional>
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

    // Writes the state unless the file holds it already. False when it could not be written:
    // the file is then removed, since it would still say the old state. A failure never stops
    // the program or makes it wait: it is said once, until a write works again.
    bool write(bool armed);
    // The state is no longer known (no heartbeat): removes the file, and one that an earlier
    // run left. False when a file is still there.
    bool forget();

    static constexpr const char* kFileName = "vehicle.state";

private:
    // True when nothing is left at the path; `existed` tells whether a file was removed.
    bool removeFile(bool& existed, int& error);

    std::string m_path;
    std::mutex m_lock;  // guards the file and the members below
    // What the file holds, while this process knows it.
    std::optional<bool> m_written;
    // A file may be at the path: one of an earlier run, or one that could not be removed.
    bool m_maybe_present = true;
    // The last write or removal failed, and that was said.
    bool m_failing = false;
};

}  // namespace kovra::fcb
