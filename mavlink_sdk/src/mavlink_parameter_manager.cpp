/*
 * Fills a map of parameters from PARAM_VALUE messages and works out from the received indices
 * which are still missing. Heartbeats start the loading and revive it when it stalls; in between,
 * each value that arrives while gaps are being filled triggers the request for the next one.
 * m_state moves from kNotLoaded through kListRequested, and kFetchingMissing if there are gaps, to
 * kLoaded. Values are stored as received and decoded on the way out, and callbacks run without
 * m_lock held, so they may call the getters.
 */
#include "mavlink_parameter_manager.h"

#include <cstring>
#include <iostream>

#include "colors.h"
#include "helpers.h"
#include "logging.h"
#include "mavlink_command.h"
#include "mavlink_helper.h"

namespace mavlinksdk {

namespace {

// 0.3 seconds of silence before a heartbeat asks for a missing parameter.
constexpr int64_t kMissingParameterDelayUsec = 300000;
constexpr size_t kParamIdLength = 16;
constexpr uint16_t kUnknownParameterIndex = 65535;

}  // namespace

CMavlinkParameterManager& CMavlinkParameterManager::getInstance() {
    // Never freed: the reading thread may use it until the process ends.
    static CMavlinkParameterManager* const instance = new CMavlinkParameterManager();
    return *instance;
}

void CMavlinkParameterManager::setIgnoreLoadingParameters(bool ignore) {
    m_loading_disabled = ignore;
    if (ignore) {
        // With the state at kLoaded heartbeats ask for nothing, and the flag makes the other
        // loading steps return early. Passing false lifts the block but leaves the state as it is.
        m_state = kLoaded;
    }
}

void CMavlinkParameterManager::reloadParemeters() {
    if (m_loading_disabled) {
        return;
    }
    // Only the state changes here; stored values and received indices stay until
    // forgetParameters() clears them.
    m_state = kListRequested;
    CMavlinkCommand::getInstance().requestParametersList();
}

void CMavlinkParameterManager::forgetParameters() {
    if (m_loading_disabled) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_parameters.clear();
        m_received_indices.clear();
    }
    m_parameter_count = 0;
    m_last_index = 0;
    // Zero means no answer yet: in kListRequested, each heartbeat then asks for the whole list
    // again.
    m_last_receive_time = 0;
    m_state = kNotLoaded;
}

void CMavlinkParameterManager::handle_heart_beat(const mavlink_heartbeat_t& /*heartbeat*/) {
    const int state = m_state;
    if (state == kNotLoaded || (state == kListRequested && m_last_receive_time == 0)) {
        reloadParemeters();
        return;
    }
    if (state == kLoaded) {
        return;
    }
    // Values are still coming in, so a request now would ask for one already on its way. A last
    // value 200000 microseconds ago waits; 400000 goes on.
    if (get_monotonic_usec() - m_last_receive_time <= kMissingParameterDelayUsec) {
        return;
    }
    m_state = kFetchingMissing;
    const uint16_t missing = getFirstMissingParameterByIndex();
    if (missing < m_parameter_count) {
        CMavlinkCommand::getInstance().readParameterByIndex(missing);
    }
}

void CMavlinkParameterManager::handle_param_value(const mavlink_param_value_t& value) {
    if (m_loading_disabled) {
        return;
    }
    // An id of the full 16 characters has no terminating zero, so the length is bounded.
    const std::string name(value.param_id, strnlen(value.param_id, kParamIdLength));
    bool changed = false;
    {
        // The lock must end with this block: getFirstMissingParameterByIndex() below takes the
        // same mutex, which is not recursive.
        std::lock_guard<std::mutex> guard(m_lock);
        auto stored = m_parameters.find(name);
        if (stored != m_parameters.end()) {
            // Bit by bit: a byte-wise integer can be a NaN pattern, which never equals itself.
            changed = std::memcmp(&value.param_value, &stored->second.param_value,
                                  sizeof(value.param_value)) != 0;
            if (changed) {
                stored->second.param_value = value.param_value;
            }
        }
        // A reply to a single write may carry 65535 instead of an index.
        if (value.param_index < value.param_count) {
            m_parameter_count = value.param_count;
            m_last_index = value.param_index;
            m_last_receive_time = get_monotonic_usec();
            // A new name is added only with a valid index. For a known name the value was replaced
            // above, even when the reply carries 65535.
            if (stored == m_parameters.end()) {
                m_parameters.emplace(name, value);
            }
            m_received_indices.insert(value.param_index);
        }
    }

    // The list counts as loaded only once every index has arrived; when the last index comes
    // with gaps before it, the lost ones are fetched one by one instead.
    const bool last_index =
        static_cast<int>(value.param_index) == static_cast<int>(value.param_count) - 1;
    const uint16_t missing = getFirstMissingParameterByIndex();
    const bool complete = missing >= m_parameter_count;
    // Of 5 parameters, 0, 1, 3 and 4 arrive: at index 4 the first gap is 2, so the state turns to
    // kFetchingMissing and 2 is requested. Its arrival makes `missing` 5 and the list complete.
    // Once loaded, a single update does not report completion again unless it has the last index.
    if (value.param_index < value.param_count && complete && (last_index || m_state != kLoaded)) {
        m_state = kLoaded;
        std::cout << COLOR_GREEN << "Parameter LOADED " << COLOR_RESET << std::endl;
        LOG_INFO << "parameter list loaded: " << value.param_count << " parameters";
        if (m_callback != nullptr) {
            m_callback->OnParamReceivedCompleted();
        }
    } else if (last_index && !complete) {
        m_state = kFetchingMissing;
    }
    if (m_callback != nullptr) {
        // For the value that completes the list this comes after OnParamReceivedCompleted.
        // `changed` is false for a name not stored before.
        m_callback->OnParamReceived(name, decoded(value), changed);
    }
    // Each answer asks for the next gap at once; if an answer is lost, a later heartbeat resumes
    // the chain.
    if (m_state == kFetchingMissing && !complete) {
        CMavlinkCommand::getInstance().readParameterByIndex(missing);
    }
}

void CMavlinkParameterManager::handle_autopilot_version(
    const mavlink_autopilot_version_t& version) {
    // Values stored before this message come out right as well, since the flag is applied when
    // they are read.
    m_bytewise = (version.capabilities & MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_BYTEWISE) != 0;
}

mavlink_param_value_t CMavlinkParameterManager::decoded(mavlink_param_value_t value) const {
    value.param_value =
        CMavlinkHelper::decodeParamValue(value.param_value, value.param_type, m_bytewise);
    return value;
}

uint16_t CMavlinkParameterManager::getFirstMissingParameterByIndex() const {
    std::lock_guard<std::mutex> guard(m_lock);
    const int count = m_parameter_count;
    int expected = 0;
    // The set is sorted, so the first index that differs from the running count marks the gap: {0,
    // 1, 3} gives 2. An empty set gives 0, and a result equal to the parameter count means none is
    // missing.
    for (const uint16_t index : m_received_indices) {
        if (index >= count || index != expected) {
            break;
        }
        ++expected;
    }
    return static_cast<uint16_t>(expected);
}

mavlink_param_value_t CMavlinkParameterManager::getParameterByName(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto stored = m_parameters.find(name);
    if (stored == m_parameters.end()) {
        mavlink_param_value_t unknown{};
        unknown.param_index = kUnknownParameterIndex;
        return unknown;
    }
    return decoded(stored->second);
}

std::map<std::string, mavlink_param_value_t> CMavlinkParameterManager::getParametersList() const {
    std::map<std::string, mavlink_param_value_t> list;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        list = m_parameters;
    }
    // Decoding works on the copy after the lock is released, so the reading thread is held up only
    // while the map is copied.
    for (auto& entry : list) {
        entry.second = decoded(entry.second);
    }
    return list;
}

}  // namespace mavlinksdk
