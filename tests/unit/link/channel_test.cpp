// Channel transport and IPMI framing against the scripted channel.
#include "link/ipmi.h"
#include "scripted_channel.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using zul::testing::Bytes;
using zul::testing::fake_channel;
using zul::testing::fake_clock;
using zul::testing::hex;
using zul::testing::ipmi_reply;
using zul::testing::ipmi_request;
using zul::testing::no_reply_to;
using zul::testing::reply_to;
using zul::testing::unhex;
using zul::testing::write_fails;

namespace {

// Adds nothing to the scripted fixture but a suite name of its own and a common base for the two
// parameterized suites below.
class ChannelTest : public zul::testing::ScriptedChannelTest {};

// Holds what one command gave back. The starting values 0xBEEF and 0xAA are markers: a test can
// tell a field the call left alone from one it set to 0.
struct Exchange {
    int result = 0;
    unsigned short reply_len = 0xBEEF;
    unsigned char ccode = 0xAA;
    Bytes resp;
};

// Runs one command from open to close, so a test needs to script only the exchange. The response
// buffer starts as 0xEE bytes to show which of them the call wrote. The open is checked with
// EXPECT because an ASSERT can only be used in a function returning void.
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
    // The request points into ex, so resp must not be resized between here and the end of the
    // call.
    req.pucRespData = ex.resp.data();
    req.usRespDataLen = capacity;
    req.pusReplyLen = &ex.reply_len;
    req.pucCCode = &ex.ccode;
    ex.result = OsKcsExecCmd_QLNK(fd, &req);
    closeMP(fd);
    return ex;
}

TEST_F(ChannelTest, OpenTriesEveryInstanceInOrderAndTakesTheFirstFree) {
    // Instance 0 counts as taken, so the open has to move on to instance 1.
    fake_channel().held = {0};
    const int fd = openMP();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fake_channel().open_attempts.size(), 2u);
    EXPECT_EQ(fake_channel().open_attempts[0], "/vmfs/devices/char/vmkdriver/mpchan-d0ccb0");
    EXPECT_EQ(fake_channel().open_attempts[1], "/vmfs/devices/char/vmkdriver/mpchan-d0ccb1");
    closeMP(fd);
}

TEST_F(ChannelTest, OpenFailsAfterExactlySixteenAttempts) {
    for (int i = 0; i < 16; ++i)
        fake_channel().held.insert(i);
    EXPECT_EQ(openMP(), -1);
    // The exact count matters as much as the last name: instances 0 to 15 are tried once each and
    // there is no seventeenth attempt.
    ASSERT_EQ(fake_channel().open_attempts.size(), 16u);
    EXPECT_EQ(fake_channel().open_attempts[15], "/vmfs/devices/char/vmkdriver/mpchan-d0ccb15");
    closeMP(-1); // ignored
}

TEST_F(ChannelTest, GetResponseFillsTheHeaderOfOwnCommandsAndPausesBeforeTheRead) {
    fake_channel().expect({reply_to(unhex("0800 adde 3200 0000"), {1, 2, 3})});
    const int fd = openMP();
    // The nines show that getResponse writes the whole header: the bytes expected on the channel
    // hold none of them. The header is little-endian, so 0800 is the length 8 and 3200 the command
    // 0x32.
    unsigned char buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    unsigned char out[6];
    int len = -7;
    ASSERT_EQ(getResponse(fd, 0x32, buf, sizeof buf, out, sizeof out, &len), 0);
    closeMP(fd);
    EXPECT_EQ(len, 3);
    // outSz bytes are delivered: the reply, then the driver buffer's zeros.
    EXPECT_EQ(hex(out, sizeof out), "010203000000");
    // 100 microseconds between the write and the driver read.
    EXPECT_EQ(fake_clock().waits, std::vector<std::string>{"usleep 100"});
}

TEST_F(ChannelTest, GetResponseSendsACallerHeaderUnchangedAndAcceptsNoLengthPointer) {
    fake_channel().expect({reply_to(unhex("0a00 3412 0000 0100 abcd"), {7})});
    const int fd = openMP();
    // Command 0xFF marks a header built by the caller: length 10, sequence number 0x1234, service
    // 1, then two data bytes. The scripted step expects exactly these bytes.
    unsigned char buf[10] = {10, 0, 0x34, 0x12, 0, 0, 1, 0, 0xAB, 0xCD};
    ASSERT_EQ(getResponse(fd, 0xFF, buf, sizeof buf, buf, sizeof buf, nullptr), 0);
    closeMP(fd);
    EXPECT_EQ(buf[0], 7); // same buffer for request and reply
}

TEST_F(ChannelTest, ReadFailureStillDeliversZeroBytes) {
    fake_channel().expect({no_reply_to(unhex("0800 adde 3200 0000"))});
    const int fd = openMP();
    unsigned char out[16];
    // The fill makes the zeros visible: 32 hex digits of 0 mean that all 16 bytes were overwritten
    // although the read failed.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_LT(mpchan_read(fd, out, sizeof out), 0); // nothing was written: no reply
    EXPECT_EQ(hex(out, sizeof out), std::string(32, '0'));
    unsigned char hdr[8] = {};
    EXPECT_EQ(getResponse(fd, 0x32, hdr, 8, out, sizeof out, nullptr), -1);
    closeMP(fd);
}

// The length 20 is 8 header bytes, 2 for NetFN/LUN and command, and 10 of data. NetFN 0x36 shifted
// left by 2 with LUN 0 gives the byte 0xd8.
TEST_F(ChannelTest, RequestPacketLayout) {
    // PktLen 20, sequence number 1, PktCmd 0, service 1, NetFN/LUN, command, data.
    fake_channel().expect({reply_to(unhex("1400 0100 0000 0100 d8 02 040400 565148564d3800"),
                                    ipmi_reply(1, 0x36, 0x02, 0, {}))});
    const Exchange ex = exec(0x36, 0x02, {0x04, 0x04, 0x00, 'V', 'Q', 'H', 'V', 'M', '8', 0}, 9);
    EXPECT_EQ(ex.result, 0);
}

TEST_F(ChannelTest, SequenceNumbersRunFromOneToSixtyFourAndWrap) {
    for (int i = 0; i < 130; ++i) {
        // Requests 0 to 63 carry 1 to 64, request 64 carries 1 again and request 129 carries 2, so
        // the run crosses the wrap twice. Since exec opens and closes the channel each time, the
        // counter must outlive a single open.
        const auto seq = static_cast<std::uint16_t>(i % 64 + 1);
        fake_channel().expect(
            {reply_to(ipmi_request(seq, 0x06, 0x01, {}), ipmi_reply(seq, 0x06, 0x01, 0, {}))});
        ASSERT_EQ(exec(0x06, 0x01, {}, 0).result, 0) << "request " << i;
    }
}

// One way to damage a well-formed reply: spoil edits it in place so that a single check has to
// turn it down.
struct RejectCase {
    const char *name;
    void (*spoil)(Bytes &reply);
};

class ChannelRejectTest : public ChannelTest, public ::testing::WithParamInterface<RejectCase> {};

// The reply's data would fill the caller's four bytes exactly, so a reply accepted by mistake
// would replace the 0xEE fill. Result 1 keeps a mismatched reply apart from a failed exchange,
// which gives -1.
TEST_P(ChannelRejectTest, MismatchedReplyGivesOneAndStoresNothing) {
    Bytes reply = ipmi_reply(1, 0x36, 0x02, 0, {1, 2, 3, 4});
    GetParam().spoil(reply);
    fake_channel().expect({reply_to(ipmi_request(1, 0x36, 0x02, {1}), reply)});
    const Exchange ex = exec(0x36, 0x02, {1}, 4);
    EXPECT_EQ(ex.result, 1);
    EXPECT_EQ(ex.ccode, 0xAA);
    EXPECT_EQ(ex.reply_len, 0); // cleared before the exchange, never set
    EXPECT_EQ(hex(ex.resp), "eeeeeeee");
}

// Offsets in the reply: 2 is the sequence number, 4 and 5 the command number, 6 and 7 the service,
// 8 NetFN/LUN, 9 the command and 10 the completion code. An answer to NetFN 0x36 carries 0x37 << 2
// = 0xDC at offset 8; the second case puts the request's own 0xD8 there.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChannelRejectTest,
    ::testing::Values(RejectCase{"seq", [](Bytes &r) { r[2] ^= 0x01; }},
                      RejectCase{"netfn_not_plus_one", [](Bytes &r) { r[8] = 0x36 << 2; }},
                      RejectCase{"cmd", [](Bytes &r) { r[9] = 0x03; }},
                      // An IPMI answer comes on service 1 with command number 0;
                      // any other channel header is another conversation's.
                      RejectCase{"svc_2", [](Bytes &r) { r[6] = 2; }},
                      RejectCase{"svc_0", [](Bytes &r) { r[6] = 0; }},
                      RejectCase{"svc_high_byte", [](Bytes &r) { r[7] = 1; }},
                      RejectCase{"cmdno_1", [](Bytes &r) { r[4] = 1; }},
                      RejectCase{"cmdno_high_byte", [](Bytes &r) { r[5] = 1; }},
                      // Ten bytes pass the header checks but hold no completion code.
                      RejectCase{"shorter_than_11", [](Bytes &r) { r.resize(10); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Eleven bytes are the header fields and the completion code with no data behind them. The result
// is 0 even with completion code 0xC1, so a caller has to look at the code as well as the result.
TEST_F(ChannelTest, ElevenByteReplyLeavesTheCallerBufferUntouched) {
    fake_channel().expect(
        {reply_to(ipmi_request(1, 0x36, 0x02, {1}), ipmi_reply(1, 0x36, 0x02, 0xC1, {}))});
    const Exchange ex = exec(0x36, 0x02, {1}, 4);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.ccode, 0xC1);
    EXPECT_EQ(ex.reply_len, 0);
    EXPECT_EQ(hex(ex.resp), "eeeeeeee");
}

TEST_F(ChannelTest, ShortReplyIsCopiedToTheFullCapacityWithZeros) {
    fake_channel().expect({reply_to(ipmi_request(1, 0x36, 0x02, {1}),
                                    ipmi_reply(1, 0x36, 0x02, 0, {0x11, 0x22, 0x33, 0x44}))});
    // Four data bytes meet a capacity of 9: the other five become zeros instead of keeping 0xEE.
    // Only reply_len tells a caller where the real data ends.
    const Exchange ex = exec(0x36, 0x02, {1}, 9);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.reply_len, 4);
    EXPECT_EQ(hex(ex.resp), "112233440000000000");
}

TEST_F(ChannelTest, FailedExchangeIsTriedTwiceWithTheSameSequenceNumber) {
    const Bytes first = ipmi_request(1, 0x36, 0x02, {1, 2});
    // Both steps expect the same bytes, so a retry with a new sequence number would not match the
    // script.
    fake_channel().expect({no_reply_to(first), no_reply_to(first)});
    EXPECT_EQ(exec(0x36, 0x02, {1, 2}, 4).result, -1);
    // Each try pauses between its write and its read; nothing else waits.
    EXPECT_EQ(fake_clock().waits, (std::vector<std::string>{"usleep 100", "usleep 100"}));

    // A second try that is answered is accepted.
    const Bytes second = ipmi_request(2, 0x36, 0x02, {1, 2});
    // The failed command used up one number for its two tries, so this one carries 2. The same
    // request must go out again before the answer is taken.
    fake_channel().expect(
        {no_reply_to(second), reply_to(second, ipmi_reply(2, 0x36, 0x02, 0, {5}))});
    const Exchange ok = exec(0x36, 0x02, {1, 2}, 1);
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(hex(ok.resp), "05");
}

TEST_F(ChannelTest, FailedWritesGiveMinusOne) {
    const Bytes request = ipmi_request(1, 0x36, 0x02, {1});
    // Both tries end at the write, so there is neither a pause nor a read.
    fake_channel().expect({write_fails(request), write_fails(request)});
    EXPECT_EQ(exec(0x36, 0x02, {1}, 4).result, -1);
    EXPECT_EQ(fake_channel().reads, 0);
    EXPECT_TRUE(fake_clock().waits.empty());
}

// --- limits of the C interface ------------------------------------------------

TEST_F(ChannelTest, GetResponseRefusesAnOwnCommandShorterThanItsHeader) {
    // No step: any write fails the test.
    const int fd = openMP();
    // The sizes run up to 7, one short of the 8 header bytes.
    for (std::size_t size = 0; size < 8; ++size) {
        SCOPED_TRACE(size);
        // The header would land past the first size bytes.
        unsigned char buf[16];
        // The buffer is larger than any size passed in, so a header written past the stated size
        // would show up in the fill instead of damaging the stack.
        std::memset(buf, 0x5A, sizeof buf);
        unsigned char out[8];
        int len = -7;
        EXPECT_EQ(getResponse(fd, 0x32, buf, size, out, sizeof out, &len), -1);
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(16, 0x5A));
        // The refusal comes before the length is stored, so the caller's value stays.
        EXPECT_EQ(len, -7);
    }
    closeMP(fd);
    EXPECT_TRUE(fake_channel().written.empty());
    EXPECT_EQ(fake_channel().reads, 0);
}

TEST_F(ChannelTest, RequestLongerThanThePacketIsRefusedAndNothingIsSent) {
    // The limit is 512 - 8 header bytes - NetFN/LUN and command = 502.
    Bytes longest(502);
    for (std::size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<std::uint8_t>(i);
    // 502 data bytes fill the 512-byte packet exactly.
    const Bytes full = ipmi_request(1, 0x36, 0x02, longest);
    ASSERT_EQ(full.size(), 512u);
    // The length field is little-endian: 512 is 0x0200 and travels as 00 02.
    EXPECT_EQ(hex(Bytes(full.begin(), full.begin() + 2)), "0002");
    fake_channel().expect({reply_to(full, ipmi_reply(1, 0x36, 0x02, 0, {}))});
    const Exchange fits = exec(0x36, 0x02, longest, 0);
    EXPECT_EQ(fits.result, 0);

    // One byte more: no step, nothing may be written.
    Bytes too_long = longest;
    too_long.push_back(0xFF);
    const Exchange refused = exec(0x36, 0x02, too_long, 4);
    EXPECT_EQ(refused.result, -1);
    // The reply length is cleared even for a refused request, while the completion code and the
    // response buffer are left alone.
    EXPECT_EQ(refused.reply_len, 0);
    EXPECT_EQ(refused.ccode, 0xAA);
    EXPECT_EQ(hex(refused.resp), "eeeeeeee");
    // The one write is the request that fitted.
    EXPECT_EQ(fake_channel().written.size(), 1u);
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
    // Differing neighbours make a copy that starts at the wrong offset fail the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    fake_channel().expect(
        {reply_to(ipmi_request(1, 0x36, 0x02, {1}), ipmi_reply(1, 0x36, 0x02, 0, data))});
    const Exchange ex = exec(0x36, 0x02, {1}, c.capacity);
    ASSERT_EQ(ex.result, 0);
    // For a reply of 20 bytes and room for 4 this is 20, so a caller must not read reply_len bytes
    // from its buffer without comparing it with the capacity.
    EXPECT_EQ(ex.reply_len, c.data_bytes);
    ASSERT_EQ(ex.resp.size(), c.capacity);
    // In the largest case 501 of the 600 bytes are compared with the reply, and the last 99 must
    // still hold the fill.
    EXPECT_EQ(Bytes(ex.resp.begin(), ex.resp.begin() + static_cast<long>(c.copied)),
              Bytes(data.begin(), data.begin() + static_cast<long>(c.copied)));
    // Past the copied bytes the caller's buffer is as it was.
    EXPECT_EQ(Bytes(ex.resp.begin() + static_cast<long>(c.copied), ex.resp.end()),
              Bytes(c.capacity - c.copied, 0xEE));
}

// The figure 501 is the 512-byte packet less the 11 bytes up to and including the completion code.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyCount,
                         ::testing::Values(ReplyCountCase{"fits", 4, 4, 4},
                                           ReplyCountCase{"more_than_the_room", 20, 4, 4},
                                           // The response packet holds 501 data bytes: a longer
                                           // reply is counted whole and copied up to them.
                                           ReplyCountCase{"more_than_the_packet", 700, 600, 501}),
                         [](const auto &info) { return std::string(info.param.name); });

// Calls exec_ipmi directly because its copied count is not among the outputs that exec collects.
TEST_F(ChannelTest, CopiedCountIsTheReplyDataWithinTheCapacity) {
    struct Case {
        std::size_t data_bytes;
        unsigned short capacity;
        std::size_t copied;
        unsigned short reply_len;
    };
    // In {6, 4, 4, 6} six bytes arrive and four fit, so the two counts part. In {4, 9, 4, 4} the
    // zeros that fill the room up to 9 are not counted as copied.
    const Case cases[] = {{0, 4, 0, 0}, {4, 9, 4, 4}, {6, 4, 4, 6}, {4, 4, 4, 4}};
    std::uint16_t seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data_bytes);
        // Each exchange takes the next sequence number, so the four rows expect 1 to 4.
        ++seq;
        fake_channel().expect(
            {reply_to(ipmi_request(seq, 0x36, 0x02, {}),
                      ipmi_reply(seq, 0x36, 0x02, 0, Bytes(c.data_bytes, 0x5A)))});
        const int fd = openMP();
        Bytes resp(c.capacity, 0xEE);
        unsigned short reply_len = 0xBEEF;
        unsigned char ccode = 0xAA;
        // The braces zero the packet, which leaves the request data pointer null and its length 0:
        // these commands carry no data.
        KCS_REQPKT req{};
        req.ucNetFN = 0x36;
        req.ucCommand = 0x02;
        req.pucRespData = resp.data();
        req.usRespDataLen = c.capacity;
        req.pusReplyLen = &reply_len;
        req.pucCCode = &ccode;
        // No row expects 99, so the row without data proves that the count is really set to 0.
        std::size_t copied = 99;
        EXPECT_EQ(zul::link::exec_ipmi(fd, req, &copied), 0);
        closeMP(fd);
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(reply_len, c.reply_len);
        EXPECT_EQ(ccode, 0);
        // The reply's data, then zeros to the capacity; untouched without data.
        std::string want;
        // Row {4, 9, 4, 4} gives four times 5a and five times 00, while row {0, 4, 0, 0} gives
        // four times ee, because a reply without data leaves the buffer alone.
        for (std::size_t i = 0; i < c.capacity; ++i)
            want += c.data_bytes == 0 ? "ee" : i < c.copied ? "5a" : "00";
        EXPECT_EQ(hex(resp), want);
    }
}

} // namespace
