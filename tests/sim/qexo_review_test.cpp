// Exact reply bytes of the simulated management processor for requests at
// the edges of the framing: other network functions and LUNs, the highest
// sequence number, forced statuses on stored variables.
#include "device.h"
#include "sim_packets.h"
#include "utils.h"

#include <gtest/gtest.h>

namespace qexo {
namespace {

using test::from_hex;
using test::hex;
using test::ipmi;
using test::nvram_read;
using test::nvram_write;
using test::own_query;

struct FramingCase {
    const char *what;
    Bytes request;
    const char *reply;
};

TEST(QexoReview, ReplyFraming) {
    Bytes lun3 = nvram_read(1, "VQHVM6", 1);
    lun3[8] |= 0x03;
    Bytes pkt_cmd = nvram_read(2, "VQHVM6", 1);
    pkt_cmd[4] = 0x55; // PktCmd is not looked at in an IPMI request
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

TEST(QexoReview, ForcedReadStatusHidesAStoredValue) {
    Config config;
    config.read_status = {{"VQHVM8", 0x88}};
    Device dev(config, Nvram{{"VQHVM8", {0x2c, 0x01, 0x00, 0x00}}});
    const auto reply = dev.handle(nvram_read(3, "VQHVM8", 4));
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex(from_hex("0f00 0300 0000 0100 dc02 00 04 88 0000")));
    EXPECT_EQ(dev.nvram().at("VQHVM8"), (Bytes{0x2c, 0x01, 0x00, 0x00}));
}

TEST(QexoReview, RefusedWriteKeepsTheOldValue) {
    Config config;
    config.write_status = {{"VQHVM8", 0x05}};
    Device dev(config, Nvram{{"VQHVM8", {0x2c, 0x01, 0x00, 0x00}}});
    const auto wrote = dev.handle(nvram_write(4, "VQHVM8", {0x58, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(hex(*wrote), hex(from_hex("0f00 0400 0000 0100 dc02 00 05 05 0000")));
    const auto read = dev.handle(nvram_read(5, "VQHVM8", 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(hex(*read), hex(from_hex("1300 0500 0000 0100 dc02 00 04 00 0400 2c010000")));
}

TEST(QexoReview, OwnQueriesEchoAnySequenceNumber) {
    Device dev(Config{});
    for (const std::uint16_t seq : {0x0000, 0x0001, 0xDEAD, 0xFFFF}) {
        SCOPED_TRACE(seq);
        const auto v4 = dev.handle(own_query(0x0032, seq));
        ASSERT_TRUE(v4);
        Bytes head(8, 0);
        put_le16(head.data(), 276);
        put_le16(head.data() + 2, seq);
        put_le16(head.data() + 4, 0x0032);
        EXPECT_EQ(hex(Bytes(v4->begin(), v4->begin() + 8)), hex(head));
        const auto v6 = dev.handle(own_query(0x0120, seq));
        ASSERT_TRUE(v6);
        put_le16(head.data(), 512);
        put_le16(head.data() + 4, 0x0120);
        EXPECT_EQ(hex(Bytes(v6->begin(), v6->begin() + 8)), hex(head));
    }
}

} // namespace
} // namespace qexo
