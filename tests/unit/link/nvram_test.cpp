// NVRAM variable access and the stored settings against the scripted
// channel: the exact request records, scripted response records, retries
// and their waits.
#include "link/settings.h"
#include "scripted_channel.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// The lines said when an access got no valid answer.
const std::string kGet8NoAnswer =
    " Get Periodic Trap Interval Failed! no answer from the management processor\n";
const std::string kGet9NoAnswer =
    " Get Usage Log Interval Failed! no answer from the management processor\n";
const std::string kGet6NoAnswer =
    " Get PQT Reverse Mode Failed! no answer from the management processor\n";
const std::string kSet8NoAnswer =
    "Set Periodic Trap Interval Failed! no answer from the management processor\n";
const std::string kSet9NoAnswer =
    "Set Usage Log Interval Failed! no answer from the management processor\n";
const std::string kSet6NoAnswer =
    "Set PQT Reverse Mode Failed! no answer from the management processor\n";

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

TEST_F(NvramTest, NonzeroReadStatusPrintsItsLineAndIsNotRetried) {
    fake_channel().expect({
        reply_to(request(1, kRead9), reply(1, "04 05 0000")),
        reply_to(request(2, kRead6), reply(2, "04 05 0000")),
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(9), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Get Periodic Trap Interval Failed! return status [0x5]\n"
              " Get PQT Reverse Mode Failed! return status [0x5]\n");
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

TEST_F(NvramTest, ValueLargerThanTheCapacityIsAFailedReadAndRetried) {
    // Announced and carried: six bytes cannot be the four-byte interval.
    for (std::uint16_t seq = 1; seq <= 3; ++seq)
        fake_channel().expect(
            {reply_to(request(seq, kRead8), reply(seq, "04 00 0600 010203040506"))});
    testing::internal::CaptureStdout();
    EXPECT_EQ(zul::link::read_interval(8), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kGet8NoAnswer);
    EXPECT_EQ(fake_clock().seconds_slept(), (std::vector<unsigned>{1, 1, 1}));

    fake_channel().expect({reply_to(request(4, kRead8), reply(4, "04 00 0600 010203040506"))});
    unsigned char buf[4] = {9, 9, 9, 9};
    unsigned char status = 0x77;
    unsigned long len = 99;
    const int fd = openMP();
    EXPECT_EQ(OsGetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM8")), buf, 4,
                      &status, &len),
              1);
    closeMP(fd);
    EXPECT_EQ(status, 0x77);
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
    std::string out = ""; // what the read prints
};

TEST_F(NvramTest, ReadIsTriedThreeTimesWithASleepAfterEachFailedAttempt) {
    const RetryCase cases[] = {
        {"first attempt answered", 1, false, 300, {}},
        {"second attempt answered", 2, false, 300, {1}},
        {"third attempt answered", 3, false, 300, {1, 1}},
        {"no attempt answered", 0, false, 0, {1, 1, 1}, kGet8NoAnswer},
        {"every reply rejected", 0, true, 0, {1, 1, 1}, kGet8NoAnswer},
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
        testing::internal::CaptureStdout();
        EXPECT_EQ(getIntervalEV(8), c.value);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(fake_clock().seconds_slept(), c.sleeps);
        verify_channel();
    }
}

TEST_F(NvramTest, UnansweredReadWaitsAfterItsTriesAndAStoreIsNeverRetried) {
    const Bytes store = request(1, "050400" + kVQHVM8 + "00 3c000000");
    fake_channel().expect({no_reply_to(store), no_reply_to(store)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(setIntervalEV(8, 60), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kSet8NoAnswer);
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

// Each setting's access says when it got no valid answer, with no channel
// instance to open and with a channel that never replies (a read after its
// three attempts, a store after its one).
struct NoAnswerCase {
    const char *name;
    std::function<int()> call;
    int result;
    std::string out;
    std::string request; // the record it sends
    int attempts;        // reads: 3, stores: 1
};

const NoAnswerCase kNoAnswers[] = {
    {"get8", [] { return static_cast<int>(getIntervalEV(8)); }, 0, kGet8NoAnswer, kRead8, 3},
    {"get9", [] { return static_cast<int>(getIntervalEV(9)); }, 0, kGet9NoAnswer, kRead9, 3},
    {"get6", [] { return getRevModeConfig(); }, 0, kGet6NoAnswer, kRead6, 3},
    {"set8", [] { return setIntervalEV(8, 60); }, 1, kSet8NoAnswer,
     "050400" + kVQHVM8 + "00 3c000000", 1},
    {"set9", [] { return setIntervalEV(9, 60); }, 1, kSet9NoAnswer,
     "050400" + kVQHVM9 + "00 3c000000", 1},
    {"set6", [] { return setRevModeConfig(1); }, 1, kSet6NoAnswer, "050100" + kVQHVM6 + "00 01", 1},
};

class NvramNoAnswerTest : public NvramTest, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NvramNoAnswerTest, NoChannelInstanceIsSaid) {
    const NoAnswerCase &c = GetParam();
    for (int i = 0; i < 16; ++i)
        fake_channel().held.insert(i);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_TRUE(fake_channel().written.empty());
    EXPECT_TRUE(fake_clock().waits.empty());
}

TEST_P(NvramNoAnswerTest, NoReplyIsSaidAfterTheAttempts) {
    const NoAnswerCase &c = GetParam();
    for (std::uint16_t seq = 1; seq <= c.attempts; ++seq)
        fake_channel().expect(
            {no_reply_to(request(seq, c.request)), no_reply_to(request(seq, c.request))});
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
}

INSTANTIATE_TEST_SUITE_P(Settings, NvramNoAnswerTest, ::testing::ValuesIn(kNoAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

// The reads the tools decide on tell a value from no value: a read 0, the
// 0 of an absent variable, and nothing for no valid answer or a failing
// status (whose line is the status line, not the no-answer line).
TEST_F(NvramTest, DecidingReadsTellNoValueFromZero) {
    fake_channel().expect({
        reply_to(request(1, kRead8), reply(1, "04 00 0400 00000000")),
        reply_to(request(2, kRead9), reply(2, "04 1e 0000")),
        reply_to(request(3, kRead6), reply(3, "04 1e 0000")),
        reply_to(request(4, kRead6), reply(4, "04 00 0100 19")),
        reply_to(request(5, kRead6), reply(5, "04 88 0000")),
        reply_to(request(6, "050100" + kVQHVM6 + "00 00"), reply(6, "05 00 0000")),
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(zul::link::read_interval(8), std::optional<unsigned long>(0));
    EXPECT_EQ(zul::link::read_interval(9), std::nullopt);
    EXPECT_EQ(zul::link::read_rev_mode(), std::nullopt);
    EXPECT_EQ(zul::link::read_rev_mode(), std::optional<int>(0x19));
    EXPECT_EQ(zul::link::read_rev_mode(), std::optional<int>(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Get Periodic Trap Interval Failed! return status [0x1e]\n"
              " Get PQT Reverse Mode Failed! return status [0x1e]\n");
    verify_channel();

    // Another channel header: refused as foreign on every attempt.
    for (std::uint16_t seq = 7; seq <= 9; ++seq) {
        Bytes foreign = reply(seq, "04 00 0100 00");
        foreign[6] = 2; // svc
        fake_channel().expect({reply_to(request(seq, kRead6), foreign)});
    }
    // A flag that announces 3 value bytes and carries 1 is none (it used
    // to read as a disabled 0).
    for (std::uint16_t seq = 10; seq <= 12; ++seq)
        fake_channel().expect({reply_to(request(seq, kRead6), reply(seq, "04 00 0300 19"))});
    testing::internal::CaptureStdout();
    EXPECT_EQ(zul::link::read_rev_mode(), std::nullopt);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kGet6NoAnswer + kGet6NoAnswer);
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

struct ShortRecordCase {
    const char *name;
    Bytes record;   // the response record the reply carries
    int get_result; // OsGetEV with a capacity of 4
    int get_status; // the status it stores (0x77: not written)
    std::string get_value;
    int set_result; // OsSetEV
    int set_status;
};

// Only what the reply carries counts: a record too short for its status is
// no answer, and a value shorter than its announced size is no value.
const ShortRecordCase kShortRecords[] = {
    {"no_record", {}, 1, 0x77, "09090909", 1, 0x77},
    {"subtype_only", {0x04}, 1, 0x77, "09090909", 1, 0x77},
    {"status_only", {0x04, 0x00}, 1, 0x77, "09090909", 0, 0x00},
    {"failing_status_only", {0x04, 0x05}, 0, 0x05, "09090909", 0, 0x05},
    {"size_cut", {0x04, 0x00, 0x04}, 1, 0x77, "09090909", 0, 0x00},
    {"announces_4_carries_none", {0x04, 0x00, 0x04, 0x00}, 1, 0x77, "09090909", 0, 0x00},
    {"announces_4_carries_2", {0x04, 0x00, 0x04, 0x00, 0x2C, 0x01}, 1, 0x77, "09090909", 0, 0x00},
    {"announces_4_carries_4",
     {0x04, 0x00, 0x04, 0x00, 0x2C, 0x01, 0, 0},
     0,
     0x00,
     "2c010000",
     0,
     0x00},
    // Too large for the room: a failed read, whether carried or not.
    {"announces_6_carries_none", {0x04, 0x00, 0x06, 0x00}, 1, 0x77, "09090909", 0, 0x00},
    {"announces_6_carries_6",
     {0x04, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, 6},
     1,
     0x77,
     "09090909",
     0,
     0x00},
};

class NvramShortRecordTest : public NvramTest,
                             public ::testing::WithParamInterface<ShortRecordCase> {};

TEST_P(NvramShortRecordTest, OnlyTheBytesTheReplyCarriedCount) {
    const ShortRecordCase &c = GetParam();
    // The replies are exactly as long as the record: no zeros behind it.
    fake_channel().expect(
        {reply_to(request(1, kRead8), reply(1, hex(c.record))),
         reply_to(request(2, "050100" + kVQHVM6 + "00 01"), reply(2, hex(c.record)))});
    const int fd = openMP();
    ASSERT_GE(fd, 0);
    unsigned char value[4] = {9, 9, 9, 9};
    unsigned char status = 0x77;
    unsigned long len = 99;
    EXPECT_EQ(OsGetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM8")), value,
                      sizeof value, &status, &len),
              c.get_result);
    EXPECT_EQ(status, c.get_status);
    EXPECT_EQ(hex(value, sizeof value), c.get_value);
    EXPECT_EQ(len, c.get_value == "09090909" ? 0u : 4u);

    status = 0x77;
    unsigned char flag = 1;
    EXPECT_EQ(OsSetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM6")), &flag, 1,
                      &status),
              c.set_result);
    EXPECT_EQ(status, c.set_status);
    closeMP(fd);
}

INSTANTIATE_TEST_SUITE_P(Replies, NvramShortRecordTest, ::testing::ValuesIn(kShortRecords),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NvramTest, StoreAnsweredWithoutARecordIsNotStored) {
    // The reply of exactly 11 bytes: header and completion code 0, nothing
    // confirmed.
    fake_channel().expect({reply_to(request(1, "050400" + kVQHVM8 + "00 2c010000"), reply(1, "")),
                           reply_to(request(2, "050100" + kVQHVM6 + "00 01"), reply(2, ""))});
    testing::internal::CaptureStdout();
    EXPECT_EQ(setIntervalEV(8, 300), 1);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kSet8NoAnswer + kSet6NoAnswer);
    EXPECT_EQ(fake_channel().written.size(), 2u); // a store is tried once
}

} // namespace
