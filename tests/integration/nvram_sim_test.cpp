// The stored settings of the sim build's library against a running qexo_sim.
#include "harness.h"
#include "host/host_sim.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using zul::testing::nvram_lines;
using zul::testing::packet_log;
using zul::testing::SimProcess;
using zul::testing::TempRoot;

// Stores and reads settings through the library while a qexo_sim serves the same temporary root,
// and checks the results, the exact packets and the simulator's NVRAM file. The fixture only sets
// the root; each test starts its own simulator, with options that make it hold channel instances
// or answer with a chosen status. A setting travels from the library over a channel instance to
// the simulator, which keeps it in the file, so a later simulator on that root serves it again.
class NvramSimTest : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override { zul::host::sim::set_root(root.path()); }
};

TEST_F(NvramSimTest, PacketsCarryTheExactBytes) {
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    ASSERT_EQ(setIntervalEV(8, 600), 0);
    EXPECT_EQ(getIntervalEV(8), 600u);
    const auto log = packet_log(root);
    ASSERT_EQ(log.size(), 4u);
    // The first request of the process carries sequence number 1.
    EXPECT_EQ(log[0], "> 1800010000000100d802050400565148564d380058020000");
    // "< " and eleven bytes are compared: the length 0x0f, the same sequence number 1, and the
    // start of the answer.
    EXPECT_EQ(log[1].substr(0, 24), "< 0f00010000000100dc0200");
    // A read is 0x14 = 20 bytes, four fewer than the write because it carries no value. 56 51 48
    // 56 4d 38 00 is "VQHVM8" with its NUL.
    EXPECT_EQ(log[2], "> 1400020000000100d802040400565148564d3800");
    EXPECT_EQ(log[3].substr(0, 24), "< 1300020000000100dc0200");
    // The value closes the reply, low byte first: 58 02 00 00 is 0x258 = 600.
    EXPECT_EQ(log[3].substr(log[3].size() - 8), "58020000");
}

TEST_F(NvramSimTest, ValuesRoundTripAndSurviveARestart) {
    {
        SimProcess sim(root);
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        EXPECT_EQ(setIntervalEV(9, 3600), 0);
        EXPECT_EQ(setRevModeConfig(1), 0);
        EXPECT_EQ(getIntervalEV(9), 3600u);
        EXPECT_EQ(getRevModeConfig(), 1);
        // Status 0 and the missing pid file show an orderly end, so what the second simulator
        // returns can only come from the file.
        EXPECT_EQ(sim.stop(), 0);
    }
    EXPECT_FALSE(root.exists("/qexo/qexo_sim.pid"));
    SimProcess again(root);
    ASSERT_TRUE(again.started()) << again.stderr_text();
    EXPECT_EQ(getIntervalEV(9), 3600u);
    EXPECT_EQ(getRevModeConfig(), 1);
    const auto lines = nvram_lines(root);
    // 3600 is 0x0e10, stored as four bytes with the lowest first; the mode below takes a single
    // byte.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "VQHVM9=100e0000"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "VQHVM6=01"), lines.end());
}

TEST_F(NvramSimTest, MissingVariableGetsItsDefaultThroughASecondHandle) {
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    testing::internal::CaptureStdout();
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto log = packet_log(root);
    // Two requests with their replies: the read that finds nothing, then a write of the default 0.
    ASSERT_EQ(log.size(), 4u);
    // Character 26 is byte 12 of the reply, after "< " and 24 hex digits.
    EXPECT_EQ(log[1].substr(26, 2), "88"); // status of the read
    EXPECT_EQ(log[2], "> 1800020000000100d802050400565148564d380000000000");
    EXPECT_EQ(nvram_lines(root), std::vector<std::string>{"VQHVM8=00000000"});
}

TEST_F(NvramSimTest, NonzeroStatusPrintsItsMessage) {
    SimProcess sim(root, {"--read-status", "VQHVM8=05", "--write-status", "VQHVM9=0x0a"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    testing::internal::CaptureStdout();
    // Unlike status 0x88 for a missing variable, 0x05 is printed and no default is written, which
    // is why the file stays empty below.
    EXPECT_EQ(getIntervalEV(8), 0u);
    EXPECT_EQ(setIntervalEV(9, 60), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " Get Periodic Trap Interval Failed! return status [0x5]\n"
              "Set Periodic Trap Interval Failed with error [0xa]!\n");
    EXPECT_TRUE(nvram_lines(root).empty());
}

TEST_F(NvramSimTest, HeldInstanceZeroMakesTheLibraryUseInstanceOne) {
    SimProcess sim(root, {"--hold", "0"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    EXPECT_EQ(openMP() >= 0, true);
    EXPECT_EQ(setRevModeConfig(1), 0);
    EXPECT_EQ(getRevModeConfig(), 1);
}

TEST_F(NvramSimTest, AHeldHandleIsExclusive) {
    // Of the instances 0 to 15 only 0 and 1 remain free, just enough for the two handles.
    SimProcess sim(root, {"--hold", "2-15"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const int a = openMP();
    const int b = openMP();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(openMP(), -1); // 0 and 1 held by this process, the rest refuse
    // Closing one handle frees its instance, so the next open succeeds again.
    closeMP(a);
    const int c = openMP();
    EXPECT_GE(c, 0);
    closeMP(b);
    closeMP(c);
}

TEST_F(NvramSimTest, NoSimulatorFailsAtOnce) {
    EXPECT_EQ(openMP(), -1);
    EXPECT_EQ(setIntervalEV(8, 60), 1);
    // A failed read gives 0, the same value as a stored zero.
    EXPECT_EQ(getIntervalEV(8), 0u);
}

TEST(NvramSimLongRoot, SocketsAreReachedUnderARootLongerThanASocketPath) {
    TempRoot root(true);
    // A Linux socket address holds 108 bytes with its NUL, so a path over 107 characters cannot be
    // used in it directly.
    ASSERT_GT(root.path().size(), 107u);
    zul::host::sim::set_root(root.path());
    SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    EXPECT_EQ(setIntervalEV(8, 90), 0);
    EXPECT_EQ(getIntervalEV(8), 90u);
}

} // namespace
