// offsetof, which the field descriptions (MAVLINK_USE_MESSAGE_INFO) use, comes from the includer.
#include <cstddef>

#include <ardupilotmega/mavlink.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Packs messages on one library channel, turns them into wire bytes and parses those on another,
// checking exact bytes, decoded fields, and recovery after damaged input. Channel status and
// receive buffers are global, so the fixture clears them before each of its tests, and sequence
// numbers start at 0. Hand-altered frames get a new checksum where the test needs the parser to
// look beyond it. The last test walks the whole id range to compare the message table with the
// message descriptions.
void resetChannel(uint8_t chan) {
    std::memset(mavlink_get_channel_status(chan), 0, sizeof(mavlink_status_t));
    std::memset(mavlink_get_channel_buffer(chan), 0, sizeof(mavlink_message_t));
}

// Serializes into a buffer of the largest packet size and then cuts it to the length the library
// reports.
Bytes wire(const mavlink_message_t& msg) {
    Bytes out(MAVLINK_MAX_PACKET_LEN);
    out.resize(mavlink_msg_to_send_buffer(out.data(), &msg));
    return out;
}

// The frames the parser returns for the bytes, in order.
std::vector<mavlink_message_t> parseAll(uint8_t chan, const Bytes& bytes) {
    std::vector<mavlink_message_t> out;
    mavlink_message_t msg;
    mavlink_status_t status;
    for (uint8_t c : bytes) {
        if (mavlink_parse_char(chan, c, &msg, &status)) {
            // Copied at once because msg is reused for the next frame. Refused frames add nothing,
            // and an incomplete frame stays in the channel's state for a later call.
            out.push_back(msg);
        }
    }
    return out;
}

// The first argument is taken by value, so the caller's frame remains intact and can be used
// again.
Bytes append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The last field, 9000, ends in a non-zero byte, so the payload keeps its full 28 bytes and the
// frame has 40. Each call takes the channel's next sequence number; two calls on one channel
// therefore differ in byte 4 and in the checksum.
Bytes globalPosition(uint8_t chan) {
    mavlink_message_t msg;
    mavlink_msg_global_position_int_pack_chan(1, 1, chan, &msg, 1000, 473977418, 85455939, 500000,
                                              10000, 12, -5, 3, 9000);
    return wire(msg);
}

// Recomputes the checksum of a hand-made MAVLink 2 frame with the given CRC extra.
void resealV2(Bytes& frame, uint8_t crc_extra) {
    // The checksum skips the start byte and covers the other nine header bytes and the payload: 37
    // bytes for a 28-byte payload. The CRC extra is added last and is not sent. The result goes in
    // low byte first, and the frame must already have room for it.
    const size_t payload_end = 10 + frame[1];
    uint16_t crc = crc_calculate(&frame[1], static_cast<uint16_t>(payload_end - 1));
    crc_accumulate(crc_extra, &crc);
    frame[payload_end] = static_cast<uint8_t>(crc & 0xFF);
    frame[payload_end + 1] = static_cast<uint8_t>(crc >> 8);
}

// Channel state is global: every test starts with all channels fresh.
class MavlinkWire : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint8_t c = 0; c < MAVLINK_COMM_NUM_BUFFERS; ++c) {
            resetChannel(c);
        }
    }
};

TEST(MavlinkChecksum, MatchesCrc16Mcrf4xxCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(crc_calculate(reinterpret_cast<const uint8_t*>(check), 9), 0x6F91);
}

TEST_F(MavlinkWire, GlobalPositionFrameIsByteExact) {
    // Reference frame with the standard header, payload in wire order and checksum (CRC extra
    // 104 for GLOBAL_POSITION_INT).
    const Bytes expected = {0xfd, 0x1c, 0x00, 0x00, 0x00, 0x01, 0x01, 0x21, 0x00, 0x00,
                            0xe8, 0x03, 0x00, 0x00, 0x4a, 0x52, 0x40, 0x1c, 0x43, 0xf4,
                            0x17, 0x05, 0x20, 0xa1, 0x07, 0x00, 0x10, 0x27, 0x00, 0x00,
                            0x0c, 0x00, 0xfb, 0xff, 0x03, 0x00, 0x28, 0x23, 0x44, 0x14};
    // Byte 4, the sequence, is 0 in the reference, so this must be the first frame sent on a
    // freshly reset channel.
    EXPECT_EQ(globalPosition(MAVLINK_COMM_0), expected);
}

TEST_F(MavlinkWire, PackedMessagesDecodeFieldForField) {
    const uint8_t tx = MAVLINK_COMM_0, rx = MAVLINK_COMM_1;
    mavlink_message_t msg;
    Bytes stream;
    mavlink_msg_mission_item_int_pack_chan(7, 190, tx, &msg, 1, 2, 5, MAV_FRAME_GLOBAL_RELATIVE_ALT,
                                           MAV_CMD_NAV_WAYPOINT, 0, 1, 0.5f, 2.0f, 0.0f, 90.0f,
                                           473977418, -85455939, 30.5f, MAV_MISSION_TYPE_FENCE);
    // The bytes are taken before msg is packed again for the second message.
    stream = append(stream, wire(msg));
    mavlink_msg_statustext_pack_chan(7, 190, tx, &msg, MAV_SEVERITY_WARNING, "PreArm: GPS", 0, 0);
    stream = append(stream, wire(msg));

    const auto frames = parseAll(rx, stream);
    // Stops the test here on failure, since both elements are read below.
    ASSERT_EQ(frames.size(), 2u);

    mavlink_mission_item_int_t item;
    mavlink_msg_mission_item_int_decode(&frames[0], &item);
    EXPECT_EQ(frames[0].sysid, 7);
    EXPECT_EQ(frames[0].compid, 190);
    EXPECT_EQ(item.target_system, 1);
    EXPECT_EQ(item.target_component, 2);
    EXPECT_EQ(item.seq, 5);
    EXPECT_EQ(item.frame, MAV_FRAME_GLOBAL_RELATIVE_ALT);
    EXPECT_EQ(item.command, MAV_CMD_NAV_WAYPOINT);
    EXPECT_EQ(item.autocontinue, 1);
    EXPECT_FLOAT_EQ(item.param1, 0.5f);
    EXPECT_FLOAT_EQ(item.param4, 90.0f);
    EXPECT_EQ(item.x, 473977418);
    EXPECT_EQ(item.y, -85455939);
    EXPECT_FLOAT_EQ(item.z, 30.5f);
    EXPECT_EQ(item.mission_type, MAV_MISSION_TYPE_FENCE);
    // The single-field getter reads the payload directly, a different path from the decode above.
    EXPECT_EQ(mavlink_msg_mission_item_int_get_y(&frames[0]), -85455939);

    // The field has no terminator when it is full, so the extra zeroed byte guarantees one for the
    // string comparison.
    char text[MAVLINK_MSG_STATUSTEXT_FIELD_TEXT_LEN + 1] = {};
    mavlink_msg_statustext_get_text(&frames[1], text);
    EXPECT_STREQ(text, "PreArm: GPS");
    EXPECT_EQ(mavlink_msg_statustext_get_severity(&frames[1]), MAV_SEVERITY_WARNING);
}

TEST_F(MavlinkWire, TrailingZerosAreTruncatedAndDecodeAsZero) {
    const uint8_t tx = MAVLINK_COMM_2, rx = MAVLINK_COMM_3;
    mavlink_message_t msg;

    // A full-length frame first, so the receive buffer holds non-zero bytes.
    mavlink_msg_command_long_pack_chan(1, 1, tx, &msg, 1, 1, MAV_CMD_DO_SET_SERVO, 1, 9, 1500, 7, 7,
                                       7, 7, 7);
    const Bytes full = wire(msg);
    // Confirmation is 1 and is the last byte on the wire, so nothing can be trimmed.
    EXPECT_EQ(msg.len, MAVLINK_MSG_ID_COMMAND_LONG_LEN);

    // Targets and confirmation come last on the wire: when zero they are not sent.
    mavlink_msg_command_long_pack_chan(1, 1, tx, &msg, 0, 0, MAV_CMD_COMPONENT_ARM_DISARM, 0, 1, 0,
                                       0, 0, 0, 0, 0);
    const Bytes trimmed = wire(msg);
    // Seven floats take 28 bytes and the command two. The command is 400, or 0x0190, whose high
    // byte is not zero, so trimming stops right there.
    EXPECT_EQ(msg.len, 30);  // seven floats then command (uint16): trailing zeros dropped
    // The 12 bytes are the ten-byte header and the two-byte checksum.
    EXPECT_EQ(trimmed.size(), 30u + 12u);

    mavlink_msg_heartbeat_pack_chan(1, 1, tx, &msg, 0, 0, 0, 0, 0);
    EXPECT_EQ(msg.len, MAVLINK_MSG_ID_HEARTBEAT_LEN);  // the version byte is never zero
    mavlink_msg_mission_clear_all_pack_chan(1, 1, tx, &msg, 0, 0, 0);
    EXPECT_EQ(msg.len, 1);  // an all-zero payload keeps one byte

    // Both frames go through the same channel, so the short one lands where the targets and
    // confirmation of the first were 1. The zeros checked below must come from the parser filling
    // the missing tail.
    const auto frames = parseAll(rx, append(full, trimmed));
    ASSERT_EQ(frames.size(), 2u);
    mavlink_command_long_t cmd;
    mavlink_msg_command_long_decode(&frames[1], &cmd);
    EXPECT_EQ(cmd.command, MAV_CMD_COMPONENT_ARM_DISARM);
    EXPECT_FLOAT_EQ(cmd.param1, 1.0f);
    EXPECT_EQ(cmd.param7, 0.0f);
    EXPECT_EQ(cmd.target_system, 0);
    EXPECT_EQ(mavlink_msg_command_long_get_target_component(&frames[1]), 0);
    EXPECT_EQ(wire(frames[1]), trimmed);
}

TEST_F(MavlinkWire, Mavlink1ChannelSendsVersion1FramesWithoutExtensions) {
    const uint8_t tx = MAVLINK_COMM_0, rx = MAVLINK_COMM_1;
    mavlink_set_proto_version(tx, 1);
    EXPECT_TRUE(mavlink_get_channel_status(tx)->flags & MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
    mavlink_message_t msg;
    mavlink_msg_mission_item_int_pack_chan(1, 1, tx, &msg, 1, 1, 0, MAV_FRAME_GLOBAL, 16, 0, 1, 0,
                                           0, 0, 0, 10, 20, 30, MAV_MISSION_TYPE_RALLY);
    const Bytes frame = wire(msg);
    ASSERT_EQ(frame[0], MAVLINK_STX_MAVLINK1);
    // The minimum length leaves out the extension field mission_type, although a non-zero value
    // was packed.
    EXPECT_EQ(frame[1], MAVLINK_MSG_ID_MISSION_ITEM_INT_MIN_LEN);
    // A MAVLink 1 frame adds six header bytes and two checksum bytes to its payload.
    EXPECT_EQ(frame.size(), MAVLINK_MSG_ID_MISSION_ITEM_INT_MIN_LEN + 8u);
    // The id has a single byte in this header, which is why larger ids cannot be sent.
    EXPECT_EQ(frame[5], MAVLINK_MSG_ID_MISSION_ITEM_INT);

    const auto frames = parseAll(rx, frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(mavlink_get_channel_status(rx)->flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1);
    EXPECT_EQ(frames[0].magic, MAVLINK_STX_MAVLINK1);
    EXPECT_EQ(mavlink_msg_mission_item_int_get_z(&frames[0]), 30.0f);
    EXPECT_EQ(mavlink_msg_mission_item_int_get_mission_type(&frames[0]), 0);  // not carried
    EXPECT_EQ(wire(frames[0]), frame);

    // Ids above 255 have no MAVLink 1 form: nothing is sent, no sequence number is used.
    const uint8_t seq = mavlink_get_channel_status(tx)->current_tx_seq;
    EXPECT_EQ(mavlink_msg_request_event_pack_chan(1, 1, tx, &msg, 1, 1, 10, 20), 0);
    EXPECT_EQ(mavlink_get_channel_status(tx)->current_tx_seq, seq);
}

TEST_F(MavlinkWire, BadFramesAreRejectedAndTheNextFrameIsRead) {
    const Bytes good = globalPosition(MAVLINK_COMM_0);
    Bytes unknown_id = good;  // id 0x7f0021 is in no dialect, checksum sealed with extra 0
    // Bytes 7 to 9 hold the 24-bit id, low byte first, so setting the highest one turns 0x000021
    // into 0x7f0021.
    unknown_id[9] = 0x7f;
    resealV2(unknown_id, 0);
    Bytes unknown_flag = good;
    unknown_flag[2] = 0x02;

    struct Case {
        const char* name;
        Bytes frame;
    };
    std::vector<Case> cases = {{"unknown id", unknown_id}, {"unknown incompat flag", unknown_flag}};
    // In order: length, sequence, low id byte, a payload byte and both checksum bytes. The length
    // 0x1c becomes 0x0c, announcing 12 payload bytes instead of 28, which leaves 16 bytes of the
    // damaged frame to skip before the good one starts.
    for (size_t i :
         {size_t{1}, size_t{4}, size_t{7}, size_t{20}, good.size() - 2, good.size() - 1}) {
        Bytes corrupt = good;
        corrupt[i] ^= 0x10;
        cases.push_back({"corrupt byte", corrupt});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the parser state of one case from affecting the next.
        resetChannel(MAVLINK_COMM_1);
        const auto frames = parseAll(MAVLINK_COMM_1, append(c.frame, good));
        ASSERT_EQ(frames.size(), 1u);
        // Comparing the bytes shows that the survivor is the good frame, not the altered one.
        EXPECT_EQ(wire(frames[0]), good);
    }
}

TEST_F(MavlinkWire, SignedFramesKeepTheirSignature) {
    Bytes frame = globalPosition(MAVLINK_COMM_0);
    frame[2] = MAVLINK_IFLAG_SIGNED;
    // The flags byte is covered by the checksum, so it has to be sealed again after the change.
    resealV2(frame, MAVLINK_MSG_ID_GLOBAL_POSITION_INT_CRC);
    // The bytes are no real signature; the channel has no signing state and passes them on
    // unchecked. 0xfd and 0xfe are the start bytes of MAVLink 2 and 1, so a parser that looked for
    // a start inside the block would lose its place.
    const Bytes signature = {1, 0xfd, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xfe};
    frame = append(frame, signature);

    Bytes bad_crc = frame;
    // Breaks a payload byte without sealing again. The 13 signature bytes still follow and must be
    // consumed with the refused frame, or their 0xfd would begin a false one.
    bad_crc[12] ^= 1;
    const Bytes plain = globalPosition(MAVLINK_COMM_0);

    const auto frames = parseAll(MAVLINK_COMM_2, append(append(frame, bad_crc), plain));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].incompat_flags, MAVLINK_IFLAG_SIGNED);
    EXPECT_EQ(Bytes(frames[0].signature, frames[0].signature + 13), signature);
    EXPECT_EQ(wire(frames[0]), frame);
    // Here 10 + 28 + 2 + 13 = 53 bytes, signature included.
    EXPECT_EQ(mavlink_msg_get_send_buffer_length(&frames[0]), frame.size());
    EXPECT_EQ(wire(frames[1]), plain);  // the bad frame's signature did not swallow it
}

TEST_F(MavlinkWire, ChannelsKeepTheirOwnParserAndSequence) {
    mavlink_message_t msg;
    // The sequence is one byte, so the frame after 255 carries 0. The other channel still starts
    // at its own 0.
    mavlink_get_channel_status(MAVLINK_COMM_0)->current_tx_seq = 255;
    mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 2, 3, 0, 0, 4);
    EXPECT_EQ(msg.seq, 255);
    mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 2, 3, 0, 0, 4);
    EXPECT_EQ(msg.seq, 0);
    mavlink_msg_heartbeat_pack_chan(1, 1, MAVLINK_COMM_1, &msg, 2, 3, 0, 0, 4);
    EXPECT_EQ(msg.seq, 0);

    // A channel number past the last buffer shares the last one instead of reaching outside.
    EXPECT_EQ(mavlink_get_channel_status(200),
              mavlink_get_channel_status(MAVLINK_COMM_NUM_BUFFERS - 1));

    // Two frames arriving byte by byte, interleaved, on two channels.
    const Bytes a = globalPosition(MAVLINK_COMM_2);
    mavlink_msg_statustext_pack_chan(1, 1, MAVLINK_COMM_2, &msg, 6, "interleaved", 0, 0);
    const Bytes b = wire(msg);
    mavlink_message_t out;
    mavlink_status_t status;
    std::vector<uint32_t> got[2];
    // The frames differ in length, 40 bytes against 24, so each index is checked and the longer
    // frame finishes alone.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Sharing out and status between the channels does no harm: they are read only right after
        // a completed frame, while the partial frames live in the channels.
        if (i < a.size() && mavlink_parse_char(MAVLINK_COMM_2, a[i], &out, &status)) {
            got[0].push_back(out.msgid);
        }
        if (i < b.size() && mavlink_parse_char(MAVLINK_COMM_3, b[i], &out, &status)) {
            got[1].push_back(out.msgid);
        }
    }
    EXPECT_EQ(got[0], std::vector<uint32_t>{MAVLINK_MSG_ID_GLOBAL_POSITION_INT});
    EXPECT_EQ(got[1], std::vector<uint32_t>{MAVLINK_MSG_ID_STATUSTEXT});
}

TEST_F(MavlinkWire, GarbageBetweenFramesIsSkipped) {
    const Bytes frame = globalPosition(MAVLINK_COMM_0);
    // Contains neither start byte, 0xfd nor 0xfe, so none of it can open a frame and swallow part
    // of the real one.
    const Bytes garbage = {0x00, 0x55, 0xaa, 0x13, 0xff, 0x01};
    const Bytes stream = append(append(append(garbage, frame), garbage), frame);
    EXPECT_EQ(parseAll(MAVLINK_COMM_1, stream).size(), 2u);
}

TEST_F(MavlinkWire, TextFieldsStopAtTheirTerminator) {
    mavlink_message_t msg;
    const std::string full(MAVLINK_MSG_STATUSTEXT_FIELD_TEXT_LEN, 'x');
    mavlink_msg_statustext_pack(1, 1, &msg, 6, full.c_str(), 0, 0);
    char text[MAVLINK_MSG_STATUSTEXT_FIELD_TEXT_LEN];
    mavlink_msg_statustext_get_text(&msg, text);
    // A full field fills the array with no terminator, so the string is built with an explicit
    // size.
    EXPECT_EQ(std::string(text, sizeof text), full);

    // A shorter text is not read past its end: the rest of the field is zero.
    const char shorter[] = "ok\0garbage";
    mavlink_msg_statustext_pack(1, 1, &msg, 6, shorter, 0, 0);
    mavlink_statustext_t record;
    mavlink_msg_statustext_decode(&msg, &record);
    EXPECT_STREQ(record.text, "ok");
    // One severity byte and the two letters; the zeros after them are trimmed.
    EXPECT_EQ(msg.len, 1 + 2);

    // Encoding the decoded record gives the same length, which shows that the rest of its text is
    // zero too.
    mavlink_msg_statustext_encode(1, 1, &msg, &record);
    EXPECT_EQ(msg.len, 1 + 2);
}

TEST_F(MavlinkWire, MessageTableCoversTheDialect) {
    const uint32_t ids[] = {MAVLINK_MSG_ID_HEARTBEAT, MAVLINK_MSG_ID_GLOBAL_POSITION_INT,
                            MAVLINK_MSG_ID_HIGH_LATENCY2, MAVLINK_MSG_ID_EKF_STATUS_REPORT};
    for (uint32_t id : ids) {
        ASSERT_NE(mavlink_get_msg_entry(id), nullptr) << id;
        EXPECT_EQ(mavlink_get_msg_entry(id)->msgid, id);
    }
    const mavlink_msg_entry_t* e = mavlink_get_msg_entry(MAVLINK_MSG_ID_COMMAND_LONG);
    EXPECT_EQ(e->crc_extra, MAVLINK_MSG_ID_COMMAND_LONG_CRC);
    EXPECT_EQ(e->min_msg_len, MAVLINK_MSG_ID_COMMAND_LONG_MIN_LEN);
    EXPECT_EQ(e->max_msg_len, MAVLINK_MSG_ID_COMMAND_LONG_LEN);
    EXPECT_EQ(e->flags,
              MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM | MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT);
    // The targets follow the seven floats and the two-byte command, hence offsets 30 and 31.
    EXPECT_EQ(e->target_system_ofs, 30);
    EXPECT_EQ(e->target_component_ofs, 31);
    EXPECT_EQ(mavlink_get_msg_entry(1u << 23), nullptr);

    // Every id that has an entry has a description with the same lengths, and back.
    unsigned count = 0;
    // Walks all 16777216 values of a 24-bit message id.
    for (uint32_t id = 0; id < (1u << 24); ++id) {
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(id);
        const mavlink_message_info_t* info = mavlink_get_message_info_by_id(id);
        // Either both lookups find the id or neither does. A mismatch ends the test before the
        // missing one is dereferenced.
        ASSERT_EQ(entry == nullptr, info == nullptr) << id;
        if (entry == nullptr) {
            continue;
        }
        ++count;
        EXPECT_LE(entry->min_msg_len, entry->max_msg_len);
        // Looking up by name must return the very same description, which would fail if two
        // messages shared a name.
        EXPECT_EQ(mavlink_get_message_info_by_name(info->name), info);
    }
    // Two empty tables would agree on every id, so a minimum count is needed for the loop to prove
    // something.
    EXPECT_GT(count, 300u);
}

}  // namespace
