// The bounded reader of wire bytes: fields in order, a sticky error and
// zeros once a read runs past the end.
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using zul::base::ByteReader;

TEST(ByteReader, ReadsFieldsInOrderAndSkips) {
    const std::array<std::uint8_t, 11> data = {0x01, 0x34, 0x12, 0xAA, 0xBB, 0x78,
                                               0x56, 0x34, 0x12, 'h',  0};
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.le16(), 0x1234);
    r.skip(2);
    EXPECT_EQ(r.position(), 5u);
    EXPECT_EQ(r.le32(), 0x12345678u);
    EXPECT_EQ(r.text_to_nul(), "h");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    r.skip(0);
    EXPECT_TRUE(r.ok());
}

TEST(ByteReader, ASkipPastTheEndIsStickyAndLaterReadsGiveZeros) {
    const std::array<std::uint8_t, 4> data = {1, 2, 3, 4};
    ByteReader r(data);
    r.skip(3);
    EXPECT_TRUE(r.ok());
    r.skip(2); // one byte is left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 3u) << "a failed skip does not move";
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.le16(), 0);
    EXPECT_TRUE(r.bytes(1).empty());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.ok());
}

TEST(ByteReader, AnEmptySpanFailsTheFirstRead) {
    ByteReader r(std::span<const std::uint8_t>{});
    EXPECT_TRUE(r.ok());
    r.skip(1);
    EXPECT_FALSE(r.ok());
}

} // namespace
