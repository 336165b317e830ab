/*
 * Runs a polling loop on a thread of its own that carries messages from the port, through the
 * optional signing check, to the callback. start() launches the thread; stop() raises
 * m_exit_requested and joins it, after which start() may be called again. The request is looked at
 * only between rounds, so a read or a handler that takes long holds up stop() for as long.
 */
#include "mavlink_communicator.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>

#include "colors.h"
#include "logging.h"

namespace mavlinksdk::comm {

namespace {

constexpr auto kExitPause = std::chrono::seconds(1);

}  // namespace

// The callback is kept as a plain pointer and used without a null check, so it must be given and
// must outlive the reading thread.
CMavlinkCommunicator::CMavlinkCommunicator(std::shared_ptr<GenericPort> port,
                                           CCallBack_Communicator* callback,
                                           std::shared_ptr<CMavlinkSigning> signing)
    : m_port(std::move(port)), m_callback(callback), m_signing(std::move(signing)) {}

CMavlinkCommunicator::~CMavlinkCommunicator() {
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // first.
    stop();
}

void CMavlinkCommunicator::start() {
    if (m_reading_thread.joinable()) {
        std::cout << COLOR_BOLD_RED << "Mavlink Communicator is already started" << COLOR_RESET
                  << std::endl;
        LOG_ERROR << "mavlink communicator started twice";
        return;
    }
    std::cout << COLOR_BOLD_GREEN << "Mavlink Communicator Started" << COLOR_RESET << std::endl;
    // Cleared before the thread exists; left over from an earlier stop(), it would end the new
    // loop at once.
    m_exit_requested = false;
    m_reading_thread = std::thread(&CMavlinkCommunicator::read_loop, this);
}

void CMavlinkCommunicator::stop() {
    if (!m_reading_thread.joinable()) {
        return;
    }
    std::cout << COLOR_BOLD_GREEN << "Mavlink Communicator is Stopping Normally" << COLOR_RESET
              << std::endl;
    // The order matters: join() before the request would wait forever. A callback must not get
    // here, since a thread cannot join itself.
    m_exit_requested = true;
    m_reading_thread.join();
    std::cout << COLOR_BOLD_GREEN << "Mavlink Communicator has Stopped" << COLOR_RESET << std::endl;
}

int CMavlinkCommunicator::send_message(const mavlink_message_t& message) {
    return m_port->write_message(message);
}

void CMavlinkCommunicator::read_loop() {
    std::cout << COLOR_GREEN << "_readThread Started" << COLOR_RESET << std::endl;
    m_reading = true;
    mavlink_message_t message;
    while (!m_exit_requested) {
        // Caught inside the loop, a handler's exception costs the rest of this round, not the
        // thread.
        try {
            memset(&message, 0, sizeof(message));
            if (m_port->read_message(message) != 0 && (!m_signing || m_signing->accept(message))) {
                if (!m_connected) {
                    // Not reset by stop(), so OnConnected comes once in the object's life, before
                    // its first message.
                    m_connected = true;
                    m_callback->OnConnected(true);
                }
                m_callback->OnMessageReceived(message);
            }
            if (m_port->drained()) {
                m_callback->OnReadDone();
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "mavlink reading thread: " << e.what();
        } catch (...) {
            LOG_ERROR << "mavlink reading thread: unknown exception";
        }
    }
    // stop() waits for this too, so it takes at least kExitPause.
    std::this_thread::sleep_for(kExitPause);
    m_reading = false;
}

}  // namespace mavlinksdk::comm
