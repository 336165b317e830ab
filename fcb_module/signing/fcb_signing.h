#pragma once

#include "helpers.h"
#include "localConfigFile.h"

#include "mavlink_signing.h"
#include "report_throttle.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kovra::fcb {

// "mavlink_signing" of the module configuration.
struct SIGNING_SETTINGS {
    std::string key_file;
    uint8_t link_id = 0;
    bool require_signed = false;
};

// MAVLink 2 signing of the autopilot link: the settings and the key file, read once at start-up,
// and the signing timestamp kept in the local file, so that timestamps never go back across a
// restart even when the clock does. The key is never printed or logged.
class CFCBSigning {
public:
    // The local file's key: always ahead of every timestamp this run has used.
    static constexpr const char* kTimestampField = "mavlink_signing_timestamp";

    static CFCBSigning& getInstance();
    CFCBSigning() = default;  // also for tests' private instances
    CFCBSigning(const CFCBSigning&) = delete;
    CFCBSigning& operator=(const CFCBSigning&) = delete;

    // False, with what is wrong in `error`, for unusable settings; `configured` tells whether
    // the configuration asks for signing at all.
    static bool readSettings(const Json& configuration, SIGNING_SETTINGS& settings,
                             bool& configured, std::string& error);
    // The 32-byte key, written in the file as 64 hexadecimal characters (a line end may follow).
    // False, with an error that names the file, when it is missing, unreadable, readable by
    // group or others, or malformed.
    static bool readKeyFile(const std::string& path, mavlinksdk::SIGNING_KEY& key,
                            std::string& error);

    // Signing from the first timestamp above the stored one and the clock; the stored one is
    // moved ahead before any frame is signed.
    std::shared_ptr<mavlinksdk::CMavlinkSigning> start(const SIGNING_SETTINGS& settings,
                                                       const mavlinksdk::SIGNING_KEY& key,
                                                       CLocalConfigFile* local);
    // Scheduler thread, every second: moves the stored timestamp ahead before the ones in use
    // reach it.
    void keepTimestampAhead();
    // After the last frame has been sent: stores the next unused timestamp itself.
    void stop();

private:
    // At start-up: a file that can't be written ends the process.
    void store(uint64_t timestamp);
    // While running: a failed write is tried again at the next call, one warning a minute.
    void storeLater(uint64_t timestamp);

    // Guards everything below.
    std::mutex m_lock;
    std::shared_ptr<mavlinksdk::CMavlinkSigning> m_signing;
    CLocalConfigFile* m_local = nullptr;
    uint64_t m_stored = 0;
    bool m_write_failing = false;
    CReportThrottle m_write_warnings;
};

}  // namespace kovra::fcb
