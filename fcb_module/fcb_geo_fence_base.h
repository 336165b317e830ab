#pragma once

// The three fence shapes drawn in the cloud and the factory that builds them from a fence
// description (the body of a fence definition message).

#include "gps.h"
#include "helpers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kovra::fcb::geofence {

// "t" of a fence description.
enum GEO_FENCE_TYPE : int32_t {
    GEO_FENCE_TYPE_LINE = 1,
    GEO_FENCE_TYPE_POLYGON = 2,
    GEO_FENCE_TYPE_CYLINDER = 3,
};

class CGeoFenceBase {
public:
    virtual ~CGeoFenceBase() = default;

    // False when a field is missing, of the wrong type or out of range; the fence is then
    // unusable and must not be evaluated.
    virtual bool parse(const Json& message);
    // Signed distance-like value in metres: <= 0 inside, > 0 outside. Altitude is not used.
    virtual double isInside(double latitude, double longitude, double altitude) const = 0;
    // The description as it was received.
    virtual const Json& getMessage() const { return m_message; }

    int32_t getShape() const { return m_shape; }
    const std::string& getName() const { return m_name; }
    bool isKeepOutside() const { return m_keep_outside; }
    int32_t getAction() const { return m_action; }

protected:
    // Vertices "0" ... count-1 of the description.
    static bool parseVertices(const Json& message, int32_t count, std::vector<POINT_3D>& vertices);
    static bool parseVertex(const Json& message, const std::string& key, POINT_3D& vertex);
    static bool readInt32(const Json& message, const char* key, int32_t& value);

    int32_t m_shape = 0;
    std::string m_name;
    bool m_keep_outside = false;
    int32_t m_action = 0;
    double m_center_latitude = 0;
    double m_center_longitude = 0;
    double m_center_altitude = 0;
    Json m_message;
};

class CGeoFenceCylinder : public CGeoFenceBase {
public:
    bool parse(const Json& message) override;
    double isInside(double latitude, double longitude, double altitude) const override;

private:
    int32_t m_radius = 0;
};

class CGeoFencePolygon : public CGeoFenceBase {
public:
    bool parse(const Json& message) override;
    double isInside(double latitude, double longitude, double altitude) const override;

private:
    std::vector<POINT_3D> m_vertices;
};

// A corridor of half-width "r" along a polyline.
class CGeoFenceLine : public CGeoFenceBase {
public:
    bool parse(const Json& message) override;
    double isInside(double latitude, double longitude, double altitude) const override;

private:
    std::vector<POINT_3D> m_vertices;
    int32_t m_width = 0;
};

class CGeoFenceFactory {
public:
    // A parsed fence, or none for an unknown "t" or a description it could not read.
    static std::unique_ptr<CGeoFenceBase> getGeoFenceObject(const Json& description);
};

}  // namespace kovra::fcb::geofence
