/*
 * Stateless helpers for three jobs: texts for command and mission result codes, conversion of
 * parameter values between their wire form and plain numbers, and byte-wise framing on state the
 * caller owns. Decoding copies bits out of the float through number_of; encoding first fits the
 * number to the integer type with integer_of and then packs it with bytes_of. Both directions
 * switch on the same list of types, which must stay in step or a value would not survive the way
 * there and back.
 */
#include "mavlink_helper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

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

// An entry's position is the MAV_MISSION_RESULT code it explains, so order matters: code 13 gives
// "Mission item received out of sequence".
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
    // The size is cast to int so that a negative code is compared as negative. The bound follows
    // the table: 9 is the last code with a text here, and 10 gives "Unknown".
    if (result < 0 || result >= static_cast<int>(kAckTexts.size())) {
        return "Unknown";
    }
    return kAckTexts[result];
}

std::string CMavlinkHelper::getMissionACKResult(const int& result) {
    // The same guard as in getACKError; with sixteen texts, 15 is the last code looked up.
    if (result < 0 || result >= static_cast<int>(kMissionAckTexts.size())) {
        return "";
    }
    return kMissionAckTexts[result];
}

namespace {

// The bytes of the integer stand in the low end of the float's four, the rest zero.
template <typename Integer>
float bytes_of(Integer value) {
    // The integer must be no wider than the float's four bytes, or the copy would overrun the
    // array. A uint8_t 5 becomes the bytes 05 00 00 00. The result only carries bits and is no
    // number to calculate with.
    uint8_t bytes[sizeof(float)] = {};
    std::memcpy(bytes, &value, sizeof(value));
    float wire;
    std::memcpy(&wire, bytes, sizeof(wire));
    return wire;
}

template <typename Integer>
float number_of(float wire) {
    Integer value;
    // Reads only the first sizeof(Integer) bytes, so the type decides the number: a first byte of
    // FF is 255 as uint8_t and -1 as int8_t. The conversion to float is exact up to 16777216;
    // 16777217 already comes out as 16777216.
    std::memcpy(&value, &wire, sizeof(value));
    return static_cast<float>(value);
}

// Rounded and held within the type; NaN becomes 0.
template <typename Integer>
Integer integer_of(float value) {
    // Clamping would let a NaN through, and casting it to an integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    // The limits are held as double because float cannot hold 2147483647: it would round up to
    // 2147483648, which no longer fits an int32_t.
    const double low = static_cast<double>(std::numeric_limits<Integer>::min());
    const double high = static_cast<double>(std::numeric_limits<Integer>::max());
    // Rounding goes half away from zero, then the range applies: for uint8_t, 2.5 gives 3, 300
    // gives 255 and -4 gives 0.
    return static_cast<Integer>(std::clamp(std::round(static_cast<double>(value)), low, high));
}

}  // namespace

float CMavlinkHelper::decodeParamValue(float wire, uint8_t param_type, bool bytewise) {
    if (!bytewise) {
        return wire;
    }
    // The type must be the one the autopilot reported for this parameter, as it sets both how many
    // bytes are read and whether they are signed. Bytes 05 00 00 00 of a UINT8 give 5.0.
    switch (param_type) {
        case MAV_PARAM_TYPE_UINT8:
            return number_of<uint8_t>(wire);
        case MAV_PARAM_TYPE_INT8:
            return number_of<int8_t>(wire);
        case MAV_PARAM_TYPE_UINT16:
            return number_of<uint16_t>(wire);
        case MAV_PARAM_TYPE_INT16:
            return number_of<int16_t>(wire);
        case MAV_PARAM_TYPE_UINT32:
            return number_of<uint32_t>(wire);
        case MAV_PARAM_TYPE_INT32:
            return number_of<int32_t>(wire);
        default:
            return wire;
    }
}

// The way back from decodeParamValue, except that a number the type cannot hold is changed: 300 as
// UINT8 decodes again as 255. Results must be compared by their bytes, not with ==, since -1 as
// INT32 sets all bits and that pattern is a NaN.
float CMavlinkHelper::encodeParamValue(float value, uint8_t param_type, bool bytewise) {
    if (!bytewise) {
        return value;
    }
    switch (param_type) {
        case MAV_PARAM_TYPE_UINT8:
            return bytes_of(integer_of<uint8_t>(value));
        case MAV_PARAM_TYPE_INT8:
            return bytes_of(integer_of<int8_t>(value));
        case MAV_PARAM_TYPE_UINT16:
            return bytes_of(integer_of<uint16_t>(value));
        case MAV_PARAM_TYPE_INT16:
            return bytes_of(integer_of<int16_t>(value));
        case MAV_PARAM_TYPE_UINT32:
            return bytes_of(integer_of<uint32_t>(value));
        case MAV_PARAM_TYPE_INT32:
            return bytes_of(integer_of<int32_t>(value));
        default:
            return value;
    }
}

// Both `buffer` and `status` carry the open frame from call to call, so they belong together,
// start zeroed and serve one stream only. Unlike CMavlinkFrameParser, this keeps no copy of a
// failed frame's bytes: a real frame swallowed by a false start marker is lost.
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
        // next one when it is a start marker. That frame is a new one: nothing of the dropped
        // frame (its start marker, its MAVLink 1 framing) carries over.
        status.parse_error++;
        status.msg_received = MAVLINK_FRAMING_INCOMPLETE;
        status.parse_state = MAVLINK_PARSE_STATE_IDLE;
        // The library has already consumed this byte, so the state it would have after a start
        // marker is set by hand. Without this, the next frame would lack its marker and be
        // skipped. The checksum starts afresh, as the dropped frame's bytes would spoil it.
        if (byte == MAVLINK_STX) {
            status.parse_state = MAVLINK_PARSE_STATE_GOT_STX;
            status.flags &= static_cast<uint8_t>(~MAVLINK_STATUS_FLAG_IN_MAVLINK1);
            buffer.magic = MAVLINK_STX;
            buffer.len = 0;
            mavlink_start_checksum(&buffer);
        }
    }
    return false;
}

}  // namespace mavlinksdk
