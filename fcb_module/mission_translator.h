#pragma once

// Reads the two mission file formats of ground stations, the JSON plan and the tab-separated
// "QGC WPL 110" waypoint list, into mission steps keyed by sequence number.

#include "missions.h"

#include <memory>
#include <string>

namespace kovra::fcb::mission {

class CMissionTranslator {
public:
    // A mission ready to replace the vehicle's: at least one item, keys 0 ... n-1. Nothing
    // for any other text (unreadable, not a plan, no usable line, a gap in the keys), which
    // the caller reports without touching the mission it holds.
    static std::unique_ptr<MISSION_ITEMS> translateMissionText(const std::string& text);

    // The plan reader: nothing on a read error, an empty map when "fileType" is not a plan.
    static std::unique_ptr<MISSION_ITEMS> translateQGCFormat(const std::string& text);
    // The waypoint-list reader: nothing on a read error or without a data line, an empty map
    // when every data line was too short.
    static std::unique_ptr<MISSION_ITEMS> translateMPFormat(const std::string& text);

private:
    static std::unique_ptr<MISSION_ITEMS> translatePlan(const Json& plan);
    static bool isUploadable(const MISSION_ITEMS& items);
};

}  // namespace kovra::fcb::mission
