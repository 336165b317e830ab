/*
 * Checks the fence geometry at three levels: the plain functions for distance, containment,
 * projection and bearing, then the shapes built from JSON, then the descriptions the factory must
 * refuse. Positions are in degrees and distances in metres. A shape's isInside returns a signed
 * distance rather than a flag: positive is outside, while inside is negative for cylinders and
 * lines and exactly 0 for polygons. The helpers cylinder, polygon and line build valid
 * descriptions, which later tests alter one field at a time.
 */
#include "fcb_geo_fence_base.h"
#include "gps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::fcb::geofence {
namespace {

// Metres per degree of a great circle at the module's earth radius.
constexpr double METRES_PER_DEGREE = 111226.3;

TEST(GeoFenceGeometry, GreatCircleDistance) {
    struct Case {
        double lat1, lon1, lat2, lon2, metres, tolerance;
    };
    // The expected values follow from 111226.3 m per degree: 0.001 degree gives 111.2 m, and half
    // a circle gives 180 * 111226.3 = 20020734 m. Swapping the two points must not change the
    // result.
    const std::vector<Case> cases = {
        {0, 0, 0, 1, 111226.3, 0.5},
        {0, 1, 0, 0, 111226.3, 0.5},
        {47.5, 8.25, 47.5, 8.25, 0, 1e-9},
        {0, 0, 0, 180, 20020734.0, 1.0},  // antipodal: rounding must not give NaN
        {90, 0, -90, 0, 20020734.0, 1.0},
        {47.0, 8.0, 47.001, 8.0, 111.2, 0.1},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(calcGPSDistance(c.lat1, c.lon1, c.lat2, c.lon2), c.metres, c.tolerance)
            << c.lat1 << "," << c.lon1 << " to " << c.lat2 << "," << c.lon2;
    }
}

TEST(GeoFenceGeometry, CrossingNumberInsideTest) {
    // The outline is not closed by repeating the first vertex; the edge from the last vertex back
    // to the first is implied.
    const std::vector<POINT_3D> square = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    // A "U" open towards +x: the notch between its arms is outside.
    const std::vector<POINT_3D> u_shape = {{0, 0, 0}, {3, 0, 0}, {3, 1, 0}, {1, 1, 0},
                                           {1, 2, 0}, {3, 2, 0}, {3, 3, 0}, {0, 3, 0}};
    struct Case {
        const std::vector<POINT_3D>* vertices;
        double x, y;
        bool inside;
    };
    const std::vector<POINT_3D> none;
    // The "U" has its base at x 0 to 1 and arms at y 0 to 1 and y 2 to 3. Point 2, 1.5 lies in the
    // notch, where a ray crosses the outline an even number of times, so a test against the
    // bounding box alone would wrongly accept it. A polygon without vertices contains nothing.
    const std::vector<Case> cases = {
        {&square, 0.5, 0.5, true},  {&square, 2, 2, false},    {&square, -0.1, 0.5, false},
        {&square, 0.5, 1.2, false}, {&u_shape, 2, 1.5, false}, {&u_shape, 0.5, 1.5, true},
        {&u_shape, 2, 0.5, true},   {&none, 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inPolygon(c.x, c.y, *c.vertices), c.inside) << c.x << "," << c.y;
    }
}

TEST(GeoFenceGeometry, ProjectionOnASegmentIsClampedToItsEnds) {
    struct Case {
        double px, py, x1, y1, x2, y2, x, y;
    };
    // The point 0.5, 5 projects to five times the length of the segment 0,0 to 0,1 and is pulled
    // back to the end 0,1. For a length of 1e-200 the square is below the smallest double and
    // becomes 0; the segment must then be treated as a single point, because dividing by that 0
    // would give no usable position.
    const std::vector<Case> cases = {
        {0.5, 5, 0, 0, 0, 1, 0, 1},                                  // beyond the end
        {0.5, -5, 0, 0, 0, 1, 0, 0},                                 // before the start
        {0.5, 0.25, 0, 0, 0, 1, 0, 0.25}, {3, 4, 1, 1, 1, 1, 1, 1},  // a segment of one point
        {1, 0, 0, 0, 1e-200, 0, 0, 0},                               // squared length underflows
    };
    for (const auto& c : cases) {
        const POINT_2D point = findIntersectionPoint(c.px, c.py, c.x1, c.y1, c.x2, c.y2);
        EXPECT_DOUBLE_EQ(point.x, c.x) << c.px << "," << c.py;
        EXPECT_DOUBLE_EQ(point.y, c.y) << c.px << "," << c.py;
    }
    // The nearest point is 0, 0.5, which is 0.001 degree away. The projection works in degrees,
    // but this result is in metres.
    EXPECT_NEAR(findDistanceToSegment(0.001, 0.5, 0, 0, 0, 1), 111.2, 0.1);
}

TEST(GeoFenceGeometry, Bearing) {
    struct Case {
        // Longitude comes before latitude here, the reverse of calcGPSDistance.
        double lon1, lat1, lon2, lat2, degrees;
    };
    // Bearings run clockwise from north. Due west has to come out as 270, not as the -90 that an
    // arctangent yields.
    const std::vector<Case> cases = {
        {0, 0, 0, 1, 0},
        {0, 0, 1, 0, 90},
        {0, 1, 0, 0, 180},
        {1, 0, 0, 0, 270},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(calculateBearing(c.lon1, c.lat1, c.lon2, c.lat2), c.degrees, 1e-9);
    }
}

// The radius is passed as Json so that a test can supply a fraction or an oversized number without
// it being converted to int first.
Json cylinder(const Json& radius_m) {
    return {{"t", 3}, {"n", "C"},      {"o", 1},
            {"a", 2}, {"r", radius_m}, {"0", {{"a", 0.0}, {"g", 0.0}}}};
}

TEST(GeoFenceShapes, CylinderIsDistanceFromTheCentreMinusTheRadius) {
    const auto fence = CGeoFenceFactory::getGeoFenceObject(cylinder(100));
    ASSERT_NE(fence, nullptr);
    EXPECT_NEAR(fence->isInside(50 / METRES_PER_DEGREE, 0, 0), -50, 0.01);
    EXPECT_NEAR(fence->isInside(150 / METRES_PER_DEGREE, 0, 0), 50, 0.01);
    EXPECT_NEAR(fence->isInside(0, 0, 1000), -100, 1e-9);  // altitude plays no part
}

// Vertices are stored under the keys "0", "1" and so on, and "c" announces how many there are. An
// empty list gives a count of 0 and no vertex keys.
Json polygon(const std::vector<std::pair<double, double>>& vertices) {
    Json fence = {{"t", 2}, {"n", "P"}, {"o", 0}, {"a", 10}, {"c", vertices.size()}};
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        fence[std::to_string(i)] = {{"a", vertices[i].first}, {"g", vertices[i].second}};
    }
    return fence;
}

TEST(GeoFenceShapes, PolygonIsZeroInsideAndTheDistanceToItsNearestEdgeOutside) {
    const auto square =
        CGeoFenceFactory::getGeoFenceObject(polygon({{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
    ASSERT_NE(square, nullptr);
    // Inside a polygon the result is exactly 0, with no depth given, so a caller cannot see how
    // close the edge is.
    EXPECT_EQ(square->isInside(0.5, 0.5, 0), 0);
    EXPECT_GT(square->isInside(2, 2, 0), 0);

    // The first square has a corner at 0, 0, so it cannot show what happens to a position of 0, 0
    // outside a fence; this one lies far from it.
    const auto away =
        CGeoFenceFactory::getGeoFenceObject(polygon({{47, 8}, {47, 9}, {48, 9}, {48, 8}}));
    ASSERT_NE(away, nullptr);
    EXPECT_EQ(away->isInside(47.5, 8.5, 0), 0);
    // 0.001 degree of latitude south of the southern edge.
    EXPECT_NEAR(away->isInside(46.999, 8.5, 0), 111.2, 0.1);
    // A vehicle without a fix reports 0, 0: outside, never taken for inside; its nearest
    // point of the polygon is the corner 47, 8.
    EXPECT_NEAR(away->isInside(0, 0, 0), 5285228.4, 1.0);
}

// Shares the vertex layout of polygon; only the type, the name and the added half width "r"
// differ.
Json line(const std::vector<std::pair<double, double>>& vertices, int half_width) {
    Json fence = polygon(vertices);
    fence["t"] = 1;
    fence["n"] = "L";
    fence["r"] = half_width;
    return fence;
}

TEST(GeoFenceShapes, LineIsTheDistanceToTheNearestSegmentMinusTheHalfWidth) {
    // The line has two legs, one along the equator to longitude 1 and one north from there.
    const auto corridor = CGeoFenceFactory::getGeoFenceObject(line({{0, 0}, {0, 1}, {1, 1}}, 10));
    ASSERT_NE(corridor, nullptr);
    EXPECT_NEAR(corridor->isInside(0, 0.5, 0), -10, 1e-6);
    // 0.001 degree is 111.2 m, less the half width of 10 m gives 101.2 m.
    EXPECT_NEAR(corridor->isInside(0.001, 0.5, 0), 101.2, 0.1);
    EXPECT_NEAR(corridor->isInside(0.5, 1.001, 0), 101.2, 0.1);  // beside the second leg
    EXPECT_NEAR(corridor->isInside(0, -0.001, 0), 101.2, 0.1);   // before the first vertex

    const auto point = CGeoFenceFactory::getGeoFenceObject(line({{0, 0}}, 10));
    ASSERT_NE(point, nullptr);
    // A single vertex forms no segment, so the distance keeps its large starting value of 9999999.
    // Even a position on the vertex itself therefore counts as far outside.
    EXPECT_EQ(point->isInside(0, 0, 0), 9999999 - 10);
}

TEST(GeoFenceShapes, DescriptionFieldsAreKept) {
    Json description = cylinder(25);
    // The vertex altitude "l" is optional: the other cylinders are built without it. When given,
    // it must survive in the message returned below.
    description["0"]["l"] = 12.5;
    const auto fence = CGeoFenceFactory::getGeoFenceObject(description);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(fence->getShape(), GEO_FENCE_TYPE_CYLINDER);
    EXPECT_EQ(fence->getName(), "C");
    EXPECT_TRUE(fence->isKeepOutside());
    EXPECT_EQ(fence->getAction(), 2);
    EXPECT_EQ(fence->getMessage(), description);

    // Only the value 1 means keep outside; any other number tried here, including 2 and -1, reads
    // as keep inside.
    for (const int outside : {0, 2, -1}) {
        description["o"] = outside;
        EXPECT_FALSE(CGeoFenceFactory::getGeoFenceObject(description)->isKeepOutside()) << outside;
    }
}

TEST(GeoFenceShapes, FactoryRefusesWhatItCannotBuild) {
    // Each description below starts out complete and is then broken in one place. Here "c" still
    // announces three vertices after the last one is removed.
    Json missing_vertex = polygon({{0, 0}, {0, 1}, {1, 1}});
    missing_vertex.erase("2");
    Json vertex_without_longitude = polygon({{0, 0}, {0, 1}, {1, 1}});
    vertex_without_longitude["1"].erase("g");
    Json latitude_text = polygon({{0, 0}, {0, 1}, {1, 1}});
    latitude_text["1"]["a"] = "0";
    Json altitude_text = cylinder(5);
    altitude_text["0"]["l"] = "high";
    Json vertex_not_object = polygon({{0, 0}, {0, 1}, {1, 1}});
    vertex_not_object["0"] = 5;
    Json no_radius = cylinder(5);
    no_radius.erase("r");
    Json line_without_width = line({{0, 0}, {0, 1}}, 5);
    line_without_width.erase("r");
    Json no_name = cylinder(5);
    no_name.erase("n");
    Json no_outside = cylinder(5);
    no_outside.erase("o");
    Json no_action = cylinder(5);
    no_action.erase("a");
    Json count_text = polygon({{0, 0}});
    count_text["c"] = "1";
    Json count_negative = polygon({{0, 0}});
    count_negative["c"] = -1;
    Json count_huge = polygon({{0, 0}});
    // This is 2 to the power of 32, which would become 0 if it were cut down to 32 bits, so the
    // range has to be checked before narrowing.
    count_huge["c"] = 4294967296LL;

    // Json::array is needed for the first case to make the intent an array explicitly. In the
    // cases with braces, a list of pairs with text keys becomes an object.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"not an object", Json::array({1, 2})},
        {"no shape", Json{{"n", "X"}, {"o", 1}, {"a", 2}}},
        {"unknown shape", Json{{"t", 4}, {"n", "X"}, {"o", 1}, {"a", 2}}},
        {"shape zero", Json{{"t", 0}, {"n", "X"}, {"o", 1}, {"a", 2}}},
        {"shape as text", Json{{"t", "3"}, {"n", "X"}, {"o", 1}, {"a", 2}}},
        {"vertex announced but missing", missing_vertex},
        {"vertex without longitude", vertex_without_longitude},
        {"latitude as text", latitude_text},
        {"altitude as text", altitude_text},
        {"vertex not an object", vertex_not_object},
        {"latitude beyond the pole", polygon({{91, 0}, {0, 1}, {1, 1}})},
        {"longitude huge", polygon({{0, 0}, {0, 1e300}, {1, 1}})},
        {"empty polygon", polygon({})},
        {"empty line", line({}, 5)},
        {"cylinder without radius", no_radius},
        {"radius with a fraction", cylinder(10.5)},
        {"radius beyond 32 bits", cylinder(1000000000000LL)},
        {"line without width", line_without_width},
        {"no name", no_name},
        {"no keep-outside flag", no_outside},
        {"no action", no_action},
        {"count as text", count_text},
        {"count negative", count_negative},
        {"count beyond 32 bits", count_huge},
    };
    for (const auto& [what, description] : cases) {
        EXPECT_EQ(CGeoFenceFactory::getGeoFenceObject(description), nullptr) << what;
    }
}

TEST(GeoFenceShapes, FactoryRefusesADescriptionNestedFarTooDeep) {
    // Built from the inside out and never copied: a copy would recurse once per level.
    Json nested = Json::array();
    // Each pass moves the previous value into a new array, which adds one level, so the result is
    // over 100000 levels deep.
    for (int i = 0; i < 100000; ++i) {
        nested = Json::array({std::move(nested)});
    }
    Json deep = cylinder(5);
    // The key "x" is not part of a cylinder description, and the rest has the form that other
    // tests build successfully, so the refusal rests on the depth alone.
    deep["x"] = std::move(nested);
    EXPECT_EQ(CGeoFenceFactory::getGeoFenceObject(deep), nullptr);
}

}  // namespace
}  // namespace kovra::fcb::geofence
