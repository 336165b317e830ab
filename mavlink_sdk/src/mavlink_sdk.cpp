/*
 * Joins one autopilot port to the application. The connect calls only store a port; start()
 * registers this object as the callback of the vehicle, waypoint and parameter objects and builds
 * a communicator on that port. A received message goes first to CVehicle and then to the
 * CMavlinkEvents object, which also gets the component events passed on below. Outgoing messages
 * enter through sendMavlinkMessage, which signs when signing is set, or directly through
 * relayMavlinkMessage, which writes them. Port and signing belong before start(), while the
 * communicator pointer is swapped atomically so that senders on other threads may overlap start()
 * and stop().
 */
#include "mavlink_sdk.h"

#include <exception>
#include <iostream>

#include "colors.h"
#include "logging.h"
#include "serial_port.h"
#include "tcp_port.h"
#include "udp_port.h"

namespace mavlinksdk {

CMavlinkSDK& CMavlinkSDK::getInstance() {
    // Only the pointer is static, so no destructor of the object runs at exit. The language makes
    // this initialisation happen once, even when two threads get here together.
    static CMavlinkSDK* const instance = new CMavlinkSDK();
    return *instance;
}

void CMavlinkSDK::connectSerial(const char* port_name, int baud_rate, bool dynamic) {
    std::cout << COLOR_BOLD_GREEN << "connectSerial on " << port_name << " baudrate " << baud_rate
              << COLOR_RESET << COLOR_YELLOW
              << (dynamic ? " serial search dynamic option is enabled."
                          : " serial search dynamic option is disabled.")
              << COLOR_RESET << std::endl;
    LOG_INFO << "autopilot on serial " << port_name << " at " << baud_rate << " baud"
             << (dynamic ? " with device search" : "");
    connectPort(std::make_shared<comm::SerialPort>(port_name, baud_rate, dynamic));
}

void CMavlinkSDK::connectUDP(const char* ip, int port) {
    std::cout << COLOR_BOLD_BLUE << "connectUDP on " << COLOR_RESET << COLOR_BOLD_GREEN << ip
              << " port " << port << COLOR_RESET << std::endl;
    LOG_INFO << "autopilot on UDP " << ip << ":" << port;
    connectPort(std::make_shared<comm::UDPPort>(ip, port));
}

void CMavlinkSDK::connectTCP(const char* host, int port) {
    std::cout << COLOR_BOLD_BLUE << "connectTCP on " << COLOR_RESET << COLOR_BOLD_GREEN << host
              << " port " << port << COLOR_RESET << std::endl;
    LOG_INFO << "autopilot on TCP " << host << ":" << port;
    connectPort(std::make_shared<comm::TCPPort>(host, port));
}

// Stores the port without a lock and without starting it. With several connect calls before
// start(), the last port wins.
void CMavlinkSDK::connectPort(std::shared_ptr<comm::GenericPort> port) {
    m_port = std::move(port);
}

// The pointer is written without a lock while sendMavlinkMessage reads it on any thread, and
// start() hands it to the communicator it builds. That is why it has to be in place before
// start().
void CMavlinkSDK::setSigning(std::shared_ptr<CMavlinkSigning> signing) {
    m_signing = std::move(signing);
}

void CMavlinkSDK::start(CMavlinkEvents* events) {
    std::cout << COLOR_BOLD_GREEN << "MavlinkSDK Started" << COLOR_RESET << std::endl;
    // Returns before anything is changed, so a start without a port leaves callbacks and events as
    // they were. The caller gets no result; the console and the log are the only signs.
    if (!m_port) {
        std::cout << COLOR_BOLD_RED << "MavlinkSDK has no port: connect serial or UDP first"
                  << COLOR_RESET << std::endl;
        LOG_ERROR << "MAVLink SDK started without a port";
        return;
    }
    // Set before anything is started, so that the first events already have a receiver. The object
    // is not owned and must outlive its use by the link; null is allowed and drops the events.
    m_events = events;
    // A second start keeps the open port: opening it again would leak or fail to bind.
    if (!m_port->is_running()) {
        // An exception from here leaves m_events set, but the registrations and the communicator
        // below are not reached.
        m_port->start();
    }

    // Registered before communicator->start(), so that on a first start the first messages read
    // already find their callbacks.
    CVehicle::getInstance().set_callback_vehicle(this);
    CMavlinkWayPointManager::getInstance().setCallbackWaypoint(this);
    CMavlinkParameterManager::getInstance().set_callback_parameter(this);

    // The callback base is private, so the conversion has to be made inside this class;
    // make_shared, which constructs the object elsewhere, could not convert `this` itself.
    comm::CCallBack_Communicator* receiver = this;
    auto communicator = std::make_shared<comm::CMavlinkCommunicator>(m_port, receiver, m_signing);
    // Senders get the new communicator from here on, but it starts only after the previous one has
    // been stopped, so that the two do not read the port side by side.
    auto previous = std::atomic_exchange(&m_communicator, communicator);
    if (previous) {
        previous->stop();
    }
    communicator->start();
}

bool CMavlinkSDK::stop() {
    // Stopping the port first wakes a read in progress. The reading thread is then joined: the
    // SDK is never freed, so a thread left running would still handle messages while exit
    // destroys the objects it reports through.
    if (m_port) {
        m_port->stop();
    }
    // Taking the pointer out makes later sends return -1 and leaves nothing for a second stop() to
    // stop again. A sender that loaded it earlier still holds its own reference.
    const auto communicator =
        std::atomic_exchange(&m_communicator, std::shared_ptr<comm::CMavlinkCommunicator>());
    if (communicator) {
        communicator->stop();
    }
    // There is no failure result: this is also true when nothing was ever started.
    return true;
}

int CMavlinkSDK::sendMavlinkMessage(const mavlink_message_t& message) {
    if (!m_signing) {
        return relayMavlinkMessage(message);
    }
    // Taken before m_send_lock, which relayMavlinkMessage takes inside it. Keep this order
    // everywhere, or two senders could block each other.
    std::lock_guard<std::mutex> guard(m_signed_send_lock);
    // Signing rewrites the frame in place, so it works on a copy and the caller's message stays as
    // it was.
    mavlink_message_t signed_message = message;
    m_signing->sign(signed_message);
    return relayMavlinkMessage(signed_message);
}

int CMavlinkSDK::relayMavlinkMessage(const mavlink_message_t& message) {
    // The local reference keeps the communicator alive until this send is over, even if stop() or
    // another start() takes it out meanwhile.
    const auto communicator = std::atomic_load(&m_communicator);
    if (!communicator) {
        LOG_WARNING << "MAVLink message " << message.msgid << " dropped: link not started";
        // Also the result after stop(), not only before the first start().
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_send_lock);
    const int written = communicator->send_message(message);
    CMavlinkEvents* events = m_events;
    // A result of 0 or below goes back to the caller but is not reported as sent.
    if (written > 0 && events != nullptr) {
        // The handler runs with m_send_lock held, and for signed sends m_signed_send_lock too.
        // Neither mutex is recursive, so it must not send a message from here.
        events->OnMessageSent(message);
    }
    return written;
}

// Asked of CVehicle on each call; no copy of the id is kept in this class.
int CMavlinkSDK::getSysId() const {
    return CVehicle::getInstance().getAutopilotSystemId();
}

int CMavlinkSDK::getCompId() const {
    return CVehicle::getInstance().getAutopilotComponentId();
}

void CMavlinkSDK::OnMessageReceived(const mavlink_message_t& message) {
    try {
        // CVehicle comes first, so the application's handler sees vehicle state that already
        // includes this message. If parsing throws a std::exception, the handler is not called for
        // this message, and the exception ends here instead of in the reading thread.
        CVehicle::getInstance().parseMessage(message);
        CMavlinkEvents* events = m_events;
        if (events != nullptr) {
            events->OnMessageReceived(message);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        LOG_ERROR << "MAVLink message " << message.msgid << " dropped: " << e.what();
    }
}

void CMavlinkSDK::OnReadDone() {
    // The atomic pointer is loaded once into a local, so the null test and the call use the same
    // object even if start() sets another in between. The callbacks below do the same.
    if (CMavlinkEvents* events = m_events) {
        events->OnReadDone();
    }
}

void CMavlinkSDK::OnConnected(const bool& connected) {
    std::cout << COLOR_BOLD_GREEN << "Mavlink Connected " << COLOR_RESET << std::endl;
    if (CMavlinkEvents* events = m_events) {
        events->OnConnected(connected);
    }
}

void CMavlinkSDK::OnBoardRestarted() {
    if (CMavlinkEvents* events = m_events) {
        events->OnBoardRestarted();
    }
}

void CMavlinkSDK::OnHeartBeat_First(const mavlink_heartbeat_t& heartbeat) {
    if (CMavlinkEvents* events = m_events) {
        events->OnHeartBeat_First(heartbeat);
    }
}

void CMavlinkSDK::OnHeartBeat_Resumed(const mavlink_heartbeat_t& heartbeat) {
    if (CMavlinkEvents* events = m_events) {
        events->OnHeartBeat_Resumed(heartbeat);
    }
}

void CMavlinkSDK::OnArmed(const bool& armed) {
    if (CMavlinkEvents* events = m_events) {
        events->OnArmed(armed);
    }
}

void CMavlinkSDK::OnFlying(const bool& flying) {
    if (CMavlinkEvents* events = m_events) {
        events->OnFlying(flying);
    }
}

void CMavlinkSDK::OnACK(const int& command, const int& result, const std::string& text) {
    if (CMavlinkEvents* events = m_events) {
        events->OnACK(command, result, text);
    }
}

// MAVLink severities fall as urgency rises: 0 is an emergency and 7 is debug, so a filter for
// warnings and worse tests for severity <= 4.
void CMavlinkSDK::OnStatusText(const uint8_t& severity, const std::string& text) {
    if (CMavlinkEvents* events = m_events) {
        events->OnStatusText(severity, text);
    }
}

// The number in custom_mode has a meaning only for a given autopilot and vehicle type, which is
// why the three travel together.
void CMavlinkSDK::OnModeChanges(const uint32_t& custom_mode, const int& vehicle_type,
                                const MAV_AUTOPILOT& autopilot) {
    if (CMavlinkEvents* events = m_events) {
        events->OnModeChanges(custom_mode, vehicle_type, autopilot);
    }
}

void CMavlinkSDK::OnHomePositionUpdated(const mavlink_home_position_t& home) {
    if (CMavlinkEvents* events = m_events) {
        events->OnHomePositionUpdated(home);
    }
}

void CMavlinkSDK::OnServoOutputRaw(const mavlink_servo_output_raw_t& servo_output) {
    if (CMavlinkEvents* events = m_events) {
        events->OnServoOutputRaw(servo_output);
    }
}

void CMavlinkSDK::OnHighLatencyModeChanged(const int& mode) {
    if (CMavlinkEvents* events = m_events) {
        events->OnHighLatencyModeChanged(mode);
    }
}

void CMavlinkSDK::OnHighLatencyMessageReceived(const int& mode) {
    if (CMavlinkEvents* events = m_events) {
        events->OnHighLatencyMessageReceived(mode);
    }
}

void CMavlinkSDK::OnEKFStatusReportChanged(const mavlink_ekf_status_report_t& report) {
    if (CMavlinkEvents* events = m_events) {
        events->OnEKFStatusReportChanged(report);
    }
}

void CMavlinkSDK::OnVibrationChanged(const mavlink_vibration_t& vibration) {
    if (CMavlinkEvents* events = m_events) {
        events->OnVibrationChanged(vibration);
    }
}

void CMavlinkSDK::OnADSBVechileReceived(const mavlink_adsb_vehicle_t& adsb) {
    if (CMavlinkEvents* events = m_events) {
        events->OnADSBVechileReceived(adsb);
    }
}

void CMavlinkSDK::OnDistanceSensorChanged(const mavlink_distance_sensor_t& sensor) {
    if (CMavlinkEvents* events = m_events) {
        events->OnDistanceSensorChanged(sensor);
    }
}

void CMavlinkSDK::OnWaypointReached(const int& seq) {
    std::cout << COLOR_YELLOW << "OnWaypointReached " << seq << COLOR_RESET << std::endl;
    if (CMavlinkEvents* events = m_events) {
        events->OnWaypointReached(seq);
    }
}

// Comes at the end of a download and also from clearWayPoints, so it does not prove that any item
// was received.
void CMavlinkSDK::OnWayPointsLoadingCompleted() {
    if (CMavlinkEvents* events = m_events) {
        events->OnWayPointsLoadingCompleted();
    }
}

// Not always an answer from the autopilot: the waypoint manager also raises it with
// MAV_MISSION_ERROR when a clear stays unanswered through all its tries.
void CMavlinkSDK::OnMissionACK(const int& result, const int& mission_type,
                               const std::string& text) {
    std::cout << COLOR_YELLOW << "OnMissionACK " << result << " - " << text << COLOR_RESET
              << std::endl;
    if (CMavlinkEvents* events = m_events) {
        events->OnMissionACK(result, mission_type, text);
    }
}

// Raised for refused uploads as well as accepted ones, so handlers must look at `result`.
// OnMissionACK normally follows for the same acknowledgement.
void CMavlinkSDK::OnMissionSaveFinished(const int& result, const int& mission_type,
                                        const std::string& text) {
    std::cout << COLOR_YELLOW << "OnMissionSaveFinished " << result << " - " << text << COLOR_RESET
              << std::endl;
    if (CMavlinkEvents* events = m_events) {
        events->OnMissionSaveFinished(result, mission_type, text);
    }
}

// An item the autopilot repeats during a download arrives here again, so handlers should store by
// seq rather than append.
void CMavlinkSDK::OnWayPointReceived(const mavlink_mission_item_int_t& item) {
    std::cout << COLOR_YELLOW << "OnWayPointReceived " << item.seq << COLOR_RESET << std::endl;
    if (CMavlinkEvents* events = m_events) {
        events->OnWayPointReceived(item);
    }
}

void CMavlinkSDK::OnMissionCurrentChanged(const mavlink_mission_current_t& current) {
    if (CMavlinkEvents* events = m_events) {
        events->OnMissionCurrentChanged(current);
    }
}

// MAVLink ends param_id with a null only when the name is shorter than 16 characters; a handler
// reading value.param_id itself must allow for that.
void CMavlinkSDK::OnParamReceived(const std::string& name, const mavlink_param_value_t& value,
                                  const bool& changed) {
    if (CMavlinkEvents* events = m_events) {
        events->OnParamReceived(name, value, changed);
    }
}

void CMavlinkSDK::OnParamReceivedCompleted() {
    if (CMavlinkEvents* events = m_events) {
        events->OnParamReceivedCompleted();
    }
}

}  // namespace mavlinksdk
