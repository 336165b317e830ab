#pragma once

#include <ardupilotmega/mavlink.h>

namespace mavlinksdk::comm {

// A link to the autopilot that turns its byte stream into whole MAVLink messages.
class GenericPort {
public:
    virtual ~GenericPort() = default;

    // 1 when `message` holds a new message with a valid checksum, 0 otherwise.
    virtual int read_message(mavlink_message_t& message) = 0;
    // Everything read so far has been handed out: the next read_message waits for the link.
    virtual bool drained() const { return true; }
    // Bytes written, or a negative value.
    virtual int write_message(const mavlink_message_t& message) = 0;
    virtual bool is_running() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace mavlinksdk::comm
