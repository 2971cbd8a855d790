// The esxcli path end to end: build/esxcli_sim reads the package's extension
// file from a laid-out host root, runs the sim build's zul_esxcli_answer,
// which runs the tools against qexo_sim, and prints the answer. Also hostile
// typed values with the <execute> line split and with it run by /bin/sh,
// the renderer and the stand-in beside a fake tool (hostile output, killed,
// missing, the tools' failure lines), and the stand-in's refusal of
// extension files outside the host's form.
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/renderer_copy.h"
#include "support/xml_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::RunResult;
using zul::testing::TempRoot;

constexpr const char *kExtension = "/usr/lib/vmware/esxcli/ext/esxcli-zul.xml";
// Compared with the root element's namespace in the answers, and searched for behind xmlns=" when
// the form tests edit the package's file, so it must match that file's declaration byte for byte.
constexpr const char *kNamespace = "http://www.vmware.com/Products/ESX/5.0/esxcli/";
// U+FFFD in UTF-8: one character but three bytes, which matters when expected texts are counted or
// cut.
const std::string kReplacement = "\xEF\xBF\xBD";

// Lets callers pass dir / "name" directly. The inner call must stay qualified: a string converts
// to fs::path, so a plain read_file would find this same function and recurse without end.
std::string read_file(const fs::path &p) { return zul::testing::read_file(p.string()); }

// Reads the package's own extension file from the source tree, not a copy kept for tests. Expected
// help texts and the exact strings edited by replaced() below therefore depend on its wording and
// even its indentation.
std::string package_extension() {
    return read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml");
}

// esxcli_sim on root, on the fake clock: ZUL_SIM_CLOCK reaches the tools
// through esxcli_sim and zul_esxcli_answer, so their waits are recorded.
RunResult esxcli(const TempRoot &root, const std::vector<std::string> &args,
                 const std::vector<std::pair<std::string, std::optional<std::string>>> &more = {}) {
    // Starts from the sim environment for root and appends the caller's variables, such as
    // ESXCLI_SIM_EXECUTE. The value is optional because the harness also takes nullopt for a
    // variable, as the ZUL_SIM_ROOT test further down does.
    auto env = zul::testing::sim_env(root);
    env.insert(env.end(), more.begin(), more.end());
    return zul::testing::run(zul::testing::build_dir() + "/esxcli_sim", args, env);
}

// Replaces the first occurrence alone; later ones stay, so a caller that means one certain command
// must pass enough text to be unique. If the text is absent the check fails without stopping the
// test and the input comes back unchanged. A reformatted package file thus shows up here first,
// with the missing text printed.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// ---- every command through the stand-in --------------------------------------

const std::string kTrap300Lines = "[\"Current Periodic Test Trap Interval is [300] seconds.\", "
                                  "\"Periodic Test Trap is Enabled.\"]";
// The line that follows a stored trap or usagelog change. In the table it goes together with
// kZulMarker: the message promises the restart, the marker file is what the test can see of it.
const std::string kRestart = "ZUL will be restarted within 2 minutes.\n";

// One row of the command table. It is an aggregate filled either by position or with designated
// initializers, and both follow the order of declaration: a new field belongs at the end, or the
// positional rows shift. The name becomes the test's suffix, so it must be unique and hold
// letters, digits and underscores alone.
struct Case {
    const char *name;
    std::vector<std::string> args;
    // Stored before the run as NAME=hex. The intervals are 32-bit seconds with the low byte first:
    // 2c010000 is 0x0000012c, 300 seconds.
    std::vector<std::string> nvram;
    std::string out;
    // The exit status of esxcli_sim, not of the tool behind it: a tool that reports a refused
    // write still leaves 0 here, since its text is the answer.
    int status = 0;
    // Options for the simulator process, which make it fail on purpose: no replies, a completion
    // code, or a status for reads or writes of one variable.
    std::vector<std::string> sim_args = {};
    // Goes into the host layout as channel_listed; false leads to the "not supported on this
    // system" answers, though usagelog get still answers in full.
    bool supported = true;
    bool snmp = true;
    // Puts the proxy service's running file in place, which is what reversemode get reports as
    // ProxyServiceRunning.
    bool running = false;
    // Because empty means unchanged, a row cannot express that a command leaves the NVRAM without
    // lines.
    std::vector<std::string> nvram_after = {}; // empty: as before
    // The default demands that standard error is empty. It must not be null, as Run reads its
    // first character.
    const char *err = "";                      // a part of standard error
    const char *marker = nullptr;              // a restart marker afterwards
    // Compared as a whole: a row that leaves it empty also asserts that nothing waited. A
    // simulator without replies costs three waits of one second, {1, 1, 1}.
    std::vector<unsigned> slept = {};          // the tools' one-second waits
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Holds no state of its own. Root, NVRAM and simulator are built inside the test body, so one row
// cannot leave anything behind for the next.
class EsxcliCommands : public ::testing::TestWithParam<Case> {};

// Lays out the host, NVRAM and extension file first, then starts the simulator, then runs the one
// command, so that both programs find a finished root. The output is compared in full; what the
// command left on the host is checked after the simulator has ended.
TEST_P(EsxcliCommands, Run) {
    const Case &c = GetParam();
    TempRoot root;
    zul::testing::HostLayout layout;
    layout.channel_listed = c.supported;
    layout.snmp_enabled = c.snmp;
    zul::testing::lay_out_host(root, layout);
    zul::testing::write_nvram(root, c.nvram);
    // An empty file is enough, since its presence is what counts.
    if (c.running) root.write("/opt/zuld/tmp/pqtrevrunning.text", "");
    root.write(kExtension, package_extension());
    zul::testing::SimProcess sim(root, c.sim_args);
    // Leaves the test here, since without a simulator the checks below would fail for a reason
    // that has nothing to do with the command.
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const RunResult r = esxcli(root, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty err is a demand of its own: a stray warning on standard error fails the row even
    // when output and status are right. Otherwise a part of the message is enough.
    if (c.err[0] == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Stopped before the recorded waits and the NVRAM are read, so the simulator can no longer
    // change what is being compared.
    sim.stop();
    EXPECT_EQ(zul::testing::seconds_slept(root), c.slept);
    // A row without nvram_after asserts that its command stored nothing, which is how refused
    // values and failed writes are covered.
    EXPECT_EQ(zul::testing::nvram_lines(root), c.nvram_after.empty() ? c.nvram : c.nvram_after);
    // Both markers are looked at in each row: one that expects a marker also proves the other
    // absent, and one without a marker proves that no restart was requested. The null test comes
    // before std::string is built from the pointer, and the comparison is by content.
    for (const char *m :
         {"/opt/zuld/tmp/zulesxclirestart.text", "/opt/zuld/tmp/pqtesxclirestart.text"}) {
        EXPECT_EQ(root.exists(m), c.marker != nullptr && std::string(c.marker) == m) << m;
    }
}

// Expected markers must be among the paths listed in Run's loop. One that is missing there would
// not be looked for, and its row would pass without the check.
const char *kZulMarker = "/opt/zuld/tmp/zulesxclirestart.text";
const char *kPqtMarker = "/opt/zuld/tmp/pqtesxclirestart.text";

// Stored values follow from the typed ones: 5 minutes are 300 seconds, 0x12c, stored as 2c010000;
// 1 hour is 3600, 0xe10, stored as 100e0000; usagelog choice 2 is 600, 0x258, stored as 58020000
// and shown as 10 minutes. Status 1 belongs to lines that esxcli_sim itself rejects: a missing
// parameter, an unknown option, an unknown command. Refused values and tool failures are answers,
// with status 0 and the reason in the text, or in Status for a get.
INSTANTIATE_TEST_SUITE_P(
    Table, EsxcliCommands,
    ::testing::Values(
        // zul trap
        Case{"trap_set_then_the_interval_is_stored",
             {"zul", "trap", "set", "--interval=5", "--unit=M"},
             {"VQHVM8=00000000"},
             "Periodic Test Trap has been Enabled with interval of [5 minute(s)] or [300 "
             "second(s)]\n" +
                 kRestart,
             0,
             {},
             true,
             true,
             false,
             {"VQHVM8=2c010000"},
             "",
             kZulMarker},
        Case{"trap_get_json_has_typed_fields",
             {"--formatter=json", "zul", "trap", "get"},
             {"VQHVM8=2c010000"},
             "{\"IntervalSeconds\": 300, \"Enabled\": true, \"Status\": \"OK\", \"Output\": " +
                 kTrap300Lines + "}\n"},
        Case{"trap_get_simple",
             {"zul", "trap", "get"},
             {"VQHVM8=00000000"},
             "   IntervalSeconds: 0\n   Enabled: false\n   Status: OK\n   Output:\n"
             "         Current Periodic Test Trap Interval is [0] seconds.\n"
             "         Periodic Test Trap is Disabled.\n"},
        Case{"trap_get_xml_is_the_document",
             {"--formatter", "xml", "zul", "trap", "get"},
             {"VQHVM8=2c010000"},
             std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<output xmlns=\"") +
                 kNamespace +
                 "\">\n<structure typeName=\"TrapInterval\">\n"
                 "<field name=\"IntervalSeconds\"><int>300</int></field>\n"
                 "<field name=\"Enabled\"><bool>true</bool></field>\n"
                 "<field name=\"Status\"><string>OK</string></field>\n"
                 "<field name=\"Output\"><list type=\"string\">\n"
                 "<string>Current Periodic Test Trap Interval is [300] seconds.</string>\n"
                 "<string>Periodic Test Trap is Enabled.</string>\n</list></field>\n"
                 "</structure>\n</output>\n"},
        Case{"trap_get_read_failure_is_a_status_not_a_zero",
             {"--formatter=json", "zul", "trap", "get"},
             {"VQHVM8=2c010000"},
             "{\"IntervalSeconds\": 0, \"Enabled\": false, \"Status\": \"Get Periodic Trap "
             "Interval Failed! return status [0x5]\", "
             "\"Output\": [\" Get Periodic Trap Interval Failed! return status [0x5]\", "
             "\"Current Periodic Test Trap Interval is [0] seconds.\", \"Periodic Test Trap is "
             "Disabled.\"]}\n",
             0,
             {"--read-status=VQHVM8=05"}},
        Case{"trap_get_not_supported",
             {"zul", "trap", "get"},
             {},
             "   IntervalSeconds: 0\n   Enabled: false\n"
             "   Status: ZUL Periodic Trap is not supported on this system.\n   Output:\n"
             "         ZUL Periodic Trap is not supported on this system.\n",
             0,
             {},
             false},
        // Without any reply the tool says so, and the answer is whole.
        Case{.name = "trap_get_without_replies_is_a_whole_answer_naming_the_failure",
             .args = {"--formatter=json", "zul", "trap", "get"},
             .nvram = {"VQHVM8=2c010000"},
             .out = "{\"IntervalSeconds\": 0, \"Enabled\": false, \"Status\": \"Get Periodic "
                    "Trap Interval Failed! no answer from the management processor\", "
                    "\"Output\": [\" Get Periodic Trap Interval Failed! no answer from the "
                    "management processor\", \"Current Periodic Test Trap Interval is [0] "
                    "seconds.\", \"Periodic Test Trap is Disabled.\"]}\n",
             .sim_args = {"--no-reply"},
             .slept = {1, 1, 1}},
        Case{"trap_set_short_options_and_lower_case_unit",
             {"zul", "trap", "set", "-i", "1", "-u", "h"},
             {"VQHVM8=00000000"},
             "Periodic Test Trap has been Enabled with interval of [1 hour(s)] or [3600 "
             "second(s)]\n" +
                 kRestart,
             0,
             {},
             true,
             true,
             false,
             {"VQHVM8=100e0000"},
             "",
             kZulMarker},
        Case{"trap_set_separate_values_out_of_range",
             {"zul", "trap", "set", "--interval", "10", "--unit", "S"},
             {"VQHVM8=00000000"},
             "Invalid interval value.  Valid range is from 30 seconds to 7 days.\n"},
        Case{"trap_set_interval_not_a_number",
             {"zul", "trap", "set", "--interval=5;touch /tmp/x", "--unit=M"},
             {"VQHVM8=00000000"},
             "Invalid interval '5;touch /tmp/x': the interval is a whole number of units.\n"},
        Case{"trap_set_unknown_unit",
             {"zul", "trap", "set", "--interval=5", "--unit=W"},
             {"VQHVM8=00000000"},
             "Invalid unit 'W': the unit is one of S (seconds), M (minutes), H (hours) or D "
             "(days).\n"},
        Case{.name = "trap_set_without_replies_says_both_failures",
             .args = {"zul", "trap", "set", "--interval=5", "--unit=M"},
             .nvram = {"VQHVM8=00000000"},
             .out = " Get Periodic Trap Interval Failed! no answer from the management processor\n"
                    "Set Periodic Trap Interval Failed! no answer from the management processor\n",
             .sim_args = {"--no-reply"},
             .slept = {1, 1, 1}},
        Case{"trap_set_write_refused",
             {"zul", "trap", "set", "--interval=5", "--unit=M"},
             {"VQHVM8=00000000"},
             "Set Periodic Trap Interval Failed with error [0x5]!\n",
             0,
             {"--write-status=VQHVM8=05"}},
        Case{"trap_set_missing_unit",
             {"zul", "trap", "set", "--interval=5"},
             {},
             "",
             1,
             {},
             true,
             true,
             false,
             {},
             "Missing required parameter -u|--unit"},
        Case{"trap_set_unknown_option",
             {"zul", "trap", "set", "--interval=5", "--unit=M", "--force"},
             {},
             "",
             1,
             {},
             true,
             true,
             false,
             {},
             "Invalid option --force"},
        Case{"trap_disable",
             {"zul", "trap", "disable"},
             {"VQHVM8=2c010000"},
             "Periodic Test Trap has been Disabled.\n" + kRestart,
             0,
             {},
             true,
             true,
             false,
             {"VQHVM8=00000000"},
             "",
             kZulMarker},
        Case{"trap_disable_when_off",
             {"zul", "trap", "disable"},
             {"VQHVM8=00000000"},
             "Periodic Test Trap is already Disabled.\n"},
        Case{"trap_disable_not_supported",
             {"zul", "trap", "disable"},
             {},
             "ZUL Periodic Trap is not supported on this system.\n",
             0,
             {},
             false},
        Case{"unknown_command",
             {"zul", "trap", "list"},
             {},
             "",
             1,
             {},
             true,
             true,
             false,
             {},
             "Unknown command or namespace zul trap list"},
        // zul usagelog
        Case{"usagelog_get_json",
             {"--formatter=json", "zul", "usagelog", "get"},
             {"VQHVM9=58020000"},
             "{\"IntervalMinutes\": 10, \"Enabled\": true, \"Status\": \"OK\", \"Output\": "
             "[\"Current CPU and Memory Usage periodic logging interval to YRN is [10] "
             "minute(s).\", \"CPU and Memory Usage periodic logging to YRN is Enabled.\"]}\n"},
        Case{"usagelog_get_on_an_unsupported_server",
             {"--formatter=json", "zul", "usagelog", "get"},
             {"VQHVM9=3c000000"},
             "{\"IntervalMinutes\": 1, \"Enabled\": true, \"Status\": \"OK\", \"Output\": "
             "[\"Current CPU and Memory Usage periodic logging interval to YRN is [1] "
             "minute(s).\", \"CPU and Memory Usage periodic logging to YRN is Enabled.\"]}\n",
             0,
             {},
             false},
        Case{"usagelog_get_read_failure",
             {"--formatter=json", "zul", "usagelog", "get"},
             {"VQHVM9=58020000"},
             "{\"IntervalMinutes\": 0, \"Enabled\": false, \"Status\": \"Get Periodic Trap "
             "Interval Failed! return status [0x7]\", "
             "\"Output\": [\" Get Periodic Trap Interval Failed! return status [0x7]\", "
             "\"Current CPU and Memory Usage periodic logging interval to YRN is [0] "
             "minute(s).\", \"CPU and Memory Usage periodic logging to YRN is Disabled.\"]}\n",
             0,
             {"--read-status=VQHVM9=07"}},
        Case{.name = "usagelog_get_without_replies_is_a_whole_answer_naming_the_failure",
             .args = {"--formatter=json", "zul", "usagelog", "get"},
             .nvram = {"VQHVM9=58020000"},
             .out = "{\"IntervalMinutes\": 0, \"Enabled\": false, \"Status\": \"Get Usage Log "
                    "Interval Failed! no answer from the management processor\", \"Output\": "
                    "[\" Get Usage Log Interval Failed! no answer from the management "
                    "processor\", \"Current CPU and Memory Usage periodic logging interval to YRN "
                    "is [0] minute(s).\", \"CPU and Memory Usage periodic logging to YRN is "
                    "Disabled.\"]}\n",
             .sim_args = {"--no-reply"},
             .slept = {1, 1, 1}},
        Case{"usagelog_set",
             {"zul", "usagelog", "set", "-c", "2"},
             {"VQHVM9=00000000"},
             "CPU and Memory Usage periodic logging to YRN has been Enabled with interval of "
             "[600 ] seconds.\n" +
                 kRestart,
             0,
             {},
             true,
             true,
             false,
             {"VQHVM9=58020000"},
             "",
             kZulMarker},
        Case{"usagelog_set_bad_choice",
             {"zul", "usagelog", "set", "--choice=4"},
             {"VQHVM9=00000000"},
             "Invalid choice '4': the choice is 1 (1 minute), 2 (10 minutes) or 3 (1 hour).\n"},
        Case{.name = "usagelog_set_completion_code",
             .args = {"zul", "usagelog", "set", "--choice=1"},
             .nvram = {"VQHVM9=00000000"},
             .out = " Get Usage Log Interval Failed! no answer from the management processor\n"
                    "Set Usage Log Interval Failed! no answer from the management processor\n",
             .sim_args = {"--completion-code=c1"},
             .slept = {1, 1, 1}},
        Case{"usagelog_disable",
             {"zul", "usagelog", "disable"},
             {"VQHVM9=58020000"},
             "CPU and Memory Usage periodic logging to YRN has been Disabled.\n" + kRestart,
             0,
             {},
             true,
             true,
             false,
             {"VQHVM9=00000000"},
             "",
             kZulMarker},
        Case{"usagelog_disable_write_refused",
             {"zul", "usagelog", "disable"},
             {"VQHVM9=58020000"},
             "Set Periodic Trap Interval Failed with error [0x5]!\nDisable Logging failed [1].  "
             "Please try again after sometime.\n",
             0,
             {"--write-status=VQHVM9=05"}},
        // zul reversemode: the tool's exit status 1 for "enabled" is an answer.
        Case{"reversemode_get_enabled_exits_zero",
             {"--formatter=json", "zul", "reversemode", "get"},
             {"VQHVM6=01"},
             "{\"Enabled\": true, \"ProxyServiceRunning\": false, \"Status\": \"OK\", "
             "\"Output\": [\"PQT Reverse Mode is Enabled.\", \"PQT Reverse Proxy Service is not "
             "running.\"]}\n"},
        Case{.name = "reversemode_get_without_replies_is_a_whole_answer_naming_the_failure",
             .args = {"--formatter=json", "zul", "reversemode", "get"},
             .nvram = {"VQHVM6=01"},
             .out = "{\"Enabled\": false, \"ProxyServiceRunning\": false, \"Status\": \"Get PQT "
                    "Reverse Mode Failed! no answer from the management processor\", \"Output\": "
                    "[\" Get PQT Reverse Mode Failed! no answer from the management processor\", "
                    "\"PQT Reverse Mode is Disabled.\", \"PQT Reverse Proxy Service is not "
                    "running.\"]}\n",
             .sim_args = {"--no-reply"},
             .slept = {1, 1, 1}},
        // A flag read answered with a failing status is no disabled mode.
        Case{.name = "reversemode_get_with_a_failing_status_names_it",
             .args = {"--formatter=json", "zul", "reversemode", "get"},
             .nvram = {"VQHVM6=01"},
             .out = "{\"Enabled\": false, \"ProxyServiceRunning\": false, \"Status\": \"Get PQT "
                    "Reverse Mode Failed! return status [0x1e]\", \"Output\": [\" Get PQT Reverse "
                    "Mode Failed! return status [0x1e]\", \"PQT Reverse Mode is Disabled.\", \"PQT "
                    "Reverse Proxy Service is not running.\"]}\n",
             .sim_args = {"--read-status=VQHVM6=1e"}},
        Case{"reversemode_get_service_running",
             {"zul", "reversemode", "get"},
             {"VQHVM6=00"},
             "   Enabled: false\n   ProxyServiceRunning: true\n   Status: OK\n   Output:\n"
             "         PQT Reverse Mode is Disabled.\n"
             "         PQT Reverse Proxy Service is running.\n",
             0,
             {},
             true,
             true,
             true},
        Case{"reversemode_get_not_supported",
             {"--formatter=json", "zul", "reversemode", "get"},
             {},
             "{\"Enabled\": false, \"ProxyServiceRunning\": false, \"Status\": \"PQT is not "
             "supported on this system.\", \"Output\": [\"PQT is not supported on this "
             "system.\"]}\n",
             0,
             {},
             false},
        Case{.name = "reversemode_enable",
             .args = {"zul", "reversemode", "enable"},
             .nvram = {"VQHVM6=00"},
             .out = "ZUL will be restarted within 2 minutes to start PQT Reverse Proxy "
                    "Service...\n",
             .nvram_after = {"VQHVM6=01"},
             .marker = kPqtMarker,
             .slept = {1}},
        Case{"reversemode_enable_snmp_disabled",
             {"zul", "reversemode", "enable"},
             {"VQHVM6=00"},
             "ESXi Host SNMP disabled. Cannot enable and run PQT Reverse Proxy.\n",
             0,
             {},
             true,
             false},
        Case{"reversemode_disable_when_off",
             {"zul", "reversemode", "disable"},
             {"VQHVM6=00"},
             "PQT Reverse Proxy Service is Not Running.\nPQT Reverse Mode is already disabled.\n"},
        Case{"reversemode_disable_not_supported",
             {"zul", "reversemode", "disable"},
             {},
             "PQT is not supported on this system.\n",
             0,
             {},
             false}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Every command's document, as the stand-in got it, read by libxml2.
TEST(EsxcliDocuments, EveryCommandAnswersAWellFormedDocumentOfItsKind) {
    TempRoot root;
    // No NVRAM lines are written by this test, and the three get commands must still report the
    // status OK below.
    zul::testing::lay_out_host(root);
    root.write(kExtension, package_extension());
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    // The order matters, since one host and one simulator serve the whole list: each trap and
    // usagelog disable follows a set and so has something to turn off. The second member is the
    // element expected inside <output>: a structure for a get, a string for a command that changes
    // something.
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        {{"trap", "get"}, "structure"},
        {{"trap", "set", "-i", "2", "-u", "D"}, "string"},
        {{"trap", "disable"}, "string"},
        {{"usagelog", "get"}, "structure"},
        {{"usagelog", "set", "-c", "3"}, "string"},
        {{"usagelog", "disable"}, "string"},
        {{"reversemode", "get"}, "structure"},
        {{"reversemode", "disable"}, "string"},
        {{"reversemode", "enable"}, "string"},
    };
    for (const auto &[words, kind] : commands) {
        // The formatter is an option of esxcli itself, so it stands before the namespace words; an
        // option after the command's words is looked up among that command's parameters.
        std::vector<std::string> args = {"--formatter=xml", "zul"};
        args.insert(args.end(), words.begin(), words.end());
        SCOPED_TRACE(words[0] + " " + words[1]);
        const RunResult r = esxcli(root, args);
        // Ends the test at the first command that fails, since there would be no document to parse
        // and later commands build on the state left by earlier ones.
        ASSERT_EQ(r.status, 0) << r.err;
        std::string error;
        // parse_xml gives no value for a document it cannot read. The check that follows keeps doc
        // from being dereferenced then, and prints the parser's error with the text.
        const auto doc = zul::testing::parse_xml(r.out, &error);
        ASSERT_TRUE(doc.has_value()) << error << r.out;
        EXPECT_EQ(doc->name, "output");
        EXPECT_EQ(doc->ns, kNamespace);
        // Fatal because the next lines index the first child. It also rules out a second result
        // after the first one.
        ASSERT_EQ(doc->children.size(), 1u);
        EXPECT_EQ(doc->children[0].name, kind);
        if (kind == "structure") {
            // Status is the field before the last in each structure: with IntervalSeconds,
            // Enabled, Status and Output, 4 - 2 is index 2. Its first child is the <string>
            // holding the text. With fewer than two fields the subtraction wraps to a huge index
            // and at() throws, which fails the test instead of reading past the end.
            EXPECT_EQ(doc->children[0]
                          .children.at(doc->children[0].children.size() - 2)
                          .children.at(0)
                          .text,
                      "OK");
        }
    }
}

// ---- hostile values, with the line split and with the line run by /bin/sh -----

// A typed value as the renderer's refusals quote it: cut at 40 bytes.
std::string shown(const std::string &value) {
    // The cut starts above 40 bytes: a value of 40 is quoted whole, one of 41 loses its last byte
    // and gains three dots. The quotes are outside the cut and not counted.
    return "'" + (value.size() > 40 ? value.substr(0, 40) + "..." : value) + "'";
}

// Each value would run a command, write a file or become more than one
// argument if anything interpreted it; in single quotes it stays one
// argument under both readings of the line, and the renderer refuses it
// before any tool runs.
class EsxcliHostileValues : public ::testing::TestWithParam<std::string> {};

// The parameter is the reading of the <execute> line, argv or shell, and both must give the same
// answers. All rows run against one host and one simulator, so the packet log and NVRAM checks
// after the loop cover them together. A good value at the end shows that the path works.
TEST_P(EsxcliHostileValues, NothingRunsNothingIsStoredAndTheAnswerRefusesTheValue) {
    const std::string option = "--execute=" + GetParam();
    TempRoot root;
    zul::testing::lay_out_host(root);
    // Both variables get a known value first, so a trap interval or a usage logging choice that
    // slipped through would show as a changed line. The trap starts at zero and the logging at 600
    // seconds.
    const std::vector<std::string> nvram = {"VQHVM8=00000000", "VQHVM9=58020000"};
    zul::testing::write_nvram(root, nvram);
    root.write(kExtension, package_extension());
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    // A real path outside the simulated view of the host: if any part of a value is run as a
    // command, the file appears there and the test can see it.
    const std::string canary = root.at("/canary");
    const std::string touch = "touch " + canary;
    // The expected answer is the full text, so a row also checks how the value is quoted back.
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    // The values cover command separators, substitution, redirection, file name patterns, white
    // space, a line break, and words that look like options. "5 M" is the quiet one: split at the
    // space it would become two arguments that are both valid.
    std::vector<Row> rows;
    for (const std::string &v : std::vector<std::string>{
             "5; " + touch,
             "5 && " + touch,
             "5 || " + touch,
             "5 | " + touch,
             "$(" + touch + ")",
             "`" + touch + "`",
             "5 > " + canary,
             "*",
             "/*",
             "5 M",
             " 5",
             "5\t",
             "5\n" + touch,
             "-5",
             "--help",
             "\"5\"; " + touch,
             "5\\; " + touch,
             "5 & " + touch + " &",
         }) {
        // Joined with = so that "-5" and "--help" arrive as the value of --interval; as separate
        // words they could be taken for options.
        rows.push_back(
            {{"zul", "trap", "set", "--interval=" + v, "--unit=M"},
             "Invalid interval " + shown(v) + ": the interval is a whole number of units.\n"});
    }
    // The unit and the choice have refusals of their own, so one value goes through each of them
    // as well.
    rows.push_back({{"zul", "trap", "set", "-i", "5", "-u", "M; " + touch},
                    "Invalid unit " + shown("M; " + touch) +
                        ": the unit is one of S (seconds), M (minutes), H (hours) or D (days).\n"});
    rows.push_back({{"zul", "usagelog", "set", "--choice=1 && " + touch},
                    "Invalid choice " + shown("1 && " + touch) +
                        ": the choice is 1 (1 minute), 2 (10 minutes) or 3 (1 hour).\n"});
    // The trace prints the row's arguments, without which a failure would not tell which value
    // caused it.
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        std::vector<std::string> args = {option};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = esxcli(root, args);
        EXPECT_EQ(r.out, row.out);
        // A refused value is a complete answer from the renderer, so esxcli_sim has nothing to
        // report as an error.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Checked after each row so that the trace names the value. The file is not removed
        // between rows: once it exists, the rows after it fail too, and the first failure is the
        // one to look at.
        EXPECT_FALSE(fs::exists(canary));
    }
    // Has to come before the good value below, whose tool does talk to the simulator and would
    // fill the log.
    EXPECT_EQ(zul::testing::packet_log(root), std::vector<std::string>{}) << "no tool ran";
    EXPECT_EQ(zul::testing::nvram_lines(root), nvram);
    // The same line with a good value stores it, in both modes.
    const RunResult good = esxcli(root, {option, "zul", "trap", "set", "-i", "5", "-u", "m"});
    // Without this run a setup in which no value ever reached a tool would pass the checks above
    // as well.
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "Periodic Test Trap has been Enabled with interval of [5 minute(s)] "
                        "or [300 second(s)]\n" +
                            kRestart);
    sim.stop();
    // 5 minutes became 300 seconds, 0x12c with the low byte first. The second line shows that the
    // usage logging choice was left alone.
    EXPECT_EQ(zul::testing::nvram_lines(root),
              (std::vector<std::string>{"VQHVM8=2c010000", "VQHVM9=58020000"}));
}

// The two words are put behind --execute= as they stand, so they must be modes that esxcli_sim
// accepts.
INSTANTIATE_TEST_SUITE_P(Modes, EsxcliHostileValues, ::testing::Values("argv", "shell"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             // Usable directly as a suffix because both modes consist of letters;
                             // a mode with a dash would have to be rewritten here.
                             return info.param;
                         });

// Quoting inside the line cannot hold a value that brings its own single
// quote. Split by the quoting rules, the line ends in an open quote and
// nothing runs; run by /bin/sh, the quote ends the value's quoting and the
// rest of the value is a command of its own: the canary is created.
TEST(EsxcliQuoting, AValueWithASingleQuoteRunsACommandUnderAShellOnly) {
    TempRoot root;
    zul::testing::lay_out_host(root);
    zul::testing::write_nvram(root, {"VQHVM8=2c010000"});
    root.write(kExtension, package_extension());
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const std::string canary = root.at("/canary");
    const std::vector<std::string> args = {"zul", "trap", "set",
                                           "--interval=5'; touch " + canary + " #", "--unit=M"};

    const RunResult split = esxcli(root, args);
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.out, "");
    EXPECT_NE(split.err.find("Error: zul.trap.set: <execute> line: unterminated single quote"),
              std::string::npos)
        << split.err;
    EXPECT_NE(split.err.find("the value of --interval holds a quote, which ends the quoting of "
                             "its $val{} in the line; give --interval without quotes"),
              std::string::npos)
        << split.err;
    EXPECT_FALSE(fs::exists(canary));

    const RunResult shell = esxcli(root, args, {{"ESXCLI_SIM_EXECUTE", "shell"}});
    EXPECT_EQ(shell.status, 0) << shell.err;
    // The renderer got "5" alone and refused the count; the touch ran.
    EXPECT_EQ(shell.out, "trap-set takes 2 value(s), not 1.\n");
    EXPECT_TRUE(fs::exists(canary));
    sim.stop();
    EXPECT_EQ(zul::testing::nvram_lines(root), std::vector<std::string>{"VQHVM8=2c010000"});
}

// Covers both ways to choose the mode and the extra condition of the shell mode. No host is laid
// out and no simulator runs, since each of the three calls has to end in a refusal before a tool
// is needed.
TEST(EsxcliQuoting, TheExecutionModeIsOneOfTwo) {
    TempRoot root;
    root.write(kExtension, package_extension());
    // The option and the variable have messages of their own, so the reader learns which of the
    // two holds the bad value.
    const RunResult option = esxcli(root, {"--execute=sh", "zul", "trap", "get"});
    EXPECT_EQ(option.status, 1);
    EXPECT_NE(option.err.find("Invalid option --execute=sh: --execute=argv or --execute=shell"),
              std::string::npos)
        << option.err;
    const RunResult env = esxcli(root, {"zul", "trap", "get"}, {{"ESXCLI_SIM_EXECUTE", "bash"}});
    EXPECT_EQ(env.status, 1);
    EXPECT_NE(env.err.find("Invalid ESXCLI_SIM_EXECUTE=bash: argv or shell"), std::string::npos)
        << env.err;
    // Under a shell the first word must be a package program written plainly.
    root.write(kExtension,
               replaced(package_extension(), "<execute>/opt/zuld/bin/zul_esxcli_answer trap-get",
                        "<execute>'/opt/zuld/bin/zul_esxcli_answer' trap-get"));
    const RunResult quoted = esxcli(root, {"--execute=shell", "zul", "trap", "get"});
    EXPECT_EQ(quoted.status, 1);
    EXPECT_NE(quoted.err.find("which is not a program of the package in /opt/zuld/bin/ written "
                              "plainly"),
              std::string::npos)
        << quoted.err;
}

// ---- help texts from the descriptions -----------------------------------------

TEST(EsxcliHelp, NamespacesAndCommandsListWhatTheyHold) {
    TempRoot root;
    root.write(kExtension, package_extension());
    const RunResult top = esxcli(root, {"zul", "--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out, "Usage: esxcli zul {cmd} [cmd options]\n\nAvailable Namespaces:\n"
                       "  address               Network addresses of the management processor\n"
                       "  drive                 Drives of the server, from the SMBIOS drive "
                       "inventory\n"
                       "  firmware              Firmware package versions of the server's PCI "
                       "devices, from the SMBIOS firmware table\n"
                       "  location              Rack and enclosure location of the server, from "
                       "SMBIOS\n"
                       "  reversemode           PQT reverse mode and the PQT reverse proxy "
                       "service\n"
                       "  trap                  Periodic SNMP test trap of the ZUL agent\n"
                       "  usagelog              Periodic CPU and memory usage logging to the YRN "
                       "health log\n");
    // The top level lists the host's own namespace beside the extension's.
    const RunResult esxcli_help = esxcli(root, {"--help"});
    EXPECT_EQ(esxcli_help.status, 0);
    EXPECT_EQ(esxcli_help.out,
              "Usage: esxcli [options] {cmd} [cmd options]\n\nOptions:\n"
              "  --formatter=FORMATTER Override the formatter of the command: simple, json, xml\n"
              "  --help                Show the help message.\n\nAvailable Namespaces:\n"
              "  software              Manage the ESXi software image and packages\n"
              "  zul                   Settings of the ZUL agent kept by the management "
              "processor\n");
    const RunResult trap = esxcli(root, {"zul", "trap"});
    EXPECT_EQ(trap.status, 1) << "a namespace is no command";
    EXPECT_NE(trap.out.find("Available Commands:\n  disable               Turn the periodic SNMP "
                            "test trap off\n  get "),
              std::string::npos)
        << trap.out;
    const RunResult set = esxcli(root, {"zul", "trap", "set", "--help"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out,
              "Usage: esxcli zul trap set [cmd options]\n\nDescription:\n"
              "  set                   Enable the periodic SNMP test trap with an interval from "
              "30 seconds to 7 days\n\nCmd options:\n"
              "  -i|--interval=<str>   Interval between two test traps, a whole number counted "
              "in the unit given (required)\n"
              "  -u|--unit=<str>       Unit of the interval: S (seconds), M (minutes), H "
              "(hours) or D (days) (required)\n");
    const RunResult bad = esxcli(root, {"--formatter=table", "zul", "trap", "get"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Invalid formatter table"), std::string::npos);
}

// ---- the stand-in's checks of the extension file and of the answers ---------------

TEST(EsxcliExtensionForm, FilesOutsideTheHostsFormAreRefusedNamingTheElement) {
    // Apart from the old file, each case is the package's file with a single edit, so the refusal
    // can be traced to that edit. Neither host nor simulator is set up: the file must be refused
    // before anything is run.
    const std::string good = package_extension();
    // Local to this test and unrelated to the table's Case above, which it hides in this scope.
    struct Case {
        const char *what;
        std::string file;
        std::vector<std::string> want; // parts of the message
    };
    // The opening tag exactly as the package's file writes it. Two cases replace it, and both fail
    // in replaced() if an attribute is added or reordered there.
    const std::string interval = "<parameter name=\"interval\" type=\"string\" required=\"true\" "
                                 "shortname=\"i\">";
    // Some edits depend on their extent. The vim2 case leaves out the closing quote so that it
    // stays in the file. The missing output-spec case runs on to the <execute> line because its
    // block alone does not say which command it belongs to. The undeclared namespace case renames
    // the declaration alone, leaving the commands under zul.trap without a parent.
    const std::vector<Case> cases = {
        {"the old file",
         read_file(zul::testing::source_dir() + "/tests/data/esxcli/old-form.xml"),
         {"element <plugin>", "namespace 'vim2'"}},
        {"namespace vim2",
         replaced(good, std::string("xmlns=\"") + kNamespace, "xmlns=\"vim2"),
         {"element <plugin>", "namespace 'vim2'"}},
        {"no namespace",
         replaced(good, std::string(" xmlns=\"") + kNamespace + "\"", ""),
         {"element <plugin>", "namespace ''"}},
        {"help attribute",
         replaced(good, interval,
                  "<parameter name=\"interval\" type=\"string\" required=\"true\" "
                  "shortname=\"i\" help=\"Interval\">"),
         {"element <parameter name=\"interval\">", "attribute help= is not allowed",
          "<description> child"}},
        {"type long",
         replaced(good, interval,
                  "<parameter name=\"interval\" type=\"long\" required=\"true\" shortname=\"i\">"),
         {"element <parameter name=\"interval\">", "type 'long'"}},
        {"constraints",
         replaced(good, "<description>Unit of the interval",
                  "<constraints><constraint>S</constraint></constraints><description>Unit of the "
                  "interval"),
         {"element <constraints>", "<parameter name=\"unit\">"}},
        {"parameter without description",
         replaced(good,
                  "<description>Interval between two test traps, a whole number counted in the "
                  "unit given</description>",
                  ""),
         {"element <parameter name=\"interval\">", "<description> child"}},
        {"unknown element",
         replaced(good, "<execute>", "<timeout>5</timeout><execute>"),
         {"element <timeout>", "not allowed in <command>"}},
        {"unknown value kind",
         replaced(good, "<int/>", "<long/>"),
         {"element <long>", "value kind"}},
        {"no output-spec",
         replaced(good,
                  "<output-spec>\n        <string/>\n      </output-spec>\n      "
                  "<format-parameters>\n        <formatter>simple</formatter>\n      "
                  "</format-parameters>\n      <execute>/opt/zuld/bin/zul_esxcli_answer "
                  "trap-disable",
                  "<execute>/opt/zuld/bin/zul_esxcli_answer trap-disable"),
         {"element <command path=\"zul.trap.disable\">", "<output-spec>"}},
        {"undeclared namespace",
         replaced(good, "<namespace path=\"zul.trap\">", "<namespace path=\"zul.traps\">"),
         {"command zul.trap.get", "namespace 'zul.trap' is not declared"}},
        {"not well-formed", replaced(good, "</plugin>", "</plug>"), {"not well-formed XML"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new root per case, so that the edited file is the one extension file in the folder.
        TempRoot root;
        root.write(kExtension, c.file);
        const RunResult r = esxcli(root, {"zul", "trap", "get"});
        // The command asked for is a valid one, also in cases where the edit concerns a different
        // command: one bad element refuses the whole file.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The path follows directly after the words "extension file", so the message gives it as
        // the host sees it, without the temporary directory.
        EXPECT_NE(r.err.find("extension file /usr/lib/vmware/esxcli/ext/esxcli-zul.xml"),
                  std::string::npos)
            << r.err;
        // Each part must be present; their order in the message is left open.
        for (const auto &w : c.want)
            EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
    }
}

// Three degrees of absence with their own messages: no folder, a folder without an extension file,
// and no root at all.
TEST(EsxcliExtensionForm, NoRootOrNoExtensionFileIsSaid) {
    TempRoot root;
    const RunResult none = esxcli(root, {"zul", "trap", "get"});
    EXPECT_EQ(none.status, 1);
    // Here the message carries the real path with the temporary directory in front, so one can see
    // which root was searched.
    EXPECT_NE(none.err.find("no extension files: " + root.path() + "/usr/lib/vmware/esxcli/ext"),
              std::string::npos)
        << none.err;
    // Creates the folder with a file in it that is no extension: it must be passed over and not
    // parsed, and the message changes from a missing folder to a folder without extension files.
    root.write("/usr/lib/vmware/esxcli/ext/README", "not an extension file");
    const RunResult empty = esxcli(root, {"zul", "trap", "get"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no extension file in"), std::string::npos) << empty.err;
    // Calls the harness directly, since the esxcli helper puts the sim environment for a root in
    // front. The nullopt is what leaves ZUL_SIM_ROOT without a value.
    const RunResult unset =
        zul::testing::run(zul::testing::build_dir() + "/esxcli_sim", {"zul", "trap", "get"},
                          {{"ZUL_SIM_ROOT", std::nullopt}});
    // Status 2 sets a wrong setup apart from a refused command or file, which gives 1.
    EXPECT_EQ(unset.status, 2);
    EXPECT_NE(unset.err.find("ZUL_SIM_ROOT"), std::string::npos);
}

// Where the root keeps what hostd read at its start (.esxcli-hostd/ext),
// esxcli knows the namespaces of those copies, not of the extension files
// as they are: one installed since is unknown, one removed since is known.
TEST(EsxcliHostd, TheNamespacesAreThoseHostdReadAtItsStart) {
    TempRoot root;
    root.write(kExtension, package_extension());
    root.mkdirs("/.esxcli-hostd");
    for (const char *view : {"without its folder of copies", "with an empty one"}) {
        SCOPED_TRACE(view);
        const RunResult unknown = esxcli(root, {"zul", "trap", "get"});
        EXPECT_EQ(unknown.status, 1);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err, "Error: Unknown command or namespace zul\n");
        root.mkdirs("/.esxcli-hostd/ext");
    }
    root.write("/.esxcli-hostd/ext/esxcli-zul.xml", package_extension());
    fs::remove(root.at(kExtension));
    const RunResult known = esxcli(root, {"zul", "--help"});
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_NE(known.out.find("trap"), std::string::npos) << known.out;
}

// The counterpart of the test above: most of these files are in the host's form, and the fault
// shows when the answer is compared with the declared output. That needs a real answer, hence the
// host, the NVRAM and the simulator in each case.
TEST(EsxcliExtensionForm, AnAnswerThatDoesNotMatchTheOutputSpecIsAnErrorNamingTheDifference) {
    const std::string good = package_extension();
    struct Case {
        const char *what;
        std::string file;
        const char *want;
    };
    // The answer stays what the renderer gives, and the declaration is moved away from it, or the
    // <execute> line is. Edits that hit the first match rely on trap get being the first command
    // with such text, because trap get is what runs. The case that drops Output goes on to the
    // trap-get line to be sure of its place. With trap-got it is the renderer that refuses, and
    // its usage text becomes the error message.
    const std::vector<Case> cases = {
        {"type name", replaced(good, "typeName=\"TrapInterval\"", "typeName=\"Trap\""),
         "structure typeName 'TrapInterval', <output-spec> declares 'Trap'"},
        {"field kind",
         replaced(good, "<field name=\"IntervalSeconds\"><int/>",
                  "<field name=\"IntervalSeconds\"><bool/>"),
         "field 'IntervalSeconds': <int> where <output-spec> declares <bool>"},
        {"unknown field",
         replaced(good,
                  "<field name=\"Enabled\"><bool/></field>\n          <field name=\"Status\">"
                  "<string/></field>\n          <field name=\"Output\"><list type=\"string\"/>"
                  "</field>\n        </structure>\n      </output-spec>\n      "
                  "<format-parameters>\n        <formatter>simple</formatter>\n      "
                  "</format-parameters>\n      <execute>/opt/zuld/bin/zul_esxcli_answer "
                  "trap-get",
                  "<field name=\"Enabled\"><bool/></field>\n          <field name=\"Status\">"
                  "<string/></field>\n        </structure>\n      </output-spec>\n      "
                  "<execute>/opt/zuld/bin/zul_esxcli_answer trap-get"),
         "field 'Output' is not in the output-spec of TrapInterval"},
        {"a declared field the answer lacks",
         replaced(good, "<field name=\"Status\"><string/></field>",
                  "<field name=\"Status\"><string/></field><field "
                  "name=\"Since\"><string/></field>"),
         "field 'Since' of TrapInterval is missing"},
        {"string for a structure",
         replaced(good, "<execute>/opt/zuld/bin/zul_esxcli_answer trap-get",
                  "<execute>/opt/zuld/bin/zul_esxcli_answer trap-disable"),
         "<string> where <output-spec> declares <structure>"},
        {"a program outside the package",
         replaced(good, "/opt/zuld/bin/zul_esxcli_answer trap-get", "/bin/sh -c id"),
         "<execute> runs /bin/sh, which is not a program of the package"},
        {"the renderer refusing its arguments",
         replaced(good, "zul_esxcli_answer trap-get", "zul_esxcli_answer trap-got"),
         "Error: usage: zul_esxcli_answer COMMAND [VALUE...]\ncommands: trap-get"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        zul::testing::lay_out_host(root);
        // An interval of 300 seconds, so that the read succeeds and the differences come from the
        // edited file.
        zul::testing::write_nvram(root, {"VQHVM8=2c010000"});
        root.write(kExtension, c.file);
        zul::testing::SimProcess sim(root);
        ASSERT_TRUE(sim.started()) << sim.stderr_text();
        const RunResult r = esxcli(root, {"zul", "trap", "get"});
        EXPECT_EQ(r.status, 1);
        // Nothing of a mismatched answer is printed, not even the fields that did match.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    }
}

// ---- the renderer beside a fake tool ------------------------------------------------

// A folder with a copy of the sim renderer and a shell script in place of
// a tool: it records its arguments, prints the bytes of out.bin and ends
// as the script's last line says.
class FakeTool : public zul::testing::RendererCopy {
  protected:
    // Writes the fake tool and its output into the renderer's folder. The bytes go through out.bin
    // and cat because text placed in the script would need shell quoting and could not hold a NUL.
    // The ending is the last shell line, such as "exit 255" or "kill -9 $$", where the shell kills
    // itself. A second call replaces both files, but an args file from an earlier run stays.
    void tool(const std::string &name, const std::string &bytes, const std::string &ending) {
        const fs::path d = dir.path();
        {
            // Binary mode keeps the bytes as given, and the inner scope closes the file before a
            // script could read it.
            std::ofstream f(d / "out.bin", std::ios::binary);
            f << bytes;
        }
        std::ofstream s(d / name);
        // The quoted "$@" writes one line per argument, so an argument with a space stays on one
        // line and a split one would show as two. The redirection empties the file first: it holds
        // the last run and no earlier ones.
        s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"" << (d / "args").string() << "\"\ncat \""
          << (d / "out.bin").string() << "\"\n"
          << ending << "\n";
        // Closed by hand so that the whole script is written out before it is made executable and
        // run.
        s.close();
        fs::permissions(d / name, fs::perms(0755));
    }

    // Runs the fixture's copy, not the program in the build folder, because the renderer looks for
    // its tools beside itself.
    RunResult render(const std::vector<std::string> &args) {
        return zul::testing::run(renderer.string(), args);
    }

    // Fails to tell an argument with a line break from two arguments, so the tests using it pass
    // plain values.
    std::string args_seen() { return read_file(fs::path(dir.path()) / "args"); }
};

using zul::testing::answer;

// The length is given because the literal holds a NUL, at which a plain conversion would stop; 38
// counts 30 bytes up to the double quote, 4 controls and "[31m", and must follow any change of the
// text. The second part adds valid two- and three-byte characters, which have to survive, and
// ill-formed bytes, which do not. Seven replacements follow the euro sign: six for the single bad
// bytes and one for U+FFFE.
const std::string kHostile = std::string("<b>&amp;</string>]]><![CDATA[\"\x01\x02\0\x1b[31m", 38) +
                             "\r\n\xC3\xA9\xE2\x82\xAC\xFF\xC0\xAF\xED\xA0\x80\xEF\xBF\xBE end";
// Controls and the ill-formed sequences (0xFF, 0xC0, 0xAF, the three bytes
// of a surrogate) become U+FFFD each, and so does U+FFFE.
const std::string kHostileText =
    std::string("<b>&amp;</string>]]><![CDATA[\"") + kReplacement + kReplacement + kReplacement +
    kReplacement + "[31m\r\n\xC3\xA9\xE2\x82\xAC" + kReplacement + kReplacement + kReplacement +
    kReplacement + kReplacement + kReplacement + kReplacement + " end";

// The comparison is made on the parsed text, so it covers escaping and reading back together. The
// carriage return in front of the line feed is part of it: an XML parser folds a literal CR LF
// into LF, so it must have been written as a character reference to arrive.
TEST_F(FakeTool, HostileTextAnswersAreEscapedAndMadeValid) {
    tool("zul_esxcli", kHostile, "exit 0");
    const auto v = answer(render({"trap-set", "5", "m"}));
    EXPECT_EQ(v.name, "string");
    EXPECT_EQ(v.text, kHostileText);
    EXPECT_EQ(args_seen(), "-e\n5\nM\n") << "one argument each, the unit in upper case";
}

// The hostile text has a line break of its own, so the tool prints three lines: the part up to the
// carriage return, the rest up to "end", and "</list>". The final line feed adds no empty fourth
// one.
TEST_F(FakeTool, HostileLinesOfAGetAreAListOfValidStrings) {
    tool("zul_esxcli", kHostile + "\n</list>\n", "exit 0");
    const auto s = answer(render({"trap-get"}));
    EXPECT_EQ(s.name, "structure");
    ASSERT_EQ(s.children.size(), 4u) << "every field, the state ones 0 and false";
    // The tool exited with 0 but printed no line that a get can be read from, so the values stay
    // at their defaults and Status says why, naming the call and its exit status.
    EXPECT_EQ(s.children[0].children.at(0).text, "0");
    EXPECT_EQ(s.children[1].children.at(0).text, "false");
    EXPECT_EQ(s.children[2].children.at(0).text,
              "Unexpected answer from zul_esxcli -s (exit status 0).");
    const auto &list = s.children[3].children.at(0);
    ASSERT_EQ(list.children.size(), 3u);
    // Cut before the line feed, so the expected first line still ends in its carriage return.
    EXPECT_EQ(list.children[0].text, kHostileText.substr(0, kHostileText.find('\n')));
    EXPECT_EQ(list.children[2].text, "</list>");
    EXPECT_EQ(args_seen(), "-s\n");
}

// Each way a tool can end, seen from the document. No status is checked here directly; the texts
// must name the tool's option and its exit status or signal.
TEST_F(FakeTool, HowTheToolEndedIsInTheDocumentAndTheRendererExitsZero) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string out;
        std::string ending;
        std::string text; // the string, or the Status of a structure
    };
    // The refused unit must stay first: all cases share the fixture's folder and nothing deletes
    // the args file, so its absence can be checked only before a tool has run. Output followed by
    // a signal is kept, with the failure on a line of its own: "partial", then the sentence. A
    // normal exit with status 1 adds no sentence if there was text, and the final line feed is
    // dropped.
    const std::vector<Case> cases = {
        {"a refused unit: the tool never runs",
         {"trap-set", "5", "X"},
         "",
         "exit 9",
         "Invalid unit 'X': the unit is one of S (seconds), M (minutes), H (hours) or D (days)."},
        {"nothing and status 255",
         {"trap-disable"},
         "",
         "exit 255",
         "Turning the periodic test trap off failed: zul_esxcli -d printed nothing and exited "
         "with status 255."},
        {"killed",
         {"usagelog-disable"},
         "partial",
         "kill -9 $$",
         "partial\nTurning the usage logging off failed: zul_esxcli -x ended by signal 9."},
        {"killed get",
         {"usagelog-get"},
         "",
         "kill -15 $$",
         "Reading the usage logging interval failed: zul_esxcli -z ended by signal 15."},
        {"text kept with status 1",
         {"usagelog-set", "2"},
         "Disable nothing\n",
         "exit 1",
         "Disable nothing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tool("zul_esxcli", c.out, c.ending);
        const auto v = answer(render(c.args));
        // The args file is the proof that the script ran. Of the commands here, trap-set is the
        // one whose value is refused beforehand.
        EXPECT_EQ(fs::exists(fs::path(dir.path()) / "args"), c.args[0] != "trap-set");
        if (v.name == "string") {
            EXPECT_EQ(v.text, c.text);
        } else {
            // A structure keeps its four fields even when the tool was killed before printing
            // anything, so readers of the answer can rely on index 2 being Status.
            ASSERT_EQ(v.children.size(), 4u);
            EXPECT_EQ(v.children[2].attribute("name"), "Status");
            EXPECT_EQ(v.children[2].children.at(0).text, c.text);
        }
    }
}

// The stand-in itself beside the fake tools: a copy of esxcli_sim whose
// sim/ folder is this one, and a host root holding the package's extension.
TEST_F(FakeTool, NoAnswerLinesGiveWholeAnswersWhoseStatusNamesTheFailure) {
    const fs::path d = dir.path();
    fs::copy_file(zul::testing::build_dir() + "/esxcli_sim", d / "esxcli_sim");
    fs::permissions(d / "esxcli_sim", fs::perms(0755));
    // The link points to its own folder, so sim/zul_esxcli leads to the fake tool in d, and
    // sim/zul_esxcli_answer to the fixture's renderer.
    fs::create_directory_symlink(".", d / "sim");
    // Holds the extension file and nothing else: no simulator and no NVRAM are needed, as the fake
    // tools supply the output.
    TempRoot host;
    host.write(kExtension, package_extension());
    // Begins with a space so that it can be joined to the name of what failed, as in " Get Usage
    // Log Interval" + no_answer.
    const std::string no_answer = " Failed! no answer from the management processor";
    struct Case {
        std::vector<std::string> args;
        const char *tool;
        std::string out;
        std::string ending;
        std::string answer;
    };
    // A failed get keeps the tool's line with its leading space in Output, while Status has it
    // without. The state fields stay 0 and false once a failure line is found: reversemode get
    // answers ProxyServiceRunning false although the last line says the service is running. In
    // JSON a string answer is one quoted string with \n between its lines, and the tools' exit
    // status 1 does not reach the caller.
    const std::vector<Case> cases = {
        {{"trap", "get"},
         "zul_esxcli",
         " Get Periodic Trap Interval" + no_answer +
             "\nCurrent Periodic Test Trap Interval is [0] seconds.\nPeriodic Test Trap is "
             "Disabled.\n",
         "exit 0",
         "{\"IntervalSeconds\": 0, \"Enabled\": false, \"Status\": \"Get Periodic Trap Interval" +
             no_answer + "\", \"Output\": [\" Get Periodic Trap Interval" + no_answer +
             "\", \"Current Periodic Test Trap Interval is [0] seconds.\", \"Periodic Test Trap "
             "is Disabled.\"]}\n"},
        {{"usagelog", "get"},
         "zul_esxcli",
         " Get Usage Log Interval" + no_answer +
             "\nCurrent CPU and Memory Usage periodic logging interval to YRN is [0] minute(s)."
             "\nCPU and Memory Usage periodic logging to YRN is Disabled.\n",
         "exit 0",
         "{\"IntervalMinutes\": 0, \"Enabled\": false, \"Status\": \"Get Usage Log Interval" +
             no_answer + "\", \"Output\": [\" Get Usage Log Interval" + no_answer +
             "\", \"Current CPU and Memory Usage periodic logging interval to YRN is [0] "
             "minute(s).\", \"CPU and Memory Usage periodic logging to YRN is Disabled.\"]}\n"},
        {{"reversemode", "get"},
         "pqtd_rev_esxcli",
         " Get PQT Reverse Mode" + no_answer +
             "\nPQT Reverse Mode is Disabled.\nPQT Reverse Proxy Service is running.\n",
         "exit 0",
         "{\"Enabled\": false, \"ProxyServiceRunning\": false, \"Status\": \"Get PQT Reverse "
         "Mode" +
             no_answer + "\", \"Output\": [\" Get PQT Reverse Mode" + no_answer +
             "\", \"PQT Reverse Mode is Disabled.\", \"PQT Reverse Proxy Service is "
             "running.\"]}\n"},
        {{"trap", "set", "-i", "5", "-u", "M"},
         "zul_esxcli",
         " Get Periodic Trap Interval" + no_answer + "\nSet Periodic Trap Interval" + no_answer +
             "\n",
         "exit 1",
         "\" Get Periodic Trap Interval" + no_answer + "\\nSet Periodic Trap Interval" + no_answer +
             "\"\n"},
        {{"reversemode", "disable"},
         "pqtd_rev_esxcli",
         " Get PQT Reverse Mode" + no_answer + "\nSet PQT Reverse Mode" + no_answer + "\n",
         "exit 1",
         "\" Get PQT Reverse Mode" + no_answer + "\\nSet PQT Reverse Mode" + no_answer + "\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        tool(c.tool, c.out, c.ending);
        std::vector<std::string> args = {"--formatter=json", "zul"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The copy in d is run, not the one in the build folder, and it gets its root through the
        // environment.
        const RunResult r =
            zul::testing::run((d / "esxcli_sim").string(), args, {{"ZUL_SIM_ROOT", host.path()}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.answer);
    }
}

// Two failures with different outcomes: a tool that cannot be started still gives a document,
// while a command name the renderer does not know gives a usage message and none.
TEST_F(FakeTool, AMissingToolAndABadCommandName) {
    // No pqtd_rev_esxcli beside the renderer.
    const auto v = answer(render({"reversemode-enable"}));
    EXPECT_EQ(v.name, "string");
    // Ends in the system's text for the failed start and names the full path, which shows that the
    // tool was looked for in the renderer's own folder.
    EXPECT_EQ(v.text, "Enabling the PQT reverse mode failed: pqtd_rev_esxcli could not be started "
                      "(" +
                          (fs::path(dir.path()) / "pqtd_rev_esxcli").string() +
                          ": No such file or directory).");
    // No command at all, the first half of a command name, and an option that belongs to the tool.
    // Status 2 with nothing on standard output lets the caller tell these from an answer.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"trap"}, {"-s"}}) {
        const RunResult r = render(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: zul_esxcli_answer COMMAND"), std::string::npos);
    }
}

} // namespace

// ---- ./simhost esxcli ---------------------------------------------------------------

// The script on a host of its own (--state), with this build's programs.
TEST(SimhostEsxcli, SetThenGetThroughTheScript) {
    TempRoot state;
    const std::string script = zul::testing::source_dir() + "/simhost";
    // Puts the script's own options in front of the command, where the script expects them. With
    // --state the host lives in this test's folder, and --build with --no-build makes it use the
    // programs under test without building them again. It holds state by reference and so must not
    // outlive it.
    const auto on = [&state](std::vector<std::string> args) {
        std::vector<std::string> out = {"--state", state.path(), "--build",
                                        zul::testing::build_dir(), "--no-build"};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    };
    const RunResult set =
        zul::testing::run(script, on({"esxcli", "zul", "trap", "set", "--interval=5", "--unit=M"}));
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Periodic Test Trap has been Enabled with interval of [5 minute(s)] or "
                       "[300 second(s)]\nZUL will be restarted within 2 minutes.\n");
    // A second run of the script: it reads 300 seconds because the first one left its NVRAM in the
    // state folder.
    const RunResult get =
        zul::testing::run(script, on({"esxcli", "--formatter=json", "zul", "trap", "get"}));
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "{\"IntervalSeconds\": 300, \"Enabled\": true, \"Status\": \"OK\", "
                       "\"Output\": " +
                           kTrap300Lines + "}\n");
    // The script puts the host's root in a folder named root below the state folder, and installs
    // the extension file there by itself; this test did not write it.
    EXPECT_TRUE(state.exists("/root/usr/lib/vmware/esxcli/ext/esxcli-zul.xml"));
    // The tool's own exit status 1 for an enabled reverse mode is an answer.
    ASSERT_EQ(zul::testing::run(script, on({"pqtd_rev_esxcli", "-E"})).status, 0);
    const RunResult rev = zul::testing::run(script, on({"esxcli", "zul", "reversemode", "get"}));
    EXPECT_EQ(rev.status, 0) << rev.err;
    // No formatter is given, so the answer comes in the simple form with its indented "name:
    // value" lines.
    EXPECT_NE(rev.out.find("   Enabled: true\n"), std::string::npos) << rev.out;
    // The esxcli command goes with the sim build alone; asking for the shipped programs must be
    // refused with a reason, not quietly run something else.
    const RunResult shipped = zul::testing::run(script, on({"--shipped", "esxcli", "zul"}));
    EXPECT_EQ(shipped.status, 2);
    EXPECT_NE(shipped.err.find("esxcli runs the sim build's programs"), std::string::npos);
}

// ESXCLI_SIM_EXECUTE reaches esxcli_sim through the script: the value with
// a single quote runs its command under the shell reading alone.
TEST(SimhostEsxcli, TheShellReadingIsChosenThroughTheEnvironment) {
    TempRoot state;
    const std::string script = zul::testing::source_dir() + "/simhost";
    // Lies beside the host's root folder and not in it, so the script's own files cannot be
    // mistaken for it.
    const std::string canary = state.path() + "/canary";
    // The quote in the value closes the one on the <execute> line, and " #" hides what follows
    // from a shell, as in the test on esxcli_sim itself. Here the value has to pass through the
    // script unchanged as well.
    const std::vector<std::string> args = {"--state",    state.path(),
                                           "--build",    zul::testing::build_dir(),
                                           "--no-build", "esxcli",
                                           "zul",        "trap",
                                           "set",        "--interval=5'; touch " + canary + " #",
                                           "--unit=M"};
    // Runs before the shell reading, whose canary would stay in the folder and spoil the check for
    // its absence.
    const RunResult split = zul::testing::run(script, args, {{"ESXCLI_SIM_EXECUTE", "argv"}});
    EXPECT_EQ(split.status, 1);
    EXPECT_NE(split.err.find("unterminated single quote"), std::string::npos) << split.err;
    EXPECT_FALSE(fs::exists(canary));
    const RunResult shell = zul::testing::run(script, args, {{"ESXCLI_SIM_EXECUTE", "shell"}});
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(shell.out, "trap-set takes 2 value(s), not 1.\n");
    EXPECT_TRUE(fs::exists(canary));
    // This host is new and no interval was ever set on it, so the check is for the variable's name
    // and not for an old value.
    const std::string nvram = read_file(state.path() + "/root/qexo/nvram");
    EXPECT_EQ(nvram.find("VQHVM8"), std::string::npos) << "nothing stored:\n" << nvram;
}

// The esxi build of the renderer, as packaged, answers as the sim one does.
TEST_F(FakeTool, TheEsxiRendererGivesTheSameDocuments) {
    const std::string esxi = zul::testing::esxi_program("zul_esxcli_answer");
    if (!fs::exists(esxi)) GTEST_SKIP() << "no " << esxi << " in this build";
    const fs::path shipped = fs::path(dir.path()) / "shipped/zul_esxcli_answer";
    fs::create_directories(shipped.parent_path());
    fs::copy_file(esxi, shipped);
    fs::permissions(shipped, fs::perms(0755));
    fs::copy_file(zul::testing::esxi_program("zul_spawn_guard"),
                  shipped.parent_path() / "zul_spawn_guard");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"trap-get"}, {"trap-set", "30", "s"}, {"usagelog-set", "9"}}) {
        SCOPED_TRACE(args[0]);
        tool("zul_esxcli", kHostile, "exit 3");
        fs::copy_file(fs::path(dir.path()) / "zul_esxcli", shipped.parent_path() / "zul_esxcli",
                      fs::copy_options::overwrite_existing);
        const RunResult sim = render(args);
        const RunResult esxi_run = zul::testing::run(shipped.string(), args);
        EXPECT_EQ(esxi_run.status, 0) << esxi_run.err;
        EXPECT_EQ(esxi_run.out, sim.out);
        EXPECT_FALSE(sim.out.empty());
    }
}
