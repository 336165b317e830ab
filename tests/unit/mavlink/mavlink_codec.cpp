// Packs and parses MAVLink frames for the cross-check against node-mavlink
// (tests/system/mavlink_interop.test.js). Reads one JSON request per line on stdin and answers
// each with one JSON line on stdout:
//   {"op":"table"}                                    every message of the dialect
//   {"op":"parse","chan":0,"hex":"fd...","tlog":false} the valid frames in the bytes
//   {"op":"pack","msgid":33,"sysid":1,"compid":1,"seq":0,"v1":false,"fields":{...}}
// "signing":{"key":"<64 hex>","link_id":0,"timestamp":"<decimal>"} signs what "pack" makes, and
// has "parse" pass only frames whose signature checks (each request starts new streams).
// 64-bit integers travel as decimal strings, texts as strings, arrays as JSON arrays.

// offsetof, which the field descriptions (MAVLINK_USE_MESSAGE_INFO) use, comes from the includer.
#include <cstddef>

#include <ardupilotmega/mavlink.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

// Messages the system sends or stores go through their generated encode and decode functions;
// the rest through the field descriptions alone.
#define SYSTEM_MESSAGES(X)                                            \
    X(heartbeat, HEARTBEAT)                                           \
    X(sys_status, SYS_STATUS)                                         \
    X(system_time, SYSTEM_TIME)                                       \
    X(set_mode, SET_MODE)                                             \
    X(param_request_read, PARAM_REQUEST_READ)                         \
    X(param_request_list, PARAM_REQUEST_LIST)                         \
    X(param_value, PARAM_VALUE)                                       \
    X(param_set, PARAM_SET)                                           \
    X(gps_raw_int, GPS_RAW_INT)                                       \
    X(attitude, ATTITUDE)                                             \
    X(local_position_ned, LOCAL_POSITION_NED)                         \
    X(global_position_int, GLOBAL_POSITION_INT)                       \
    X(servo_output_raw, SERVO_OUTPUT_RAW)                             \
    X(mission_item, MISSION_ITEM)                                     \
    X(mission_request, MISSION_REQUEST)                               \
    X(mission_set_current, MISSION_SET_CURRENT)                       \
    X(mission_current, MISSION_CURRENT)                               \
    X(mission_request_list, MISSION_REQUEST_LIST)                     \
    X(mission_count, MISSION_COUNT)                                   \
    X(mission_clear_all, MISSION_CLEAR_ALL)                           \
    X(mission_item_reached, MISSION_ITEM_REACHED)                     \
    X(mission_ack, MISSION_ACK)                                       \
    X(mission_request_int, MISSION_REQUEST_INT)                       \
    X(nav_controller_output, NAV_CONTROLLER_OUTPUT)                   \
    X(gps2_raw, GPS2_RAW)                                             \
    X(rc_channels, RC_CHANNELS)                                       \
    X(request_data_stream, REQUEST_DATA_STREAM)                       \
    X(rc_channels_override, RC_CHANNELS_OVERRIDE)                     \
    X(mission_item_int, MISSION_ITEM_INT)                             \
    X(vfr_hud, VFR_HUD)                                               \
    X(command_int, COMMAND_INT)                                       \
    X(command_long, COMMAND_LONG)                                     \
    X(command_ack, COMMAND_ACK)                                       \
    X(set_position_target_local_ned, SET_POSITION_TARGET_LOCAL_NED)   \
    X(position_target_local_ned, POSITION_TARGET_LOCAL_NED)           \
    X(set_position_target_global_int, SET_POSITION_TARGET_GLOBAL_INT) \
    X(position_target_global_int, POSITION_TARGET_GLOBAL_INT)         \
    X(highres_imu, HIGHRES_IMU)                                       \
    X(radio_status, RADIO_STATUS)                                     \
    X(camera_image_captured, CAMERA_IMAGE_CAPTURED)                   \
    X(terrain_report, TERRAIN_REPORT)                                 \
    X(battery_status, BATTERY_STATUS)                                 \
    X(autopilot_version, AUTOPILOT_VERSION)                           \
    X(distance_sensor, DISTANCE_SENSOR)                               \
    X(vibration, VIBRATION)                                           \
    X(home_position, HOME_POSITION)                                   \
    X(extended_sys_state, EXTENDED_SYS_STATE)                         \
    X(adsb_vehicle, ADSB_VEHICLE)                                     \
    X(high_latency, HIGH_LATENCY)                                     \
    X(high_latency2, HIGH_LATENCY2)                                   \
    X(statustext, STATUSTEXT)                                         \
    X(wind, WIND)                                                     \
    X(ekf_status_report, EKF_STATUS_REPORT)

// Type names for the "table" reply, so that the other side can compare its field types with these.
// A value outside the enumeration gives "?".
const char* typeName(mavlink_message_type_t type) {
    switch (type) {
        case MAVLINK_TYPE_CHAR:
            return "char";
        case MAVLINK_TYPE_UINT8_T:
            return "uint8_t";
        case MAVLINK_TYPE_INT8_T:
            return "int8_t";
        case MAVLINK_TYPE_UINT16_T:
            return "uint16_t";
        case MAVLINK_TYPE_INT16_T:
            return "int16_t";
        case MAVLINK_TYPE_UINT32_T:
            return "uint32_t";
        case MAVLINK_TYPE_INT32_T:
            return "int32_t";
        case MAVLINK_TYPE_UINT64_T:
            return "uint64_t";
        case MAVLINK_TYPE_INT64_T:
            return "int64_t";
        case MAVLINK_TYPE_FLOAT:
            return "float";
        case MAVLINK_TYPE_DOUBLE:
            return "double";
    }
    return "?";
}

// Bytes of one element, used as the stride when readFields and writeFields walk through an array.
size_t typeSize(mavlink_message_type_t type) {
    switch (type) {
        case MAVLINK_TYPE_CHAR:
        case MAVLINK_TYPE_UINT8_T:
        case MAVLINK_TYPE_INT8_T:
            return 1;
        case MAVLINK_TYPE_UINT16_T:
        case MAVLINK_TYPE_INT16_T:
            return 2;
        case MAVLINK_TYPE_UINT32_T:
        case MAVLINK_TYPE_INT32_T:
        case MAVLINK_TYPE_FLOAT:
            return 4;
        case MAVLINK_TYPE_UINT64_T:
        case MAVLINK_TYPE_INT64_T:
        case MAVLINK_TYPE_DOUBLE:
            return 8;
    }
    return 1;
}

// Copying the bytes works at whatever alignment a field has, where reading through a cast pointer
// would need an aligned address. The bytes are taken in host order, so wire payloads, which are
// little-endian, need a little-endian host.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Counterpart of load: the value's type T fixes how many bytes are written, so callers convert to
// the exact field type first.
template <typename T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Floats travel as numbers, or as "nan"/"inf"/"-inf" strings (JSON has no such numbers).
Json floatValue(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return v;
}

// Reverse of floatValue. Among strings only "nan" and "-inf" are told apart; other text gives
// positive infinity. A value that is neither a string nor a number makes get throw, which main
// turns into an error reply.
double floatFrom(const Json& j) {
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        if (s == "nan") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return s == "-inf" ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
    }
    return j.get<double>();
}

// Turns one element at p into JSON. A single char travels as its number, so 'A' gives 65; only
// char arrays become text, and readFields handles those before it gets here.
Json readValue(mavlink_message_type_t type, const uint8_t* p) {
    switch (type) {
        case MAVLINK_TYPE_CHAR:
        case MAVLINK_TYPE_UINT8_T:
            return *p;
        case MAVLINK_TYPE_INT8_T:
            return load<int8_t>(p);
        case MAVLINK_TYPE_UINT16_T:
            return load<uint16_t>(p);
        case MAVLINK_TYPE_INT16_T:
            return load<int16_t>(p);
        case MAVLINK_TYPE_UINT32_T:
            return load<uint32_t>(p);
        case MAVLINK_TYPE_INT32_T:
            return load<int32_t>(p);
        case MAVLINK_TYPE_UINT64_T:
            // A JavaScript reader holds JSON numbers as doubles, exact only up to 2^53, so 64-bit
            // values go out as decimal text.
            return std::to_string(load<uint64_t>(p));
        case MAVLINK_TYPE_INT64_T:
            return std::to_string(load<int64_t>(p));
        case MAVLINK_TYPE_FLOAT:
            // Widening float to double is exact, so narrowing the number again in writeValue gives
            // back the same float.
            return floatValue(load<float>(p));
        case MAVLINK_TYPE_DOUBLE:
            return floatValue(load<double>(p));
    }
    return nullptr;
}

// Reverse of readValue, with the same JSON form for each type. A value of the wrong kind, such as
// a plain number for a 64-bit field, makes get throw, and the request is answered with an error.
void writeValue(mavlink_message_type_t type, uint8_t* p, const Json& v) {
    switch (type) {
        case MAVLINK_TYPE_CHAR:
        case MAVLINK_TYPE_UINT8_T:
            *p = v.get<uint8_t>();
            break;
        case MAVLINK_TYPE_INT8_T:
            store(p, v.get<int8_t>());
            break;
        case MAVLINK_TYPE_UINT16_T:
            store(p, v.get<uint16_t>());
            break;
        case MAVLINK_TYPE_INT16_T:
            store(p, v.get<int16_t>());
            break;
        case MAVLINK_TYPE_UINT32_T:
            store(p, v.get<uint32_t>());
            break;
        case MAVLINK_TYPE_INT32_T:
            store(p, v.get<int32_t>());
            break;
        case MAVLINK_TYPE_UINT64_T:
            store(p, static_cast<uint64_t>(std::stoull(v.get<std::string>())));
            break;
        case MAVLINK_TYPE_INT64_T:
            store(p, static_cast<int64_t>(std::stoll(v.get<std::string>())));
            break;
        case MAVLINK_TYPE_FLOAT:
            store(p, static_cast<float>(floatFrom(v)));
            break;
        case MAVLINK_TYPE_DOUBLE:
            store(p, floatFrom(v));
            break;
    }
}

// Fields of a record laid out as described by info (wire or structure offsets).
Json readFields(const mavlink_message_info_t& info, const uint8_t* base, bool wire) {
    Json out = Json::object();
    for (unsigned i = 0; i < info.num_fields; ++i) {
        const mavlink_field_info_t& f = info.fields[i];
        // The same description serves two layouts: the payload as it travels, and the C structure
        // that a decode function fills. The flag must match what base points to.
        const uint8_t* p = base + (wire ? f.wire_offset : f.structure_offset);
        if (f.type == MAVLINK_TYPE_CHAR && f.array_length > 0) {
            // A text that fills its field has no terminating zero, so the length is bounded by the
            // field: with array_length 50 and no zero byte, exactly 50 characters are taken.
            out[f.name] = std::string(reinterpret_cast<const char*>(p),
                                      strnlen(reinterpret_cast<const char*>(p), f.array_length));
        } else if (f.array_length > 0) {
            Json items = Json::array();
            for (unsigned k = 0; k < f.array_length; ++k) {
                // Element k starts k strides in: element 3 of a uint16_t array lies 6 bytes after
                // the field's start.
                items.push_back(readValue(f.type, p + k * typeSize(f.type)));
            }
            out[f.name] = items;
        } else {
            out[f.name] = readValue(f.type, p);
        }
    }
    return out;
}

// Writes at structure offsets only, into a record the caller has zeroed. A field the request
// leaves out keeps its zero, and names the message doesn't have are ignored.
void writeFields(const mavlink_message_info_t& info, uint8_t* base, const Json& fields) {
    for (unsigned i = 0; i < info.num_fields; ++i) {
        const mavlink_field_info_t& f = info.fields[i];
        if (!fields.contains(f.name)) {
            continue;
        }
        const Json& v = fields[f.name];
        uint8_t* p = base + f.structure_offset;
        if (f.type == MAVLINK_TYPE_CHAR && f.array_length > 0) {
            const std::string s = v.get<std::string>();
            // Longer text is cut to the field and shorter text leaves the zeros behind it, which
            // end the string. Text of exactly the field's length is stored without a terminating
            // zero.
            std::memcpy(p, s.data(), std::min<size_t>(s.size(), f.array_length));
        } else if (f.array_length > 0) {
            // Stops at the shorter of the two: missing elements stay zero and surplus ones are not
            // written.
            for (unsigned k = 0; k < f.array_length && k < v.size(); ++k) {
                writeValue(f.type, p + k * typeSize(f.type), v[k]);
            }
        } else {
            writeValue(f.type, p, v);
        }
    }
}

std::string toHex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xfd gives digits[15] and digits[13], "fd".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reads two digits per byte, so "fd09" gives the bytes 0xfd and 0x09. A pair that doesn't begin as
// a hex number makes stoi throw, which ends the request with an error reply.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

Json table() {
    Json out = Json::array();
    // Message ids are 24 bits wide in MAVLink 2, so this tries all 16777216 of them and keeps
    // those that the dialect has an entry for. The output is therefore in ascending order of id.
    for (uint32_t id = 0; id < (1u << 24); ++id) {
        const mavlink_msg_entry_t* e = mavlink_get_msg_entry(id);
        if (e == nullptr) {
            continue;
        }
        const mavlink_message_info_t* info = mavlink_get_message_info_by_id(id);
        Json fields = Json::array();
        for (unsigned i = 0; i < info->num_fields; ++i) {
            const mavlink_field_info_t& f = info->fields[i];
            fields.push_back({{"name", f.name},
                              {"type", typeName(f.type)},
                              {"array_length", f.array_length},
                              {"wire_offset", f.wire_offset}});
        }
        // min_len is the payload without extension fields and max_len the payload with them;
        // crc_extra goes into the checksum, so two sides that disagree on it reject each other's
        // frames.
        out.push_back({{"id", id},
                       {"name", info->name},
                       {"crc_extra", e->crc_extra},
                       {"min_len", e->min_msg_len},
                       {"max_len", e->max_msg_len},
                       {"fields", fields}});
    }
    return out;
}

// Decodes through the generated function where the system uses the message.
Json decodeFields(const mavlink_message_t& msg, const mavlink_message_info_t& info) {
    // X(heartbeat, HEARTBEAT) becomes a case for MAVLINK_MSG_ID_HEARTBEAT that calls
    // mavlink_msg_heartbeat_decode and reads the filled structure at structure offsets. Adding a
    // line to SYSTEM_MESSAGES therefore extends both this switch and the one in pack.
    switch (msg.msgid) {
#define DECODE(lower, upper)                                                       \
    case MAVLINK_MSG_ID_##upper: {                                                 \
        mavlink_##lower##_t record;                                                \
        mavlink_msg_##lower##_decode(&msg, &record);                               \
        return readFields(info, reinterpret_cast<const uint8_t*>(&record), false); \
    }
        SYSTEM_MESSAGES(DECODE)
#undef DECODE
        default:
            // No generated function is involved here: the fields are read straight from the
            // payload, hence the wire offsets.
            return readFields(info, reinterpret_cast<const uint8_t*>(_MAV_PAYLOAD(&msg)), true);
    }
}

Json frameJson(const mavlink_message_t& msg) {
    const mavlink_message_info_t* info = mavlink_get_message_info(&msg);
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    // The bytes are built again from the parsed message rather than copied from the input, so the
    // comparison also covers how the library writes a frame out.
    const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
    Json frame = {{"msgid", static_cast<uint32_t>(msg.msgid)},
                  {"name", info->name},
                  {"magic", msg.magic},
                  {"len", msg.len},
                  {"incompat", msg.incompat_flags},
                  {"compat", msg.compat_flags},
                  {"seq", msg.seq},
                  {"sysid", msg.sysid},
                  {"compid", msg.compid},
                  {"checksum", static_cast<uint16_t>(msg.checksum)},
                  {"bytes", toHex(buf, n)},
                  {"fields", decodeFields(msg, *info)}};
    // The signature block is there only when this flag is set. It holds a link id, a timestamp and
    // the signature, 1 + 6 + 6 = 13 bytes, so 26 hex digits.
    if (msg.incompat_flags & MAVLINK_IFLAG_SIGNED) {
        frame["signature"] = toHex(msg.signature, MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return frame;
}

// A telemetry log is a sequence of records: an 8-byte timestamp, then one frame. Each frame
// is fed to the parser until it is complete, valid or not; a record that does not start with a
// frame is skipped up to the next start byte.
Json parseTlog(uint8_t chan, const std::string& bytes) {
    Json frames = Json::array();
    mavlink_message_t msg;
    mavlink_status_t status;
    // Points at the channel's own status, which mavlink_parse_char updates, so the loop below sees
    // the parser's state after the byte just fed.
    const mavlink_status_t* state = mavlink_get_channel_status(chan);
    size_t i = 0;
    // A record needs its 8 timestamp bytes and at least one more; a shorter rest at the end is
    // dropped.
    while (i + 8 < bytes.size()) {
        // The timestamp is stepped over without a look at its bytes, because one of them may equal
        // a start byte and would begin a false frame.
        i += 8;
        while (i < bytes.size() && static_cast<uint8_t>(bytes[i]) != MAVLINK_STX &&
               static_cast<uint8_t>(bytes[i]) != MAVLINK_STX_MAVLINK1) {
            ++i;
        }
        if (i >= bytes.size()) {
            break;
        }
        // The parser is idle before the start byte, so the state can only be tested after feeding
        // it. For a version 1 heartbeat of 6 + 9 + 2 = 17 bytes, i goes from 0 to 8, then to 25,
        // where the next timestamp begins.
        do {
            if (mavlink_parse_char(chan, static_cast<uint8_t>(bytes[i++]), &msg, &status)) {
                frames.push_back(frameJson(msg));
            }
        } while (i < bytes.size() && state->parse_state != MAVLINK_PARSE_STATE_IDLE);
    }
    return {{"frames", frames}};
}

// Signing of one request on its channel, taken off again when the request is done.
class RequestSigning {
public:
    // Attaches signing to the channel when the request asks for it. Without "signing" the
    // channel's pointers are left alone, and the destructor then only sets them to null.
    RequestSigning(uint8_t chan, const Json& request) : m_status(mavlink_get_channel_status(chan)) {
        if (!request.contains("signing")) {
            return;
        }
        const Json& settings = request.at("signing");
        const std::string secret = fromHex(settings.at("key").get<std::string>());
        // Checked before the copy below, which takes its length from the decoded key and would
        // otherwise run past the array or fill it only in part.
        if (secret.size() != sizeof(m_signing.secret_key)) {
            throw std::invalid_argument("a key has 32 bytes");
        }
        std::memcpy(m_signing.secret_key, secret.data(), secret.size());
        // This flag makes pack sign. For parse it is the attached signing state itself that makes
        // the library check signatures and refuse unsigned frames.
        m_signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        m_signing.link_id = settings.value("link_id", 0);
        // Taken as text because the value may not fit a JavaScript number; when absent it is 0.
        m_signing.timestamp = std::stoull(settings.value("timestamp", std::string("0")));
        // Attached last, after the steps that can throw. A constructor that throws gets no
        // destructor call, so an earlier attachment would leave the channel pointing into a dead
        // object.
        m_status->signing = &m_signing;
        m_status->signing_streams = &m_streams;
    }
    // The channel status belongs to the library and outlives this object, so its pointers to the
    // members must be cleared before those go away.
    ~RequestSigning() {
        m_status->signing = nullptr;
        m_status->signing_streams = nullptr;
    }
    // A copy would leave the channel pointing at the first object's members, and whichever of the
    // two was destroyed first would switch signing off for both.
    RequestSigning(const RequestSigning&) = delete;
    RequestSigning& operator=(const RequestSigning&) = delete;

private:
    mavlink_status_t* m_status;
    mavlink_signing_t m_signing{};
    // Starts with no known streams, so timestamps seen in an earlier request can't make the
    // library refuse a frame of this one as a replay.
    mavlink_signing_streams_t m_streams{};
};

Json parse(const Json& request) {
    const uint8_t chan = request.value("chan", 0);
    // Needs a name and must stay in scope until the bytes are parsed; an unnamed temporary would
    // take signing off again at the end of its own statement.
    const RequestSigning signing(chan, request);
    const std::string bytes = fromHex(request.at("hex").get<std::string>());
    if (request.value("tlog", false)) {
        return parseTlog(chan, bytes);
    }
    Json frames = Json::array();
    mavlink_message_t msg;
    mavlink_status_t status;
    // The parser's state stays with the channel between requests, so a frame cut off at the end of
    // one request can be completed by the next one on the same channel. Requests that must not
    // affect each other need different channels.
    for (char c : bytes) {
        if (mavlink_parse_char(chan, static_cast<uint8_t>(c), &msg, &status)) {
            frames.push_back(frameJson(msg));
        }
    }
    return {{"frames", frames}};
}

// Builds one frame in three stages: the JSON fields go into a zeroed record with the structure's
// layout, the record becomes a message through the generated encoder or the generic finalizer, and
// the message is written out as hex.
Json pack(const Json& request) {
    const uint32_t msgid = request.at("msgid").get<uint32_t>();
    const mavlink_message_info_t* info = mavlink_get_message_info_by_id(msgid);
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msgid);
    if (info == nullptr || entry == nullptr) {
        return {{"error", "unknown message"}};
    }
    const uint8_t chan = request.value("chan", 0);
    const uint8_t sysid = request.value("sysid", 1);
    const uint8_t compid = request.value("compid", 1);
    mavlink_status_t* status = mavlink_get_channel_status(chan);
    const RequestSigning signing(chan, request);
    // The library takes the frame's sequence number from the channel, so it has to be set before
    // encoding.
    status->current_tx_seq = request.value("seq", 0);
    // The protocol version stays set on the channel, so it is chosen anew here; otherwise a
    // version 1 request would also decide the format of the next one.
    mavlink_set_proto_version(chan, request.value("v1", false) ? 1 : 2);

    // Zeroed and as large as the largest payload, so fields that the request leaves out are sent
    // as 0.
    uint8_t record[MAVLINK_MAX_PAYLOAD_LEN] = {};
    writeFields(*info, record, request.value("fields", Json::object()));
    mavlink_message_t msg;
    uint16_t length = 0;
    switch (msgid) {
#define ENCODE(lower, upper)                                                       \
    case MAVLINK_MSG_ID_##upper: {                                                 \
        mavlink_##lower##_t r;                                                     \
        std::memcpy(&r, record, sizeof r);                                         \
        length = mavlink_msg_##lower##_encode_chan(sysid, compid, chan, &msg, &r); \
        break;                                                                     \
    }
        // Each listed message copies the record into its own structure type and calls its own
        // encoder, which puts the checksum and header on through the channel.
        SYSTEM_MESSAGES(ENCODE)
#undef ENCODE
        default:
            // The record was filled at structure offsets but is used here as the payload itself.
            // That depends on the generated structures having their fields in wire order without
            // padding.
            std::memcpy(_MAV_PAYLOAD_NON_CONST(&msg), record, entry->max_msg_len);
            msg.msgid = msgid;
            // Both lengths are needed: version 1 sends min_msg_len bytes, without the extension
            // fields, while version 2 starts from max_msg_len and cuts trailing zeros.
            length = mavlink_finalize_message_chan(&msg, sysid, compid, chan, entry->min_msg_len,
                                                   entry->max_msg_len, entry->crc_extra);
    }
    if (length == 0) {
        return {{"error", "cannot be sent on this channel"}};
    }
    uint8_t buf[MAVLINK_MAX_PACKET_LEN];
    const uint16_t n = mavlink_msg_to_send_buffer(buf, &msg);
    return {{"hex", toHex(buf, n)}};
}

// Picks the operation by "op". A missing "op" makes at() throw, which main reports just as it does
// other exceptions, while an unknown one gets its own error reply.
Json handle(const Json& request) {
    const std::string op = request.at("op").get<std::string>();
    if (op == "table") {
        return table();
    }
    if (op == "parse") {
        return parse(request);
    }
    if (op == "pack") {
        return pack(request);
    }
    return {{"error", "unknown op"}};
}

}  // namespace

// Answers requests strictly in turn until stdin ends, so the caller can match replies to requests
// by order. Empty lines get no reply and must not be counted.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        Json reply;
        try {
            // Malformed JSON and bad field values throw from here; the catch turns them into an
            // error reply, so one bad request doesn't end the process.
            reply = handle(Json::parse(line));
        } catch (const std::exception& e) {
            reply = {{"error", e.what()}};
        }
        // The -1 keeps the reply on one line. Text fields may hold bytes that aren't valid UTF-8,
        // on which a strict dump would throw outside the try block, so they are replaced. The
        // flush matters because a caller on a pipe waits for this line before it goes on.
        std::cout << reply.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n'
                  << std::flush;
    }
    return 0;
}
