/*
 * Checks how CMavlinkEndpoints::readSettings turns the "mavlink_endpoints" list of a configuration
 * into ENDPOINT_SETTINGS, without opening a socket. The accepting tests compare the fields read,
 * the rate taken from the autopilot's link, and the empty result when nothing is configured. The
 * refusals are a table run through one parameterized test, which compares the whole error text, so
 * a changed wording in the reader needs the same change here.
 */
#include "endpoints/mavlink_endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::fcb {
namespace {

TEST(EndpointSettings, ReadsEveryTypeAndSigning) {
    const Json configuration = Json::parse(R"({"mavlink_endpoints": [
        {"name": "wifi", "type": "udp-server", "ip": "192.168.4.1", "port": 14550,
         "require_signing": true},
        {"name": "bcast", "type": "udp-client", "ip": "192.168.4.255", "port": 14551},
        {"name": "tcp", "type": "tcp-server", "ip": "0.0.0.0", "port": 5760,
         "require_signing": false}]})");
    std::vector<ENDPOINT_SETTINGS> endpoints;
    std::string error;
    // The second argument says that a signing key is held; with false the first entry's
    // "require_signing" would be refused, as the last row of the refusal table shows.
    ASSERT_TRUE(CMavlinkEndpoints::readSettings(configuration, true, endpoints, error)) << error;
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0].name, "wifi");
    EXPECT_EQ(endpoints[0].type, ENDPOINT_TYPE::UDP_SERVER);
    EXPECT_EQ(endpoints[0].ip, "192.168.4.1");
    EXPECT_EQ(endpoints[0].port, 14550);
    EXPECT_TRUE(endpoints[0].require_signing);
    EXPECT_EQ(endpoints[1].type, ENDPOINT_TYPE::UDP_CLIENT);
    // The "bcast" entry leaves "require_signing" out, which reads as false.
    EXPECT_FALSE(endpoints[1].require_signing);
    EXPECT_EQ(endpoints[2].type, ENDPOINT_TYPE::TCP_SERVER);
    EXPECT_EQ(endpoints[2].port, 5760);
}

// What a TCP station's send buffer is sized by: a serial line's bytes a second, else a
// network link's assumed rate.
TEST(EndpointSettings, TheAutopilotLinksRateComesFromItsBaudRate) {
    // The link is the JSON text placed under "fcb_connection_uri"; the rate is what each endpoint
    // must then carry.
    struct ROW {
        const char* link;
        uint32_t bytes_per_second;
    };
    // A serial byte takes ten bits on the line with its start and stop bits, so 921600 baud gives
    // 92160 bytes a second and 57600 gives 5760.
    for (const ROW& row : {
             ROW{R"({"type": "serial", "port": "/dev/ttyAMA0", "baudrate": 921600})", 92160},
             ROW{R"({"type": "serial", "port": "/dev/ttyAMA0", "baudrate": 57600})", 5760},
             ROW{R"({"type": "udp", "ip": "127.0.0.1", "port": 14550})",
                 kNetworkLinkBytesPerSecond},
             ROW{R"({"type": "tcp", "ip": "127.0.0.1", "port": 5760})", kNetworkLinkBytesPerSecond},
         }) {
        Json configuration = Json::parse(
            R"({"mavlink_endpoints": [{"name": "tcp", "type": "tcp-server", "ip": "0.0.0.0",
                "port": 5760}]})");
        // The link stands beside the endpoint list, not in it: the reader copies its rate into the
        // endpoint's settings.
        configuration["fcb_connection_uri"] = Json::parse(row.link);
        std::vector<ENDPOINT_SETTINGS> endpoints;
        std::string error;
        ASSERT_TRUE(CMavlinkEndpoints::readSettings(configuration, false, endpoints, error))
            << error;
        ASSERT_EQ(endpoints.size(), 1u);
        EXPECT_EQ(endpoints[0].autopilot_bytes_per_second, row.bytes_per_second) << row.link;
    }
}

TEST(EndpointSettings, NoKeyAndAnEmptyListMeanNoEndpoints) {
    for (const char* text : {R"({})", R"({"mavlink_endpoints": []})"}) {
        // The vector starts with one entry, so an empty result proves that the reader clears what
        // the caller passed in and does not merely add nothing.
        std::vector<ENDPOINT_SETTINGS> endpoints{ENDPOINT_SETTINGS{}};
        std::string error;
        EXPECT_TRUE(CMavlinkEndpoints::readSettings(Json::parse(text), false, endpoints, error))
            << text;
        EXPECT_TRUE(endpoints.empty()) << text;
    }
}

// One refused configuration: the JSON value of "mavlink_endpoints", whether a signing key is held,
// and the exact error expected.
struct BAD_CASE {
    std::string endpoints;
    bool key_held;
    std::string error;
};

class EndpointSettingsRefused : public ::testing::TestWithParam<BAD_CASE> {};

TEST_P(EndpointSettingsRefused, NamesTheEntryAndTheProblem) {
    const BAD_CASE& row = GetParam();
    // The value is pasted in as text, so a row can hold something that is no list at all, as the
    // first row does.
    const Json configuration =
        Json::parse(std::string(R"({"mavlink_endpoints": )") + row.endpoints + "}");
    std::vector<ENDPOINT_SETTINGS> endpoints;
    std::string error;
    EXPECT_FALSE(CMavlinkEndpoints::readSettings(configuration, row.key_held, endpoints, error));
    EXPECT_EQ(error, row.error);
}

// A valid entry for the rows that need one before the faulty one. Used twice in one list it makes
// the duplicate name.
const std::string kGood = R"({"name": "a", "type": "udp-server", "ip": "10.0.0.1", "port": 1})";

// Entries are counted from 1, and the name follows in brackets once it has been read: "entry 2
// ("b")", but plain "entry 1" when the name is missing or empty. Ports 0 and 65536 lie just
// outside the range; a port as text or with a fraction gets the same message. Type names are
// case-sensitive. Every row holds the key except the last, where its absence is the problem.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointSettingsRefused,
    ::testing::Values(
        BAD_CASE{R"({"name": "a"})", true,
                 R"(must be a list of endpoints, each {"name", "type", "ip", "port"})"},
        BAD_CASE{R"([7])", true, R"(entry 1 must be an object {"name", "type", "ip", "port"})"},
        BAD_CASE{R"([{"type": "udp-server", "ip": "10.0.0.1", "port": 1}])", true,
                 R"(entry 1 needs "name", a text that names it in the log)"},
        BAD_CASE{R"([{"name": "", "type": "udp-server", "ip": "10.0.0.1", "port": 1}])", true,
                 R"(entry 1 needs "name", a text that names it in the log)"},
        BAD_CASE{"[" + kGood + "," + kGood + "]", true,
                 R"(entry 2 ("a"): the name is given to another entry too)"},
        BAD_CASE{R"([{"name": "a", "type": "udp", "ip": "10.0.0.1", "port": 1}])", true,
                 R"(entry 1 ("a"): "type" must be "udp-server", "udp-client" or "tcp-server")"},
        BAD_CASE{R"([{"name": "a", "type": "UDP-SERVER", "ip": "10.0.0.1", "port": 1}])", true,
                 R"(entry 1 ("a"): "type" must be "udp-server", "udp-client" or "tcp-server")"},
        BAD_CASE{R"([{"name": "a", "type": "tcp-server", "ip": "wifi0", "port": 1}])", true,
                 R"(entry 1 ("a"): "ip" must be an IPv4 address such as "192.168.1.10")"},
        BAD_CASE{R"([{"name": "a", "type": "tcp-server", "port": 1}])", true,
                 R"(entry 1 ("a"): "ip" must be an IPv4 address such as "192.168.1.10")"},
        BAD_CASE{R"([{"name": "a", "type": "tcp-server", "ip": "10.0.0.1", "port": 0}])", true,
                 R"(entry 1 ("a"): "port" must be a number from 1 to 65535)"},
        BAD_CASE{R"([{"name": "a", "type": "tcp-server", "ip": "10.0.0.1", "port": 65536}])", true,
                 R"(entry 1 ("a"): "port" must be a number from 1 to 65535)"},
        BAD_CASE{R"([{"name": "a", "type": "tcp-server", "ip": "10.0.0.1", "port": "5760"}])", true,
                 R"(entry 1 ("a"): "port" must be a number from 1 to 65535)"},
        BAD_CASE{R"([{"name": "a", "type": "tcp-server", "ip": "10.0.0.1", "port": 14.5}])", true,
                 R"(entry 1 ("a"): "port" must be a number from 1 to 65535)"},
        BAD_CASE{"[" + kGood + R"(, {"name": "b", "type": "udp-client", "ip": "10.0.0.255",
                                     "port": 2, "require_signing": "yes"}])",
                 true, R"(entry 2 ("b"): "require_signing" must be true or false)"},
        BAD_CASE{R"([{"name": "a", "type": "udp-server", "ip": "10.0.0.1", "port": 1,
                      "require_signed": true}])",
                 true, R"(entry 1 ("a"): has the unknown key "require_signed")"},
        BAD_CASE{
            R"([{"name": "a", "type": "udp-server", "ip": "10.0.0.1", "port": 1,
                      "require_signing": true}])",
            false,
            R"(entry 1 ("a"): "require_signing" needs "mavlink_signing", whose key checks the frames)"}));

}  // namespace
}  // namespace kovra::fcb
