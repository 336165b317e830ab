#pragma once

#include <ardupilotmega/mavlink.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace mavlinksdk {

// Events of the mission protocol; every operation may be left as it is.
class CCallBack_WayPoint {
public:
    virtual void OnWaypointReached(const int& /*seq*/) {}
    virtual void OnWayPointsLoadingCompleted() {}
    virtual void OnMissionACK(const int& /*result*/, const int& /*mission_type*/,
                              const std::string& /*text*/) {}
    virtual void OnMissionSaveFinished(const int& /*result*/, const int& /*mission_type*/,
                                       const std::string& /*text*/) {}
    virtual void OnWayPointReceived(const mavlink_mission_item_int_t& /*item*/) {}
    virtual void OnMissionCurrentChanged(const mavlink_mission_current_t& /*current*/) {}

protected:
    ~CCallBack_WayPoint() = default;
};

// Runs the mission protocol for the flight mission (mission_type 0): download item by item,
// upload by serving the autopilot's requests, current and reached items. A MISSION_CLEAR_ALL is
// sent again while unanswered, as the protocol does; nothing else is timed or retried. Frames
// of the protocol addressed to another system or component, the autopilot's side of a local
// station's exchange, are left alone.
//
// m_lock guards the state, the upload items and the download bookkeeping: the application starts
// and ends transfers from its threads while the reading thread serves requests. An upload is
// installed and announced under it in one step, so no request is ever served from a half-written
// item map. Events are raised without it.
class CMavlinkWayPointManager {
public:
    // kClearing: a MISSION_CLEAR_ALL awaits its MISSION_ACK; kClearThenSave: an upload waits
    // for that MISSION_ACK and starts only when the clear was accepted.
    enum State {
        kIdle = 0,
        kLoading = 1,
        kClearing = 2,
        kSaveStarted = 3,
        kClearThenSave = 4,
        kSaving = 5
    };

    static CMavlinkWayPointManager& getInstance();
    CMavlinkWayPointManager(const CMavlinkWayPointManager&) = delete;
    CMavlinkWayPointManager& operator=(const CMavlinkWayPointManager&) = delete;

    void setCallbackWaypoint(CCallBack_WayPoint* callback) { m_callback = callback; }

    void reloadWayPoints();
    void clearWayPoints();
    // A MISSION_CLEAR_ALL is about to be sent.
    void beginClear();
    // Every 100 ms or so, with the monotonic clock: sends an unanswered MISSION_CLEAR_ALL again
    // 1.5 s after the last, and after the last try gives the clear (and an upload waiting for it)
    // up with one notice.
    void checkClearAnswer(int64_t now_usec);
    int saveWayPoints(std::map<int, mavlink_mission_item_int_t> items,
                      const MAV_MISSION_TYPE& mission_type);
    void writeMissionItem(mavlink_mission_item_int_t& item);

    void handle_mission_count(const mavlink_mission_count_t& count);
    void handle_mission_item(const mavlink_message_t& message);
    void handle_mission_item_request(const mavlink_mission_request_int_t& request);
    void handle_mission_item_request(const mavlink_mission_request_t& request);
    // From the sender `system_id`:`component_id`.
    void handle_mission_ack(const mavlink_mission_ack_t& ack, uint8_t system_id,
                            uint8_t component_id);
    void handle_mission_current(const mavlink_mission_current_t& current);
    void handle_mission_item_reached(const mavlink_mission_item_reached_t& reached);

    uint16_t getMissionCurrent() const { return m_current_item; }
    mavlink_mission_count_t getMissionCountRecord() const;
    int getState() const;

protected:
    CMavlinkWayPointManager() = default;

private:
    // Sends MISSION_COUNT for the upload items; under m_lock.
    void start_upload();
    // The answer to a MISSION_CLEAR_ALL; false when no clear is waiting for one. Only the
    // autopilot's acknowledgement of the flight mission counts.
    bool handle_clear_ack(const mavlink_mission_ack_t& ack, uint8_t system_id,
                          uint8_t component_id);
    // Serves one upload item; false when the request is not for one of them.
    bool serve_request(uint16_t seq, uint8_t mission_type);

    CCallBack_WayPoint* m_callback = nullptr;
    std::atomic<uint16_t> m_current_item{0};
    mutable std::mutex m_lock;
    mavlink_mission_count_t m_mission_count{};
    uint16_t m_upload_count = 0;
    // Whether the autopilot has asked for the last upload item: an accepted MISSION_ACK before
    // that answers the MISSION_CLEAR_ALL sent ahead of the upload, not the upload.
    bool m_last_item_requested = false;
    uint16_t m_download_progress = 0;
    uint8_t m_upload_mission_type = MAV_MISSION_TYPE_MISSION;
    std::map<int, mavlink_mission_item_int_t> m_upload_items;
    int m_state = kIdle;
    // MISSION_CLEAR_ALL sent for the clear in progress, and when the last one went.
    int m_clear_tries = 0;
    int64_t m_clear_sent_usec = 0;
};

}  // namespace mavlinksdk
