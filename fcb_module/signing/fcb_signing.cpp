/*
 * Reads the MAVLink signing settings and key, creates the signing object and keeps a timestamp in
 * the local file ahead of those in use. readSettings() and readKeyFile() come first and report a
 * problem through their result and an error text. start() then makes the object whose next
 * timestamp keepTimestampAhead() and stop() read; these three share their state under m_lock. The
 * stored value counts at the next start, which begins at it or at the clock, whichever is higher,
 * so signing does not go back to timestamps already used.
 */
#include "signing/fcb_signing.h"

#include "colors.h"
#include "helpers.h"
#include "logging.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace kovra::fcb {

namespace {

constexpr const char* kSigningKey = "mavlink_signing";
// Timestamps the stored one stays ahead by: a crash reuses none, and a restart starts at most
// this far ahead of the clock (30 s in 10 us units; peers accept a new stream up to a minute
// behind theirs).
constexpr uint64_t kReserve = 3000000;
// Two hexadecimal digits for each of the 32 key bytes.
constexpr std::size_t kKeyHexLength = 64;

// A file the service cannot open is most often one made for another user (root's, by sudo).
std::string cannotRead(const std::string& name, int error) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    const uid_t uid = ::geteuid();
    // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are
    // tested; the message then shows the numeric id.
    const std::string user =
        ::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr
            ? found->pw_name
            : std::to_string(uid);
    return name + " cannot be read: " + std::strerror(error) + " (the program runs as user " +
           user + ")";
}

bool parseKey(const std::string& text, mavlinksdk::SIGNING_KEY& key) {
    // std::min keeps substr() from throwing on a text shorter than 64 characters; rest is then
    // empty and the size test below rejects the text.
    const std::string rest = text.substr(std::min(text.size(), kKeyHexLength));
    if (text.size() < kKeyHexLength || (rest != "" && rest != "\n" && rest != "\r\n")) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167. Bytes are written as
        // they are read, so after a false result the key may be partly filled and must not be
        // used.
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

uint64_t storedTimestamp(const CLocalConfigFile& local) {
    const std::string text = local.getStringField(CFCBSigning::kTimestampField);
    // Digits alone, at most 15 of them, stay below 10^15 and fit uint64_t, so std::stoull cannot
    // throw on a damaged field. The 0 returned for other text loses to the clock in start().
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 15) {
        return 0;
    }
    return std::stoull(text);
}

}  // namespace

CFCBSigning& CFCBSigning::getInstance() {
    // Never freed: the scheduler may still call it while the process exits.
    static CFCBSigning* const instance = new CFCBSigning();
    return *instance;
}

// A missing section is a success with configured false; a false result means the section is there
// but wrong. The optional fields leave the caller's values in settings untouched when absent.
bool CFCBSigning::readSettings(const Json& configuration, SIGNING_SETTINGS& settings,
                               bool& configured, std::string& error) {
    configured = configuration.is_object() && configuration.contains(kSigningKey);
    if (!configured) {
        return true;
    }
    const Json& section = configuration[kSigningKey];
    if (!section.is_object()) {
        error = "must be an object with \"key_file\", \"link_id\" and \"require_signed\"";
        return false;
    }
    if (!validateField(section, "key_file", Json::value_t::string) ||
        section["key_file"].get<std::string>().empty()) {
        error = "needs \"key_file\", the path of the key file";
        return false;
    }
    settings.key_file = section["key_file"].get<std::string>();
    if (section.contains("link_id")) {
        // The range is checked on the 64-bit value, because the cast to uint8_t would turn 256
        // into 0. A negative number fails the unsigned test.
        if (!section["link_id"].is_number_unsigned() || section["link_id"].get<uint64_t>() > 255) {
            error = "\"link_id\" must be a number from 0 to 255";
            return false;
        }
        settings.link_id = static_cast<uint8_t>(section["link_id"].get<uint64_t>());
    }
    if (section.contains("require_signed")) {
        if (!section["require_signed"].is_boolean()) {
            error = "\"require_signed\" must be true or false";
            return false;
        }
        settings.require_signed = section["require_signed"].get<bool>();
    }
    return true;
}

bool CFCBSigning::readKeyFile(const std::string& path, mavlinksdk::SIGNING_KEY& key,
                              std::string& error) {
    const std::string name = "key file " + path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        error = errno == ENOENT ? name + " is missing" : cannotRead(name, errno);
        return false;
    }
    // Checked before opening, since opening a named pipe would block until something writes to it.
    if (!S_ISREG(status.st_mode)) {
        error = name + " is not a regular file";
        return false;
    }
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        error = name + " is readable by group or others (chmod 600 it)";
        return false;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        error = cannotRead(name, errno);
        return false;
    }
    // A little more than a key and a line end is enough to tell a malformed file.
    std::string text(kKeyHexLength + 3, '\0');
    // Asks for 67 bytes: a key with "\r\n" takes 66, so one more reveals trailing data. A normal
    // file ends earlier and sets the stream's fail state, which is why gcount() decides the length
    // and not the stream's state.
    file.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (!parseKey(text, key)) {
        error = name + " must hold the key as 64 hexadecimal characters";
        return false;
    }
    return true;
}

std::shared_ptr<mavlinksdk::CMavlinkSigning> CFCBSigning::start(const SIGNING_SETTINGS& settings,
                                                                const mavlinksdk::SIGNING_KEY& key,
                                                                CLocalConfigFile* local) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_local = local;
    const uint64_t first =
        std::max(mavlinksdk::CMavlinkSigning::clockTimestamp(), storedTimestamp(*local));
    // Written before the signing object exists, so the reserve is recorded before a frame can be
    // signed with it. With the clock at 50000000 and 51000000 stored, first is 51000000 and
    // 54000000 is stored; a restart after a crash begins at 54000000 or later.
    store(first + kReserve);
    m_signing = std::make_shared<mavlinksdk::CMavlinkSigning>(key, settings.link_id,
                                                              settings.require_signed, first);
    std::cout << COLOR_BOLD_BLUE << "MAVLink signing: " << COLOR_RESET << COLOR_GREEN << "ENABLED"
              << COLOR_RESET << COLOR_YELLOW << " link id " << static_cast<int>(settings.link_id)
              << (settings.require_signed ? ", unsigned frames from the autopilot refused"
                                          : ", unsigned frames from the autopilot accepted")
              << COLOR_RESET << std::endl;
    LOG_INFO << "MAVLink signing enabled, link id " << static_cast<int>(settings.link_id)
             << (settings.require_signed ? ", signed frames required" : "");
    return m_signing;
}

// Must be called repeatedly while signing runs; before start() and after stop() it does nothing.
void CFCBSigning::keepTimestampAhead() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_signing) {
        return;
    }
    const uint64_t next = m_signing->nextTimestamp();
    // Renews once half the reserve or less is left, which spares a file write on each call. With
    // 13000000 stored, nothing happens until next reaches 11500000; then 14500000 is stored, and
    // the other half covers the time in which writes fail.
    if (next + kReserve / 2 >= m_stored) {
        storeLater(next + kReserve);
    }
}

void CFCBSigning::stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_signing) {
        return;
    }
    // Stores the next timestamp without the reserve, so an orderly restart does not begin ahead of
    // the last one used. Signing must have ended by now, as later timestamps would not be covered;
    // the module's shutdown stops the autopilot link first.
    storeLater(m_signing->nextTimestamp());
    m_signing.reset();
}

// Like storeLater(), expects the caller to hold m_lock, which is not recursive, and m_local to be
// set.
void CFCBSigning::store(uint64_t timestamp) {
    m_stored = timestamp;
    m_local->addStringField(kTimestampField, std::to_string(timestamp));
    m_local->apply();
}

// A full or read-only disk must not end the module in flight: the stored value stays behind,
// so the next call (a second later) writes again.
void CFCBSigning::storeLater(uint64_t timestamp) {
    m_local->addStringField(kTimestampField, std::to_string(timestamp));
    std::string error;
    if (m_local->tryApply(error)) {
        m_stored = timestamp;
        m_write_warnings.reset();
        // The flag lets the recovery be told once per outage, not after each successful write.
        if (m_write_failing) {
            m_write_failing = false;
            std::cout << COLOR_GREEN << "MAVLink signing: the local file is written again"
                      << COLOR_RESET << std::endl;
            LOG_INFO << "MAVLink signing: the local file is written again";
        }
        return;
    }
    // Set before the throttle can return, so the recovery is told even when this failure gets no
    // line.
    m_write_failing = true;
    if (!m_write_warnings.allow()) {
        return;
    }
    std::cout << COLOR_YELLOW << "MAVLink signing: the local file cannot be written (" << error
              << "); writing the signing timestamp is tried again every second" << COLOR_RESET
              << std::endl;
    LOG_WARNING << "MAVLink signing: the local file cannot be written (" << error
                << "); writing the signing timestamp is tried again every second";
}

}  // namespace kovra::fcb
