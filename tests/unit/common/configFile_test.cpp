/*
 * Checks that CConfigFile reads a JSON file with comments, reloads it, and ends the process with
 * status 1 when the file is missing or unusable. Files are written to a TestFolder, loaded through
 * one of the two init methods and read back with GetConfigJSON. Since failures exit instead of
 * returning, they run as death tests in a child process, where the printed text is matched as
 * well.
 */
#include "configFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "test_folder.h"

namespace {

using kovra::CConfigFile;

// Puts comments where stripping could go wrong: after a value on the same line, across lines in
// front of a key, and at the very end without a line feed.
const char* const kCommented =
    "// zk_comm module configuration\n"
    "{\n"
    "    /* where modules reach us */\n"
    "    \"s2s_udp_listening_ip\": \"127.0.0.1\", // loopback only\n"
    "    \"s2s_udp_listening_port\": 60000,\n"
    "    /* a block\n"
    "       over lines */ \"logger_enabled\": false\n"
    "}\n"
    "// last line without a line end";

class ConfigFileTest : public ::testing::Test {
protected:
    // In this style the child starts the test program again and runs the test from its beginning
    // up to the death statement, instead of going on from a fork. The setup lines before
    // EXPECT_EXIT therefore run in the child too.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    TestFolder m_folder;
    CConfigFile m_config;
};

TEST_F(ConfigFileTest, CommentedFileParsesInBothForms) {
    const std::string path = m_folder.write("zk_comm.config.module.json", kCommented);
    const Json expected = {{"s2s_udp_listening_ip", "127.0.0.1"},
                           {"s2s_udp_listening_port", 60000},
                           {"logger_enabled", false}};

    testing::internal::CaptureStdout();
    m_config.InitConfigFile(path);
    const std::string comm_lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_config.GetConfigJSON(), expected);
    EXPECT_NE(comm_lines.find("Read config file: "), std::string::npos);
    EXPECT_NE(comm_lines.find(path), std::string::npos);
    EXPECT_NE(comm_lines.find(" succeeded "), std::string::npos);

    // initConfigFile differs from InitConfigFile by the case of one letter. Both load the same
    // document, but this one prints the path without " succeeded ".
    CConfigFile mavlink;
    testing::internal::CaptureStdout();
    mavlink.initConfigFile(path);
    const std::string mavlink_lines = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mavlink.GetConfigJSON(), expected);
    EXPECT_EQ(mavlink_lines.find(" succeeded "), std::string::npos);
    EXPECT_NE(mavlink_lines.find(path), std::string::npos);
}

TEST_F(ConfigFileTest, ReloadReplacesTheDocument) {
    const std::string path = m_folder.write("zk_mavlink.config.module.json",
                                            "{\"rc_max\": 2000, \"old\": 1} // limits\n");
    m_config.initConfigFile(path);
    EXPECT_EQ(m_config.GetConfigJSON()["rc_max"], 2000);

    m_folder.write("zk_mavlink.config.module.json", "{\"rc_max\": 1900}");
    m_config.reloadFile();
    // The text buffer starts over, so the new document holds only the new text.
    EXPECT_EQ(m_config.GetConfigJSON(), Json({{"rc_max", 1900}}));
}

TEST_F(ConfigFileTest, MissingFileExitsWithStatusOne) {
    const std::string path = m_folder.path("absent.json");
    // A death test matches its pattern against stderr. The dup2 call sends stdout there too, so
    // text printed to stdout can be matched.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            m_config.InitConfigFile(path);
        },
        testing::ExitedWithCode(1), "Read config file: .*absent.json.* FAILED ");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            m_config.initConfigFile(path);
        },
        testing::ExitedWithCode(1), "FATAL ERROR:.* FAILED to read config file ");
}

TEST_F(ConfigFileTest, ReloadAfterDeleteExitsWithStatusOne) {
    const std::string path = m_folder.write("zk_mavlink.config.module.json", "{}");
    m_config.initConfigFile(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            m_config.reloadFile();
        },
        testing::ExitedWithCode(1), "FAILED to read config file");
}

TEST_F(ConfigFileTest, UnparsableFileNamesFileAndParserMessage) {
    struct BadCase {
        const char* text;
        // Pattern expected after the file name. An empty one marks text that must load, which the
        // loop checks in this process instead of in a death test.
        const char* message;
    };
    const BadCase cases[] = {
        {"{\"a\": 1,}", "is not valid JSON: .*parse error"},
        {"{\"url\": \"tcp://host\"}", "is not valid JSON: .*parse error"},
        {"{\"a\": 1} /* unclosed", ""},  // the rest is swallowed: still valid
        {"", "is not valid JSON"},
        {"// only a comment", "is not valid JSON"},
        {"[1, 2]", "does not hold a JSON object"},
        {"null", "does not hold a JSON object"},
    };
    for (const BadCase& c : cases) {
        const std::string path = m_folder.write("bad.json", c.text);
        if (*c.message == '\0') {
            CConfigFile config;
            testing::internal::CaptureStdout();
            config.InitConfigFile(path);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(config.GetConfigJSON(), Json({{"a", 1}}));
            continue;
        }
        EXPECT_EXIT(
            {
                CConfigFile config;
                config.InitConfigFile(path);
            },
            testing::ExitedWithCode(1), std::string("config file .*bad.json ") + c.message)
            << c.text;
    }
}

TEST_F(ConfigFileTest, ReloadOfABrokenEditExitsWithStatusOne) {
    const std::string path = m_folder.write("zk_mavlink.config.module.json", "{\"a\": 1}");
    m_config.initConfigFile(path);
    m_folder.write("zk_mavlink.config.module.json", "{\"a\": ");
    // No dup2 is needed here, because this message already goes to stderr.
    EXPECT_EXIT(m_config.reloadFile(), testing::ExitedWithCode(1), "is not valid JSON");
}

}  // namespace
