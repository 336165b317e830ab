#include "kovra_modules_manager.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include "datagram_envelope.h"
#include "logging.h"
#include "messages.h"
#include "module_messages.h"
#include "status.h"
#include "udpCommunicator.h"
#include "velaron_servers/velaron_comm_server.h"
#include "velaron_servers/velaron_facade.h"
#include "velaron_servers/velaron_unit.h"

namespace kovra {

namespace {

// Serialises deliveries to modules; taken before g_i_mutex.
std::mutex g_i_mutex_process;
// Guards the registry: m_modules_list, m_module_messages, m_camera_list and their records.
std::mutex g_i_mutex;

// Five seconds in microseconds, the unit monotonicNow has to use. A module that announces itself
// once a second can miss a few announcements before it counts as dead.
constexpr uint64_t MODULE_TIMEOUT_USEC = 5000000;
constexpr int INFO_TYPE_MODULE = 13;
constexpr int NOTIFICATION_NOT_RESPONDING = 0;
constexpr int NOTIFICATION_RESTARTED = 1;
constexpr int NOTIFICATION_BACK_ONLINE = 5;
constexpr int COMMAND_LOAD_TASKS = 9001;
constexpr int TASK_SCOPE_GROUP = 2;

// Feature letters and where each goes in the unit's permissions.
struct PERMISSION_LETTER {
    const char* feature;
    std::size_t position;
};
// The position is an index into the permissions text: feature "R" puts the letter R at index 6.
// One character is stored, so a feature has to be a single letter.
constexpr PERMISSION_LETTER PERMISSION_LETTERS[] = {{"T", 4}, {"R", 6}, {"V", 8}, {"C", 10}};

// The real module socket, cloud link and clock.
class CModulesManagerLinks final : public CCallBack_ModulesManager {
public:
    ssize_t sendToModule(const char* data, std::size_t length,
                         const sockaddr_in& address) override {
        return comm::CUDPCommunicator::getInstance()->SendMsg(data, length, &address);
    }
    void sendCMD(const std::string& target, int type, const Json& ms) override {
        velaron_servers::CVelaronCommServer::getInstance()->API_sendCMD(target, type, ms);
    }
    void sendBinaryCMD(const std::string& target, int type, const char* payload, std::size_t length,
                       const Json& ms) override {
        velaron_servers::CVelaronCommServer::getInstance()->API_sendBinaryCMD(target, type, payload,
                                                                              length, ms);
    }
    void sendSystemMessage(int type, const Json& ms) override {
        velaron_servers::CVelaronCommServer::getInstance()->API_sendSystemMessage(type, ms);
    }
    void sendID(const std::string& target) override {
        velaron_servers::CVelaronFacade::getInstance()->API_sendID(target);
    }
    void sendErrorMessage(const std::string& target, int errorNumber, int infoType,
                          int notificationType, const std::string& description) override {
        velaron_servers::CVelaronFacade::getInstance()->API_sendErrorMessage(
            target, errorNumber, infoType, notificationType, description);
    }
    void loadTasksByScope(int scope, int type) override {
        velaron_servers::CVelaronFacade::getInstance()->API_loadTasksByScope(scope, type);
    }
    int linkStatus() override {
        return velaron_servers::CVelaronCommServer::getInstance()->getLinkStatus();
    }
};

// A text shorter than the prefix doesn't match: "fcb_1" starts with "fcb", but "fc" doesn't.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool isInt32(const Json& value) {
    // Unsigned values are tested first, because a number above the int64 range would turn negative
    // in the signed check below. 3000000000 is refused here, and a number with a fraction reaches
    // the final false.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        return number >= std::numeric_limits<int32_t>::min() &&
               number <= std::numeric_limits<int32_t>::max();
    }
    return false;
}

// "c" must be missing (null) or an array of message types.
bool isSubscriptionList(const Json& c) {
    if (c.is_null()) {
        return true;
    }
    if (!c.is_array()) {
        return false;
    }
    for (const Json& type : c) {
        if (!isInt32(type)) {
            return false;
        }
    }
    return true;
}

// The fallback covers a missing key as well as a value that isn't a string.
std::string stringOr(const Json& object, const char* key, const std::string& fallback) {
    return validateField(object, key, Json::value_t::string) ? object[key].get<std::string>()
                                                             : fallback;
}

// Copies `object[key]` into `field` when it holds the expected kind of value.
template <typename T>
void copyInteger(const Json& object, const char* key, T& field) {
    // Otherwise the field keeps its value, so callers preset a default or leave the last known
    // value in place. A number written as 2.0 is a float and is not copied.
    if (object.contains(key) && object[key].is_number_integer()) {
        field = static_cast<T>(object[key].get<int64_t>());
    }
}

void copyBool(const Json& object, const char* key, bool& field) {
    if (validateField(object, key, Json::value_t::boolean)) {
        field = object[key].get<bool>();
    }
}

// Both sides are in network order, so they can be compared without conversion.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The types the communicator reads itself; all others are only routed, to modules and out.
bool readsBody(int type) {
    return type == messages::TYPE_MODULE_ID || type == messages::TYPE_MODULE_REMOTE_EXECUTE ||
           type == messages::TYPE_MODULE_LOCATION || type == messages::TYPE_UNIT_ID ||
           type == messages::TYPE_LOCATED_BINARY;
}

// A message's "ms", null when it has none; read in place rather than copied.
const Json& bodyOf(const Json& message) {
    static const Json no_body;
    return message.contains(messages::KEY_BODY) ? message[messages::KEY_BODY] : no_body;
}

}  // namespace

CKovraModulesManager* CKovraModulesManager::getInstance() {
    // Declared before the manager that uses it, because static objects are destroyed in reverse
    // order and the links have to outlive the manager.
    static CModulesManagerLinks links;
    static CKovraModulesManager instance(links, *STATUS::getInstance(),
                                         *CVelaronUnitMe::getInstance());
    return &instance;
}

// The status is kept by address, so the caller's object has to live as long as the manager.
CKovraModulesManager::CKovraModulesManager(CCallBack_ModulesManager& links, STATUS& status,
                                           CVelaronUnitMe& unit)
    : m_links(links), m_status(&status), m_unit(unit) {}

// Sets what createJSONID reports as the communicator's own identity. It takes no lock, so call it
// before other threads use the manager.
void CKovraModulesManager::setIdentity(const std::string& module_id,
                                       const std::string& module_key) {
    m_module_id = module_id;
    m_module_key = module_key;
}

void CKovraModulesManager::parseIntermoduleMessage(const char* data, int length,
                                                   const sockaddr_in* sender) {
    if (data == nullptr || length < 1) {
        return;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    try {
        // Routing reads the envelope only; the body is built where the message is read here or
        // goes to the cloud as text.
        messages::DATAGRAM_ENVELOPE envelope;
        if (!messages::CDatagramEnvelope::read(data, size, envelope) || !envelope.has_routing ||
            !envelope.has_type) {
            return;
        }
        // No type beyond 32 bits exists; keeping it would alias a real one.
        if (envelope.type > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return;
        }
        const int type = static_cast<int>(envelope.type);
        const std::string& routing = envelope.routing;
        const bool targeted = routing.find(messages::ROUTING_SYSTEM) == std::string::npos &&
                              routing.find(messages::ROUTING_GROUP) == std::string::npos;
        // A target that is not a text would leave the message for the whole group.
        if (targeted && envelope.has_target && !envelope.target_is_text) {
            return;
        }
        const std::string target = targeted ? envelope.target : std::string();
        if (!readsBody(type)) {
            handleGeneralMessage(envelope, target, type, data, size, sender);
            return;
        }
        const bool internal = routing.find(messages::ROUTING_INTERNAL) != std::string::npos;
        const Json message = messages::parseDatagram(data, size);
        const Json& ms = bodyOf(message);

        switch (type) {
            case messages::TYPE_MODULE_ID:
                if (sender != nullptr && handleModuleRegistration(ms, *sender)) {
                    m_links.sendID(target);
                }
                break;
            case messages::TYPE_MODULE_REMOTE_EXECUTE:
                processModuleRemoteExecute(ms);
                break;
            case messages::TYPE_MODULE_LOCATION:
                handleModuleLocation(ms);
                break;
            case messages::TYPE_UNIT_ID:
                handleUnitState(ms);
                break;
            case messages::TYPE_LOCATED_BINARY:
                handleLocatedBinary(target, internal, ms, data, size);
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "parseIntermoduleMessage: " << e.what();
    }
}

void CKovraModulesManager::handleUnitState(const Json& ms) {
    if (!ms.is_object()) {
        return;
    }
    // Fields that are missing or of the wrong kind keep their last value, so a module may send a
    // partial state.
    m_unit.updateUnitInfo([&ms](VELARON_UNIT_INFO& info) {
        copyInteger(ms, "VT", info.vehicle_type);
        copyInteger(ms, "FM", info.flight_mode);
        copyInteger(ms, "GM", info.mode_code);
        copyBool(ms, "FI", info.is_flight_controller_connected);
        copyInteger(ms, "AP", info.autopilot);
        copyBool(ms, "AR", info.is_armed);
        copyBool(ms, "FL", info.is_flying);
        copyInteger(ms, "TP", info.telemetry_protocol);
        copyInteger(ms, "z", info.current_flight_time);
        copyInteger(ms, "a", info.total_flight_time);
        copyBool(ms, "b", info.unit_flag_b);
        copyInteger(ms, "C", info.rc_sub_action);
        copyBool(ms, "B", info.is_gcs_blocked);
        copyInteger(ms, "o", info.swarm_formation);
        if (validateField(ms, "q", Json::value_t::string)) {
            info.swarm_leader = ms["q"].get<std::string>();
        }
    });
    // Comes after the update so that the ID is sent with the new state. It is sent for each state
    // message, changed or not.
    m_links.sendID(std::string());
}

void CKovraModulesManager::handleModuleLocation(const Json& ms) {
    // A position is only stored whole.
    for (const char* key : {"la", "ln", "a", "r", "ha", "y"}) {
        // The object and key checks have to come first, because reading a missing key from a
        // constant Json object is undefined.
        if (!ms.is_object() || !ms.contains(key) || !ms[key].is_number_integer()) {
            return;
        }
    }
    m_unit.setPosition(
        static_cast<int32_t>(ms["la"].get<int64_t>()),
        static_cast<int32_t>(ms["ln"].get<int64_t>()), static_cast<int32_t>(ms["a"].get<int64_t>()),
        static_cast<int32_t>(ms["r"].get<int64_t>()), static_cast<int32_t>(ms["ha"].get<int64_t>()),
        static_cast<int16_t>(ms["y"].get<int64_t>()), m_links.now());
}

// Sends the binary payload to the cloud without delivering it to local modules. An internal
// message is first given the unit's own position; others go on with an empty description.
void CKovraModulesManager::handleLocatedBinary(const std::string& target, bool internal,
                                               const Json& ms, const char* data,
                                               std::size_t length) {
    const messages::DATAGRAM_PAYLOAD payload = messages::datagramPayload(data, length);
    if (!internal) {
        m_links.sendBinaryCMD(target, messages::TYPE_LOCATED_BINARY, payload.data, payload.length,
                              Json());
        return;
    }
    const VELARON_UNIT_POSITION position = m_unit.getPosition();
    // Without a valid position an internal message is dropped, as is one whose body is neither an
    // object nor null, since fields couldn't be added to it.
    if (!position.is_valid || !(ms.is_object() || ms.is_null())) {
        return;
    }
    // Fields the module supplied are kept, except that the five set below replace any of the same
    // name.
    Json located = ms.is_null() ? Json::object() : ms;
    located["prv"] = "gps";
    located["lat"] = static_cast<int64_t>(position.latitude);
    located["lng"] = static_cast<int64_t>(position.longitude);
    located["alt"] = static_cast<int64_t>(position.altitude);
    located["tim"] = m_links.now();
    m_links.sendBinaryCMD(target, messages::TYPE_LOCATED_BINARY, payload.data, payload.length,
                          located);
}

void CKovraModulesManager::handleGeneralMessage(const messages::DATAGRAM_ENVELOPE& envelope,
                                                const std::string& target, int type,
                                                const char* data, std::size_t length,
                                                const sockaddr_in* sender) {
    if (envelope.has_sender_key) {
        deliver(type, data, length, envelope.sender_key, sender);
    }
    const std::string& routing = envelope.routing;
    if (routing.find(messages::ROUTING_INTERNAL) != std::string::npos) {
        return;
    }
    if (messages::isBinaryDatagram(data, length)) {
        const messages::DATAGRAM_PAYLOAD payload = messages::datagramPayload(data, length);
        m_links.sendBinaryCMD(target, type, payload.data, payload.length, Json());
        return;
    }
    const Json message = messages::parseDatagram(data, length);
    const Json& ms = bodyOf(message);
    if (routing.find(messages::ROUTING_SYSTEM) == std::string::npos) {
        m_links.sendCMD(target, type, ms);
    } else {
        m_links.sendSystemMessage(type, ms);
    }
}

// Messages from the cloud have no module address, so deliver gets null and can recognise the
// sender by key alone.
void CKovraModulesManager::processIncommingServerMessage(const std::string&, int type,
                                                         const char* data, std::size_t length,
                                                         const std::string& senderKey) {
    deliver(type, data, length, senderKey, nullptr);
}

void CKovraModulesManager::deliver(int type, const char* data, std::size_t length,
                                   const std::string& senderKey, const sockaddr_in* senderAddress) {
    std::lock_guard<std::mutex> process_lock(g_i_mutex_process);
    std::lock_guard<std::mutex> registry_lock(g_i_mutex);
    const auto subscribers = m_module_messages.find(type);
    if (subscribers == m_module_messages.end()) {
        return;
    }
    for (const std::string& id : subscribers->second) {
        const MODULE_ITEM_TYPE& record = m_modules_list.at(id);
        if (record.is_dead) {
            continue;
        }
        // A module never gets its own message back: by its key, and by its address for a
        // module that named no key.
        if (!senderKey.empty() && record.module_key == senderKey) {
            continue;
        }
        if (senderAddress != nullptr && sameAddress(record.module_address, *senderAddress)) {
            continue;
        }
        forwardMessageToModule(data, length, record);
    }
}

// Reacts to one command, which loads the group's fence definitions and missions again; any other
// value of "C" is ignored.
void CKovraModulesManager::processModuleRemoteExecute(const Json& ms) {
    if (!validateField(ms, "C", Json::value_t::number_unsigned) ||
        ms["C"].get<uint64_t>() != COMMAND_LOAD_TASKS) {
        return;
    }
    m_links.loadTasksByScope(TASK_SCOPE_GROUP, messages::TYPE_FENCE_DEFINITION);
    m_links.loadTasksByScope(TASK_SCOPE_GROUP, messages::TYPE_UPLOAD_MISSION);
}

ssize_t CKovraModulesManager::forwardMessageToModule(const char* data, std::size_t length,
                                                     const MODULE_ITEM_TYPE& record) {
    return m_links.sendToModule(data, length, record.module_address);
}

// Handles both the first announcement and the repeated ones that keep a module alive. Returns true
// when a subscription or a permission is new, and false for a malformed message or when nothing
// changed.
bool CKovraModulesManager::handleModuleRegistration(const Json& ms, const sockaddr_in& sender) {
    if (!validateField(ms, "a", Json::value_t::string)) {
        return false;
    }
    const Json c = ms.contains("c") ? ms["c"] : Json();
    // Checked before the registry is touched, so a bad list leaves no half-registered module
    // behind. It also guarantees that the later casts to int fit.
    if (!isSubscriptionList(c)) {
        return false;
    }

    // Held to the end of the method, including the answer to the module. The helpers called below
    // rely on it and must not lock it themselves, because std::mutex isn't recursive.
    std::lock_guard<std::mutex> lock(g_i_mutex);
    const uint64_t now = m_links.monotonicNow();
    const std::string id = ms["a"].get<std::string>();
    auto found = m_modules_list.find(id);
    const bool first_seen = found == m_modules_list.end();
    MODULE_ITEM_TYPE& record = first_seen ? addModule(id, ms, sender) : found->second;
    if (!first_seen) {
        checkRestart(record, ms, sender);
    }
    // Keeps the module alive. The is_dead mark isn't cleared here but by the next
    // handleDeadModules, which also reports the return.
    record.module_last_access_time = now;

    bool changed = updateModuleSubscribedMessages(id, c);
    // The class comes from the stored record, so it is the one given at the first registration,
    // not the one in this message.
    if (startsWith(record.module_class, "camera")) {
        updateCameraList(id, ms);
        m_status->m_camera_module_connected = true;
    } else if (startsWith(record.module_class, "fcb")) {
        setFlightControllerConnected(true);
    }
    // The call stands left of the || on purpose: the other way round it would be skipped whenever
    // a subscription had already changed.
    changed = updateKovraPermission(record.module_features) || changed;

    // A module that does not ask found an earlier instance of this communicator; if the link
    // came up before it got here, it would never hear that and never ask the cloud for what it
    // needs once registered.
    const bool asked = validateField(ms, "z", Json::value_t::boolean) && ms["z"].get<bool>();
    // The link status is asked for only on a first registration; a module that is already known is
    // told about the link by handleOnVelaronServerConnection.
    const bool missed_link_up =
        first_seen && m_links.linkStatus() == velaron_servers::SOCKET_STATUS_REGISTERED;
    if (asked || missed_link_up) {
        const std::string answer = messages::toDatagram(createJSONID(false));
        forwardMessageToModule(answer.data(), answer.size(), record);
    }
    return changed;
}

// Call only for an id that isn't registered yet, since emplace keeps an existing record. Returns
// the stored record, which the caller goes on to update.
MODULE_ITEM_TYPE& CKovraModulesManager::addModule(const std::string& id, const Json& ms,
                                                  const sockaddr_in& sender) {
    MODULE_ITEM_TYPE record;
    record.module_id = id;
    record.module_class = stringOr(ms, "b", std::string());
    record.module_key = stringOr(ms, "e", std::string());
    // Kept as it came, whatever its kind; updateKovraPermission sorts out what it can use.
    record.module_features = ms.contains("d") ? ms["d"] : Json();
    copyInteger(ms, "u", record.instance_time_stamp);
    record.module_version = stringOr(ms, "v", messages::MODULE_VERSION_UNKNOWN);
    record.module_address = sender;
    LOG_INFO << "Module Adding: " << id;
    return m_modules_list.emplace(id, std::move(record)).first->second;
}

void CKovraModulesManager::checkRestart(MODULE_ITEM_TYPE& record, const Json& ms,
                                        const sockaddr_in& sender) {
    // Starts from the stored stamp, so a message without a usable "u" compares equal and isn't
    // taken for a restart.
    int64_t instance_time_stamp = record.instance_time_stamp;
    copyInteger(ms, "u", instance_time_stamp);
    if (instance_time_stamp == record.instance_time_stamp) {
        return;
    }
    record.module_version = stringOr(ms, "v", messages::MODULE_VERSION_UNKNOWN);
    // Stored at once, so the same new instance is reported a single time and its next announcement
    // passes as normal.
    record.instance_time_stamp = instance_time_stamp;
    // The new instance listens where it sent from; the old address may be dead or taken.
    record.module_address = sender;
    m_links.sendErrorMessage(std::string(), 0, INFO_TYPE_MODULE, NOTIFICATION_RESTARTED,
                             "Module " + record.module_id + " has been restarted.");
    LOG_WARNING << "Module has been restarted: " << record.module_id;
}

// Adds the module to the list of each type it names and returns true when at least one entry is
// new. The search also absorbs repeats: from [7000, 7000] the second entry finds the module
// already listed.
bool CKovraModulesManager::updateModuleSubscribedMessages(const std::string& id, const Json& c) {
    if (!c.is_array()) {
        return false;
    }
    bool changed = false;
    for (const Json& element : c) {
        // A type seen for the first time gets an empty list here, which the module then joins.
        std::vector<std::string>& subscribers =
            m_module_messages[static_cast<int>(element.get<int64_t>())];
        if (std::find(subscribers.begin(), subscribers.end(), id) == subscribers.end()) {
            subscribers.push_back(id);
            changed = true;
        }
    }
    return changed;
}

void CKovraModulesManager::updateCameraList(const std::string& id, const Json& ms) {
    CAMERA_MAP& cameras = m_camera_list[id];
    // One time is used for the whole update. Entries stamped with it survive the cleaning at the
    // end, while those with an older stamp were not in this message.
    const uint64_t now = m_links.now();
    const Json m = ms.contains("m") ? ms["m"] : Json();
    if (m.is_array()) {
        for (const Json& camera : m) {
            if (!validateField(camera, "id", Json::value_t::string)) {
                continue;
            }
            const std::string camera_id = camera["id"].get<std::string>();
            MODULE_CAMERA_ENTRY& entry = cameras[camera_id];
            entry.module_id = id;
            entry.camera_id = camera_id;
            entry.logical_name = stringOr(camera, "ln", std::string());
            // The entry may be from an earlier message. Resetting it first means that a field left
            // out now reads as false or 0 and not as its old value.
            entry.r = false;
            entry.v = false;
            entry.active = 0;
            entry.p = 0;
            copyBool(camera, "r", entry.r);
            copyBool(camera, "v", entry.v);
            copyInteger(camera, "active", entry.active);
            copyInteger(camera, "p", entry.p);
            entry.last_update_time = now;
        }
    }
    // Also runs without a camera list, in which case the module's older entries are removed.
    cleanOrphanCameraEntries(id, now);
}

void CKovraModulesManager::cleanOrphanCameraEntries(const std::string& id, uint64_t time) {
    CAMERA_MAP& cameras = m_camera_list[id];
    for (auto camera = cameras.begin(); camera != cameras.end();) {
        // erase returns the following entry, so the loop advances exactly once on either path. The
        // comparison is strict, which keeps entries stamped with this very time.
        camera = camera->second.last_update_time < time ? cameras.erase(camera) : std::next(camera);
    }
}

// Writes feature letters into the unit's permissions and returns true when one was new. The whole
// change runs inside updateUnitInfo, so it is applied as one step.
bool CKovraModulesManager::updateKovraPermission(const Json& features) {
    bool changed = false;
    m_unit.updateUnitInfo([&features, &changed](VELARON_UNIT_INFO& info) {
        // Returns false where processing stops: a letter that is already in place.
        auto apply = [&info, &changed](const Json& feature) {
            if (!feature.is_string()) {
                return true;
            }
            const std::string name = feature.get<std::string>();
            for (const PERMISSION_LETTER& letter : PERMISSION_LETTERS) {
                // The length check keeps a short permissions text from being written past its end;
                // a feature without a place in it is passed over.
                if (name != letter.feature || letter.position >= info.permissions.size()) {
                    continue;
                }
                if (info.permissions[letter.position] == letter.feature[0]) {
                    return false;
                }
                info.permissions[letter.position] = letter.feature[0];
                changed = true;
            }
            return true;
        };
        // Arrays and objects are walked value by value. Anything else is tried as a single
        // feature, so a plain string works and null is ignored.
        if (features.is_array() || features.is_object()) {
            for (const Json& feature : features) {
                if (!apply(feature)) {
                    return;
                }
            }
        } else {
            apply(features);
        }
    });
    return changed;
}

// Sets the unit's flag and the program status together; changing one alone would let them
// disagree.
void CKovraModulesManager::setFlightControllerConnected(bool connected) {
    m_unit.updateUnitInfo(
        [connected](VELARON_UNIT_INFO& info) { info.is_flight_controller_connected = connected; });
    m_status->m_fcb_module_connected = connected;
}

// Reads the unit and the link status at the moment of the call. It doesn't take g_i_mutex, which
// lets handleModuleRegistration call it while holding that lock.
Json CKovraModulesManager::createJSONID(bool reSend) const {
    const VELARON_UNIT_INFO unit = m_unit.getUnitInfo();
    messages::COMM_ID_RECORD record;
    record.module_id = m_module_id;
    record.module_key = m_module_key;
    record.party_id = unit.party_id;
    record.group_id = unit.group_id;
    record.link_status = m_links.linkStatus();
    return messages::buildCommunicatorID(record, reSend);
}

// The status passed in is ignored, because createJSONID asks the link itself. Modules marked dead
// are told too, so one that is merely slow doesn't miss the change.
void CKovraModulesManager::handleOnVelaronServerConnection(int) {
    const std::string message = messages::toDatagram(createJSONID(false));
    std::lock_guard<std::mutex> lock(g_i_mutex);
    for (const auto& module : m_modules_list) {
        forwardMessageToModule(message.data(), message.size(), module.second);
    }
}

// Compares each module's last announcement with the clock and acts only when its state flips, so a
// silent module is reported once and not on each call.
void CKovraModulesManager::handleDeadModules() {
    std::lock_guard<std::mutex> lock(g_i_mutex);
    const uint64_t now = m_links.monotonicNow();
    for (auto& module : m_modules_list) {
        MODULE_ITEM_TYPE& record = module.second;
        // The first test protects the unsigned subtraction: with now at 9 and the last access at
        // 10, 9 - 10 would wrap to a huge number and the module would count as dead. A silence of
        // exactly five seconds still counts as alive.
        const bool alive = now <= record.module_last_access_time ||
                           now - record.module_last_access_time <= MODULE_TIMEOUT_USEC;
        if (alive && record.is_dead) {
            record.is_dead = false;
            // Being offline suppresses only the message. The mark has already changed, so the
            // notice isn't made up for later.
            if (m_status->m_online) {
                const std::string text = "Module " + record.module_id + " is back online.";
                m_links.sendErrorMessage(std::string(), 0, INFO_TYPE_MODULE,
                                         NOTIFICATION_BACK_ONLINE, text);
                LOG_WARNING << text;
            }
        } else if (!alive && !record.is_dead) {
            record.is_dead = true;
            if (m_status->m_online) {
                const std::string text = "Module " + record.module_id + " is not responding.";
                m_links.sendErrorMessage(std::string(), 0, INFO_TYPE_MODULE,
                                         NOTIFICATION_NOT_RESPONDING, text);
                LOG_ERROR << text;
            }
            // There is no counterpart in the branch above, because the registration that revives a
            // module already sets these flags again.
            if (startsWith(record.module_class, "fcb")) {
                setFlightControllerConnected(false);
            } else if (startsWith(record.module_class, "camera")) {
                m_status->m_camera_module_connected = false;
            }
        }
    }
}

// Dead modules stay in the list and are told apart by "d".
Json CKovraModulesManager::getModuleListAsJSON() const {
    std::lock_guard<std::mutex> lock(g_i_mutex);
    Json list = Json::array();
    for (const auto& module : m_modules_list) {
        const MODULE_ITEM_TYPE& record = module.second;
        list.push_back({{"v", record.module_version},
                        {"i", record.module_id},
                        {"c", record.module_class},
                        {"t", record.instance_time_stamp},
                        {"d", record.is_dead}});
    }
    return list;
}

// Puts the cameras of all modules into one flat list; the entries don't say which module they
// belong to.
Json CKovraModulesManager::getCameraList() const {
    std::lock_guard<std::mutex> lock(g_i_mutex);
    Json list = Json::array();
    for (const auto& module : m_camera_list) {
        for (const auto& camera : module.second) {
            const MODULE_CAMERA_ENTRY& entry = camera.second;
            list.push_back({{"v", entry.v},
                            {"ln", entry.logical_name},
                            {"id", entry.camera_id},
                            {"active", entry.active},
                            {"r", entry.r},
                            {"p", entry.p}});
        }
    }
    return list;
}

}  // namespace kovra
