/*
 * Checks how a board is reduced to a small model number from two text files, a cpuinfo file and a
 * device-tree model file. The revision in cpuinfo decides when it is known; otherwise the number
 * is taken from the model text, and -1 means neither gave a result. Each test prepares the files,
 * passes their paths through one helper that captures the console, and compares both the number
 * and the exact printed line. The printed line also shows which of the two sources was used.
 */
#include "util_rpi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_folder.h"

namespace {

using helpers::CUtil_Rpi;

// Callers append a slash and a file name, so the folder needs no trailing slash.
const std::string kData = ZK_TEST_DATA_DIR;

struct Identified {
    int model;
    std::string printed;
};

// The constructor does the reading and printing, so the capture has to begin before the object
// exists.
Identified identify(const std::string& cpuinfo, const std::string& model) {
    testing::internal::CaptureStdout();
    CUtil_Rpi board(cpuinfo, model);
    std::fflush(stdout);
    // Braced initialisers are evaluated from left to right, so the model is fetched while stdout
    // is still captured.
    return {board.get_rpi_model(), testing::internal::GetCapturedStdout()};
}

// Puts the given line among ordinary cpuinfo lines, each short enough to be read in one piece of
// 49 characters. The "Model" line near the end must not influence the result.
std::string cpuinfoWithRevision(const std::string& revision_line) {
    return "processor\t: 0\nBogoMIPS\t: 108.00\n"
           "Features\t: fp asimd evtstrm crc32 cpuid\n\n"
           "Hardware\t: BCM2835\n" +
           revision_line + "\nSerial\t\t: 10000000abcdef01\nModel\t\t: whatever\n";
}

struct RevisionCase {
    const char* revision_line;
    int model;
};

TEST(CUtilRpiTest, RevisionTableWinsOverDeviceTree) {
    // Revisions are matched as text, from one digit up to six characters. Model 0 is a real result
    // here, distinct from -1, and a carriage return at the end of the value must not prevent a
    // match.
    const RevisionCase cases[] = {
        {"Revision\t: 2", 1},      {"Revision\t: 15", 1},     {"Revision\t: a01041", 2},
        {"Revision\t: a22042", 2}, {"Revision\t: 900093", 0}, {"Revision\t: 9000c1", 0},
        {"Revision\t: a02082", 3}, {"Revision\t: a02100", 3}, {"Revision\t: c03114", 4},
        {"Revision\t: d03140", 4}, {"Revision\t: 902120", 2}, {"Revision\t: a02082\r", 3},
    };
    TestFolder files;
    // A device tree that would say otherwise is never read once the revision matched.
    const std::string model = files.write("model", std::string("Raspberry Pi 1 Model B\0", 23));
    for (const RevisionCase& c : cases) {
        // The same file is overwritten in each round, while the model file stays as it is.
        const std::string cpuinfo = files.write("cpuinfo", cpuinfoWithRevision(c.revision_line));
        const Identified result = identify(cpuinfo, model);
        EXPECT_EQ(result.model, c.model) << c.revision_line;
        // "Revision", the tab, the colon and the space take 11 characters, so the value starts at
        // index 11. A carriage return is cut off for the comparison; without one, find() gives
        // npos and the whole value stays.
        const std::string revision = std::string(c.revision_line).substr(11);
        EXPECT_EQ(result.printed, "Revision " + revision.substr(0, revision.find('\r')) +
                                      " (intern: " + std::to_string(c.model) + ")\n");
    }
}

TEST(CUtilRpiTest, RealPi4CpuinfoFixture) {
    // The model path does not exist, so the 4 can only come from the revision in the recorded
    // file.
    const Identified result = identify(kData + "/cpuinfo_pi4", kData + "/missing");
    EXPECT_EQ(result.model, 4);
    EXPECT_EQ(result.printed, "Revision c03114 (intern: 4)\n");
}

struct ModelCase {
    const char* name;
    std::string cpuinfo;  // empty: no cpuinfo file
    std::string model;    // empty: no model file
    int expected;
    std::string printed;
};

TEST(CUtilRpiTest, DeviceTreeModelWhenRevisionUnknown) {
    // A well-formed revision that is not in the table, so the lookup has to go on to the model
    // text.
    const std::string unknown_revision = cpuinfoWithRevision("Revision\t: 000e");
    const std::string no_revision = "processor\t: 0\nvendor_id\t: GenuineIntel\n";
    // The number in the text is mapped, not copied: 0 and 1 give 1, 2 and 3 give 2, 4 and 5 give
    // 4. It may follow other words, as in "Compute Module 4", but the 1.1 in "Zero W Rev 1.1" does
    // not count. The explicit length 31 keeps the NUL after the 30 characters of the first text,
    // as device-tree strings end with one.
    const ModelCase cases[] = {
        {"pi4", unknown_revision, std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31), 4,
         "Raspberry Pi 4 Model B Rev 1.4. (intern: 4)\n"},
        {"pi3_plus", unknown_revision, "Raspberry Pi 3 Model B Plus Rev 1.3", 2,
         "Raspberry Pi 3 Model B Plus Rev 1.3. (intern: 2)\n"},
        {"pi5", no_revision, "Raspberry Pi 5 Model B Rev 1.0", 4,
         "Raspberry Pi 5 Model B Rev 1.0. (intern: 4)\n"},
        {"pi2", no_revision, "Raspberry Pi 2 Model B Rev 1.1", 2,
         "Raspberry Pi 2 Model B Rev 1.1. (intern: 2)\n"},
        {"pi1", no_revision, "Raspberry Pi 1 Model B", 1, "Raspberry Pi 1 Model B. (intern: 1)\n"},
        {"pi0", no_revision, "Raspberry Pi 0", 1, "Raspberry Pi 0. (intern: 1)\n"},
        {"compute_module", no_revision, "Raspberry Pi Compute Module 4 Rev 1.0", 4,
         "Raspberry Pi Compute Module 4 Rev 1.0. (intern: 4)\n"},
        {"zero2", no_revision, "Raspberry Pi Zero 2 W Rev 1.0", 2,
         "Raspberry Pi Zero 2 W Rev 1.0. (intern: 2)\n"},
        // No number after "Raspberry Pi": not identified, but the line is printed.
        {"zero_w", no_revision, "Raspberry Pi Zero W Rev 1.1", -1,
         "Raspberry Pi Zero W Rev 1.1. (intern: -1)\n"},
        // The model line keeps its line end in the printed text.
        {"with_line_end", no_revision, "Raspberry Pi 3 Model B\nsecond", 2,
         "Raspberry Pi 3 Model B\n. (intern: 2)\n"},
        {"negative_number", no_revision, "Raspberry Pi -2", -1, "Raspberry Pi -2. (intern: -1)\n"},
        // Texts that end at or before the number print nothing.
        {"shorter_than_13", no_revision, "Raspberry Pi", -1, ""},
        {"blanks_only_after", no_revision, "Raspberry Pi   ", -1, ""},
        {"short_other_board", no_revision, "Rock 5B", -1, ""},
        {"empty_model", no_revision, std::string("\0", 1), -1, ""},
        {"no_model_file", no_revision, "", -1, ""},
        // A revision line whose value does not match reads the device tree.
        {"revision_without_value", cpuinfoWithRevision("Revision"), "Raspberry Pi 4 Model B", 4,
         "Raspberry Pi 4 Model B. (intern: 4)\n"},
    };
    for (const ModelCase& c : cases) {
        // A new folder for each case, so a model file from the previous round cannot be found by a
        // case that expects none.
        TestFolder files;
        const std::string cpuinfo = files.write("cpuinfo", c.cpuinfo);
        const std::string model =
            c.model.empty() ? files.path("missing") : files.write("model", c.model);
        const Identified result = identify(cpuinfo, model);
        EXPECT_EQ(result.model, c.expected) << c.name;
        EXPECT_EQ(result.printed, c.printed) << c.name;
    }
}

TEST(CUtilRpiTest, MissingCpuinfoIsReportedThenDeviceTreeRead) {
    TestFolder files;
    const std::string model = files.write("model", "Raspberry Pi 4 Model B Rev 1.2");
    const Identified result = identify(files.path("missing"), model);
    EXPECT_EQ(result.model, 4);
    // An unreadable cpuinfo is reported but does not stop the lookup. The message comes first,
    // then the line for the model text.
    EXPECT_EQ(result.printed, "Can't open '" + files.path("missing") +
                                  "'\nRaspberry Pi 4 Model B Rev 1.2. (intern: 4)\n");
}

TEST(CUtilRpiTest, PcWithoutBoardFilesIsNotIdentified) {
    const Identified result = identify(kData + "/cpuinfo_x86", kData + "/missing");
    EXPECT_EQ(result.model, -1);
    // Unlike a missing cpuinfo, a missing model file is not reported, so a PC prints nothing at
    // all.
    EXPECT_EQ(result.printed, "");
}

TEST(CUtilRpiTest, RevisionIsReadInPiecesOf49Characters) {
    TestFolder files;
    // "Revision" split across two 49-character pieces is not seen; the next line is.
    const std::string split(44, 'x');
    // The 44 filler characters leave room for 5 more in the first piece, so it ends in "Revis" and
    // the next begins with "ion".
    const std::string cpuinfo =
        files.write("cpuinfo", split + "Revision\t: a02082\nRevision\t: 900092\n");
    // a02082 would give 3 and no match at all would give -1, so 0 shows that the second line was
    // the one used.
    EXPECT_EQ(identify(cpuinfo, files.path("missing")).model, 0);
}

}  // namespace
