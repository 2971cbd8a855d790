// The printers' output buffer: numbers as printf writes them, texts of any
// length, everything on stdout in the order it was given.
#include "smbios/text_out.h"

#include "support/captured_stdout.h"

#include <climits>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using zul::smbios::StdoutText;
using zul::testing::captured_stdout;

namespace {

template <typename T> std::string printed(const char *format, T v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

TEST(StdoutText, DecimalAsPrintf) {
    for (long long v : {0LL, 7LL, -1LL, 10LL, 65535LL, -2147483648LL, LLONG_MAX, LLONG_MIN}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(captured_stdout([&] { StdoutText().dec(v); }), printed("%lld", v));
    }
}

TEST(StdoutText, HexAsPrintf) {
    for (unsigned v : {0u, 0x9u, 0xAu, 0x1Au, 0xFFFFu, 0x10000u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(captured_stdout([&] { StdoutText().hex(v); }), printed("%x", v));
        EXPECT_EQ(captured_stdout([&] { StdoutText().hex_upper(v, 4); }), printed("%04X", v));
        EXPECT_EQ(captured_stdout([&] { StdoutText().hex_upper(v, 8); }), printed("%08X", v));
    }
}

TEST(StdoutText, FieldStopsAtItsNulOrItsEnd) {
    char field[8] = "ab\0cd";
    EXPECT_EQ(captured_stdout([&] { StdoutText().field(field); }), "ab");
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(captured_stdout([&] { StdoutText().field(full); }), "wxyz");
}

TEST(StdoutText, TextsOfAnyLengthInOrder) {
    // Pieces that fill the buffer, cross its end, and outgrow it whole.
    for (std::size_t big : {100u, 4000u, 4096u, 4097u, 9000u}) {
        SCOPED_TRACE(big);
        const std::string a(big, 'a');
        const std::string b(4090, 'b');
        EXPECT_EQ(
            captured_stdout([&] {
                std::printf("<");
                {
                    StdoutText out;
                    out.text("head ").dec(-42).text(" ");
                    out.text(a).text(b).hex(0xbeef).text(a);
                }
                std::printf(">");
            }),
            std::string("<head -42 ").append(a).append(b).append("beef").append(a).append(">"));
    }
}

} // namespace
