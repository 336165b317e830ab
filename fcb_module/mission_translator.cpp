/*
 * Turns mission text, either a tab-separated waypoint list or a JSON plan, into mission items
 * keyed by sequence number. translateMissionText() picks the reader by looking for the list header
 * and accepts the result only when its keys run from 0 without a gap. Both readers fill one
 * mavlink_mission_item_int_t per entry and pass it to insertItem(), which makes the typed step. An
 * unusable field throws CBadMission; the reader catches it, logs it and returns null, so a
 * half-read mission does not get out. No state is kept between calls.
 */
#include "mission_translator.h"

#include "logging.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace kovra::fcb::mission {

namespace {

constexpr const char* WAYPOINT_LIST_HEADER = "QGC WPL 110";
constexpr const char* PLAN_FILE_TYPE = "Plan";
constexpr std::size_t PLAN_PARAMS = 7;
constexpr std::size_t WAYPOINT_LIST_FIELDS = 12;
constexpr double DEGREES_E7 = 10000000.0;
// MISSION_COUNT carries the number of items in 16 bits.
constexpr std::size_t MAX_MISSION_ITEMS = std::numeric_limits<uint16_t>::max();

// A field that makes the whole translation fail; caught where the translation starts.
class CBadMission : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Degrees to the item's int32 degrees x 10^7, truncated toward zero.
int32_t toDegreesE7(double degrees, const char* what) {
    // Because the cast drops the fraction, values up to just under one beyond the int32 limits
    // still fit, hence the bounds -2147483649 and 2147483648. For example, 47.5 becomes 475000000.
    // The limit is that of the integer, about 214.7 degrees either way, not that of a latitude or
    // longitude. NaN is refused here, unlike in toFloat().
    const double scaled = degrees * DEGREES_E7;
    if (!std::isfinite(scaled) || scaled <= -2147483649.0 || scaled >= 2147483648.0) {
        throw CBadMission(std::string(what) + " out of range");
    }
    return static_cast<int32_t>(scaled);
}

// NaN is kept: autopilots read a NaN parameter as "leave unchanged".
float toFloat(double value, const char* what) {
    // Converting a finite double beyond the float range is undefined, so 1e39 is refused.
    // Infinities pass through along with NaN.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        throw CBadMission(std::string(what) + " out of range");
    }
    return static_cast<float>(value);
}

void insertItem(MISSION_ITEMS& items, const mavlink_mission_item_int_t& item) {
    // The builder must return an object for whatever command the item carries, as the result is
    // used without a null test.
    std::unique_ptr<CMissionItem> step = CMissionItemBuilder::getClassByMavlinkCMD(item);
    step->decodeMavlink(item);
    // emplace() does not overwrite, so when two items share a sequence number the first one stays
    // and the later one is dropped.
    items.emplace(item.seq, std::move(step));
}

// Returns a reference into the given object, which must therefore outlive the result; do not pass
// a temporary.
const Json& requireKey(const Json& object, const char* key) {
    if (!object.is_object()) {
        throw CBadMission(std::string("not an object where \"") + key + "\" belongs");
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        throw CBadMission(std::string("missing \"") + key + "\"");
    }
    return *it;
}

std::string requireString(const Json& object, const char* key) {
    const Json& value = requireKey(object, key);
    if (!value.is_string()) {
        throw CBadMission(std::string("\"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

int64_t requireInteger(const Json& object, const char* key, int64_t low, int64_t high) {
    const Json& value = requireKey(object, key);
    if (!value.is_number_integer()) {
        throw CBadMission(std::string("\"") + key + "\" is not an integer");
    }
    // A number stored as unsigned is checked against high alone, so low must not be above 0 and
    // high must not be negative. The calls in readPlanItem() keep to this. A value such as 16.0
    // has already been refused, because JSON stores it as a float.
    const bool in_range = value.is_number_unsigned()
                              ? value.get<uint64_t>() <= static_cast<uint64_t>(high)
                              : value.get<int64_t>() >= low && value.get<int64_t>() <= high;
    if (!in_range) {
        throw CBadMission(std::string("\"") + key + "\" out of range");
    }
    return value.get<int64_t>();
}

double requireNumber(const Json& value, const char* what) {
    if (!value.is_number()) {
        throw CBadMission(std::string(what) + " is not a number");
    }
    return value.get<double>();
}

// A missing array, a missing element and a null element all read as 0.
std::vector<double> readPlanParams(const Json& item) {
    // The result has seven elements whatever the input, so readPlanItem() can index 0 to 6 without
    // checks. [10, null, 5] gives 10, 0, 5, 0, 0, 0, 0, and elements past the seventh are ignored.
    std::vector<double> params(PLAN_PARAMS, 0.0);
    const auto it = item.find("params");
    if (it == item.end() || it->is_null()) {
        return params;
    }
    if (!it->is_array()) {
        throw CBadMission("\"params\" is not an array");
    }
    for (std::size_t i = 0; i < PLAN_PARAMS && i < it->size(); ++i) {
        const Json& param = (*it)[i];
        if (!param.is_null()) {
            params[i] = requireNumber(param, "a parameter");
        }
    }
    return params;
}

mavlink_mission_item_int_t readPlanHome(const Json& mission) {
    const Json& home = requireKey(mission, "plannedHomePosition");
    if (!home.is_array() || home.size() < 3) {
        throw CBadMission("\"plannedHomePosition\" is not three numbers");
    }
    mavlink_mission_item_int_t item{};
    item.seq = 0;
    item.command = MAV_CMD_NAV_WAYPOINT;
    item.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT;
    item.current = 0;
    item.autocontinue = 1;
    item.x = toDegreesE7(requireNumber(home[0], "home latitude"), "home latitude");
    item.y = toDegreesE7(requireNumber(home[1], "home longitude"), "home longitude");
    const double altitude = requireNumber(home[2], "home altitude");
    // The cast to int32_t below is undefined outside its range, so the limit is tested first; this
    // also refuses NaN.
    if (!std::isfinite(altitude) || std::fabs(altitude) >= 2147483648.0) {
        throw CBadMission("home altitude out of range");
    }
    // The home altitude loses its fraction on the way through the integer: 488.7 becomes 488.
    // Altitudes of the other items keep theirs.
    item.z = static_cast<float>(static_cast<int32_t>(altitude));
    return item;
}

mavlink_mission_item_int_t readPlanItem(const Json& element, uint16_t seq) {
    // The field must exist and be a string, but its value is not looked at.
    requireString(element, "type");
    mavlink_mission_item_int_t item{};
    item.seq = seq;
    const Json& autocontinue = requireKey(element, "autoContinue");
    if (!autocontinue.is_boolean()) {
        throw CBadMission("\"autoContinue\" is not a boolean");
    }
    item.autocontinue = autocontinue.get<bool>() ? 1 : 0;
    // requireInteger() has limited the values to the width of the target field, so these casts
    // lose nothing.
    item.command = static_cast<uint16_t>(requireInteger(element, "command", 0, UINT16_MAX));
    item.frame = static_cast<uint8_t>(requireInteger(element, "frame", 0, UINT8_MAX));
    const std::vector<double> params = readPlanParams(element);
    item.param1 = toFloat(params[0], "param1");
    item.param2 = toFloat(params[1], "param2");
    item.param3 = toFloat(params[2], "param3");
    item.param4 = toFloat(params[3], "param4");
    // Elements 4 to 6 of the parameters hold the position. A null or missing latitude or longitude
    // has been read as 0 and is stored as 0, not refused.
    item.x = toDegreesE7(params[4], "latitude");
    item.y = toDegreesE7(params[5], "longitude");
    item.z = toFloat(params[6], "altitude");
    return item;
}

// Like the standard string-to-integer conversion: leading blanks, digits up to the first
// other character; no digit at all, or a value outside [low, high], is an error.
int64_t parseListInteger(const std::string& field, int64_t low, int64_t high, const char* what) {
    // strtoll() sets errno on failure but does not clear it on success, so an old ERANGE would
    // otherwise make a good field look bad.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(field.c_str(), &end, 10);
    if (end == field.c_str() || errno == ERANGE || value < low || value > high) {
        throw CBadMission(std::string("waypoint list: bad ") + what);
    }
    return value;
}

double parseListNumber(const std::string& field, const char* what) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(field.c_str(), &end);
    // ERANGE alone is not enough to refuse a field, since strtod() may also report it for a number
    // too close to zero, which is accepted. Overflow gives infinity and is refused. The literal
    // text "nan" sets no error: it survives as a parameter, but toDegreesE7() refuses it as a
    // coordinate.
    if (end == field.c_str() || (errno == ERANGE && std::isinf(value))) {
        throw CBadMission(std::string("waypoint list: bad ") + what);
    }
    return value;
}

// The caller must supply at least twelve fields. The sequence number is taken from the text
// itself, whereas in a plan it follows from the position in the array.
mavlink_mission_item_int_t readListLine(const std::vector<std::string>& fields) {
    mavlink_mission_item_int_t item{};
    item.seq = static_cast<uint16_t>(parseListInteger(fields[0], 0, UINT16_MAX, "index"));
    item.current = static_cast<uint8_t>(parseListInteger(fields[1], 0, UINT8_MAX, "current"));
    item.frame = static_cast<uint8_t>(parseListInteger(fields[2], 0, UINT8_MAX, "frame"));
    item.command = static_cast<uint16_t>(parseListInteger(fields[3], 0, UINT16_MAX, "command"));
    item.param1 = toFloat(parseListNumber(fields[4], "param1"), "param1");
    item.param2 = toFloat(parseListNumber(fields[5], "param2"), "param2");
    item.param3 = toFloat(parseListNumber(fields[6], "param3"), "param3");
    item.param4 = toFloat(parseListNumber(fields[7], "param4"), "param4");
    item.x = toDegreesE7(parseListNumber(fields[8], "latitude"), "latitude");
    item.y = toDegreesE7(parseListNumber(fields[9], "longitude"), "longitude");
    item.z = toFloat(parseListNumber(fields[10], "altitude"), "altitude");
    item.autocontinue =
        static_cast<uint8_t>(parseListInteger(fields[11], 0, UINT8_MAX, "autocontinue"));
    return item;
}

void reportFailure(const std::exception& error) {
    std::cerr << error.what() << '\n';
    LOG_WARNING << "Mission text refused: " << error.what();
}

}  // namespace

std::unique_ptr<MISSION_ITEMS> CMissionTranslator::translateMissionText(const std::string& text) {
    std::unique_ptr<MISSION_ITEMS> items;
    // The header is searched for in the whole text, so one that does not begin the text still
    // selects the waypoint list reader.
    if (text.find(WAYPOINT_LIST_HEADER) != std::string::npos) {
        items = translateMPFormat(text);
    } else {
        // The last argument turns parse exceptions off; bad JSON comes back as a discarded value
        // and leaves items null.
        const Json plan = Json::parse(text, nullptr, false);
        if (!plan.is_discarded()) {
            items = translatePlan(plan);
        }
    }
    // Null and unusable results both become null here, including the empty map translatePlan()
    // returns for JSON of another file type.
    if (!items || !isUploadable(*items)) {
        return nullptr;
    }
    return items;
}

// Unlike translateMissionText(), this does not apply isUploadable(), so a caller can receive an
// empty map as well as null.
std::unique_ptr<MISSION_ITEMS> CMissionTranslator::translateQGCFormat(const std::string& text) {
    const Json plan = Json::parse(text, nullptr, false);
    if (plan.is_discarded()) {
        return nullptr;
    }
    return translatePlan(plan);
}

std::unique_ptr<MISSION_ITEMS> CMissionTranslator::translatePlan(const Json& plan) {
    try {
        auto items = std::make_unique<MISSION_ITEMS>();
        // A substring is enough: a "fileType" that merely contains "Plan" is accepted. Another
        // type yields an empty map, while a plan without usable items yields null.
        if (requireString(plan, "fileType").find(PLAN_FILE_TYPE) == std::string::npos) {
            LOG_WARNING << "Mission text refused: not a plan file";
            return items;
        }
        const auto mission = plan.find("mission");
        if (mission == plan.end() || !mission->is_object()) {
            return nullptr;
        }
        const auto list = mission->find("items");
        if (list == mission->end() || list->is_null() || (list->is_array() && list->empty())) {
            return nullptr;
        }
        if (!list->is_array()) {
            throw CBadMission("\"items\" is not an array");
        }
        // The test is >= because the home position takes one slot: 65534 listed items plus home
        // make the limit of 65535. It also keeps i + 1 below within 16 bits.
        if (list->size() >= MAX_MISSION_ITEMS) {
            throw CBadMission("too many items");
        }
        // Home takes sequence number 0, so the first listed item gets 1.
        insertItem(*items, readPlanHome(*mission));
        for (std::size_t i = 0; i < list->size(); ++i) {
            insertItem(*items, readPlanItem((*list)[i], static_cast<uint16_t>(i + 1)));
        }
        return items;
    } catch (const std::exception& error) {
        reportFailure(error);
        return nullptr;
    }
}

std::unique_ptr<MISSION_ITEMS> CMissionTranslator::translateMPFormat(const std::string& text) {
    const std::vector<std::string> lines = split_string_by_newline(text);
    // A header with no line after it holds no item.
    if (lines.size() < 2) {
        return nullptr;
    }
    try {
        auto items = std::make_unique<MISSION_ITEMS>();
        // The first line is the format header.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> fields = split_string_by_delimeter(lines[i], '\t');
            // Blank and short lines are skipped without an error. If a skipped line carried an
            // index from the middle of the list, the gap it leaves makes isUploadable() refuse the
            // mission. Fields past the twelfth are ignored.
            if (fields.size() < WAYPOINT_LIST_FIELDS) {
                continue;
            }
            insertItem(*items, readListLine(fields));
        }
        return items;
    } catch (const std::exception& error) {
        // Items read before the bad line are released with the map, so the caller gets null and
        // not a shortened mission.
        reportFailure(error);
        return nullptr;
    }
}

bool CMissionTranslator::isUploadable(const MISSION_ITEMS& items) {
    // Must come first, since begin() and rbegin() may not be dereferenced on an empty map. After
    // that the two ends decide: keys 0, 1, 3 have size 3 but end at 3 instead of 2 and are
    // refused. The size needs its own limit, because 16-bit keys 0 ... 65535 would make 65536
    // items, one more than the count field can hold.
    if (items.empty()) {
        LOG_WARNING << "Mission text refused: no mission item";
        return false;
    }
    // Keys are unique and ordered, so they run 0 ... n-1 exactly when the ends do.
    if (items.begin()->first != 0 || items.rbegin()->first != static_cast<int>(items.size()) - 1 ||
        items.size() > MAX_MISSION_ITEMS) {
        std::cerr << "mission keys are not 0 ... " << items.size() - 1 << '\n';
        LOG_WARNING << "Mission text refused: the item indexes have a gap";
        return false;
    }
    return true;
}

}  // namespace kovra::fcb::mission
