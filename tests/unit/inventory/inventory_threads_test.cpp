// Lookups from several threads while another rebuilds the table under
// the table lock (run in the ThreadSanitizer build).
#include "harness.h"
#include "host/host_sim.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The main thread rebuilds the table 50 times while four readers look entries up by name. Name,
// version and vendor of each record end in the same number, so a record mixed from two shows up as
// a mismatch and is counted in torn.
TEST(InventoryThreads, LookupsSeeWholeRecordsDuringRebuilds) {
    zul::testing::TempRoot root;
    zul::host::sim::set_root(root.path());
    constexpr int kDocs = 20;
    for (int i = 0; i < kDocs; ++i) {
        const std::string n = std::to_string(i);
        root.write("/var/db/esximg/bulletins/b" + n + ".xml",
                   "<componentNameSpec name=\"comp" + n +
                       "\"/>\n<componentVersionSpec version=\"v" + n + "\"/>\n<vendor>vendor" + n +
                       "</vendor>\n");
    }
    init_sw_installed_table();
    ASSERT_EQ(SW_installed_count, kDocs);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<long> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            int i = t;
            while (!stop.load()) {
                const std::string n = std::to_string(i % kDocs);
                sw_table e;
                // With the X fill, a field that a successful lookup did not write cannot match the
                // expected text by chance.
                std::memset(&e, 'X', sizeof e);
                // Other results are passed over, not counted as torn, because a lookup may meet a
                // moment without a table.
                if (get_sw_entry(("comp" + n).c_str(), &e) == 1) {
                    ++found;
                    if (std::string(e.version) != "v" + n || std::string(e.vendor) != "vendor" + n)
                        ++torn;
                }
                ++i;
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(lock_swtbl_mutex(), 0);
        int count = 0;
        EXPECT_NE(get_software_installed_table(&count), nullptr);
        EXPECT_EQ(count, kDocs);
        // Rounds 5, 15, 25, 35 and 45 drop the table under the lock, and the next round must get
        // all 20 entries back. Round 49 does not drop it, which the wait after the loop relies on.
        if (round % 10 == 5) free_software_installed_table();
        ASSERT_EQ(unlock_swtbl_mutex(), 0);
        std::this_thread::yield();
    }
    // Leave a table for the readers until they have found something.
    while (found.load() == 0)
        std::this_thread::yield();
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(found.load(), 0);
    deinit_sw_installed_table();
}

} // namespace
