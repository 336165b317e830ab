/*
 * Checks how a registry of geofences finds fences by name, links parties to them and turns vehicle
 * positions into hits. One fixture starts with four fences whose names partly contain one another
 * and covers lookup, attachment and removal; the other starts empty and moves a position north
 * from the fences' centre. The fences are cylinders around 0, 0, so an expected distance is the
 * metres from the centre minus the radius. Evaluation needs the own party set and attached to a
 * fence first, and each result depends on the position evaluated before it.
 */
#include "fcb_geo_fence_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::fcb::geofence {
namespace {

// Turns metres along a meridian into degrees of latitude: 500 m become 500 / 111226.3, about
// 0.0045 degrees.
constexpr double METRES_PER_DEGREE = 111226.3;
constexpr const char* OWN_PARTY = "unit-7";

// A registry of its own for each test.
class CTestFenceManager : public CGeoFenceManager {
public:
    CTestFenceManager() = default;
};

// Builds the fence from a JSON description, as the factory expects it: "t" 3 selects a cylinder,
// "o" 1 means keep outside, "r" is the radius in metres, and vertex "0" is the centre with
// latitude "a" and longitude "g".
std::unique_ptr<CGeoFenceBase> cylinderFence(const std::string& name, int keep_outside,
                                             int radius = 100, int action = 2) {
    return CGeoFenceFactory::getGeoFenceObject({{"t", 3},
                                                {"n", name},
                                                {"o", keep_outside},
                                                {"a", action},
                                                {"r", radius},
                                                {"0", {{"a", 0.0}, {"g", 0.0}}}});
}

std::vector<std::string> namesOf(const std::vector<GEO_FENCE_STRUCT*>& fences) {
    std::vector<std::string> names;
    for (const GEO_FENCE_STRUCT* fence : fences) {
        names.push_back(fence->fence->getName());
    }
    return names;
}

class GeoFenceRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // "F" is a full name and also part of "F2" and "AF", while "G" shares nothing with them.
        // This lets the tests tell exact matches, partial matches and no match apart.
        for (const char* name : {"F", "F2", "AF", "G"}) {
            ASSERT_TRUE(registry.addFence(cylinderFence(name, 1)));
        }
    }

    CTestFenceManager registry;
};

TEST_F(GeoFenceRegistry, NameLookupPrefersTheExactNameThenTheFirstContainingOne) {
    struct Case {
        const char* searched;
        const char* found;  // nullptr: none
    };
    // "F" must win over "AF" and "F2", which contain it. The empty text is contained in every
    // name, yet it has to find nothing.
    const std::vector<Case> cases = {
        {"F", "F"}, {"F2", "F2"}, {"2", "F2"}, {"A", "AF"}, {"", nullptr}, {"X", nullptr},
    };
    for (const auto& c : cases) {
        const GEO_FENCE_STRUCT* fence = registry.getFenceByName(c.searched);
        if (c.found == nullptr) {
            EXPECT_EQ(fence, nullptr) << c.searched;
        } else {
            ASSERT_NE(fence, nullptr) << c.searched;
            EXPECT_EQ(fence->fence->getName(), c.found) << c.searched;
        }
    }
}

TEST_F(GeoFenceRegistry, ASecondFenceOfTheSameNameIsDropped) {
    // The second "F" differs in flag and radius (0 and 300), so the checks below show that the
    // first one, with 1 and 100, was neither replaced nor merged.
    EXPECT_FALSE(registry.addFence(cylinderFence("F", 0, 300)));
    EXPECT_FALSE(registry.addFence(nullptr));
    EXPECT_TRUE(registry.getFenceByName("F")->fence->isKeepOutside());
    EXPECT_EQ(registry.getFenceByName("F")->fence->getMessage()["r"], 100);
}

TEST_F(GeoFenceRegistry, PartiesAttachDetachAndMatchBySubstring) {
    EXPECT_FALSE(registry.attachToGeoFence("", "F"));
    EXPECT_FALSE(registry.attachToGeoFence("gcs-1", "nothing"));
    EXPECT_TRUE(registry.attachToGeoFence("gcs-1", "F"));
    EXPECT_TRUE(registry.attachToGeoFence("gcs-1", "G"));
    EXPECT_TRUE(registry.attachToGeoFence("gcs-22", "F"));

    // Refers to the registry's own entry, so later detachments are visible through it without
    // another lookup.
    GEO_FENCE_STRUCT& f = *registry.getFenceByName("F");
    EXPECT_EQ(registry.getIndexOfPartyInGeoFence("gcs-1", f), 0);
    // The index follows the order of attachment: "gcs-1" is 0 and "gcs-22" is 1, and "22" matches
    // the latter as a substring.
    EXPECT_EQ(registry.getIndexOfPartyInGeoFence("22", f), 1);
    EXPECT_EQ(registry.getIndexOfPartyInGeoFence("gcs-3", f), -1);
    EXPECT_EQ(namesOf(registry.getFencesOfParty("gcs-1")), (std::vector<std::string>{"F", "G"}));
    // "gcs" matches both parties of "F", but the fence is listed once.
    EXPECT_EQ(namesOf(registry.getFencesOfParty("gcs")), (std::vector<std::string>{"F", "G"}));
    EXPECT_TRUE(registry.getFencesOfParty("").empty());
    EXPECT_TRUE(registry.isAttached("gcs-22", "F"));
    EXPECT_FALSE(registry.isAttached("gcs-22", "G"));
    EXPECT_FALSE(registry.isAttached("", "F"));

    // An empty id would match every party as a substring; it must remove none.
    registry.detachFromGeoFence("", f);
    ASSERT_EQ(f.parties.size(), 2u);
    // Both parties contain "gcs", but one call removes just the first match, so "gcs-22" remains.
    registry.detachFromGeoFence("gcs", f);
    ASSERT_EQ(f.parties.size(), 1u);
    EXPECT_EQ(f.parties[0].party_id, "gcs-22");
}

TEST_F(GeoFenceRegistry, OwnIndexFollowsTheOwnPartyWhenEitherChanges) {
    ASSERT_TRUE(registry.attachToGeoFence("gcs-1", "F"));
    GEO_FENCE_STRUCT& f = *registry.getFenceByName("F");
    EXPECT_EQ(f.own_index, -1);
    ASSERT_TRUE(registry.attachToGeoFence(OWN_PARTY, "F"));
    EXPECT_EQ(f.own_index, -1);  // the own party is not known yet
    registry.setOwnPartyID(OWN_PARTY);
    // Setting the own id also updates fences that already have parties: "gcs-1" holds index 0 and
    // the own party index 1.
    EXPECT_EQ(f.own_index, 1);
    registry.detachFromGeoFence("gcs-1", f);
    // Removing entry 0 shifts the own party down, so a stale index of 1 would point past the end
    // of the list.
    EXPECT_EQ(f.own_index, 0);
    registry.detachFromGeoFence(OWN_PARTY, f);
    EXPECT_EQ(f.own_index, -1);
}

TEST_F(GeoFenceRegistry, ClearingByNameDetachesEveryContainingFenceAndRemovesOnlyTheExactOne) {
    for (const char* name : {"F", "F2", "AF", "G"}) {
        ASSERT_TRUE(registry.attachToGeoFence("gcs-1", name));
    }
    registry.clearGeoFences("F");
    // "F" itself is gone: the name now finds the first other fence containing it.
    EXPECT_EQ(registry.getFenceByName("F")->fence->getName(), "AF");
    EXPECT_TRUE(registry.getFenceByName("F2")->parties.empty());
    EXPECT_TRUE(registry.getFenceByName("AF")->parties.empty());
    EXPECT_EQ(registry.getFenceByName("G")->parties.size(), 1u);

    // For clearing, the empty name means all fences, unlike in a lookup, where it finds none.
    registry.clearGeoFences("");
    for (const char* name : {"F2", "AF", "G"}) {
        EXPECT_EQ(registry.getFenceByName(name), nullptr) << name;
    }
}

class GeoFenceEvaluation : public ::testing::Test {
protected:
    void SetUp() override { registry.setOwnPartyID(OWN_PARTY); }

    // Hits at `metres` north of the fences' common centre.
    std::vector<GEO_FENCE_HIT> at(double metres) {
        return registry.evaluateFences(metres / METRES_PER_DEGREE, 0, 0);
    }

    CTestFenceManager registry;
};

TEST_F(GeoFenceEvaluation, KeepOutFenceReportsOnlyTransitions) {
    ASSERT_TRUE(registry.addFence(cylinderFence("NoFly", 1, 100, 2)));
    ASSERT_TRUE(registry.attachToGeoFence(OWN_PARTY, "NoFly"));

    std::vector<GEO_FENCE_HIT> hits = at(500);  // the first evaluation always reports
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].name, "NoFly");
    EXPECT_NEAR(hits[0].distance, 400, 0.1);
    EXPECT_FALSE(hits[0].in_zone);
    EXPECT_TRUE(hits[0].keep_outside);
    // The vehicle moved from 500 m to 400 m but is still outside the 100 m radius, so there is no
    // transition to report.
    EXPECT_TRUE(at(400).empty());

    hits = at(50);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].in_zone);
    EXPECT_NEAR(hits[0].distance, -50, 0.1);
    EXPECT_EQ(hits[0].action, 2);
    // i % 90 runs from 0 to 89 m, which stays within the 100 m radius however often it repeats.
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(at(i % 90).empty());  // staying inside changes nothing
    }

    hits = at(150);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FALSE(hits[0].in_zone);
    hits = at(10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].in_zone);
}

TEST_F(GeoFenceEvaluation, OnlyTheOwnPartysFirstEntryIsEvaluated) {
    ASSERT_TRUE(registry.addFence(cylinderFence("Mine", 0)));
    ASSERT_TRUE(registry.addFence(cylinderFence("Theirs", 1)));
    ASSERT_TRUE(registry.attachToGeoFence(OWN_PARTY, "Mine"));
    // The same description received twice gives the own party a second entry.
    ASSERT_TRUE(registry.attachToGeoFence(OWN_PARTY, "Mine"));
    ASSERT_TRUE(registry.attachToGeoFence("gcs-1", "Theirs"));

    std::vector<GEO_FENCE_HIT> hits = at(0);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].name, "Mine");
    EXPECT_FALSE(hits[0].keep_outside);
    // Minus infinity in the second entry shows that no measured distance was stored there; only
    // the first own entry took part.
    EXPECT_TRUE(registry.getFenceByName("Mine")->parties[1].last_value ==
                -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(at(0).empty());

    registry.clearGeoFences("");
    EXPECT_TRUE(at(0).empty());
}

}  // namespace
}  // namespace kovra::fcb::geofence
