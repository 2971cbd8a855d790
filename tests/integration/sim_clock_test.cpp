// The sim seam's fake clock: waits return at once and are recorded under
// the host root; a hold file keeps a whole-second wait from returning.
#include "harness.h"
#include "host/host.h"
#include "host/host_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using zul::testing::TempRoot;

class SimClockTest : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override {
        zul::host::sim::set_root(root.path());
        zul::host::sim::set_clock(zul::host::sim::Clock::fake);
    }
    void TearDown() override { zul::host::sim::set_clock(zul::host::sim::Clock::real); }
};

TEST_F(SimClockTest, WaitsAreRecordedInOrder) {
    zul::host::sleep(1);
    zul::host::usleep(100);
    zul::host::sleep(3);
    EXPECT_EQ(zul::testing::recorded_waits(root),
              (std::vector<std::string>{"sleep 1", "usleep 100", "sleep 3"}));
    EXPECT_EQ(zul::testing::seconds_slept(root), (std::vector<unsigned>{1, 3}));
}

TEST_F(SimClockTest, HoldKeepsAWholeSecondWaitUntilItIsRemoved) {
    root.write(zul::host::sim::kSleepHoldFile, "");
    // Waits shorter than a second are not held.
    zul::host::usleep(100);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        zul::host::sleep(1);
        returned = true;
    });
    while (zul::testing::seconds_slept(root).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Recorded and still held: the hold file is there.
    EXPECT_FALSE(returned.load());
    root.remove(zul::host::sim::kSleepHoldFile);
    waiter.join();
    EXPECT_TRUE(returned.load());
}

TEST(SimClockReal, RecordsNothing) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    zul::host::sim::set_clock(zul::host::sim::Clock::real);
    zul::host::usleep(1);
    EXPECT_FALSE(root.exists(zul::host::sim::kSleepsFile));
}

} // namespace
