// The README's govc scripts, taken out of README.md itself and run against
// the fake govc (and ssh) of tests/support/fake-govc over three simulated
// hosts: one that answers, one whose esxcli calls fail (no extension file:
// govc exits non-zero), one whose management processor does not answer (no
// qexo_sim). Every script runs with the keys of a govc before 0.32 and with
// those of a later one, and must write the same report.
//
// A script is tested when its fenced block in README.md follows a line
//     <!-- tested: govc-report NAME -->
// and kReports below has a row for NAME (the file it writes and its bytes).
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/smbios_image.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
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

// Three hosts of simhost's layout and the fake govc's hosts file; the first
// served by a qexo_sim that knows an IPv4 and an IPv6 address.
class Fleet {
  public:
    Fleet() {
        zul::testing::lay_out_host(answers_);
        install_extension(answers_);
        zul::testing::lay_out_host(fails_);
        zul::testing::lay_out_host(silent_);
        install_extension(silent_);
        files_.write("/hosts", std::string(kAnswers) + "\t" + answers_.path() + "\n" + kFails +
                                   "\t" + fails_.path() + "\n" + kSilent + "\t" + silent_.path() +
                                   "\n");
        sim_.emplace(answers_, std::vector<std::string>{"--ipv4=10.1.2.3",
                                                        "--ipv6=fe80::211:22ff:fe33:4455"});
    }
    bool started() const { return sim_->started(); }
    std::string sim_err() const { return sim_->stderr_text(); }
    const TempRoot &files() const { return files_; }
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

    Fleet fleet;
    ASSERT_TRUE(fleet.started()) << fleet.sim_err();
    TempRoot work;
    work.write("/report.sh", script->second);
    const RunResult r = fleet.run(work.path(), {"/bin/bash", "report.sh"}, version);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(work.read(std::string("/") + report.file).value_or("(no file)"), report.bytes);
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
        Shape{"find_unknown_folder",
              {"find", "/DC/host/XY", "-type", "h"},
              "0.32.0",
              "",
              1,
              "govc: folder '/DC/host/XY' not found"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
