#pragma once

#include <cstdint>
#include <string>

#include "helpers.h"

namespace kovra::velaron_servers {

enum ENUM_TASK_SCOPE : int {
    TASK_SCOPE_GLOBAL = 0,
    TASK_SCOPE_ACCOUNT = 1,
    TASK_SCOPE_GROUP = 2,
    TASK_SCOPE_PARTY_ID = 3,
};

// The communicator's own cloud messages. Each goes through the communication-server client
// and is dropped there while the link is not registered.
class CVelaronFacade {
public:
    static CVelaronFacade* getInstance();

    CVelaronFacade(const CVelaronFacade&) = delete;
    CVelaronFacade& operator=(const CVelaronFacade&) = delete;

    void API_sendID(const std::string& target);
    void API_requestID(const std::string& target);
    void API_sendCameraList(bool reply, const std::string& target);
    void API_sendErrorMessage(const std::string& target, int errorNumber, int infoType,
                              int notificationType, const std::string& description);
    void API_loadTask(uint64_t largerThan, const std::string& accountId,
                      const std::string& partyScope, const std::string& groupName,
                      const std::string& sender, const std::string& receiver, int messageType,
                      bool isPermanent);
    void API_loadTasksByScope(int scope, int messageType);

    // The unit ID record of this unit, as API_sendID sends it.
    static Json buildUnitID();

private:
    CVelaronFacade() = default;

    void API_loadTasksByScopeGlobal(int messageType);
    void API_loadTasksByScopeAccount(int messageType);
    void API_loadTasksByScopeGroup(int messageType);
    void API_loadTasksByScopePartyID(int messageType);
};

}  // namespace kovra::velaron_servers
