/*
 * Holds this unit's description and last position behind one mutex; readers get whole copies, so
 * they can use them without the lock while writers go on.
 */
#include "velaron_servers/velaron_unit.h"

namespace kovra {

CVelaronUnitMe* CVelaronUnitMe::getInstance() {
    static CVelaronUnitMe instance;
    return &instance;
}

CVelaronUnitMe::CVelaronUnitMe() {
    m_unit_info.is_me = true;
    // Set here because the struct's own defaults are 0 and an empty string.
    m_unit_info.mode_code = UNIT_MODE_CODE_DEFAULT;
    m_unit_info.permissions = UNIT_PERMISSIONS_NONE;
}

VELARON_UNIT_INFO CVelaronUnitMe::getUnitInfo() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_unit_info;
}

void CVelaronUnitMe::updateUnitInfo(const std::function<void(VELARON_UNIT_INFO&)>& change) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The callback must not call any method of this object: the mutex is not recursive, so that
    // would deadlock.
    change(m_unit_info);
}

VELARON_UNIT_POSITION CVelaronUnitMe::getPosition() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_position;
}

void CVelaronUnitMe::setPosition(int32_t latitude, int32_t longitude, int32_t altitude,
                                 int32_t relative_altitude, int32_t horizontal_accuracy,
                                 int16_t yaw, uint64_t report_time) {
    // One lock spans all fields, so no reader sees the latitude of one report with the longitude
    // of another.
    std::lock_guard<std::mutex> lock(m_lock);
    m_position.latitude = latitude;
    m_position.longitude = longitude;
    m_position.altitude = altitude;
    m_position.relative_altitude = relative_altitude;
    m_position.horizontal_accuracy = horizontal_accuracy;
    m_position.yaw = yaw;
    m_position.report_time = report_time;
    m_position.is_valid = true;
    m_position.is_new = true;
}

}  // namespace kovra
