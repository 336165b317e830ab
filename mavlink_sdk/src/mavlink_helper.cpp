#include "mavlink_helper.h"

#include <array>

namespace mavlinksdk {

namespace {

constexpr std::array<const char*, 9> kAckTexts = {
    "succeeded",
    "Generic error message if none of the other reasons fails or if no detailed error reporting "
    "is implemented.",
    "The system is refusing to accept this command from communication partner.",
    "Command or mission item is not supported, other commands would be accepted.",
    "The coordinate frame of this command or mission item is not supported.",
    "The coordinate frame of this command is ok, but he coordinate values exceed the safety limits "
    "of this system. This is a generic error, please use the more specific error messages below "
    "if possible.",
    "The X or latitude value is out of range.",
    "The Y or longitude value is out of range.",
    "The Z or altitude value is out of range.",
};

constexpr std::array<const char*, 16> kMissionAckTexts = {
    "mission accepted OK",
    "Generic error / not accepting mission commands at all right now.",
    "Coordinate frame is not supported.",
    "Command is not supported.",
    "Mission items exceed storage space.",
    "One of the parameters has an invalid value.",
    "param1 has an invalid value.",
    "param2 has an invalid value.",
    "param3 has an invalid value.",
    "param4 has an invalid value.",
    "x / param5 has an invalid value.",
    "y / param6 has an invalid value.",
    "z / param7 has an invalid value.",
    "Mission item received out of sequence",
    "Not accepting any mission commands from this communication partner.",
    "Current mission operation cancelled (e.g. mission upload, mission download).",
};

}  // namespace

std::string CMavlinkHelper::getACKError(const int& result) {
    if (result < 0 || result >= static_cast<int>(kAckTexts.size())) {
        return "Unknown";
    }
    return kAckTexts[result];
}

std::string CMavlinkHelper::getMissionACKResult(const int& result) {
    if (result < 0 || result >= static_cast<int>(kMissionAckTexts.size())) {
        return "";
    }
    return kMissionAckTexts[result];
}

bool CMavlinkHelper::parseByte(mavlink_message_t& buffer, mavlink_status_t& status, uint8_t byte,
                               mavlink_message_t& message) {
    mavlink_status_t frame_status;
    const uint8_t result =
        mavlink_frame_char_buffer(&buffer, &status, byte, &message, &frame_status);
    if (result == MAVLINK_FRAMING_OK) {
        return true;
    }
    if (result == MAVLINK_FRAMING_BAD_CRC || result == MAVLINK_FRAMING_BAD_SIGNATURE) {
        // As the library's channel parser does: drop the frame, and let its last byte start the
        // next one when it is a start marker.
        status.parse_error++;
        status.msg_received = MAVLINK_FRAMING_INCOMPLETE;
        status.parse_state = MAVLINK_PARSE_STATE_IDLE;
        if (byte == MAVLINK_STX) {
            status.parse_state = MAVLINK_PARSE_STATE_GOT_STX;
            buffer.len = 0;
            mavlink_start_checksum(&buffer);
        }
    }
    return false;
}

}  // namespace mavlinksdk
