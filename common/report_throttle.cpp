/*
 * Refused calls leave m_last alone, so a constant fault still speaks once a minute.
 */
#include "report_throttle.h"

namespace kovra {

bool CReportThrottle::allow(Clock::time_point now) {
    if (m_said && now - m_last < kInterval) {
        return false;
    }
    m_said = true;
    m_last = now;
    return true;
}

}  // namespace kovra
