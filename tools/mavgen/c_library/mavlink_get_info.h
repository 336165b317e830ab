#pragma once

// Field descriptions of the dialect's messages, looked up by id or by name. Like the standard
// library, only for code that defines MAVLINK_USE_MESSAGE_INFO: the tables are large.

#ifdef MAVLINK_USE_MESSAGE_INFO
#define MAVLINK_HAVE_GET_MESSAGE_INFO

#ifndef MAVLINK_MESSAGE_INFO
#error "include the dialect's mavlink.h, which defines MAVLINK_MESSAGE_INFO"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// NULL for an id the dialect does not define.
MAVLINK_HELPER const mavlink_message_info_t* mavlink_get_message_info_by_id(uint32_t msgid)
{
    static const mavlink_message_info_t mavlink_message_info[] = MAVLINK_MESSAGE_INFO;
    uint32_t low = 0;
    uint32_t high = (uint32_t)(sizeof(mavlink_message_info) / sizeof(mavlink_message_info[0]));
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (mavlink_message_info[mid].msgid < msgid) {
            low = mid + 1;
        } else if (mavlink_message_info[mid].msgid > msgid) {
            high = mid;
        } else {
            return &mavlink_message_info[mid];
        }
    }
    return NULL;
}

MAVLINK_HELPER const mavlink_message_info_t* mavlink_get_message_info(const mavlink_message_t* msg)
{
    return mavlink_get_message_info_by_id(msg->msgid);
}

// NULL for a name the dialect does not define.
MAVLINK_HELPER const mavlink_message_info_t* mavlink_get_message_info_by_name(const char* name)
{
    static const struct {
        const char* name;
        uint32_t msgid;
    } mavlink_message_names[] = MAVLINK_MESSAGE_NAMES;
    uint32_t low = 0;
    uint32_t high = (uint32_t)(sizeof(mavlink_message_names) / sizeof(mavlink_message_names[0]));
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        int cmp = strcmp(mavlink_message_names[mid].name, name);
        if (cmp < 0) {
            low = mid + 1;
        } else if (cmp > 0) {
            high = mid;
        } else {
            return mavlink_get_message_info_by_id(mavlink_message_names[mid].msgid);
        }
    }
    return NULL;
}

#ifdef __cplusplus
}
#endif

#endif  // MAVLINK_USE_MESSAGE_INFO
