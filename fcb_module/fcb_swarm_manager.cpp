/*
 * Keeps the swarm state behind one mutex: the formation, the followed leader with this unit's own
 * index, and the list of followers. Each query or change locks for itself, so two calls in a row
 * may see different states.
 */
#include "fcb_swarm_manager.h"

namespace kovra::fcb {

CSwarmManager* CSwarmManager::getInstance() {
    static CSwarmManager instance;
    return &instance;
}

bool CSwarmManager::isLeader() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_formation != 0;
}

bool CSwarmManager::isSlave() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // -1 stands for following nobody, so makeSlave must not be given it as an index.
    return m_own_index != -1;
}

VELARON_SWARM_FORMATION CSwarmManager::getFormation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_formation;
}

std::string CSwarmManager::getLeader() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_leader;
}

void CSwarmManager::makeSwarm(VELARON_SWARM_FORMATION formation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formation = formation;
}

void CSwarmManager::makeSlave(const std::string& leader_party_id, int32_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_leader = leader_party_id;
    m_own_index = index;
}

void CSwarmManager::unFollow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_leader.clear();
    m_own_index = -1;
}

void CSwarmManager::addSlave(const std::string& party_id, int32_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A follower already listed keeps its first index; the new one is ignored.
    if (findSlave(party_id) == -1) {
        m_followers.push_back({party_id, index});
    }
}

int CSwarmManager::slaveExists(const std::string& party_id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return findSlave(party_id);
}

// Takes no lock: the callers hold the mutex, which one thread can't lock twice. The result is a
// position in the list, not the follower's index, so 0 is a hit.
int CSwarmManager::findSlave(const std::string& party_id) const {
    for (std::size_t i = 0; i < m_followers.size(); ++i) {
        if (m_followers[i].party_id == party_id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace kovra::fcb
