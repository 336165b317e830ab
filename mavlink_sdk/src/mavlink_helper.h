#pragma once

#include <ardupilotmega/mavlink.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mavlinksdk {

// Texts of the MAVLink result codes, as the MAV_RESULT and MAV_MISSION_RESULT descriptions give
// them.
class CMavlinkHelper {
public:
    static std::string getACKError(const int& result);
    static std::string getMissionACKResult(const int& result);

    // Parameter values travel in a float: C-cast (the number itself) or, where the autopilot
    // sets MAV_PROTOCOL_CAPABILITY_PARAM_ENCODE_BYTEWISE, the integer's bytes in the float's
    // place. These turn the wire form of a `param_type` value into the number and back; real
    // and 64-bit types are the same in both forms.
    static float decodeParamValue(float wire, uint8_t param_type, bool bytewise);
    static float encodeParamValue(float value, uint8_t param_type, bool bytewise);

    // Feeds one byte to a parser whose state the caller owns (`buffer`, `status`); true when
    // `message` holds a complete frame with a valid checksum. A bad frame restarts the search.
    static bool parseByte(mavlink_message_t& buffer, mavlink_status_t& status, uint8_t byte,
                          mavlink_message_t& message);
    // Calls `on_frame` with every whole frame of one message or datagram, parsed on its own: a
    // frame never continues into another call, and a partial frame at the end is dropped.
    template <typename OnFrame>
    static void forEachFrame(const uint8_t* bytes, std::size_t length, OnFrame on_frame) {
        mavlink_message_t buffer{};
        mavlink_status_t status{};
        mavlink_message_t frame;
        for (std::size_t i = 0; i < length; ++i) {
            if (parseByte(buffer, status, bytes[i], frame)) {
                on_frame(frame);
            }
        }
    }
};

}  // namespace mavlinksdk
