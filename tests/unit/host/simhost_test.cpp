// The files that ./simhost lays out as its host root (simhost.d/), checked
// against the code that reads them.
#include "host/host_sim.h"
#include "smbios_vmw.h"
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/smbios_image.h"
#include "system/support_scan.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using zul::testing::simhost_file;
using zul::testing::TempRoot;

// Holds the files laid out for the simulated host against the parsers that read them, so that a
// change on one side alone shows up. The plain tests read the files straight from the source tree;
// the SimhostRoot tests lay them out under a temporary root and ask the real support check. The
// last tests run the simhost script itself and look at its exit status and output. The helper here
// wraps a listing in a memory stream, because the scan reads from a FILE.
bool listing_has_gen(const std::string &listing, int gen) {
    // fmemopen wants a writable buffer and does not copy it, so this copy has to live until the
    // stream is closed.
    std::string bytes = listing;
    std::FILE *f = ::fmemopen(bytes.data(), bytes.size(), "r");
    if (f == nullptr) return false;
    const bool found = zul::support::listing_has_channel_function(f, gen);
    std::fclose(f);
    return found;
}

TEST(SimhostFiles, SmbiosImageIsTheBuildersSupportedServer) {
    const std::string built =
        zul::testing::smbios::as_string(zul::testing::smbios::supported_server().bytes());
    // The temporary stream is closed at the end of the statement, so the new image is on disk
    // before the comparison below reads it.
    if (std::getenv("ZUL_UPDATE_SIMHOST_IMAGE") != nullptr) {
        std::ofstream(zul::testing::source_dir() + "/simhost.d/smbios.bin", std::ios::binary)
            << built;
    }
    EXPECT_TRUE(simhost_file("smbios.bin") == built)
        << "simhost.d/smbios.bin differs from the builder's image; run this test with "
           "ZUL_UPDATE_SIMHOST_IMAGE=1 to write it anew";
}

TEST(SimhostFiles, SupportedListingHasTheGeneration5ChannelOnly) {
    const std::string listing = simhost_file("pci/supported.txt");
    EXPECT_TRUE(listing_has_gen(listing, 5));
    EXPECT_FALSE(listing_has_gen(listing, 4));
}

TEST(SimhostFiles, UnsupportedListingHasNoChannel) {
    const std::string listing = simhost_file("pci/unsupported.txt");
    EXPECT_FALSE(listing_has_gen(listing, 5));
    EXPECT_FALSE(listing_has_gen(listing, 4));
}

class SimhostRoot : public ::testing::Test {
  protected:
    // The root must be set before a test calls SmBiosInit, which is to find the files of the
    // laid-out host. TearDown also runs after a failed assertion, so no test inherits the SMBIOS
    // state of another.
    void SetUp() override { zul::host::sim::set_root(root.path()); }
    void TearDown() override { SmBiosDeinit(); }
    TempRoot root;
};

TEST_F(SimhostRoot, LaidOutHostIsSupported) {
    zul::testing::lay_out_host(root);
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(system_is_supported(5), 1);
}

TEST_F(SimhostRoot, HostWithoutChannelIsNotSupported) {
    zul::testing::HostLayout layout;
    // The channel is the one thing changed from the supported layout, and SmBiosInit still
    // succeeds, so the answer 0 below comes from the listing.
    layout.channel_listed = false;
    zul::testing::lay_out_host(root, layout);
    ASSERT_EQ(SmBiosInit(1), 0);
    EXPECT_EQ(system_is_supported(5), 0);
}

TEST_F(SimhostRoot, ListingCommandAnswersOnlyThePciList) {
    zul::testing::lay_out_host(root);
    // Started by its real path, without the command mapping, so only the script's own handling of
    // its arguments is tested.
    const auto listed = zul::testing::run(root.at("/sbin/localcli"), {"hardware", "pci", "list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, simhost_file("pci/supported.txt"));
    const auto other = zul::testing::run(root.at("/sbin/localcli"), {"hardware", "cpu", "list"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
}

TEST(SimhostFiles, SnmpVariantsSayWhatTheirNamesSay) {
    EXPECT_NE(simhost_file("snmp-enabled.xml").find("<enable>true"), std::string::npos);
    EXPECT_EQ(simhost_file("snmp-disabled.xml").find("<enable>true"), std::string::npos);
}

TEST(SimhostScript, HelpNeedsNoBuild) {
    const auto r = zul::testing::run(zul::testing::source_dir() + "/simhost", {"--help"});
    EXPECT_EQ(r.status, 0);
    // A search from the end limited to position 0 is a test for a prefix: it gives 0 on a match
    // and npos otherwise.
    EXPECT_EQ(r.out.rfind("usage: ./simhost", 0), 0u) << r.out;
}

TEST(SimhostScript, UnknownProgramIsRefused) {
    const auto r = zul::testing::run(zul::testing::source_dir() + "/simhost", {"--", "ls"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown program ls"), std::string::npos) << r.err;
}

} // namespace
