#pragma once

// The controller of the flight-control module: the module object the start-up drives, the
// receiver of every autopilot event, the 10 ms scheduler of periodic reports, and the few
// pieces of vehicle-side state the reports need.

#include "fcb_facade.h"
#include "fcb_modes.h"
#include "fcb_traffic_optimizer.h"
#include "helpers.h"
#include "kovra_module.h"
#include "missions.h"
#include "signing/fcb_proxy_signing.h"
#include "udpProxy.h"

#include "mavlink_sdk.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::fcb {

// Remote-control override state, reported as "C" of the unit state.
enum RC_SUB_ACTION : int32_t {
    RC_SUB_ACTION_RELEASED = 0,
    RC_SUB_ACTION_CENTER_CHANNELS = 1,
    RC_SUB_ACTION_FREEZE_CHANNELS = 2,
    RC_SUB_ACTION_JOYSTICK_CHANNELS = 4,
    RC_SUB_ACTION_JOYSTICK_CHANNELS_GUIDED = 8,
};

// Autopilot link kinds of "fcb_connection_uri"."type".
enum FCB_CONNECTION_TYPE : int32_t {
    CONNECTION_TYPE_NONE = 0,
    CONNECTION_TYPE_SERIAL = 1,
    CONNECTION_TYPE_UDP = 2,
    CONNECTION_TYPE_TCP = 3,
    CONNECTION_TYPE_OTHER = 4,
};

// Threads that enter: the SDK's reading thread (every event handler), the scheduler, the
// module link's receiver (command parser, link status) and the proxy's receiver. Plain state
// is atomic so that each is written by one thread and read safely by the others.
class CFCBMain : public CMODULE,
                 public mavlinksdk::CMavlinkEvents,
                 public kovra::comm::CCallBack_UdpProxy {
public:
    static CFCBMain* getInstance();

    CFCBMain(const CFCBMain&) = delete;
    CFCBMain& operator=(const CFCBMain&) = delete;
    ~CFCBMain() override;

    // CMODULE
    bool init() override;
    bool uninit() override;
    void setPartyID(const std::string& party_id, const std::string& group_id) override;
    void registerSendSYSMSG(SENDSYSMSG_CALLBACK send) override;
    void registerSendJMSG(SENDJMSG_CALLBACK send) override;
    void registerSendBMSG(SENDBMSG_CALLBACK send) override;
    void registerSendMREMSG(SENDMREMSG_CALLBACK send) override;
    void OnConnectionStatusChangedWithVelaronServer(int status) override;
    // Any override hangs on the cloud link.
    bool needsCommunicatorAnswers() const override;
    void OnCommunicatorSilent(int64_t last_heard_usec) override;

    // mavlinksdk::CMavlinkEvents
    // The frame serialised once, its bytes to the flight log, the stations and the relay.
    void OnMessageReceived(const mavlink_message_t& message) override;
    // What the frames of a read gathered for the stations and the relay goes out.
    void OnReadDone() override;
    void OnMessageSent(const mavlink_message_t& message) override;
    void OnConnected(const bool& connected) override;
    void OnHeartBeat_First(const mavlink_heartbeat_t& heartbeat) override;
    void OnHeartBeat_Resumed(const mavlink_heartbeat_t& heartbeat) override;
    void OnBoardRestarted() override;
    void OnArmed(const bool& armed) override;
    void OnFlying(const bool& flying) override;
    void OnStatusText(const uint8_t& severity, const std::string& text) override;
    void OnModeChanges(const uint32_t& custom_mode, const int& vehicle_type,
                       const MAV_AUTOPILOT& autopilot) override;
    void OnHomePositionUpdated(const mavlink_home_position_t& home) override;
    void OnServoOutputRaw(const mavlink_servo_output_raw_t& servo_output) override;
    void OnMissionACK(const int& result, const int& mission_type, const std::string& text) override;
    void OnACK(const int& command, const int& result, const std::string& text) override;
    void OnWaypointReached(const int& seq) override;
    void OnWayPointReceived(const mavlink_mission_item_int_t& item) override;
    void OnWayPointsLoadingCompleted() override;
    void OnMissionSaveFinished(const int& result, const int& mission_type,
                               const std::string& text) override;
    void OnMissionCurrentChanged(const mavlink_mission_current_t& current) override;
    void OnParamReceived(const std::string& name, const mavlink_param_value_t& value,
                         const bool& changed) override;
    void OnParamReceivedCompleted() override;
    void OnHighLatencyModeChanged(const int& mode) override;
    void OnHighLatencyMessageReceived(const int& mode) override;
    void OnEKFStatusReportChanged(const mavlink_ekf_status_report_t& report) override;
    void OnVibrationChanged(const mavlink_vibration_t& vibration) override;
    void OnADSBVechileReceived(const mavlink_adsb_vehicle_t& adsb) override;
    void OnDistanceSensorChanged(const mavlink_distance_sensor_t& sensor) override;

    // kovra::comm::CCallBack_UdpProxy: the ground station's frames through the relay.
    void OnMessageReceived(kovra::comm::CUDPProxy& proxy, const uint8_t* bytes,
                           std::size_t length) override;

    // Reads "fcb_connection_uri" and opens the autopilot port; a missing or mistyped key ends
    // the process with status 1.
    bool connectToFCB();
    int32_t getConnectionType() const;
    void loopScheduler();
    void checkBlockedStatus();

    // Both event channels are among servo outputs 11-16; otherwise the unit neither announces
    // nor acts on sync events.
    bool isSyncEventsEnabled() const;
    // An output nothing drives reads 0, which is never an event.
    static constexpr int32_t kUndrivenOutput = 0;
    void insertIncommingEvent(int16_t event);
    void processIncommingEvent();

    void reloadWayPoints();
    void clearWayPoints();
    // Uploads the held mission; false, with a report, when its keys are not 0 ... count-1.
    bool saveWayPointsToFCB();
    // Moves every item into the held mission under its key (the command parser's upload).
    void addMissionItems(mission::MISSION_ITEMS items);
    // Cloud form of every held item, by key, taken under g_pages_mutex.
    std::map<int, Json> getVelaronMissionItems() const;
    std::size_t getMissionItemsCount() const;

    void heartbeatCamera();
    void setStreamingLevel(const std::string& target, int level);
    void alertVantorixOffline();

    // Remote control override.
    static constexpr int RC_CHANNELS = 18;
    // A stick input that leaves its channel undriven.
    static constexpr int16_t RC_NOT_DRIVEN = -999;
    using RC_TABLE = std::array<int16_t, RC_CHANNELS>;

    // Re-reads the configuration: limits, enabling, reversal, smart channels, block channel.
    void initVehicleChannelLimits(bool verbose);
    void update_rcmap_info();
    // The autopilot's parameter list is loaded anew (a reboot): until it is, the flight axes
    // are not known.
    void forgetRcmap();
    void remoteControlSignal();
    // Ends a held override once the cloud link has been down for more than 3 s, since no
    // ground station can steer or release it meanwhile.
    void checkCloudLinkFailsafe();
    void releaseRemoteControl();
    void centerRemoteControl();
    void freezeRemoteControl();
    void enableRemoteControl();
    void enableRemoteControlGuided();
    void adjustRemoteJoystickByMode(RC_SUB_ACTION rc_sub_action);
    void updateRemoteControlChannels(const RC_TABLE& input);
    // Stick input (0-1000, 500 centre) to PWM under the current limits; 0 releases.
    void calculateChannels(const RC_TABLE& input, bool flag, RC_TABLE& out) const;
    bool isSmartChannelsActive() const;
    bool isRCMAPReady() const;
    // 0-based channel indices of roll, pitch, throttle and yaw, in that order.
    std::array<uint16_t, 4> getRCMAPIndices() const;
    RC_TABLE getRCOutputs() const;
    int16_t getRCBlockChannel() const { return m_rc_block_channel; }

    // Geofences.
    void updateGeoFenceHitStatus();
    void takeActionOnFenceViolation(int32_t action);

    // UDP proxy.
    void updateUDPProxy(bool enable, const std::string& udp_ip1, int udp_port1,
                        const std::string& udp_ip2, int udp_port2);
    void pauseUDPProxy(bool paused);
    void requestChangeUDPProxyClientPort(uint16_t port);
    bool isUdpProxyMavlinkAvailable() const;
    void sendUdpProxyStatus(const std::string& target);
    uint16_t getUdpProxyFixedPort() const { return m_udp_proxy_fixed_port; }
    // Before init: frames from the relay pass only when `check` admits them.
    void requireSignedRelayFrames(std::unique_ptr<CProxySigningCheck> check);

    // The file read when the configuration is reloaded; checked first so that a file that is
    // briefly missing or half-saved keeps the last good settings instead of ending the module.
    void setConfigurationPath(const std::string& path);

    // What the reports and the command parser read.
    std::string getPartyID() const;
    bool isFCBConnected() const { return m_fcb_connected; }
    bool getLastFCBConnected() const { return m_last_fcb_connected; }
    bool isGCSBlocked() const { return m_gcs_blocked; }
    int16_t getFlightMode() const { return m_flight_mode; }
    // The modes in which the autopilot flies to a point it was given.
    bool isGuidedMode() const {
        return m_flight_mode == VEHICLE_MODE_GUIDED || m_flight_mode == VEHICLE_MODE_PX4_AUTO_HOLD;
    }
    int16_t getVehicleType() const { return m_vehicle_type; }
    uint8_t getAutopilot() const { return m_autopilot; }
    int16_t getGMValue() const { return m_gm_value; }
    uint64_t getCurrentFlightTime() const { return m_current_flight_time; }
    uint64_t getTotalFlightTime() const { return m_total_flight_time; }
    // Reported as "b"; nothing sets it.
    bool getFlagB() const { return m_flag_b; }
    RC_SUB_ACTION getRCSubAction() const { return m_rc_sub_action; }
    void setEventFireChannel(int32_t channel) { m_event_fire_channel = channel; }
    void setEventWaitChannel(int32_t channel) { m_event_wait_channel = channel; }

protected:
    CFCBMain();

    // Replaced every second by initVehicleChannelLimits on the scheduler thread; read on the
    // other threads under m_configuration_mutex.
    Json m_configuration;
    mutable std::mutex m_configuration_mutex;
    // Receiver channel (1-based) whose value above 1800 locks the ground stations out; -1 none.
    std::atomic<int16_t> m_rc_block_channel{-1};
    // Monotonic time of the last stick message, or of entering a joystick state; the 3 s
    // watchdog.
    std::atomic<int64_t> m_last_rc_input{0};
    // Monotonic time the communicator last reported its cloud link as no longer registered;
    // read only while m_cloud_link_registered is false.
    std::atomic<int64_t> m_cloud_link_lost_since{0};
    std::atomic<bool> m_cloud_link_registered{false};
    // Monotonic time of the last datagram from the relay, long ago until the first; the 5 s
    // rule of the proxy.
    std::atomic<int64_t> m_udp_proxy_last_received{std::numeric_limits<int64_t>::min() / 2};

private:
    void runScheduledTick(uint64_t tick);
    void initUdpProxySettings();
    void connectSerial(const Json& uri);
    void connectUDP(const Json& uri);
    void connectTCP(const Json& uri);
    // "ip" a string and "port" a number 1-65535, or the start-up ends.
    void checkNetworkAddress(const Json& uri, const char* port_problem) const;
    static int32_t readServoChannel(const mavlink_servo_output_raw_t& servo_output,
                                    int32_t channel);
    // The autopilot's message to the proxied ground station, when the relay exists.
    void forwardToUdpProxy(uint32_t message_id, const uint8_t* frame, std::size_t length);
    bool configurationFlag(const char* key, bool& value) const;
    // Copies of the configuration, the first when the file on disk is unusable or a safety
    // setting in it is mistyped.
    bool reloadConfiguration();
    // Logs a warning when the problem differs from the last one logged; "" resets.
    void warnConfiguration(const std::string& problem);
    // Installs the document unless a safety setting in it is mistyped.
    bool takeConfiguration(Json configuration, const std::string& name);
    void applyChannelConfiguration(const Json& configuration, bool verbose);
    void setChannelDefaults();
    // Key and problem of the first safety setting of the wrong type, or an empty key.
    static std::pair<std::string, std::string> mistypedSafetySetting(const Json& configuration);
    // Sends the "RCMAP Channels not Ready." notice when smart channels lack their indices.
    bool rcNotReady();
    void sendRCOutputs();
    // The cloud-loss failsafe and the stick watchdog: the override always ends; BRAKE (PX4:
    // hold) only for an armed vehicle flying in a mode the sticks drive.
    void releaseForFailsafe();
    // Tells the ground stations, once the link is back, that the failsafe ended an override.
    void reportCloudLinkFailsafe();
    void reportRC(const std::string& text);
    // The usual configuration-error line, naming the file when it is known; exit status 1.
    [[noreturn]] void configurationError(const char* key, const char* problem) const;

    CFCBFacade* m_facade;
    CMavlinkTrafficOptimizer* m_traffic_optimizer;

    std::atomic<int32_t> m_connection_type{CONNECTION_TYPE_NONE};

    std::atomic<int32_t> m_event_fire_channel{0};
    std::atomic<int32_t> m_event_wait_channel{-1};
    // Servo outputs and sync events: the reading thread and the parser's receiver thread.
    std::atomic<int32_t> m_servo_message_counter{0};
    std::vector<int32_t> m_triggered_events;
    // Guards m_received_events and m_awaited_event's use with it.
    mutable std::mutex m_events_mutex;
    std::vector<int32_t> m_received_events;
    std::atomic<int32_t> m_awaited_event{0};

    // Guards m_party_id and m_group_id.
    mutable std::mutex m_party_mutex;
    std::string m_party_id;
    std::string m_group_id;

    std::atomic<bool> m_fcb_connected{false};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_flying{false};
    std::atomic<bool> m_gcs_blocked{false};
    std::atomic<bool> m_flag_b{false};
    std::atomic<int16_t> m_flight_mode{0};
    std::atomic<int16_t> m_gm_value{0};
    std::atomic<uint64_t> m_total_flight_time{0};
    std::atomic<uint64_t> m_current_flight_time{0};
    std::atomic<uint64_t> m_flight_start{0};
    std::atomic<int16_t> m_vehicle_type{0};
    std::atomic<uint8_t> m_autopilot{0};
    std::atomic<int16_t> m_last_reached_waypoint{0};
    std::atomic<RC_SUB_ACTION> m_rc_sub_action{RC_SUB_ACTION_RELEASED};

    // g_pages_mutex guards m_mission_items: the reading thread fills it on download, the
    // parser replaces it on upload and the waypoint report reads it.
    mutable std::mutex g_pages_mutex;
    mission::MISSION_ITEMS m_mission_items;

    std::atomic<bool> m_exit_thread{true};
    std::thread m_scheduler_thread;
    std::atomic<uint64_t> m_tick_counter{0};
    std::atomic<bool> m_last_fcb_connected{false};

    bool m_udp_proxy_enabled = false;
    uint16_t m_udp_proxy_fixed_port = 0;

    // m_rc_mutex guards every table below: the parser writes the outputs on the receiver
    // thread while the scheduler sends them, and the limits are rebuilt every second.
    mutable std::mutex m_rc_mutex;
    RC_TABLE m_rc_outputs{};
    RC_TABLE m_rc_limits_min{};
    RC_TABLE m_rc_limits_max{};
    std::array<bool, RC_CHANNELS> m_rc_enabled{};
    std::array<bool, RC_CHANNELS> m_rc_reverse{};
    // roll, pitch, throttle, yaw
    std::array<uint16_t, 4> m_rcmap{};
    bool m_rcmap_ready = false;
    bool m_smart_channels_active = false;
    std::atomic<bool> m_rc_active{false};
    // Set when the cloud-loss failsafe released an override the ground stations do not know of.
    std::atomic<bool> m_cloud_failsafe_pending{false};

    std::string m_configuration_path;
    // The last problem of a re-read configuration that was logged; scheduler thread only.
    std::string m_configuration_warning;

    // m_udp_proxy_mutex serialises re-creating the relay with sending on it, and guards the
    // socket texts.
    mutable std::mutex m_udp_proxy_mutex;
    kovra::comm::CUDPProxy m_udp_proxy;
    bool m_udp_proxy_started = false;
    // Set by uninit: the relay is not started again.
    bool m_udp_proxy_closed = false;
    std::string m_udp_proxy_ip1;
    int m_udp_proxy_port1 = 0;
    std::string m_udp_proxy_ip2;
    int m_udp_proxy_port2 = 0;
    std::atomic<bool> m_udp_proxy_active{false};
    std::atomic<bool> m_udp_proxy_paused{false};
    // Guards the relay's signing check; taken by the proxy's receiver, never while it waits.
    std::mutex m_udp_proxy_signing_mutex;
    // Set before init; used by the proxy's receiver under m_udp_proxy_signing_mutex.
    std::unique_ptr<CProxySigningCheck> m_udp_proxy_signing;
};

}  // namespace kovra::fcb
