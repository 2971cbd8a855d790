// The README's govc scripts, taken out of README.md itself and run against
// the fake govc (and ssh, scp) of tests/support/fake-govc over three
// simulated hosts: one that answers, one whose esxcli calls fail (govc
// exits non-zero), one whose management processor does not answer (no
// qexo_sim). Every script runs with the keys of a govc before 0.32 and with
// those of a later one, and must write the same report. The reports run on
// hosts with the extension file laid out (the second has none); the install
// loop on fresh hosts where the second has a newer zul-tools, which refuses
// the install.
//
// A script is tested when its fenced block in README.md follows a line
//     <!-- tested: govc-report NAME -->
// and kReports below has a row for NAME (the file it writes and its bytes).
#include "support/bundle_crafter.h"
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/smbios_image.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using zul::testing::RunResult;
using zul::testing::TempRoot;
namespace smb = zul::testing::smbios;

constexpr const char *kExtension = "/usr/lib/vmware/esxcli/ext/esxcli-zul.xml";
constexpr std::string_view kMarker = "<!-- tested: govc-report ";

// ---- the README's marked blocks --------------------------------------------

struct Block {
    std::string name;
    std::string script;
};

// Every fenced block that follows a marker line (blank lines between them
// allowed); a marker without a block is a block with an empty script.
std::vector<Block> marked_blocks(const std::string &text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string line;
    std::optional<std::string> pending;
    bool inside = false;
    std::string script;
    while (std::getline(in, line)) {
        if (inside) {
            if (line.starts_with("```")) {
                blocks.push_back({*pending, script});
                pending.reset();
                inside = false;
            } else {
                script += line + "\n";
            }
            continue;
        }
        if (line.starts_with(kMarker)) {
            if (pending) blocks.push_back({*pending, ""});
            std::string rest = line.substr(kMarker.size());
            const auto end = rest.find(" -->");
            pending = end == std::string::npos ? rest : rest.substr(0, end);
            continue;
        }
        if (pending && line.starts_with("```")) {
            inside = true;
            script.clear();
            continue;
        }
        if (pending && !line.empty()) {
            blocks.push_back({*pending, ""});
            pending.reset();
        }
    }
    if (pending) blocks.push_back({*pending, ""});
    return blocks;
}

std::map<std::string, std::string> readme_scripts() {
    std::map<std::string, std::string> scripts;
    for (const Block &b :
         marked_blocks(zul::testing::read_file(zul::testing::source_dir() + "/README.md"))) {
        EXPECT_FALSE(b.script.empty()) << "README marker " << b.name << " has no fenced block";
        EXPECT_TRUE(scripts.emplace(b.name, b.script).second)
            << "README marker " << b.name << " is given twice";
    }
    return scripts;
}

TEST(ReadmeBlocks, MarkersAndBlocksAreFound) {
    const std::string text = "x\n<!-- tested: govc-report a -->\n\n```bash\necho 1\necho 2\n```\n"
                             "<!-- tested: govc-report b -->\ntext, no block\n"
                             "```sh\nnot marked\n```\n<!-- tested: govc-report c -->\n";
    const std::vector<Block> blocks = marked_blocks(text);
    ASSERT_EQ(blocks.size(), 3U);
    EXPECT_EQ(blocks[0].name, "a");
    EXPECT_EQ(blocks[0].script, "echo 1\necho 2\n");
    EXPECT_EQ(blocks[1].name, "b");
    EXPECT_EQ(blocks[1].script, "");
    EXPECT_EQ(blocks[2].name, "c");
    EXPECT_EQ(blocks[2].script, "");
}

// ---- the simulated hosts ---------------------------------------------------

constexpr const char *kAnswers = "/DC/host/CL/esx1.example.com";
constexpr const char *kFails = "/DC/host/CL/esx2.example.com";
constexpr const char *kSilent = "/DC/host/CL/esx3.example.com";

void install_extension(const TempRoot &root) {
    root.write(kExtension,
               zul::testing::read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml"));
}

RunResult esxcli_on(const TempRoot &root, const std::vector<std::string> &args) {
    return zul::testing::run(zul::testing::build_dir() + "/esxcli_sim", args,
                             zul::testing::sim_env(root));
}

// A zul-tools release above ours on root, so that applying ours is refused
// as a downgrade; without the extension file.
void install_newer_release(const TempRoot &root, const TempRoot &files) {
    zul::testing::CraftedVib vib;
    vib.name = "zul-tools";
    vib.version = "1.0.0-2";
    vib.files = {{"opt/zuld/share/release.txt", "1.0.0-2\n"}};
    zul::testing::CraftedComponent component;
    component.name = "zul-tools";
    component.vibs = {vib};
    zul::testing::CraftedBundle bundle;
    bundle.components = {component};
    const std::string file = files.path() + "/newer-offline-bundle.zip";
    ASSERT_EQ(zul::testing::craft_bundle_file(bundle, file), "");
    RunResult r = esxcli_on(root, {"software", "acceptance", "set", "--level=CommunitySupported"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = esxcli_on(root, {"software", "component", "apply", "-d", file});
    ASSERT_EQ(r.status, 0) << r.err;
}

// What the hosts hold before a script runs.
enum class Hosts {
    laid_out, // the extension file on the first and the third host
    fresh,    // no extension file; a newer zul-tools on the second host
};

// Three hosts of simhost's layout and the fake govc's hosts file; the first
// served by a qexo_sim that knows an IPv4 and an IPv6 address.
class Fleet {
  public:
    explicit Fleet(Hosts hosts = Hosts::laid_out) {
        zul::testing::lay_out_host(answers_);
        zul::testing::lay_out_host(fails_);
        zul::testing::lay_out_host(silent_);
        if (hosts == Hosts::laid_out) {
            install_extension(answers_);
            install_extension(silent_);
        } else {
            install_newer_release(fails_, files_);
        }
        files_.write("/hosts", std::string(kAnswers) + "\t" + answers_.path() + "\n" + kFails +
                                   "\t" + fails_.path() + "\n" + kSilent + "\t" + silent_.path() +
                                   "\n");
        sim_.emplace(answers_, std::vector<std::string>{"--ipv4=10.1.2.3",
                                                        "--ipv6=fe80::211:22ff:fe33:4455"});
    }
    bool started() const { return sim_->started(); }
    std::string sim_err() const { return sim_->stderr_text(); }
    const TempRoot &files() const { return files_; }
    const TempRoot &answering_host() const { return answers_; }
    // A fourth host, for the shapes of the fake itself.
    void add(const std::string &path, const TempRoot &root) const {
        files_.write("/hosts", *files_.read("/hosts") + path + "\t" + root.path() + "\n");
    }

    // Runs command (argv) in dir with the fake govc first on PATH, playing
    // govc version.
    RunResult run(const std::string &dir, const std::vector<std::string> &command,
                  const std::string &version) const {
        const char *path = std::getenv("PATH");
        std::vector<std::string> args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "run", dir};
        args.insert(args.end(), command.begin(), command.end());
        return zul::testing::run(
            "/bin/bash", args,
            {{"PATH", zul::testing::source_dir() +
                          "/tests/support/fake-govc:" + (path != nullptr ? path : "/usr/bin:/bin")},
             {"FAKE_GOVC_HOSTS", files_.at("/hosts")},
             {"FAKE_GOVC_ESXCLI", zul::testing::build_dir() + "/esxcli_sim"},
             {"FAKE_GOVC_VERSION", version},
             {"GOVC_HOST", std::nullopt},
             {"ZUL_SIM_CLOCK", "fake"}});
    }

  private:
    TempRoot answers_, fails_, silent_, files_;
    std::optional<zul::testing::SimProcess> sim_;
};

// govc before 0.32 (keys Values, String, Info) and since (values, string, info).
const std::vector<std::string> kVersions = {"0.31.0", "0.32.0"};

// ---- the reports -----------------------------------------------------------

struct Report {
    const char *name; // the README marker's NAME
    const char *file; // what the script writes (ssh.log: the calls of the fake ssh)
    std::string bytes;
    bool asks_esxcli = true; // calls govc host.esxcli, so the failing host says why
    Hosts hosts = Hosts::laid_out;
};

void PrintTo(const Report &r, std::ostream *os) { *os << r.name; }

const std::vector<Report> kReports = {
    {"firmware", "firmware.csv",
     "host,bus,device,function,name,version,status\n"
     "\"/DC/host/CL/esx1.example.com\",18,0,0,\"NIC in Slot 1\",\"2.3.1\",\"OK\"\n"
     "\"/DC/host/CL/esx1.example.com\",2,0,0,\"Onboard NIC 01\",\"1.0.16 LOM\",\"OK\"\n"
     "\"/DC/host/CL/esx2.example.com\",,,,,,\"not read: govc host.esxcli failed\"\n"
     // The firmware table comes from the SMBIOS table, not the processor.
     "\"/DC/host/CL/esx3.example.com\",18,0,0,\"NIC in Slot 1\",\"2.3.1\",\"OK\"\n"
     "\"/DC/host/CL/esx3.example.com\",2,0,0,\"Onboard NIC 01\",\"1.0.16 LOM\",\"OK\"\n"},
    {"where", "where.csv",
     "host,rack,enclosure,bay,ipv4,ipv6,status\n"
     "\"/DC/host/CL/esx1.example.com\",\"Rack A7\",\"Enclosure 3\",\"12\",\"10.1.2.3\","
     "\"fe80::0211:22ff:fe33:4455\",\"OK\"\n"
     "\"/DC/host/CL/esx2.example.com\",,,,,,\"address not read; location not read\"\n"
     "\"/DC/host/CL/esx3.example.com\",\"Rack A7\",\"Enclosure 3\",\"12\",,,\"address: IPv4 "
     "and IPv6 address queries failed: the channel to the management processor could not be "
     "opened.\"\n"},
    // The drives come from the SMBIOS table, not the processor.
    {"drives", "drives.csv",
     "host,serial,model,firmware,location,status\n"
     "\"/DC/host/CL/esx1.example.com\",\"S3EVNX0K123456\",\"QZ-SSD-960\",\"HPD4\","
     "\"Port=1I:Box=1:Bay=1\",\"OK\"\n"
     "\"/DC/host/CL/esx1.example.com\",\"S3EVNX0K654321\",\"QZ-SSD-960\",\"HPD4\","
     "\"Port=1I:Box=1:Bay=2\",\"OK\"\n"
     "\"/DC/host/CL/esx1.example.com\",\"QZN1920A00117\",\"QZ-NVMe-1920\",\"N2.1.0\","
     "\"NVMe Box=3:Bay=1\",\"OK\"\n"
     "\"/DC/host/CL/esx1.example.com\",\"QZN1920A00342\",\"QZ-NVMe-1920\",\"N2.0.4\","
     "\"NVMe Box=3:Bay=2\",\"OK\"\n"
     "\"/DC/host/CL/esx2.example.com\",,,,,\"not read: govc host.esxcli failed\"\n"
     "\"/DC/host/CL/esx3.example.com\",\"S3EVNX0K123456\",\"QZ-SSD-960\",\"HPD4\","
     "\"Port=1I:Box=1:Bay=1\",\"OK\"\n"
     "\"/DC/host/CL/esx3.example.com\",\"S3EVNX0K654321\",\"QZ-SSD-960\",\"HPD4\","
     "\"Port=1I:Box=1:Bay=2\",\"OK\"\n"
     "\"/DC/host/CL/esx3.example.com\",\"QZN1920A00117\",\"QZ-NVMe-1920\",\"N2.1.0\","
     "\"NVMe Box=3:Bay=1\",\"OK\"\n"
     "\"/DC/host/CL/esx3.example.com\",\"QZN1920A00342\",\"QZ-NVMe-1920\",\"N2.0.4\","
     "\"NVMe Box=3:Bay=2\",\"OK\"\n"},
    {"trap", "trap.csv",
     "host,set,interval_seconds,enabled,status\n"
     "\"/DC/host/CL/esx1.example.com\",\"Periodic Test Trap has been Enabled with interval of "
     "[5 minute(s)] or [300 second(s)] ZUL will be restarted within 2 minutes.\",300,\"true\","
     "\"OK\"\n"
     "\"/DC/host/CL/esx2.example.com\",\"not read\",,,\"not read\"\n"
     "\"/DC/host/CL/esx3.example.com\",\" Get Periodic Trap Interval Failed! no answer from the "
     "management processor Set Periodic Trap Interval Failed! no answer from the management "
     "processor\",,,\"Get Periodic Trap Interval Failed! no answer from the management "
     "processor\"\n"},
    {"hostd-restart", "ssh.log",
     "root@esx1.example.com /etc/init.d/hostd restart\n"
     "root@esx2.example.com /etc/init.d/hostd restart\n"
     "root@esx3.example.com /etc/init.d/hostd restart\n",
     false},
    {"install", "install.csv",
     "host,interval_seconds,status\n"
     "\"/DC/host/CL/esx1.example.com\",300,\"OK\"\n"
     "\"/DC/host/CL/esx2.example.com\",,\"not installed\"\n"
     "\"/DC/host/CL/esx3.example.com\",,\"installed; trap: Get Periodic Trap Interval Failed! "
     "no answer from the management processor\"\n",
     true, Hosts::fresh},
};

TEST(ReadmeGovcReports, EveryMarkedBlockHasARowAndEveryRowABlock) {
    const auto scripts = readme_scripts();
    for (const auto &[name, script] : scripts) {
        bool listed = false;
        for (const Report &r : kReports)
            listed = listed || name == r.name;
        EXPECT_TRUE(listed) << "README block " << name << " has no row in kReports";
    }
    for (const Report &r : kReports)
        EXPECT_TRUE(scripts.contains(r.name)) << "no README block is marked " << r.name;
}

class ReadmeGovcReport : public ::testing::TestWithParam<std::tuple<Report, std::string>> {};

TEST_P(ReadmeGovcReport, WritesTheAnsweringHostAndNamesTheOthers) {
    const auto &[report, version] = GetParam();
    const auto scripts = readme_scripts();
    const auto script = scripts.find(report.name);
    ASSERT_NE(script, scripts.end()) << "no README block is marked " << report.name;

    if (report.hosts == Hosts::fresh && !ZUL_BUNDLE_BUILT)
        GTEST_SKIP() << "this build makes no offline bundle to install";
    Fleet fleet(report.hosts);
    ASSERT_TRUE(fleet.started()) << fleet.sim_err();
    TempRoot work;
    work.write("/report.sh", script->second);
    // The install loop copies the bundle from the build tree of a checkout.
    if (report.hosts == Hosts::fresh) {
        work.mkdirs("/build");
        std::filesystem::copy_file(ZUL_BUNDLE_FILE,
                                   work.at("/build/zul-tools-1.0.0-1-offline-bundle.zip"));
    }
    const RunResult r = fleet.run(work.path(), {"/bin/bash", "report.sh"}, version);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(work.read(std::string("/") + report.file).value_or("(no file)"), report.bytes);
    // Nothing the fakes do not play (they say "fake govc: ..." and exit 70).
    EXPECT_EQ(r.err.find("fake "), std::string::npos) << r.err;
    // The failing host's calls say why on standard error, as govc does.
    if (report.asks_esxcli)
        EXPECT_NE(r.err.find("govc: "), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeGovcReport,
                         ::testing::Combine(::testing::ValuesIn(kReports),
                                            ::testing::ValuesIn(kVersions)),
                         [](const auto &info) {
                             // Test names take letters, digits and '_' only.
                             std::string name = std::string(std::get<0>(info.param).name) +
                                                "_govc_" + std::get<1>(info.param);
                             for (char &c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             return name;
                         });

// ---- the fake's own shape --------------------------------------------------

struct Shape {
    const char *name;
    std::vector<std::string> govc; // the words after "govc"
    const char *version;
    std::string out;
    int status = 0;
    const char *err = "";
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

class FakeGovc : public ::testing::TestWithParam<Shape> {};

constexpr const char *kNoFirmware = "/DC/host/Lab/esx4.example.com";

TEST_P(FakeGovc, AnswersInGovcShape) {
    const Shape &s = GetParam();
    Fleet fleet;
    ASSERT_TRUE(fleet.started()) << fleet.sim_err();
    // A host whose SMBIOS table has no firmware entries, and a rack record
    // whose name holds markup.
    TempRoot bare;
    zul::testing::HostLayout layout;
    smb::Image image;
    image.add(smb::Structure(204, 0xCC00)
                  .str("Rack <A&B>")
                  .str("Enclosure 1")
                  .str("Model 2")
                  .str("7")
                  .u8(8)
                  .u8(3)
                  .str("SER1"));
    image.add(smb::end_of_table());
    layout.smbios_image = smb::as_string(image.bytes());
    zul::testing::lay_out_host(bare, layout);
    install_extension(bare);
    fleet.add(kNoFirmware, bare);

    std::vector<std::string> command = {"govc"};
    command.insert(command.end(), s.govc.begin(), s.govc.end());
    const RunResult r = fleet.run(fleet.files().path(), command, s.version);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.status, s.status);
    if (*s.err == '\0')
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
}

const std::string kLocationValues =
    "[{\"Bay\":[\"12\"],\"EnclosureModel\":[\"QZ Enclosure Model 6\"],\"EnclosureName\":["
    "\"Enclosure 3\"],\"EnclosureSerialNumber\":[\"ENC0012345\"],\"RackName\":[\"Rack A7\"],"
    "\"Status\":[\"OK\"],\"TotalBays\":[\"16\"],\"UsedBays\":[\"9\"]}]";
const std::string kFirmwareValues =
    "[{\"Bus\":[\"18\"],\"Device\":[\"0\"],\"Function\":[\"0\"],\"Location\":[\"PCI-E Slot "
    "1\"],\"Name\":[\"NIC in Slot 1\"],\"Version\":[\"2.3.1\"]},{\"Bus\":[\"2\"],\"Device\":["
    "\"0\"],\"Function\":[\"0\"],\"Location\":[\"Onboard NIC 01\"],\"Name\":[\"Onboard NIC "
    "01\"],\"Version\":[\"1.0.16 LOM\"]}]";

INSTANTIATE_TEST_SUITE_P(
    Table, FakeGovc,
    ::testing::Values(
        Shape{"structure_camel_case",
              {"host.esxcli", "-host", kAnswers, "-json", "zul", "location", "get"},
              "0.32.0",
              "{\"info\":{\"name\":\"get\",\"displayName\":\"get\",\"help\":\"\",\"param\":null,"
              "\"hints\":null},\"values\":" +
                  kLocationValues + ",\"string\":\"\"}\n"},
        Shape{"structure_before_0_32",
              {"host.esxcli", "-json", "-host=esx1.example.com", "zul", "location", "get"},
              "0.31.0",
              "{\"Info\":{\"Name\":\"get\",\"DisplayName\":\"get\",\"Help\":\"\",\"Param\":null,"
              "\"Hints\":null},\"Values\":" +
                  kLocationValues + ",\"String\":\"\"}\n"},
        // An empty list field is absent; booleans and numbers are texts.
        Shape{"empty_list_field_absent",
              {"host.esxcli", "-host", kSilent, "-json", "zul", "address", "get"},
              "0.43.0",
              "{\"info\":{\"name\":\"get\",\"displayName\":\"get\",\"help\":\"\",\"param\":null,"
              "\"hints\":null},\"values\":[{\"IPv4\":[\"\"],\"IPv4Enabled\":[\"false\"],"
              "\"IPv6Enabled\":[\"false\"],\"Status\":[\"IPv4 and IPv6 address queries failed: "
              "the channel to the management processor could not be opened.\"]}],\"string\":"
              "\"\"}\n"},
        Shape{"list_of_structures",
              {"host.esxcli", "-host", kAnswers, "-json", "zul", "firmware", "list"},
              "0.32.0",
              "{\"info\":{\"name\":\"list\",\"displayName\":\"list\",\"help\":\"\",\"param\":"
              "null,\"hints\":null},\"values\":" +
                  kFirmwareValues + ",\"string\":\"\"}\n"},
        Shape{"empty_list_is_null",
              {"host.esxcli", "-host", kNoFirmware, "-json", "zul", "firmware", "list"},
              "0.31.0",
              "{\"Info\":{\"Name\":\"list\",\"DisplayName\":\"list\",\"Help\":\"\",\"Param\":"
              "null,\"Hints\":null},\"Values\":null,\"String\":\"\"}\n"},
        // Go's encoder writes <, > and & as \u escapes.
        Shape{"markup_escaped_as_go_writes_it",
              {"host.esxcli", "-host", kNoFirmware, "-json", "zul", "location", "get"},
              "0.32.0",
              "{\"info\":{\"name\":\"get\",\"displayName\":\"get\",\"help\":\"\",\"param\":null,"
              "\"hints\":null},\"values\":[{\"Bay\":[\"7\"],\"EnclosureModel\":[\"Model 2\"],"
              "\"EnclosureName\":[\"Enclosure 1\"],\"EnclosureSerialNumber\":[\"SER1\"],"
              "\"RackName\":[\"Rack \\u003cA\\u0026B\\u003e\"],\"Status\":[\"OK\"],"
              "\"TotalBays\":[\"8\"],\"UsedBays\":[\"3\"]}],\"string\":\"\"}\n"},
        Shape{
            "string_answer",
            {"host.esxcli", "-host", kAnswers, "-json", "zul", "usagelog", "set", "--choice", "2"},
            "0.32.0",
            "{\"info\":{\"name\":\"set\",\"displayName\":\"set\",\"help\":\"\",\"param\":null,"
            "\"hints\":null},\"values\":null,\"string\":\"CPU and Memory Usage periodic logging "
            "to YRN has been Enabled with interval of [600 ] seconds.\\nZUL will be restarted "
            "within 2 minutes.\"}\n"},
        // Without -json govc prints a table of its own, which the fake does
        // not play.
        Shape{"table_form_not_played",
              {"host.esxcli", "-host", kAnswers, "zul", "trap", "get"},
              "0.32.0",
              "",
              70,
              "fake govc: host.esxcli without -json prints govc's own table, which is not played"},
        Shape{"failing_command_exits_non_zero",
              {"host.esxcli", "-host", kFails, "-json", "zul", "trap", "get"},
              "0.32.0",
              "",
              1,
              "govc: no extension files"},
        Shape{"unknown_flag_refused",
              {"host.esxcli", "-jsn", "-host", kAnswers, "zul", "trap", "get"},
              "0.32.0",
              "",
              1,
              "govc: flag provided but not defined: -jsn"},
        Shape{"unknown_host_refused",
              {"host.esxcli", "-host", "esx9", "-json", "zul", "trap", "get"},
              "0.32.0",
              "",
              1,
              "govc: host 'esx9' not found"},
        Shape{"no_host_of_many_refused",
              {"host.esxcli", "-json", "zul", "trap", "get"},
              "0.32.0",
              "",
              1,
              "govc: default host resolves to multiple instances, please specify"},
        Shape{"find_hosts_of_a_cluster",
              {"find", "/DC/host/CL", "-type", "h"},
              "0.32.0",
              "/DC/host/CL/esx1.example.com\n/DC/host/CL/esx2.example.com\n"
              "/DC/host/CL/esx3.example.com\n"},
        Shape{"find_every_host",
              {"find", "/", "-type", "h"},
              "0.32.0",
              "/DC/host/CL/esx1.example.com\n/DC/host/CL/esx2.example.com\n"
              "/DC/host/CL/esx3.example.com\n/DC/host/Lab/esx4.example.com\n"},
        // govc lists every kind of object without -type: not a host list.
        Shape{"find_without_type_not_played",
              {"find", "/DC/host/CL"},
              "0.32.0",
              "",
              70,
              "fake govc: find without -type"},
        Shape{"find_unknown_folder",
              {"find", "/DC/host/XY", "-type", "h"},
              "0.32.0",
              "",
              1,
              "govc: folder '/DC/host/XY' not found"}),
    [](const auto &info) { return std::string(info.param.name); });

// An answer of the stand-in that is no structure, list or string has no
// govc shape: the fake says so and never prints an empty answer as one.
TEST(FakeGovcShape, AnAnswerItCannotShapeIsNotPlayed) {
    TempRoot host;
    zul::testing::lay_out_host(host);
    TempRoot files;
    files.write("/hosts", std::string(kAnswers) + "\t" + host.path() + "\n");
    files.write("/esxcli", "#!/bin/sh\necho 42\n", 0755);
    const char *path = std::getenv("PATH");
    const RunResult r =
        zul::testing::run("/bin/bash",
                          {zul::testing::source_dir() + "/tests/support/fake-govc/govc",
                           "host.esxcli", "-json", "zul", "trap", "get"},
                          {{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                           {"FAKE_GOVC_HOSTS", files.at("/hosts")},
                           {"FAKE_GOVC_ESXCLI", files.at("/esxcli")},
                           {"FAKE_GOVC_VERSION", "0.32.0"},
                           {"GOVC_HOST", std::nullopt}});
    EXPECT_EQ(r.status, 70) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("fake govc: the stand-in's answer to zul trap get could not be put into "
                         "govc's shape"),
              std::string::npos)
        << r.err;
}

// ---- ssh and scp ------------------------------------------------------------

struct Remote {
    const char *name;
    std::vector<std::string> command;
    int status;
    const char *err;    // a part of standard error ("": nothing on it)
    const char *copied; // the file of the first host that then holds local.txt
};

void PrintTo(const Remote &r, std::ostream *os) { *os << r.name; }

class FakeRemote : public ::testing::TestWithParam<Remote> {};

TEST_P(FakeRemote, ReachesTheHostsAsSshAndScpDo) {
    const Remote &c = GetParam();
    Fleet fleet;
    ASSERT_TRUE(fleet.started()) << fleet.sim_err();
    fleet.files().write("/local.txt", "bundle bytes\n");
    const RunResult r = fleet.run(fleet.files().path(), c.command, "0.32.0");
    EXPECT_EQ(r.status, c.status);
    if (*c.err == '\0')
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (*c.copied != '\0') {
        EXPECT_EQ(fleet.answering_host().read(c.copied).value_or("(no file)"), "bundle bytes\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakeRemote,
    ::testing::Values(
        Remote{"scp_into_a_folder",
               {"scp", "local.txt", "root@esx1.example.com:/tmp/"},
               0,
               "",
               "/tmp/local.txt"},
        Remote{"scp_to_a_folder_named_without_slash",
               {"scp", "-q", "local.txt", "root@esx1.example.com:/tmp"},
               0,
               "",
               "/tmp/local.txt"},
        Remote{"scp_to_a_file",
               {"scp", "-P", "22", "local.txt", "esx1.example.com:/tmp/zul.zip"},
               0,
               "",
               "/tmp/zul.zip"},
        Remote{"scp_of_a_missing_file",
               {"scp", "missing.txt", "root@esx1.example.com:/tmp/"},
               1,
               "scp: missing.txt: No such file or directory",
               ""},
        Remote{"scp_into_a_missing_folder",
               {"scp", "local.txt", "root@esx1.example.com:/vmfs/volumes/datastore9/"},
               1,
               "scp: dest open \"/vmfs/volumes/datastore9/local.txt\": No such file or directory",
               ""},
        Remote{"scp_to_an_unknown_host",
               {"scp", "local.txt", "root@esx9.example.com:/tmp/"},
               255,
               "ssh: Could not resolve hostname esx9.example.com",
               ""},
        Remote{"ssh_to_an_unknown_host",
               {"ssh", "-n", "root@esx9.example.com", "/etc/init.d/hostd", "restart"},
               255,
               "ssh: Could not resolve hostname esx9.example.com",
               ""},
        // A remote command the fake does not run must never look done.
        Remote{"ssh_command_not_played",
               {"ssh", "-n", "root@esx1.example.com", "esxcli", "zul", "trap", "get"},
               70,
               "fake ssh: the remote command 'esxcli zul trap get' is not played",
               ""},
        // An option without its value is refused, as the clients refuse it.
        Remote{"ssh_option_without_its_value",
               {"ssh", "-n", "-o"},
               255,
               "option requires an argument -- o",
               ""},
        Remote{"scp_option_without_its_value",
               {"scp", "-P"},
               1,
               "scp: option requires an argument -- P",
               ""},
        // ssh's -B takes the interface as its value.
        Remote{"ssh_with_a_bound_interface",
               {"ssh", "-n", "-B", "eth0", "root@esx1.example.com", "/etc/init.d/hostd", "restart"},
               0,
               "",
               ""},
        Remote{"ssh_hostd_restart",
               {"ssh", "-n", "-o", "BatchMode=yes", "root@esx1.example.com",
                "/etc/init.d/hostd restart"},
               0,
               "",
               ""}),
    [](const auto &info) { return std::string(info.param.name); });

// hostd reads the extension files when it starts: after an install through
// govc, the host's new namespace is unknown until hostd restarts.
TEST(FakeHostd, KnowsAnInstalledNamespaceOnlyAfterARestart) {
    Fleet fleet(Hosts::fresh);
    ASSERT_TRUE(fleet.started()) << fleet.sim_err();
    zul::testing::CraftedVib vib;
    vib.files = {
        {"usr/lib/vmware/esxcli/ext/esxcli-zul.xml",
         zul::testing::read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml")}};
    zul::testing::CraftedComponent component;
    component.vibs = {vib};
    zul::testing::CraftedBundle bundle;
    bundle.components = {component};
    ASSERT_EQ(zul::testing::craft_bundle_file(
                  bundle, fleet.answering_host().at("/tmp/crafted-offline-bundle.zip")),
              "");
    const auto govc = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"govc", "host.esxcli", "-host", kAnswers});
        return fleet.run(fleet.files().path(), words, "0.32.0");
    };
    const std::string trap_get =
        "{\"info\":{\"name\":\"get\",\"displayName\":\"get\",\"help\":\"\",\"param\":null,"
        "\"hints\":null},\"values\":[{\"Enabled\":[\"false\"],\"IntervalSeconds\":[\"0\"],"
        "\"Output\":[\"Current Periodic Test Trap Interval is [0] seconds.\",\"Periodic Test Trap "
        "is Disabled.\"],\"Status\":[\"OK\"]}],\"string\":\"\"}\n";

    RunResult r = govc({"-json", "software", "acceptance", "set", "--level=CommunitySupported"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The bundle's path is the host's: it lies in the host root.
    r = govc({"-json", "software", "component", "apply", "-d", "/tmp/crafted-offline-bundle.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fleet.answering_host().exists("/usr/lib/vmware/esxcli/ext/esxcli-zul.xml"));

    r = govc({"-json", "zul", "trap", "get"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("govc: esxcli namespace 'zul' is not known to hostd on esx1.example.com"),
              std::string::npos)
        << r.err;
    // The host's own namespace is hostd's and needs no restart.
    EXPECT_EQ(govc({"-json", "software", "acceptance", "get"}).status, 0);

    r = fleet.run(fleet.files().path(),
                  {"ssh", "-n", "root@esx1.example.com", "/etc/init.d/hostd", "restart"}, "0.32.0");
    ASSERT_EQ(r.status, 0) << r.err;
    r = govc({"-json", "zul", "trap", "get"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, trap_get);
}

} // namespace
