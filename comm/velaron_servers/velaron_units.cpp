/*
 * Keeps a record for each remote unit, found by party ID and created on first use, and fills it
 * from the unit's JSON ID message. Fields are checked one by one, so a bad value leaves the old
 * one in place. No lock is taken here; callers must serialise access.
 */
#include "velaron_servers/velaron_units.h"

#include "logging.h"

namespace kovra {

namespace {

template <typename T>
void readField(const Json& ms, const char* key, Json::value_t type, T& field) {
    if (validateField(ms, key, type)) {
        field = ms[key].get<T>();
    }
}

// Integer fields accept either sign; the value is kept only when it fits the field.
template <typename T>
void readInteger(const Json& ms, const char* key, T& field) {
    // Both kinds are tested because the JSON library parses 5 as unsigned and -5 as signed.
    if (!validateField(ms, key, Json::value_t::number_unsigned) &&
        !validateField(ms, key, Json::value_t::number_integer)) {
        return;
    }
    const Json& value = ms[key];
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        // For the 8-bit autopilot field 255 is stored, while 256 is ignored rather than cut to 0.
        if (number <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            field = static_cast<T>(number);
        }
        return;
    }
    const int64_t number = value.get<int64_t>();
    // The sign is tested before the cast, since a negative number turned unsigned would look huge.
    // With a 32-bit field -5 passes; with an unsigned field it fails the lower bound.
    if (number >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (number < 0 ||
         static_cast<uint64_t>(number) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        field = static_cast<T>(number);
    }
}

}  // namespace

CVelaronUnit::CVelaronUnit(const std::string& partyId) {
    m_unit_info.party_id = partyId;
    m_last_active_time = get_time_usec();
    LOG_INFO << "PartyEntry Created:" << partyId;
}

void CVelaronUnit::updateFromID(const Json& ms) {
    VELARON_UNIT_INFO& info = m_unit_info;
    readInteger(ms, "VT", info.vehicle_type);
    readField(ms, "GS", Json::value_t::boolean, info.is_gcs);
    // Name and description are required together. Without them only the two fields above are
    // updated, and the unit stays new with its activity time unchanged.
    if (!validateField(ms, "UD", Json::value_t::string) ||
        !validateField(ms, "DS", Json::value_t::string)) {
        return;
    }
    info.unit_name = ms["UD"].get<std::string>();
    info.description = ms["DS"].get<std::string>();
    readInteger(ms, "VR", info.vr);
    readField(ms, "FI", Json::value_t::boolean, info.is_flight_controller_connected);
    readField(ms, "SD", Json::value_t::boolean, info.is_sd);
    readInteger(ms, "GM", info.mode_code);
    readField(ms, "AR", Json::value_t::boolean, info.is_armed);
    readField(ms, "FL", Json::value_t::boolean, info.is_flying);
    readInteger(ms, "AP", info.autopilot);
    readInteger(ms, "FM", info.flight_mode);
    readField(ms, "B", Json::value_t::boolean, info.is_gcs_blocked);
    readField(ms, "x", Json::value_t::boolean, info.is_x);
    readField(ms, "y", Json::value_t::boolean, info.is_y);
    readField(ms, "b", Json::value_t::boolean, info.unit_flag_b);
    readInteger(ms, "z", info.current_flight_time);
    readInteger(ms, "a", info.total_flight_time);
    readField(ms, "p", Json::value_t::string, info.permissions);
    readInteger(ms, "C", info.rc_sub_action);
    readInteger(ms, "o", info.swarm_formation);
    readField(ms, "q", Json::value_t::string, info.swarm_leader);
    m_last_active_time = get_time_usec();
    m_is_new = false;
}

bool CVelaronUnit::takeIDRequest(std::chrono::steady_clock::time_point now) {
    // The flag lets the first request through whatever the clock says. A granted request counts as
    // made, so the caller should send it; the next is granted once the full spacing has passed.
    if (m_id_requested && now - m_id_requested_at < ID_REQUEST_SPACING) {
        return false;
    }
    m_id_requested = true;
    m_id_requested_at = now;
    return true;
}

CVelaronUnits* CVelaronUnits::getInstance() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static CVelaronUnits* instance = new CVelaronUnits();
    return instance;
}

CVelaronUnit& CVelaronUnits::getUnitByName(const std::string& partyId) {
    auto it = m_units.find(partyId);
    if (it == m_units.end()) {
        // Each unit has its own allocation, so the returned reference stays valid when later units
        // are added.
        it = m_units.emplace(partyId, std::make_unique<CVelaronUnit>(partyId)).first;
    }
    return *it->second;
}

}  // namespace kovra
