// One periodic fence check: evaluateFences over 100 fences of 50 vertices each, with the
// vehicle inside none of them or inside some. After the first call nothing changes state, so
// each iteration is the steady cost the scheduler pays every 500 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "fcb_geo_fence_base.h"
#include "fcb_geo_fence_manager.h"

namespace {

using kovra::fcb::geofence::CGeoFenceFactory;
using kovra::fcb::geofence::CGeoFenceManager;

constexpr int kFences = 100;
constexpr int kVertices = 50;
constexpr int kInsideSome = 10;
constexpr double kVehicleLatitude = 47.397742;
constexpr double kVehicleLongitude = 8.545594;
const std::string kParty = "party_bench";

// The singleton keeps its fences for the whole process; each benchmark needs its own set.
class Manager : public CGeoFenceManager {};

// A 50-gon of about 200 m radius round the centre, or for t = 1 a 50-vertex corridor of
// 30 m half-width across it.
Json fenceDescription(int shape, const std::string& name, double latitude, double longitude) {
    Json description = {{"t", shape}, {"n", name}, {"o", 1}, {"a", 6}, {"c", kVertices}};
    if (shape == 1) {
        description["r"] = 30;
    }
    constexpr double kRadiusDegrees = 0.002;
    for (int i = 0; i < kVertices; ++i) {
        // A corridor runs straight through the centre, a polygon goes round it.
        const double angle = 2.0 * M_PI * i / kVertices;
        const double along = 2.0 * i / (kVertices - 1) - 1.0;
        const double north = shape == 1 ? along : std::sin(angle);
        const double east = shape == 1 ? 0.0 : std::cos(angle);
        description[std::to_string(i)] = {{"a", latitude + kRadiusDegrees * north},
                                          {"g", longitude + kRadiusDegrees * east}};
    }
    return description;
}

// Fences on a 10 x 10 grid 1 km apart, well clear of the vehicle; the first `around_vehicle`
// are centred on the vehicle instead.
void addFences(Manager& manager, int shape, int around_vehicle) {
    manager.setOwnPartyID(kParty);
    for (int i = 0; i < kFences; ++i) {
        const std::string name = "fence_" + std::to_string(i);
        double latitude = kVehicleLatitude + 0.01 * (1 + i / 10);
        double longitude = kVehicleLongitude + 0.01 * (1 + i % 10);
        if (i < around_vehicle) {
            latitude = kVehicleLatitude;
            longitude = kVehicleLongitude;
        }
        manager.addFence(CGeoFenceFactory::getGeoFenceObject(
            fenceDescription(shape, name, latitude, longitude)));
        manager.attachToGeoFence(kParty, name);
    }
}

void BM_EvaluateFences(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const int around_vehicle = static_cast<int>(state.range(1));
    Manager manager;
    addFences(manager, shape, around_vehicle);
    // The first evaluation reports every fence; the steady state reports none.
    const auto first = manager.evaluateFences(kVehicleLatitude, kVehicleLongitude, 100.0);
    if (first.size() != static_cast<std::size_t>(kFences)) {
        state.SkipWithError("not every fence was built and attached");
        return;
    }
    for (auto _ : state) {
        auto hits = manager.evaluateFences(kVehicleLatitude, kVehicleLongitude, 100.0);
        benchmark::DoNotOptimize(hits);
    }
}

}  // namespace

// Polygons (t = 2) and corridors (t = 1); the vehicle inside none, then inside ten.
BENCHMARK(BM_EvaluateFences)
    ->ArgNames({"shape", "inside"})
    ->Args({2, 0})
    ->Args({2, kInsideSome})
    ->Args({1, 0})
    ->Args({1, kInsideSome})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
