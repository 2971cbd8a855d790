// NVRAM variable access and the stored settings against a scripted
// management processor in the test process.
#include "fake_channel.h"
#include "harness.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using zul::testing::Bytes;
using zul::testing::fake_channel;
using zul::testing::hex;

namespace {

// Answers the OEM NVRAM access command like the management processor.
struct FakeNvram {
    std::map<std::string, Bytes> vars;
    std::map<std::string, std::uint8_t> read_status;
    std::map<std::string, std::uint8_t> write_status;
    // Open handles seen while each packet was written.
    std::vector<int> open_handles;

    std::optional<Bytes> answer(const Bytes &rq) {
        open_handles.push_back(fake_channel().open_count);
        const Bytes rec(rq.begin() + 10, rq.end());
        const std::uint8_t sub = rec.at(0);
        const std::size_t size = rec.at(1) | (rec.at(2) << 8);
        std::string name;
        std::size_t i = 3;
        while (rec.at(i) != 0)
            name += static_cast<char>(rec[i++]);
        Bytes data = {sub, 0, 0, 0};
        if (sub == 5) {
            data[1] = write_status.count(name) ? write_status[name] : 0;
            if (data[1] == 0) vars[name] = Bytes(rec.begin() + i + 1, rec.begin() + i + 1 + size);
        } else if (read_status.count(name)) {
            data[1] = read_status[name];
        } else if (!vars.count(name)) {
            data[1] = 0x88;
        } else {
            const Bytes &v = vars[name];
            data[2] = static_cast<std::uint8_t>(v.size());
            data.insert(data.end(), v.begin(), v.end());
        }
        Bytes r(11);
        r[2] = rq[2];
        r[3] = rq[3];
        r[6] = 1;
        r[8] = 0x37 << 2;
        r[9] = 0x02;
        r.insert(r.end(), data.begin(), data.end());
        r[0] = static_cast<std::uint8_t>(r.size());
        return r;
    }
};

class NvramTest : public ::testing::Test {
  protected:
    FakeNvram mp;
    void SetUp() override {
        zul::testing::reset_fake_channel();
        fake_channel().responder = [this](const Bytes &rq) { return mp.answer(rq); };
    }
    void TearDown() override { zul::testing::reset_fake_channel(); }

    // The NVRAM record of written packet i (the bytes after the IPMI header).
    std::string record(std::size_t i) const {
        const Bytes &p = fake_channel().written.at(i);
        return hex(Bytes(p.begin() + 10, p.end()));
    }
};

TEST_F(NvramTest, IntervalWriteSendsTheExactRecord) {
    EXPECT_EQ(setIntervalEV(8, 600), 0);
    ASSERT_EQ(fake_channel().written.size(), 1u);
    const Bytes &p = fake_channel().written[0];
    EXPECT_EQ(p.size(), 24u);
    EXPECT_EQ(hex(Bytes(p.begin(), p.begin() + 2)), "1800");
    EXPECT_EQ(hex(Bytes(p.begin() + 4, p.begin() + 10)), "00000100d802");
    EXPECT_EQ(record(0), "050400" + hex(std::string_view("VQHVM8")) + "0058020000");
    EXPECT_EQ(hex(mp.vars["VQHVM8"]), "58020000");
    EXPECT_EQ(fake_channel().open_count, 0);
}

TEST_F(NvramTest, IntervalReadSendsTheExactRecordAndDecodesLittleEndian) {
    mp.vars["VQHVM9"] = {0x2C, 0x01, 0x00, 0x00};
    EXPECT_EQ(getIntervalEV(9), 300u);
    EXPECT_EQ(record(0), "040400" + hex(std::string_view("VQHVM9")) + "00");
    // Fewer value bytes leave the high bytes 0.
    mp.vars["VQHVM8"] = {0x5A};
    EXPECT_EQ(getIntervalEV(8), 0x5Au);
}

TEST_F(NvramTest, RevModeFlagIsOneByte) {
    EXPECT_EQ(setRevModeConfig(1), 0);
    EXPECT_EQ(record(0), "050100" + hex(std::string_view("VQHVM6")) + "0001");
    EXPECT_EQ(getRevModeConfig(), 1);
    EXPECT_EQ(record(1), "040100" + hex(std::string_view("VQHVM6")) + "00");
    mp.vars["VQHVM6"] = {0xFE};
    EXPECT_EQ(getRevModeConfig(), 0xFE);
}

TEST_F(NvramTest, MissingVariableIsWrittenWithZeroThroughASecondHandle) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(fake_channel().written.size(), 4u);
    EXPECT_EQ(record(1), "050400" + hex(std::string_view("VQHVM8")) + "0000000000");
    EXPECT_EQ(record(3), "050100" + hex(std::string_view("VQHVM6")) + "0000");
    // The read's handle is still open while the default is written.
    EXPECT_EQ(mp.open_handles, (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(fake_channel().open_count, 0);
}

TEST_F(NvramTest, NestedDefaultWriteReportsItsOwnFailure) {
    mp.write_status["VQHVM8"] = 0x05;
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Set Periodic Trap Interval Failed with error [0x5]!\n");
}

TEST_F(NvramTest, NonzeroReadStatusPrintsForIntervalsOnly) {
    mp.read_status["VQHVM9"] = 0x05;
    mp.read_status["VQHVM6"] = 0x05;
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(9), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Get Periodic Trap Interval Failed! return status [0x5]\n");
    EXPECT_EQ(fake_channel().written.size(), 2u); // no retry, no default write
}

TEST_F(NvramTest, NonzeroWriteStatusFailsTheStore) {
    mp.write_status["VQHVM8"] = 0xFF;
    mp.write_status["VQHVM6"] = 0xFF;
    testing::internal::CaptureStdout();
    EXPECT_EQ(setIntervalEV(8, 30), 1);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Set Periodic Trap Interval Failed with error [0xff]!\n");
    EXPECT_TRUE(mp.vars.empty());
}

TEST_F(NvramTest, ValueLargerThanTheCapacityIsNotDelivered) {
    mp.vars["VQHVM8"] = {1, 2, 3, 4, 5, 6};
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

TEST_F(NvramTest, NoAnswerRetriesReadsThreeTimesAndNeverRetriesWrites) {
    fake_channel().responder = nullptr;
    EXPECT_EQ(setIntervalEV(8, 60), 1);
    EXPECT_EQ(fake_channel().written.size(), 2u); // one exchange, tried twice
    fake_channel().written.clear();
    EXPECT_EQ(getIntervalEV(8), 0u);
    ASSERT_EQ(fake_channel().written.size(), 6u); // three attempts of two tries
    EXPECT_EQ(fake_channel().open_count, 0);
}

TEST_F(NvramTest, OtherVariableNumbersSendNothing) {
    EXPECT_EQ(setIntervalEV(7, 60), 0);
    EXPECT_EQ(getIntervalEV(10), 0u);
    EXPECT_TRUE(fake_channel().written.empty());
    EXPECT_EQ(fake_channel().open_attempts.size(), 2u);
    EXPECT_EQ(fake_channel().open_count, 0);
}

TEST_F(NvramTest, IntervalIsStoredAsItsLow32Bits) {
    EXPECT_EQ(setIntervalEV(9, 0x100000005UL), 0);
    EXPECT_EQ(hex(mp.vars["VQHVM9"]), "05000000");
}

TEST_F(NvramTest, NoChannelMeansSilentFailure) {
    for (int i = 0; i < 16; ++i)
        fake_channel().held.insert(i);
    EXPECT_EQ(setIntervalEV(8, 60), 1);
    EXPECT_EQ(setRevModeConfig(1), 1);
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(getRevModeConfig(), 0);
    EXPECT_TRUE(fake_channel().written.empty());
}

TEST_F(NvramTest, NonzeroCompletionCodeIsNoAnswer) {
    fake_channel().responder = [](const Bytes &rq) {
        Bytes r(11);
        r[0] = 11;
        r[2] = rq[2];
        r[3] = rq[3];
        r[8] = 0x37 << 2;
        r[9] = 2;
        r[10] = 0xC1;
        return std::optional<Bytes>(r);
    };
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
