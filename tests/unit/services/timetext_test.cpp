// Time stamps, the kernel uptime and the two string trims.
#include "fake_clock.h"
#include "services/timetext.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// "YYYY-MM-DD hh:mm:ss:" and one to six digits without a leading zero.
bool has_time_form(const std::string &t) {
    const std::string shape = "dddd-dd-dd dd:dd:dd:";
    // The shape has 20 characters, so the accepted lengths run from 21 to 26.
    if (t.size() < shape.size() + 1 || t.size() > shape.size() + 6) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char want = i < shape.size() ? shape[i] : 'd';
        if (want == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return false;
    }
    // A lone 0 is a valid count of microseconds, but a longer one must not start with 0: "...:0"
    // passes and "...:05" fails.
    return t.size() == shape.size() + 1 || t[shape.size()] != '0';
}

// Resets the shared fake clock around each test and fixes the zone to UTC, so that a given second
// yields the same text on every machine.
class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zul::testing::reset_fake_clock();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override { zul::testing::reset_fake_clock(); }
};

TEST_F(ClockTest, InitEtimeSetsOnlyThePreviousTime) {
    zul::testing::fake_clock().now = 1614834367;
    zul::testing::fake_clock().micros = 4321;
    struct timeval pair[2];
    // Distinct values in the first element reveal a stray write, and the -1 below cannot be
    // mistaken for a clock reading.
    pair[0].tv_sec = 12345;
    pair[0].tv_usec = 678;
    pair[1].tv_sec = 0;
    pair[1].tv_usec = -1;
    init_etime(pair);
    EXPECT_EQ(pair[0].tv_sec, 12345);
    EXPECT_EQ(pair[0].tv_usec, 678);
    EXPECT_EQ(pair[1].tv_sec, 1614834367);
    EXPECT_EQ(pair[1].tv_usec, 4321);
    init_etime(nullptr);
}

TEST(TimeText, MicrosecondsArePlainDecimal) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        suseconds_t micros;
        const char *text;
    };
    // The microseconds are a plain count without padding: ":5" means 5 microseconds, not half a
    // second.
    const Case cases[] = {{5, "2021-03-04 05:06:07:5"},
                          {0, "2021-03-04 05:06:07:0"},
                          {999999, "2021-03-04 05:06:07:999999"},
                          {120, "2021-03-04 05:06:07:120"}};
    for (const auto &c : cases) {
        char out[128];
        // The fill makes the check of the last byte meaningful, since the text itself takes at
        // most 26 of the 128 bytes.
        std::memset(out, 'X', sizeof out);
        zul::timetext::format_time(1614834367, c.micros, out, sizeof out);
        EXPECT_STREQ(out, c.text);
        EXPECT_TRUE(has_time_form(out)) << out;
        // The rest of the buffer is cleared.
        EXPECT_EQ(out[127], '\0');
    }
}

TEST_F(ClockTest, GetTimeReadsTheClockIntoOneSharedBuffer) {
    zul::testing::fake_clock().now = 1614834367;
    zul::testing::fake_clock().micros = 120;
    char *first = _getTime();
    EXPECT_STREQ(first, "2021-03-04 05:06:07:120");
    std::strcpy(first, "overwritten");
    zul::testing::fake_clock().now += 60;
    char *second = _getTime();
    // Both calls return the same address, so a caller that needs the earlier text must copy it
    // before calling again.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "2021-03-04 05:07:07:120");
}

TEST_F(ClockTest, UptimeFromTheKernelAndZeroWhenTheQueryFails) {
    zul::testing::fake_clock().uptime = 4242;
    EXPECT_EQ(_get_kern_uptime(), 4242);
    // The uptime is still set to 4242, so the 0 can only come from the failed query.
    zul::testing::fake_clock().fail_sysinfo = true;
    EXPECT_EQ(_get_kern_uptime(), 0);
}

TEST(TimeText, GetStrCutsAtTheFirstNonAlphanumeric) {
    struct Case {
        const char *in;
        int len;
        const char *out;
    };
    // The length limits how far the scan looks and does not cut by itself: "abcdef" with 3 stays
    // whole. In "ab cd" the blank has index 2, so it is found with length 3 but not with 2. Zero
    // and negative lengths change nothing.
    const Case cases[] = {
        {"abc-def", 10, "abc"}, {"abcdef", 3, "abcdef"}, {"ab-cd", 0, "ab-cd"},
        {"ab-cd", -4, "ab-cd"}, {"ab cd", 2, "ab cd"},   {"ab cd", 3, "ab"},
        {"a1B2", 10, "a1B2"},   {"x\xe9y", 5, "x"},      {"-abc", 4, ""},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::memset(buf, 0, sizeof buf);
        std::strcpy(buf, c.in);
        getStr(buf, c.len);
        EXPECT_STREQ(buf, c.out) << c.in << " / " << c.len;
    }
    getStr(nullptr, 5);
}

TEST(TimeText, CleanStrTrimsTheTrailingRun) {
    struct Case {
        const char *in;
        const char *out;
    };
    // Blanks, control bytes, the tilde and bytes from 0x7F up are trimmed from the end, while "}"
    // and "!" stay. The first character survives even when it belongs to the run, so "~~~" becomes
    // "~".
    const Case cases[] = {
        {"word \r\n", "word"}, {"word~", "word"},  {"   ", " "}, {"\n", "\n"},  {"", ""},
        {"a b", "a b"},        {"a\x7f\x80", "a"}, {"}\t", "}"}, {"!x ", "!x"}, {" \t\t", " "},
        {"ab", "ab"},          {"~~~", "~"},
    };
    for (const auto &c : cases) {
        char buf[32] = {};
        std::strcpy(buf, c.in);
        cleanStr(buf);
        // The message gives the length because several inputs hold unprintable bytes.
        EXPECT_STREQ(buf, c.out) << "input of length " << std::strlen(c.in);
    }
    cleanStr(nullptr);
}

} // namespace
