// The address queries and the entity-MIB refresh of the sim build's
// library against a running qexo_sim.
#include "harness.h"
#include "host/host_sim.h"
#include "link/entmib.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

using zul::testing::packet_log;
using zul::testing::SimProcess;
using zul::testing::TempRoot;

// Checks the library's address queries and its entity-MIB refresh against a live qexo_sim, both by
// what they return and by what goes over the channel. The fixture points the library at a
// temporary root, and each test then starts a simulator there whose options decide its answers.
// After a call the tests compare the returned text and flags, the simulator's packet log in hex,
// or the registration file. The refresh keeps a stamp between calls, so it has to be cleared
// before a test or case that expects a new refresh.
constexpr const char *kFile = "/etc/config/ent_mib/zul.xml";

// The refresh's file is compared with this text byte for byte, so element order and line ends
// count too.
std::string registration(const std::string &address) {
    return "<vmw_ent_mib version=\"1.0\">\n<logical>\n"
           "<Descr>BMC SNMP Management Agent</Descr>\n<Type>1.3.6.1.2.1</Type>\n"
           "<Community>wicker</Community>\n<TAddress>" +
           address +
           "</TAddress>\n<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n"
           "<ContextEngineID>None</ContextEngineID>\n<ContextName>None</ContextName>\n"
           "</logical>\n</vmw_ent_mib>\n";
}

// Log lines start with '>' for a request and '<' for its reply, so replies are not counted.
std::size_t requests_in(const std::vector<std::string> &log) {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [](const std::string &l) { return l[0] == '>'; }));
}

class NetidSimTest : public ::testing::Test {
  protected:
    // As a fixture member it outlives the SimProcess that each test body declares on it.
    TempRoot root;
    void SetUp() override {
        zul::host::sim::set_root(root.path());
        // Without this, a refresh made by an earlier test in the same process could still count as
        // recent, and update_ent_mib_xml would do nothing.
        zul::entmib::set_refresh_stamp(0);
        root.mkdirs("/etc/config/ent_mib");
    }
};

TEST_F(NetidSimTest, Ipv4QueryBytesAndText) {
    SimProcess sim(root, {"--ipv4", "192.168.1.10"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    char text[128] = "";
    ASSERT_EQ(get_Qexo_IPv4(text), 0);
    EXPECT_STREQ(text, "192.168.1.10");
    const auto log = packet_log(root);
    ASSERT_EQ(log.size(), 2u);
    // 08 00 is the length, low byte first, and 32 00 is request 0x0032, the one that
    // --no-reply=0x0032 silences in FailedQueries.
    EXPECT_EQ(log[0], "> 0800adde32000000");
    // The answer's ip_addr field, last octet first.
    ASSERT_GE(log[1].size(), 2 + 2 * 36u);
    // The 2 skips "< " and each byte takes two hex digits, so byte 32 starts at character 66. 0a
    // 01 a8 c0 reads backwards as 192.168.1.10.
    EXPECT_EQ(log[1].substr(2 + 2 * 32, 8), "0a01a8c0");
}

TEST_F(NetidSimTest, Ipv6QueryTakesTheFirstEntry) {
    SimProcess sim(root, {"--ipv4", "10.0.0.1", "--ipv6", "fe80::211:22ff:fe33:4455", "--ipv6",
                          "2001:db8::1"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    char text[128] = "";
    // Starting at -1 tells a flag that was never written from one set to 0.
    int v6 = -1, v4 = -1;
    ASSERT_EQ(get_Qexo_IPv6(text, &v6, &v4), 0);
    // Groups are padded to four digits (211 becomes 0211) while the run of zeros stays "::".
    EXPECT_STREQ(text, "fe80::0211:22ff:fe33:4455");
    EXPECT_EQ(v6, 1);
    EXPECT_EQ(v4, 1);
    const auto log = packet_log(root);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "> 0800adde20010000");
}

TEST_F(NetidSimTest, Ipv6AnswersOfTheOptions) {
    struct Case {
        std::vector<std::string> args;
        int v6, v4;
        const char *text;
    };
    // Disabled IPv6 empties the text and clears its flag, while disabled IPv4 changes only the
    // IPv4 flag. With an error code the call still returns 0 but leaves text and flags as they
    // were, so a caller learns of it only from its own start values.
    const Case cases[] = {
        {{"--ipv6", "2001:db8::1", "--ipv6-disabled"}, 0, 1, ""},
        {{"--ipv6", "2001:db8::1", "--ipv4-disabled"}, 1, 0, "2001:0db8::0001"},
        {{"--ipv6", "2001:db8::1", "--ipv6-errcode", "3"}, -1, -1, "keep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        SimProcess sim(root, c.args);
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        char text[128] = "keep";
        int v6 = -1, v4 = -1;
        EXPECT_EQ(get_Qexo_IPv6(text, &v6, &v4), 0);
        EXPECT_EQ(v6, c.v6);
        EXPECT_EQ(v4, c.v4);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(NetidSimTest, FailedQueries) {
    {
        SimProcess sim(root, {"--no-reply=0x0032"});
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        char text[128] = "keep";
        // -1 means the channel opened but no answer came; without a simulator the same call
        // returns 1. The caller's text is left alone in both cases.
        EXPECT_EQ(get_Qexo_IPv4(text), -1);
        EXPECT_STREQ(text, "keep");
    }
    // No simulator: no channel instance opens.
    char text[128] = "keep";
    EXPECT_EQ(get_Qexo_IPv4(text), 1);
    EXPECT_EQ(get_Qexo_IPv6(text, nullptr, nullptr), 1);
    EXPECT_STREQ(text, "keep");
}

TEST_F(NetidSimTest, RefreshWritesTheFileOnceAHalfHour) {
    SimProcess sim(root, {"--ipv4", "10.1.2.3", "--ipv6", "2001:db8::5"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    ASSERT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(root.read(kFile), registration("10.1.2.3"));
    struct stat st {};
    ASSERT_EQ(::stat(root.at(kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(requests_in(packet_log(root)), 2u);

    // With the file gone, a second refresh would show by writing it again. The call returns 0, yet
    // neither the file nor a new request appears.
    root.remove(kFile);
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(root.exists(kFile));
    EXPECT_EQ(requests_in(packet_log(root)), 2u);
}

TEST_F(NetidSimTest, RefreshFallsBackToIpv6) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {{"--ipv4", "0.0.0.0", "--ipv6", "2001:db8::5"}, registration("2001:0db8::0005")},
        {{"--ipv4", "0.0.0.0", "--ipv6", "2001:db8::5", "--no-reply=0x0120"}, std::nullopt},
        // IPv6 off: no IPv6 text, so no usable address and no file.
        {{"--ipv4", "0.0.0.0", "--ipv6", "2001:db8::5", "--ipv6-disabled"}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        root.remove(kFile);
        zul::entmib::set_refresh_stamp(0);
        SimProcess sim(root, c.args);
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        // The result is 0 even when no address was found, so only the file tells the cases apart.
        EXPECT_EQ(update_ent_mib_xml(), 0);
        EXPECT_EQ(root.read(kFile), c.file);
    }
}

} // namespace
