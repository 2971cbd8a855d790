// Boundary cases of the UUID text, the structure walk and the string
// resolver that the decoder and table tests do not reach.
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "support/harness.h"
#include "support/smbios_fixture.h"
#include "support/smbios_image.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zul::testing::smbios;
using zul::testing::TempRoot;

namespace {

class Review : public SmbiosTest {
  protected:
    void load(const std::vector<Structure> &structures) {
        ASSERT_EQ(load_structures(structures), 0);
    }
};

// --- UUID: the version word alone decides the byte order -------------------

struct MagicCase {
    const char *name;
    std::uint8_t hi_lo, hi_hi; // UUID bytes 6 and 7 (time_hi_and_version, LE)
    const char *expected;
};
class UuidMagic : public Review, public ::testing::WithParamInterface<MagicCase> {};

TEST_P(UuidMagic, Text) {
    const auto &c = GetParam();
    const Bytes uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, c.hi_lo, c.hi_hi,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,    0xFF};
    load({Structure(1, 0x0100).str("M").str("P").str("V").str("S").bytes(uuid).u8(6)});
    const auto recs = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].systemUUID, c.expected);
}

const MagicCase kMagicCases[] = {
    // 0 is never reversed, even though 0 & 0x11D0 differs from 0x11D0.
    {"zero", 0x00, 0x00, "33221100-5544-0000-8899-aabbccddeeff"},
    // Both patterns present: the 0x11D0 test keeps the order.
    {"all_ones", 0xFF, 0xFF, "33221100-5544-ffff-8899-aabbccddeeff"},
    // 0xD011 pattern with other bits set: reversed.
    {"f0f1", 0xF1, 0xF0, "00112233-4455-f1f0-8899-aabbccddeeff"},
    {"d111", 0x11, 0xD1, "00112233-4455-11d1-8899-aabbccddeeff"},
    // 0xD010 lacks bit 0 of the pattern: kept.
    {"d010", 0x10, 0xD0, "33221100-5544-d010-8899-aabbccddeeff"},
};
INSTANTIATE_TEST_SUITE_P(Cases, UuidMagic, ::testing::ValuesIn(kMagicCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- walk: byLength is taken as it stands ------------------------------------

TEST_F(Review, LengthShorterThanTheHeaderIsWalkedAsGiven) {
    // byLength 2: the string set starts at the handle, whose two zero bytes
    // are the double NUL, so the next structure follows the 4 header bytes.
    load({Structure(0x80, 0x0000).raw_length(2).raw_strings({}),
          Structure(9, 0x0901).str("Slot A").u8(1).u8(2).u8(3).u8(4).u16(5).u8(6).u8(7)});
    EXPECT_EQ(walk(), (std::vector<int>{0x80, 9, 127}));
    const auto slots = fetch<SMBIOS_SYSTEMSLOT>(9);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].Header.wHandle, 0x0901);
    EXPECT_STREQ(slots[0].slotDesignation, "Slot A");
}

TEST_F(Review, EndStructureInTheMiddleIsWalkedThrough) {
    load({Structure(195, 0xC300).str("A"), end_of_table(0x7F00), Structure(195, 0xC301).str("B")});
    EXPECT_EQ(walk(), (std::vector<int>{195, 127, 195, 127}));
    const auto ids = fetch<VQSMBIOS_SERV_SYS_ID>(195);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[0].serverSystemIdStr, "A");
    EXPECT_STREQ(ids[1].serverSystemIdStr, "B");
}

// --- strings ------------------------------------------------------------------

TEST_F(Review, CleanedStringIsSeenByEveryLaterFetch) {
    // The rack name holds a tab and a byte above 0x7E; both records that
    // name the string see the dots, and so does the raw lookup.
    load({Structure(204, 0xCC00)
              .str("Rack\t7\xA0")
              .str("E")
              .str("M")
              .str("3")
              .u8(8)
              .u8(4)
              .str("SN")});
    const auto first = fetch<VQSMBIOS_QVR_RACK_INFO>(204);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_STREQ(first[0].rackName, "Rack.7.");
    EXPECT_EQ(first[0].enclosureBayNumber, 3);
    void *raw = nullptr;
    ASSERT_EQ(SmbGetRecordByType(204, 0, &raw), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(raw, 1)), "Rack.7.");
    const auto second = fetch<VQSMBIOS_QVR_RACK_INFO>(204);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_STREQ(second[0].rackName, "Rack.7.");
}

TEST_F(Review, ServerSystemIdResolvesWithLengthFive) {
    // The only string of a 5-byte type 195 structure; a longer structure
    // keeps the field empty whatever its strings hold.
    load({Structure(195, 0xC300).str("QZSYS4200"),
          Structure(195, 0xC301).str("$LONG").u8(0).length(6)});
    const auto ids = fetch<VQSMBIOS_SERV_SYS_ID>(195);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[0].serverSystemIdStr, "QZSYS4200");
    EXPECT_EQ(ids[1].Header.byLength, 6);
    EXPECT_STREQ(ids[1].serverSystemIdStr, "");
}

} // namespace
