// zul_diag's SMBIOS commands, run as programs of the sim build.
#include "support/harness.h"
#include "support/smbios_image.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

using namespace zul::testing;
using namespace zul::testing::smbios;

namespace {

RunResult diag(const TempRoot &root, const std::vector<std::string> &args) {
    return run_sim(root, "zul_diag", args);
}

TEST(DiagSmbios, FirmwareAndSystemRecords) {
    TempRoot root;
    write_image(root, supported_server().bytes());
    const auto r = diag(root, {"smbios", "1", "240"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The comparison is exact, including the padding of the labels. A type 240 record is followed
    // by a blank line, while the type 1 record is not, so the next heading comes straight after
    // its SKU line.
    EXPECT_EQ(r.out, "System Information record  (Type 1)\n"
                     "   Manufacturer     : QZ\n"
                     "   Product Name     : Tessarin TR-4200 Mk2\n"
                     "   Version          : Rev A\n"
                     "   SerialNumber     : QZS0042A17\n"
                     "   Wakeup Type      : 6\n"
                     "   SKU              : TR4200-S01\n"
                     "Firmware Inventory record #1  (Type 240)\n"
                     "   Handle                : 0xF000\n"
                     "   Device Handle         : 0xCB00\n"
                     "   FW Package Version    : 0x00020301\n"
                     "   FW Package Version Str: 2.3.1\n"
                     "\n"
                     "Firmware Inventory record #2  (Type 240)\n"
                     "   Handle                : 0xF001\n"
                     "   Device Handle         : 0xCB01\n"
                     "   FW Package Version    : 0x01000010\n"
                     "   FW Package Version Str: 1.0.16 LOM\n"
                     "\n");
}

TEST(DiagSmbios, DefaultOrderOfTypes) {
    TempRoot root;
    write_image(root, supported_server().bytes());
    const auto all = diag(root, {"smbios"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::string pieces;
    // Running the types one at a time and joining the output gives the reference for the default
    // run. The comparison thus fixes both the set of types and their ascending order, without
    // spelling out all the text.
    for (const char *t : {"0", "1", "9", "41", "195", "203", "204", "222", "240"}) {
        const auto r = diag(root, {"smbios", t});
        ASSERT_EQ(r.status, 0) << t;
        // Without this check, a type that printed nothing would add an empty piece and the
        // comparison below would still hold.
        EXPECT_FALSE(r.out.empty()) << t;
        pieces += r.out;
    }
    EXPECT_EQ(all.out, pieces);
    EXPECT_NE(all.out.find("   serverSystemIdStr          : QZSYS4200\n"), std::string::npos);
    EXPECT_NE(all.out.find("   enclosureBayNumber     : 12\n"), std::string::npos);
    EXPECT_NE(all.out.find(" GbxConnectorEntry [1] portMap[7]:\n"
                           "   MEZZ Port Number   3\n"
                           "   Switch Port Connects to MEZZ# 2\n"
                           "   Port Offset from SVB bay   8\n"
                           "   Bay Width:  Double Wide\n"),
              std::string::npos);
}

TEST(DiagSmbios, TypeWithoutRecordsPrintsNothing) {
    TempRoot root;
    Image img;
    // The table holds one type 0 record and the end marker, so it is valid but has neither of the
    // types requested. Asking for an absent type is a success with no output, not an error.
    img.add(Structure(0, 0).str("V").str("1").u16(0xF000).str("d").u8(0).u64(0))
        .add(end_of_table());
    write_image(root, img.bytes());
    const auto r = diag(root, {"smbios", "9", "240"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(DiagSmbios, Errors) {
    TempRoot root;
    // Has to run before write_image, because this case depends on the root holding no image.
    const auto missing = diag(root, {"smbios"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "zul_diag: cannot load the SMBIOS table\n");
    write_image(root, supported_server().bytes());
    // The values fail in different ways: "2" and "127" are numbers that are not accepted as types,
    // "abc" is not a number, and "-1" and "300" lie outside the range of a byte.
    for (const char *bad : {"2", "127", "abc", "-1", "300"}) {
        // The valid type 0 comes first on purpose. Since the output must stay empty, all arguments
        // have to be checked before the first record is printed.
        const auto r = diag(root, {"smbios", "0", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        // Exactly one line of error text: one message, without a usage text after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << bad;
    }
    struct Usage {
        std::vector<std::string> args;
        const char *line;
    };
    // Bus and device must be numbers that fit in a byte, so "256" is the first value too large. A
    // malformed number gets the same usage line as a missing argument.
    const std::vector<Usage> usages = {
        {{"fwversion"}, "usage: zul_diag fwversion BUS DEVICE\n"},
        {{"fwversion", "1"}, "usage: zul_diag fwversion BUS DEVICE\n"},
        {{"fwversion", "x", "1"}, "usage: zul_diag fwversion BUS DEVICE\n"},
        {{"fwversion", "1", "256"}, "usage: zul_diag fwversion BUS DEVICE\n"},
        {{"hdloc"}, "usage: zul_diag hdloc SERIAL\n"},
        {{"hdloc", "a", "b"}, "usage: zul_diag hdloc SERIAL\n"},
        {{"fwtable", "extra"}, "usage: zul_diag fwtable\n"},
    };
    for (const auto &u : usages) {
        const auto r = diag(root, u.args);
        EXPECT_EQ(r.status, 2) << u.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, u.line);
    }
    // With no command at all, only the general usage line appears. An unknown command adds a line
    // naming it in front, and the extra argument in the last row changes nothing.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"frob"}, {"frob", "1"}}) {
        const auto r = diag(root, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  std::string(args.empty() ? "" : "zul_diag: unknown command: frob\n") +
                      "usage: zul_diag COMMAND [ARGS] (zul_diag --help lists the commands)\n");
    }
}

TEST(DiagSmbios, TableWithoutStructuresIsSaid) {
    TempRoot root;
    EntryPointOptions empty;
    // The entry point is present but announces a table of length 0. That gives a message of its
    // own, distinct from the "cannot load" text used when there is no image.
    empty.table_length = 0;
    write_image(root, Image().bytes(empty));
    const auto r = diag(root, {"smbios"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zul_diag: the SMBIOS table holds no structures\n");
}

TEST(DiagSmbios, FirmwareTable) {
    TempRoot root;
    write_image(root, supported_server().bytes());
    const auto r = diag(root, {"fwtable"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The two versions are those of the type 240 records in FirmwareAndSystemRecords, now joined
    // with the name, path and PCI address of their device. Bus 0x12 is the 18 that the fwversion
    // test looks up.
    EXPECT_EQ(r.out, "ZUL Firmware Table Entry [1]\n"
                     "   FW Package Version Str: 2.3.1\n"
                     "   Device Name:            NIC in Slot 1\n"
                     "   Device UEFI Path:       PCI-E Slot 1\n"
                     "   PCI Bus Number:         0x12\n"
                     "   PCI Device Number:      0x0\n"
                     "   PCI Funciton Number:    0x0\n"
                     "\n"
                     "ZUL Firmware Table Entry [2]\n"
                     "   FW Package Version Str: 1.0.16 LOM\n"
                     "   Device Name:            Onboard NIC 01\n"
                     "   Device UEFI Path:       Onboard NIC 01\n"
                     "   PCI Bus Number:         0x2\n"
                     "   PCI Device Number:      0x0\n"
                     "   PCI Funciton Number:    0x0\n"
                     "\n");
}

TEST(DiagSmbios, FirmwareVersionAndDriveLocation) {
    TempRoot root;
    write_image(root, supported_server().bytes());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;
        // Defaults to empty so that the successful rows can leave it out. The loop then also
        // checks that they print nothing on standard error.
        const char *err = "";
    } cases[] = {
        {{"fwversion", "18", "0"}, 0, "2.3.1\n"},
        {{"fwversion", "0x12", "0x0"}, 0, "2.3.1\n"},
        {{"fwversion", "2", "0"}, 0, "1.0.16 LOM\n"},
        {{"fwversion", "0x37", "1"},
         1,
         "",
         "zul_diag: the firmware table has no version for PCI bus 0x37 device 0x1\n"},
        {{"fwversion", "0", "0"},
         1,
         "",
         "zul_diag: the firmware table has no version for PCI bus 0x0 device 0x0\n"},
        {{"hdloc", "S3EVNX0K654321"}, 0, "Port=1I:Box=1:Bay=2\n"},
        {{"hdloc", "S3EVNX0K123456-extra"}, 0, "Port=1I:Box=1:Bay=1\n"},
        {{"hdloc", "S3EVNX"},
         1,
         "",
         "zul_diag: no drive with serial number S3EVNX in the SMBIOS table\n"},
        {{"hdloc", "XYZ"},
         1,
         "",
         "zul_diag: no drive with serial number XYZ in the SMBIOS table\n"},
    };
    for (const auto &c : cases) {
        const auto r = diag(root, c.args);
        // Indexing args[1] is valid because every row has a command and at least one argument.
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

TEST(DiagSmbios, RealDumpInHostLayout) {
    TempRoot root;
    // The stream buffer iterators copy raw bytes and do not skip whitespace, which matters for
    // binary data. A file that cannot be opened gives an empty string.
    const auto read = [](const char *name) {
        std::ifstream f(source_dir() + "/tests/data/smbios/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    // The table is placed directly behind the entry point, with no padding between the two, and
    // both come from separate dump files.
    root.write(kImagePath, read("libsmbios_precisiont7600_smbios_entry_point.bin") +
                               read("libsmbios_precisiont7600_DMI.bin"));
    const auto r = diag(root, {"smbios", "0", "1"});
    EXPECT_EQ(r.status, 0);
    // Comparing the position with 0 requires the type 0 record to open the output, whereas the
    // type 1 record below may stand anywhere. Only the leading fields of both are compared.
    EXPECT_EQ(r.out.find("SMBios Info record  (Type 0)\n"
                         "   vendor                 : Dell Inc.\n"
                         "   version                : T51\n"
                         "   releaseDate            : 04/06/2012\n"),
              0u);
    EXPECT_NE(r.out.find("System Information record  (Type 1)\n"
                         "   Manufacturer     : Dell Inc.\n"
                         "   Product Name     : Precision T7600\n"),
              std::string::npos);
    const auto fw = diag(root, {"fwtable"});
    EXPECT_EQ(fw.status, 0);
    // A table with structures but no firmware entries is a success with empty output, unlike a
    // table without any structures, which ends with status 1.
    EXPECT_EQ(fw.out, "");
}

TEST(DiagSmbios, EachTypeArgumentIsPrintedInItsOwnTurn) {
    TempRoot root;
    Image img;
    img.add(Structure(195, 0xC300).str("$A")).add(Structure(195, 0xC301).str("$B"));
    // The structure ends early on purpose: a 4-byte header, 1 string number, four single bytes,
    // one 2-byte id and two more bytes make 13, the Length printed below. The segment, bus and
    // device fields lie beyond that end, so they are expected as 0x0.
    img.add(Structure(9, 0x0901).str("S1").u8(0xB6).u8(0x0D).u8(4).u8(4).u16(1).u8(4).u8(1));
    img.add(end_of_table());
    write_image(root, img.bytes());
    const std::string slot = "System Slot record #1  (Type 9)\n"
                             "   Handle              : 0x0901\n"
                             "   Length              : 13\n"
                             "   designation         : S1\n"
                             "   type                : 182\n"
                             "   busDataWidth        : 13\n"
                             "   currentUsage        : 4\n"
                             "   length              : 4\n"
                             "   id                  : 1\n"
                             "   characteristics1    : 0x4\n"
                             "   characteristics2    : 0x1\n"
                             "   segmentGroupNum     : 0x0\n"
                             "   busNum              : 0x0\n"
                             "   devFuncNum          : 0x0\n"
                             "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // Two server identifier records: its printer prints only a single one.
        {{"smbios", "195"}, ""},
        {{"smbios", "9", "195", "9"}, slot + slot},
        {{"smbios", "0x09"}, slot},
        {{"smbios"}, slot},
    };
    for (const auto &c : cases) {
        const auto r = diag(root, c.args);
        EXPECT_EQ(r.status, 0) << c.args.size();
        EXPECT_EQ(r.out, c.out) << c.args.size();
    }
}

TEST(DiagSmbios, RealDumpFileIsReadOneByteEarly) {
    // A dump file keeps its table at 0x20 behind a 31-byte entry point; the
    // table is taken at anchor + byEPSLength = 0x1F, so the first structure
    // is the padding byte 00 with byLength 00 and handle 0x1400: a type 0
    // record whose strings all resolve to "Undefined".
    TempRoot root;
    std::ifstream f(source_dir() + "/tests/data/smbios/libsmbios_PE2650.smbios.dat",
                    std::ios::binary);
    root.write(kImagePath,
               std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    const auto r = diag(root, {"smbios", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The one-byte shift makes fields show the byte before their own. The address 0x2 has the
    // version's string number 2 as its low byte, and the ROM size comes from the release date's
    // string number 3: (3 + 1) * 64 = 256.
    EXPECT_EQ(r.out, "SMBios Info record  (Type 0)\n"
                     "   vendor                 : Undefined\n"
                     "   version                : Undefined\n"
                     "   releaseDate            : Undefined\n"
                     "   address                : 0x2\n"
                     "   romSize                : 256\n"
                     "   characteristics[0]     : 0x7\n"
                     "   characteristics[1]     : 0x90\n"
                     "   characteristics[2]     : 0xda\n"
                     "   characteristics[3]     : 0xe9\n"
                     "   characteristics[4]     : 0x7d\n"
                     "   characteristics[5]     : 0x0\n"
                     "   characteristics[6]     : 0x0\n"
                     "   characteristics[7]     : 0x19\n"
                     "   extCharacteristics1    : 0x0\n"
                     "   extCharacteristics2    : 0x0\n"
                     "\n");
}

} // namespace
