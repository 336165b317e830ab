/*
 * Works out the board's model class from two text files while the object is constructed, and keeps
 * only the resulting number. The revision text from the cpuinfo file is looked up in a fixed table
 * first. If that gives no match, m_pending is still true and the device-tree model name is parsed
 * instead. When neither source helps, m_model stays -1.
 */
#include "util_rpi.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace helpers {

namespace {

constexpr const char* kCpuInfoPath = "/proc/cpuinfo";
constexpr const char* kDeviceTreeModelPath = "/sys/firmware/devicetree/base/model";

// Pieces of at most 49 characters, as the board files are read.
constexpr int kReadBufferSize = 50;

struct RevisionRow {
    const char* revision;
    int model_class;
};

// Searched in this order; the first fourteen are decimal texts compared as text.
constexpr RevisionRow kRevisions[] = {
    {"2", 1},      {"3", 1},      {"4", 1},      {"5", 1},      {"6", 1},      {"7", 1},
    {"8", 1},      {"9", 1},      {"10", 1},     {"11", 1},     {"12", 1},     {"13", 1},
    {"14", 1},     {"15", 1},     {"a01040", 2}, {"a01041", 2}, {"a21041", 2}, {"a22042", 2},
    {"900092", 0}, {"900093", 0}, {"920093", 0}, {"9000c1", 0}, {"a02082", 3}, {"a020a0", 3},
    {"a22082", 3}, {"a32082", 3}, {"a020d3", 3}, {"9020e0", 3}, {"a02100", 3}, {"a03111", 4},
    {"b03111", 4}, {"b03112", 4}, {"b03114", 4}, {"c03111", 4}, {"c03112", 4}, {"c03114", 4},
    {"d03114", 4}, {"a03140", 4}, {"b03140", 4}, {"c03140", 4}, {"d03140", 4}, {"902120", 2},
};

// The revision text of a "Revision\t: a02082" line: the text after the first word, up to the
// line end. Empty when the line has nothing after its first word.
std::string revisionText(const std::string& line) {
    // A tab is not a separator here, so in "Revision\t: a02082" the first word is "Revision\t:"
    // with its colon. It ends at the blank, and the result starts right after it: "a02082".
    const std::size_t word = line.find_first_not_of(" \r");
    if (word == std::string::npos) {
        return "";
    }
    const std::size_t word_end = line.find_first_of(" \r", word);
    if (word_end == std::string::npos) {
        return "";
    }
    const std::size_t start = line.find_first_not_of("\r\n", word_end + 1);
    if (start == std::string::npos) {
        return "";
    }
    const std::size_t end = line.find_first_of("\r\n", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Numbers above 3 share class 4, 3 gives 2, 0 gives 1, while 1 and 2 stay as they are. A negative
// number gives -1, the same as not identified.
int mapModelNumber(long number) {
    if (number > 3) {
        return 4;
    }
    if (number == 3) {
        return 2;
    }
    if (number == 0) {
        return 1;
    }
    return number > 0 ? static_cast<int>(number) : -1;
}

}  // namespace

CUtil_Rpi& CUtil_Rpi::getInstance() {
    static CUtil_Rpi instance(kCpuInfoPath, kDeviceTreeModelPath);
    return instance;
}

CUtil_Rpi::CUtil_Rpi(const std::string& cpuinfo_path, const std::string& model_path)
    : m_cpuinfo_path(cpuinfo_path), m_model_path(model_path) {
    _check_rpi_version_by_rev();
    // Only a table match clears m_pending, so the fallback covers an unreadable file, a missing
    // revision line and an unlisted revision alike.
    if (m_pending) {
        _check_rpi_version();
    }
}

void CUtil_Rpi::_check_rpi_version_by_rev() {
    std::FILE* file = std::fopen(m_cpuinfo_path.c_str(), "r");
    if (file == nullptr) {
        std::printf("Can't open '%s'\n", m_cpuinfo_path.c_str());
        return;
    }
    char buffer[kReadBufferSize];
    std::string line;
    bool found = false;
    // A line longer than the buffer arrives in several pieces, each searched on its own. The
    // search is case-sensitive, so a "CPU revision" line is passed over.
    while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
        line = buffer;
        if (line.find("Revision") != std::string::npos) {
            found = true;
            break;
        }
    }
    std::fclose(file);
    if (!found) {
        return;
    }
    const std::string revision = revisionText(line);
    // The whole text must be equal: a listed code with extra digits in front doesn't match and is
    // left to the model name.
    for (const RevisionRow& row : kRevisions) {
        if (revision == row.revision) {
            std::printf("Revision %s (intern: %d)\n", row.revision, row.model_class);
            m_model = row.model_class;
            m_pending = false;
            return;
        }
    }
}

void CUtil_Rpi::_check_rpi_version() {
    std::FILE* file = std::fopen(m_model_path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    char buffer[kReadBufferSize];
    const bool read = std::fgets(buffer, sizeof(buffer), file) != nullptr;
    std::fclose(file);
    // An empty name leaves the class at -1, and nothing is printed.
    if (!read || buffer[0] == '\0') {
        return;
    }
    const std::string model = buffer;
    // These names are tested before the number is read because a word follows "Raspberry Pi" in
    // them; strtol would find no digits there.
    if (model.rfind("Raspberry Pi Compute Module ", 0) == 0) {
        m_model = 4;
    } else if (model.rfind("Raspberry Pi Zero 2", 0) == 0) {
        m_model = 2;
    } else {
        // The model number follows "Raspberry Pi" (character index 12 is the blank before it).
        constexpr std::size_t kNumberIndex = 12;
        // Keeps the pointer below inside the text when the name is too short to hold a number.
        if (model.size() <= kNumberIndex) {
            return;
        }
        const char* start = model.c_str() + kNumberIndex;
        while (std::isspace(static_cast<unsigned char>(*start))) {
            ++start;
        }
        if (*start == '\0') {
            return;
        }
        char* end = nullptr;
        const long number = std::strtol(start, &end, 10);
        // "Raspberry Pi 4 Model B" gives 4 and so class 4. In "Raspberry Pi Model B" no digit
        // follows, end equals start, and the class stays -1, though the line is still printed.
        if (end != start) {
            m_model = mapModelNumber(number);
        }
    }
    std::printf("%s. (intern: %d)\n", model.c_str(), m_model);
}

}  // namespace helpers
