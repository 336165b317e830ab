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

#include "mavlink_sdk.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
class CFCBMain : public CMODULE, public mavlinksdk::CMavlinkEvents {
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

    // mavlinksdk::CMavlinkEvents
    void OnMessageReceived(const mavlink_message_t& message) override;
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

    // Reads "fcb_connection_uri" and opens the autopilot port; a missing or mistyped key ends
    // the process with status 1.
    bool connectToFCB();
    int32_t getConnectionType() const;
    void loopScheduler();
    void checkBlockedStatus();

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

    // Remote control, UDP proxy and geofences: filled in with those features.
    void initVehicleChannelLimits(bool verbose);
    void update_rcmap_info();
    void remoteControlSignal();
    void releaseRemoteControl();
    void adjustRemoteJoystickByMode(RC_SUB_ACTION rc_sub_action);
    void updateGeoFenceHitStatus();
    void updateUDPProxy(bool enable, const std::string& udp_ip1, int udp_port1,
                        const std::string& udp_ip2, int udp_port2);
    void pauseUDPProxy(bool paused);
    void requestChangeUDPProxyClientPort(uint16_t port);
    bool isUdpProxyMavlinkAvailable() const;
    void sendUdpProxyStatus(const std::string& target);

    // What the reports and the command parser read.
    std::string getPartyID() const;
    bool isFCBConnected() const { return m_fcb_connected; }
    bool getLastFCBConnected() const { return m_last_fcb_connected; }
    bool isGCSBlocked() const { return m_gcs_blocked; }
    int16_t getFlightMode() const { return m_flight_mode; }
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

    // Written by init only, before the threads that read it start.
    Json m_configuration;
    // Receiver channel (1-based) whose value above 1800 locks the ground stations out; -1 none.
    std::atomic<int16_t> m_rc_block_channel{-1};

private:
    void runScheduledTick(uint64_t tick);
    void initUdpProxySettings();
    void connectSerial(const Json& uri);
    void connectUDP(const Json& uri);
    static int32_t readServoChannel(const mavlink_servo_output_raw_t& servo_output,
                                    int32_t channel);
    // The autopilot's message to the proxied ground station, when the relay exists.
    void forwardToUdpProxy(const mavlink_message_t& message);
    [[noreturn]] static void connectionError(const char* key, const char* problem);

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
};

}  // namespace kovra::fcb
