// NVRAM variable access and the stored settings against the scripted
// channel: the exact request records, scripted response records, retries
// and their waits.
#include "scripted_channel.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <string>

using zul::testing::Bytes;
using zul::testing::fake_channel;
using zul::testing::fake_clock;
using zul::testing::hex;
using zul::testing::no_reply_to;
using zul::testing::reply_to;
using zul::testing::unhex;

namespace {

class NvramTest : public zul::testing::ScriptedChannelTest {};

// The OEM NVRAM access request carrying a record, and its reply carrying a
// response record (both given in hex).
Bytes request(std::uint16_t seq, const std::string &record) {
    return zul::testing::ipmi_request(seq, 0x36, 0x02, unhex(record));
}
Bytes reply(std::uint16_t seq, const std::string &record, std::uint8_t ccode = 0) {
    return zul::testing::ipmi_reply(seq, 0x36, 0x02, ccode, unhex(record));
}

const std::string kVQHVM8 = hex(std::string_view("VQHVM8"));
const std::string kVQHVM9 = hex(std::string_view("VQHVM9"));
const std::string kVQHVM6 = hex(std::string_view("VQHVM6"));

// Records: sub-type 4 (read) or 5 (write), the 16-bit size, the name and
// its NUL, the value; responses: sub-type, status, 16-bit size, value.
const std::string kRead8 = "040400" + kVQHVM8 + "00";
const std::string kRead9 = "040400" + kVQHVM9 + "00";
const std::string kRead6 = "040100" + kVQHVM6 + "00";

TEST_F(NvramTest, IntervalWriteSendsTheExactRecord) {
    fake_channel().expect(
        {reply_to(unhex("1800 0100 0000 0100 d802 050400" + kVQHVM8 + "00 58020000"),
                  reply(1, "05 00 0000"))});
    EXPECT_EQ(setIntervalEV(8, 600), 0);
}

TEST_F(NvramTest, IntervalIsStoredAsItsLow32Bits) {
    fake_channel().expect(
        {reply_to(request(1, "050400" + kVQHVM9 + "00 05000000"), reply(1, "05 00 0000"))});
    EXPECT_EQ(setIntervalEV(9, 0x100000005UL), 0);
}

TEST_F(NvramTest, IntervalReadSendsTheExactRecordAndDecodesLittleEndian) {
    fake_channel().expect({
        reply_to(unhex("1400 0100 0000 0100 d802" + kRead9), reply(1, "04 00 0400 2c010000")),
        // Fewer value bytes leave the high bytes 0.
        reply_to(request(2, kRead8), reply(2, "04 00 0100 5a")),
    });
    EXPECT_EQ(getIntervalEV(9), 300u);
    EXPECT_EQ(getIntervalEV(8), 0x5Au);
    EXPECT_TRUE(fake_clock().seconds_slept().empty());
}

TEST_F(NvramTest, RevModeFlagIsOneByte) {
    fake_channel().expect({
        reply_to(request(1, "050100" + kVQHVM6 + "00 01"), reply(1, "05 00 0000")),
        reply_to(request(2, kRead6), reply(2, "04 00 0100 01")),
        reply_to(request(3, kRead6), reply(3, "04 00 0100 fe")),
    });
    EXPECT_EQ(setRevModeConfig(1), 0);
    EXPECT_EQ(getRevModeConfig(), 1);
    EXPECT_EQ(getRevModeConfig(), 0xFE);
}

TEST_F(NvramTest, MissingVariableIsWrittenWithZeroThroughASecondHandle) {
    fake_channel().expect({
        reply_to(request(1, kRead8), reply(1, "04 88 0000")),
        reply_to(request(2, "050400" + kVQHVM8 + "00 00000000"), reply(2, "05 00 0000")),
        reply_to(request(3, kRead6), reply(3, "04 88 0000")),
        reply_to(request(4, "050100" + kVQHVM6 + "00 00"), reply(4, "05 00 0000")),
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The read's handle is still open while the default is written.
    EXPECT_EQ(fake_channel().open_at_write, (std::vector<int>{1, 2, 1, 2}));
}

TEST_F(NvramTest, NestedDefaultWriteReportsItsOwnFailure) {
    fake_channel().expect({
        reply_to(request(1, kRead8), reply(1, "04 88 0000")),
        reply_to(request(2, "050400" + kVQHVM8 + "00 00000000"), reply(2, "05 05 0000")),
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Set Periodic Trap Interval Failed with error [0x5]!\n");
}

TEST_F(NvramTest, NonzeroReadStatusPrintsForIntervalsOnlyAndIsNotRetried) {
    fake_channel().expect({
        reply_to(request(1, kRead9), reply(1, "04 05 0000")),
        reply_to(request(2, kRead6), reply(2, "04 05 0000")),
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(9), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Get Periodic Trap Interval Failed! return status [0x5]\n");
    EXPECT_TRUE(fake_clock().seconds_slept().empty());
}

TEST_F(NvramTest, NonzeroWriteStatusFailsTheStore) {
    fake_channel().expect({
        reply_to(request(1, "050400" + kVQHVM8 + "00 1e000000"), reply(1, "05 ff 0000")),
        reply_to(request(2, "050100" + kVQHVM6 + "00 01"), reply(2, "05 ff 0000")),
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(setIntervalEV(8, 30), 1);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Set Periodic Trap Interval Failed with error [0xff]!\n");
}

TEST_F(NvramTest, ValueLargerThanTheCapacityIsNotDelivered) {
    fake_channel().expect({
        reply_to(request(1, kRead8), reply(1, "04 00 0600 010203040506")),
        reply_to(request(2, kRead8), reply(2, "04 00 0600 010203040506")),
    });
    EXPECT_EQ(getIntervalEV(8), 0u);
    unsigned char buf[4] = {9, 9, 9, 9};
    unsigned char status = 0x77;
    unsigned long len = 99;
    const int fd = openMP();
    EXPECT_EQ(OsGetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM8")), buf, 4,
                      &status, &len),
              0);
    closeMP(fd);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(hex(buf, 4), "09090909");
}

// A read is made up to three times, one second after each failed attempt
// (the third included); each attempt is one exchange, itself tried twice
// when no reply comes. A rejected reply (a completion code) fails the
// attempt as well.
struct RetryCase {
    const char *what;
    int answered_at; // the attempt that is answered; 0: none
    bool rejected;   // failed attempts get completion code C1 instead of no reply
    unsigned long value;
    std::vector<unsigned> sleeps;
};

TEST_F(NvramTest, ReadIsTriedThreeTimesWithASleepAfterEachFailedAttempt) {
    const RetryCase cases[] = {
        {"first attempt answered", 1, false, 300, {}},
        {"second attempt answered", 2, false, 300, {1}},
        {"third attempt answered", 3, false, 300, {1, 1}},
        {"no attempt answered", 0, false, 0, {1, 1, 1}},
        {"every reply rejected", 0, true, 0, {1, 1, 1}},
        {"first reply rejected", 2, true, 300, {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zul::testing::reset_fake_clock();
        zul::channel::set_last_seqno(0);
        for (std::uint16_t attempt = 1; attempt <= 3; ++attempt) {
            const Bytes rq = request(attempt, kRead8);
            if (attempt == c.answered_at) {
                fake_channel().expect({reply_to(rq, reply(attempt, "04 00 0400 2c010000"))});
                break;
            }
            if (c.rejected) {
                fake_channel().expect({reply_to(rq, reply(attempt, "", 0xC1))});
            } else {
                fake_channel().expect({no_reply_to(rq), no_reply_to(rq)});
            }
        }
        EXPECT_EQ(getIntervalEV(8), c.value);
        EXPECT_EQ(fake_clock().seconds_slept(), c.sleeps);
        verify_channel();
    }
}

TEST_F(NvramTest, UnansweredReadWaitsAfterItsTriesAndAStoreIsNeverRetried) {
    const Bytes store = request(1, "050400" + kVQHVM8 + "00 3c000000");
    fake_channel().expect({no_reply_to(store), no_reply_to(store)});
    EXPECT_EQ(setIntervalEV(8, 60), 1);
    EXPECT_EQ(fake_clock().waits, (std::vector<std::string>{"usleep 100", "usleep 100"}));

    zul::testing::reset_fake_clock();
    for (std::uint16_t seq = 2; seq <= 4; ++seq)
        fake_channel().expect(
            {no_reply_to(request(seq, kRead8)), no_reply_to(request(seq, kRead8))});
    EXPECT_EQ(getIntervalEV(8), 0u);
    const std::vector<std::string> attempt = {"usleep 100", "usleep 100", "sleep 1"};
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), attempt.begin(), attempt.end());
    EXPECT_EQ(fake_clock().waits, three);
}

TEST_F(NvramTest, OtherVariableNumbersSendNothing) {
    EXPECT_EQ(setIntervalEV(7, 60), 0);
    EXPECT_EQ(getIntervalEV(10), 0u);
    EXPECT_TRUE(fake_channel().written.empty());
    EXPECT_EQ(fake_channel().open_attempts.size(), 2u);
}

TEST_F(NvramTest, NoChannelMeansSilentFailure) {
    for (int i = 0; i < 16; ++i)
        fake_channel().held.insert(i);
    EXPECT_EQ(setIntervalEV(8, 60), 1);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_TRUE(fake_channel().written.empty());
    EXPECT_TRUE(fake_clock().waits.empty());
}

TEST_F(NvramTest, NonzeroCompletionCodeIsNoAnswer) {
    fake_channel().expect({reply_to(request(1, "050100" + kVQHVM6 + "00 01"), reply(1, "", 0xC1))});
    unsigned char status = 0x77;
    const int fd = openMP();
    unsigned char v = 1;
    EXPECT_EQ(OsSetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM6")), &v, 1,
                      &status),
              1);
    closeMP(fd);
    EXPECT_EQ(status, 0x77);
}

} // namespace
