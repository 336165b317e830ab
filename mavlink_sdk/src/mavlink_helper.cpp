#include "mavlink_helper.h"

#include <array>

namespace mavlinksdk {

namespace {

// MAV_RESULT descriptions, indexed by COMMAND_ACK's result.
constexpr std::array<const char*, 10> kAckTexts = {
    "Command is valid (is supported and has valid parameters), and was executed.",
    "Command is valid, but cannot be executed at this time. This is used to indicate a problem "
    "that should be fixed just by waiting (e.g. a state machine is busy, can't arm because have "
    "not got GPS lock, etc.). Retrying later should work.",
    "Command is invalid; it is supported but one or more parameter values are invalid (i.e. "
    "parameter reserved, value allowed by spec but not supported by flight stack, and so on). "
    "Retrying the same command and parameters will not work.",
    "Command is not supported (unknown).",
    "Command is valid, but execution has failed. This is used to indicate any non-temporary or "
    "unexpected problem, i.e. any problem that must be fixed before the command can succeed/be "
    "retried. For example, attempting to write a file when out of memory, attempting to arm when "
    "sensors are not calibrated, etc.",
    "Command is valid and is being executed. This will be followed by further progress updates, "
    "i.e. the component may send further COMMAND_ACK messages with result MAV_RESULT_IN_PROGRESS "
    "(at a rate decided by the implementation), and must terminate by sending a COMMAND_ACK "
    "message with final result of the operation. The COMMAND_ACK.progress field can be used to "
    "indicate the progress of the operation.",
    "Command has been cancelled (as a result of receiving a COMMAND_CANCEL message).",
    "Command is only accepted when sent as a COMMAND_LONG.",
    "Command is only accepted when sent as a COMMAND_INT.",
    "Command is invalid because a frame is required and the specified frame is not supported.",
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
