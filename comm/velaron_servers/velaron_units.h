#pragma once

#include "helpers.h"
#include "velaron_servers/velaron_unit.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace kovra {

// Another party seen on the cloud.
class CVelaronUnit {
public:
    explicit CVelaronUnit(const std::string& partyId);

    // Reads the "ms" of that party's unit ID message (1004).
    void updateFromID(const Json& ms);

    // True when the party's ID may be asked for now: at most once per ID_REQUEST_SPACING, so a
    // party that never announces itself (a ground station) is not asked after every message.
    bool takeIDRequest(std::chrono::steady_clock::time_point now);

    // Units announce their ID to the group this often, so asking sooner gains nothing.
    static constexpr std::chrono::seconds ID_REQUEST_SPACING{10};

    VELARON_UNIT_INFO m_unit_info;
    uint64_t m_last_active_time = 0;
    // True until a complete unit ID from the party has been read.
    bool m_is_new = true;

private:
    std::chrono::steady_clock::time_point m_id_requested_at{};
    bool m_id_requested = false;
};

// The other parties seen on the cloud, by party id; records are never removed. Used only from
// the cloud session's thread.
class CVelaronUnits {
public:
    static CVelaronUnits* getInstance();

    CVelaronUnits() = default;
    CVelaronUnits(const CVelaronUnits&) = delete;
    CVelaronUnits& operator=(const CVelaronUnits&) = delete;

    // The record for `partyId`, created when absent.
    CVelaronUnit& getUnitByName(const std::string& partyId);

private:
    std::map<std::string, std::unique_ptr<CVelaronUnit>> m_units;
};

}  // namespace kovra
