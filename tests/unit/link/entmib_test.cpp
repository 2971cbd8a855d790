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

constexpr const char *kFile = "/etc/config/ent_mib/zul.xml";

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
    bool reply = true;
    std::uint32_t errcode = 0;
    bool garbage = false; // an answer of 0xAA bytes, not this exchange's
};

// The header of this exchange's answer: pktsize, seqno 0xDEAD, the command
// sent, svc 0.
void put_own_header(Bytes &a, int cmd) {
    a[0] = static_cast<std::uint8_t>(a.size() & 0xFF);
    a[1] = static_cast<std::uint8_t>(a.size() >> 8);
    a[2] = 0xAD;
    a[3] = 0xDE;
    a[4] = static_cast<std::uint8_t>(cmd & 0xFF);
    a[5] = static_cast<std::uint8_t>(cmd >> 8);
}

struct Script {
    std::array<std::uint8_t, 4> ipv4{10, 1, 168, 192}; // wire order
    Answer v4;
    Answer v6;
    std::uint32_t v6_options = 1;
    std::array<std::uint8_t, 16> v6_addr{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0, 0, 0, 1};
    std::uint8_t v6_state = 0; // of all twelve address entries
};

const Bytes kIpv4Query = unhex("0800 adde 3200 0000");
const Bytes kIpv6Query = unhex("0800 adde 2001 0000");

// Scripts the two queries of one refresh, IPv6 first.
void install(const Script &s) {
    Bytes v4(276, 0);
    put_own_header(v4, 0x32);
    std::copy(s.ipv4.begin(), s.ipv4.end(), v4.begin() + 32);
    if (s.v4.garbage) v4.assign(276, 0xAA);
    Bytes v6(512, 0);
    put_own_header(v6, 0x120);
    v6[8] = static_cast<std::uint8_t>(s.v6.errcode);
    v6[12] = static_cast<std::uint8_t>(s.v6_options);
    std::copy(s.v6_addr.begin(), s.v6_addr.end(), v6.begin() + 20);
    for (std::size_t i = 0; i < 12; ++i)
        v6[20 + 20 * i + 18] = s.v6_state;
    if (s.v6.garbage) v6.assign(512, 0xAA);
    fake_channel().expect({s.v6.reply ? reply_to(kIpv6Query, v6) : no_reply_to(kIpv6Query),
                           s.v4.reply ? reply_to(kIpv4Query, v4) : no_reply_to(kIpv4Query)});
}

class EntMibTest : public zul::testing::ScriptedChannelTest {
  protected:
    TempRoot root;
    void SetUp() override {
        ScriptedChannelTest::SetUp();
        zul::host::sim::set_root(root.path());
        zul::entmib::set_refresh_stamp(0);
        ASSERT_EQ(zul_set_snmp_community("wicker"), 0);
        root.mkdirs("/etc/config/ent_mib");
    }
    void TearDown() override {
        ScriptedChannelTest::TearDown();
        zulDebugMode = 0;
    }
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
    ten_net.ipv4 = {0, 0, 0, 10};
    Script v4_fails;
    v4_fails.v4.reply = false;
    Script v6_fails;
    v6_fails.v6.reply = false;
    Script v4_garbage;
    v4_garbage.v4.garbage = true;
    Script zero_v4_v6_garbage = zero_v4;
    zero_v4_v6_garbage.v6.garbage = true;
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
        // A foreign answer registers nothing (not 170.170.170.170).
        {"IPv4 answer not this exchange's", v4_garbage, 1, std::nullopt},
        {"IPv4 0.0.0.0, IPv6 answer not this exchange's", zero_v4_v6_garbage, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        root.remove(kFile);
        zul::entmib::set_refresh_stamp(0);
        install(c.script);
        EXPECT_EQ(update_ent_mib_xml(), c.result);
        EXPECT_EQ(root.read(kFile), c.file);
        EXPECT_EQ(dir_entries().size(), c.file ? 1u : 0u);
        verify_channel();
    }
}

TEST_F(EntMibTest, StampIsSetBeforeTheQueriesAndHoldsOffLaterCalls) {
    fake_clock().now = 1700000000;
    Script failing;
    failing.v4.reply = false;
    install(failing);
    EXPECT_EQ(update_ent_mib_xml(), 1);
    EXPECT_EQ(zul::entmib::refresh_stamp(), 1700000000 + 1800);
    EXPECT_FALSE(root.exists(kFile));

    // Within the 1800 seconds: no query, no file.
    fake_clock().now += 1799;
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_FALSE(root.exists(kFile));

    // Once its time has come it runs again.
    fake_clock().now += 1;
    install(Script{});
    EXPECT_EQ(update_ent_mib_xml(), 0);
    EXPECT_EQ(root.read(kFile), registration("192.168.1.10"));
    EXPECT_EQ(zul::entmib::refresh_stamp(), 1700000000 + 1800 + 1800);
}

TEST_F(EntMibTest, ReplacesAnExistingFileWholeAndTightensItsMode) {
    root.write(kFile, "old contents that a reader holds open\n", 0644);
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
    char buf[128] = {};
    EXPECT_GT(::pread(old_fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_STREQ(buf, "old contents that a reader holds open\n");
    ::close(old_fd);
    EXPECT_EQ(root.read(kFile), registration("192.168.1.10"));
    EXPECT_EQ(mode_of(kFile), 0600u);
}

TEST_F(EntMibTest, MissingDirectoryIsLoggedAndFails) {
    root.remove("/etc/config/ent_mib");
    install(Script{});
    EXPECT_EQ(update_ent_mib_xml(), 1);
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("daemon.info SYSLOG_NAME["), std::string::npos);
    EXPECT_NE(lines[0].find("]: Failed to create file /etc/config/ent_mib/zul.xml"),
              std::string::npos);
}

TEST_F(EntMibTest, StaleTemporariesOfThisFileAreRemoved) {
    const std::string dir = "/etc/config/ent_mib/";
    // Set the modification time of a host file (not following links).
    const auto age = [this](const std::string &host_path, std::time_t seconds) {
        const struct timespec when[2] = {{std::time(nullptr) - seconds, 0},
                                         {std::time(nullptr) - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, root.at(host_path).c_str(), when, AT_SYMLINK_NOFOLLOW), 0);
    };
    struct Entry {
        std::string name;
        bool removed;
    };
    std::vector<Entry> entries = {
        {"zul.xml.Ab12Cd", true},   // a killed refresh's temporary
        {"zul.xml.zZ09aa", true},   // the same, two minutes old
        {"zul.xml.Fresh1", false},  // younger than a minute: maybe a refresh at work
        {"zul.xml.Ab-2Cd", false},  // not mkstemp's letters
        {"zul.xml.Ab12Cde", false}, // seven of them
        {"zul.xml.", false},        {"other.xml.Ab12Cd", false}, // another file's
        {"zul.xml.Link01", false},                               // a link
        {"zul.xml.Dir001", false},                               // a directory
    };
    for (const auto &e : entries) {
        const std::string path = dir + e.name;
        if (e.name == "zul.xml.Link01") {
            root.write(dir + "target", "kept");
            ASSERT_EQ(::symlink(root.at(dir + "target").c_str(), root.at(path).c_str()), 0);
        } else if (e.name == "zul.xml.Dir001") {
            root.mkdirs(path);
        } else {
            root.write(path, "<Community>secret</Community>\n", 0600);
        }
        age(path, e.name == "zul.xml.Fresh1" ? 10 : e.name == "zul.xml.zZ09aa" ? 120 : 61);
    }
    // Another user's file is not this refresh's to remove.
    root.write(dir + "zul.xml.Other1", "x", 0600);
    age(dir + "zul.xml.Other1", 120);
    const bool chowned = ::chown(root.at(dir + "zul.xml.Other1").c_str(), 12345, 12345) == 0;
    if (chowned) entries.push_back({"zul.xml.Other1", false});

    // Also when the refresh then fails. The refresh reads the host's clock.
    fake_clock().now = std::time(nullptr);
    Script failing;
    failing.v4.reply = false;
    install(failing);
    EXPECT_EQ(update_ent_mib_xml(), 1);
    for (const auto &e : entries)
        EXPECT_EQ(root.exists(dir + e.name), !e.removed) << e.name;
    EXPECT_TRUE(root.exists(dir + "target"));
    EXPECT_FALSE(root.exists(kFile));
}

TEST_F(EntMibTest, CommunitySetting) {
    EXPECT_STREQ(zul_get_snmp_community(), "wicker");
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
    zulDebugMode = 1;
    root.write("/tmp/entity.text", "");
    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    EXPECT_TRUE(root.log_lines().empty());

    root.write("/tmp/zulAll.text", "");
    zul::entmib::set_refresh_stamp(0);
    install(Script{});
    ASSERT_EQ(update_ent_mib_xml(), 0);
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]: entitY:  update_ent_mib_xml..."), std::string::npos);
}

} // namespace
