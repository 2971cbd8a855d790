// Loading the SMBIOS image, the structure walk, fetching records by type
// and the raw stepping functions.
#include "smbios_vmw.h"

#include "host/host_sim.h"
#include "smbios/drives.h"
#include "smbios/image.h"
#include "support/harness.h"
#include "support/smbios_fixture.h"
#include "support/smbios_image.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace zul::testing::smbios;
using zul::testing::TempRoot;

namespace {

// Checks how an SMBIOS image file is located, loaded, walked and turned into decoded records or
// raw pointers. The tests build an image of structures, adjust the entry point or the finished
// bytes, write it under the temporary root and call SmBiosInit. The loaded table is process-wide
// state that stays in use until SmBiosDeinit, so a test that loads several images has to release
// one before it can load the next. Results are read back through walk() for the sequence of types,
// through handles() and fetch() for decoded records, and through the SmbGet functions for the raw
// view.
class Table : public SmbiosTest {
  protected:
    // Only puts the file in place. Nothing is loaded until SmBiosInit, so a test can replace the
    // file while an older table is still in use.
    void write(const Bytes &b) { write_image(root, b); }

    // Handles of the structures of a type, from the decoded records.
    std::vector<std::uint16_t> handles(int type) {
        unsigned char *block = nullptr;
        // Starts at -1, so the check for 0 after a failed fetch shows that the call itself wrote
        // the count.
        int count = -1;
        std::vector<std::uint16_t> out;
        if (getSmbiosRecordsByType(type, &block, &count) != 0) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(count, 0);
            return out;
        }
        // The block is an array of decoded records whose type depends on the request, so the
        // stride is chosen here. A type not listed fails the test and leaves the size at 0, which
        // keeps the loop from running.
        std::size_t size = 0;
        switch (type) {
        case 9: size = sizeof(SMBIOS_SYSTEMSLOT); break;
        case 195: size = sizeof(VQSMBIOS_SERV_SYS_ID); break;
        case 240: size = sizeof(VQSMBIOS_FW_INV); break;
        case 1: size = sizeof(SMBIOS_SYSTEM_INFORMATION); break;
        default: ADD_FAILURE() << "type " << type; break;
        }
        for (int i = 0; i < count && size != 0; ++i) {
            SMBIOS_HEADER h;
            // Each record begins with its header. Copying it out avoids assuming that the byte
            // block may be accessed as a record.
            std::memcpy(&h, block + static_cast<std::size_t>(i) * size, sizeof h);
            EXPECT_EQ(h.byType, type);
            out.push_back(h.wHandle);
        }
        // A successful fetch hands the block over to the caller, who releases it with free.
        std::free(block);
        return out;
    }
};

// Builds a 13-byte formatted area: 4 bytes of header, 1 string number, 4 single bytes, a 2-byte
// word and 2 more bytes. The handle is written again as that word, so slots with different handles
// also differ in content.
Structure slot(std::uint16_t handle, const char *name = "Slot") {
    return Structure(9, handle).str(name).u8(0xB6).u8(0x0D).u8(4).u8(4).u16(handle).u8(4).u8(1);
}

// Loads a table of a slot, these structures and the end structure.
bool load_after_a_slot(const TempRoot &root, const std::vector<Structure> &structures) {
    Image img;
    img.add(slot(0x0901));
    for (const auto &s : structures)
        img.add(s);
    img.add(end_of_table());
    write_image(root, img.bytes());
    return SmBiosInit(1) == 0;
}

// Walks as types 0, 9, 9, 9, 127. The tests tell from this sequence, and from the handles 0x0901
// to 0x0903, how much of the table was reached.
Image three_slots() {
    Image img;
    img.add(Structure(0, 0).str("V").str("1").u16(0xF000).str("d").u8(0).u64(0));
    img.add(slot(0x0901)).add(slot(0x0902)).add(slot(0x0903)).add(end_of_table());
    return img;
}

// --- locating the table --------------------------------------------------

TEST_F(Table, TableStartsAtAnchorPlusEpsLength) {
    const Image img = three_slots();
    // The walk must start at the anchor plus the length byte: 0x1F, 0x2F, 0x20 and 0x41F for the
    // four cases.
    struct Case {
        std::size_t anchor;
        std::uint8_t eps;
        std::size_t gap;
    } cases[] = {{0, 0x1F, 0}, {16, 0x1F, 0}, {0, 0x20, 0}, {1024, 0x1F, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.anchor);
        EntryPointOptions o;
        o.anchor_offset = c.anchor;
        o.eps_length = c.eps;
        write(img.bytes(o));
        ASSERT_EQ(SmBiosInit(1), 0);
        EXPECT_EQ(walk(), (std::vector<int>{0, 9, 9, 9, 127}));
        // Without this release the next SmBiosInit would keep the present table, and the next case
        // would look at the old image.
        SmBiosDeinit();
    }
}

TEST_F(Table, EpsLengthCountsNotTheTableAddress) {
    // The table really lies at 0x20 (as in a dump file), but byEPSLength
    // 0x1F puts it one byte earlier: the walk starts on the padding byte.
    EntryPointOptions o;
    o.gap = 1;
    Bytes b = three_slots().bytes(o);
    // The gap leaves one padding byte at 0x1F. The value 0x7E tells it apart from type 0 of the
    // first real structure. The walk then reads that structure's bytes as the rest of a shifted
    // header, so only the first type is checked.
    b[0x1F] = 0x7E;
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    const auto types = walk();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], 0x7E);
}

TEST_F(Table, AnchorOnlyAtMultiplesOfFour) {
    EntryPointOptions o;
    // A complete entry point lies at offset 2, yet the search passes over it, while those at 0, 16
    // and 1024 are found in the test above.
    o.anchor_offset = 2;
    write(three_slots().bytes(o));
    EXPECT_EQ(SmBiosInit(1), -1);
    EXPECT_TRUE(walk().empty());
}

TEST_F(Table, FirstOfTwoAnchorsCounts) {
    Image second;
    second.add(slot(0x0999)).add(end_of_table());
    EntryPointOptions o;
    o.anchor_offset = 0;
    Bytes b = three_slots().bytes(o);
    // The padding puts the second anchor at offset 256, a multiple of four, where it could be
    // found if the first were not there. The handles tell the two images apart: 0x0999 would mean
    // that the later anchor had won.
    b.resize(256, 0);
    EntryPointOptions o2;
    o2.anchor_offset = 0;
    const Bytes tail = second.bytes(o2);
    b.insert(b.end(), tail.begin(), tail.end());
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(handles(9), (std::vector<std::uint16_t>{0x0901, 0x0902, 0x0903}));
}

TEST_F(Table, BadChecksumIsAccepted) {
    EntryPointOptions o;
    // The checksum does not take part in the decision to load, so all three slots are still
    // decoded.
    o.good_checksum = false;
    write(three_slots().bytes(o));
    EXPECT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(handles(9).size(), 3u);
}

TEST_F(Table, LoadFailures) {
    EXPECT_EQ(SmBiosInit(1), -1); // no device
    write({});
    EXPECT_EQ(SmBiosInit(1), -1); // empty read
    write(Bytes(4096, 0x5F));
    EXPECT_EQ(SmBiosInit(1), -1); // no anchor
    write(from_string("_SM"));
    EXPECT_EQ(SmBiosInit(1), -1); // anchor cut by the end of the bytes
    // The preset pointer and count show that a failed fetch resets both outputs. The pointer value
    // 1 is only compared, not followed or freed.
    unsigned char *block = reinterpret_cast<unsigned char *>(1);
    int count = 5;
    EXPECT_EQ(getSmbiosRecordsByType(9, &block, &count), -1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(Table, AFifoOrSocketInPlaceOfTheDeviceIsRefusedWithoutBlocking) {
    const std::string device = root.at("/vmfs/devices/char/mem/smbios");
    root.mkdirs("/vmfs/devices/char/mem");
    ASSERT_EQ(::mkfifo(device.c_str(), 0644), 0);
    EXPECT_EQ(SmBiosInit(1), -1);
    ::unlink(device.c_str());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(device.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, device.c_str(), device.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(SmBiosInit(1), -1);
    ::close(sock);
    ::unlink(device.c_str());
    // A character device is read, as the host's image device is: /dev/zero
    // gives 64 KiB of zeros, with no anchor among them.
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    EXPECT_EQ(SmBiosInit(1), -1);
    ::unlink(device.c_str());
    write(three_slots().bytes());
    EXPECT_EQ(SmBiosInit(1), 0);
}

TEST_F(Table, OnlyTheFirst64KiBAreRead) {
    // The image begins exactly at offset 65536, the first byte beyond the part that is read. That
    // offset is a multiple of four, so alignment cannot be the reason why the anchor is missed.
    Bytes b(65536, 0);
    const Bytes img = three_slots().bytes();
    b.insert(b.end(), img.begin(), img.end());
    write(b);
    EXPECT_EQ(SmBiosInit(1), -1);
}

TEST_F(Table, LoadsOnceUntilDeinit) {
    write(three_slots().bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    Image other;
    other.add(slot(0x0AAA)).add(end_of_table());
    // The new file is in place while the old table stays loaded. The next SmBiosInit returns 0
    // without reading it, and handle 0x0AAA shows up only after a release and a fresh load.
    write(other.bytes());
    EXPECT_EQ(SmBiosInit(0), 0);
    EXPECT_EQ(handles(9).size(), 3u); // not read again
    ZUL_FW_TBL *fw = reinterpret_cast<ZUL_FW_TBL *>(1);
    int fw_count = 7;
    getZulFwTable(&fw, &fw_count);
    EXPECT_EQ(fw, nullptr); // and the firmware table not built
    EXPECT_EQ(fw_count, 0);
    SmBiosDeinit();
    EXPECT_EQ(handles(9).size(), 0u);
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(handles(9), (std::vector<std::uint16_t>{0x0AAA}));
    SmBiosDeinit();
    SmBiosDeinit(); // a second release does nothing
    EXPECT_TRUE(walk().empty());
}

// --- bounds --------------------------------------------------------------

TEST_F(Table, TableLongerThanTheBytesReadIsCut) {
    EntryPointOptions o;
    // Claims 65535 bytes, far more than the file holds. The walk has to stop at the end of the
    // bytes read, right behind the end structure.
    o.table_length = 0xFFFF;
    write(three_slots().bytes(o));
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(walk(), (std::vector<int>{0, 9, 9, 9, 127}));
    EXPECT_EQ(handles(9).size(), 3u);
}

TEST_F(Table, TableStartPastTheBytesReadIsEmpty) {
    // An image without structures is just the 31-byte entry point. With 0xF0 as its length byte
    // the table would start at offset 240. The load still succeeds because the anchor is there,
    // but the table is empty.
    Bytes b = Image().bytes();
    b[0x05] = 0xF0; // table would start far behind the 31 bytes
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_TRUE(walk().empty());
    EXPECT_TRUE(handles(9).empty());
}

TEST_F(Table, TableLengthLimitsTheWalk) {
    const Image img = three_slots();
    const auto first_two =
        Image()
            .add(Structure(0, 0).str("V").str("1").u16(0xF000).str("d").u8(0).u64(0))
            .add(slot(0x0901));
    EntryPointOptions o;
    // Covers 44 bytes, 25 for the type 0 structure and 19 for the first slot. The walk stops there
    // although the file holds two more slots and the end structure.
    o.table_length = static_cast<std::uint16_t>(first_two.table().size());
    write(img.bytes(o));
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(walk(), (std::vector<int>{0, 9}));
}

TEST_F(Table, LengthShorterThanTheHeaderIsWalkedAsGiven) {
    // byLength 2: the string set starts at the handle, whose two zero bytes
    // are the double NUL, so the next structure follows the 4 header bytes.
    ASSERT_EQ(load_structures(
                  {Structure(0x80, 0x0000).raw_length(2).raw_strings({}),
                   Structure(9, 0x0901).str("Slot A").u8(1).u8(2).u8(3).u8(4).u16(5).u8(6).u8(7)}),
              0);
    EXPECT_EQ(walk(), (std::vector<int>{0x80, 9, 127}));
    const auto slots = fetch<SMBIOS_SYSTEMSLOT>(9);
    ASSERT_EQ(slots.size(), 1u);
    // The right handle and name show that the walk is back in step with the structure boundaries
    // after the 4 odd bytes.
    EXPECT_EQ(slots[0].Header.wHandle, 0x0901);
    EXPECT_STREQ(slots[0].slotDesignation, "Slot A");
}

TEST_F(Table, EndStructureInTheMiddleIsWalkedThrough) {
    ASSERT_EQ(load_structures({Structure(195, 0xC300).str("A"), end_of_table(0x7F00),
                               Structure(195, 0xC301).str("B")}),
              0);
    // Two 127s are expected: the one placed in the middle and the one that load_structures adds at
    // the end.
    EXPECT_EQ(walk(), (std::vector<int>{195, 127, 195, 127}));
    const auto ids = fetch<VQSMBIOS_SERV_SYS_ID>(195);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[0].serverSystemIdStr, "A");
    EXPECT_STREQ(ids[1].serverSystemIdStr, "B");
}

TEST_F(Table, StringSetWithoutDoubleNulEndsAtTableEnd) {
    // The last structure's string runs to the end of the bytes read.
    Image img;
    img.add(slot(0x0901));
    // str_number writes the number 1 without adding a text. The raw bytes then form the string
    // set, and no NUL follows them.
    img.add(
        Structure(9, 0x0902).str_number(1).u8(1).u8(2).u8(3).u8(4).u16(5).u8(6).u8(7).raw_strings(
            {'A', 'B', 'C'}));
    write(img.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(walk(), (std::vector<int>{9, 9}));
    unsigned char *block = nullptr;
    int count = 0;
    ASSERT_EQ(getSmbiosRecordsByType(9, &block, &count), 0);
    ASSERT_EQ(count, 2);
    const auto *slots = reinterpret_cast<PSMBIOS_SYSTEMSLOT>(block);
    // The text runs up to the last byte of the table, so it has to be ended there without a NUL in
    // the image. Number 2 finds no bytes left and gives an empty string.
    EXPECT_STREQ(slots[1].slotDesignation, "ABC");
    std::free(block);
    void *rec = nullptr;
    ASSERT_EQ(SmbGetRecordByType(9, 1, &rec), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(rec, 1)), "ABC");
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(rec, 2)), "");
}

TEST_F(Table, FieldsPastTheEndDecodeAsZero) {
    // A slot structure that claims 0x11 bytes but is cut after its type byte.
    Image img;
    img.add(slot(0x0901));
    Bytes b = img.bytes();
    // Type 9, length 0x11, handle 0x0902 with its low byte first, string number 0 and slot type
    // 0xB6: 6 of the 17 bytes claimed.
    const Bytes cut = {9, 0x11, 0x02, 0x09, 0x00, 0xB6};
    b.insert(b.end(), cut.begin(), cut.end());
    // Offset 0x16 is the low byte of the table length in the entry point, here 19 + 6 = 25. The
    // high byte is not touched, so the sum has to stay below 256.
    b[0x16] = static_cast<std::uint8_t>(img.table().size() + cut.size());
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    unsigned char *block = nullptr;
    int count = 0;
    ASSERT_EQ(getSmbiosRecordsByType(9, &block, &count), 0);
    ASSERT_EQ(count, 2);
    const auto &s = reinterpret_cast<PSMBIOS_SYSTEMSLOT>(block)[1];
    EXPECT_EQ(s.Header.wHandle, 0x0902);
    EXPECT_EQ(s.slotType, 0xB6);
    EXPECT_EQ(s.dataBusWidth, 0);
    EXPECT_EQ(s.slotID, 0);
    EXPECT_EQ(s.devFuncNum, 0);
    // String number 0 means that there is no string, and the slot decoder fills in this word
    // instead of leaving the field empty.
    EXPECT_STREQ(s.slotDesignation, "Undefined");
    std::free(block);
}

// Calls next_structure directly, without a loaded image. The scan starts at the offset plus the
// length byte and returns the position behind the first pair of NULs, or the table size if there
// is none. With two strings it starts at 4, passes the single NUL at 5, finds the pair at 7 and 8
// and returns 9.
TEST(NextStructure, DoubleNulAfterTheFormattedArea) {
    // Offsets of the structure after the one at offset 0 (or at `from`).
    const struct Case {
        const char *name;
        Bytes table;
        std::size_t from;
        std::size_t next;
    } cases[] = {
        {"no strings", {1, 4, 0, 0, 0, 0, 9}, 0, 6},
        {"two strings", {1, 4, 0, 0, 'a', 0, 'b', 0, 0, 9}, 0, 9},
        {"single NULs between texts", {1, 4, 0, 0, 0, 'x', 0, 'y', 0, 0, 9}, 0, 10},
        {"NULs inside the formatted area", {1, 8, 0, 0, 0, 0, 0, 0, 'a', 0, 0, 9}, 0, 11},
        {"NUL pair straight behind a NUL", {1, 4, 0, 0, 'a', 0, 0, 0, 9}, 0, 7},
        {"length 0 scans from the header", {0x7F, 0, 0, 0, 9}, 0, 3},
        {"pair is the last two bytes", {1, 4, 0, 0, 'a', 0, 0}, 0, 7},
        {"lone NUL at the end", {1, 4, 0, 0, 'a', 'b', 0}, 0, 7},
        {"no NUL at all behind", {1, 4, 0, 0, 'a', 'b', 'c'}, 0, 7},
        {"length past the end", {1, 0xFF, 0, 0, 0, 0, 0}, 0, 7},
        {"header cut by the end", {1, 4, 0, 0, 0, 0, 9}, 6, 7},
        {"second structure", {1, 4, 0, 0, 0, 0, 2, 5, 0, 0, 0, 'q', 0, 0}, 6, 14},
    };
    for (const auto &c : cases) {
        Bytes bytes = c.table;
        // The view is only a pointer and a size, so the bytes have to outlive it.
        const zul::smbios::TableView table{bytes.data(), bytes.size()};
        EXPECT_EQ(zul::smbios::next_structure(table, c.from), c.next) << c.name;
    }
}

TEST_F(Table, HeaderCutByTheEnd) {
    Image img;
    img.add(slot(0x0901));
    Bytes b = img.bytes();
    b.push_back(9); // a lone type byte
    b[0x16] = static_cast<std::uint8_t>(img.table().size() + 1);
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    // One byte is enough to count as a structure. Its type is read, and the missing handle bytes
    // read as zero.
    EXPECT_EQ(handles(9), (std::vector<std::uint16_t>{0x0901, 0x0000}));
}

// --- fetching records ------------------------------------------------------

TEST_F(Table, FetchByType) {
    Image img;
    img.add(Structure(2, 0x0200).str("board"));
    img.add(Structure(195, 0xC301).str("A")).add(Structure(195, 0xC302).str("B"));
    img.add(slot(0x0901));
    img.add(end_of_table());
    img.add(slot(0x0902));                         // behind the end structure, inside the length
    img.add(Structure(240, 0xF000).u16(0).u32(0)); // no strings: two NULs
    img.add(slot(0x0903));
    write(img.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    // The table does hold a type 2 structure, but the fetch has to refuse the type. If it returned
    // 0, handles() would have no record size for it and would report a failure.
    EXPECT_TRUE(handles(2).empty());
    EXPECT_EQ(handles(195), (std::vector<std::uint16_t>{0xC301, 0xC302}));
    EXPECT_EQ(handles(9), (std::vector<std::uint16_t>{0x0901, 0x0902, 0x0903}));
    EXPECT_EQ(handles(240), (std::vector<std::uint16_t>{0xF000}));
    EXPECT_TRUE(handles(1).empty());
    unsigned char *block = nullptr;
    // The count may be left out. The block still belongs to the caller.
    ASSERT_EQ(getSmbiosRecordsByType(9, &block, nullptr), 0);
    EXPECT_NE(block, nullptr);
    std::free(block);
}

TEST_F(Table, FetchWithoutTable) {
    unsigned char *block = reinterpret_cast<unsigned char *>(1);
    int count = 3;
    EXPECT_EQ(getSmbiosRecordsByType(9, &block, &count), -1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(getSmbiosRecordsByType(9, nullptr, &count), -1);
}

TEST_F(Table, AllocMemForRecords) {
    unsigned char *block = reinterpret_cast<unsigned char *>(1);
    // A count of zero and types without a record layout are refused. Unlike
    // getSmbiosRecordsByType, a refused call leaves the caller's pointer alone, which the value 1
    // makes visible.
    EXPECT_EQ(allocMemForRecords(9, &block, 0), -1);
    EXPECT_EQ(allocMemForRecords(2, &block, 3), -1);
    EXPECT_EQ(allocMemForRecords(127, &block, 3), -1);
    EXPECT_EQ(block, reinterpret_cast<unsigned char *>(1));
    const struct {
        int type;
        std::size_t size;
    } kinds[] = {
        {0, sizeof(SMBIOS_BIOS_INFORMATION)},  {1, sizeof(SMBIOS_SYSTEM_INFORMATION)},
        {9, sizeof(SMBIOS_SYSTEMSLOT)},        {41, sizeof(SMBIOS_ONBOARD_DEVICES_EX_INFORMATION)},
        {195, sizeof(VQSMBIOS_SERV_SYS_ID)},   {203, sizeof(VQSMBIOS_DEVICE_COR)},
        {204, sizeof(VQSMBIOS_QVR_RACK_INFO)}, {222, sizeof(SMBIOS_NIC_PORT_MAP_INFO)},
        {240, sizeof(VQSMBIOS_FW_INV)}};
    for (const auto &k : kinds) {
        unsigned char *p = nullptr;
        ASSERT_EQ(allocMemForRecords(k.type, &p, 3), 0) << k.type;
        // Looks at all three records, so a block that was cleared only for the first one would
        // fail.
        for (std::size_t i = 0; i < 3 * k.size; ++i)
            ASSERT_EQ(p[i], 0); // zero-filled, whole
        std::free(p);
    }
}

// --- raw functions ------------------------------------------------------

TEST_F(Table, RawStepping) {
    write(three_slots().bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    void *first = nullptr, *second = nullptr, *none = reinterpret_cast<void *>(1);
    ASSERT_EQ(SmbGetRecordByType(9, 0, &first), 1);
    ASSERT_EQ(SmbGetRecordByType(9, 1, &second), 1);
    // Byte 2 of a raw structure is the low byte of its handle: 0x01 for 0x0901 and 0x02 for
    // 0x0902.
    EXPECT_EQ(static_cast<u_char *>(first)[2], 0x01);
    EXPECT_EQ(static_cast<u_char *>(second)[2], 0x02);
    // The index counts from 0 among the structures of the type, so 3 asks for a fourth slot. A
    // miss must leave the output as it was.
    EXPECT_EQ(SmbGetRecordByType(9, 3, &none), 0);
    EXPECT_EQ(none, reinterpret_cast<void *>(1));
    EXPECT_EQ(SmbGetRecordByType(9, 0, nullptr), 0);
    // A cursor that is not in the table ends the walk.
    u_char foreign[8] = {};
    u_char *cursor = foreign;
    EXPECT_EQ(SmbGetRecord(&cursor), 0);
}

TEST_F(Table, StringsByNumber) {
    Image img;
    // extra_string adds a text that no field refers to, so it can be reached only by its number.
    img.add(slot(0x0901, "first").extra_string("second")).add(slot(0x0902, "next"));
    write(img.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    void *rec = nullptr;
    ASSERT_EQ(SmbGetRecordByType(9, 0, &rec), 1);
    const auto text = [&](u_short n) {
        const u_char *p = SmbGetStringByNumber(rec, n);
        EXPECT_NE(p, nullptr);
        return std::string(reinterpret_cast<const char *>(p));
    };
    EXPECT_EQ(text(0), "");
    EXPECT_EQ(text(1), "first");
    EXPECT_EQ(text(2), "second");
    EXPECT_EQ(text(3), ""); // beyond the last string: not the next structure's
    EXPECT_EQ(text(9), "");
    EXPECT_EQ(text(0xFFFF), "");
    // Laid out like a structure with the string "x", but outside the loaded table. The lookup
    // answers with an empty string instead of reading it.
    u_char foreign[8] = {9, 4, 0, 0, 'x', 0, 0, 0};
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(foreign, 1)), "");
}

TEST_F(Table, NoCleaningByRawStrings) {
    Image img;
    // The z ends the hex escape, so the text has three characters. A record fetch can write dots
    // over such bytes in the table itself, so none is made before the raw lookup.
    img.add(slot(0x0901, "a\x01z"));
    write(img.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    void *rec = nullptr;
    ASSERT_EQ(SmbGetRecordByType(9, 0, &rec), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(SmbGetStringByNumber(rec, 1)), "a\x01z");
}

// The formatted area is 0x2C = 44 bytes: 39 bytes up to the serial's string number at offset 0x27,
// then five string numbers, with the location's at 0x2A. Without a serial its number is 0 and the
// model becomes string 1. Another length gives a structure that the location lookup does not
// accept.
Structure drive(std::uint16_t h, std::optional<std::string> serial, const char *loc,
                std::uint8_t length = 0x2C) {
    Structure s(242, h);
    s.u16(0).u8(2).u64(1).u32(2).bytes(Bytes(16, 0)).u8(0).u8(0).u8(0).u8(1);
    if (serial) {
        s.str(*serial);
    } else {
        s.str_number(0);
    }
    s.str("model").str("fw").str(loc).str("enc");
    if (length != 0x2C) s.length(length);
    return s;
}

TEST_F(Table, DriveLocation) {
    struct Case {
        const char *name;
        std::vector<Structure> drives;
        const char *serial;
        const char *location; // nullptr: none
    };
    const Case cases[] = {
        {"exact", {drive(1, "S1", "Bay 1"), drive(2, "S2", "Bay 2")}, "S2", "Bay 2"},
        {"prefix", {drive(1, "ABC", "Bay 1")}, "ABC123", "Bay 1"},
        {"longer_serial", {drive(1, "ABC123", "Bay 1")}, "ABC", nullptr},
        {"no_match", {drive(1, "S1", "Bay 1")}, "Q", nullptr},
        {"bad_length_first",
         {drive(1, "X", "Bay 1", 0x2D), drive(2, "S2", "Bay 2")},
         "S2",
         nullptr},
        {"empty_serial_matches_all", {drive(1, std::nullopt, "Bay 9")}, "anything", "Bay 9"},
        {"none", {}, "S1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load_after_a_slot(root, c.drives));
        std::string serial = c.serial;
        const char *got = SmbGetHdLoc(serial.data());
        if (c.location == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.location);
        }
        EXPECT_EQ(SmbGetHdLoc(nullptr), nullptr);
        SmBiosDeinit();
    }
}

TEST_F(Table, DriveCutByTheTableEnd) {
    Image img;
    img.add(drive(1, "S1", "Bay 1"));
    Bytes b = img.bytes();
    // Keeps table offsets 0 to 0x27. The serial's string number, the last byte kept, is still
    // there, while the location's at 0x2A is gone.
    b.resize(0x1F + 0x28); // cut inside the formatted area
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    std::string serial = "S1";
    // The string set lies past the end: the serial reads as empty and
    // matches, the location (its number past the end, 0) is empty.
    const char *got = SmbGetHdLoc(serial.data());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "");
}

// --- the drive inventory --------------------------------------------------------

// A drive's handle, byLength and texts, "-" for a drive without texts.
std::string inventory_line(const zul::smbios::DriveInventory &d) {
    std::string line = std::to_string(d.handle) + " " + std::to_string(d.length);
    if (!d.texts) return line + " -";
    for (const auto t : {d.texts->serial, d.texts->model, d.texts->firmware, d.texts->location})
        line += " [" + std::string(t) + "]";
    return line;
}

std::vector<std::string> inventory() {
    std::vector<std::string> out;
    for (const auto &d : zul::smbios::drive_inventory())
        out.push_back(inventory_line(d));
    return out;
}

TEST_F(Table, DriveInventoryHasEveryDriveStructureInOrder) {
    struct Case {
        const char *name;
        std::vector<Structure> drives;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"two drives",
         {drive(1, "S1", "Bay 1"), drive(2, "S2", "Bay 2")},
         {"1 44 [S1] [model] [fw] [Bay 1]", "2 44 [S2] [model] [fw] [Bay 2]"}},
        // SmbGetHdLoc stops at the first structure of another length; the
        // inventory goes on, and reads a longer one as the known layout.
        {"longer layout read",
         {drive(1, "X", "Bay 1", 0x2E), drive(2, "S2", "Bay 2")},
         {"1 46 [X] [model] [fw] [Bay 1]", "2 44 [S2] [model] [fw] [Bay 2]"}},
        {"shorter layout has no texts",
         {drive(1, "X", "Bay 1", 0x2B), drive(2, "S2", "Bay 2", 0x08)},
         {"1 43 -", "2 8 -"}},
        {"no serial string", {drive(3, std::nullopt, "Bay 9")}, {"3 44 [] [model] [fw] [Bay 9]"}},
        // Nothing is cleaned and nothing is made up.
        {"texts as they are",
         {drive(4, " <a>\x01\xff ", "Undefined")},
         {"4 44 [ <a>\x01\xff ] [model] [fw] [Undefined]"}},
        {"none", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load_after_a_slot(root, c.drives));
        EXPECT_EQ(inventory(), c.want);
        SmBiosDeinit();
    }
    EXPECT_TRUE(zul::smbios::drive_inventory().empty()) << "nothing loaded";
}

TEST_F(Table, DriveInventoryOfAStringNumberPastTheSetIsEmpty) {
    Structure s(242, 7);
    s.u16(0).u8(2).u64(1).u32(2).bytes(Bytes(16, 0)).u8(0).u8(0).u8(0).u8(1);
    s.str("S1").str_number(9).str_number(0).str("Bay 1").str_number(0);
    Image img;
    img.add(s);
    img.add(end_of_table());
    write(img.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(inventory(), (std::vector<std::string>{"7 44 [S1] [] [] [Bay 1]"}));
}

TEST_F(Table, DriveInventoryOfADriveCutByTheTableEndHasNoTexts) {
    Image img;
    img.add(drive(1, "S1", "Bay 1"));
    Bytes b = img.bytes();
    b.resize(0x1F + 0x2B); // the formatted area one byte short of its end
    write(b);
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(inventory(), (std::vector<std::string>{"1 44 -"}));
}

TEST_F(Table, DriveInventoryOfADriveWhoseStringSetIsCutHasNoTexts) {
    struct Case {
        const char *name;
        std::uint8_t length;
        std::size_t kept; // bytes of the structure inside the table
        const char *want;
    };
    const Case cases[] = {
        {"longer layout cut after the known fields", 0x30, 0x2E, "1 48 -"},
        {"formatted area ends at the table end", 0x2C, 0x2C, "1 44 -"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Image img;
        img.add(drive(1, "S1", "Bay 1", c.length));
        Bytes b = img.bytes();
        b.resize(0x1F + c.kept);
        write(b);
        ASSERT_EQ(SmBiosInit(1), 0);
        EXPECT_EQ(inventory(), (std::vector<std::string>{c.want}));
        SmBiosDeinit();
    }
}

} // namespace
