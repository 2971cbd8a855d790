// System log writers and the debug trace filter against a host root.
#include "host/host.h"
#include "host/host_sim.h"
#include "support/harness.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::testing::TempRoot;

// Runs the system log writers, the per-topic trace filter and the debug mode check against files
// in a temporary root. The fixture points the simulated host at that root, so control files
// created there steer getDebugPrint and check_zul_debug_mode, and written messages come back
// through root.log_lines(). The flag zulDebugMode and the log mask outlive a single test, so setup
// and teardown both put them back; otherwise a narrowed mask or a raised flag would change the
// result of the next test.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zul::host::sim::set_root(root.path());
        root.mkdirs("/tmp");
        zulDebugMode = 0;
        zul::host::setlogmask(LOG_UPTO(LOG_DEBUG));
    }
    void TearDown() override {
        zulDebugMode = 0;
        zul::host::setlogmask(LOG_UPTO(LOG_DEBUG));
    }

    std::string prefix() const {
        // The pid is that of the test process, so the prefix has to be built at run time. Tests
        // compare whole lines with it, which makes a changed facility, priority or identity show
        // up as a failure.
        return "daemon.info SYSLOG_NAME[" + std::to_string(::getpid()) + "]: ";
    }

    // googletest builds a new fixture object for each test, so every test works on its own
    // TempRoot.
    TempRoot root;
};

TEST_F(LogTest, LineCarriesFacilityPriorityIdentityAndPid) {
    zul_syslog("Periodic %s [%d]\n", "trap", 42);
    EXPECT_EQ(root.log_lines(), std::vector<std::string>{prefix() + "Periodic trap [42]"});
}

TEST_F(LogTest, MessageIsCutTo511Characters) {
    const std::string text(600, 'a');
    zul_syslog("%s", text.c_str());
    // The limit covers the message alone: 511 characters and a NUL make 512 bytes, and the prefix
    // comes on top.
    EXPECT_EQ(root.log_lines(), std::vector<std::string>{prefix() + std::string(511, 'a')});
}

TEST_F(LogTest, PercentSignsFromArgumentsReachTheLogAsTheyAre) {
    // The argument holds %d, %s and %n. If the formatted text were used as a format a second time,
    // these would be taken as conversions.
    zul_syslog("path %s\n", "/tmp/100%done%s%n");
    EXPECT_EQ(root.log_lines(), std::vector<std::string>{prefix() + "path /tmp/100%done%s%n"});
}

TEST_F(LogTest, YrnSyslogOpensTheMaskForEveryLaterMessage) {
    // With the mask narrowed to errors, an info message is dropped ...
    zul::host::setlogmask(LOG_MASK(LOG_ERR));
    zul_syslog("dropped\n");
    EXPECT_TRUE(root.log_lines().empty());
    // ... until yrn_syslog admits every priority, for its own message and
    // the ones after it.
    yrn_syslog("yrn %d\n", 1);
    zul_syslog("after\n");
    // The exact comparison also shows that the dropped message is gone for good and does not
    // surface once the mask opens.
    EXPECT_EQ(root.log_lines(), (std::vector<std::string>{prefix() + "yrn 1", prefix() + "after"}));
}

TEST_F(LogTest, DebugMsgWritesNothingWhileDebugModeIsOff) {
    // This file lets every topic through, so only the cleared zulDebugMode can keep the line out.
    root.write("/tmp/zulAll.text", "");
    debugMsg("zuld: trace %d\n", 1);
    EXPECT_TRUE(root.log_lines().empty());
}

TEST_F(LogTest, DebugMsgFiltersTheFormattedLine) {
    zulDebugMode = 1;
    // This row looks for "pci". The format "device %s" does not contain it, so a filter that
    // looked at the format would drop both lines.
    root.write("/tmp/qvrsepci.text", "");
    debugMsg("device %s\n", "pcie0"); // the topic arrives through an argument
    debugMsg("device %s\n", "PCI0");  // case matters
    EXPECT_EQ(root.log_lines(), std::vector<std::string>{prefix() + "device pcie0"});
}

struct FilterCase {
    const char *name;
    std::vector<const char *> control_files;
    const char *line;
    int expected;
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

// Deriving from LogTest gives each table row its own root, so control files of one row cannot
// satisfy another.
class DebugFilterTest : public LogTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DebugFilterTest, GetDebugPrint) {
    const FilterCase &c = GetParam();
    for (const char *file : c.control_files)
        root.write(file, "");
    // zulDebugMode is still 0 here: getDebugPrint answers from the control files alone, and the
    // flag is a separate condition of debugMsg.
    EXPECT_EQ(getDebugPrint(c.line), c.expected);
}

// Rows match as case-sensitive substrings: "provider" passes the ide row, and "pcie slot" passes
// the pci row, while "pci disk" fails the pcie row.
const FilterCase kFilterCases[] = {
    {"NoControlFile", {}, "zuld entity pci yrn", 0},
    {"AllTopicsPassesAnything", {"/tmp/zulAll.text"}, "nothing of interest", 1},
    {"AllTopicsPassesEmptyLine", {"/tmp/zulAll.text"}, "", 1},
    {"ZuldRow", {"/tmp/zuld.text"}, "zuld: started", 1},
    {"ZuldRowOtherText", {"/tmp/zuld.text"}, "ZULD: started", 0},
    {"EntityRow", {"/tmp/entity.text"}, "entity refresh", 1},
    {"EntityRowMixedCase", {"/tmp/entity.text"}, "entitY:  update_ent_mib_xml...", 0},
    {"EntityLineWithAllTopics", {"/tmp/zulAll.text"}, "entitY:  update_ent_mib_xml...", 1},
    {"QvrNicRow", {"/tmp/qvrnic.text"}, "qvrNic port 1", 1},
    {"IdeRowInsideWord", {"/tmp/qvride.text"}, "provider", 1},
    {"SasRow", {"/tmp/qvrsas.text"}, "sas disk", 1},
    {"FcaRow", {"/tmp/qvrfca.text"}, "fca hba", 1},
    {"UsbRow", {"/tmp/qvrseusb.text"}, "usb stick", 1},
    {"PciRowMatchesPcie", {"/tmp/qvrsepci.text"}, "pcie slot", 1},
    {"PciRowUpperCase", {"/tmp/qvrsepci.text"}, "PCI slot", 0},
    {"PcieRow", {"/tmp/pciedisk.text"}, "pcie disk", 1},
    {"PcieRowPlainPci", {"/tmp/pciedisk.text"}, "pci disk", 0},
    {"IscsiRow", {"/tmp/iscsi.text"}, "iscsi target", 1},
    {"QvrHostRow", {"/tmp/qvrhost.text"}, "qvrHost name", 1},
    {"QvrHoSwVerRow", {"/tmp/qvrhoswver.text"}, "qvrHoSwVer 1.2", 1},
    {"YrnRowBb", {"/tmp/yrn.text"}, "bb health", 1},
    {"YrnRowYrn", {"/tmp/yrn.text"}, "yrn health", 1},
    {"YrnRowUpperCase", {"/tmp/yrn.text"}, "YRN health", 0},
    {"TopicWithoutItsFile", {"/tmp/zuld.text"}, "entity refresh", 0},
    {"SecondOfTwoFiles", {"/tmp/zuld.text", "/tmp/iscsi.text"}, "iscsi only", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, DebugFilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, ControlFileOfAnyKindCounts) {
    root.mkdirs("/tmp/zuld.text");
    EXPECT_EQ(getDebugPrint("zuld x"), 1);
}

TEST_F(LogTest, DanglingLinkCountsAsAbsent) {
    // The lookup follows the link and finds no target. The assertion matters because a link that
    // was never created would give the same 0.
    ASSERT_EQ(::symlink("/nonexistent/target", root.at("/tmp/zuld.text").c_str()), 0);
    EXPECT_EQ(getDebugPrint("zuld x"), 0);
}

TEST_F(LogTest, DebugModeOnForRootOwnedRegularFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to own the control file";
    root.write("/tmp/zuldebug.text", "");
    ASSERT_EQ(::chown(root.at("/tmp/zuldebug.text").c_str(), 0, 0), 0);
    check_zul_debug_mode();
    EXPECT_EQ(zulDebugMode, 1);
    // Removing the file switches it off at the next check.
    root.remove("/tmp/zuldebug.text");
    check_zul_debug_mode();
    EXPECT_EQ(zulDebugMode, 0);
}

TEST_F(LogTest, DebugModeOffForAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to hand the file to uid 1";
    root.write("/tmp/zuldebug.text", "");
    // Starting from 1 proves that the check clears the flag and does not merely leave it alone.
    zulDebugMode = 1;
    ASSERT_EQ(::chown(root.at("/tmp/zuldebug.text").c_str(), 1, 1), 0);
    check_zul_debug_mode();
    EXPECT_EQ(zulDebugMode, 0);
}

TEST_F(LogTest, DebugModeOffForLinkToRootOwnedFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to own the target";
    root.write("/tmp/owned-by-root", "");
    ASSERT_EQ(::chown(root.at("/tmp/owned-by-root").c_str(), 0, 0), 0);
    // The target alone would qualify, being a regular file owned by root, so the link itself must
    // be what is refused.
    ASSERT_EQ(
        ::symlink(root.at("/tmp/owned-by-root").c_str(), root.at("/tmp/zuldebug.text").c_str()), 0);
    zulDebugMode = 1;
    check_zul_debug_mode();
    EXPECT_EQ(zulDebugMode, 0);
}

TEST_F(LogTest, DebugModeOffForDirectory) {
    // For the superuser this directory has the right owner, which leaves its file type as the
    // reason for the 0.
    root.mkdirs("/tmp/zuldebug.text");
    zulDebugMode = 1;
    check_zul_debug_mode();
    EXPECT_EQ(zulDebugMode, 0);
}

TEST_F(LogTest, DebugModeOffWhenAbsent) {
    zulDebugMode = 1;
    check_zul_debug_mode();
    EXPECT_EQ(zulDebugMode, 0);
}

} // namespace
