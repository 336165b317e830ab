#pragma once

// Swarm bookkeeping of this unit: the formation it leads, the leader it follows and the
// followers it has accepted. Nothing here flies the vehicle.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::fcb {

// Formation code chosen by the cloud; 0 means this unit leads no formation.
typedef int32_t VELARON_SWARM_FORMATION;

struct VELARON_UNIT_SALVE {
    std::string party_id;
    int32_t index;
};

class CSwarmManager {
public:
    static CSwarmManager* getInstance();

    CSwarmManager() = default;
    CSwarmManager(const CSwarmManager&) = delete;
    CSwarmManager& operator=(const CSwarmManager&) = delete;

    bool isLeader() const;
    bool isSlave() const;
    VELARON_SWARM_FORMATION getFormation() const;
    std::string getLeader() const;

    void makeSwarm(VELARON_SWARM_FORMATION formation);
    void makeSlave(const std::string& leader_party_id, int32_t index);
    void unFollow();

    void addSlave(const std::string& party_id, int32_t index);
    int slaveExists(const std::string& party_id) const;

private:
    int findSlave(const std::string& party_id) const;

    // Guards every field below: written by the command parser, read by the identity report.
    mutable std::mutex m_mutex;
    VELARON_SWARM_FORMATION m_formation = 0;
    std::vector<VELARON_UNIT_SALVE> m_followers;
    std::string m_leader;
    int32_t m_own_index = -1;
};

}  // namespace kovra::fcb
