// Any fence description, through the factory, the registry and one evaluation.

#include "fcb_geo_fence_manager.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kovra::fcb::geofence::CGeoFenceFactory;
using kovra::fcb::geofence::CGeoFenceManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Json description = Json::parse(data, data + size, nullptr, false);
    if (description.is_discarded()) {
        return 0;
    }
    auto fence = CGeoFenceFactory::getGeoFenceObject(description);
    if (!fence) {
        return 0;
    }
    // The last pair lies far outside valid latitudes and longitudes, so a fence must give a finite
    // result there too, neither NaN nor infinity.
    for (const auto& [latitude, longitude] :
         {std::pair{0.0, 0.0}, {47.5, 8.25}, {-90.0, 180.0}, {214.7483647, -214.7483648}}) {
        if (!std::isfinite(fence->isInside(latitude, longitude, 0))) {
            std::abort();
        }
    }
    // This registry is shared by every input in the process, so a fence left in it would reach the
    // next one.
    CGeoFenceManager& registry = CGeoFenceManager::getInstance();
    registry.setOwnPartyID("unit");
    // Copied out before the move below, which leaves fence empty.
    const std::string name = fence->getName();
    registry.addFence(std::move(fence));
    registry.attachToGeoFence("unit", name);
    registry.evaluateFences(47.5, 8.25, 0);
    registry.clearGeoFences("");
    return 0;
}
