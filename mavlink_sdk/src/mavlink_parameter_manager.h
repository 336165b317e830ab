#pragma once

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace mavlinksdk {

// Events of the parameter list; both operations may be left as they are.
class CCallBack_Parameter {
public:
    virtual void OnParamReceived(const std::string& /*name*/,
                                 const mavlink_param_value_t& /*value*/, const bool& /*changed*/) {}
    virtual void OnParamReceivedCompleted() {}

protected:
    ~CCallBack_Parameter() = default;
};

// Loads and keeps the autopilot's parameter list. Loading is paced by the heartbeats: the whole
// list is asked for until the first answer, then the missing ones one by one, without giving up.
// The list keeps each value as the autopilot sent it and hands it out as the number itself
// (C-cast form), decoded the way the autopilot's AUTOPILOT_VERSION says it encodes integers.
//
// m_lock guards m_parameters and m_received_indices: the handlers run on the reading thread while
// the reports read the list from other threads, which get copies taken under it.
class CMavlinkParameterManager {
public:
    enum State { kNotLoaded = 0, kListRequested = 1, kFetchingMissing = 2, kLoaded = 3 };

    static CMavlinkParameterManager& getInstance();
    CMavlinkParameterManager(const CMavlinkParameterManager&) = delete;
    CMavlinkParameterManager& operator=(const CMavlinkParameterManager&) = delete;

    void set_callback_parameter(CCallBack_Parameter* callback) { m_callback = callback; }
    // From the configuration: when set, nothing is loaded and the list counts as complete.
    void setIgnoreLoadingParameters(bool ignore);

    void reloadParemeters();
    // The autopilot rebooted or came back: its list is loaded again from nothing, as for a new
    // autopilot (at the next heartbeat).
    void forgetParameters();
    void handle_heart_beat(const mavlink_heartbeat_t& heartbeat);
    void handle_param_value(const mavlink_param_value_t& value);
    void handle_autopilot_version(const mavlink_autopilot_version_t& version);

    // Integers travel byte-wise in the float (PX4) rather than C-cast (ArduPilot).
    bool isBytewise() const { return m_bytewise; }

    uint16_t getFirstMissingParameterByIndex() const;
    // For an unknown name, a record whose param_index is 65535.
    mavlink_param_value_t getParameterByName(const std::string& name) const;
    // Both hand out records whose param_value is the number itself.
    std::map<std::string, mavlink_param_value_t> getParametersList() const;
    bool isParametersLoaded() const { return m_state == kLoaded; }

protected:
    CMavlinkParameterManager() = default;

private:
    mavlink_param_value_t decoded(mavlink_param_value_t value) const;

    CCallBack_Parameter* m_callback = nullptr;
    mutable std::mutex m_lock;
    std::map<std::string, mavlink_param_value_t> m_parameters;
    std::set<uint16_t> m_received_indices;
    std::atomic<int> m_state{kNotLoaded};
    std::atomic<int> m_parameter_count{0};
    uint16_t m_last_index = 0;
    // Monotonic microseconds of the last parameter; 0 before the first.
    int64_t m_last_receive_time = 0;
    std::atomic<bool> m_loading_disabled{false};
    std::atomic<bool> m_bytewise{false};
};

}  // namespace mavlinksdk
