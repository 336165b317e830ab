/*
 * Keeps the fences by name with the parties attached to each, and reports when the unit's own
 * party changes sides of a fence. A fence is added first, then parties are attached to it, and
 * evaluateFences then tests a position against the fences that hold the own party. Each fence
 * caches the own party's index, which is recomputed whenever its party list or the own id changes.
 * One non-recursive mutex guards all this: the public methods lock it and the private helpers
 * expect it to be held, so a helper must not call a public method.
 */
#include "fcb_geo_fence_manager.h"

#include "logging.h"

#include <cstdio>
#include <iostream>

namespace kovra::fcb::geofence {

namespace {

// Gives 1, 0 or -1. Zero is a class of its own, which is what separates a polygon's inside value
// of 0 from a positive distance.
int sign(double value) {
    return (value > 0) - (value < 0);
}

// An empty part is found in every text, so callers for which that matters test for it first.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

CGeoFenceManager& CGeoFenceManager::getInstance() {
    static CGeoFenceManager instance;
    return instance;
}

void CGeoFenceManager::setOwnPartyID(const std::string& party_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_own_party_id = party_id;
    for (auto& [name, fence] : m_fences) {
        updateOwnIndex(*fence);
    }
}

std::string CGeoFenceManager::getOwnPartyID() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_own_party_id;
}

bool CGeoFenceManager::addFence(std::unique_ptr<CGeoFenceBase> fence) {
    if (!fence) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The name is copied while fence still owns the object; the move below leaves fence null. A
    // duplicate name is refused and the stored fence stays as it was.
    const std::string name = fence->getName();
    if (m_fences.count(name) != 0) {
        return false;
    }
    auto entry = std::make_unique<GEO_FENCE_STRUCT>();
    entry->fence = std::move(fence);
    m_fences.emplace(name, std::move(entry));
    return true;
}

// The manager keeps ownership. The pointer survives later additions, because entries are held
// through unique_ptr, but it dangles once clearGeoFences erases the entry.
GEO_FENCE_STRUCT* CGeoFenceManager::getFenceByName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findFence(name);
}

bool CGeoFenceManager::attachToGeoFence(const std::string& party_id,
                                        const std::string& fence_name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    GEO_FENCE_STRUCT* fence = findFence(fence_name);
    if (fence == nullptr || party_id.empty()) {
        return false;
    }
    // The new party goes to the end, so the indexes of those already attached don't move.
    fence->parties.push_back(GEO_FENCE_PARTY{party_id});
    updateOwnIndex(*fence);
    return true;
}

void CGeoFenceManager::detachFromGeoFence(const std::string& party_id, GEO_FENCE_STRUCT& fence) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty id is contained in every id and would detach somebody else.
    const int32_t index = party_id.empty() ? -1 : findParty(party_id, fence);
    if (index >= 0) {
        fence.parties.erase(fence.parties.begin() + index);
    }
    // Erasing shifts the later parties down: with the own party at index 2, removing index 0 moves
    // it to 1, and a stale index would pick the wrong entry.
    updateOwnIndex(fence);
}

int32_t CGeoFenceManager::getIndexOfPartyInGeoFence(const std::string& party_id,
                                                    const GEO_FENCE_STRUCT& fence) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findParty(party_id, fence);
}

std::vector<GEO_FENCE_STRUCT*> CGeoFenceManager::getFencesOfParty(const std::string& party_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return fencesOfParty(party_id);
}

bool CGeoFenceManager::isAttached(const std::string& party_id, const std::string& fence_name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const GEO_FENCE_STRUCT* fence = findFence(fence_name);
    return fence != nullptr && !party_id.empty() && findParty(party_id, *fence) >= 0;
}

void CGeoFenceManager::clearGeoFences(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [fence_name, fence] : m_fences) {
        // Detaching goes by partial name and removal below by exact name: clearing "A" empties the
        // party lists of both "A" and "AB" but erases just "A". An empty name matches every fence
        // and clears them all.
        if (contains(fence_name, name)) {
            fence->parties.clear();
            fence->own_index = -1;
        }
    }
    if (name.empty()) {
        m_fences.clear();
    } else {
        m_fences.erase(name);
    }
}

std::vector<GEO_FENCE_HIT> CGeoFenceManager::evaluateFences(double latitude, double longitude,
                                                            double altitude) {
    std::vector<GEO_FENCE_HIT> hits;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (GEO_FENCE_STRUCT* entry : fencesOfParty(m_own_party_id)) {
        if (entry->own_index < 0 ||
            static_cast<std::size_t>(entry->own_index) >= entry->parties.size()) {
            continue;
        }
        GEO_FENCE_PARTY& own = entry->parties[entry->own_index];
        const CGeoFenceBase& fence = *entry->fence;
        const double value = fence.isInside(latitude, longitude, altitude);
        // Minus infinity stands for no earlier result, so the first value is reported whichever
        // side it is on. After that only a change of sign counts: from 20 to 5 is skipped and 20
        // stays stored, then -3 gives a hit.
        if (own.last_value != -std::numeric_limits<double>::infinity() &&
            sign(own.last_value) == sign(value)) {
            continue;
        }
        char text[64];
        std::snprintf(text, sizeof(text), "%f", value);
        std::cout << "in_zone_new" << text << std::endl;
        LOG_INFO << "Fence " << fence.getName() << " in_zone_new " << text;
        own.last_value = value;
        hits.push_back(GEO_FENCE_HIT{fence.getName(), value, value <= 0, fence.isKeepOutside(),
                                     fence.getAction()});
    }
    return hits;
}

GEO_FENCE_STRUCT* CGeoFenceManager::findFence(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    // An exact name wins: otherwise a fence just received as "F" could be attached to an
    // older "AF" that sorts before it.
    const auto exact = m_fences.find(name);
    if (exact != m_fences.end()) {
        return exact->second.get();
    }
    // Falls back to the first stored name that contains the given one, so "North" can find
    // "AreaNorth1".
    for (auto& [fence_name, fence] : m_fences) {
        if (contains(fence_name, name)) {
            return fence.get();
        }
    }
    return nullptr;
}

// The stored id must contain the given one, not the reverse: "12" finds "unit12". The first match
// wins, and -1 means none.
int32_t CGeoFenceManager::findParty(const std::string& party_id, const GEO_FENCE_STRUCT& fence) {
    for (std::size_t i = 0; i < fence.parties.size(); ++i) {
        if (contains(fence.parties[i].party_id, party_id)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

std::vector<GEO_FENCE_STRUCT*> CGeoFenceManager::fencesOfParty(const std::string& party_id) {
    std::vector<GEO_FENCE_STRUCT*> fences;
    if (party_id.empty()) {
        return fences;
    }
    for (auto& [name, fence] : m_fences) {
        if (findParty(party_id, *fence) >= 0) {
            fences.push_back(fence.get());
        }
    }
    return fences;
}

// Must run after each change to the parties or to the own id. With -1, evaluateFences skips the
// fence.
void CGeoFenceManager::updateOwnIndex(GEO_FENCE_STRUCT& fence) const {
    fence.own_index = m_own_party_id.empty() ? -1 : findParty(m_own_party_id, fence);
}

}  // namespace kovra::fcb::geofence
