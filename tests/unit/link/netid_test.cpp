// The address queries against the scripted channel, and the IPv6 text.
#include "link/netid.h"
#include "scripted_channel.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <string>

using zul::testing::Bytes;
using zul::testing::fake_channel;
using zul::testing::hex;
using zul::testing::no_reply_to;
using zul::testing::reply_to;
using zul::testing::unhex;

namespace {

// Checks the two address queries and the IPv6 text formatter without a real device. The query
// tests script an exchange on the fake channel first, pairing the exact request bytes with a built
// answer, then call the library function and compare its return value and outputs. Outputs start
// with recognisable values, so a test can tell a written result from an untouched one. The text
// tests use no channel: they format an address and parse the text back, which must give the same
// 16 bytes.
class NetidTest : public zul::testing::ScriptedChannelTest {};

// The two queries: the channel header alone, with the tools' own sequence
// number 0xDEAD and the command.
const Bytes kIpv4Query = unhex("0800 adde 3200 0000");
// Numbers travel low byte first, so command 0x0120 appears as 20 01, just as 0xDEAD appears as ad
// de.
const Bytes kIpv6Query = unhex("0800 adde 2001 0000");

// Builds a 276-byte answer whose first two bytes give its own length, 0x0114. The address sits at
// offset 32 with its last octet first: {10, 1, 168, 192} stands for 192.168.1.10.
Bytes ipv4_answer(std::array<std::uint8_t, 4> wire_ip) {
    Bytes a(276, 0);
    a[0] = 0x14;
    a[1] = 0x01;
    std::copy(wire_ip.begin(), wire_ip.end(), a.begin() + 32);
    return a;
}

// One address slot of the IPv6 answer; a default one is all zero, state included.
struct Entry {
    std::array<std::uint8_t, 16> addr{};
    std::uint8_t state = 0;
};

// Errcode goes to bytes 8 to 11 and options to bytes 12 to 15, low byte first. Entries follow from
// byte 20 in steps of 20, each with its address at the start and its state at byte 18, so entry 1
// starts at 40 and has its state at 58. Slots not supplied stay zero, which reads as state 0.
Bytes ipv6_answer(std::uint32_t errcode, std::uint32_t options, const std::vector<Entry> &entries) {
    Bytes a(512, 0);
    for (int i = 0; i < 4; ++i) {
        a[8 + i] = static_cast<std::uint8_t>(errcode >> (8 * i));
        a[12 + i] = static_cast<std::uint8_t>(options >> (8 * i));
    }
    // Entries past the twelfth are dropped; twelve of them end at byte 260.
    for (std::size_t i = 0; i < entries.size() && i < 12; ++i) {
        std::copy(entries[i].addr.begin(), entries[i].addr.end(), a.begin() + 20 + 20 * i);
        a[20 + 20 * i + 18] = entries[i].state;
    }
    return a;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a bad text is
// reported and the test goes on.
std::array<std::uint8_t, 16> parse6(const char *text) {
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

std::string text_of(const std::array<std::uint8_t, 16> &addr) {
    char out[zul::netid::kIpv6TextMax + 1];
    // With no zero bytes in the buffer beforehand, the end of the string can only come from the
    // terminator the formatter writes.
    std::memset(out, 'X', sizeof out);
    zul::netid::ipv6_text(addr, out);
    return out;
}

TEST_F(NetidTest, Ipv4QuerySendsTheHeaderAloneAndFormatsTheReversedOctets) {
    fake_channel().expect({reply_to(kIpv4Query, ipv4_answer({10, 1, 168, 192}))});
    char text[128];
    std::memset(text, 'X', sizeof text);
    ASSERT_EQ(get_Qexo_IPv4(text), 0);
    EXPECT_STREQ(text, "192.168.1.10");
}

TEST_F(NetidTest, Ipv4WritesNoLeadingZerosAndAcceptsANullOutput) {
    // Two answers are scripted because the call with a null output is expected to send its query
    // too.
    fake_channel().expect({reply_to(kIpv4Query, ipv4_answer({0, 5, 0, 255})),
                           reply_to(kIpv4Query, ipv4_answer({0, 5, 0, 255}))});
    char text[128] = "";
    ASSERT_EQ(get_Qexo_IPv4(text), 0);
    EXPECT_STREQ(text, "255.0.5.0");
    EXPECT_EQ(get_Qexo_IPv4(nullptr), 0);
}

TEST_F(NetidTest, QueryFailuresLeaveTheOutputsAlone) {
    struct Case {
        const char *what;
        bool all_held;
        bool fail_reads;
        int expected;
    };
    const Case cases[] = {
        {"no channel instance opens", true, false, 1},
        {"the driver read fails", false, true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the held instances of the previous case, which would otherwise keep the channel
        // from opening in the read failure case.
        zul::testing::reset_fake_channel();
        if (c.all_held) {
            for (int i = 0; i < 16; ++i)
                fake_channel().held.insert(i);
        }
        // One unanswered exchange per query, in the order of the two calls below.
        if (c.fail_reads) fake_channel().expect({no_reply_to(kIpv4Query), no_reply_to(kIpv6Query)});
        char v4[128] = "keep";
        EXPECT_EQ(get_Qexo_IPv4(v4), c.expected);
        EXPECT_STREQ(v4, "keep");
        char v6[128] = "keep";
        // 7 is neither 0 nor 1, so a flag written on failure would show.
        int f6 = 7, f4 = 7;
        EXPECT_EQ(get_Qexo_IPv6(v6, &f6, &f4), c.expected);
        EXPECT_STREQ(v6, "keep");
        EXPECT_EQ(f6, 7);
        EXPECT_EQ(f4, 7);
        verify_channel();
    }
}

TEST_F(NetidTest, Ipv6QuerySendsCommand0120AndTakesTheFirstEntryWithStateZero) {
    // The entry with state 3 comes first and must be skipped; the second entry with state 0 must
    // not replace the first.
    Entry busy{parse6("2001:db8::1"), 3};
    Entry first{parse6("fe80::211:22ff:fe33:4455"), 0};
    Entry later{parse6("2001:db8::2"), 0};
    fake_channel().expect({reply_to(kIpv6Query, ipv6_answer(0, 3, {busy, first, later}))});
    char text[128];
    int v6 = -1, v4 = -1;
    ASSERT_EQ(get_Qexo_IPv6(text, &v6, &v4), 0);
    EXPECT_STREQ(text, "fe80::0211:22ff:fe33:4455");
    EXPECT_EQ(v6, 1);
    EXPECT_EQ(v4, 1);
}

TEST_F(NetidTest, Ipv6FlagsAndEmptyTexts) {
    struct Case {
        const char *what;
        std::uint32_t options;
        std::vector<Entry> entries;
        int v6, v4;
        const char *text;
    };
    // Both entries hold the same address, so only the state decides whether it is shown.
    const Entry usable{parse6("2001:db8::1"), 0};
    const Entry unusable{parse6("2001:db8::1"), 1};
    // Bit 0 of the options gives the v6 flag and bit 1 the v4 flag. With bit 0 clear the text is
    // emptied even if a usable entry exists. The case without a state 0 entry has to fill all
    // twelve slots, since a zero slot would count as usable and give "::".
    const Case cases[] = {
        {"IPv6 disabled with entries present", 2, {usable}, 0, 1, ""},
        {"no entry with state 0", 1, std::vector<Entry>(12, unusable), 1, 0, ""},
        // Unused entries are all zero: the first of them is the unspecified address.
        {"state 0 on an all-zero entry", 1, {unusable}, 1, 0, "::"},
        {"only bit 0", 1, {usable}, 1, 0, "2001:0db8::0001"},
        {"other bits not consulted", 0xFFFFFFFC, {usable}, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_channel().expect({reply_to(kIpv6Query, ipv6_answer(0, c.options, c.entries))});
        char text[128] = "junk";
        int v6 = -1, v4 = -1;
        ASSERT_EQ(get_Qexo_IPv6(text, &v6, &v4), 0);
        EXPECT_EQ(v6, c.v6);
        EXPECT_EQ(v4, c.v4);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(NetidTest, Ipv6ErrcodeGivesSuccessWithoutOutputs) {
    // Options 3 and a usable entry would set both flags and the text, so unchanged outputs show
    // that the errcode stopped them.
    const Bytes with_errcode = ipv6_answer(5, 3, {{parse6("2001:db8::1"), 0}});
    fake_channel().expect({reply_to(kIpv6Query, with_errcode), reply_to(kIpv6Query, with_errcode)});
    char text[128] = "keep";
    int v6 = -1, v4 = -1;
    EXPECT_EQ(get_Qexo_IPv6(text, &v6, &v4), 0);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(v6, -1);
    EXPECT_EQ(v4, -1);
    EXPECT_EQ(get_Qexo_IPv6(nullptr, nullptr, nullptr), 0);
}

// Takes at most 16 values; a shorter list leaves the remaining bytes zero, so {0xfe, 0x80} is
// fe80::.
std::array<std::uint8_t, 16> bytes16(std::initializer_list<int> b) {
    std::array<std::uint8_t, 16> out{};
    std::size_t i = 0;
    for (int v : b)
        out[i++] = static_cast<std::uint8_t>(v);
    return out;
}

TEST(Ipv6Text, KeepsTheRuleWhereItIsValidAndParsesBackEverywhere) {
    struct Case {
        std::array<std::uint8_t, 16> addr;
        const char *text;
    };
    // Expected texts keep four digits per group, and even a single zero group is compressed when
    // it is the only one. Of two equally long runs the first is compressed: groups 1, 0, 0, 2, 0,
    // 0, 3, 4 give 0001::0002:0000:0000:0003:0004.
    const Case cases[] = {
        // The rule's own form: four digits per group, one run compressed.
        {bytes16({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}),
         "fe80::0211:22ff:fe33:4455"},
        {bytes16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::0001"},
        {bytes16({0, 0xff, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "00ff:1234::0001"},
        {bytes16({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}),
         "2001:0db8:0001:0002:0003:0004:0005:0006"},
        {bytes16({0x20, 0x01, 0, 0, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}),
         "2001::0db8:0001:0002:0003:0004:0005"},
        // Where the rule gives no valid text: the longest run is compressed.
        {bytes16({0xfe, 0x80}), "fe80::"},
        {bytes16({}), "::"},
        {bytes16({0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0, 5}),
         "0001:0000:0002::0003:0004:0005"},
        {bytes16({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}),
         "0001::0002:0000:0000:0003:0004"},
        {bytes16({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}),
         "0001:0002:0003:0004:0005:0006:0007::"},
        {bytes16({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "0000:0001::"},
    };
    for (const auto &c : cases) {
        const std::string text = text_of(c.addr);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), zul::netid::kIpv6TextMax);
        // Comparing bytes rather than text catches a compression that inet_pton would reject or
        // expand differently.
        EXPECT_EQ(parse6(text.c_str()), c.addr) << text;
    }
}

TEST(Ipv6Text, EveryPatternOfZeroGroupsParsesBack) {
    // Each of the 256 patterns of zero and non-zero groups.
    for (unsigned mask = 0; mask < 256; ++mask) {
        // A set bit g gives group g the value g + 1, so a group that moves changes the parsed
        // address. Mask 0x81 sets groups 0 and 7 to 1 and 8, with six zero groups between them.
        std::array<std::uint8_t, 16> addr{};
        for (unsigned g = 0; g < 8; ++g) {
            if ((mask & (1U << g)) != 0) addr[2 * g + 1] = static_cast<std::uint8_t>(g + 1);
        }
        const std::string text = text_of(addr);
        EXPECT_EQ(parse6(text.c_str()), addr) << "mask " << mask << ": " << text;
    }
}

} // namespace
