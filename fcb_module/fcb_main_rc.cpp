// The controller's remote-control channels: channel limits and mapping from the autopilot's
// parameters, the sticks from the cloud and their overrides, and the cloud-loss release. Apart
// because the sticks' safety rules are the largest piece of the controller.
#include "fcb_main.h"
#include "fcb_main_shared.h"

#include "colors.h"
#include "configFile.h"
#include "localConfigFile.h"
#include "logging.h"

#include "fcb_geo_fence_manager.h"

#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "mavlink_parameter_manager.h"
#include "mavlink_waypoint_manager.h"
#include "vehicle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kovra::fcb {

using namespace detail;

// The caller must hold m_rc_mutex; locking it here would deadlock applyChannelConfiguration. With
// these limits calculateChannels turns sticks of 0, 500 and 1000 into 1000, 1500 and 2000.
void CFCBMain::setChannelDefaults() {
    m_smart_channels_active = true;
    m_rc_enabled.fill(true);
    m_rc_reverse.fill(false);
    m_rc_limits_min.fill(1000);
    m_rc_limits_max.fill(2000);
}

namespace {

// Entry i of a configuration array into table entry i, for as many entries as both hold.
template <typename Table, typename Convert>
void readChannelArray(const Json& values, Table& table, Convert convert) {
    // A short array leaves the rest of the table at its former values, and surplus entries are
    // ignored.
    const std::size_t count = std::min(values.size(), table.size());
    for (std::size_t i = 0; i < count; ++i) {
        convert(values[i], table[i]);
    }
}

void readFlag(const Json& value, bool& flag) {
    // Only the number 1 switches a flag on. A JSON true is not a number, so it reads as off, like
    // any other value.
    flag = value.is_number() && value.get<double>() == 1.0;
}

void readPWM(const Json& value, int16_t& pwm) {
    // An entry that is not an integer keeps the limit already in the table.
    if (value.is_number_integer()) {
        pwm = static_cast<int16_t>(value.get<int64_t>());
    }
}

}  // namespace

// Returns the first faulty key with its problem, or two empty strings when nothing is wrong.
// Absent settings pass, since applyChannelConfiguration has a fallback for them; only what is
// present must have the right type.
std::pair<std::string, std::string> CFCBMain::mistypedSafetySetting(const Json& configuration) {
    if (!configuration.is_object()) {
        return {};
    }
    if (configuration.contains("rc_block_channel")) {
        const Json& channel = configuration["rc_block_channel"];
        // The type is tested first because reading a string or an object as an integer would
        // throw. Channels 1 to 18 and -1 pass, while 0 and 19 are refused.
        const bool usable =
            channel.is_number_integer() &&
            ((channel.get<int64_t>() >= 1 && channel.get<int64_t>() <= RC_CHANNELS) ||
             channel.get<int64_t>() == -1);
        if (!usable) {
            return {"\"rc_block_channel\"", "must be a receiver channel number (1-18), or -1"};
        }
    }
    if (configuration.contains("read_only_mode") && !configuration["read_only_mode"].is_boolean()) {
        return {"\"read_only_mode\"", "must be true or false"};
    }
    if (!configuration.contains("rc_channels")) {
        return {};
    }
    const Json& channels = configuration["rc_channels"];
    if (!channels.is_object()) {
        return {"\"rc_channels\"", "must be an object"};
    }
    // Serves both the plain arrays and the smart ones; the prefix only makes the reported key
    // readable. It stops at the first problem, leaving found untouched when there is none.
    const auto check_arrays = [](const Json& section, const std::string& prefix,
                                 std::pair<std::string, std::string>& found) {
        for (const char* key : {"rc_channel_enabled", "rc_channel_reverse", "rc_channel_limits_max",
                                "rc_channel_limits_min"}) {
            if (!section.contains(key)) {
                continue;
            }
            const Json& values = section[key];
            const std::string name = prefix + ".\"" + key + "\"";
            if (!values.is_array()) {
                found = {name, "must be an array"};
                return;
            }
            // Only the limit arrays have their entries checked. The flag arrays need no such test,
            // because readFlag gives a meaning to every kind of value.
            const bool limits = std::string(key).find("limits") != std::string::npos;
            const auto integer = [](const Json& value) { return value.is_number_integer(); };
            if (limits && !std::all_of(values.begin(), values.end(), integer)) {
                found = {name, "must hold integers (PWM in microseconds)"};
                return;
            }
        }
    };
    std::pair<std::string, std::string> found;
    check_arrays(channels, "\"rc_channels\"", found);
    if (!found.first.empty() || !channels.contains("rc_smart_channels")) {
        return found;
    }
    const Json& smart = channels["rc_smart_channels"];
    const std::string prefix = "\"rc_channels\".\"rc_smart_channels\"";
    if (!smart.is_object()) {
        return {prefix, "must be an object"};
    }
    if (smart.contains("active") && !smart["active"].is_boolean()) {
        return {prefix + ".\"active\"", "must be true or false"};
    }
    check_arrays(smart, prefix, found);
    return found;
}

// Fills the tables in two layers: the plain arrays by channel number first, then the smart arrays
// over the channels that fly the four axes. The order matters, since the plain arrays would
// otherwise overwrite the smart entries. The verbose flag affects only what is printed.
void CFCBMain::applyChannelConfiguration(const Json& configuration, bool verbose) {
    if (!configuration.is_object()) {
        m_rc_block_channel = -1;
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        setChannelDefaults();
        return;
    }
    if (configuration.contains("rc_block_channel") &&
        configuration["rc_block_channel"].is_number_integer()) {
        m_rc_block_channel = static_cast<int16_t>(configuration["rc_block_channel"].get<int64_t>());
        if (verbose) {
            std::cout << COLOR_BOLD_BLUE << "RC Blocking is " << COLOR_RESET << COLOR_BOLD_RED
                      << "enabled " << COLOR_RESET << COLOR_BOLD_BLUE
                      << "at channel: " << COLOR_RESET << COLOR_BOLD_YELLOW << m_rc_block_channel
                      << COLOR_RESET << COLOR_BOLD_RED << " - IMPORTANT" << COLOR_RESET
                      << std::endl;
        }
    } else {
        m_rc_block_channel = -1;
    }

    const char* const arrays[] = {"rc_channel_enabled", "rc_channel_reverse",
                                  "rc_channel_limits_max", "rc_channel_limits_min"};
    const Json channels = configuration.value("rc_channels", Json());
    // All or nothing: if one of the four arrays is missing or is not an array, the other three are
    // ignored too and every channel gets its default. Starting from the object test also keeps
    // validateField from being called on something that is not an object.
    bool usable = channels.is_object();
    for (const char* key : arrays) {
        usable = usable && validateField(channels, key, Json::value_t::array);
    }
    // Taken before the first table is written, so calculateChannels never mixes new limits with
    // old flags.
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    if (!usable) {
        if (verbose) {
            std::cout << COLOR_BOLD_YELLOW << "RC Channels are not defined." << COLOR_RESET
                      << std::endl
                      << COLOR_YELLOW << "..... Assuming default values." << COLOR_RESET
                      << std::endl
                      << COLOR_YELLOW << "..... Please define values for safety." << COLOR_RESET
                      << std::endl;
        }
        setChannelDefaults();
        return;
    }
    readChannelArray(channels["rc_channel_enabled"], m_rc_enabled, readFlag);
    readChannelArray(channels["rc_channel_reverse"], m_rc_reverse, readFlag);
    readChannelArray(channels["rc_channel_limits_max"], m_rc_limits_max, readPWM);
    readChannelArray(channels["rc_channel_limits_min"], m_rc_limits_min, readPWM);

    if (!channels.contains("rc_smart_channels") || !channels["rc_smart_channels"].is_object()) {
        return;
    }
    const Json& smart = channels["rc_smart_channels"];
    if (smart.contains("active") && smart["active"].is_boolean()) {
        m_smart_channels_active = smart["active"].get<bool>();
        // Without smart channels the plain arrays already read are final, and the sticks go out by
        // channel number.
        if (!m_smart_channels_active) {
            return;
        }
    } else {
        m_smart_channels_active = true;
    }
    // Without the map there is no telling which channel an axis entry belongs to. Nothing is lost:
    // the scheduler calls initVehicleChannelLimits again periodically, and the entries are placed
    // once update_rcmap_info has set the map.
    if (!m_rcmap_ready) {
        return;
    }
    // The smart arrays list roll, pitch, throttle and yaw, the order of m_rcmap.
    const auto apply = [&](const char* key, auto& table, auto convert) {
        if (!validateField(smart, key, Json::value_t::array)) {
            return;
        }
        const Json& values = smart[key];
        // Entry numbers are axes, not channels. With a map of {0, 2, 1, 3}, entry 1 (pitch) goes
        // to table index 2 and entry 2 (throttle) to index 1. An axis whose map entry is
        // UINT16_MAX is skipped.
        for (std::size_t axis = 0; axis < m_rcmap.size() && axis < values.size(); ++axis) {
            if (m_rcmap[axis] < RC_CHANNELS) {
                convert(values[axis], table[m_rcmap[axis]]);
            }
        }
    };
    apply("rc_channel_limits_max", m_rc_limits_max, readPWM);
    apply("rc_channel_limits_min", m_rc_limits_min, readPWM);
    apply("rc_channel_enabled", m_rc_enabled, readFlag);
}

// Called with verbose set, it checks and announces the settings already loaded; without it, it
// re-reads them first and applies them quietly. The configuration is copied so that
// m_configuration_mutex is free again before applyChannelConfiguration takes m_rc_mutex.
void CFCBMain::initVehicleChannelLimits(bool verbose) {
    if (!verbose) {
        reloadConfiguration();
    }
    Json configuration;
    {
        std::lock_guard<std::mutex> guard(m_configuration_mutex);
        configuration = m_configuration;
    }
    if (verbose) {
        // At start-up a mistyped safety setting stops the module; re-reads keep the last good.
        const auto [key, problem] = mistypedSafetySetting(configuration);
        if (!key.empty()) {
            configurationError(key.c_str(), problem.c_str());
        }
    }
    applyChannelConfiguration(configuration, verbose);
}

// Builds the axis order roll, pitch, throttle, yaw from the autopilot's parameters, as zero-based
// channel indices. Until the parameters are loaded, or with an autopilot not listed here, the
// former map and its readiness stay as they were. The new map is built aside and stored under the
// mutex in one go.
void CFCBMain::update_rcmap_info() {
    const mavlinksdk::CMavlinkParameterManager& parameters =
        mavlinksdk::CMavlinkParameterManager::getInstance();
    if (!parameters.isParametersLoaded()) {
        return;
    }
    // Turns a parameter into a zero-based index, so 3 becomes 2. A value of 0 yields the given
    // fallback on PX4; for the other autopilots UINT16_MAX says there is no fallback, and 0 then
    // fails the range test.
    const auto index = [&](const char* name, uint16_t unassigned) -> uint16_t {
        const float value = parameters.getParameterByName(name).param_value;
        if (unassigned != UINT16_MAX && value == 0.0f) {
            return unassigned;
        }
        // Channel numbers are 1-based; anything outside 1-18 leaves the axis unusable.
        if (!(value >= 1.0f && value <= static_cast<float>(RC_CHANNELS))) {
            // Also reached for NaN, because the range test is written as a negation. The value is
            // larger than any channel index, so users of the map skip the axis by testing against
            // RC_CHANNELS.
            return UINT16_MAX;
        }
        return static_cast<uint16_t>(static_cast<uint32_t>(value) - 1);
    };
    std::array<uint16_t, 4> rcmap{};
    switch (m_autopilot) {
        case MAV_AUTOPILOT_GENERIC:
        case MAV_AUTOPILOT_ARDUPILOTMEGA:
            rcmap = {index("RCMAP_ROLL", UINT16_MAX), index("RCMAP_PITCH", UINT16_MAX),
                     index("RCMAP_THROTTLE", UINT16_MAX), index("RCMAP_YAW", UINT16_MAX)};
            break;
        case MAV_AUTOPILOT_PX4:
            // The fallbacks for unassigned parameters give the map {0, 2, 1, 3}: pitch on the
            // third channel and throttle on the second.
            rcmap = {index("RC_MAP_ROLL", 0), index("RC_MAP_PITCH", 2), index("RC_MAP_THROTTLE", 1),
                     index("RC_MAP_YAW", 3)};
            break;
        default:
            return;
    }
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    m_rcmap_ready = false;
    m_rcmap = rcmap;
    m_rcmap_ready = true;
}

// Clears only the flag; the old indices stay in m_rcmap, so a reader must look at m_rcmap_ready
// before relying on them. While smart channels are active, rcNotReady then refuses centring,
// freezing and the joystick modes.
void CFCBMain::forgetRcmap() {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    m_rcmap_ready = false;
}

bool CFCBMain::isSmartChannelsActive() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_smart_channels_active;
}

bool CFCBMain::isRCMAPReady() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_rcmap_ready;
}

std::array<uint16_t, 4> CFCBMain::getRCMAPIndices() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_rcmap;
}

CFCBMain::RC_TABLE CFCBMain::getRCOutputs() const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    return m_rc_outputs;
}

// Converts stick positions, centred on 500, to PWM around 1500. With limits 1100 and 1900 an input
// of 750 is 250 above centre, gives 400 / 500 * 250 = 200 and comes out as 1700; on a reversed
// channel it comes out as 1300. The caller must not hold m_rc_mutex.
void CFCBMain::calculateChannels(const RC_TABLE& input, bool /*flag*/, RC_TABLE& out) const {
    std::lock_guard<std::mutex> guard(m_rc_mutex);
    for (int i = 0; i < RC_CHANNELS; ++i) {
        // 0 marks a channel that nobody drives, whether the sender left it out or the
        // configuration disabled it. updateRemoteControlChannels relies on that mark to tell it
        // from a real stick position.
        if (input[i] == RC_NOT_DRIVEN || !m_rc_enabled[i]) {
            out[i] = 0;
            continue;
        }
        const float centred = m_rc_reverse[i] ? static_cast<float>(500 - input[i])
                                              : static_cast<float>(input[i] - 500);
        // Each side of the centre has its own scale, so 500 gives 1500 even with uneven limits.
        // With 1200 and 1900, full travel reaches 1200 on one side and 1900 on the other.
        const float half = centred > 0 ? static_cast<float>(m_rc_limits_max[i] - 1500)
                                       : static_cast<float>(1500 - m_rc_limits_min[i]);
        // Clamped before narrowing: out-of-range sticks or limits must not wrap.
        const float pwm = 1500.0f + std::trunc(half / 500.0f * centred);
        out[i] = static_cast<int16_t>(std::clamp(pwm, -32768.0f, 32767.0f));
    }
}

// True means the caller must give up, and the ground station has then been told why. The map is
// needed only with smart channels; without them the first four channels serve. The mutex is
// released before the message is sent.
bool CFCBMain::rcNotReady() {
    bool not_ready = false;
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        not_ready = m_smart_channels_active && !m_rcmap_ready;
    }
    if (not_ready) {
        m_facade->sendErrorMessage(kGCS, 0, 5, MAV_SEVERITY_ERROR,
                                   "Error: RCMAP Channels not Ready.");
    }
    return not_ready;
}

void CFCBMain::reportRC(const std::string& text) {
    m_facade->sendErrorMessage(kGCS, 0, 12, MAV_SEVERITY_WARNING, text);
}

void CFCBMain::sendRCOutputs() {
    const RC_TABLE outputs = getRCOutputs();
    mavlinksdk::CMavlinkCommand::getInstance().sendRCChannels(outputs.data(), RC_CHANNELS);
}

// Does its work once per release: while already released it sends neither the command nor the
// message again, so the periodic checks may call it freely.
void CFCBMain::releaseRemoteControl() {
    if (m_rc_sub_action == RC_SUB_ACTION_RELEASED) {
        return;
    }
    m_rc_sub_action = RC_SUB_ACTION_RELEASED;
    m_rc_active = false;
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        // Emptied so that no old stick position can be sent again when a later mode starts.
        m_rc_outputs.fill(0);
    }
    mavlinksdk::CMavlinkCommand::getInstance().releaseRCChannels();
    reportRC("RX Released.");
}

// Sends no channels itself: it fills the outputs and sets m_rc_active, and remoteControlSignal
// then sends them again and again. A repeated request is ignored.
void CFCBMain::centerRemoteControl() {
    if (m_rc_sub_action == RC_SUB_ACTION_CENTER_CHANNELS || rcNotReady()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
        for (int axis = 0; axis < 4; ++axis) {
            // Without smart channels the axes are simply the first four channels. All four get
            // 1500, throttle included, and the other channels stay at 0.
            const uint16_t channel = m_smart_channels_active ? m_rcmap[axis] : axis;
            if (channel < RC_CHANNELS) {
                m_rc_outputs[channel] = 1500;
            }
        }
    }
    m_rc_sub_action = RC_SUB_ACTION_CENTER_CHANNELS;
    m_rc_active = true;
    reportRC("RX Centered and Locked");
}

void CFCBMain::freezeRemoteControl() {
    // A second request must not take a new snapshot, or the frozen values would follow whatever
    // the receiver reports by then.
    if (m_rc_sub_action == RC_SUB_ACTION_FREEZE_CHANNELS || rcNotReady()) {
        return;
    }
    const mavlink_rc_channels_t rc = mavlinksdk::CVehicle::getInstance().getMsgRCChannels();
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        for (int i = 0; i < RC_CHANNELS; ++i) {
            // Receiver channels are numbered from 1 in rcChannelValue and from 0 in the table.
            m_rc_outputs[i] = static_cast<int16_t>(rcChannelValue(rc, i + 1));
        }
    }
    m_rc_active = true;
    m_rc_sub_action = RC_SUB_ACTION_FREEZE_CHANNELS;
    reportRC("RX Freeze Mode");
}

// Arms the joystick mode without driving anything yet: m_rc_active stays false until
// updateRemoteControlChannels gets the first sticks, so remoteControlSignal neither sends the
// zeroed outputs nor runs the stick timeout before then.
void CFCBMain::enableRemoteControl() {
    if (rcNotReady()) {
        return;
    }
    m_rc_sub_action = RC_SUB_ACTION_JOYSTICK_CHANNELS;
    m_rc_active = false;
    m_last_rc_input = get_monotonic_usec();
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
    }
    reportRC("RX Joystick Mode");
}

void CFCBMain::enableRemoteControlGuided() {
    if (rcNotReady()) {
        return;
    }
    m_rc_active = false;
    m_last_rc_input = get_monotonic_usec();
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        m_rc_outputs.fill(0);
    }
    // In guided mode the sticks become velocity commands, so channel overrides left from an
    // earlier mode have to go.
    mavlinksdk::CMavlinkCommand::getInstance().releaseRCChannels();
    m_rc_sub_action = RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED;
    reportRC("RX Joystick Guided Mode");
}

// Either joystick action leads to the variant that fits the current flight mode, not the one asked
// for: a guided request outside GUIDED gives plain channel overrides, and the reverse holds too.
void CFCBMain::adjustRemoteJoystickByMode(RC_SUB_ACTION rc_sub_action) {
    switch (rc_sub_action) {
        case RC_SUB_ACTION_RELEASED:
            releaseRemoteControl();
            break;
        case RC_SUB_ACTION_CENTER_CHANNELS:
            centerRemoteControl();
            break;
        case RC_SUB_ACTION_FREEZE_CHANNELS:
            freezeRemoteControl();
            break;
        case RC_SUB_ACTION_JOYSTICK_CHANNELS:
        case RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED:
            if (m_flight_mode == VEHICLE_MODE_GUIDED) {
                enableRemoteControlGuided();
            } else {
                enableRemoteControl();
            }
            break;
        default:
            break;
    }
}

// Takes one set of sticks from the cloud and passes it on at once, as channel overrides or, in
// guided mode, as a velocity. Sticks arriving in any other mode are dropped and do not refresh the
// input time.
void CFCBMain::updateRemoteControlChannels(const RC_TABLE& input) {
    // Copied once, so a mode change during the call cannot make it start as one variant and end as
    // the other.
    const RC_SUB_ACTION action = m_rc_sub_action;
    if (action != RC_SUB_ACTION_JOYSTICK_CHANNELS &&
        action != RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED) {
        return;
    }
    // Stamped before m_rc_active is set; the other way round, remoteControlSignal could see active
    // sticks with an old stamp and trigger the failsafe.
    m_last_rc_input = get_monotonic_usec();
    m_rc_active = true;
    RC_TABLE out{};
    calculateChannels(input, true, out);
    const mavlinksdk::CMavlinkCommand& command = mavlinksdk::CMavlinkCommand::getInstance();
    if (action == RC_SUB_ACTION_JOYSTICK_CHANNELS) {
        RC_TABLE outputs{};
        {
            std::lock_guard<std::mutex> guard(m_rc_mutex);
            // With smart channels only the mapped axes are overwritten; the others keep the 0 set
            // by enableRemoteControl. Without them all channels are taken over.
            if (m_smart_channels_active) {
                for (const uint16_t channel : m_rcmap) {
                    if (channel < RC_CHANNELS) {
                        m_rc_outputs[channel] = out[channel];
                    }
                }
            } else {
                m_rc_outputs = out;
            }
            // Copied so that the command is sent without holding m_rc_mutex. The stored outputs
            // remain for remoteControlSignal, which repeats them between stick inputs.
            outputs = m_rc_outputs;
        }
        command.sendRCChannels(outputs.data(), RC_CHANNELS);
        return;
    }

    float vx = 0;
    float vy = 0;
    float vz = 0;
    float yaw_rate = 0;
    {
        std::lock_guard<std::mutex> guard(m_rc_mutex);
        if (m_smart_channels_active && m_rcmap_ready) {
            const auto axis = [&](int index, float centred, float scale) {
                const uint16_t channel = m_rcmap[index];
                // An undriven channel holds 0, and without this test vx would become (1500 - 0) /
                // 100 = 15 instead of standing still.
                if (channel >= RC_CHANNELS || !m_rc_enabled[channel] || out[channel] == 0) {
                    return 0.0f;
                }
                return centred / scale;
            };
            // Checks the index before reading, since an axis without a channel holds UINT16_MAX,
            // far outside the table; 1500 stands for a centred stick.
            const auto value = [&](int index) {
                const uint16_t channel = m_rcmap[index];
                return channel < RC_CHANNELS ? static_cast<float>(out[channel]) : 1500.0f;
            };
            // Indices follow the map's order: 1 is pitch, 0 roll, 2 throttle and 3 yaw. A pitch of
            // 1300 gives vx = 200 / 100 = 2, a throttle of 1700 gives vz = -2, and a yaw of 1800
            // gives 300 / 1000 = 0.3.
            vx = axis(1, 1500.0f - value(1), 100.0f);
            vy = axis(0, value(0) - 1500.0f, 100.0f);
            vz = axis(2, 1500.0f - value(2), 100.0f);
            yaw_rate = axis(3, value(3) - 1500.0f, 1000.0f);
        } else {
            // An undriven or disabled channel comes out as 0, which must mean no motion.
            const auto axis = [&](int channel) {
                return out[channel] == 0 ? 0.0f : (1500.0f - out[channel]) / 100.0f;
            };
            vx = axis(1);
            vy = axis(0);
            vz = axis(2);
            yaw_rate = axis(3);
        }
    }
    command.ctrlGuidedVelocityInLocalFrame(vx, vy, vz, yaw_rate);
}

// Gives up the overrides first and then, if the vehicle was being flown by the sticks, asks for a
// mode that holds it. m_rc_active is cleared here as well because releaseRemoteControl returns
// early when already released.
void CFCBMain::releaseForFailsafe() {
    m_rc_active = false;
    releaseRemoteControl();
    // On the ground BRAKE would keep the vehicle from being armed, and a mission, a return or
    // a landing must go on: only a vehicle the sticks were flying is held where it is.
    if (!m_armed || !m_flying ||
        !CFCBModes::isStickDriven(static_cast<VEHICLE_MODE>(m_flight_mode.load()))) {
        return;
    }
    const VEHICLE_MODE hold =
        m_autopilot == MAV_AUTOPILOT_PX4 ? VEHICLE_MODE_PX4_AUTO_HOLD : VEHICLE_MODE_BRAKE;
    int base_mode = 0;
    int custom_mode = 0;
    int custom_sub_mode = 0;
    CFCBModes::getArduPilotMode(hold, static_cast<VEHICLE_TYPE>(m_vehicle_type.load()), base_mode,
                                custom_mode, custom_sub_mode);
    // There is no such mode for this vehicle type; the overrides are gone, but the flight mode
    // stays as it is.
    if (custom_mode == NO_CUSTOM_MODE) {
        return;
    }
    mavlinksdk::CMavlinkCommand::getInstance().doSetMode(base_mode, custom_mode, custom_sub_mode);
}

// Acts once per loss: the release sets RC_SUB_ACTION_RELEASED, which stops the next check at its
// first test. A link lost at 10000000 µs is tolerated up to and including 13000000.
void CFCBMain::checkCloudLinkFailsafe() {
    constexpr int64_t kCloudLossLimit = 3000000;
    if (m_cloud_link_registered || m_rc_sub_action == RC_SUB_ACTION_RELEASED) {
        return;
    }
    const int64_t lost_since = m_cloud_link_lost_since;
    if (get_monotonic_usec() - lost_since <= kCloudLossLimit) {
        return;
    }
    std::cout << COLOR_BOLD_RED << "Cloud link lost: remote control released" << COLOR_RESET
              << std::endl;
    LOG_WARNING << "Cloud link lost for more than 3 s: remote control released";
    // Kept for later because the ground station cannot be reached over the lost link;
    // reportCloudLinkFailsafe delivers the message.
    m_cloud_failsafe_pending = true;
    releaseForFailsafe();
}

void CFCBMain::reportCloudLinkFailsafe() {
    // Reads and clears the flag in one step, so one release leads to one message even if two
    // threads call this together.
    if (m_cloud_failsafe_pending.exchange(false)) {
        m_facade->sendErrorMessage(kGCS, 0, 12, MAV_SEVERITY_WARNING,
                                   "RX Released: the cloud link was lost for more than 3 s.");
    }
}

// Keeps the overrides alive by repeating them on the scheduler's ticks. Centred and frozen
// channels have no timeout here, as they expect no sticks; the joystick modes count as abandoned
// when the last input is more than 3 s old.
void CFCBMain::remoteControlSignal() {
    if (!m_rc_active) {
        return;
    }
    constexpr int64_t kStickTimeout = 3000000;
    // The last input is read before the clock, so a stick arriving meanwhile cannot make the
    // age negative; signed all the same, so that it could never wrap to a huge age.
    const int64_t last_input = m_last_rc_input;
    const bool stale = get_monotonic_usec() - last_input > kStickTimeout;
    switch (m_rc_sub_action) {
        case RC_SUB_ACTION_CENTER_CHANNELS:
        case RC_SUB_ACTION_FREEZE_CHANNELS:
            sendRCOutputs();
            break;
        case RC_SUB_ACTION_JOYSTICK_CHANNELS:
            if (!stale) {
                sendRCOutputs();
            } else {
                releaseForFailsafe();
            }
            break;
        // Nothing is repeated in guided mode, since updateRemoteControlChannels sends each
        // velocity as it comes; only the age of the last input matters here.
        case RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED:
            if (stale) {
                releaseForFailsafe();
            }
            break;
        default:
            break;
    }
}

}  // namespace kovra::fcb
