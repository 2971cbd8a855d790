// The sorted folder listing of the inventory, read through the host seam.
#include "harness.h"
#include "host/host_sim.h"
#include "inventory/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zul::testing::TempRoot;

// Each test gets its own temporary root, and SetUp makes it the host root, so a path such as
// /var/db/ leads into that folder and not to the real one.
class Listing : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override { zul::host::sim::set_root(root.path()); }
};

TEST_F(Listing, NamesOfAHostFolderInAlphabeticalOrder) {
    root.write("/var/db/b.xml", "b");
    root.write("/var/db/a.xml", "a");
    // The capital letter pins down plain byte order: '.' is 0x2E, 'C' 0x43 and 'a' 0x61, so C.xml
    // comes before a.xml. The files are also created in another order than the one expected.
    root.write("/var/db/C.xml", "c");
    zul::base::UniqueDirents list;
    const int n = zul::inventory::list_directory("/var/db/", list);
    ASSERT_EQ(n, 5); // "." and ".." are listed as well
    EXPECT_EQ(zul::base::dirent_count(list), n);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.emplace_back(list[i]->d_name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "C.xml", "a.xml", "b.xml"}));
}

TEST_F(Listing, MissingFolderGivesMinusOneAndNoEntries) {
    zul::base::UniqueDirents list;
    EXPECT_EQ(zul::inventory::list_directory("/var/db/none/", list), -1);
    EXPECT_FALSE(list);
    EXPECT_EQ(zul::base::dirent_count(list), 0);
}

} // namespace
