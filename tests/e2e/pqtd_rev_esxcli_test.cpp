// pqtd_rev_esxcli end to end: the program on a laid-out host root with
// qexo_sim serving the reverse mode flag, once of the sim build and once
// as shipped.
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/tool_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using zul::testing::HostLayout;
using zul::testing::TempRoot;

// Runs one table of cases against the pqtd_rev_esxcli program, each on its own temporary host
// root. A row gives the state before the run (NVRAM flag, running marker, SNMP setting, hardware
// identity, simulator options), the command line, and the output, exit status, log, marker files,
// waits and NVRAM expected afterwards. run_case turns the row into a host, starts the simulator if
// asked, runs the program and compares. Two parameterised suites feed it the same rows, so a new
// row is tested with both builds.
constexpr const char *kRestartMarker = "/opt/zuld/tmp/pqtesxclirestart.text";
// Written by run_case before the program starts when a row sets running; the rows expect the
// program to report the proxy service as running exactly when this file is there.
constexpr const char *kRunning = "/opt/zuld/tmp/pqtrevrunning.text";
// The two stop markers are expected together or not at all. A -D run expects them only if the
// running marker was present: DisableNotRunning expects neither.
constexpr const char *kZulStop = "/opt/zuld/tmp/pqtrevzulstop.text";
constexpr const char *kBmcStop = "/opt/zuld/tmp/pqtrevbmcstop.text";

using namespace zul::testing::texts;

// Expected in the log of each -D row on a supported host, even when the service was not running
// and the mode was already off.
constexpr const char *kDisableLog = "esxcli: Disable and stop PQT Reverse Proxy Service.";

// disabled and missing both leave the layout's snmp_enabled false; missing also drops the SNMP XML
// file. The rows expect the same refusal text for both.
enum class Snmp { enabled, disabled, missing };

// Many rows initialise this by position, so inserting or reordering fields shifts their values.
// Add new fields at the end with a default; rows with designated initialisers must also follow the
// declaration order.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> nvram; // before the run; NAME=HEX
    bool running;                   // the running marker before the run
    std::string out;
    // With -C the expected status is the stored flag byte, so 07 gives 7 and an enabled flag gives
    // 1. Failed -E and -D runs still expect 0, so only the text tells them from success.
    int status;
    std::vector<std::string> log = {};
    bool restart = false;                      // restart marker afterwards
    bool stopped = false;                      // both stop markers afterwards
    // Because empty stands for unchanged, a row cannot express that a non-empty NVRAM ends up
    // empty.
    std::vector<std::string> nvram_after = {}; // empty: unchanged
    // Used to make the simulator answer accesses to the flag with an error status. With
    // --read-status the stores still take effect, so such rows expect a changed NVRAM although the
    // program reports failure.
    std::vector<std::string> sim_args = {};
    // Controls only whether the channel is listed. Rows that are unsupported because of their
    // SMBIOS data leave this true.
    bool supported = true;
    Snmp snmp = Snmp::enabled;
    bool with_sim = true;
    const char *err = ""; // a text standard error must contain
    // With a family: an SMBIOS image of the QZ maker naming this family.
    const char *family = nullptr;
    // The one-second waits after each store of the flag, before its read-back.
    std::vector<unsigned> sleeps = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// One case on a fresh host root, with the program of the given build.
void run_case(const Case &c, zul::testing::Build build) {
    TempRoot root;
    HostLayout layout;
    layout.channel_listed = c.supported;
    layout.snmp_enabled = c.snmp == Snmp::enabled;
    layout.with_snmp_xml = c.snmp != Snmp::missing;
    // "-": no SMBIOS image at all; other texts: a QZ server of that family.
    if (c.family != nullptr && std::string(c.family) == "-") {
        // The null test has to come before the comparison, since building a std::string from a
        // null pointer is undefined.
        layout.with_smbios_image = false;
    } else if (c.family != nullptr) {
        // The maker stays QZ, so the family is the only thing such a row varies.
        layout.smbios_image = zul::testing::system_image("QZ", c.family);
    }
    zul::testing::lay_out_host(root, layout);
    zul::testing::write_nvram(root, c.nvram);
    if (c.running) root.write(kRunning, "");
    // Declared outside the if so that the simulator lives through the program run; it stays null
    // for rows without one.
    std::unique_ptr<zul::testing::SimProcess> sim;
    if (c.with_sim) {
        sim = std::make_unique<zul::testing::SimProcess>(root, c.sim_args);
        // Ends the case here, as a simulator that failed to start would otherwise show up as
        // misleading no-answer output.
        ASSERT_TRUE(sim->started()) << sim->stderr_text();
    }

    const auto r = zul::testing::run_built(build, root, "pqtd_rev_esxcli", c.args);

    zul::testing::expect_output(r, c.out, c.status, c.err);
    EXPECT_EQ(root.log_messages(), c.log);
    EXPECT_EQ(root.exists(kRestartMarker), c.restart);
    EXPECT_EQ(root.exists(kZulStop), c.stopped);
    EXPECT_EQ(root.exists(kBmcStop), c.stopped);
    // Only -D removes the running marker; nothing here creates it.
    const bool disable = !c.args.empty() && c.supported &&
                         std::find(c.args.begin(), c.args.end(), "-D") != c.args.end();
    // For UnsupportedDisable, running is true but disable is false, so the marker must survive.
    // For DisableRunningEnabled both are true, so it must be gone.
    EXPECT_EQ(root.exists(kRunning), c.running && !disable);
    // One entry per store attempt: {1} when the first read-back confirms the change, {1, 1, 1}
    // when all three attempts fail, and none when the flag is not stored by -E or -D.
    EXPECT_EQ(zul::testing::seconds_slept(root), c.sleeps);
    // Stopped before the NVRAM is compared, so the check looks at the final state.
    if (sim) sim->stop();
    EXPECT_EQ(zul::testing::nvram_lines(root), c.nvram_after.empty() ? c.nvram : c.nvram_after);
}

// The sim build; and the esxi build, the programs as they ship, on the
// same host through qexo_host: the same cases with the same results.
class PqtdRevEsxcli : public ::testing::TestWithParam<Case> {};
class PqtdRevEsxcliShipped : public ::testing::TestWithParam<Case> {};

TEST_P(PqtdRevEsxcli, Run) { run_case(GetParam(), zul::testing::Build::sim); }

TEST_P(PqtdRevEsxcliShipped, Run) {
    // GTEST_SKIP returns from the test body, so without the shipped build each case is reported as
    // skipped with the reason and run_case is not reached.
    if (const std::string &why = zul::testing::shipped_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    run_case(GetParam(), zul::testing::Build::shipped);
}

// These two must stay above kCases: objects in one source file are initialised in order of
// definition, and the table copies them.
const std::vector<std::string> kOn = {"VQHVM6=01"};
const std::vector<std::string> kOff = {"VQHVM6=00"};

// The output texts follow the retry sequence. EnableWithoutSimulator has one initial read without
// an answer, then three rounds of store, one-second wait and read-back: 1 + 3 * 2 = 7 no-answer
// messages before the failure text. EnableAfterFailedReadsSaysItFailed has only its reads failing,
// hence 1 + 3 = 4 messages.
const Case kCases[] = {
    // -C
    {"ShowEnabledNotRunning", {"-C"}, kOn, false, kRevOn, 1},
    {"ShowDisabledRunning",
     {"-C"},
     kOff,
     true,
     "PQT Reverse Mode is Disabled.\nPQT Reverse Proxy Service is running.\n",
     0},
    {"ShowStoredByteAsStatus", {"-C"}, {"VQHVM6=07"}, false, kRevOn, 7},
    {"ShowAbsentFlagStoresZero", {"-C"}, {}, false, kRevOff, 0, {}, false, false, kOff},
    {"ShowEndsRun", {"-C", "-E"}, kOff, false, kRevOff, 0},
    // -E
    {.name = "Enable",
     .args = {"-E"},
     .nvram = kOff,
     .running = false,
     .out = kRevRestart,
     .status = 0,
     .restart = true,
     .nvram_after = kOn,
     .sleeps = {1}},
    {.name = "EnableThenShow",
     .args = {"-E", "-C"},
     .nvram = kOff,
     .running = false,
     .out = kRevRestart + kRevOn,
     .status = 1,
     .restart = true,
     .nvram_after = kOn,
     .sleeps = {1}},
    {"EnableAlreadyEnabledNotRunning",
     {"-E"},
     kOn,
     false,
     "PQT Reverse Mode is already enabled.\n" + kRevRestart,
     0,
     {},
     true},
    {"EnableAlreadyEnabledAndRunning",
     {"-E"},
     kOn,
     true,
     "PQT Reverse Mode is already enabled.\nPQT Reverse Proxy Service is already running.\n",
     0},
    {"EnableWithSnmpDisabled",
     {"-E"},
     kOff,
     false,
     kSnmpOff,
     0,
     {logged(kSnmpOff)},
     false,
     false,
     {},
     {},
     true,
     Snmp::disabled},
    {"EnableWithoutSnmpConfig",
     {"-E"},
     kOff,
     false,
     kSnmpOff,
     0,
     {logged(kSnmpOff)},
     false,
     false,
     {},
     {},
     true,
     Snmp::missing},
    {.name = "EnableStoreRefused",
     .args = {"-E"},
     .nvram = kOff,
     .running = false,
     .out = kRevEnableFailed,
     .status = 0,
     .sim_args = {"--write-status=VQHVM6=07"},
     .sleeps = {1, 1, 1}},
    {.name = "EnableWithoutSimulator",
     .args = {"-E"},
     .nvram = kOff,
     .running = false,
     .out = kGetRevNoAnswer + kSetRevNoAnswer + kGetRevNoAnswer + kSetRevNoAnswer +
            kGetRevNoAnswer + kSetRevNoAnswer + kGetRevNoAnswer + kRevEnableFailed,
     .status = 0,
     .with_sim = false,
     .sleeps = {1, 1, 1}},
    // -D
    {.name = "DisableRunningEnabled",
     .args = {"-D"},
     .nvram = kOn,
     .running = true,
     .out = "Stopping PQT Reverse Proxy Service...\nDisabling PQT Reverse Mode...\n",
     .status = 0,
     .log = {kDisableLog},
     .stopped = true,
     .nvram_after = kOff,
     .sleeps = {1}},
    {"DisableAlreadyDisabledStillStops",
     {"-D"},
     kOff,
     true,
     "Stopping PQT Reverse Proxy Service...\nPQT Reverse Mode is already disabled.\n",
     0,
     {kDisableLog},
     false,
     true},
    {"DisableNotRunning",
     {"-D"},
     kOff,
     false,
     "PQT Reverse Proxy Service is Not Running.\nPQT Reverse Mode is already disabled.\n",
     0,
     {kDisableLog}},
    {.name = "DisableStoreRefused",
     .args = {"-D"},
     .nvram = kOn,
     .running = false,
     .out = "PQT Reverse Proxy Service is Not Running.\nDisabling PQT Reverse Mode...\nFailed to "
            "disable PQT Reverse Mode.  Please try again later.\n",
     .status = 0,
     .log = {kDisableLog},
     .sim_args = {"--write-status=VQHVM6=07"},
     .sleeps = {1, 1, 1}},
    // A read that gives no value is neither "already disabled" nor a
    // disable that took effect (reads answered with status 0x1e; the
    // stores are carried out).
    {.name = "DisableAfterFailedReadsSaysItFailed",
     .args = {"-D"},
     .nvram = kOn,
     .running = false,
     .out = get_rev_status("1e") +
            "PQT Reverse Proxy Service is Not Running.\nDisabling PQT Reverse Mode...\n" +
            get_rev_status("1e") + get_rev_status("1e") + get_rev_status("1e") +
            "Failed to disable PQT Reverse Mode.  Please try again later.\n",
     .status = 0,
     .log = {kDisableLog},
     .nvram_after = kOff,
     .sim_args = {"--read-status=VQHVM6=1e"},
     .sleeps = {1, 1, 1}},
    {.name = "DisableWithoutSimulator",
     .args = {"-D"},
     .nvram = kOn,
     .running = false,
     .out = kGetRevNoAnswer +
            "PQT Reverse Proxy Service is Not Running.\nDisabling PQT Reverse "
            "Mode...\n" +
            kSetRevNoAnswer + kGetRevNoAnswer + kSetRevNoAnswer + kGetRevNoAnswer +
            kSetRevNoAnswer + kGetRevNoAnswer +
            "Failed to disable PQT Reverse Mode.  Please try again later.\n",
     .status = 0,
     .log = {kDisableLog},
     .with_sim = false,
     .sleeps = {1, 1, 1}},
    // -E after a first read without a value enables as asked; its
    // read-backs without a value are not yet enabled.
    {.name = "EnableAfterFailedReadsSaysItFailed",
     .args = {"-E"},
     .nvram = kOff,
     .running = false,
     .out = get_rev_status("1e") + get_rev_status("1e") + get_rev_status("1e") +
            get_rev_status("1e") + kRevEnableFailed,
     .status = 0,
     .nvram_after = kOn,
     .sim_args = {"--read-status=VQHVM6=1e"},
     .sleeps = {1, 1, 1}},
    // no options, unknown options, unsupported server
    {"NoOptions", {}, kOn, false, "", 0},
    {"UnknownOptionIgnored",
     {"-q", "-C"},
     kOn,
     false,
     kRevOn,
     1,
     {},
     false,
     false,
     {},
     {},
     true,
     Snmp::enabled,
     true,
     "invalid option"},
    {"LowerCaseOptionIgnored",
     {"-c"},
     kOn,
     false,
     "",
     0,
     {},
     false,
     false,
     {},
     {},
     true,
     Snmp::enabled,
     true,
     "invalid option"},
    {"UnsupportedNoOptions",
     {},
     kOn,
     false,
     kRevNotSupported,
     0,
     {logged(kRevNotSupported)},
     false,
     false,
     {},
     {},
     false},
    {"UnsupportedEnable",
     {"-E"},
     kOff,
     false,
     kRevNotSupported,
     0,
     {logged(kRevNotSupported)},
     false,
     false,
     {},
     {},
     false},
    {"UnsupportedDisable",
     {"-D"},
     kOn,
     true,
     kRevNotSupported,
     0,
     {logged(kRevNotSupported)},
     false,
     false,
     {},
     {},
     false},
    {"OtherFamilyIsUnsupported",
     {"-C"},
     kOn,
     false,
     kRevNotSupported,
     0,
     {logged(kRevNotSupported)},
     false,
     false,
     {},
     {},
     true,
     Snmp::enabled,
     true,
     "",
     "Quarrel"},
    {"NoSmbiosImageIsUnsupported",
     {"-C"},
     kOn,
     false,
     kRevNotSupported,
     0,
     {logged(kRevNotSupported)},
     false,
     false,
     {},
     {},
     true,
     Snmp::enabled,
     true,
     "",
     "-"},
    {"NoSimulatorShow",
     {"-C"},
     kOn,
     false,
     kGetRevNoAnswer + kRevOff,
     0,
     {},
     false,
     false,
     {},
     {},
     true,
     Snmp::enabled,
     false},
};

// The row name becomes the last part of the test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PqtdRevEsxcli, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, PqtdRevEsxcliShipped, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
