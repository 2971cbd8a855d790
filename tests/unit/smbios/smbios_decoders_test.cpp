// Decoders of the supported SMBIOS structure types and the string resolver.
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "support/harness.h"
#include "support/smbios_fixture.h"
#include "support/smbios_image.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zul::testing::smbios;
using zul::testing::TempRoot;

namespace {

// Checks the SMBIOS decoders by building structures byte by byte, loading them as a table and
// comparing the decoded records field by field. A test calls load() first, since strings and
// structures are only resolved inside the loaded table; fetch() then returns the decoded records
// of one type, while a few tests call a decoder or _toString directly on the pointer from load().
// The parameterized suites derive from this fixture and run one such pass per table row, mostly to
// pin down which structure length makes which field appear.
class Decoders : public SmbiosTest {
  protected:
    // Loads an image holding the structures and returns the first of type.
    char *load(const std::vector<Structure> &structures, std::uint8_t type) {
        // A failed load and a missing type both end in nullptr, so a single ASSERT_NE in the test
        // covers the two.
        if (load_structures(structures) != 0) return nullptr;
        void *p = nullptr;
        if (!SmbGetRecordByType(type, 0, &p)) return nullptr;
        return static_cast<char *>(p);
    }
    char *load(const Structure &s, std::uint8_t type) {
        // Naming the vector type selects the overload above, which does the work.
        return load(std::vector<Structure>{s}, type);
    }
};

// --- string resolution -----------------------------------------------------

struct StringCase {
    const char *name;
    // The set carries its own terminators: a NUL after each string and one more to close the set.
    Bytes strings; // the raw string set
    std::uint8_t number;
    const char *expected;
};

class ToString : public Decoders, public ::testing::WithParamInterface<StringCase> {};

TEST_P(ToString, ResolvesAndCleans) {
    const auto &c = GetParam();
    // The formatted area is the 4-byte header and one string number, 5 bytes in all. That is why
    // _toString gets 5 as the place where the strings begin.
    char *data = load(Structure(9, 0x0900).str_number(c.number).raw_strings(c.strings), 9);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(_toString(data, 5, c.number), c.expected);
}

// String numbers start at 1, and 0 or a number past the last string gives "Undefined". Bytes
// outside 0x20 to 0x7E turn into one dot each, so the length of the text stays the same.
const StringCase kStringCases[] = {
    {"first", {'A', 'B', 0, 'C', 0, 0}, 1, "AB"},
    {"second", {'A', 'B', 0, 'C', 0, 0}, 2, "C"},
    {"number_zero", {'A', 0, 0}, 0, "Undefined"},
    {"beyond_last", {'A', 0, 'B', 0, 0}, 3, "Undefined"},
    {"far_beyond_last", {'A', 0, 'B', 0, 0}, 200, "Undefined"},
    {"empty_set", {0, 0}, 1, "Undefined"},
    {"control_byte", {'A', 'B', 0x01, 'C', 0, 0}, 1, "AB.C"},
    {"del_and_high", {'x', 0x7F, 'y', 0xE9, 0, 0}, 1, "x.y."},
    {"blank_and_tilde_stay", {' ', '~', 0, 0}, 1, " ~"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ToString, ::testing::ValuesIn(kStringCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Decoders, CleaningStaysInTheTable) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01C"
    // would be the single byte 0x1C.
    char *data = load(Structure(9, 0x0900).str("AB\x01"
                                               "C"),
                      9);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(_toString(data, 5, 1), "AB.C");
    // The raw string set now holds the cleaned text.
    EXPECT_EQ(std::string(data + 5, 4), "AB.C");
    // The raw lookup, which runs after _toString, returns the dots as well, so the cleaning was
    // done in the table and not in a copy.
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(data, 1)), "AB.C");
}

TEST_F(Decoders, CleanedStringIsSeenByEveryLaterFetch) {
    // The rack name holds a tab and a byte above 0x7E; both records that
    // name the string see the dots, and so does the raw lookup.
    ASSERT_NE(load(Structure(204, 0xCC00)
                       .str("Rack\t7\xA0")
                       .str("E")
                       .str("M")
                       .str("3")
                       .u8(8)
                       .u8(4)
                       .str("SN"),
                   204),
              nullptr);
    // This first fetch is what cleans the strings; the lookups below find the table already
    // changed.
    const auto first = fetch<VQSMBIOS_QVR_RACK_INFO>(204);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_STREQ(first[0].rackName, "Rack.7.");
    // The bay is stored as the text "3" and decoded to a number.
    EXPECT_EQ(first[0].enclosureBayNumber, 3);
    void *raw = nullptr;
    ASSERT_EQ(SmbGetRecordByType(204, 0, &raw), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(raw, 1)), "Rack.7.");
    const auto second = fetch<VQSMBIOS_QVR_RACK_INFO>(204);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_STREQ(second[0].rackName, "Rack.7.");
}

TEST_F(Decoders, ToStringRefusesPointersOutsideTheTable) {
    // The bytes form a complete type 9 structure with the string "A", so only their place outside
    // the table can cause the refusal.
    char foreign[] = {9, 5, 0, 0, 1, 'A', 0, 0};
    ASSERT_NE(load(Structure(9, 1).str("x"), 9), nullptr);
    EXPECT_STREQ(_toString(foreign, 5, 1), "Undefined");
    // With no table loaded there is no range a pointer could lie in, and the answer stays
    // "Undefined" instead of a read through the pointer.
    SmBiosDeinit();
    EXPECT_STREQ(_toString(foreign, 5, 1), "Undefined");
}

// --- type 0 -------------------------------------------------------------

Structure bios(std::uint8_t rom, std::uint8_t length) {
    // The full formatted area takes 18h bytes: four string numbers or single bytes and one word up
    // to 09h, eight characteristics bytes from 0Ah, the two extension bytes at 12h and 13h, and
    // four more bytes. The length argument sets byLength and so decides which of the later fields
    // the decoder accepts.
    return Structure(0, 0x0000)
        .str("Vendor Inc.")
        .str("1.02")
        .u16(0xE800)
        .str("01/02/2023")
        .u8(rom)
        .bytes({1, 2, 3, 4, 5, 6, 7, 8})
        .u8(0x83)
        .u8(0x1F)
        .u8(1)
        .u8(2)
        .u8(3)
        .u8(4)
        .length(length);
}

struct BiosCase {
    std::uint8_t rom;
    std::uint8_t length;
    // The size follows from the ROM byte as 64 * (n + 1): 0x00 gives 64, 0x0F gives 16 * 64 = 1024
    // and 0xFF gives 256 * 64 = 16384. The last one needs more than 8 bits.
    std::uint16_t rom_size;
    // Both extension bytes are expected from length 15h on. At 14h they read 0, although they lie
    // at 12h and 13h.
    std::uint8_t ext1, ext2;
};
class BiosDecode : public Decoders, public ::testing::WithParamInterface<BiosCase> {};

TEST_P(BiosDecode, Fields) {
    const auto &c = GetParam();
    ASSERT_NE(load(bios(c.rom, c.length), 0), nullptr);
    const auto recs = fetch<SMBIOS_BIOS_INFORMATION>(0);
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    EXPECT_EQ(r.Header.byType, 0);
    EXPECT_EQ(r.Header.byLength, c.length);
    EXPECT_STREQ(r.vendor, "Vendor Inc.");
    EXPECT_STREQ(r.version, "1.02");
    EXPECT_STREQ(r.releaseDate, "01/02/2023");
    EXPECT_EQ(r.address, 0xE800u);
    EXPECT_EQ(r.romSize, c.rom_size);
    const std::uint8_t chars[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The eight bytes are compared in stored order, so a decoder that swapped them as a number
    // would fail here.
    EXPECT_EQ(std::memcmp(r.characteristics, chars, 8), 0);
    EXPECT_EQ(r.extCharacteristics1, c.ext1);
    EXPECT_EQ(r.extCharacteristics2, c.ext2);
}
INSTANTIATE_TEST_SUITE_P(Cases, BiosDecode,
                         ::testing::Values(BiosCase{0x0F, 0x18, 1024, 0x83, 0x1F},
                                           BiosCase{0xFF, 0x18, 16384, 0x83, 0x1F},
                                           BiosCase{0x00, 0x15, 64, 0x83, 0x1F},
                                           BiosCase{0x0F, 0x14, 1024, 0, 0}));

// --- type 1 -------------------------------------------------------------

Bytes kUuidLe = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The four leading strings sit at 04h to 07h, the UUID at 08h to 17h, the wake-up byte at 18h, and
// the SKU and family numbers at 19h and 1Ah, which makes 1Bh bytes. Shorter lengths still resolve
// "QZ" as string 1, so the string set follows directly after the shortened area.
Structure system_info(std::uint8_t length, const Bytes &uuid = kUuidLe) {
    return Structure(1, 0x0100)
        .str("QZ")
        .str("Product")
        .str("Ver")
        .str("Serial")
        .bytes(uuid)
        .u8(6)
        .str("SKU-1")
        .str("Tessarin")
        .length(length);
}

struct SysCase {
    std::uint8_t length;
    // The two flags name groups of fields that appear together: the first four strings from length
    // 08h on, the UUID and the wake-up byte from 19h on.
    bool strings, uuid;
    // The SKU has three outcomes: empty below 19h, "." at 19h and 1Ah, and the real text at 1Bh.
    // The family stays empty until 1Bh.
    const char *sku, *family;
};
class SystemInfoDecode : public Decoders, public ::testing::WithParamInterface<SysCase> {};

TEST_P(SystemInfoDecode, LengthConditions) {
    const auto &c = GetParam();
    ASSERT_NE(load(system_info(c.length), 1), nullptr);
    const auto recs = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    EXPECT_EQ(r.Header.byLength, c.length);
    EXPECT_EQ(r.Header.wHandle, 0x0100);
    // Fields that the length does not cover are empty strings, not "Undefined".
    EXPECT_STREQ(r.manufacturer, c.strings ? "QZ" : "");
    EXPECT_STREQ(r.productName, c.strings ? "Product" : "");
    EXPECT_STREQ(r.version, c.strings ? "Ver" : "");
    EXPECT_STREQ(r.serialNumber, c.strings ? "Serial" : "");
    // The first three UUID fields are little-endian: bytes 33 22 11 00 print as 00112233. The last
    // eight bytes print in the order they are stored.
    EXPECT_STREQ(r.systemUUID, c.uuid ? "00112233-4455-6677-8899-aabbccddeeff" : "");
    EXPECT_EQ(r.wakeupType, c.uuid ? 6 : 0);
    EXPECT_STREQ(r.skuNumber, c.sku);
    EXPECT_STREQ(r.family, c.family);
}
// The lengths sit on both sides of each limit: 07h and 08h for the strings, 18h and 19h for the
// UUID, 1Ah and 1Bh for the SKU and family.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemInfoDecode,
    ::testing::Values(SysCase{0x07, false, false, "", ""}, SysCase{0x04, false, false, "", ""},
                      SysCase{0x08, true, false, "", ""}, SysCase{0x18, true, false, "", ""},
                      SysCase{0x19, true, true, ".", ""}, SysCase{0x1A, true, true, ".", ""},
                      SysCase{0x1B, true, true, "SKU-1", "Tessarin"}));

// The UUID text. The version word (bytes 6 and 7, little-endian) alone
// decides the byte order of the first three fields: non-zero, with all the
// bits of 0xD011 and not all of those of 0x11D0, they are taken in wire
// order; otherwise little-endian.
struct UuidCase {
    const char *name;
    Bytes bytes;
    const char *text;
};
class Uuid : public Decoders, public ::testing::WithParamInterface<UuidCase> {};

TEST_P(Uuid, Text) {
    // The full length 1Bh keeps the length conditions out of play, so only the UUID bytes vary.
    ASSERT_NE(load(system_info(0x1B, GetParam().bytes), 1), nullptr);
    const auto recs = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].systemUUID, GetParam().text);
}

// 00 11 22 33 44 55, the version word's two bytes, 88 99 AA BB CC DD EE FF.
Bytes uuid_with_version(std::uint8_t lo, std::uint8_t hi) {
    // lo comes first because the word is little-endian: the pair 0x11, 0xD0 makes the version
    // 0xD011.
    return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, lo,   hi,
            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
}

// Versions 0xD011 and 0x11D0 both print "11d0" as the third field, once in wire order and once
// swapped, so the first two fields tell them apart. For 0xF0F1, the bits shared with 0xD011 are
// all of 0xD011, while those shared with 0x11D0 are only 0x10D0, which selects the wire order.
const UuidCase kUuidCases[] = {
    {"little_endian", kUuidLe, "00112233-4455-6677-8899-aabbccddeeff"},
    {"d011_wire_order", uuid_with_version(0x11, 0xD0), "00112233-4455-11d0-8899-aabbccddeeff"},
    {"11d0_little_endian", uuid_with_version(0xD0, 0x11), "33221100-5544-11d0-8899-aabbccddeeff"},
    {"all_zero", Bytes(16, 0), "00000000-0000-0000-0000-000000000000"},
    // 0 is never reversed, even though 0 & 0x11D0 differs from 0x11D0.
    {"zero_version", uuid_with_version(0x00, 0x00), "33221100-5544-0000-8899-aabbccddeeff"},
    // Both patterns present: the 0x11D0 test keeps the order.
    {"all_ones", uuid_with_version(0xFF, 0xFF), "33221100-5544-ffff-8899-aabbccddeeff"},
    // 0xD011 pattern with other bits set: reversed.
    {"f0f1", uuid_with_version(0xF1, 0xF0), "00112233-4455-f1f0-8899-aabbccddeeff"},
    {"d111", uuid_with_version(0x11, 0xD1), "00112233-4455-11d1-8899-aabbccddeeff"},
    // 0xD010 lacks bit 0 of the pattern: kept.
    {"d010", uuid_with_version(0x10, 0xD0), "33221100-5544-d010-8899-aabbccddeeff"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Uuid, ::testing::ValuesIn(kUuidCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- type 9 -------------------------------------------------------------

TEST_F(Decoders, SlotPciFieldsNeedLengthAbove13) {
    // The fields up to the second characteristics byte fill 0Dh bytes; segment, bus and
    // device/function bring the area to 11h.
    const auto slot = [](std::uint8_t len) {
        return Structure(9, 0x0901)
            .str("Slot 1")
            .u8(0xB6)
            .u8(0x0D)
            .u8(0x04)
            .u8(0x03)
            .u16(0x0102)
            .u8(0x0C)
            .u8(0x05)
            .u16(0x0007)
            .u8(0x3B)
            .u8(0x1A)
            .length(len);
    };
    // The first length ends just before the segment word, the second includes all the PCI fields.
    for (std::uint8_t len : {0x0D, 0x11}) {
        SCOPED_TRACE(len);
        ASSERT_NE(load(slot(len), 9), nullptr);
        const auto recs = fetch<SMBIOS_SYSTEMSLOT>(9);
        ASSERT_EQ(recs.size(), 1u);
        const auto &r = recs[0];
        EXPECT_STREQ(r.slotDesignation, "Slot 1");
        EXPECT_EQ(r.slotType, 0xB6);
        EXPECT_EQ(r.dataBusWidth, 0x0D);
        EXPECT_EQ(r.currentUsage, 0x04);
        EXPECT_EQ(r.slotLength, 0x03);
        EXPECT_EQ(r.slotID, 0x0102);
        EXPECT_EQ(r.characteristics1, 0x0C);
        EXPECT_EQ(r.characteristics2, 0x05);
        // The three PCI fields come and go together, and a short structure leaves them 0.
        const bool pci = len > 0x0D;
        EXPECT_EQ(r.segmentGroupNum, pci ? 7 : 0);
        EXPECT_EQ(r.busNum, pci ? 0x3B : 0);
        EXPECT_EQ(r.devFuncNum, pci ? 0x1A : 0);
        // Unloads the table so that the next round starts from its own image and not from the one
        // just checked.
        SmBiosDeinit();
    }
}

// --- type 41 ------------------------------------------------------------

struct OnboardCase {
    // Each byte packs two values. In 0x83 the top bit is the enabled flag and the low seven bits
    // are type 3. In 0x1A, binary 00011 010, the upper five bits give device 3 and the lower three
    // give function 2.
    std::uint8_t type_byte, devfn;
    unsigned type, enabled, dev, fn;
};
class OnboardDecode : public Decoders, public ::testing::WithParamInterface<OnboardCase> {};

TEST_P(OnboardDecode, SharedBytes) {
    const auto &c = GetParam();
    ASSERT_NE(
        load(
            Structure(41, 0x2901).str("LOM").u8(c.type_byte).u8(2).u16(0x0003).u8(0x44).u8(c.devfn),
            41),
        nullptr);
    const auto recs = fetch<SMBIOS_ONBOARD_DEVICES_EX_INFORMATION>(41);
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    EXPECT_STREQ(r.byReference, "LOM");
    EXPECT_EQ(r.byDeviceType, c.type);
    EXPECT_EQ(r.byDevEnabled, c.enabled);
    EXPECT_EQ(r.byDevTypeInstance, 2);
    EXPECT_EQ(r.wSegment, 3);
    EXPECT_EQ(r.byBusNumber, 0x44);
    EXPECT_EQ(r.byDeviceNumber, c.dev);
    EXPECT_EQ(r.byFunctionNumber, c.fn);
    // The record keeps the raw arrangement of the two shared bytes.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&r);
    // The type byte follows straight after the 128 characters of byReference, so its offset is
    // reckoned from there.
    const std::size_t type_at = offsetof(SMBIOS_ONBOARD_DEVICES_EX_INFORMATION, byReference) + 128;
    EXPECT_EQ(bytes[type_at], c.type_byte);
    // The device/function byte is the last of the record, which also means that no padding may
    // follow it.
    EXPECT_EQ(bytes[sizeof r - 1], c.devfn);
}
INSTANTIATE_TEST_SUITE_P(Cases, OnboardDecode,
                         ::testing::Values(OnboardCase{0x83, 0x1A, 3, 1, 3, 2},
                                           OnboardCase{0x05, 0xFF, 5, 0, 31, 7},
                                           OnboardCase{0x00, 0x00, 0, 0, 0, 0}));

// --- type 195 -----------------------------------------------------------

// Only a 5-byte structure resolves its string; a longer one keeps the field
// empty whatever its strings hold.
struct SysIdCase {
    const char *resolved; // the string of the 5-byte structure
    const char *ignored;  // the string of the 6-byte structure
};
class ServerSystemId : public Decoders, public ::testing::WithParamInterface<SysIdCase> {};

TEST_P(ServerSystemId, OnlyWithLength5) {
    const auto &c = GetParam();
    // The additional byte makes the second structure 6 bytes long. Loading both in one image shows
    // that the decision is made per structure and not once for the table.
    ASSERT_NE(
        load({Structure(195, 1).str(c.resolved), Structure(195, 2).str(c.ignored).u8(0)}, 195),
        nullptr);
    const auto recs = fetch<VQSMBIOS_SERV_SYS_ID>(195);
    // Both structures yield a record: the longer one is kept with an empty string and not skipped.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].serverSystemIdStr, c.resolved);
    EXPECT_EQ(recs[1].Header.byLength, 6);
    EXPECT_STREQ(recs[1].serverSystemIdStr, "");
}
INSTANTIATE_TEST_SUITE_P(Cases, ServerSystemId,
                         ::testing::Values(SysIdCase{"$0E11", "X"},
                                           SysIdCase{"QZSYS4200", "$LONG"}));

// --- type 203 -----------------------------------------------------------

TEST_F(Decoders, DeviceCorrelationAllFields) {
    // No two numbers in this structure are equal, so a field read from a wrong offset or swapped
    // with a neighbour gives a visible mismatch.
    ASSERT_NE(load(Structure(203, 0xCB05)
                       .u16(0x0901)
                       .u16(0x0A0B)
                       .u16(0x14E4)
                       .u16(0x16D7)
                       .u16(0x1590)
                       .u16(0x00D2)
                       .u8(0x02)
                       .u8(0x80)
                       .u16(0x1234)
                       .u16(0x8001)
                       .u8(0x11)
                       .u8(0x22)
                       .u8(0x33)
                       .u8(0x44)
                       .u8(0x55)
                       .u8(0x66)
                       .str("Path")
                       .str("StructName")
                       .str("Name")
                       .str("Loc")
                       .u16(0x0909),
                   203),
              nullptr);
    const auto recs = fetch<VQSMBIOS_DEVICE_COR>(203);
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    EXPECT_EQ(r.Header.wHandle, 0xCB05);
    EXPECT_EQ(r.devHandle, 0x0901);
    EXPECT_EQ(r.smbusHandle, 0x0A0B);
    EXPECT_EQ(r.pciVendor, 0x14E4);
    EXPECT_EQ(r.pciDevice, 0x16D7);
    EXPECT_EQ(r.pciSubVen, 0x1590);
    EXPECT_EQ(r.pciSubDev, 0x00D2);
    EXPECT_EQ(r.pciClass, 0x02);
    EXPECT_EQ(r.pciSubClass, 0x80);
    EXPECT_EQ(r.parentHandle, 0x1234);
    EXPECT_EQ(r.flags, 0x8001);
    EXPECT_EQ(r.devType, 0x11);
    EXPECT_EQ(r.devLoc, 0x22);
    EXPECT_EQ(r.devInst, 0x33);
    EXPECT_EQ(r.devSubInst, 0x44);
    EXPECT_EQ(r.bay, 0x55);
    EXPECT_EQ(r.enc, 0x66);
    EXPECT_STREQ(r.uefiPath, "Path");
    EXPECT_STREQ(r.uefiName, "StructName");
    EXPECT_STREQ(r.Name, "Name");
    EXPECT_STREQ(r.uefiLoc, "Loc");
    // This word lies after the four string numbers, at 20h, so it also confirms the offsets of
    // everything before it.
    EXPECT_EQ(r.map2dev, 0x0909);
}

// --- type 204 -----------------------------------------------------------

struct RackCase {
    // A null pointer stands for string number 0, a structure that names no bay string at all.
    const char *bay_text;
    std::uint8_t length;
    std::uint8_t bay;
    // Says whether the fields besides the bay are filled; a structure shorter than 0Bh leaves them
    // empty or 0 and keeps only its header.
    bool filled;
};
class RackDecode : public Decoders, public ::testing::WithParamInterface<RackCase> {};

TEST_P(RackDecode, BayNumberAndLength) {
    const auto &c = GetParam();
    Structure s(204, 0xCC00);
    s.str("Rack").str("Enc").str("Model");
    if (c.bay_text != nullptr) {
        s.str(c.bay_text);
    } else {
        s.str_number(0);
    }
    // The serial number is the last byte of the formatted area, at 0Ah, so a length of 0Ah cuts
    // off exactly this one.
    s.u8(16).u8(9).str("ENCSN").length(c.length);
    ASSERT_NE(load(s, 204), nullptr);
    const auto recs = fetch<VQSMBIOS_QVR_RACK_INFO>(204);
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    // The header is copied even when the length is too short for the remaining fields.
    EXPECT_EQ(r.Header.byLength, c.length);
    EXPECT_EQ(r.enclosureBayNumber, c.bay);
    EXPECT_STREQ(r.rackName, c.filled ? "Rack" : "");
    EXPECT_STREQ(r.enclosureName, c.filled ? "Enc" : "");
    EXPECT_STREQ(r.enclosureModel, c.filled ? "Model" : "");
    EXPECT_EQ(r.totalEnclosureBays, c.filled ? 16 : 0);
    EXPECT_EQ(r.usedEnclosureBays, c.filled ? 9 : 0);
    EXPECT_STREQ(r.enclosureSerialNumber, c.filled ? "ENCSN" : "");
}
// The bay text is read as a leading number into 8 bits: "300" gives 300 - 256 = 44, and "  7 of 8"
// gives 7 because blanks are skipped and reading stops after the digit. Without a string the bay
// is 0.
INSTANTIATE_TEST_SUITE_P(Cases, RackDecode,
                         ::testing::Values(RackCase{"12", 0x0B, 12, true},
                                           RackCase{"300", 0x0B, 44, true},
                                           RackCase{"  7 of 8", 0x0B, 7, true},
                                           RackCase{nullptr, 0x0B, 0, true},
                                           RackCase{"12", 0x0A, 0, false}));

// --- type 222 -----------------------------------------------------------

Bytes entries(int n) {
    // Produces n entries of 16 bytes counting up from 1. The largest case, 15 entries, ends at
    // 240, so no value wraps and none is 0, which lets a 0 in the record mean "not filled".
    Bytes out;
    for (int i = 0; i < n * 16; ++i)
        out.push_back(static_cast<std::uint8_t>(i + 1));
    return out;
}

struct PortMapCase {
    std::uint8_t length;
    // The number of entries built into the structure, which can exceed both what its length covers
    // and what the record keeps.
    int entries_in_raw;
    // The expected count of whole entries after the 6 leading bytes, at most 4. Length 46h is 70,
    // and (70 - 6) / 16 = 4; length 15h is 21, and its 15 remaining bytes are one short of an
    // entry, hence 0.
    std::uint8_t io_bays;
};
class PortMapDecode : public Decoders, public ::testing::WithParamInterface<PortMapCase> {};

TEST_P(PortMapDecode, EntriesFromLength) {
    const auto &c = GetParam();
    ASSERT_NE(load(Structure(222, 0xDE00)
                       .u8(0x07)
                       .u8(0xEE)
                       .bytes(entries(c.entries_in_raw))
                       .length(c.length),
                   222),
              nullptr);
    const auto recs = fetch<SMBIOS_NIC_PORT_MAP_INFO>(222);
    ASSERT_EQ(recs.size(), 1u);
    const auto &r = recs[0];
    EXPECT_EQ(r.Header.byLength, c.length);
    // The version byte sits at 04h, yet a structure of length 5 leaves it 0; the length has to be
    // above 5.
    EXPECT_EQ(r.byGbxTableVersion, c.length > 5 ? 0x07 : 0);
    // The structure stores 0xEE at 05h, which is none of the expected counts, so the value must be
    // derived from the length and not copied.
    EXPECT_EQ(r.byIOBays, c.io_bays);
    // Four entries are enough for comparison, because the byte sequence starts the same way
    // whatever its length.
    const Bytes raw = entries(4);
    const auto *got = reinterpret_cast<const std::uint8_t *>(r.GbxConnectorEntry);
    for (int i = 0; i < 4 * 16; ++i) {
        // Bytes past the last counted entry must be 0, including those of an entry that is present
        // only in part.
        EXPECT_EQ(got[i], i < c.io_bays * 16 ? raw[static_cast<std::size_t>(i)] : 0) << i;
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, PortMapDecode,
                         ::testing::Values(PortMapCase{0x46, 4, 4}, PortMapCase{0x26, 2, 2},
                                           PortMapCase{0x15, 1, 0}, PortMapCase{0x05, 0, 0},
                                           // more entries than the record holds: the first four
                                           PortMapCase{0x56, 5, 4}, PortMapCase{0xF6, 15, 4}));

// --- type 240 -----------------------------------------------------------

TEST_F(Decoders, FirmwareInventory) {
    // The handle is at 04h, the version word at 06h and the string number at 0Ah, for a length of
    // 0Bh.
    ASSERT_NE(load(Structure(240, 0xF000).u16(0xCB00).u32(0x01020304).str("1.2.3.4"), 240),
              nullptr);
    const auto recs = fetch<VQSMBIOS_FW_INV>(240);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].devHandle, 0xCB00);
    EXPECT_EQ(recs[0].fwPackageVer, 0x01020304u);
    EXPECT_STREQ(recs[0].fwPackageVerStr, "1.2.3.4");
}

TEST_F(Decoders, FirmwareInventoryReadsPastAShortFormattedArea) {
    // byLength 6: the version word and the string number at 06h to 0Ah lie
    // on the string set, and are read from there.
    ASSERT_NE(
        load(Structure(240, 0xF000).u16(0xCB00).raw_strings({'1', '.', '2', 0, 0x01, 0, 0}), 240),
        nullptr);
    const auto recs = fetch<VQSMBIOS_FW_INV>(240);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Header.byLength, 6);
    EXPECT_EQ(recs[0].devHandle, 0xCB00);
    EXPECT_EQ(recs[0].fwPackageVer, 0x00322E31u); // "1.2" and its NUL
    EXPECT_STREQ(recs[0].fwPackageVerStr, "1.2"); // string 1, the byte at 0Ah
}

// --- calling the decoders directly ----------------------------------------

TEST_F(Decoders, IndexFillsOnlyItsRecord) {
    char *data = load(Structure(240, 0xF001).u16(0xCB00).u32(7).str("v7"), 240);
    ASSERT_NE(data, nullptr);
    VQSMBIOS_FW_INV recs[3];
    // The pattern fills all three records, so a write to the wrong one leaves a trace.
    std::memset(recs, 0xAB, sizeof recs);
    // The index counts records, not bytes: 2 selects the third element of the array.
    ASSERT_EQ(DmiFWInventory_decode(reinterpret_cast<unsigned char *>(recs), data, 2), 0);
    const auto *bytes = reinterpret_cast<const unsigned char *>(recs);
    // Covers the two records in front of the target, where a decoder that ignored the index would
    // have written.
    for (std::size_t i = 0; i < 2 * sizeof(VQSMBIOS_FW_INV); ++i)
        ASSERT_EQ(bytes[i], 0xAB) << i;
    EXPECT_EQ(recs[2].Header.wHandle, 0xF001);
    EXPECT_STREQ(recs[2].fwPackageVerStr, "v7");
}

using IntDecoder = int (*)(unsigned char *, char *, int);
// These seven report a refusal by returning -1. The port map and server ID decoders are called
// separately below, where only the untouched buffer is checked.
const IntDecoder kIntDecoders[] = {DmiBios_Decode,
                                   DmiSystemInfo_decode,
                                   DmiSystemSlot_Decode,
                                   DmiOnboardDevicesEx_decode,
                                   DmiDeviceCorrelation_decode,
                                   DmiVRXRackLocation_decode,
                                   DmiFWInventory_decode};

TEST_F(Decoders, NullOrForeignPointersWriteNothing) {
    // A single type 9 structure serves all decoders here, since it is paired only with a null
    // record and its fields are never compared.
    char *data = load(Structure(9, 1).str("x").u8(1).u8(2).u8(3).u8(4).u16(5).u8(6).u8(7), 9);
    ASSERT_NE(data, nullptr);
    // A structure outside the loaded table has no known end: refused.
    char foreign[64] = {9, 13, 1, 0, 1};
    alignas(8) unsigned char rec[2048];
    for (auto decode : kIntDecoders) {
        // Refilled for each decoder, so that a stray write is caught in the round of the decoder
        // that made it.
        std::memset(rec, 0xCD, sizeof rec);
        EXPECT_EQ(decode(nullptr, data, 0), -1);
        EXPECT_EQ(decode(rec, nullptr, 0), -1);
        EXPECT_EQ(decode(rec, foreign, 0), -1);
        for (unsigned char b : rec)
            ASSERT_EQ(b, 0xCD);
    }
    std::memset(rec, 0xCD, sizeof rec);
    DmiVRXBladePortMap_decode(rec, nullptr, 0);
    DmiVRXBladePortMap_decode(rec, foreign, 0);
    DmiVRXServerSystemId_decode(rec, nullptr, 0);
    DmiVRXServerSystemId_decode(rec, foreign, 0);
    // With a null record there is no buffer to inspect; these two calls pass by returning at all.
    DmiVRXBladePortMap_decode(nullptr, data, 0);
    DmiVRXServerSystemId_decode(nullptr, data, 0);
    for (unsigned char b : rec)
        ASSERT_EQ(b, 0xCD);
}

// --- texts longer than their fields ------------------------------------------

TEST_F(Decoders, LongTextIsCutToTheField) {
    // 300 characters exceed every field checked here.
    const std::string long_text(300, 'M');
    ASSERT_NE(load({Structure(1, 0x0100)
                        .str(long_text)
                        .str(long_text)
                        .str("v")
                        .str("s")
                        .bytes(kUuidLe)
                        .u8(1)
                        .str("k")
                        .str(long_text),
                    Structure(195, 2).str(long_text)},
                   1),
              nullptr);
    const auto recs = fetch<SMBIOS_SYSTEM_INFORMATION>(1);
    ASSERT_EQ(recs.size(), 1u);
    // The fields keep 63, 127, 63 and 31 characters and use one more byte for the NUL. Building a
    // std::string from the field relies on that NUL: without it the read would run on into the
    // next field.
    EXPECT_EQ(std::string(recs[0].manufacturer), std::string(63, 'M'));
    EXPECT_EQ(std::string(recs[0].productName), std::string(127, 'M'));
    EXPECT_EQ(std::string(recs[0].family), std::string(63, 'M'));
    // The version is the third string, after two long ones. Reading "v" shows that the cut affects
    // only the copy in the record and that the strings after a long one are still found.
    EXPECT_STREQ(recs[0].version, "v");
    const auto ids = fetch<VQSMBIOS_SERV_SYS_ID>(195);
    ASSERT_EQ(ids.size(), 1u);
    // This record comes from the second structure of the same image, so the long strings in the
    // first do not disturb the walk to the next structure.
    EXPECT_EQ(std::string(ids[0].serverSystemIdStr), std::string(31, 'M'));
}

} // namespace
