// The installed-software table and the bulletin and descriptor line rules.
#include "harness.h"
#include "host/host_sim.h"
#include "inventory/line_rules.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using zul::testing::TempRoot;

namespace {

// Tests the installed-software table from two ends. The InventoryTest cases write bulletin files
// under a temporary root, build the table from them and look entries up by name; the LineRules
// cases feed single lines to the parsing rules with no files at all. The table, its count and its
// lock are global, so the fixture sets them up before each test and releases them after it.
// Descriptor files go through the same count but into a table that the test owns.
constexpr const char *kDir = "/var/db/esximg/bulletins/";

// A file that cannot be opened reads as empty and is reported by the check below. That check has
// to be an EXPECT, as gtest's ASSERT macros work only in functions that return void.
std::string fixture(const std::string &name) {
    std::ifstream f(zul::testing::source_dir() + "/tests/data/bulletins/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// Reads a fixed-width field up to its first NUL or its full width. Some fields are filled to the
// last byte with no terminator, and a plain string conversion would run on into the next one. N
// comes from the array itself, so callers cannot pass a wrong width.
template <std::size_t N> std::string field(const char (&f)[N]) {
    return std::string(f, ::strnlen(f, N));
}

// Kept in byte order, the order in which the table is built, so an index here is also the index of
// the record in the table.
const std::vector<std::string> kBulletins = {
    "itiligent_esxi67_nvme-community.bulletin.xml",
    "itiligent_esxi6_net-igb-5.3.2-99.bulletin.xml",
    "itiligent_esxi6_net55-r8168_vfront.bulletin.xml",
    "itiligent_esxi7_Net-Community-Driver.bulletin.xml",
    "itiligent_esxi7_nvme-community-component.bulletin.xml",
    "itiligent_esxi80U3_vmkusb-nic-fling.bulletin.xml",
    "itiligent_esxi8_VMware-Re-Driver.bulletin.xml",
};

// The root is set first, then the lock is made, and only then does a test write bulletins and
// build its table. TearDown releases the table while the root still exists, since members are
// destroyed after it.
class InventoryTest : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override {
        zul::host::sim::set_root(root.path());
        init_lock_only();
    }
    void TearDown() override { deinit_sw_installed_table(); }
    void init_lock_only() {
        // With no bulletin directory yet, init sets up the lock and no table.
        init_sw_installed_table();
        ASSERT_EQ(pSW_installed_table, nullptr);
        // The init above has logged that there is no table; removing the log lets tests count
        // lines from zero.
        root.remove("/var/log");
    }
    void bulletin(const std::string &name, const std::string &content) {
        root.write(std::string(kDir) + name, content);
    }
};

TEST_F(InventoryTest, MissingDirectoryGivesNoTableAndALogLine) {
    // Starts at a value that no run could give, which shows that the count is written even when
    // there is no table.
    int count = 99;
    EXPECT_EQ(get_software_installed_table(&count), nullptr);
    EXPECT_EQ(count, 0);
    // The fixture has already run init once, so it is undone before init runs again. The single
    // log line below comes from init: the direct call above adds none.
    deinit_sw_installed_table();
    init_sw_installed_table();
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string text =
        "]:  init_sw_installed_table(): get_software_installed_table() returned NULL table.";
    // Only the end of the line is compared, because its start holds the process id.
    EXPECT_EQ(lines[0].substr(lines[0].size() - text.size()), text);
}

TEST_F(InventoryTest, DirectoryWithOnlyDotEntriesGivesAnEmptyTable) {
    root.mkdirs(kDir);
    init_sw_installed_table();
    // An existing but empty directory gives a real table with no records, unlike a missing one,
    // which gives a null pointer. The empty name finds nothing in it.
    EXPECT_NE(pSW_installed_table, nullptr);
    EXPECT_EQ(SW_installed_count, 0);
    EXPECT_TRUE(root.log_lines().empty());
    sw_table entry{};
    EXPECT_EQ(get_sw_entry("", &entry), 0);
    EXPECT_EQ(get_sw_entry("anything", &entry), 0);
}

TEST_F(InventoryTest, RealBulletinsInListingOrder) {
    for (const auto &name : kBulletins)
        bulletin(name, fixture(name));
    int count = 0;
    ASSERT_NE(get_software_installed_table(&count), nullptr);
    ASSERT_EQ(count, 7);
    // alphasort: byte order, so "esxi67" sorts before "esxi6_".
    EXPECT_EQ(field(pSW_installed_table[0].name), "nvme-community-driver");
    EXPECT_EQ(field(pSW_installed_table[1].name), ""); // no componentNameSpec
    EXPECT_EQ(field(pSW_installed_table[1].vendor), "Intel");
    EXPECT_EQ(field(pSW_installed_table[3].name), "Net-Community-Driver");

    sw_table e;
    // Filled with X so that bytes which the lookup does not write would show up in the checks for
    // zeros below.
    std::memset(&e, 'X', sizeof e);
    ASSERT_EQ(get_sw_entry("VMware-nvme-community", &e), 1);
    EXPECT_EQ(field(e.name), "VMware-nvme-community");
    EXPECT_EQ(field(e.version), "1.0.1.0-3vmw.700.1.0.15843807");
    EXPECT_EQ(field(e.vendor), "VMware");
    EXPECT_EQ(field(e.summary),
              "nvme_community: Non-Volatile memory controller driver, community version");
    EXPECT_EQ(field(e.description), "Non-Volatile memory controller driver, community version");
    EXPECT_EQ(field(e.releasedate), "2021-11-10T13:57:49.646000+00:00");
    // Bulletins never fill these; the whole record was copied.
    EXPECT_EQ(std::string(e.installdate, sizeof e.installdate), std::string(128, '\0'));
    EXPECT_EQ(std::string(e.acceptancelevel, 128), std::string(128, '\0'));
    EXPECT_EQ(std::string(e.swtag, 64), std::string(64, '\0'));

    ASSERT_EQ(get_sw_entry("VMware-vmkusb-nic-fling", &e), 1);
    EXPECT_EQ(field(e.version), "1.14-1vmw.803.0.0.75399077");
    // Near misses: a prefix, another case, a trailing blank and the name without its start. Only
    // an exact match counts.
    for (const char *miss :
         {"VMware-nvme", "vmware-nvme-community", "VMware-nvme-community ", "nvme-community"}) {
        EXPECT_EQ(get_sw_entry(miss, &e), 0) << miss;
    }
}

TEST_F(InventoryTest, SkippedNamesEmptyFilesAndOrder) {
    bulletin("b.xml", "<componentNameSpec name=\"bee\"/>");
    bulletin("a.xml", "<componentNameSpec name=\"ay\"/>\n<vendor>first</vendor>");
    bulletin("d.xml", "<componentNameSpec name=\"ay\"/>\n<vendor>second</vendor>");
    bulletin(".hidden.xml", "<componentNameSpec name=\"hidden\"/>");
    bulletin("x-unstable.xml", "<componentNameSpec name=\"unstable\"/>");
    bulletin("c.xml", "");
    int count = 0;
    ASSERT_NE(get_software_installed_table(&count), nullptr);
    // Six files are written, but the hidden one and the unstable one take no record. The other
    // four follow the order of their file names, a, b, c, d, not the order of writing.
    ASSERT_EQ(count, 4);
    const char *names[] = {"ay", "bee", "", "ay"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(field(pSW_installed_table[i].name), names[i]) << i;
    // The empty document still takes a record, all zero.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char *>(&pSW_installed_table[2]), sizeof(sw_table)),
        std::string(sizeof(sw_table), '\0'));
    sw_table e{};
    // Two records are named ay; the lookup returns the earlier one, from a.xml, so the vendor is
    // "first".
    ASSERT_EQ(get_sw_entry("ay", &e), 1);
    EXPECT_EQ(field(e.vendor), "first");
    EXPECT_EQ(get_sw_entry("hidden", &e), 0);
    EXPECT_EQ(get_sw_entry("unstable", &e), 0);
}

TEST_F(InventoryTest, RebuildReplacesAndReleaseIsIdempotent) {
    bulletin("a.xml", "<componentNameSpec name=\"one\"/>");
    // The count pointer may be null; the global count is set all the same.
    ASSERT_NE(get_software_installed_table(nullptr), nullptr);
    // A copy of the bytes, since the rebuild below replaces the table that the pointer refers to.
    const std::vector<char> first(reinterpret_cast<const char *>(pSW_installed_table),
                                  reinterpret_cast<const char *>(pSW_installed_table + 1));
    ASSERT_NE(get_software_installed_table(nullptr), nullptr);
    // The count starts over with each build: it is 1 here, not 2. The records must match byte for
    // byte, including the parts that no line filled.
    EXPECT_EQ(SW_installed_count, 1);
    EXPECT_EQ(std::memcmp(first.data(), pSW_installed_table, sizeof(sw_table)), 0);

    root.remove(std::string(kDir) + "a.xml");
    bulletin("b.xml", "<componentNameSpec name=\"two\"/>");
    ASSERT_NE(get_software_installed_table(nullptr), nullptr);
    sw_table e{};
    EXPECT_EQ(get_sw_entry("one", &e), 0);
    EXPECT_EQ(get_sw_entry("two", &e), 1);

    // The second call finds a null table and a zero count and leaves them so. A lookup after the
    // release is still allowed and finds nothing.
    free_software_installed_table();
    free_software_installed_table();
    EXPECT_EQ(pSW_installed_table, nullptr);
    EXPECT_EQ(SW_installed_count, 0);
    EXPECT_EQ(get_sw_entry("two", &e), 0);
}

TEST_F(InventoryTest, LookupArgumentsAndTheErrorCheckingLock) {
    bulletin("a.xml", "<componentNameSpec name=\"one\"/>");
    ASSERT_NE(get_software_installed_table(nullptr), nullptr);
    sw_table e{};
    EXPECT_EQ(get_sw_entry(nullptr, &e), 0);
    EXPECT_EQ(get_sw_entry("one", nullptr), 0);

    // The lock reports misuse: EPERM for an unlock by a thread that does not hold it, EDEADLK for
    // a second lock by the holder.
    EXPECT_EQ(unlock_swtbl_mutex(), EPERM);
    ASSERT_EQ(lock_swtbl_mutex(), 0);
    EXPECT_EQ(lock_swtbl_mutex(), EDEADLK);
    // A lookup by the holder fails instead of deadlocking.
    EXPECT_EQ(get_sw_entry("one", &e), 0);
    // The failed lookup has left the lock with its holder, so one unlock succeeds and lookups work
    // again. The 0 returned while the lock was held looks the same as the 0 for an unknown name.
    EXPECT_EQ(unlock_swtbl_mutex(), 0);
    EXPECT_EQ(get_sw_entry("one", &e), 1);
}

TEST_F(InventoryTest, ParsersFillingOtherTablesNeverWidenTheLookup) {
    bulletin("a.xml", "<componentNameSpec name=\"one\"/>");
    ASSERT_NE(get_software_installed_table(nullptr), nullptr);
    // Parse three descriptors into a table of the caller's: each adds to the
    // count, but the lookup stays within the installed table's block.
    root.write("/vibs/1.xml", "<name>v1</name>");
    root.write("/vibs/2.xml", "<name>v2</name>");
    root.write("/vibs/3.xml", "<name>v3</name>");
    struct dirent **list = nullptr;
    const int n = ::scandir(root.at("/vibs").c_str(), &list, nullptr, alphasort);
    // Without a filter scandir also returns "." and "..", so three files make five entries.
    ASSERT_EQ(n, 5);
    // One slot per entry is enough whatever is skipped. Filled records are packed from the front,
    // so v3 is in slot 2 although it is the fifth entry.
    std::vector<sw_table> vibs(static_cast<std::size_t>(n));
    EXPECT_EQ(get_vib_list(list, n, vibs.data(), "/vibs/"), 0);
    // One installed record plus three descriptors gives 4, while the installed table still has
    // room for one. A lookup that trusted this count would read past the end of that table.
    EXPECT_EQ(SW_installed_count, 4);
    EXPECT_EQ(field(vibs[2].name), "v3");
    sw_table e{};
    EXPECT_EQ(get_sw_entry("one", &e), 1);
    EXPECT_EQ(get_sw_entry("", &e), 0);
    // v1 was parsed into the test's own table, which the lookup does not search.
    EXPECT_EQ(get_sw_entry("v1", &e), 0);

    // Nothing to fill: nothing read.
    EXPECT_EQ(get_vib_list(list, 0, vibs.data(), "/vibs/"), 0);
    EXPECT_EQ(get_vib_list(list, n, nullptr, "/vibs/"), 0);
    // A count of zero, a null table and a negative count all return before any entry is read, so
    // the total stays at 4.
    EXPECT_EQ(get_component_list(list, -1, vibs.data(), "/vibs/"), 0);
    EXPECT_EQ(SW_installed_count, 4);
    // scandir allocates each entry and the array separately, and the caller has to free both.
    for (int i = 0; i < n; ++i)
        std::free(list[i]);
    std::free(list);
}

TEST_F(InventoryTest, DescriptorNamesAndRealDescriptors) {
    const std::vector<std::string> real = {
        "itiligent_esxi6_net55-r8168_vfront.descriptor.xml",
        "itiligent_esxi7_nvme-community-component.descriptor.xml",
    };
    for (const auto &name : real)
        root.write("/vibs/" + name, fixture(name));
    root.write("/vibs/x.orig", "<name>orig</name>");
    root.write("/vibs/x.sig.xml", "<name>sig</name>");
    root.write("/vibs/.hidden", "<name>hidden</name>");
    struct dirent **list = nullptr;
    const int n = ::scandir(root.at("/vibs").c_str(), &list, nullptr, alphasort);
    // Seven entries: "." and "..", the two real descriptors, .hidden, x.orig and x.sig.xml.
    ASSERT_EQ(n, 7);
    std::vector<sw_table> vibs(static_cast<std::size_t>(n));
    // The parser adds to the global count and does not reset it, so the test compares the
    // difference.
    const int before = SW_installed_count;
    get_vib_list(list, n, vibs.data(), "/vibs/");
    // Five of the seven entries are skipped, by their leading dot or by the .orig and .sig in
    // their names. Slot 2 therefore keeps the zeros it was created with.
    EXPECT_EQ(SW_installed_count - before, 2);
    EXPECT_EQ(field(vibs[0].name), "net55-r8168");
    EXPECT_EQ(field(vibs[0].vendor), "Realtek");
    EXPECT_EQ(field(vibs[0].acceptancelevel), "community");
    // The document is one line holding both tags: "driver" wins.
    EXPECT_EQ(field(vibs[0].swtag), "driver");
    EXPECT_EQ(field(vibs[1].swtag), "driver");
    EXPECT_EQ(field(vibs[1].name), "nvme-community");
    EXPECT_EQ(field(vibs[1].version), "1.0.1.0-3vmw.700.1.0.15843807");
    EXPECT_EQ(field(vibs[1].releasedate), "2020-01-08T12:04:19.619611+00:00");
    EXPECT_EQ(field(vibs[1].summary), "VMware Esx VIB");
    EXPECT_EQ(field(vibs[1].installdate), "");
    EXPECT_EQ(field(vibs[2].name), "");
    for (int i = 0; i < n; ++i)
        std::free(list[i]);
    std::free(list);
}

TEST_F(InventoryTest, LongLinesArriveInPieces) {
    // The vendor element straddles the 4095-character boundary of the
    // line buffer, so neither piece holds both tags; the element after it
    // lies wholly in the second piece.
    const std::string line =
        std::string(4090, ' ') + "<vendor>cut</vendor>" + "<summary>whole</summary>";
    // The 4090 blanks leave five characters in the first piece, which ends in "<vend". The second
    // starts with "or>cut</vendor>", so it has the closing tag but no opening one, and the vendor
    // stays empty.
    bulletin("a.xml", line);
    ASSERT_NE(get_software_installed_table(nullptr), nullptr);
    EXPECT_EQ(field(pSW_installed_table[0].vendor), "");
    EXPECT_EQ(field(pSW_installed_table[0].summary), "whole");
}

// --- the line rules, one line or a few at a time -----------------------

enum class Kind { Bulletin, Descriptor };

// Takes all n bytes, NULs included, where field() stops at the first NUL. The width tests use it
// to see a field that is full to its end.
std::string bytes_of(const char *f, std::size_t n) { return std::string(f, n); }

// All lines go into the same record, which starts as zeros, so a case with several lines shows
// what a later line does to the values of an earlier one.
sw_table apply(Kind kind, const std::vector<std::string> &lines) {
    sw_table r{};
    for (const auto &l : lines) {
        if (kind == Kind::Bulletin) {
            zul::inventory::apply_bulletin_line(l, r);
        } else {
            zul::inventory::apply_descriptor_line(l, r);
        }
    }
    return r;
}

TEST(LineRules, BulletinFields) {
    struct Expect {
        const char *what;
        std::vector<std::string> lines;
        std::string name, version, vendor, summary, description, releasedate;
    };
    // An empty expected value means that the field was left as zeros. Bulletin values other than
    // the name and version are copied without a terminator: "ab" over "LongVendor" replaces two
    // characters and gives "abngVendor". The closing tag is searched from the start of the line,
    // so one that stands before the opening tag leaves the field empty. No state passes between
    // lines, so a value split over two of them is lost.
    const Expect cases[] = {
        {"name attribute followed by others",
         {"<componentNameSpec name=\"comp\" uiString=\"UI\" other=\"x\"/>"},
         "comp",
         "",
         "",
         "",
         "",
         ""},
        {"the character after name= is skipped whatever it is",
         {"<componentNameSpec name='abc\" />"},
         "abc",
         "",
         "",
         "",
         "",
         ""},
        {"first version= of the line, even of another element",
         {"<componentVersionSpec x=\"1\"/><p version=\"9.9\"/> version=\"2\""},
         "",
         "9.9",
         "",
         "",
         "",
         ""},
        {"version= needs componentVersionSpec on the line",
         {"<softwarePlatform version=\"7.0.0\"/>"},
         "",
         "",
         "",
         "",
         "",
         ""},
        {"name without closing quote", {"<componentNameSpec name=\"open"}, "", "", "", "", "", ""},
        {"name= at the end of the line", {"<componentNameSpec name="}, "", "", "", "", "", ""},
        {"first vendor of the line",
         {"<vendor>one</vendor><vendor>two</vendor>"},
         "",
         "",
         "one",
         "",
         "",
         ""},
        {"closing tag before the opening tag", {"</vendor>x<vendor>y"}, "", "", "", "", "", ""},
        {"first closing tag before the value",
         {"</vendor><vendor>v</vendor>"},
         "",
         "",
         "",
         "",
         "",
         ""},
        {"a later shorter value overwrites the start",
         {"<vendor>LongVendor</vendor>", "<vendor>ab</vendor>"},
         "",
         "",
         "abngVendor",
         "",
         "",
         ""},
        {"description closing on the next line",
         {"<description>first half", "second half</description>"},
         "",
         "",
         "",
         "",
         "",
         ""},
        {"each field from its own tags",
         {"<summary>s</summary><description>d</description><releaseDate>r</releaseDate>"},
         "",
         "",
         "",
         "s",
         "d",
         "r"},
        {"no decoding, no trimming",
         {"<vendor> a &amp; b </vendor>"},
         "",
         "",
         " a &amp; b ",
         "",
         "",
         ""},
        {"descriptor tags mean nothing here",
         {"<name>n</name><version>v</version><release-date>d</release-date>"},
         "",
         "",
         "",
         "",
         "",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const sw_table r = apply(Kind::Bulletin, c.lines);
        EXPECT_EQ(field(r.name), c.name);
        EXPECT_EQ(field(r.version), c.version);
        EXPECT_EQ(field(r.vendor), c.vendor);
        EXPECT_EQ(field(r.summary), c.summary);
        EXPECT_EQ(field(r.description), c.description);
        EXPECT_EQ(field(r.releasedate), c.releasedate);
        // No bulletin line may touch these three fields, so they are checked in every case and not
        // listed in the table.
        EXPECT_EQ(field(r.swtag), "");
        EXPECT_EQ(field(r.installdate), "");
        EXPECT_EQ(field(r.acceptancelevel), "");
    }
}

TEST(LineRules, DescriptorFields) {
    struct Expect {
        const char *what;
        std::vector<std::string> lines;
        std::string name, version, swtag, installdate, acceptancelevel, releasedate;
    };
    // The name gets a terminator here, so "ab" after "longname" reads as "ab", with nothing left
    // of the longer value. For the tag, "driver" is preferred within one line, but each line is
    // judged alone and a later "module" replaces it. Elements need their exact opening tag: name=
    // as an attribute does not count.
    const Expect cases[] = {
        {"all on one line",
         {"<name>n</name><version>v</version><installdate>i</installdate>"
          "<acceptance-level>a</acceptance-level><release-date>r</release-date>"},
         "n",
         "v",
         "",
         "i",
         "a",
         "r"},
        {"tag module", {"<tag>module</tag>"}, "", "", "module", "", "", ""},
        {"driver wins on one line",
         {"<tag>driver</tag><tag>module</tag>"},
         "",
         "",
         "driver",
         "",
         "",
         ""},
        {"across lines the last match wins",
         {"<tag>driver</tag>", "<tag>module</tag>"},
         "",
         "",
         "module",
         "",
         "",
         ""},
        {"name is terminated after a shorter value",
         {"<name>longname</name>", "<name>ab</name>"},
         "ab",
         "",
         "",
         "",
         "",
         ""},
        {"an attribute name is no element", {"<constraint name=\"x\"/>"}, "", "", "", "", "", ""},
        {"bulletin tags mean nothing here",
         {"<componentNameSpec name=\"c\"/><releaseDate>r</releaseDate>"},
         "",
         "",
         "",
         "",
         "",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const sw_table r = apply(Kind::Descriptor, c.lines);
        EXPECT_EQ(field(r.name), c.name);
        EXPECT_EQ(field(r.version), c.version);
        EXPECT_EQ(field(r.swtag), c.swtag);
        EXPECT_EQ(field(r.installdate), c.installdate);
        EXPECT_EQ(field(r.acceptancelevel), c.acceptancelevel);
        EXPECT_EQ(field(r.releasedate), c.releasedate);
    }
}

TEST(LineRules, WidthsAndCuts) {
    // The lengths are chosen around the widths: 300 is over the 256 of the long fields, 200 is
    // over the 128 of the short ones. The version has 127 characters, the most that fits beside a
    // terminator, and the acceptance level has 128, which fills its field exactly.
    const std::string v300(300, 'v');
    const std::string big = std::string(200, 'x');
    sw_table r =
        apply(Kind::Descriptor,
              {"<summary>" + v300 + "</summary>", "<name>" + big + "</name>",
               "<version>" + std::string(127, '7') + "</version>", "<vendor>" + big + "</vendor>",
               "<acceptance-level>" + std::string(128, 'a') + "</acceptance-level>"});
    // Summary and vendor fill their fields with no terminator.
    EXPECT_EQ(bytes_of(r.summary, 256), std::string(256, 'v'));
    // The field is read by its width, because a conversion from a C string would find no end
    // within it.
    EXPECT_EQ(bytes_of(r.vendor, 128), std::string(128, 'x'));
    EXPECT_EQ(bytes_of(r.acceptancelevel, 128), std::string(128, 'a'));
    // Name and version keep 127 characters and their terminator.
    EXPECT_EQ(std::string(r.name), std::string(127, 'x'));
    EXPECT_EQ(std::string(r.version), std::string(127, '7'));

    // The bulletin rules cut in the same way, though the name comes from an attribute here: 200
    // characters become 127 and a terminator, and 300 of description become 256 with none.
    sw_table b = apply(Kind::Bulletin, {"<componentNameSpec name=\"" + big + "\"/>",
                                        "<description>" + v300 + "</description>"});
    EXPECT_EQ(std::string(b.name), std::string(127, 'x'));
    EXPECT_EQ(bytes_of(b.description, 256), std::string(256, 'v'));
    // The values that were cut must not spill over into a field that no line set.
    EXPECT_EQ(b.swtag[0], '\0');
}

} // namespace
