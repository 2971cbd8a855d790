// The entity-MIB registration file: address choice, bytes, mode, atomic
// replacement and the 1800-second stamp.
#include "harness.h"
#include "host/host_sim.h"
#include "link/entmib.h"
#include "scripted_channel.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using zul::testing::Bytes;
using zul::testing::fake_channel;
using zul::testing::fake_clock;
using zul::testing::no_reply_to;
using zul::testing::reply_to;
using zul::testing::TempRoot;
using zul::testing::unhex;

namespace {

// A path as the host sees it; the tests reach the real file through the temporary root.
constexpr const char *kFile = "/etc/config/ent_mib/zul.xml";

// Builds the complete expected text, so a comparison also catches a changed order of elements, a
// missing line break or a stray space.
std::string registration(const std::string &address, const std::string &community = "wicker") {
    return "<vmw_ent_mib version=\"1.0\">\n"
           "<logical>\n"
           "<Descr>BMC SNMP Management Agent</Descr>\n"
           "<Type>1.3.6.1.2.1</Type>\n"
           "<Community>" +
           community +
           "</Community>\n"
           "<TAddress>" +
           address +
           "</TAddress>\n"
           "<TDomain>1.3.6.1.2.1.100.1.1</TDomain>\n"
           "<ContextEngineID>None</ContextEngineID>\n"
           "<ContextName>None</ContextName>\n"
           "</logical>\n"
           "</vmw_ent_mib>\n";
}

// How the scripted management processor answers one of the two queries.
struct Answer {
    // Two different failures: without a reply the query itself fails, while a nonzero errcode
    // stands in a reply that did arrive.
    bool reply = true;
    std::uint32_t errcode = 0;
};

// The defaults describe a processor where both queries work, so a test changes only the field it
// is about. The IPv4 bytes are stored last part first: {10, 1, 168, 192} is 192.168.1.10.
struct Script {
    std::array<std::uint8_t, 4> ipv4{10, 1, 168, 192}; // wire order
    Answer v4;
    Answer v6;
    std::uint32_t v6_options = 1;
    std::array<std::uint8_t, 16> v6_addr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0, 0, 0, 1};
    std::uint8_t v6_state = 0; // of all twelve address entries
};

// The two queries are bare 8-byte headers that differ only in the little-endian command number,
// 0x0032 here and 0x0120 for IPv6.
const Bytes kIpv4Query = unhex("0800 adde 3200 0000");
const Bytes kIpv6Query = unhex("0800 adde 2001 0000");

// Scripts the two queries of one refresh, IPv6 first.
void install(const Script &s) {
    // A reply of zeros with the address placed at offset 32.
    Bytes v4(276, 0);
    std::copy(s.ipv4.begin(), s.ipv4.end(), v4.begin() + 32);
    Bytes v6(512, 0);
    v6[8] = static_cast<std::uint8_t>(s.v6.errcode);
    v6[12] = static_cast<std::uint8_t>(s.v6_options);
    // The address goes into the first entry, at offset 20; the other eleven keep an all-zero
    // address.
    std::copy(s.v6_addr.begin(), s.v6_addr.end(), v6.begin() + 20);
    // Entries are 20 bytes apart and the state is byte 18 of each, so this sets offsets 38, 58 and
    // so on up to 258.
    for (std::size_t i = 0; i < 12; ++i)
        v6[20 + 20 * i + 18] = s.v6_state;
    fake_channel().expect({s.v6.reply ? reply_to(kIpv6Query, v6) : no_reply_to(kIpv6Query),
                           s.v4.reply ? reply_to(kIpv4Query, v4) : no_reply_to(kIpv4Query)});
}

class EntMibTest : public zul::testing::ScriptedChannelTest {
  protected:
    TempRoot root;
    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the scripted channel has to be set up
        // from here.
        ScriptedChannelTest::SetUp();
        zul::host::sim::set_root(root.path());
        // The stamp outlives a test within the process; left as it was, it could hold off the next
        // test's refresh.
        zul::entmib::set_refresh_stamp(0);
        ASSERT_EQ(zul_set_snmp_community("wicker"), 0);
        root.mkdirs("/etc/config/ent_mib");
    }
    void TearDown() override {
        ScriptedChannelTest::TearDown();
        zulDebugMode = 0;
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
    // can be compared with 0600.
    mode_t mode_of(const char *host_path) const {
        struct stat st {};
        EXPECT_EQ(::stat(root.at(host_path).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the registration directory.
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        DIR *d = ::opendir(root.at("/etc/config/ent_mib").c_str());
        if (d == nullptr) return names;
        while (const dirent *e = ::readdir(d)) {
            // This skips "." and "..", along with any other name that begins with a dot.
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(d);
        return names;
    }
};

TEST_F(EntMibTest, WritesTheElevenLinesOwnerOnly) {
    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(root.read(kFile), registration("192.168.1.10"));
    EXPECT_EQ(mode_of(kFile), 0600u);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"zul.xml"});
}

// Each case starts from a working script and changes what decides the address. A result of 0 does
// not promise a file: with no usable address the call still returns 0 and writes nothing, and only
// the failed IPv4 query gives 1.
TEST_F(EntMibTest, AddressChoice) {
    struct Case {
        const char *what;
        Script script;
        int result;
        std::optional<std::string> file;
    };
    Script zero_v4;
    zero_v4.ipv4 = {0, 0, 0, 0};
    Script zero_v4_v6_fails = zero_v4;
    zero_v4_v6_fails.v6.reply = false;
    Script zero_v4_v6_errcode = zero_v4;
    zero_v4_v6_errcode.v6.errcode = 1;
    Script zero_v4_v6_disabled = zero_v4;
    zero_v4_v6_disabled.v6_options = 2;
    Script zero_v4_v6_unspecified = zero_v4;
    zero_v4_v6_unspecified.v6_addr = {};
    Script zero_v4_v6_no_entry = zero_v4;
    zero_v4_v6_no_entry.v6_state = 1;
    Script ten_net = zero_v4;
    // Read from the last byte to the first, this is 10.0.0.0.
    ten_net.ipv4 = {0, 0, 0, 10};
    Script v4_fails;
    v4_fails.v4.reply = false;
    Script v6_fails;
    v6_fails.v6.reply = false;
    const Case cases[] = {
        {"IPv4 0.0.0.0, IPv6 works", zero_v4, 0, registration("2001:0db8::0001")},
        {"IPv4 0.0.0.0, IPv6 query fails", zero_v4_v6_fails, 0, std::nullopt},
        {"IPv4 0.0.0.0, IPv6 errcode", zero_v4_v6_errcode, 0, std::nullopt},
        // Without an IPv6 text there is no usable address: no file.
        {"IPv4 0.0.0.0, IPv6 disabled", zero_v4_v6_disabled, 0, std::nullopt},
        {"IPv4 0.0.0.0, no IPv6 entry qualifies", zero_v4_v6_no_entry, 0, std::nullopt},
        {"IPv4 0.0.0.0, IPv6 unspecified address", zero_v4_v6_unspecified, 0, std::nullopt},
        // The unset test is a substring test: 10.0.0.0 holds 0.0.0.0.
        {"IPv4 10.0.0.0 counts as unset", ten_net, 0, registration("2001:0db8::0001")},
        {"IPv4 query fails, IPv6 works", v4_fails, 1, std::nullopt},
        {"IPv4 works, IPv6 query fails", v6_fails, 0, registration("192.168.1.10")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        root.remove(kFile);
        // Without this reset the first case's refresh would hold off all the later ones for 1800
        // seconds.
        zul::entmib::set_refresh_stamp(0);
        install(c.script);
        EXPECT_EQ(update_ent_mib_xml(), c.result);
        EXPECT_EQ(root.read(kFile), c.file);
        EXPECT_EQ(dir_entries().size(), c.file ? 1u : 0u);
        // Checking the script inside the loop ties a missing or extra query to the case that
        // caused it.
        verify_channel();
    }
}

TEST_F(EntMibTest, StampIsSetBeforeTheQueriesAndHoldsOffLaterCalls) {
    fake_clock().now = 1700000000;
    Script failing;
    failing.v4.reply = false;
    install(failing);
    EXPECT_EQ(update_ent_mib_xml(), 1);
    // The stamp moves on although the refresh failed, so a failure is not tried again before the
    // 1800 seconds are over.
    EXPECT_EQ(zul::entmib::refresh_stamp(), 1700000000 + 1800);
    EXPECT_FALSE(root.exists(kFile));

    // Within the 1800 seconds: no query, no file.
    fake_clock().now += 1799;
    // A call that is held off returns 0, just like one that did its work.
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(root.exists(kFile));

    // Once its time has come it runs again.
    fake_clock().now += 1;
    install(Script{});
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(root.read(kFile), registration("192.168.1.10"));
    // The new stamp counts from the time of this call, 1700001800, and so becomes 1700003600.
    EXPECT_EQ(zul::entmib::refresh_stamp(), 1700000000 + 1800 + 1800);
}

TEST_F(EntMibTest, ReplacesAnExistingFileWholeAndTightensItsMode) {
    root.write(kFile, "old contents that a reader holds open\n", 0644);
    // The open descriptor keeps the old file alive after its name is taken over. Its inode number
    // therefore cannot be reused, which makes the comparison below meaningful.
    const int old_fd = ::open(root.at(kFile).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    struct stat old_st {};
    ASSERT_EQ(::fstat(old_fd, &old_st), 0);

    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);

    struct stat new_st {};
    ASSERT_EQ(::stat(root.at(kFile).c_str(), &new_st), 0);
    // A new file took the name; the reader's file was never truncated.
    EXPECT_NE(new_st.st_ino, old_st.st_ino);
    // The zeroed buffer and the read of one byte less keep the text terminated for the string
    // comparison.
    char buf[128] = {};
    EXPECT_GT(::pread(old_fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, "old contents that a reader holds open\n");
    ::close(old_fd);
    EXPECT_EQ(root.read(kFile), registration("192.168.1.10"));
    EXPECT_EQ(mode_of(kFile), 0600u);
}

TEST_F(EntMibTest, MissingDirectoryIsLoggedAndFails) {
    root.remove("/etc/config/ent_mib");
    // Both queries are answered, so the result 1 can only come from creating the file.
    install(Script{});
    EXPECT_EQ(update_ent_mib_xml(), 1);
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("daemon.info SYSLOG_NAME["), std::string::npos);
    EXPECT_NE(lines[0].find("]: Failed to create file /etc/config/ent_mib/zul.xml"),
              std::string::npos);
}

TEST_F(EntMibTest, CommunitySetting) {
    EXPECT_STREQ(zul_get_snmp_community(), "wicker");
    // The values depart from "public" in length, case, a space or a markup character. Each refusal
    // must leave the earlier community in place.
    for (const char *bad : {"public1", "Public", "publi", "pub ic", "pub<ic", "", "abcdefg"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(zul_set_snmp_community(bad), 1);
        EXPECT_STREQ(zul_get_snmp_community(), "wicker");
    }
    EXPECT_EQ(zul_set_snmp_community(nullptr), 1);
    ASSERT_EQ(zul_set_snmp_community("public"), 0);
    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(root.read(kFile), registration("192.168.1.10", "public"));
}

TEST_F(EntMibTest, TraceLineNeedsTheAllTopicsFile) {
    // With debug mode on, the topic's own file is not enough to produce a line.
    zulDebugMode = 1;
    root.write("/tmp/entity.text", "");
    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    EXPECT_TRUE(root.log_lines().empty());

    root.write("/tmp/zulAll.text", "");
    // The refresh above has just moved the stamp, so without this reset the second call would be
    // held off and its scripted queries would stay unused.
    zul::entmib::set_refresh_stamp(0);
    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]: entitY:  update_ent_mib_xml..."), std::string::npos);
}

} // namespace
