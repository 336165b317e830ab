#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "datagram_envelope.h"
#include "helpers.h"

namespace kovra {

class STATUS;
class CVelaronUnitMe;

// One registered module; records are never removed while the communicator runs.
struct MODULE_ITEM_TYPE {
    std::string module_id;
    std::string module_class;
    Json module_features;
    std::string module_key;
    std::string module_version;
    int64_t instance_time_stamp = 0;
    uint64_t module_last_access_time = 0;  // microseconds since the Epoch of its last 9100
    bool is_dead = false;
    // From its first 9100; a restart (new "u") may bring the module back on another port.
    sockaddr_in module_address{};
};

// One camera offered by a camera module.
struct MODULE_CAMERA_ENTRY {
    std::string module_id;
    std::string camera_id;
    std::string logical_name;
    bool r = false;
    bool v = false;
    int32_t active = 0;
    int32_t p = 0;
    uint64_t last_update_time = 0;
};

// What the module hub reaches outside itself: the module socket, the cloud link and the
// clock. The program uses the real singletons; tests put fakes in.
class CCallBack_ModulesManager {
public:
    virtual ~CCallBack_ModulesManager() = default;

    virtual ssize_t sendToModule(const char*, std::size_t, const sockaddr_in&) { return -1; }
    virtual void sendCMD(const std::string&, int, const Json&) {}
    virtual void sendBinaryCMD(const std::string&, int, const char*, std::size_t, const Json&) {}
    virtual void sendSystemMessage(int, const Json&) {}
    virtual void sendID(const std::string&) {}
    virtual void sendErrorMessage(const std::string&, int, int, int, const std::string&) {}
    virtual void loadTasksByScope(int, int) {}
    virtual int linkStatus() { return 1; }
    // Microseconds since the Epoch, for times that are sent or stored.
    virtual uint64_t now() { return get_time_usec(); }
    // Microseconds of the monotonic clock, for the liveness of modules.
    virtual uint64_t monotonicNow() { return static_cast<uint64_t>(get_monotonic_usec()); }
};

// The communicator's list of local modules and its switchboard between them and the cloud.
//
// Locks, taken in this order only (after the cloud session's read lock, before the cloud send
// operations' mutexes):
//   g_i_mutex_process - serialises deliveries to modules;
//   g_i_mutex         - the registry: the three maps and every record in them.
class CKovraModulesManager {
public:
    static CKovraModulesManager* getInstance();

    // Also used by tests, with their own links, status and unit record.
    CKovraModulesManager(CCallBack_ModulesManager& links, STATUS& status, CVelaronUnitMe& unit);
    CKovraModulesManager(const CKovraModulesManager&) = delete;
    CKovraModulesManager& operator=(const CKovraModulesManager&) = delete;

    // The communicator's own "module_id" (configuration) and "module_key" (local file), sent in
    // its ID record; set once at start-up.
    void setIdentity(const std::string& module_id, const std::string& module_key);

    // One datagram from a module (the UDP receiver thread).
    void parseIntermoduleMessage(const char* data, int length, const sockaddr_in* sender);
    // Delivers `data` unchanged to the live modules subscribed to `type`, except those whose
    // key contains a non-empty `senderKey`. `sender` is not used.
    void processIncommingServerMessage(const std::string& sender, int type, const char* data,
                                       std::size_t length, const std::string& senderKey);

    // The "ms" of a module's 9100; true when it added a subscription or a permission letter.
    bool handleModuleRegistration(const Json& ms, const sockaddr_in& sender);
    // The communicator's 9100.
    Json createJSONID(bool reSend) const;
    // Sends the communicator's 9100 (with the current link status) to every module.
    void handleOnVelaronServerConnection(int status);
    // Marks modules silent for more than 5 s as not responding, and back when they speak.
    void handleDeadModules();

    // [{"v","i","c","t","d"}] in module-id order.
    Json getModuleListAsJSON() const;
    // [{"v","ln","id","active","r","p"}], modules in id order, cameras in camera-id order.
    Json getCameraList() const;

    void processModuleRemoteExecute(const Json& ms);
    ssize_t forwardMessageToModule(const char* data, std::size_t length,
                                   const MODULE_ITEM_TYPE& record);

private:
    using CAMERA_MAP = std::map<std::string, MODULE_CAMERA_ENTRY>;

    void deliver(int type, const char* data, std::size_t length, const std::string& senderKey,
                 const sockaddr_in* senderAddress);
    void handleUnitState(const Json& ms);
    void handleModuleLocation(const Json& ms);
    void handleLocatedBinary(const std::string& target, bool internal, const Json& ms,
                             const char* data, std::size_t length);
    void handleGeneralMessage(const messages::DATAGRAM_ENVELOPE& envelope,
                              const std::string& target, int type, const char* data,
                              std::size_t length, const sockaddr_in* sender);

    MODULE_ITEM_TYPE& addModule(const std::string& id, const Json& ms, const sockaddr_in& sender);
    void checkRestart(MODULE_ITEM_TYPE& record, const Json& ms, const sockaddr_in& sender);
    bool updateModuleSubscribedMessages(const std::string& id, const Json& c);
    void updateCameraList(const std::string& id, const Json& ms);
    void cleanOrphanCameraEntries(const std::string& id, uint64_t time);
    bool updateKovraPermission(const Json& features);
    void setFlightControllerConnected(bool connected);

    CCallBack_ModulesManager& m_links;
    STATUS* m_status;
    CVelaronUnitMe& m_unit;
    std::string m_module_id;
    std::string m_module_key;

    std::map<std::string, MODULE_ITEM_TYPE> m_modules_list;
    // Message type -> module ids in subscription order, no duplicates.
    std::map<int, std::vector<std::string>> m_module_messages;
    // Module id -> its cameras; created at a module's first camera registration.
    std::map<std::string, CAMERA_MAP> m_camera_list;
};

}  // namespace kovra
