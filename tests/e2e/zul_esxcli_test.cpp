// zul_esxcli end to end: the program on a laid-out host root with qexo_sim
// serving the NVRAM, once of the sim build and once as shipped.
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/tool_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using zul::testing::HostLayout;
using zul::testing::TempRoot;

// The path as the program sees it. The tests look it up through root.exists, so it is sought in
// the test's own root directory and not on the machine that runs the tests.
constexpr const char *kRestartMarker = "/opt/zuld/tmp/zulesxclirestart.text";
using namespace zul::testing::texts;

// Both ends of the range are accepted: the table sets 30 S and 7 D and expects this text for 29 S
// and 8 D. It also answers a number that does not parse, such as abc. Unlike the two texts below
// it has no newline at its end, and the expected output relies on that.
constexpr const char *kRange = "Invalid interval value.  Valid range is from 30 seconds to 7 days.";
// Units are case sensitive: 5 M is stored, while 5 m gets this text. A missing or empty unit gets
// it too, and so does -e with nothing after it.
constexpr const char *kUnits = "Invalid units.\n";
// The choices stand for 60, 600 and 3600 seconds, and the seconds are what is stored: -n 2 ends as
// VQHVM9=58020000, which is 600.
constexpr const char *kChoices =
    "Invalid interval value. Valid values are 1 ( 1 minute ), 2 ( 10 minutes ) and 3 ( 1 hour ).\n";

// Rows of kCases fill this aggregate by position, so the order of the fields is part of the
// table's format. A row that needs a late field must spell out every default before it, as the
// rows with a family do. Put a new field at the end and give it a default, or existing rows will
// shift or stop compiling.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> nvram; // before the run; NAME=HEX
    std::string out;
    int status;
    bool marker = false;
    // Because empty means unchanged, a row that starts with variables cannot expect them all to be
    // gone. A row that starts with none and expects one must list it, as
    // ShowAbsentVariableStoresZero does with the stored zero.
    std::vector<std::string> nvram_after = {}; // empty: unchanged
    std::vector<std::string> sim_args = {};
    // Sets only whether the host lists the channel; it is not the expected verdict.
    // OtherFamilyIsUnsupported leaves it true and is refused because of its SMBIOS image.
    bool supported = true;
    // When false no simulator is started, so the program's requests go unanswered. The NVRAM is
    // still written beforehand and must come out unchanged.
    bool with_sim = true;
    std::vector<std::string> log = {}; // messages logged
    const char *err = "";              // a text standard error must contain
    // With a family: an SMBIOS image naming this maker and family.
    const char *family = nullptr;
    // Has an effect only together with family. The pair decides the result: this maker with family
    // Quarrel is expected to be unsupported, while Acme Servers with the same family is supported.
    const char *manufacturer = "QZ Systems";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// One case on a fresh host root, with the program of the given build.
void run_case(const Case &c, zul::testing::Build build) {
    // Declared before the simulator, so it is destroyed after it, also when the assertion below
    // returns early. The directory therefore outlives the process that works in it.
    TempRoot root;
    HostLayout layout;
    layout.channel_listed = c.supported;
    if (c.family != nullptr)
        layout.smbios_image = zul::testing::system_image(c.manufacturer, c.family);
    zul::testing::lay_out_host(root, layout);
    // The variables have to be in place before the simulator starts and the program asks for them.
    zul::testing::write_nvram(root, c.nvram);
    std::unique_ptr<zul::testing::SimProcess> sim;
    if (c.with_sim) {
        sim = std::make_unique<zul::testing::SimProcess>(root, c.sim_args);
        // A fatal assertion returns from run_case alone, which is enough because both callers do
        // nothing after it. It also requires run_case to return void.
        ASSERT_TRUE(sim->started()) << sim->stderr_text();
    }

    const auto r = zul::testing::run_built(build, root, "zul_esxcli", c.args);

    zul::testing::expect_output(r, c.out, c.status, c.err);
    // Checked in both directions: a marker left by a run that stored nothing is a failure too. In
    // the table it is true exactly where the expected output includes kTrapRestart, so a status of
    // 0 is not enough: AlreadySameInterval succeeds without one.
    EXPECT_EQ(root.exists(kRestartMarker), c.marker);
    // The whole log is compared, so a row with no log entry also proves that nothing was logged.
    EXPECT_EQ(root.log_messages(), c.log);
    // The interval tool never waits whole seconds when its reads are answered
    // (the retries of unanswered reads are in the fault matrix).
    EXPECT_TRUE(zul::testing::seconds_slept(root).empty());
    // Stop the simulator before reading the NVRAM back, so that the comparison sees what it left
    // behind and not a state it could still change. The pointer is null in the rows without a
    // simulator.
    if (sim) sim->stop();
    // The lists are compared in order and in full, so a variable that the program should not have
    // touched or created fails the case as well.
    EXPECT_EQ(zul::testing::nvram_lines(root), c.nvram_after.empty() ? c.nvram : c.nvram_after);
}

// The sim build; and the esxi build, the programs as they ship, on the
// same host through qexo_host: the same cases with the same results.
class ZulEsxcli : public ::testing::TestWithParam<Case> {};
// TEST_P names its suite after the fixture class, so a second type is what lets the same table run
// as a separate suite that can be skipped or filtered by itself.
class ZulEsxcliShipped : public ::testing::TestWithParam<Case> {};

TEST_P(ZulEsxcli, Run) { run_case(GetParam(), zul::testing::Build::sim); }

TEST_P(ZulEsxcliShipped, Run) {
    // The skip has to be issued here in the test body: GTEST_SKIP only returns from the function
    // it stands in, and from a helper the test would carry on.
    if (const std::string &why = zul::testing::shipped_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    run_case(GetParam(), zul::testing::Build::shipped);
}

// Values are four bytes in hex, lowest byte first: 300 is 0x12c and is written 2c010000, 600 is
// 0x258 and is written 58020000. These vectors must stay above kCases, which copies them while it
// is initialized; within one source file that happens in order of definition.
const std::vector<std::string> kTrapOff = {"VQHVM8=00000000"};
const std::vector<std::string> kTrap300 = {"VQHVM8=2c010000"};
const std::vector<std::string> kTrap600 = {"VQHVM8=58020000"};

// Some rows guard less obvious edges. 4294967326 is 2^32 + 30, so a parser that cut it to 32 bits
// would see a valid 30. The values of -e and -n count only when the option comes first: -s -e 5 M
// shows the interval and then fails with kUnits, and -z -n 1 ends in kChoices. A failed store sets
// the status to 1 and a later show does not clear it, whereas a failed read leaves it at 0.
const Case kCases[] = {
    // -e: set the test trap interval
    {"SetFiveMinutes",
     {"-e", "5", "M"},
     kTrapOff,
     std::string("Periodic Test Trap has been Enabled with interval of [5 minute(s)] or [300 "
                 "second(s)]\n") +
         kTrapRestart,
     0,
     true,
     kTrap300},
    {"SetThirtySecondsOnFreshNvram",
     {"-e", "30", "S"},
     {},
     std::string("Periodic Test Trap has been Enabled with interval of [30 second(s)] \n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM8=1e000000"}},
    {"SetSevenDays",
     {"-e", "7", "D"},
     kTrapOff,
     std::string("Periodic Test Trap has been Enabled with interval of [7 day(s)] or [604800 "
                 "second(s)]\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM8=803a0900"}},
    {"SetOneMinute",
     {"-e", "1", "M"},
     kTrap300,
     std::string("Periodic Test Trap has been Enabled with interval of [1 minute(s)] or [60 "
                 "second(s)]\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM8=3c000000"}},
    {"SetTwoHours",
     {"-e", "2", "H"},
     kTrap300,
     std::string("Periodic Test Trap has been Enabled with interval of [2 hour(s)] or [7200 "
                 "second(s)]\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM8=201c0000"}},
    {"BelowRange", {"-e", "29", "S"}, kTrapOff, kRange, 255},
    {"EightDays", {"-e", "8", "D"}, kTrapOff, kRange, 255},
    {"HugeNumberOfDays", {"-e", "100000", "D"}, kTrapOff, kRange, 255},
    {"NumberBeyondInt", {"-e", "4294967326", "S"}, kTrapOff, kRange, 255},
    {"NegativeNumber", {"-e", "-5", "M"}, kTrapOff, kRange, 255},
    {"NotANumber", {"-e", "abc", "M"}, kTrapOff, kRange, 255},
    {"LowerCaseUnit", {"-e", "5", "m"}, kTrapOff, kUnits, 255},
    {"UnknownUnit", {"-e", "5", "X"}, kTrapOff, kUnits, 255},
    {"EmptyUnit", {"-e", "5", ""}, kTrapOff, kUnits, 255},
    {"MissingNumberAndUnit", {"-e"}, kTrapOff, kUnits, 255},
    {"MissingUnit", {"-e", "5"}, kTrapOff, kUnits, 255},
    {"AlreadySameInterval",
     {"-e", "10", "M"},
     kTrap600,
     "Periodic Test Trap is already Enabled with the same Interval [600 second(s)].\n",
     0},
    {"ShowThenSetTakesFixedArguments",
     {"-s", "-e", "5", "M"},
     kTrap300,
     trap_report(300) + kUnits,
     255},
    // -s and -d
    {"ShowEnabled", {"-s"}, kTrap300, trap_report(300), 0},
    {"ShowDisabled", {"-s"}, kTrapOff, trap_report(0), 0},
    {"ShowAbsentVariableStoresZero", {"-s"}, {}, trap_report(0), 0, false, kTrapOff},
    {"Disable",
     {"-d"},
     kTrap300,
     std::string("Periodic Test Trap has been Disabled.\n") + kTrapRestart,
     0,
     true,
     kTrapOff},
    {"DisableAlreadyOffEndsRun",
     {"-d", "-s"},
     kTrapOff,
     "Periodic Test Trap is already Disabled.\n",
     0},
    // -z, -n, -x
    {"ShowUsageNinetySeconds", {"-z"}, {"VQHVM9=5a000000"}, usage_report(90), 0},
    {"ShowUsageOff", {"-z"}, {"VQHVM9=00000000"}, usage_report(0), 0},
    {"SetUsageTenMinutes",
     {"-n", "2"},
     {"VQHVM9=00000000"},
     std::string("CPU and Memory Usage periodic logging to YRN has been Enabled with interval of "
                 "[600 ] seconds.\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM9=58020000"}},
    {"UsageAlreadySame",
     {"-n", "2"},
     {"VQHVM9=58020000"},
     "CPU and Memory Usage periodic logging to YRN is already Enabled with the same Interval "
     "[600 second(s)].\n",
     0},
    {"UsageInvalidChoice", {"-n", "4"}, {"VQHVM9=00000000"}, kChoices, 255},
    {"UsageMissingChoice", {"-n"}, {"VQHVM9=00000000"}, kChoices, 255},
    {"UsageOff",
     {"-x"},
     {"VQHVM9=100e0000"},
     std::string("CPU and Memory Usage periodic logging to YRN has been Disabled.\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM9=00000000"}},
    {"UsageAlreadyOff",
     {"-x"},
     {"VQHVM9=00000000"},
     "CPU and Memory Usage periodic logging to YRN is already Disabled.\n",
     0},
    // several options, none, unknown ones
    {"ShowBoth",
     {"-s", "-z"},
     {"VQHVM8=2c010000", "VQHVM9=3c000000"},
     trap_report(300) + usage_report(60),
     0},
    {"SameOptionTwice", {"-z", "-z"}, {"VQHVM9=3c000000"}, usage_report(60) + usage_report(60), 0},
    {"NoOptions", {}, kTrapOff, "", 0},
    {"UnknownOptionIgnored",
     {"-q", "-z"},
     {"VQHVM9=00000000"},
     usage_report(0),
     0,
     false,
     {},
     {},
     true,
     true,
     {},
     "invalid option"},
    {"StoreThenShowKeepsStoreStatus",
     {"-n", "1", "-z"},
     {"VQHVM9=00000000"},
     std::string("CPU and Memory Usage periodic logging to YRN has been Enabled with interval of "
                 "[60 ] seconds.\n") +
         kTrapRestart + usage_report(60),
     0,
     true,
     {"VQHVM9=3c000000"}},
    // unsupported server
    {"UnsupportedShow",
     {"-s"},
     kTrap300,
     kTrapNotSupported,
     0,
     false,
     {},
     {},
     false,
     true,
     {logged(kTrapNotSupported)}},
    {"UnsupportedSet",
     {"-e", "5", "M"},
     kTrapOff,
     kTrapNotSupported,
     0,
     false,
     {},
     {},
     false,
     true,
     {logged(kTrapNotSupported)}},
    {"UnsupportedDisable",
     {"-d"},
     kTrap300,
     kTrapNotSupported,
     0,
     false,
     {},
     {},
     false,
     true,
     {logged(kTrapNotSupported)}},
    {"UnsupportedUsageStillWorks",
     {"-z", "-n", "1"},
     {"VQHVM9=00000000"},
     usage_report(0) + kChoices,
     255,
     false,
     {},
     {},
     false},
    {"UnsupportedUsageSet",
     {"-n", "3"},
     {"VQHVM9=00000000"},
     std::string("CPU and Memory Usage periodic logging to YRN has been Enabled with interval of "
                 "[3600 ] seconds.\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM9=100e0000"},
     {},
     false},
    {"UnsupportedUsageOff",
     {"-x"},
     {"VQHVM9=3c000000"},
     std::string("CPU and Memory Usage periodic logging to YRN has been Disabled.\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM9=00000000"},
     {},
     false},
    {"OtherFamilyIsUnsupported",
     {"-s"},
     kTrap300,
     kTrapNotSupported,
     0,
     false,
     {},
     {},
     true,
     true,
     {logged(kTrapNotSupported)},
     "",
     "Quarrel"},
    {"MendrelFamilyIsSupported",
     {"-s"},
     kTrap300,
     trap_report(300),
     0,
     false,
     {},
     {},
     true,
     true,
     {},
     "",
     "Mendrel"},
    {"OtherMakerIsSupported",
     {"-s"},
     kTrap300,
     trap_report(300),
     0,
     false,
     {},
     {},
     true,
     true,
     {},
     "",
     "Quarrel",
     "Acme Servers"},
    // faults of the management processor and its channel
    {"ReadStatusNonzero",
     {"-s"},
     kTrap300,
     std::string(" Get Periodic Trap Interval Failed! return status [0x5]\n") + trap_report(0),
     0,
     false,
     {},
     {"--read-status=VQHVM8=05"}},
    {"WriteStatusNonzero",
     {"-e", "5", "M"},
     kTrapOff,
     "Set Periodic Trap Interval Failed with error [0x7]!\n",
     1,
     false,
     {},
     {"--write-status=VQHVM8=07"}},
    {"DisableUsageWriteFails",
     {"-x"},
     {"VQHVM9=3c000000"},
     "Set Periodic Trap Interval Failed with error [0x7]!\nDisable Logging failed [1].  Please try "
     "again after sometime.\n",
     1,
     false,
     {},
     {"--write-status=VQHVM9=07"}},
    {"FailedStoreDoesNotEndRun",
     {"-n", "1", "-s"},
     {"VQHVM8=2c010000", "VQHVM9=00000000"},
     "Set Periodic Trap Interval Failed with error [0x7]!\n" + trap_report(300),
     1,
     false,
     {},
     {"--write-status=VQHVM9=07"}},
    {"NoSimulatorShow",
     {"-s", "-z"},
     kTrap300,
     kGetTrapNoAnswer + trap_report(0) + kGetUsageNoAnswer + usage_report(0),
     0,
     false,
     {},
     {},
     true,
     false},
    {"NoSimulatorSet",
     {"-e", "5", "M"},
     kTrapOff,
     kGetTrapNoAnswer + kSetTrapNoAnswer,
     1,
     false,
     {},
     {},
     true,
     false},
    {"NoSimulatorDisable",
     {"-d"},
     kTrap300,
     kGetTrapNoAnswer + kSetTrapNoAnswer,
     1,
     false,
     {},
     {},
     true,
     false},
    {"NoSimulatorUsageOff",
     {"-x"},
     {"VQHVM9=3c000000"},
     kGetUsageNoAnswer + kSetUsageNoAnswer +
         "Disable Logging failed [1].  Please try again after sometime.\n",
     1,
     false,
     {},
     {},
     true,
     false},
    // A read that gives no value is no "already off": the setting is
    // turned off as asked (the read status 0x1e fails the read only).
    {"DisableAfterAFailedRead",
     {"-d"},
     kTrap300,
     " Get Periodic Trap Interval Failed! return status [0x1e]\n" +
         std::string("Periodic Test Trap has been Disabled.\n") + kTrapRestart,
     0,
     true,
     kTrapOff,
     {"--read-status=VQHVM8=1e"}},
    {"UsageOffAfterAFailedRead",
     {"-x"},
     {"VQHVM9=3c000000"},
     " Get Periodic Trap Interval Failed! return status [0x1e]\n" +
         std::string("CPU and Memory Usage periodic logging to YRN has been Disabled.\n") +
         kTrapRestart,
     0,
     true,
     {"VQHVM9=00000000"},
     {"--read-status=VQHVM9=1e"}},
};

// The row's name becomes the last part of the test name, as in Cases/ZulEsxcli.Run/SetFiveMinutes.
// GoogleTest therefore needs names that are unique in the table and made of letters and digits,
// without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, ZulEsxcli, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, ZulEsxcliShipped, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The one run on the real clock: the waits between each write and its read
// are slept for real, and nothing is recorded.
TEST(ZulEsxcliRealClock, SetFiveMinutes) {
    TempRoot root;
    zul::testing::lay_out_host(root, HostLayout{});
    zul::testing::write_nvram(root, kTrapOff);
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();

    // Always the sim build, since the choice of clock is made through run_sim; run_case goes
    // through run_built, which takes a build instead.
    const auto r =
        zul::testing::run_sim(root, "zul_esxcli", {"-e", "5", "M"}, zul::testing::SimClock::real);

    zul::testing::expect_output(r,
                                "Periodic Test Trap has been Enabled with interval of [5 "
                                "minute(s)] or [300 second(s)]\n" +
                                    std::string(kTrapRestart),
                                0, "");
    EXPECT_TRUE(root.exists(kRestartMarker));
    // The absence of this record shows that the run did not fall back to the recorded clock, in
    // which case the test would pass without having waited.
    EXPECT_FALSE(root.exists("/var/run/sleeps"));
    sim.stop();
    // Shows that the value reaches the NVRAM with real waits just as in the table's row of the
    // same name.
    EXPECT_EQ(zul::testing::nvram_lines(root), kTrap300);
}

} // namespace
