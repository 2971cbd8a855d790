// Channel transport and IPMI framing against the scripted channel.
#include "fake_channel.h"
#include "harness.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using zul::testing::Bytes;
using zul::testing::fake_channel;
using zul::testing::hex;

namespace {

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { zul::testing::reset_fake_channel(); }
    void TearDown() override { zul::testing::reset_fake_channel(); }
};

std::uint16_t seq_of(const Bytes &packet) {
    return static_cast<std::uint16_t>(packet[2] | (packet[3] << 8));
}

// A well-formed IPMI reply to request: same sequence number, NetFN + 1,
// same command, then the completion code and data.
Bytes ipmi_reply(const Bytes &request, std::uint8_t ccode, const Bytes &data) {
    Bytes r(11 + data.size());
    const auto len = static_cast<std::uint16_t>(r.size());
    r[0] = static_cast<std::uint8_t>(len & 0xFF);
    r[1] = static_cast<std::uint8_t>(len >> 8);
    r[2] = request[2];
    r[3] = request[3];
    r[6] = 1;
    r[8] = static_cast<std::uint8_t>((((request[8] >> 2) + 1) << 2) | (request[8] & 3));
    r[9] = request[9];
    r[10] = ccode;
    std::copy(data.begin(), data.end(), r.begin() + 11);
    return r;
}

struct Exchange {
    int result = 0;
    unsigned short reply_len = 0xBEEF;
    unsigned char ccode = 0xAA;
    Bytes resp;
};

Exchange exec(unsigned char netfn, unsigned char cmd, Bytes req_data, unsigned short capacity) {
    Exchange ex;
    ex.resp.assign(capacity, 0xEE);
    const int fd = openMP();
    EXPECT_GE(fd, 0);
    KCS_REQPKT req{};
    req.ucNetFN = netfn;
    req.ucCommand = cmd;
    req.pucReqData = req_data.data();
    req.usReqDataLen = static_cast<unsigned short>(req_data.size());
    req.pucRespData = ex.resp.data();
    req.usRespDataLen = capacity;
    req.pusReplyLen = &ex.reply_len;
    req.pucCCode = &ex.ccode;
    ex.result = OsKcsExecCmd_QLNK(fd, &req);
    closeMP(fd);
    return ex;
}

TEST_F(ChannelTest, OpenTriesEveryInstanceInOrderAndTakesTheFirstFree) {
    fake_channel().held = {0};
    const int fd = openMP();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fake_channel().open_attempts.size(), 2u);
    EXPECT_EQ(fake_channel().open_attempts[0], "/vmfs/devices/char/vmkdriver/mpchan-d0ccb0");
    EXPECT_EQ(fake_channel().open_attempts[1], "/vmfs/devices/char/vmkdriver/mpchan-d0ccb1");
    closeMP(fd);
    EXPECT_EQ(fake_channel().open_count, 0);
}

TEST_F(ChannelTest, OpenFailsAfterExactlySixteenAttempts) {
    for (int i = 0; i < 16; ++i)
        fake_channel().held.insert(i);
    EXPECT_EQ(openMP(), -1);
    ASSERT_EQ(fake_channel().open_attempts.size(), 16u);
    EXPECT_EQ(fake_channel().open_attempts[15], "/vmfs/devices/char/vmkdriver/mpchan-d0ccb15");
    closeMP(-1); // ignored
}

TEST_F(ChannelTest, GetResponseFillsTheHeaderOfOwnCommands) {
    fake_channel().responder = [](const Bytes &) { return Bytes{1, 2, 3}; };
    const int fd = openMP();
    unsigned char buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    unsigned char out[6];
    int len = -7;
    ASSERT_EQ(getResponse(fd, 0x32, buf, sizeof buf, out, sizeof out, &len), 0);
    closeMP(fd);
    ASSERT_EQ(fake_channel().written.size(), 1u);
    EXPECT_EQ(hex(fake_channel().written[0]), "0800adde32000000");
    EXPECT_EQ(len, 3);
    // outSz bytes are delivered: the reply, then the driver buffer's zeros.
    EXPECT_EQ(hex(out, sizeof out), "010203000000");
}

TEST_F(ChannelTest, GetResponseSendsACallerHeaderUnchangedAndAcceptsNoLengthPointer) {
    fake_channel().responder = [](const Bytes &) { return Bytes{7}; };
    const int fd = openMP();
    unsigned char buf[10] = {10, 0, 0x34, 0x12, 0, 0, 1, 0, 0xAB, 0xCD};
    ASSERT_EQ(getResponse(fd, 0xFF, buf, sizeof buf, buf, sizeof buf, nullptr), 0);
    closeMP(fd);
    EXPECT_EQ(hex(fake_channel().written[0]), "0a00341200000100abcd");
    EXPECT_EQ(buf[0], 7); // same buffer for request and reply
}

TEST_F(ChannelTest, ReadFailureStillDeliversZeroBytes) {
    const int fd = openMP();
    unsigned char out[16];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_LT(mpchan_read(fd, out, sizeof out), 0); // nothing was written: no reply
    EXPECT_EQ(hex(out, sizeof out), std::string(32, '0'));
    unsigned char hdr[8] = {};
    EXPECT_EQ(getResponse(fd, 0x32, hdr, 8, out, sizeof out, nullptr), -1);
    closeMP(fd);
}

TEST_F(ChannelTest, RequestPacketLayout) {
    fake_channel().responder = [](const Bytes &rq) { return ipmi_reply(rq, 0, {}); };
    const Exchange ex = exec(0x36, 0x02, {0x04, 0x04, 0x00, 'V', 'Q', 'H', 'V', 'M', '8', 0}, 9);
    ASSERT_EQ(ex.result, 0);
    const Bytes &p = fake_channel().written.at(0);
    ASSERT_EQ(p.size(), 20u);
    const std::string h = hex(p);
    EXPECT_EQ(h.substr(0, 4), "1400");                  // PktLen 20
    EXPECT_EQ(h.substr(8), "00000100d80204040056514856" // PktCmd 0, svc 1, NetFN/LUN, cmd
                           "4d3800");
}

TEST_F(ChannelTest, SequenceNumbersRunFromOneToSixtyFourAndWrap) {
    fake_channel().responder = [](const Bytes &rq) { return ipmi_reply(rq, 0, {}); };
    std::vector<int> seqs;
    for (int i = 0; i < 130; ++i) {
        ASSERT_EQ(exec(0x06, 0x01, {}, 0).result, 0);
        seqs.push_back(seq_of(fake_channel().written.back()));
    }
    int wraps = 0;
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        ASSERT_GE(seqs[i], 1);
        ASSERT_LE(seqs[i], 64);
        if (seqs[i - 1] == 64) {
            EXPECT_EQ(seqs[i], 1);
            ++wraps;
        } else {
            EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
        }
    }
    EXPECT_GE(wraps, 2);
}

struct RejectCase {
    const char *name;
    void (*spoil)(Bytes &reply);
};

class ChannelRejectTest : public ChannelTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ChannelRejectTest, MismatchedReplyGivesOneAndStoresNothing) {
    fake_channel().responder = [](const Bytes &rq) {
        Bytes r = ipmi_reply(rq, 0, {1, 2, 3, 4});
        GetParam().spoil(r);
        return r;
    };
    const Exchange ex = exec(0x36, 0x02, {1}, 4);
    EXPECT_EQ(ex.result, 1);
    EXPECT_EQ(ex.ccode, 0xAA);
    EXPECT_EQ(ex.reply_len, 0); // cleared before the exchange, never set
    EXPECT_EQ(hex(ex.resp), "eeeeeeee");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelRejectTest,
    ::testing::Values(RejectCase{"seq", [](Bytes &r) { r[2] ^= 0x01; }},
                      RejectCase{"netfn_not_plus_one", [](Bytes &r) { r[8] = 0x36 << 2; }},
                      RejectCase{"cmd", [](Bytes &r) { r[9] = 0x03; }},
                      // Ten bytes pass the header checks but hold no completion code.
                      RejectCase{"shorter_than_11", [](Bytes &r) { r.resize(10); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChannelTest, ElevenByteReplyLeavesTheCallerBufferUntouched) {
    fake_channel().responder = [](const Bytes &rq) { return ipmi_reply(rq, 0xC1, {}); };
    const Exchange ex = exec(0x36, 0x02, {1}, 4);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.ccode, 0xC1);
    EXPECT_EQ(ex.reply_len, 0);
    EXPECT_EQ(hex(ex.resp), "eeeeeeee");
}

TEST_F(ChannelTest, ShortReplyIsCopiedToTheFullCapacityWithZeros) {
    fake_channel().responder = [](const Bytes &rq) {
        return ipmi_reply(rq, 0, {0x11, 0x22, 0x33, 0x44});
    };
    const Exchange ex = exec(0x36, 0x02, {1}, 9);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.reply_len, 4);
    EXPECT_EQ(hex(ex.resp), "112233440000000000");
}

TEST_F(ChannelTest, FailedExchangeIsTriedTwiceWithTheSameSequenceNumber) {
    const Exchange ex = exec(0x36, 0x02, {1, 2}, 4);
    EXPECT_EQ(ex.result, -1);
    ASSERT_EQ(fake_channel().written.size(), 2u);
    EXPECT_EQ(fake_channel().written[0], fake_channel().written[1]);

    // A second attempt that is answered is accepted.
    int calls = 0;
    fake_channel().written.clear();
    fake_channel().responder = [&calls](const Bytes &rq) -> std::optional<Bytes> {
        if (calls++ == 0) return std::nullopt;
        return ipmi_reply(rq, 0, {5});
    };
    const Exchange ok = exec(0x36, 0x02, {1, 2}, 1);
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(hex(ok.resp), "05");
    ASSERT_EQ(fake_channel().written.size(), 2u);
    EXPECT_EQ(fake_channel().written[0], fake_channel().written[1]);
}

TEST_F(ChannelTest, FailedWritesGiveMinusOne) {
    fake_channel().fail_writes = true;
    EXPECT_EQ(exec(0x36, 0x02, {1}, 4).result, -1);
    EXPECT_EQ(fake_channel().reads, 0);
}

// --- limits of the C interface ------------------------------------------------

TEST_F(ChannelTest, GetResponseRefusesAnOwnCommandShorterThanItsHeader) {
    fake_channel().responder = [](const Bytes &) { return Bytes{1, 2, 3}; };
    const int fd = openMP();
    for (std::size_t size = 0; size < 8; ++size) {
        SCOPED_TRACE(size);
        // The header would land past the first size bytes.
        unsigned char buf[16];
        std::memset(buf, 0x5A, sizeof buf);
        unsigned char out[8];
        int len = -7;
        EXPECT_EQ(getResponse(fd, 0x32, buf, size, out, sizeof out, &len), -1);
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(16, 0x5A));
        EXPECT_EQ(len, -7);
    }
    closeMP(fd);
    EXPECT_TRUE(fake_channel().written.empty());
    EXPECT_EQ(fake_channel().reads, 0);
}

TEST_F(ChannelTest, RequestLongerThanThePacketIsRefusedAndNothingIsSent) {
    fake_channel().responder = [](const Bytes &rq) { return ipmi_reply(rq, 0, {}); };
    Bytes longest(502);
    for (std::size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<std::uint8_t>(i);
    // 502 data bytes fill the 512-byte packet exactly.
    const Exchange fits = exec(0x36, 0x02, longest, 0);
    EXPECT_EQ(fits.result, 0);
    ASSERT_EQ(fake_channel().written.size(), 1u);
    const Bytes &p = fake_channel().written[0];
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(hex(Bytes(p.begin(), p.begin() + 2)), "0002");
    EXPECT_EQ(Bytes(p.begin() + 10, p.end()), longest);

    fake_channel().written.clear();
    Bytes too_long = longest;
    too_long.push_back(0xFF);
    const Exchange refused = exec(0x36, 0x02, too_long, 4);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.reply_len, 0);
    EXPECT_EQ(refused.ccode, 0xAA);
    EXPECT_EQ(hex(refused.resp), "eeeeeeee");
    EXPECT_TRUE(fake_channel().written.empty());
}

// The reply length counts the data the reply carried; only what fits the
// caller's room (and the response packet) is copied.
struct ReplyCountCase {
    const char *name;
    std::size_t data_bytes;  // in the reply
    unsigned short capacity; // usRespDataLen
    std::size_t copied;      // bytes of the reply's data in the caller's buffer
};

class ReplyCount : public ChannelTest, public ::testing::WithParamInterface<ReplyCountCase> {};

TEST_P(ReplyCount, CountsTheReplyAndCopiesWhatFits) {
    const auto &c = GetParam();
    Bytes data(c.data_bytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    fake_channel().responder = [data](const Bytes &rq) { return ipmi_reply(rq, 0, data); };
    const Exchange ex = exec(0x36, 0x02, {1}, c.capacity);
    ASSERT_EQ(ex.result, 0);
    EXPECT_EQ(ex.reply_len, c.data_bytes);
    ASSERT_EQ(ex.resp.size(), c.capacity);
    EXPECT_EQ(Bytes(ex.resp.begin(), ex.resp.begin() + static_cast<long>(c.copied)),
              Bytes(data.begin(), data.begin() + static_cast<long>(c.copied)));
    // Past the copied bytes the caller's buffer is as it was.
    EXPECT_EQ(Bytes(ex.resp.begin() + static_cast<long>(c.copied), ex.resp.end()),
              Bytes(c.capacity - c.copied, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyCount,
                         ::testing::Values(ReplyCountCase{"fits", 4, 4, 4},
                                           ReplyCountCase{"more_than_the_room", 20, 4, 4},
                                           // The response packet holds 501 data bytes: a longer
                                           // reply is counted whole and copied up to them.
                                           ReplyCountCase{"more_than_the_packet", 700, 600, 501}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
