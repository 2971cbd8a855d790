// Supported-system check: the PCI listing scan and the family check.
#include "base/owned.h"
#include "host/host.h"
#include "host/host_sim.h"
#include "smbios_vmw.h"
#include "support/harness.h"
#include "support/smbios_image.h"
#include "system/support_scan.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using zul::base::UniqueFile;
using zul::testing::TempRoot;
namespace smb = zul::testing::smbios;

// Checks whether a system counts as supported, which takes two things: a PCI listing with the four
// ID lines of the requested generation, and an SMBIOS system record with an accepted manufacturer
// and family. The scan is first tested alone on in-memory streams, then through
// system_is_supported with a small localcli script under a temporary root and a loaded SMBIOS
// image. The last tests let the listing command hang and check its deadline, the log message and
// the end of its process group. The root, the loaded table and the environment are process-wide,
// so the fixtures set them up and undo what would reach later tests.
std::string fixture(const std::string &name) {
    std::ifstream f(zul::testing::source_dir() + "/tests/data/pci/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The four identifier lines of a device block, as the host prints them.
std::string ids(const char *vendor, const char *device, const char *sub_vendor,
                const char *sub_device) {
    // The scan wants these four lines directly one after the other and in this order.
    return std::string("   Vendor ID: ") + vendor + "\n   Device ID: " + device +
           "\n   SubVendor ID: " + sub_vendor + "\n   SubDevice ID: " + sub_device + "\n";
}

// The Vendor Name and Device Name lines resemble the ID labels without being ID lines. The IDs
// stand in the middle of the block, so a match has to begin and end inside it.
std::string block(const std::string &address, const std::string &id_lines) {
    return address + "\n   Address: " + address +
           "\n   Segment: 0x0000\n   Vendor Name: Device maker\n   Device Name: Some device\n" +
           "   Configured Owner: VMkernel\n   Current Owner: VMkernel\n" + id_lines +
           "   Device Class: 0x0c07\n   Device Class Name: IPMI Interface\n\n";
}

// Both share vendor 0x1F5A and device 0x4A21. Only the subsystem IDs tell the generations apart:
// 0x1E7B and 0x00B7 for 5, 0x1F5A and 0x4A35 for 4. These strings have to stay above scan_cases,
// which is built from them during static initialization in the order of definition.
const std::string kGen5 = ids("0x1f5a", "0x4a21", "0x1e7b", "0x00b7");
const std::string kGen4 = ids("0x1F5A", "0x4A21", "0x1F5A", "0x4A35");

struct ScanCase {
    const char *name;
    std::string listing;
    int gen;
    bool expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the contents of the case.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

// Shared by the stream scan and the command scan. In SubVendorLineAtFirstStepKeepsValue the first
// two lines fit, and the third breaks the sequence because generation 5 wants 0x1E7B and not
// 0x1F5A. The SubDevice line cannot begin a new sequence. The next SubVendor line passes the label
// test, and as its value is not scanned, the vendor is still 0x1F5A. The last three lines then
// complete the match.
ScanCase scan_cases[] = {
    {"Gen5Block", block("0000:01:00.0", kGen5), 5, true},
    {"Gen5UpperCaseDigits", block("0000:01:00.0", ids("0x1F5A", "0x4A21", "0x1E7B", "0x00B7")), 5,
     true},
    {"Gen5BlockAskedForGen4", block("0000:01:00.0", kGen5), 4, false},
    {"Gen4Block", block("0000:01:00.0", kGen4), 4, true},
    {"Gen4BlockAskedForGen5", block("0000:01:00.0", kGen4), 5, false},
    {"Gen4AfterGen5Block", block("0000:01:00.0", kGen5) + block("0000:02:00.0", kGen4), 4, true},
    {"Gen3NeverMatches", block("0000:01:00.0", kGen5) + block("0000:02:00.0", kGen4), 3, false},
    {"Gen6NeverMatches", block("0000:01:00.0", kGen5), 6, false},
    {"EmptyListing", "", 5, false},
    {"OtherDevicesOnly",
     fixture("unknownfault_passthrough-nvidia-p600-esxi.txt") +
         fixture("ionic_en_devnote_Pensando_nested_esxi67.txt"),
     5, false},
    {"ChannelAfterRealDevices",
     fixture("ionic_en_devnote_Pensando_nested_esxi67.txt") + block("0000:05:00.1", kGen5), 5,
     true},
    {"LineBetweenDeviceAndSubVendor",
     "   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   Device Class: 0x0c07\n"
     "   SubVendor ID: 0x1E7B\n   SubDevice ID: 0x00B7\n",
     5, false},
    {"OtherSubDevice", block("0000:01:00.0", ids("0x1F5A", "0x4A21", "0x1E7B", "0x00B8")), 5,
     false},
    {"OtherVendor", block("0000:01:00.0", ids("0x1F5B", "0x4A21", "0x1E7B", "0x00B7")), 5, false},
    {"CutOffAfterSubVendor",
     "   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n", 5, false},
    {"CutOffAfterVendor", "   Vendor ID: 0x1F5A\n", 5, false},
    {"LastLineWithoutLineEnd",
     "   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n   SubDevice ID: 0x00B7",
     5, true},
    {"NoLeadingBlanks",
     "Vendor ID: 0x1F5A\nDevice ID: 0x4A21\nSubVendor ID: 0x1E7B\nSubDevice ID: 0x00B7\n", 5, true},
    {"TabsForBlanks",
     "\tVendor ID: 0x1F5A\n\tDevice ID: 0x4A21\n\tSubVendor ID: 0x1E7B\n\tSubDevice ID: 0x00B7\n",
     5, true},
    {"ValueWithoutHexPrefixDoesNotFit",
     "   Vendor ID: 1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n   SubDevice ID: 0x00B7\n",
     5, false},
    // The line that breaks a sequence is not looked at again as a first line.
    {"BreakingLineNotRetested",
     "   Vendor ID: 0x1F5A\n   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n"
     "   SubDevice ID: 0x00B7\n",
     5, false},
    // A labelled line that does not fit its format keeps the last scanned
    // value, which is never reset.
    {"UnfitLineKeepsLastValue",
     "   Vendor ID: 0x1F5A\n   Device Name: X\n   Vendor ID: n/a\n   Device ID: 0x4A21\n"
     "   SubVendor ID: 0x1E7B\n   SubDevice ID: 0x00B7\n",
     5, true},
    {"UnfitLineWithFreshValue",
     "   Vendor ID: n/a\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n   SubDevice ID: 0x00B7\n",
     5, false},
    // A SubVendor line at the first step passes the label test but not the scan.
    {"SubVendorLineAtFirstStepKeepsValue",
     "   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1F5A\n   SubDevice ID: "
     "0x4A35\n"
     "   SubVendor ID: 0x1E7B\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n"
     "   SubDevice ID: 0x00B7\n",
     5, true},
    // Lines longer than 1023 characters are read in pieces: a label that
    // starts a piece counts as the start of a line.
    {"LabelStartsSecondPiece",
     std::string(1023, 'x') + "Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n"
                              "   SubDevice ID: 0x00B7\n",
     5, true},
    {"LabelInsideFirstPiece",
     std::string(1000, 'x') +
         "   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n   SubVendor ID: 0x1E7B\n"
         "   SubDevice ID: 0x00B7\n",
     5, false},
    {"LongLineBreaksSequence",
     "   Vendor ID: 0x1F5A\n   Device ID: 0x4A21\n" + std::string(1100, 'y') +
         "\n   SubVendor ID: 0x1E7B\n   SubDevice ID: 0x00B7\n",
     5, false},
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ListingHasChannelFunction) {
    const ScanCase &c = GetParam();
    std::string bytes = c.listing;
    // An empty listing comes from /dev/null, since fmemopen may refuse a size of 0. Otherwise the
    // size includes the string's closing NUL, so one more byte follows the text. The stream reads
    // the string's own memory, and the string is declared first so that it outlives the stream.
    const UniqueFile f(bytes.empty() ? std::fopen("/dev/null", "r")
                                     : ::fmemopen(bytes.data(), bytes.size() + 1, "r"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zul::support::listing_has_channel_function(f.get(), c.gen), c.expected);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Listings, ScanTest, ::testing::ValuesIn(scan_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ScanStop, ReadingStopsRightAfterTheFirstMatch) {
    const std::string first = block("0000:01:00.0", kGen5);
    std::string bytes = first + block("0000:02:00.0", kGen5);
    const UniqueFile f(::fmemopen(bytes.data(), bytes.size(), "r"));
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(zul::support::listing_has_channel_function(f.get(), 5));
    // The stream stands right behind the SubDevice ID line of the first block.
    const std::size_t end_of_ids = first.find(kGen5) + kGen5.size();
    EXPECT_EQ(std::ftell(f.get()), static_cast<long>(end_of_ids));
}

TEST(ScanStop, WithoutMatchTheWholeListingIsRead) {
    std::string bytes = block("0000:01:00.0", kGen5) + block("0000:02:00.0", kGen4);
    const UniqueFile f(::fmemopen(bytes.data(), bytes.size(), "r"));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(zul::support::listing_has_channel_function(f.get(), 3));
    // The end-of-file flag shows that the scan read on to the end and did not give up earlier with
    // the same answer.
    EXPECT_NE(std::feof(f.get()), 0);
}

// sscanf is the reference: each line goes through it and through scan_id from the same starting
// value, and the results must agree, also where nothing is converted. For example, 0x0x1f5a gives
// 0x1F5A because %x accepts a prefix of its own, 0x-1f5a gives 0xFFFFE0A6, the negated value in 32
// bits, and 0X1f5a changes nothing because the format asks for a small x.
TEST(ScanId, DoesWhatTheScanFormatDoes) {
    using zul::support::IdLabel;
    const struct {
        IdLabel label;
        const char *format;
        const char *name;
    } labels[] = {
        {IdLabel::Vendor, "   Vendor ID: 0x%x", "Vendor"},
        {IdLabel::Device, "   Device ID: 0x%x", "Device"},
        {IdLabel::SubVendor, "   SubVendor ID: 0x%x", "SubVendor"},
        {IdLabel::SubDevice, "   SubDevice ID: 0x%x", "SubDevice"},
    };
    // Each line after "   LABEL ID: " (or in place of the whole line when it
    // starts with '|'), read by both ways from the same value before.
    const char *tails[] = {
        "0x1f5a\n",
        "0x1F5A\n",
        "0x4A21",
        "0x0\n",
        "0x00b7 \n",
        "0xdeadBEEF\n",
        "0x1f5aZ\n",
        "0x123456789\n",
        "0x1ffffffffffffffff5a\n",
        "0x100001f5a\n",
        "0x000001f5a\n",
        "0x0x1f5a\n",
        "0x0X1f5a\n",
        "0x-1f5a\n",
        "0x+1f5a\n",
        "0x 1f5a\n",
        "0x\t1f5a\n",
        "0x\n",
        "0xg\n",
        "0X1f5a\n",
        "1f5a\n",
        "",
        "0x0\n",
        "0x00000000\n",
        "0xffffffff\n",
        "0x00000000f\n",
        "|   Vendor  ID:  0x1f5a\n",
        "|\tVendor ID: 0x1f5a\n",
        "|Vendor ID: 0x1f5a\n",
        "|    Vendor ID: 0x1f5a\n",
        "|   Vendor ID:0x1f5a\n",
        "|   SubVendor ID: 0x1e7b\n",
        "|   SubDevice ID: 0x00b7\n",
        "|   Device ID:0x4a21\n",
        "|\n\v\f\r Device ID: 0x4a21",
        "|   Vendor",
        "|",
        "|   vendor ID: 0x1f5a\n",
        "|   Vendor ID: 0x1f5a\n   Device ID: 0x7\n",
    };
    for (const auto &l : labels) {
        for (const char *tail : tails) {
            // Behind a bar the text replaces the whole line, so the label part can vary too. A
            // blank in the format fits any run of white space, even none, so "Vendor ID:0x1f5a" is
            // still converted.
            const std::string line = tail[0] == '|' ? std::string(tail + 1)
                                                    : std::string("   ") + l.name + " ID: " + tail;
            // A line that does not fit must leave the value alone. With three different starting
            // values, that can be told from a result that was set to 0.
            for (const unsigned before : {0u, 0x1F5Au, 0xFFFFFFFFu}) {
                unsigned expected = before;
                std::sscanf(line.c_str(), l.format, &expected);
                unsigned got = before;
                zul::support::scan_id(line.c_str(), l.label, got);
                EXPECT_EQ(got, expected) << l.name << " on \"" << line << "\" from " << before;
            }
        }
    }
}

// --- the check as the tools run it: the listing command and the SMBIOS table

class SupportTest : public ::testing::Test {
  protected:
    void SetUp() override { zul::host::sim::set_root(root.path()); }
    // A table left loaded would be kept by the next test's SmBiosInit in place of its own image.
    void TearDown() override { SmBiosDeinit(); }

    // ROOT/sbin/localcli prints the listing when called as the check calls it.
    void listing(const std::string &text) {
        root.write("/sbin/listing.txt", text);
        // The script answers only to the exact arguments "hardware pci list". Another call prints
        // nothing and would look like a listing without a match. The text is in a file of its own,
        // so it needs no quoting in the script.
        root.write("/sbin/localcli",
                   "#!/bin/sh\n"
                   "[ \"$*\" = \"hardware pci list\" ] || exit 1\n"
                   "cat \"$(dirname \"$0\")/listing.txt\"\n",
                   0755);
    }

    void system_info(const std::string &manufacturer, const std::string &family) {
        smb::Image image;
        image.add(smb::Structure(0, 0x0000)
                      .str("QZ")
                      .str("R1.2.3")
                      .u16(0xF000)
                      .str("01/02/2024")
                      .u8(0x0F)
                      .u64(0x0B9A800)
                      .u8(0x03)
                      .u8(0x0D));
        image.add(system_structure(0x0100, manufacturer, family));
        image.add(smb::end_of_table());
        smb::write_image(root, image.bytes());
        // Reads the new image only when no table is loaded, so a second call within one test needs
        // SmBiosDeinit in between.
        ASSERT_EQ(SmBiosInit(1), 0);
    }

    static smb::Structure system_structure(std::uint16_t handle, const std::string &manufacturer,
                                           const std::string &family) {
        const smb::Bytes uuid(16, 0x11);
        // The manufacturer becomes string 1 and the family string 6. The formatted area has 27
        // bytes: 4 of header, 4 string numbers, 16 of UUID, 1 single byte and 2 more string
        // numbers.
        return smb::Structure(1, handle)
            .str(manufacturer)
            .str("Q-2400")
            .str("1.0")
            .str("SN0001")
            .bytes(uuid)
            .u8(6)
            .str("SKU-7")
            .str(family);
    }

    TempRoot root;
};

TEST_F(SupportTest, Gen5ChannelOnMendrelServer) {
    listing(block("0000:01:00.0", kGen5));
    system_info("QZ Computing", "Mendrel");
    EXPECT_EQ(system_is_supported(5), 1);
}

TEST_F(SupportTest, Gen5ChannelAskedForGen4) {
    listing(block("0000:01:00.0", kGen5));
    system_info("QZ Computing", "Mendrel");
    // The family is an accepted one, so the 0 comes from the listing, whose subsystem IDs belong
    // to generation 5.
    EXPECT_EQ(system_is_supported(4), 0);
}

TEST_F(SupportTest, RealListingWithoutChannel) {
    listing(fixture("unknownfault_passthrough-nvidia-p600-esxi.txt"));
    system_info("QZ Computing", "Tessarin");
    EXPECT_EQ(system_is_supported(5), 0);
}

// A manufacturer containing "QZ" needs a family containing "Tessarin" or "Mendrel"; another
// manufacturer passes with any family. Both tests are case-sensitive searches within the text:
// "Server Tessarin-X" fits and "tessarin" does not, while "qz computing" counts as another maker
// and passes even with Quarrel.
struct FamilyCase {
    const char *name;
    const char *manufacturer;
    const char *family;
    int expected;
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class FamilyTest : public SupportTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(FamilyTest, DecidesTheSupportedCheck) {
    const FamilyCase &c = GetParam();
    // The listing holds the generation 5 function in each case, so the family alone decides and
    // both calls must give the same answer.
    listing(block("0000:01:00.0", kGen5));
    system_info(c.manufacturer, c.family);
    EXPECT_EQ(family_is_supported(), c.expected);
    EXPECT_EQ(system_is_supported(5), c.expected);
}

// The listing command's output is cut into the same lines and pieces as a
// stream's: the scan cases give the same answer through the command, and so
// does a block whose lines cross a read of the pipe (4096 bytes).
class CommandScanTest : public SupportTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(CommandScanTest, ListingHasChannelFunction) {
    const ScanCase &c = GetParam();
    listing(c.listing);
    // An accepted family leaves the decision to the listing, so the expected values of the stream
    // scan hold here as well.
    system_info("QZ Computing", "Tessarin");
    EXPECT_EQ(system_is_supported(c.gen), c.expected ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Listings, CommandScanTest, ::testing::ValuesIn(scan_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SupportTest, ABlockAcrossAReadOfThePipe) {
    const std::string b = block("0000:01:00.0", kGen5);
    const std::size_t ids_at = b.find(kGen5);
    // The 4096th byte falls on each of the ID lines in turn.
    for (std::size_t into = 1; into < kGen5.size(); into += 9) {
        // The filler, its line end, the part of the block before the IDs and "into" bytes of the
        // ID lines add up to 4096. With into = 10, the first 4096 bytes end after 10 characters of
        // the Vendor ID line. Steps of 9 are shorter than an ID line, so none of the four is
        // skipped.
        const std::size_t filler = 4096 - into - ids_at - 1;
        SCOPED_TRACE(into);
        listing(std::string(filler, 'f') + "\n" + b);
        system_info("QZ Computing", "Tessarin");
        EXPECT_EQ(system_is_supported(5), 1);
        // The next round writes and loads an image again, which needs the present table released.
        SmBiosDeinit();
    }
}

const FamilyCase kFamilyCases[] = {
    {"Tessarin", "QZ Computing", "Tessarin", 1},
    {"Mendrel", "QZ Computing", "Mendrel", 1},
    {"FamilyInsideLongerText", "Made by QZ", "Server Tessarin-X", 1},
    {"OtherFamily", "QZ Computing", "Quarrel", 0},
    {"FamilyCaseMatters", "QZ Computing", "tessarin", 0},
    {"EmptyFamily", "QZ Computing", "", 0},
    {"OtherMakerAnyFamily", "Acme Servers", "Quarrel", 1},
    {"LowerCaseMarkIsOtherMaker", "qz computing", "Quarrel", 1},
};

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest, ::testing::ValuesIn(kFamilyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SupportTest, FamilyMissingFromShortStructure) {
    listing(block("0000:01:00.0", kGen5));
    // A System Information structure of SMBIOS 2.0 size ends before the family.
    const smb::Bytes uuid(16, 0x22);
    smb::Image image;
    // This area has 25 bytes, two fewer than system_structure builds, so there is no string number
    // for the SKU or the family. With a QZ manufacturer, a missing family is not supported.
    image.add(smb::Structure(1, 0x0100)
                  .str("QZ Computing")
                  .str("Q-2400")
                  .str("1.0")
                  .str("SN1")
                  .bytes(uuid)
                  .u8(6));
    image.add(smb::end_of_table());
    smb::write_image(root, image.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(system_is_supported(5), 0);
}

TEST_F(SupportTest, OnlyTheFirstSystemInformationDecides) {
    listing(block("0000:01:00.0", kGen5));
    smb::Image image;
    image.add(system_structure(0x0100, "QZ Computing", "Quarrel"));
    // This record alone would be accepted, so a check that searched all system records would
    // return 1.
    image.add(system_structure(0x0101, "QZ Computing", "Tessarin"));
    image.add(smb::end_of_table());
    smb::write_image(root, image.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(system_is_supported(5), 0);
}

TEST_F(SupportTest, NoTableLoaded) {
    listing(block("0000:01:00.0", kGen5));
    // Without a table there is no manufacturer to judge, and the answer is 0 rather than the 1
    // given to other makers. The missing table is not logged either.
    EXPECT_EQ(family_is_supported(), 0);
    EXPECT_EQ(system_is_supported(5), 0);
    EXPECT_TRUE(root.log_lines().empty());
}

TEST_F(SupportTest, NoSystemInformationStructure) {
    listing(block("0000:01:00.0", kGen5));
    smb::Image image;
    image.add(smb::Structure(0, 0x0000)
                  .str("QZ")
                  .str("R1")
                  .u16(0xF000)
                  .str("01/02/2024")
                  .u8(0x0F)
                  .u64(0)
                  .u8(0)
                  .u8(0));
    image.add(smb::end_of_table());
    smb::write_image(root, image.bytes());
    ASSERT_EQ(SmBiosInit(1), 0);
    // The image loads and holds a BIOS structure, so the 0 comes from the absent type 1 structure.
    EXPECT_EQ(system_is_supported(5), 0);
}

TEST_F(SupportTest, MissingListingCommandIsAnEmptyListing) {
    system_info("QZ Computing", "Tessarin");
    testing::internal::CaptureStderr();
    EXPECT_EQ(system_is_supported(5), 0);
    (void)testing::internal::GetCapturedStderr(); // the shell's "not found"
    // The shell itself starts and only the command is missing. That reads as output without a
    // match and not as a failure to run, so nothing is logged.
    EXPECT_TRUE(root.log_lines().empty());
}

TEST_F(SupportTest, FailingPopenIsLogged) {
    listing(block("0000:01:00.0", kGen5));
    system_info("QZ Computing", "Tessarin");
    // In a child whose descriptor table has room for one more descriptor
    // only, the pipe cannot be made, while the log file can still be opened.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // dup returns the lowest free descriptor n, and closing it makes n free again. With the
        // limit at n + 1 only n can still be opened, which is enough for a log file but not for
        // the two ends of a pipe.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        const struct rlimit limit = {static_cast<rlim_t>(lowest_free) + 1,
                                     static_cast<rlim_t>(lowest_free) + 1};
        // The limit binds only the child. The child leaves through _exit, which skips destructors
        // and so keeps the shared temporary root in place for the parent. Exit code 100 marks a
        // failed setrlimit and cannot be confused with an answer of 0 or 1.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
        ::_exit(system_is_supported(5));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line carries the child's process ID because the failing call was made there.
    EXPECT_EQ(lines[0], "daemon.info SYSLOG_NAME[" + std::to_string(pid) +
                            "]: system_is_supported(): Error popen");
}

// True when the process is gone, or killed and not yet reaped by whoever
// adopted it. A signal to another process takes effect when it is next
// scheduled, so this looks again for a while before it says no.
bool ended(pid_t pid) {
    // Looks up to 500 times, 10 ms apart, so it gives up after about 5 seconds. A missing stat
    // file means the process is gone, and a Z behind the name in parentheses means it is dead but
    // not yet reaped.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
        ::usleep(10000);
    }
    return false;
}

// A listing command that hangs: the read has a deadline (shortened here
// through the sim host), after which the command's group is ended.
class HangingListingTest : public SupportTest {
  protected:
    void SetUp() override {
        SupportTest::SetUp();
        ::setenv("ZUL_SIM_COMMAND_DEADLINE_MS", "200", 1);
    }
    // The variable belongs to the whole process and would shorten the deadlines of later tests if
    // it stayed set.
    void TearDown() override {
        ::unsetenv("ZUL_SIM_COMMAND_DEADLINE_MS");
        SupportTest::TearDown();
    }
    // ROOT/sbin/localcli prints `first`, notes its process id and hangs.
    void hanging_listing(const std::string &first) {
        root.write("/sbin/listing.txt", first);
        // exec replaces the shell with sleep under the same process ID, so the ID noted first is
        // that of the process that hangs. It is written before the listing, so it is there even
        // when the reader stops as soon as it has a match.
        root.write("/sbin/localcli",
                   "#!/bin/sh\n"
                   "echo $$ > \"$(dirname \"$0\")/localcli.pid\"\n"
                   "cat \"$(dirname \"$0\")/listing.txt\"\n"
                   "exec sleep 1000\n",
                   0755);
    }
    // The hanging command is gone once the check returned.
    void expect_command_ended() {
        const auto text = root.read("/sbin/localcli.pid");
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(ended(static_cast<pid_t>(std::stol(*text))));
    }
};

TEST_F(HangingListingTest, FailsLikeACommandThatCannotRunAndEndsIt) {
    const std::string gen5 = block("0000:01:00.0", kGen5);
    // None of these texts completes a match. The second has three of the four ID lines, so the
    // scan is still waiting for the last one when the deadline passes.
    const struct {
        const char *what;
        std::string before_hang;
    } cases[] = {
        {"nothing printed", ""},
        {"cut inside the channel function's block", gen5.substr(0, gen5.find("   SubDevice"))},
        {"another device only", block("0000:02:00.0", kGen4)},
    };
    system_info("QZ Computing", "Tessarin");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An empty log at the start of each case lets the check below expect exactly one message.
        // The SMBIOS table stays loaded, as only the script changes.
        root.remove("/var/log/syslog.log");
        hanging_listing(c.before_hang);
        EXPECT_EQ(system_is_supported(5), 0);
        EXPECT_EQ(root.log_messages(),
                  std::vector<std::string>{"system_is_supported(): Error popen"});
        expect_command_ended();
    }
}

TEST_F(HangingListingTest, AMatchBeforeTheHangStands) {
    hanging_listing(block("0000:01:00.0", kGen5));
    system_info("QZ Computing", "Tessarin");
    // The scan ends with the SubDevice ID line and does not need the end of the output, so the
    // deadline causes neither a failure nor a log line. The command is still running then and has
    // to be ended before the check returns.
    EXPECT_EQ(system_is_supported(5), 1);
    EXPECT_TRUE(root.log_lines().empty());
    expect_command_ended();
}

TEST(CommandOutput, EndsTheWholeGroupAndReportsTheEndOfTheOutput) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    ::setenv("ZUL_SIM_COMMAND_DEADLINE_MS", "100", 1);
    // The shell stays (two commands), its child sleeps in the same group.
    zul::host::CommandOutput out("echo ready; sleep 1000 & echo $! ; wait", std::chrono::hours(1));
    ::unsetenv("ZUL_SIM_COMMAND_DEADLINE_MS");
    // The deadline was fixed in the constructor: the variable's 100 ms replaced the hour, and
    // unsetting it afterwards does not bring the hour back.
    ASSERT_TRUE(out.started());
    std::string text;
    char buf[64];
    long got = 0;
    // The shell waits for a sleep of 1000 seconds and both hold the pipe open, so the loop ends
    // only through the deadline.
    while ((got = out.read(buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(got));
    EXPECT_TRUE(out.expired());
    // Reading again after the deadline gives 0, the same as an ordinary end of output.
    EXPECT_EQ(out.read(buf, sizeof buf), 0);
    // The text is "ready", a line end and the ID of the sleeping child, so the ID starts at offset
    // 6.
    ASSERT_EQ(text.rfind("ready\n", 0), 0u) << text;
    // Killed with the group, though it is the shell's child.
    EXPECT_TRUE(ended(static_cast<pid_t>(std::stol(text.substr(6)))));
}

TEST(CommandOutput, AnUnsetDeadlineKeepsTheCommandsOwn) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    ::setenv("ZUL_SIM_COMMAND_DEADLINE_MS", "soon", 1);
    // A value that is not a number is ignored, and the command keeps its own 5 ms.
    EXPECT_EQ(zul::host::command_deadline(std::chrono::milliseconds(5)),
              std::chrono::milliseconds(5));
    ::setenv("ZUL_SIM_COMMAND_DEADLINE_MS", "100", 1);
    // The variable can shorten a deadline but not extend it: 100 ms leaves 5 ms as it is and
    // brings 120 seconds down to 100 ms.
    EXPECT_EQ(zul::host::command_deadline(std::chrono::milliseconds(5)),
              std::chrono::milliseconds(5));
    EXPECT_EQ(zul::host::command_deadline(std::chrono::seconds(120)),
              std::chrono::milliseconds(100));
    ::unsetenv("ZUL_SIM_COMMAND_DEADLINE_MS");
    EXPECT_EQ(zul::host::command_deadline(std::chrono::seconds(120)), std::chrono::seconds(120));
}

} // namespace
