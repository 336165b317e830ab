#pragma once

// Spherical-earth geometry of the geofences. Angles are degrees; distances metres.

#include <vector>

namespace kovra::fcb::geofence {

// x latitude, y longitude (degrees), z altitude (metres).
struct POINT_3D {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct POINT_2D {
    double x = 0;
    double y = 0;
};

// Great-circle (haversine) distance.
double calcGPSDistance(double lat1, double lon1, double lat2, double lon2);

// Crossing-number test on the plane of degrees; false without vertices.
bool inPolygon(double x, double y, const std::vector<POINT_3D>& vertices);

// Distance from (px, py) to the nearest point of the segment (x1, y1)-(x2, y2).
double findDistanceToSegment(double px, double py, double x1, double y1, double x2, double y2);

// Projection of (px, py) on the segment in the plane of degrees, clamped to its ends.
POINT_2D findIntersectionPoint(double px, double py, double x1, double y1, double x2, double y2);

// Initial bearing from the first point to the second, in [0, 360).
double calculateBearing(double lon1, double lat1, double lon2, double lat2);

}  // namespace kovra::fcb::geofence
