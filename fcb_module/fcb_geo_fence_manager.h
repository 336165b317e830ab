#pragma once

// The registry of every fence the unit has received, the parties attached to each, and the
// periodic inside test for the unit's own party.

#include "fcb_geo_fence_base.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::fcb::geofence {

struct GEO_FENCE_PARTY {
    std::string party_id;
    // -infinity until the first evaluation, so that one always reports.
    double last_value = -std::numeric_limits<double>::infinity();
};

struct GEO_FENCE_STRUCT {
    std::unique_ptr<CGeoFenceBase> fence;
    std::vector<GEO_FENCE_PARTY> parties;
    // First entry of the unit's own party, -1 when none.
    int32_t own_index = -1;
};

// One change of the inside state of a fence of the unit's own party.
struct GEO_FENCE_HIT {
    std::string name;
    double distance = 0;
    bool in_zone = false;
    bool keep_outside = false;
    int32_t action = 0;
};

// Fences are added, attached and cleared on the module link's receiver thread and evaluated
// on the scheduler thread. m_mutex guards m_fences with every fence and party entry in it.
// The fence records handed out stay valid until clearGeoFences removes them, which happens
// on the receiver thread, the thread that reads them.
class CGeoFenceManager {
public:
    static CGeoFenceManager& getInstance();

    CGeoFenceManager(const CGeoFenceManager&) = delete;
    CGeoFenceManager& operator=(const CGeoFenceManager&) = delete;

    // The unit's own party id, against which the own index of every fence is kept.
    void setOwnPartyID(const std::string& party_id);
    std::string getOwnPartyID() const;
    // False, dropping the fence, when there is none or its name is already registered.
    bool addFence(std::unique_ptr<CGeoFenceBase> fence);
    // The fence named exactly `name`, else the first in name order whose name contains it;
    // none for an empty name.
    GEO_FENCE_STRUCT* getFenceByName(const std::string& name);
    // True when a party entry was added; the caller then reports the attachment.
    bool attachToGeoFence(const std::string& party_id, const std::string& fence_name);
    void detachFromGeoFence(const std::string& party_id, GEO_FENCE_STRUCT& fence);
    // First entry whose id contains `party_id`, -1 when none.
    int32_t getIndexOfPartyInGeoFence(const std::string& party_id,
                                      const GEO_FENCE_STRUCT& fence) const;
    // In name order; empty for an empty party id.
    std::vector<GEO_FENCE_STRUCT*> getFencesOfParty(const std::string& party_id);
    // A fence found by getFenceByName holds an entry of the party.
    bool isAttached(const std::string& party_id, const std::string& fence_name);
    // Detaches every party from the fences whose name contains `name`; removes every fence
    // for an empty name, else only the one named exactly `name`.
    void clearGeoFences(const std::string& name);

    // Inside test of every fence of the own party at the position; returns the fences whose
    // state changed since the last call (sign of the value), and remembers the new values.
    std::vector<GEO_FENCE_HIT> evaluateFences(double latitude, double longitude, double altitude);

protected:
    CGeoFenceManager() = default;

private:
    GEO_FENCE_STRUCT* findFence(const std::string& name);
    static int32_t findParty(const std::string& party_id, const GEO_FENCE_STRUCT& fence);
    std::vector<GEO_FENCE_STRUCT*> fencesOfParty(const std::string& party_id);
    void updateOwnIndex(GEO_FENCE_STRUCT& fence) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<GEO_FENCE_STRUCT>> m_fences;
    std::string m_own_party_id;
};

}  // namespace kovra::fcb::geofence
