/*
 * Runs mission download, upload and clear as one state machine. A download requests the list and
 * then one item after another, each received item leading to the request for the next. An upload
 * announces its count and then serves the autopilot's requests from m_upload_items; if a clear is
 * still pending, it waits for that answer first. m_lock guards the state shared by callers and
 * message handlers, and the callbacks are called with it released so that they may call back in.
 * checkClearAnswer has to be called repeatedly, because it alone repeats an unanswered clear or
 * gives it up.
 */
#include "mavlink_waypoint_manager.h"

#include <iostream>

#include "colors.h"
#include "helpers.h"
#include "logging.h"
#include "mavlink_command.h"
#include "mavlink_helper.h"
#include "vehicle.h"

namespace mavlinksdk {

namespace {

// The mission protocol's time-out and number of tries.
constexpr int64_t kClearTimeoutUsec = 1500000;
// The send that goes with beginClear is the first try. Repeats follow at 1.5, 3, 4.5 and 6
// seconds, and the clear is given up after 7.5 seconds at the earliest.
constexpr int kClearTries = 5;

}  // namespace

CMavlinkWayPointManager& CMavlinkWayPointManager::getInstance() {
    // Never freed: the reading thread may use it until the process ends.
    static CMavlinkWayPointManager* const instance = new CMavlinkWayPointManager();
    return *instance;
}

mavlink_mission_count_t CMavlinkWayPointManager::getMissionCountRecord() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mission_count;
}

int CMavlinkWayPointManager::getState() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

void CMavlinkWayPointManager::reloadWayPoints() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_download_progress = 0;
        // Set before the request goes out: the count and item handlers act only in kLoading, so a
        // quick answer would otherwise be passed over.
        m_state = kLoading;
    }
    CMavlinkCommand::getInstance().requestMissionList();
}

// Resets the local state only; nothing is sent to the autopilot, and m_upload_items stay. The
// completion callback tells the application that no download is pending any more.
void CMavlinkWayPointManager::clearWayPoints() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_download_progress = 0;
        m_state = kIdle;
    }
    if (m_callback != nullptr) {
        m_callback->OnWayPointsLoadingCompleted();
    }
}

// Only records the clear and sends nothing itself. The time stamp is what checkClearAnswer
// measures the time-out from.
void CMavlinkWayPointManager::beginClear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = kClearing;
    m_clear_tries = 1;
    m_clear_sent_usec = get_monotonic_usec();
}

// now_usec must come from the clock of get_monotonic_usec, since it is compared with the time
// stored by beginClear. The decision is made under the lock, while sending and reporting follow
// after its release.
void CMavlinkWayPointManager::checkClearAnswer(int64_t now_usec) {
    bool given_up = false;
    bool upload_ended = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if ((m_state != kClearing && m_state != kClearThenSave) ||
            now_usec - m_clear_sent_usec < kClearTimeoutUsec) {
            return;
        }
        if (m_clear_tries < kClearTries) {
            ++m_clear_tries;
            // Counted from this call rather than from the missed deadline, so late calls lengthen
            // the whole wait but never bunch the repeats.
            m_clear_sent_usec = now_usec;
        } else {
            given_up = true;
            upload_ended = m_state == kClearThenSave;
            m_state = kIdle;
            // With the items gone, a late request from the autopilot finds nothing to serve.
            m_upload_items.clear();
            m_upload_count = 0;
        }
    }
    if (!given_up) {
        CMavlinkCommand::getInstance().sendMissionClearAll();
        return;
    }
    const std::string text = upload_ended
                                 ? "Mission upload ended: the autopilot did not answer the clear."
                                 : "Mission clear: the autopilot did not answer.";
    LOG_WARNING << text;
    if (m_callback != nullptr) {
        m_callback->OnMissionACK(MAV_MISSION_ERROR, MAV_MISSION_TYPE_MISSION, text);
    }
}

// The items must be keyed 0 to n-1, as the autopilot asks for them by number. The returned state
// tells whether the upload has begun (kSaving) or waits for a clear (kClearThenSave).
int CMavlinkWayPointManager::saveWayPoints(std::map<int, mavlink_mission_item_int_t> items,
                                           const MAV_MISSION_TYPE& mission_type) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_upload_items = std::move(items);
    // The protocol's count has 16 bits, so a mission may hold at most 65535 items.
    m_upload_count = static_cast<uint16_t>(m_upload_items.size());
    m_upload_mission_type = static_cast<uint8_t>(mission_type);
    // An empty mission has no last item to wait for, so its first acceptance already counts as
    // saved.
    m_last_item_requested = m_upload_count == 0;
    // An autopilot that refuses the clear would still take the upload over what it keeps.
    if (m_state == kClearing) {
        m_state = kClearThenSave;
        return m_state;
    }
    start_upload();
    return m_state;
}

// Called with m_lock held, also during the send. Nothing reached from setMissionCount may
// therefore call a method here that takes the lock.
void CMavlinkWayPointManager::start_upload() {
    m_state = kSaveStarted;
    CMavlinkCommand::getInstance().setMissionCount(
        m_upload_count, static_cast<MAV_MISSION_TYPE>(m_upload_mission_type));
    m_state = kSaving;
}

// True means the acknowledgement was dealt with here, and handle_mission_ack stops. False means no
// clear is pending, so it belongs to the upload.
bool CMavlinkWayPointManager::handle_clear_ack(const mavlink_mission_ack_t& ack, uint8_t system_id,
                                               uint8_t component_id) {
    const bool accepted = ack.type == MAV_MISSION_ACCEPTED;
    bool upload_refused = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state != kClearing && m_state != kClearThenSave) {
            return false;
        }
        // Another component's acknowledgement, or one of the fence or rally list, leaves the
        // clear waiting for its own.
        const CVehicle& vehicle = CVehicle::getInstance();
        if (system_id != vehicle.getAutopilotSystemId() ||
            component_id != vehicle.getAutopilotComponentId() ||
            ack.mission_type != MAV_MISSION_TYPE_MISSION) {
            return true;
        }
        // Accepted or refused, the answer ends a clear that has no upload waiting behind it.
        if (m_state == kClearing) {
            // A clear on its own is answered silently.
            m_state = kIdle;
            return true;
        }
        if (accepted) {
            start_upload();
        } else {
            m_state = kIdle;
            m_upload_items.clear();
            m_upload_count = 0;
            upload_refused = true;
        }
    }
    if (m_callback != nullptr) {
        // One report: the acceptance that starts the upload, or the refusal that ends it.
        m_callback->OnMissionACK(ack.type, ack.mission_type,
                                 CMavlinkHelper::getMissionACKResult(ack.type));
    }
    if (upload_refused) {
        LOG_WARNING << "mission upload not started: the autopilot refused to clear its mission";
    }
    return true;
}

void CMavlinkWayPointManager::writeMissionItem(mavlink_mission_item_int_t& item) {
    CMavlinkCommand::getInstance().writeMissionItem(item);
}

void CMavlinkWayPointManager::handle_mission_count(const mavlink_mission_count_t& count) {
    if (!CMavlinkCommand::isAddressedHere(count.target_system, count.target_component)) {
        return;
    }
    bool request_first = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_mission_count = count;
        // Only a download in progress asks for item 0, which starts the chain in
        // handle_mission_item. A count that comes unasked is just recorded.
        request_first = count.mission_type == MAV_MISSION_TYPE_MISSION && count.count != 0 &&
                        m_state == kLoading;
    }
    if (request_first) {
        CMavlinkCommand::getInstance().getWayPointByNumber(0);
    }
}

void CMavlinkWayPointManager::handle_mission_item(const mavlink_message_t& message) {
    if (getState() != kLoading) {
        return;
    }
    mavlink_mission_item_int_t item;
    mavlink_msg_mission_item_int_decode(&message, &item);
    if (item.mission_type != MAV_MISSION_TYPE_MISSION ||
        !CMavlinkCommand::isAddressedHere(item.target_system, item.target_component)) {
        return;
    }
    if (m_callback != nullptr) {
        m_callback->OnWayPointReceived(item);
    }

    int count = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        count = m_mission_count.count;
        // Progress moves only on the expected item, so repeats leave it alone. With a count of 3
        // it goes 1, 2, 3; the added 1 in the divisor lets it reach the count and prevents
        // division by zero when the count is 0.
        if (item.seq == m_download_progress) {
            m_download_progress = static_cast<uint16_t>((item.seq + 1) % (count + 1));
        }
    }
    // The next request follows the seq just received, so a repeated item re-requests its
    // successor.
    const int next = item.seq + 1;
    // With a count of 3, item 0 requests 1 and item 1 requests 2; item 2 gives 3, which equals the
    // count and ends the download.
    if (next != count) {
        CMavlinkCommand::getInstance().getWayPointByNumber(next);
        return;
    }

    std::cout << COLOR_GREEN << "Mission Received Way points count: " << count << COLOR_RESET
              << std::endl;
    LOG_INFO << "mission downloaded: " << count << " items";
    // This acknowledgement closes the transfer for the autopilot, and goes to the component that
    // sent the last item.
    CMavlinkCommand::getInstance().sendMissionAck(message.sysid, message.compid,
                                                  MAV_MISSION_ACCEPTED);
    bool completed = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Tested again because the lock was free meanwhile. If the item handler called
        // clearWayPoints, completion has already been reported and must not be reported twice.
        if (m_state == kLoading) {
            m_state = kIdle;
            completed = true;
        }
    }
    if (completed && m_callback != nullptr) {
        m_callback->OnWayPointsLoadingCompleted();
    }
}

// True only when an item was handed over for sending. An unknown number or another mission type is
// left unanswered.
bool CMavlinkWayPointManager::serve_request(uint16_t seq, uint8_t mission_type) {
    if (mission_type != MAV_MISSION_TYPE_MISSION) {
        return false;
    }
    mavlink_mission_item_int_t item;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (seq >= m_upload_items.size()) {
            return false;
        }
        // Items not keyed 0 ... n-1 leave gaps; the request is then dropped with the map's error.
        item = m_upload_items.at(seq);
        // For three items, the request for seq 2 sets this. handle_mission_ack uses it to tell the
        // acceptance of the whole upload from an earlier one.
        if (seq + 1u == m_upload_items.size()) {
            m_last_item_requested = true;
        }
    }
    // Sent from the copy after the lock is released, so a new saveWayPoints cannot change the item
    // while it goes out.
    CMavlinkCommand::getInstance().writeMissionItem(item);
    return true;
}

void CMavlinkWayPointManager::handle_mission_item_request(
    const mavlink_mission_request_int_t& request) {
    if (CMavlinkCommand::isAddressedHere(request.target_system, request.target_component)) {
        serve_request(request.seq, request.mission_type);
    }
}

void CMavlinkWayPointManager::handle_mission_item_request(
    const mavlink_mission_request_t& request) {
    // The address is tested first, so a request meant for another component neither sends an item
    // nor changes the state.
    if (CMavlinkCommand::isAddressedHere(request.target_system, request.target_component) &&
        serve_request(request.seq, request.mission_type)) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state = kSaving;
    }
}

void CMavlinkWayPointManager::handle_mission_ack(const mavlink_mission_ack_t& ack,
                                                 uint8_t system_id, uint8_t component_id) {
    if (!CMavlinkCommand::isAddressedHere(ack.target_system, ack.target_component) ||
        handle_clear_ack(ack, system_id, component_id)) {
        return;
    }
    const int result = ack.type;
    int state = kIdle;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        state = m_state;
        if (state == kSaveStarted) {
            m_state = kSaving;
        }
        // Reporting the clear's acceptance as a saved mission would claim an upload that has not
        // happened (or may still fail); refusals still end the upload.
        if (state == kSaving && result == MAV_MISSION_ACCEPTED && !m_last_item_requested) {
            // Changes only the local copy. An acceptance before the last item was requested thus
            // reaches OnMissionACK but not OnMissionSaveFinished, while a refusal in kSaving
            // reaches both.
            state = kSaveStarted;
        }
    }
    // In kIdle no transfer is waiting for an answer, so the acknowledgement is not reported.
    if (m_callback == nullptr || state == kIdle) {
        return;
    }
    const int mission_type = ack.mission_type;
    const std::string text = CMavlinkHelper::getMissionACKResult(result);
    if (state == kSaving) {
        m_callback->OnMissionSaveFinished(result, mission_type, text);
        // The handler may have cleared the mission meanwhile.
        if (getState() == kIdle) {
            return;
        }
    }
    m_callback->OnMissionACK(result, mission_type, text);
}

void CMavlinkWayPointManager::handle_mission_current(const mavlink_mission_current_t& current) {
    // The exchange reads the old item and stores the new one in a single step, so without m_lock
    // each change is still reported once.
    const uint16_t previous = m_current_item.exchange(current.seq);
    if (current.seq != previous && m_callback != nullptr) {
        m_callback->OnMissionCurrentChanged(current);
    }
}

void CMavlinkWayPointManager::handle_mission_item_reached(
    const mavlink_mission_item_reached_t& reached) {
    // Unlike the current item, a repeated message for the same seq is passed on each time.
    if (m_callback != nullptr) {
        m_callback->OnWaypointReached(reached.seq);
    }
}

}  // namespace mavlinksdk
