// The command parser's log messages: the listing, downloads with their confirmations and the
// fetch of the autopilot's logs. Apart because they only check and queue: the logs' own thread
// does the work, so that no command waits behind a disk.
#include "fcb_velaron_message_parser.h"
#include "fcb_velaron_message_parser_shared.h"

#include "flight_log/log_transfers.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace kovra::fcb {

using namespace parser_detail;

namespace {

// Logs a fetch may name at once; an autopilot keeps a few hundred.
constexpr std::size_t kMaxFetchIds = 1000;

bool readTransferNumber(const Json& body, uint32_t& number) {
    uint64_t value = 0;
    if (!readUnsigned(body, "d", std::numeric_limits<uint32_t>::max(), value)) {
        return false;
    }
    number = static_cast<uint32_t>(value);
    return true;
}

// True when the key is absent; false when present with another type than `value`'s.
bool readOptionalFlag(const Json& body, const char* key, bool& value) {
    if (!body.is_object() || !body.contains(key)) {
        return true;
    }
    if (!isBoolean(body, key)) {
        return false;
    }
    value = body[key].get<bool>();
    return true;
}

}  // namespace

void CFCBVelaronMessageParser::doLogListing(const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_MISSION, LABEL_LOG_LIST)) {
        return;
    }
    CLogTransfers::getInstance().requestListing(sender.party_id);
}

void CFCBVelaronMessageParser::doLogDownload(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_MISSION, LABEL_LOG_DOWNLOAD)) {
        return;
    }
    uint32_t number = 0;
    uint64_t offset = 0;
    if (!isString(body, "n") || !readTransferNumber(body, number) ||
        (body.contains("o") && !isUnsigned(body, "o"))) {
        return;
    }
    if (body.contains("o")) {
        offset = body["o"].get<uint64_t>();
    }
    CLogTransfers::getInstance().requestDownload(sender.party_id, body["n"].get<std::string>(),
                                                 number, offset);
}

void CFCBVelaronMessageParser::doLogConfirm(const Json& body, const VELARON_SENDER& sender) {
    // Without a line for a sender without the permission: confirmations come many a second,
    // and such a sender has no transfer to confirm.
    if (m_fcb_main.isGCSBlocked() ||
        !(sender.is_system || (sender.permission & PERMISSION_MISSION) == PERMISSION_MISSION)) {
        return;
    }
    uint32_t number = 0;
    bool end = false;
    if (!readTransferNumber(body, number) || !isUnsigned(body, "o") ||
        !readOptionalFlag(body, "x", end)) {
        return;
    }
    CLogTransfers::getInstance().confirm(sender.party_id, number, body["o"].get<uint64_t>(), end);
}

void CFCBVelaronMessageParser::doLogFetch(const Json& body, const VELARON_SENDER& sender) {
    if (m_fcb_main.isGCSBlocked() || !isPermitted(sender, PERMISSION_MISSION, LABEL_LOG_FETCH)) {
        return;
    }
    bool list = false;
    bool stop = false;
    if (!readOptionalFlag(body, "l", list) || !readOptionalFlag(body, "x", stop)) {
        return;
    }
    CLogTransfers& transfers = CLogTransfers::getInstance();
    if (stop) {
        transfers.requestFetchStop(sender.party_id);
        return;
    }
    if (list) {
        transfers.requestAutopilotList(sender.party_id);
        return;
    }
    if (!validateField(body, "i", value_t::array) || body["i"].empty() ||
        body["i"].size() > kMaxFetchIds) {
        return;
    }
    std::vector<uint16_t> ids;
    for (const Json& id : body["i"]) {
        if (!id.is_number_unsigned() || id.get<uint64_t>() > std::numeric_limits<uint16_t>::max()) {
            return;
        }
        ids.push_back(static_cast<uint16_t>(id.get<uint64_t>()));
    }
    transfers.requestFetch(sender.party_id, ids);
}

}  // namespace kovra::fcb
