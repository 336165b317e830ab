/*
 * Computes distances, bearings and containment for fence checks. Distances and bearings are worked
 * out on a sphere, while the polygon test and the projection onto a segment treat degrees as flat
 * coordinates; findDistanceToSegment joins the two. The functions keep no state.
 */
#include "gps.h"

#include <algorithm>
#include <cmath>

namespace kovra::fcb::geofence {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double EARTH_RADIUS_M = 6372797.56085;
constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

double toRadians(double degrees) {
    return degrees * PI / 180.0;
}

double squaredSine(double radians) {
    const double s = std::sin(radians);
    return s * s;
}

}  // namespace

double calcGPSDistance(double lat1, double lon1, double lat2, double lon2) {
    const double phi1 = toRadians(lat1);
    const double phi2 = toRadians(lat2);
    double h = squaredSine((phi1 - phi2) / 2.0) +
               std::cos(phi2) * std::cos(phi1) * squaredSine(toRadians(lon1 - lon2) / 2.0);
    // Rounding can push h just past 1 for antipodal points, and sqrt(1 - h) would be NaN.
    h = std::clamp(h, 0.0, 1.0);
    return 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h)) * EARTH_RADIUS_M;
}

bool inPolygon(double x, double y, const std::vector<POINT_3D>& vertices) {
    bool inside = false;
    const std::size_t count = vertices.size();
    // With no vertices count - 1 wraps around, but the loop body never runs and j is not used.
    // Otherwise the first edge joins the last vertex to the first, closing the polygon.
    for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
        const POINT_3D& vi = vertices[i];
        const POINT_3D& vj = vertices[j];
        // The sides differ, so vi.y != vj.y and the division is safe.
        if ((y < vi.y) != (y < vj.y) && x < (vj.x - vi.x) * (y - vi.y) / (vj.y - vi.y) + vi.x) {
            inside = !inside;
        }
    }
    return inside;
}

POINT_2D findIntersectionPoint(double px, double py, double x1, double y1, double x2, double y2) {
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    const double length2 = dx * dx + dy * dy;
    // Also catches a segment so short that its squared length underflows.
    if (length2 == 0.0) {
        return {x1, y1};
    }
    const double t = ((px - x1) * dx + (py - y1) * dy) / length2;
    // t is the position along the segment, 0 at the first end and 1 at the second. From (0, 0) to
    // (10, 0), a point at x = 15 gives 1.5 and is held at (10, 0).
    if (t < 0.0) {
        return {x1, y1};
    }
    if (t > 1.0) {
        return {x2, y2};
    }
    return {x1 + t * dx, y1 + t * dy};
}

double findDistanceToSegment(double px, double py, double x1, double y1, double x2, double y2) {
    const POINT_2D nearest = findIntersectionPoint(px, py, x1, y1, x2, y2);
    return calcGPSDistance(px, py, nearest.x, nearest.y);
}

// Longitude comes before latitude here, unlike in calcGPSDistance.
double calculateBearing(double lon1, double lat1, double lon2, double lat2) {
    const double phi1 = toRadians(lat1);
    const double phi2 = toRadians(lat2);
    const double delta_lambda = toRadians(lon2 - lon1);
    const double theta = std::atan2(
        std::sin(delta_lambda) * std::cos(phi2),
        std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(delta_lambda));
    // atan2 yields -180 to 180 degrees; adding 360 before the remainder turns -90 into 270 and
    // leaves 90 as 90.
    return std::fmod(theta * DEGREES_PER_RADIAN + 360.0, 360.0);
}

}  // namespace kovra::fcb::geofence
