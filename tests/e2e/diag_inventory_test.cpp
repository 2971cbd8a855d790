// zul_diag's inventory commands on the real bulletin and descriptor
// documents.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using zul::testing::run_sim;
using zul::testing::TempRoot;

// Ends in a slash because the tests append file names to it directly, so removing the slash would
// move the files out of the directory.
constexpr const char *kDir = "/var/db/esximg/bulletins/";

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened is not reported
// here: the stream inserts nothing and the result is an empty string, which then shows up as a
// mismatch in the calling test.
std::string fixture(const std::string &name) {
    std::ifstream f(zul::testing::source_dir() + "/tests/data/bulletins/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Builds the expected text of one record: nine key=value lines in a fixed order, then a blank
// line. An empty argument still yields its line, such as "installdate=", and because of the
// closing blank line several records can be joined with plain concatenation.
std::string record(const std::string &name, const std::string &version,
                   const std::string &installdate, const std::string &releasedate,
                   const std::string &vendor, const std::string &acceptance,
                   const std::string &summary, const std::string &description,
                   const std::string &swtag) {
    return "name=" + name + "\nversion=" + version + "\ninstalldate=" + installdate +
           "\nreleasedate=" + releasedate + "\nvendor=" + vendor +
           "\nacceptancelevel=" + acceptance + "\nsummary=" + summary +
           "\ndescription=" + description + "\nswtag=" + swtag + "\n\n";
}

const std::string kNvme7 =
    record("VMware-nvme-community", "1.0.1.0-3vmw.700.1.0.15843807", "",
           "2021-11-10T13:57:49.646000+00:00", "VMware", "",
           "nvme_community: Non-Volatile memory controller driver, community version",
           "Non-Volatile memory controller driver, community version", "");
const std::string kRe8 =
    record("VMware-Re-Driver", "1.101.01-5vmw.800.1.0.20613240", "", "2025-11-21T02:22:28+00:00",
           "VMware", "", "if_re: VMware Realtek Network Driver for ESXi",
           "VMware Realtek Network Driver for ESXi", "");
// Name and version are empty here, yet the record is expected in the listing, so an absent name
// must not make the command drop a bulletin.
const std::string kIgb =
    record("", "", "", "2016-06-29T13:36:04+00:00", "Intel", "", "igb: net driver for VMware ESX",
           "igb: net driver for VMware ESX", "");

TEST(DiagInventory, SoftwareListsAndFindsBulletins) {
    TempRoot root;
    for (const char *name : {"itiligent_esxi7_nvme-community-component.bulletin.xml",
                             "itiligent_esxi8_VMware-Re-Driver.bulletin.xml",
                             "itiligent_esxi6_net-igb-5.3.2-99.bulletin.xml"}) {
        root.write(std::string(kDir) + name, fixture(name));
    }
    // The same bulletin again under a second file name. The exact comparison below has room for a
    // single kRe8, so this copy must not add a record.
    root.write(std::string(kDir) + "unstable-copy.xml",
               fixture("itiligent_esxi8_VMware-Re-Driver.bulletin.xml"));

    auto r = run_sim(root, "zul_diag", {"software"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The files were written in the order esxi7, esxi8, esxi6, but the output is expected as
    // esxi6, esxi7, esxi8, which is the order of their names and not of their creation.
    EXPECT_EQ(r.out, kIgb + kNvme7 + kRe8);

    r = run_sim(root, "zul_diag", {"software", "VMware-Re-Driver"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRe8);

    // The argument has to be the whole name. "VMware-Re" is only the beginning of
    // "VMware-Re-Driver", so nothing is printed and the status is 1.
    r = run_sim(root, "zul_diag", {"software", "VMware-Re"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(DiagInventory, SoftwareWithoutTheDatabase) {
    TempRoot root;
    // Nothing has been written under the root, so the bulletin directory does not exist. The
    // failure shows in the status and in the log, while standard output stays empty.
    const auto r = run_sim(root, "zul_diag", {"software"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = root.log_lines();
    // Fatal on purpose, since lines[0] is read next and must exist.
    ASSERT_EQ(lines.size(), 1u);
    // Searches for the tail of the line, because the log puts a prefix in front of the message.
    EXPECT_NE(
        lines[0].find(
            "]:  init_sw_installed_table(): get_software_installed_table() returned NULL table."),
        std::string::npos);
}

TEST(DiagInventory, VibsParsesDescriptorsInListingOrder) {
    TempRoot root;
    // Written with the Realtek descriptor first, while the checks below expect the net-igb record
    // first, so the order of creation must not decide the output.
    for (const char *name : {"itiligent_esxi8_VMware-Re-Driver.descriptor.xml",
                             "itiligent_esxi6_net-igb-5.3.2-99.descriptor.xml"}) {
        root.write(std::string("/vibs/") + name, fixture(name));
    }
    // Two near misses for the name filter: one has ".xml" in the middle of its name, the other has
    // no ".xml" at all. Their contents are small name elements, so parsing either file would leave
    // its name in the output.
    root.write("/vibs/descriptor.xml.orig", "<name>orig</name>");
    root.write("/vibs/descriptor.sig", "<name>sig</name>");
    // The directory has to work with and without a trailing slash, and both runs must give the
    // same result.
    for (const std::string dir : {"/vibs", "/vibs/"}) {
        const auto r = run_sim(root, "zul_diag", {"vibs", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string igb = record(
            "net-igb", "5.3.2-99", "", "2016-06-29T13:33:14.000000+00:00", "Intel", "community",
            "igb: net driver for VMware ESX",
            "Intel(R) Gigabit Ethernet Network Driver (modified to ignore invalid NVM checksums)",
            "driver");
        EXPECT_EQ(r.out.substr(0, igb.size()), igb) << r.out;
        const std::string re_head = "name=if-re\nversion=1.101.01-5vmw.800.1.0.20613240\n";
        // Guards the substr call below, which throws std::out_of_range when its start lies beyond
        // the end of the string.
        ASSERT_GT(r.out.size(), igb.size());
        // Only the first two lines of the second record are compared, at the exact place where the
        // first record ends. This proves that the records follow each other without a gap or extra
        // text.
        EXPECT_EQ(r.out.substr(igb.size(), re_head.size()), re_head);
        EXPECT_NE(r.out.find("\nvendor=vmw\nacceptancelevel=certified\n"), std::string::npos);
        EXPECT_EQ(r.out.find("orig"), std::string::npos);
        EXPECT_EQ(r.out.find("name=sig"), std::string::npos);
    }
}

TEST(DiagInventory, WrongArguments) {
    TempRoot root;
    // An empty directory name counts as a usage error with status 2, just like a missing or
    // surplus argument. A well-formed path that does not exist gets status 1 instead, as the last
    // check shows.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"vibs"}, {"vibs", ""}, {"vibs", "a", "b"}, {"software", "a", "b"}}) {
        const auto r = run_sim(root, "zul_diag", args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: zul_diag"), std::string::npos);
    }
    const auto r = run_sim(root, "zul_diag", {"vibs", "/no/such/dir"});
    EXPECT_EQ(r.status, 1);
}

} // namespace
