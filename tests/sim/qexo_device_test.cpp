// Request handling of the simulated management processor, fed raw packets.
#include "device.h"
#include "sim_packets.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace qexo {
namespace {

using test::from_hex;
using test::hex;
using test::ipmi;
using test::nvram_read;
using test::nvram_write;
using test::own_query;
using test::operator+;

// The completion code of an IPMI reply, checking the reply's framing.
std::uint8_t completion_code(const std::optional<Bytes> &reply) {
    // Byte 10 follows the 8 bytes of channel header, the network function and the command. A
    // missing reply is recorded as a failure here and gives 0, as does one too short to hold the
    // code.
    EXPECT_TRUE(reply.has_value());
    if (!reply || reply->size() < 11) return 0;
    // The first two bytes, low byte first, must state the full length of the reply.
    EXPECT_EQ(reply->size(), static_cast<std::size_t>((*reply)[0] | ((*reply)[1] << 8)));
    return (*reply)[10];
}

// The request is written out by hand, so the layout is fixed apart from the helpers: length 0x14 =
// 20, sequence 1, command number 0, service 1, d8 for network function 0x36 shifted left by 2,
// command 2, sub-type 4 to read, room for 4, then VQHVM8 and its NUL. The reply's completion code
// is 0: that a variable is missing is told only by the status 0x88 in the record.
TEST(QexoDeviceNvram, ReadOfMissingVariableAnswers0x88) {
    Device dev(Config{});
    const auto reply =
        dev.handle(from_hex("14 00 01 00 00 00 01 00 d8 02 04 04 00 56 51 48 56 4d 38 00"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex(from_hex("0f00 0100 0000 0100 dc 02 00 04 88 0000")));
}

TEST(QexoDeviceNvram, WriteThenReadReturnsStoredBytes) {
    Device dev(Config{});
    const Bytes write = nvram_write(2, "VQHVM8", {0x2c, 0x01, 0x00, 0x00});
    // Pins the bytes that nvram_write builds, which the other tests rely on: sub-type 5, the value
    // size before the name and the value after the NUL. The 20 bytes of a read plus 4 of value
    // make 0x18 = 24.
    EXPECT_EQ(hex(write),
              hex(from_hex("1800 0200 0000 0100 d8 02 05 0400 565148564d3800 2c010000")));
    const auto wrote = dev.handle(write);
    ASSERT_TRUE(wrote);
    // A write is answered with a full record too, with status 0 and size 0, 15 bytes in all.
    EXPECT_EQ(hex(*wrote), hex(from_hex("0f00 0200 0000 0100 dc 02 00 05 00 0000")));

    const auto read = dev.handle(nvram_read(3, "VQHVM8", 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(hex(*read), hex(from_hex("1300 0300 0000 0100 dc 02 00 04 00 0400 2c010000")));
    EXPECT_EQ(dev.nvram().at("VQHVM8"), (Bytes{0x2c, 0x01, 0x00, 0x00}));
}

TEST(QexoDeviceNvram, ReadReturnsWholeValueBeyondCapacity) {
    // Six bytes are stored and the read has room for four. The reply announces and carries all
    // six, 15 + 6 = 21 = 0x15 bytes, so cutting the value or refusing it is left to the reader.
    Device dev(Config{}, Nvram{{"VQHVM8", {1, 2, 3, 4, 5, 6}}});
    const auto read = dev.handle(nvram_read(7, "VQHVM8", 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(hex(*read), hex(from_hex("1500 0700 0000 0100 dc 02 00 04 00 0600 010203040506")));
}

TEST(QexoDeviceNvram, EmptyValueIsStoredAndRead) {
    Device dev(Config{});
    // An empty value is a stored variable: the read below gives status 0 with size 0, where a
    // missing name would give status 0x88.
    EXPECT_EQ(completion_code(dev.handle(nvram_write(1, "EMPTY", {}))), 0);
    const auto read = dev.handle(nvram_read(2, "EMPTY", 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(hex(*read), hex(from_hex("0f00 0200 0000 0100 dc 02 00 04 00 0000")));
}

// The callback is given the complete new set of variables and decides by its result whether the
// write counts. When it returns false the requester gets 0xFF and the device keeps its former
// state.
TEST(QexoDeviceNvram, PersistSeesNewStateAndItsFailureRefusesTheWrite) {
    std::vector<Nvram> persisted;
    bool succeed = true;
    // The callback holds references to persisted and succeed. Both are declared before the device
    // and so outlive it.
    Device dev(Config{}, Nvram{{"VQHVM6", {0}}}, [&](const Nvram &vars) {
        persisted.push_back(vars);
        return succeed;
    });
    EXPECT_EQ(completion_code(dev.handle(nvram_write(1, "VQHVM6", {1}))), 0);
    ASSERT_EQ(persisted.size(), 1u);
    // The persisted copy already has the new value, so what is stored is the state after the
    // write.
    EXPECT_EQ(persisted[0].at("VQHVM6"), Bytes{1});

    dev.handle(nvram_read(2, "VQHVM6", 1));
    EXPECT_EQ(persisted.size(), 1u) << "a read stores nothing";

    succeed = false;
    EXPECT_EQ(completion_code(dev.handle(nvram_write(3, "VQHVM6", {2}))), 0xFF);
    EXPECT_EQ(dev.nvram().at("VQHVM6"), Bytes{1}) << "an unstored write leaves the old value";
}

// The packet to send and the completion code it has to be refused with; what only labels a
// failure.
struct BadRequest {
    const char *what;
    Bytes packet;
    std::uint8_t cc;
};

// Overwrites the length field and leaves the bytes alone, so that the two disagree. The read of
// VQHVM8 is 20 bytes long, and the cases use 21 and 19, one off in each direction.
Bytes with_pkt_len(Bytes p, std::uint16_t len) {
    put_le16(p.data(), len);
    return p;
}

TEST(QexoDeviceNvram, MalformedAndUnknownRequestsAreRefused) {
    // Sub-type 4 and room for 4, then a name that runs to the end of the packet without its NUL.
    const Bytes nul_less = Bytes{4, 4, 0} + test::text_bytes("VQHVM8");
    // The size field says 4, but after the name's NUL only the bytes 1 and 2 follow.
    const Bytes short_value = Bytes{5, 4, 0} + test::text_bytes("VQHVM8") + Bytes{0, 1, 2};
    // The same two value bytes with a size field of 1, so one is left over.
    const Bytes long_value = Bytes{5, 1, 0} + test::text_bytes("VQHVM8") + Bytes{0, 1, 2};
    // Four codes sort the refusals: 0xC7 when the lengths do not add up, 0xC1 for an unknown
    // network function or command, 0xCC for a sub-type or name that is not accepted, and 0xC8 for
    // a name or value beyond its limit. Even the packets cut short within or right after the
    // channel header get a complete 11-byte reply.
    const std::vector<BadRequest> cases = {
        {"PktLen beyond the bytes", with_pkt_len(nvram_read(1, "VQHVM8", 4), 21), 0xC7},
        {"PktLen short of the bytes", with_pkt_len(nvram_read(1, "VQHVM8", 4), 19), 0xC7},
        {"name without NUL", ipmi(1, 0x36, 2, nul_less), 0xC7},
        {"read with bytes after the name",
         ipmi(1, 0x36, 2, test::read_record("VQHVM8", 4) + Bytes{9}), 0xC7},
        {"write with fewer value bytes than usSize", ipmi(1, 0x36, 2, short_value), 0xC7},
        {"write with more value bytes than usSize", ipmi(1, 0x36, 2, long_value), 0xC7},
        {"record shorter than its header", ipmi(1, 0x36, 2, {4, 4}), 0xC7},
        {"no record", ipmi(1, 0x36, 2, {}), 0xC7},
        {"IPMI header cut short", from_hex("0900 0100 0000 0100 d8"), 0xC7},
        {"channel header alone", from_hex("0800 0100 0000 0100"), 0xC7},
        {"unknown command", ipmi(1, 0x06, 0x01, {}), 0xC1},
        {"other command of the NVRAM function", ipmi(1, 0x36, 0x03, test::read_record("A", 1)),
         0xC1},
        {"unknown sub-type", ipmi(1, 0x36, 2, Bytes{6, 1, 0, 'A', 0}), 0xCC},
        {"name with '='", nvram_write(1, "A=B", {1}), 0xCC},
        {"name with a blank", nvram_write(1, "A B", {1}), 0xCC},
        {"empty name", nvram_write(1, "", {1}), 0xCC},
        {"name of 256 characters", nvram_write(1, std::string(256, 'N'), {1}), 0xC8},
        {"value of 4082 bytes", nvram_write(1, "BIG", Bytes(4082, 7)), 0xC8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own device with one stored byte, so the check that nothing changed
        // does not depend on earlier cases.
        Device dev(Config{}, Nvram{{"VQHVM8", {1}}});
        const auto reply = dev.handle(c.packet);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 11u) << "no data after a refusal";
        EXPECT_EQ(completion_code(reply), c.cc);
        // Every request in the list has sequence number 1, which makes its low byte alone enough
        // to compare.
        EXPECT_EQ((*reply)[2], 1) << "sequence number echoed";
        EXPECT_EQ(dev.nvram(), (Nvram{{"VQHVM8", {1}}}));
        // The device goes on answering.
        EXPECT_EQ(completion_code(dev.handle(nvram_read(2, "VQHVM8", 4))), 0);
    }
}

TEST(QexoDeviceNvram, LongestValueFitsTheDriverBuffer) {
    Device dev(Config{});
    // 15 bytes before the value and 4081 of value make exactly 4096. One byte more is the 4082
    // that the list of refusals expects to fail with 0xC8. The write's own size is not what counts
    // here, but that of the reply to a later read.
    EXPECT_EQ(completion_code(dev.handle(nvram_write(1, "BIG", Bytes(4081, 7)))), 0);
    const auto read = dev.handle(nvram_read(2, "BIG", 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 4096u);
}

TEST(QexoDeviceOptions, ReadAndWriteStatus) {
    // The statuses are set per name and separately for reads and writes, so VQHVM8 fails only when
    // read and VQHVM9 only when written.
    Config config;
    config.read_status = {{"VQHVM8", 0x05}};
    config.write_status = {{"VQHVM9", 0x21}};
    Device dev(config, Nvram{{"VQHVM8", {1, 0, 0, 0}}});

    const auto read = dev.handle(nvram_read(1, "VQHVM8", 4));
    ASSERT_TRUE(read);
    // The completion code stays 0 and the forced 0x05 stands in the status byte, with size 0
    // although four bytes are stored.
    EXPECT_EQ(hex(*read), hex(from_hex("0f00 0100 0000 0100 dc 02 00 04 05 0000")));

    const auto write = dev.handle(nvram_write(2, "VQHVM9", {1, 0, 0, 0}));
    ASSERT_TRUE(write);
    EXPECT_EQ(hex(*write), hex(from_hex("0f00 0200 0000 0100 dc 02 00 05 21 0000")));
    // A write answered with a failing status must leave no trace.
    EXPECT_FALSE(dev.nvram().contains("VQHVM9"));

    // Other names are not affected.
    EXPECT_EQ(completion_code(dev.handle(nvram_write(3, "VQHVM8", {2}))), 0);
    EXPECT_EQ(dev.nvram().at("VQHVM8"), Bytes{2});
}

TEST(QexoDeviceOptions, CompletionCodeReplacesDataAndSkipsWrites) {
    Config config;
    config.completion_code = 0xC0;
    Device dev(config, Nvram{{"VQHVM8", {1}}});
    const auto read = dev.handle(nvram_read(4, "VQHVM8", 4));
    ASSERT_TRUE(read);
    // 0x0b = 11 bytes: the forced code ends the reply and no record follows, as in the device's
    // own refusals.
    EXPECT_EQ(hex(*read), hex(from_hex("0b00 0400 0000 0100 dc 02 c0")));
    EXPECT_EQ(completion_code(dev.handle(nvram_write(5, "VQHVM8", {9}))), 0xC0);
    EXPECT_EQ(dev.nvram().at("VQHVM8"), Bytes{1});
    // The forced code also takes the place of the 0xC1 that this unknown command would get by
    // itself.
    EXPECT_EQ(completion_code(dev.handle(ipmi(6, 0x06, 0x01, {}))), 0xC0);
}

TEST(QexoDeviceOptions, ExplicitZeroCompletionCodeKeepsOwnCodes) {
    Config config;
    // The option is set, but to 0, and that must not turn refusals into successes: the unknown
    // command keeps its 0xC1, and writes are carried out as usual.
    config.completion_code = 0;
    Device dev(config);
    EXPECT_EQ(completion_code(dev.handle(ipmi(1, 0x06, 0x01, {}))), 0xC1);
    EXPECT_EQ(completion_code(dev.handle(nvram_write(2, "X", {1}))), 0);
    EXPECT_TRUE(dev.nvram().contains("X"));
}

TEST(QexoDeviceOptions, NoReplyScopes) {
    // For each kind of request, whether it is answered. The nvram entry also says whether the
    // write takes effect.
    struct Case {
        const char *what;
        NoReply scope;
        bool nvram, ipv4, ipv6;
    };
    // The ipmi scope silences the NVRAM requests and leaves the two own queries alone. A command
    // number silences just that query: 0x0032 is the IPv4 one and 0x0120 the IPv6 one.
    const std::vector<Case> cases = {
        {"none", {}, true, true, true},
        {"all", {.all = true, .ipmi = false, .commands = {}}, false, false, false},
        {"ipmi", {.all = false, .ipmi = true, .commands = {}}, false, true, true},
        {"0x0032", {.all = false, .ipmi = false, .commands = {0x0032}}, true, false, true},
        {"0x0120", {.all = false, .ipmi = false, .commands = {0x0120}}, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Config config;
        config.no_reply = c.scope;
        Device dev(config);
        EXPECT_EQ(dev.handle(nvram_write(1, "VQHVM6", {1})).has_value(), c.nvram);
        // Silence here means that the request is dropped before it acts, so the variable exists
        // exactly when a reply came.
        EXPECT_EQ(dev.nvram().contains("VQHVM6"), c.nvram) << "an unanswered write is not done";
        EXPECT_EQ(dev.handle(own_query(0x0032)).has_value(), c.ipv4);
        EXPECT_EQ(dev.handle(own_query(0x0120)).has_value(), c.ipv6);
    }
}

TEST(QexoDeviceOptions, MismatchChangesOneReplyField) {
    struct Case {
        Mismatch mismatch;
        const char *header; // bytes 2..9 of the reply: seqno, cmdno, svc, NetFN, command
    };
    // Request: sequence 64, NetFN 0x36 (byte 0xd8), command 2.
    const std::vector<Case> cases = {
        {Mismatch::none, "400000000100dc02"},  {Mismatch::seq, "010000000100dc02"},
        {Mismatch::netfn, "400000000100d802"}, {Mismatch::cmd, "400000000100dc03"},
        {Mismatch::svc, "400000000200dc02"},   {Mismatch::cmdno, "400001000100dc02"},
    };
    for (const auto &c : cases) {
        Config config;
        config.mismatch = c.mismatch;
        Device dev(config);
        const auto reply = dev.handle(nvram_read(64, "VQHVM8", 4));
        ASSERT_TRUE(reply);
        // Bytes 0 and 1 are left out: they hold the length, which no mismatch touches.
        EXPECT_EQ(hex(Bytes(reply->begin() + 2, reply->begin() + 10)), c.header);
    }
    Config config;
    config.mismatch = Mismatch::seq;
    Device dev(config);
    const auto reply = dev.handle(nvram_read(5, "VQHVM8", 4));
    ASSERT_TRUE(reply);
    // Away from the end of the range the changed number is simply the next one, 5 to 6.
    EXPECT_EQ((*reply)[2], 6);
}

TEST(QexoDeviceOptions, ReplyLengthCutsEveryReply) {
    Config config;
    // The address has to be set for a recognisable configuration, but the 9 bytes compared below
    // lie before it and would be the same without it.
    config.ipv4 = {10, 1, 2, 3};
    Nvram nvram;
    nvram["VQHVM8"] = {0x2c, 0x01, 0, 0};
    struct Case {
        std::uint16_t length;
        const char *read;  // the reply to a read of VQHVM8 with room for 4
        std::size_t ipv4;  // the length of the IPv4 answer
        const char *start; // and its first bytes
    };
    // The length field follows the cut: at 11 it reads 0b00 and not the full 1300, and at 1 only
    // its low byte remains. A length of 0 gives a reply that exists but is empty, which differs
    // from no reply. 600 exceeds both the 19 bytes of the read and the 276 (0x0114) of the IPv4
    // answer, so both stay whole.
    const Case cases[] = {
        {11, "0b00400000000100dc0200", 11, "0b00adde3200000000"},
        {15, "0f00400000000100dc020004000400", 15, "0f00adde3200000000"},
        {3, "030040", 3, "0300ad"},
        {1, "01", 1, "01"},
        {0, "", 0, ""},
        // Longer than every reply: nothing changes.
        {600, "1300400000000100dc0200040004002c010000", 276, "1401adde3200000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        config.reply_length = c.length;
        Device dev(config, nvram);
        const auto read = dev.handle(nvram_read(64, "VQHVM8", 4));
        ASSERT_TRUE(read);
        EXPECT_EQ(hex(*read), c.read);
        const auto v4 = dev.handle(own_query(0x0032, 0xDEAD));
        ASSERT_TRUE(v4);
        EXPECT_EQ(v4->size(), c.ipv4);
        // At most 9 bytes are compared, fewer when the reply is shorter. The expected text has two
        // hex digits per byte, hence the factor 2 on its side.
        EXPECT_EQ(hex(Bytes(v4->begin(),
                            v4->begin() + static_cast<long>(std::min<std::size_t>(9, v4->size())))),
                  std::string(c.start).substr(0, 2 * std::min<std::size_t>(9, v4->size())));
    }
    // A cut write reply still carries the write out.
    config.reply_length = 11;
    Device dev(config, nvram);
    ASSERT_TRUE(dev.handle(nvram_write(1, "VQHVM6", {1})));
    EXPECT_EQ(hex(dev.nvram().at("VQHVM6")), "01");
}

TEST(QexoDeviceOptions, ForeignSeqnoChangesTheAnswersOfTheOwnCommandsOnly) {
    Config config;
    config.foreign_seqno = true;
    Device dev(config);
    // The queries are sent with 0xDEAD and answered with 0xBEEF, low byte first as ef be. The
    // command number after it stays right, so the sequence number is the only sign of a wrong
    // reply.
    for (const std::uint16_t cmd : {0x0032, 0x0120}) {
        const auto a = dev.handle(own_query(cmd, 0xDEAD));
        ASSERT_TRUE(a);
        EXPECT_EQ(hex(Bytes(a->begin() + 2, a->begin() + 6)),
                  "efbe" + hex(Bytes{static_cast<std::uint8_t>(cmd & 0xFF),
                                     static_cast<std::uint8_t>(cmd >> 8)}));
    }
    const auto ipmi_reply = dev.handle(nvram_read(9, "VQHVM8", 4));
    ASSERT_TRUE(ipmi_reply);
    // An NVRAM reply keeps its own sequence number under this option; Mismatch::seq is what
    // changes those.
    EXPECT_EQ((*ipmi_reply)[2], 9);
}

TEST(QexoDeviceOptions, LunIsKeptInTheReply) {
    Device dev(Config{});
    Bytes req = nvram_read(1, "VQHVM8", 4);
    // The LUN is the low two bits of the byte whose upper six hold the network function. d8 with
    // LUN 2 is da, and the reply raises only the upper part: dc with LUN 2 is de.
    req[8] |= 0x02;
    const auto reply = dev.handle(req);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[8], 0xde);
}

TEST(QexoDeviceQueries, Ipv4Answer) {
    Config config;
    config.ipv4 = {192, 168, 1, 10};
    Device dev(config);
    const auto a = dev.handle(own_query(0x0032, 0xDEAD));
    ASSERT_TRUE(a);
    // The size is checked before the offsets below are used, as the slices of a shorter reply
    // would run past its end.
    ASSERT_EQ(a->size(), sizeof(pkt_8032));
    // Size 0x0114 = 276, the sequence number 0xDEAD, command 0x0032 and service 0, each with the
    // low byte first.
    EXPECT_EQ(hex(Bytes(a->begin(), a->begin() + 8)), "1401adde32000000");
    const auto at = [&](std::size_t off, std::size_t n) {
        return hex(
            Bytes(a->begin() + static_cast<long>(off), a->begin() + static_cast<long>(off + n)));
    };
    EXPECT_EQ(at(offsetof(pkt_8032, ip_addr), 4), "0a01a8c0");
    EXPECT_EQ(at(offsetof(pkt_8032, subnet_mask), 4), "00ffffff");
    EXPECT_EQ(at(offsetof(pkt_8032, gateway_ip), 4), "0101a8c0");
    EXPECT_EQ(at(offsetof(pkt_8032, errcode), 4), "00000000");
    // dc 05 is 0x05dc, 1500.
    EXPECT_EQ(at(offsetof(pkt_8032, mtu), 2), "dc05");
    EXPECT_NE(at(offsetof(pkt_8032, mac_addr), 6), "000000000000");
    const char *host =
        reinterpret_cast<const char *>(a->data() + offsetof(pkt_8032, host_name_mox));
    // EXPECT_STREQ reads up to a NUL, so this also relies on the name being ended within its
    // field.
    EXPECT_STREQ(host, "qexo-mp");
}

TEST(QexoDeviceQueries, Ipv4DefaultIsUnset) {
    Device dev(Config{});
    const auto a = dev.handle(own_query(0x0032, 7));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[2], 7) << "sequence number echoed";
    // The twelve bytes from ip_addr on have to be zero when no address is configured; the query is
    // still answered.
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ((*a)[offsetof(pkt_8032, ip_addr) + i], 0);
}

TEST(QexoDeviceQueries, Ipv6Answer) {
    Config config;
    // The first address has no prefix length and gets 64, the second states 48. parse_ipv6 gives
    // an optional, which is dereferenced at once, so these texts have to be valid.
    config.ipv6 = {*parse_ipv6("fe80::211:22ff:fe33:4455"), *parse_ipv6("2001:db8::5/48")};
    config.ipv4_enabled = false;
    config.ipv6_errcode = 0x01020304;
    Device dev(config);
    const auto a = dev.handle(own_query(0x0120));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), sizeof(pkt_8120));
    // 00 02 is 0x0200 = 512, the size of the packet. The query was built without a sequence
    // number, and ad de shows the helper's default, 0xDEAD.
    EXPECT_EQ(hex(Bytes(a->begin(), a->begin() + 8)), "0002adde20010000");
    // The error code 0x01020304 has its low byte first. The 01 after it is the option byte, with
    // IPv6 on and IPv4 off.
    EXPECT_EQ(hex(Bytes(a->begin() + 8, a->begin() + 16)), "0403020101000000");
    const std::size_t e0 = offsetof(pkt_8120, address);
    // An entry begins with the 16 address bytes in written order, unlike the reversed IPv4
    // address. The byte after them is the prefix length, 0x40 = 64 here and 0x30 = 48 in the next
    // entry.
    EXPECT_EQ(hex(Bytes(a->begin() + e0, a->begin() + e0 + 20)), "fe80000000000000021122fffe334455"
                                                                 "40010000");
    const std::size_t e1 = e0 + sizeof(v6addr);
    EXPECT_EQ(hex(Bytes(a->begin() + e1, a->begin() + e1 + 20)), "20010db8000000000000000000000005"
                                                                 "30010000");
    // The table always has 12 entries. The 10 without an address must carry a non-zero state,
    // since the two real ones are recognised by their state of 0.
    for (std::size_t i = 2; i < 12; ++i) {
        EXPECT_NE((*a)[e0 + i * sizeof(v6addr) + offsetof(v6addr, state)], 0) << "entry " << i;
    }
}

TEST(QexoDeviceQueries, Ipv6OptionBits) {
    struct Case {
        bool v6, v4;
        std::uint8_t bits;
    };
    // Bit 0 stands for IPv6 and bit 1 for IPv4, so both together give 3 and IPv4 alone gives 2.
    for (const auto &c : std::vector<Case>{
             {true, true, 3}, {false, true, 2}, {true, false, 1}, {false, false, 0}}) {
        Config config;
        config.ipv6_enabled = c.v6;
        config.ipv4_enabled = c.v4;
        Device dev(config);
        const auto a = dev.handle(own_query(0x0120));
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)[offsetof(pkt_8120, ipv6_options)], c.bits);
        // Without --ipv6 no entry qualifies.
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_NE(
                (*a)[offsetof(pkt_8120, address) + i * sizeof(v6addr) + offsetof(v6addr, state)],
                0);
        }
    }
}

TEST(QexoDeviceQueries, UnansweredPackets) {
    Bytes bad_size = own_query(0x0032);
    // Only the low byte of the length is changed, to a 9 that does not match the query's real
    // length.
    bad_size[0] = 9;
    Bytes other_svc = own_query(0x0032);
    other_svc[6] = 13;
    // A faulty IPMI request gets a completion code, but these packets get nothing at all. The own
    // commands have no such code to refuse with, and a packet of 7 bytes or none does not even
    // hold the 8-byte header that says which kind it is.
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"unknown own command", own_query(0x0033)},
        {"configuration notice command", own_query(0x0096)},
        {"pktsize disagrees", bad_size},
        {"other svc", other_svc},
        {"shorter than the channel header", from_hex("0800 0100 0000 01")},
        {"empty", {}},
    };
    for (const auto &[what, packet] : cases) {
        SCOPED_TRACE(what);
        Device dev(Config{});
        EXPECT_FALSE(dev.handle(packet).has_value());
    }
}

// --- the edges of the framing: other network functions and LUNs, the
// highest sequence number, forced statuses on stored variables ----------

struct FramingCase {
    // The request is raw bytes and the reply is hex text, in which from_hex allows blanks between
    // the fields.
    const char *what;
    Bytes request;
    const char *reply;
};

TEST(QexoDeviceFraming, EdgesOfTheFraming) {
    // The base request is a one-byte read, answered with 15 + 1 = 16 = 0x10 bytes.
    Bytes lun3 = nvram_read(1, "VQHVM6", 1);
    lun3[8] |= 0x03;
    Bytes pkt_cmd = nvram_read(2, "VQHVM6", 1);
    pkt_cmd[4] = 0x55; // PktCmd is not looked at in an IPMI request
    // The network function sits in the upper six bits: 0x3F + 1 is 0x40, whose low six bits are 0,
    // so the reply's byte is 00. LUN 3 turns dc into df.
    const FramingCase cases[] = {
        // Network function 0x06 + 1 = 0x07 (byte 0x1c), no data after 0xC1.
        {"unknown command at sequence 64", ipmi(64, 0x06, 0x01, {}), "0b00 4000 0000 0100 1c01 c1"},
        // The highest network function wraps within its 6 bits.
        {"network function 0x3f", ipmi(9, 0x3F, 0x02, {}), "0b00 0900 0000 0100 0002 c1"},
        {"LUN 3 kept", lun3, "1000 0100 0000 0100 df02 00 04 00 0100 01"},
        {"PktCmd ignored", pkt_cmd, "1000 0200 0000 0100 dc02 00 04 00 0100 01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Device dev(Config{}, Nvram{{"VQHVM6", {1}}});
        const auto reply = dev.handle(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(hex(*reply), hex(from_hex(c.reply)));
    }
}

// 0x88 is the status of a missing variable, so the reply is the same as if VQHVM8 had never been
// written, while the last line shows that the device still holds it.
TEST(QexoDeviceOptions, ForcedReadStatusHidesAStoredValue) {
    Config config;
    config.read_status = {{"VQHVM8", 0x88}};
    Device dev(config, Nvram{{"VQHVM8", {0x2c, 0x01, 0x00, 0x00}}});
    const auto reply = dev.handle(nvram_read(3, "VQHVM8", 4));
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex(from_hex("0f00 0300 0000 0100 dc02 00 04 88 0000")));
    EXPECT_EQ(dev.nvram().at("VQHVM8"), (Bytes{0x2c, 0x01, 0x00, 0x00}));
}

TEST(QexoDeviceOptions, RefusedWriteKeepsTheOldValue) {
    Config config;
    config.write_status = {{"VQHVM8", 0x05}};
    Device dev(config, Nvram{{"VQHVM8", {0x2c, 0x01, 0x00, 0x00}}});
    const auto wrote = dev.handle(nvram_write(4, "VQHVM8", {0x58, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(wrote);
    // The completion code is 0 and the sub-type 5; only the status byte after them, also 05, tells
    // that the write failed.
    EXPECT_EQ(hex(*wrote), hex(from_hex("0f00 0400 0000 0100 dc02 00 05 05 0000")));
    const auto read = dev.handle(nvram_read(5, "VQHVM8", 4));
    ASSERT_TRUE(read);
    // The same device is read again: 2c 01 and not the 58 02 of the refused write.
    EXPECT_EQ(hex(*read), hex(from_hex("1300 0500 0000 0100 dc02 00 04 00 0400 2c010000")));
}

TEST(QexoDeviceQueries, OwnQueriesEchoAnySequenceNumber) {
    Device dev(Config{});
    // The extremes matter here: 0 and 0xFFFF have no special meaning, and all 16 bits come back.
    for (const std::uint16_t seq : {0x0000, 0x0001, 0xDEAD, 0xFFFF}) {
        SCOPED_TRACE(seq);
        const auto v4 = dev.handle(own_query(0x0032, seq));
        ASSERT_TRUE(v4);
        // The expected header is built anew for each number. The last two bytes, the service, stay
        // 0.
        Bytes head(8, 0);
        put_le16(head.data(), 276);
        put_le16(head.data() + 2, seq);
        put_le16(head.data() + 4, 0x0032);
        EXPECT_EQ(hex(Bytes(v4->begin(), v4->begin() + 8)), hex(head));
        const auto v6 = dev.handle(own_query(0x0120, seq));
        ASSERT_TRUE(v6);
        // Only size and command are replaced for the IPv6 answer; the sequence number written
        // above stays in place, so both queries are held to the same one.
        put_le16(head.data(), 512);
        put_le16(head.data() + 4, 0x0120);
        EXPECT_EQ(hex(Bytes(v6->begin(), v6->begin() + 8)), hex(head));
    }
}

} // namespace
} // namespace qexo
