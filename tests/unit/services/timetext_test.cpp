// Time stamps, the kernel uptime and the two string trims.
#include "services/timetext.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// "YYYY-MM-DD hh:mm:ss:" and one to six digits without a leading zero.
bool has_time_form(const std::string &t) {
    const std::string shape = "dddd-dd-dd dd:dd:dd:";
    if (t.size() < shape.size() + 1 || t.size() > shape.size() + 6) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char want = i < shape.size() ? shape[i] : 'd';
        if (want == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != want) return false;
    }
    return t.size() == shape.size() + 1 || t[shape.size()] != '0';
}

TEST(TimeText, InitEtimeSetsOnlyThePreviousTime) {
    struct timeval pair[2];
    pair[0].tv_sec = 12345;
    pair[0].tv_usec = 678;
    pair[1].tv_sec = 0;
    pair[1].tv_usec = -1;
    struct timeval before {};
    ::gettimeofday(&before, nullptr);
    init_etime(pair);
    struct timeval after {};
    ::gettimeofday(&after, nullptr);
    EXPECT_EQ(pair[0].tv_sec, 12345);
    EXPECT_EQ(pair[0].tv_usec, 678);
    EXPECT_GE(pair[1].tv_sec, before.tv_sec);
    EXPECT_LE(pair[1].tv_sec, after.tv_sec);
    EXPECT_GE(pair[1].tv_usec, 0);
    EXPECT_LT(pair[1].tv_usec, 1000000);
}

TEST(TimeText, MicrosecondsArePlainDecimal) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        suseconds_t micros;
        const char *text;
    };
    const Case cases[] = {{5, "2021-03-04 05:06:07:5"},
                          {0, "2021-03-04 05:06:07:0"},
                          {999999, "2021-03-04 05:06:07:999999"},
                          {120, "2021-03-04 05:06:07:120"}};
    for (const auto &c : cases) {
        char out[128];
        std::memset(out, 'X', sizeof out);
        zul::timetext::format_time(1614834367, c.micros, out, sizeof out);
        EXPECT_STREQ(out, c.text);
        EXPECT_TRUE(has_time_form(out)) << out;
        // The rest of the buffer is cleared.
        EXPECT_EQ(out[127], '\0');
    }
}

TEST(TimeText, GetTimeSharesOneBuffer) {
    char *first = _getTime();
    const std::string first_text = first;
    EXPECT_TRUE(has_time_form(first_text)) << first_text;
    EXPECT_GE(first_text.size(), 21u);
    EXPECT_LE(first_text.size(), 26u);
    std::strcpy(first, "overwritten");
    char *second = _getTime();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(has_time_form(first)) << first;
}

TEST(TimeText, UptimeFromTheKernel) {
    auto proc_uptime = [] {
        std::ifstream f("/proc/uptime");
        double seconds = -1;
        f >> seconds;
        return static_cast<std::int64_t>(seconds);
    };
    const std::int64_t lower = proc_uptime();
    const std::int64_t up = _get_kern_uptime();
    const std::int64_t upper = proc_uptime();
    EXPECT_GE(up, lower);
    EXPECT_LE(up, upper + 1);
    EXPECT_EQ(zul::timetext::uptime_from([](struct sysinfo *) { return -1; }), 0);
    EXPECT_EQ(zul::timetext::uptime_from([](struct sysinfo *i) {
                  i->uptime = 4242;
                  return 0;
              }),
              4242);
}

TEST(TimeText, GetStrCutsAtTheFirstNonAlphanumeric) {
    struct Case {
        const char *in;
        int len;
        const char *out;
    };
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
    const Case cases[] = {
        {"word \r\n", "word"}, {"word~", "word"},  {"   ", " "}, {"\n", "\n"},  {"", ""},
        {"a b", "a b"},        {"a\x7f\x80", "a"}, {"}\t", "}"}, {"!x ", "!x"}, {" \t\t", " "},
        {"ab", "ab"},          {"~~~", "~"},
    };
    for (const auto &c : cases) {
        char buf[32] = {};
        std::strcpy(buf, c.in);
        cleanStr(buf);
        EXPECT_STREQ(buf, c.out) << "input of length " << std::strlen(c.in);
    }
    cleanStr(nullptr);
}

} // namespace
