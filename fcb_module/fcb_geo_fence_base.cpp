/*
 * Turns a JSON fence description into a shape that tells how far a position lies from its
 * boundary. The factory picks the class from "t" and calls its parse, which runs the base parse
 * for the common fields before it reads its own geometry. A description that fails a check yields
 * no fence, so what the factory hands out is ready for isInside. Altitudes are read and checked
 * but take no part in the distance.
 */
#include "fcb_geo_fence_base.h"

#include "logging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kovra::fcb::geofence {

namespace {

// What a line reports with fewer than two vertices, and where its search starts.
constexpr double FAR_AWAY_M = 9999999.0;
// A description is an object of vertex objects; anything much deeper is not one, and copying
// it would recurse once per level.
constexpr std::size_t MAX_DESCRIPTION_DEPTH = 32;

// Walks the document with a stack of its own, so that depth can't exhaust the thread's.
bool isShallow(const Json& document) {
    // The entries point into the document, which outlives the walk, so nothing is copied. The root
    // counts as depth 1.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&document, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            continue;
        }
        // Just objects and arrays get this far: 32 nested levels pass and a 33rd fails.
        if (depth > MAX_DESCRIPTION_DEPTH) {
            return false;
        }
        for (const Json& child : *value) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return true;
}

bool isLatitude(double value) {
    return std::isfinite(value) && value >= -90.0 && value <= 90.0;
}

bool isLongitude(double value) {
    return std::isfinite(value) && value >= -180.0 && value <= 180.0;
}

std::unique_ptr<CGeoFenceBase> makeShape(const Json& description) {
    const auto shape = description.is_object() ? description.find("t") : description.end();
    if (shape == description.end() || !shape->is_number_integer()) {
        return nullptr;
    }
    // Switching on 64 bits keeps large values apart: 4294967297 narrowed to 32 bits would become 1
    // and pass for a line.
    switch (shape->get<int64_t>()) {
        case GEO_FENCE_TYPE_LINE:
            return std::make_unique<CGeoFenceLine>();
        case GEO_FENCE_TYPE_POLYGON:
            return std::make_unique<CGeoFencePolygon>();
        case GEO_FENCE_TYPE_CYLINDER:
            return std::make_unique<CGeoFenceCylinder>();
        default:
            return nullptr;
    }
}

}  // namespace

bool CGeoFenceBase::readInt32(const Json& message, const char* key, int32_t& value) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer()) {
        return false;
    }
    // Unsigned numbers are compared before any signed conversion: 18446744073709551615 read as
    // int64_t would come out as -1 and pass the range check below.
    if (it->is_number_unsigned()) {
        const uint64_t number = it->get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return false;
        }
        value = static_cast<int32_t>(number);
        return true;
    }
    const int64_t number = it->get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

// Puts latitude in x and longitude in y, the order the isInside methods rely on. A missing "l"
// means altitude 0, but one of the wrong type fails the vertex. The output may be partly written
// when false is returned.
bool CGeoFenceBase::parseVertex(const Json& message, const std::string& key, POINT_3D& vertex) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_object()) {
        return false;
    }
    const auto latitude = it->find("a");
    const auto longitude = it->find("g");
    if (latitude == it->end() || !latitude->is_number() || longitude == it->end() ||
        !longitude->is_number()) {
        return false;
    }
    vertex.x = latitude->get<double>();
    vertex.y = longitude->get<double>();
    vertex.z = 0;
    const auto altitude = it->find("l");
    if (altitude != it->end()) {
        if (!altitude->is_number()) {
            return false;
        }
        vertex.z = altitude->get<double>();
    }
    // Out-of-range coordinates would make every distance meaningless.
    return isLatitude(vertex.x) && isLongitude(vertex.y) && std::isfinite(vertex.z);
}

bool CGeoFenceBase::parseVertices(const Json& message, int32_t count,
                                  std::vector<POINT_3D>& vertices) {
    vertices.clear();
    // A fence without a vertex has nothing to test against.
    if (count < 1) {
        return false;
    }
    // No space is reserved from count, which comes from the message: a count of 2000000000 with
    // vertices "0" to "3" stops at the missing "4".
    for (int32_t i = 0; i < count; ++i) {
        POINT_3D vertex;
        if (!parseVertex(message, std::to_string(i), vertex)) {
            vertices.clear();
            return false;
        }
        vertices.push_back(vertex);
    }
    return true;
}

bool CGeoFenceBase::parse(const Json& message) {
    // The order matters: the depth is checked before m_message copies the document, and "n" is
    // validated before the const lookup below, which requires the key to exist.
    if (!message.is_object() || !isShallow(message) || !readInt32(message, "t", m_shape) ||
        !validateField(message, "n", Json::value_t::string)) {
        return false;
    }
    int32_t outside = 0;
    if (!readInt32(message, "o", outside) || !readInt32(message, "a", m_action)) {
        return false;
    }
    m_name = message["n"].get<std::string>();
    // Only 1 sets the flag; 0, 2 or another integer leaves it false.
    m_keep_outside = outside == 1;
    m_message = message;
    return true;
}

bool CGeoFenceCylinder::parse(const Json& message) {
    if (!CGeoFenceBase::parse(message)) {
        return false;
    }
    POINT_3D centre;
    if (!parseVertex(message, "0", centre) || !readInt32(message, "r", m_radius)) {
        return false;
    }
    m_center_latitude = centre.x;
    m_center_longitude = centre.y;
    m_center_altitude = centre.z;
    return true;
}

// Distance to the centre minus the radius: with radius 100, a point 120 m away gives 20 and one 30
// m away gives -70.
double CGeoFenceCylinder::isInside(double latitude, double longitude, double /*altitude*/) const {
    return calcGPSDistance(m_center_latitude, m_center_longitude, latitude, longitude) - m_radius;
}

bool CGeoFencePolygon::parse(const Json& message) {
    int32_t count = 0;
    return CGeoFenceBase::parse(message) && readInt32(message, "c", count) &&
           parseVertices(message, count, m_vertices);
}

double CGeoFencePolygon::isInside(double latitude, double longitude, double /*altitude*/) const {
    // Inside is a flat 0 with no depth, whereas the cylinder and the line go negative.
    if (inPolygon(latitude, longitude, m_vertices)) {
        return 0;
    }
    // Outside: the distance to the nearest edge. It is never 0 away from the edges, so a
    // vehicle without a fix at 0, 0 is not taken for being inside.
    double nearest = std::numeric_limits<double>::infinity();
    const std::size_t count = m_vertices.size();
    // j trails i and starts at the last vertex, so the closing edge is covered: four vertices give
    // edges 3-0, 0-1, 1-2 and 2-3.
    for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
        nearest = std::min(
            nearest, findDistanceToSegment(latitude, longitude, m_vertices[j].x, m_vertices[j].y,
                                           m_vertices[i].x, m_vertices[i].y));
    }
    return nearest;
}

bool CGeoFenceLine::parse(const Json& message) {
    int32_t count = 0;
    return CGeoFenceBase::parse(message) && readInt32(message, "c", count) &&
           parseVertices(message, count, m_vertices) && readInt32(message, "r", m_width);
}

double CGeoFenceLine::isInside(double latitude, double longitude, double /*altitude*/) const {
    double nearest = FAR_AWAY_M;
    // Comparing i + 1 avoids size() - 1, which would wrap around for an empty list. The line is
    // not closed: three vertices give two segments.
    for (std::size_t i = 0; i + 1 < m_vertices.size(); ++i) {
        nearest = std::min(
            nearest, findDistanceToSegment(latitude, longitude, m_vertices[i].x, m_vertices[i].y,
                                           m_vertices[i + 1].x, m_vertices[i + 1].y));
    }
    // With m_width 5, a point 12 m from the nearest segment gives 7 and one 3 m away gives -2.
    return nearest - m_width;
}

std::unique_ptr<CGeoFenceBase> CGeoFenceFactory::getGeoFenceObject(const Json& description) {
    std::unique_ptr<CGeoFenceBase> fence = makeShape(description);
    // A shape whose parse fails is destroyed on return, and the caller gets nullptr, which
    // CGeoFenceManager::addFence turns down.
    if (!fence || !fence->parse(description)) {
        LOG_WARNING << "Fence description dropped: unknown shape or bad field";
        return nullptr;
    }
    return fence;
}

}  // namespace kovra::fcb::geofence
