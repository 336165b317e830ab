/*
 * Packs the MAVLink messages the bench makes and turns them into wire bytes through frameBytes.
 * The packing helpers keep version flags and sequence numbers in per-channel state that outlives a
 * call, so the autopilot's answers use one channel and the station's frames another. Each maker
 * sets its channel's sequence before packing, so the number comes from the caller and not from
 * earlier calls.
 */
#include "frames.h"

namespace fullrate_bench {

std::vector<uint8_t> frameBytes(const mavlink_message_t& message) {
    uint8_t bytes[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(bytes, &message);
    return std::vector<uint8_t>(bytes, bytes + length);
}

std::vector<uint8_t> autopilotAnswer(uint8_t sequence) {
    // The flag makes this channel pack MAVLink 1 and stays set; MAVLINK_COMM_2 is not touched by
    // it.
    mavlink_get_channel_status(MAVLINK_COMM_1)->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    mavlink_get_channel_status(MAVLINK_COMM_1)->current_tx_seq = sequence;
    mavlink_message_t message;
    mavlink_msg_command_ack_pack_chan(1, 1, MAVLINK_COMM_1, &message, MAV_CMD_REQUEST_MESSAGE,
                                      MAV_RESULT_ACCEPTED, 0, 0, kStationSystem, kStationComponent);
    return frameBytes(message);
}

std::vector<uint8_t> heartbeat(uint8_t system, uint8_t component, uint8_t sequence,
                               uint32_t custom_mode) {
    mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = sequence;
    mavlink_message_t message;
    mavlink_msg_heartbeat_pack_chan(system, component, MAVLINK_COMM_2, &message, MAV_TYPE_GCS,
                                    MAV_AUTOPILOT_INVALID, 0, custom_mode, MAV_STATE_ACTIVE);
    return frameBytes(message);
}

std::vector<uint8_t> stationCommand(uint8_t sequence) {
    mavlink_get_channel_status(MAVLINK_COMM_2)->current_tx_seq = sequence;
    mavlink_message_t message;
    // The same command that autopilotAnswer acknowledges.
    mavlink_msg_command_long_pack_chan(kStationSystem, kStationComponent, MAVLINK_COMM_2, &message,
                                       1, 1, MAV_CMD_REQUEST_MESSAGE, 0,
                                       MAVLINK_MSG_ID_AUTOPILOT_VERSION, 0, 0, 0, 0, 0, 0);
    return frameBytes(message);
}

}  // namespace fullrate_bench
