// The fault matrix: both tools and zul_diag of the sim build run on a laid
// out host under one fault at a time (of the simulator, the channel, the
// management processor's answers, or the host's files). Each run must end
// normally with the output and status the tools give for that fault, within
// the retries they make: the number of requests each run sends and the
// one-second waits it makes (on the sim seam's fake clock) are checked, so
// an extra retry or a missing wait fails the case.
#include "host/host_sim.h"
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/tool_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zul::testing::HostLayout;
using zul::testing::RunResult;
using zul::testing::SimProcess;
using zul::testing::TempRoot;

constexpr const char *kEsxcli = "zul_esxcli";
constexpr const char *kRev = "pqtd_rev_esxcli";
constexpr const char *kDiag = "zul_diag";

using namespace zul::testing::texts;

const std::string kTrapDisabled = "Periodic Test Trap has been Disabled.\n" + kTrapRestart;
const std::string kIpv4 = "10.1.2.3\n";
const std::string kNoTable = "zul_diag: cannot load the SMBIOS table\n";
const std::string kIpv4Refused = "zul_diag: IPv4 query failed (1)\n";
const std::string kIpv4NoAnswer = "zul_diag: IPv4 query failed (-1)\n";
const std::string kIpv6NoAnswer = "zul_diag: IPv6 query failed (-1)\n";
const std::string kTrapEnabled =
    "Periodic Test Trap has been Enabled with interval of [5 minute(s)] or [300 second(s)]\n" +
    kTrapRestart;
const std::string kListingFailed = "system_is_supported(): Error popen";

// The NVRAM every case starts from, unless it names its own.
const std::vector<std::string> kNvram = {"VQHVM8=2c010000", "VQHVM9=3c000000", "VQHVM6=01"};
const std::vector<std::string> kNvramRevOff = {"VQHVM8=2c010000", "VQHVM9=3c000000", "VQHVM6=00"};

enum class Text { exact, contains };

struct Step {
    const char *program;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string err = "";         // standard error: empty, or a text it contains
    int requests = -1;            // requests sent to qexo_sim by this run; -1: not checked
    int sleeps = 0;               // one-second waits of this run
    std::string log = "";         // a message the run must write to the system log
    Text out_match = Text::exact; // contains: out is a part of the output
    bool kill_in_sleep = false;   // kill qexo_sim in this run's first one-second wait
    bool kill_before = false;     // kill qexo_sim before this run
    std::string log_after = "";   // a second message the run must log after log
};

struct Fault {
    const char *name;
    std::vector<Step> runs;
    // qexo_sim's options; no simulator at all when with_sim is false.
    std::vector<std::string> sim_args = {};
    bool with_sim = true;
    std::vector<std::string> nvram = kNvram;
    std::vector<std::string> nvram_after = {}; // empty: as before
    // Changes to the host after it is laid out.
    std::function<void(const TempRoot &)> host = nullptr;
    // Environment of the runs beyond the harness's.
    std::vector<std::pair<std::string, std::string>> env = {};
    // Host paths that must (true) or must not (false) exist after the runs.
    std::vector<std::pair<std::string, bool>> files_after = {};
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

int requests_in(const std::vector<std::string> &log) {
    int n = 0;
    for (const auto &line : log)
        n += !line.empty() && line[0] == '>' ? 1 : 0;
    return n;
}

// --- host faults ------------------------------------------------------------

std::string supported_listing() { return zul::testing::simhost_file("pci/supported.txt"); }

// The listing cut right after the channel function's SubVendor ID line.
std::string cut_listing() {
    std::string listing = supported_listing();
    const auto device = listing.find("   Device ID: 0x4a21\n");
    const auto end = listing.find('\n', listing.find('\n', device) + 1);
    return listing.substr(0, end + 1);
}

// Every "Device Name" line, the channel function's included, over 5,000
// characters long.
std::string long_line_listing() {
    std::string listing = supported_listing();
    std::string out;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        if (line.find("Device Name:") != std::string::npos) line += std::string(5000, 'x');
        out += line + "\n";
        pos = end + 1;
    }
    return out;
}

std::string simhost_image() { return zul::testing::simhost_file("smbios.bin"); }

// The image cut inside the formatted area of its System Information
// structure.
std::string image_cut_in_system_information() {
    const std::string image = simhost_image();
    const std::size_t at = image.find(std::string("\x01\x1b", 2), 0x1F);
    return image.substr(0, at + 10);
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(20240601u);
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += static_cast<char>(gen() & 0xFF);
    return out;
}

void replace_with_link(const TempRoot &root, const char *host_path, const std::string &target) {
    root.remove(host_path);
    ASSERT_EQ(::symlink(target.c_str(), root.at(host_path).c_str()), 0);
}

const char *kBulletins = "/var/db/esximg/bulletins/";

std::string bulletin_fixture() {
    std::ifstream f(zul::testing::source_dir() +
                        "/tests/data/bulletins/itiligent_esxi8_VMware-Re-Driver.bulletin.xml",
                    std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string software_record(const std::string &name, const std::string &version,
                            const std::string &releasedate, const std::string &vendor,
                            const std::string &summary, const std::string &description) {
    return "name=" + name + "\nversion=" + version + "\ninstalldate=\nreleasedate=" + releasedate +
           "\nvendor=" + vendor + "\nacceptancelevel=\nsummary=" + summary +
           "\ndescription=" + description + "\nswtag=\n\n";
}

const std::string kReDriver = software_record(
    "VMware-Re-Driver", "1.101.01-5vmw.800.1.0.20613240", "2025-11-21T02:22:28+00:00", "VMware",
    "if_re: VMware Realtek Network Driver for ESXi", "VMware Realtek Network Driver for ESXi");
const std::string kEmptyRecord = software_record("", "", "", "", "", "");

void make_fifo(const TempRoot &root, const std::string &host_path) {
    root.remove(host_path);
    ASSERT_EQ(::mkfifo(root.at(host_path).c_str(), 0644), 0);
}

// Sets a host file's modification time this many seconds back.
void age(const TempRoot &root, const std::string &host_path, std::time_t seconds) {
    const std::time_t then = std::time(nullptr) - seconds;
    const struct timespec when[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.at(host_path).c_str(), when, 0), 0);
}

// The listing command hangs before it prints anything.
void hanging_listing(const TempRoot &root) {
    root.write("/sbin/localcli", "#!/bin/sh\nexec sleep 1000\n", 0755);
}

const char *kEntMibDir = "/etc/config/ent_mib";
const char *kEntMibFile = "/etc/config/ent_mib/zul.xml";
const char *kEntMibStale = "/etc/config/ent_mib/zul.xml.Ab12Cd";
// The listing deadline, shortened for the matrix (120 s on a host).
const std::pair<std::string, std::string> kShortDeadline = {"ZUL_SIM_COMMAND_DEADLINE_MS", "300"};

// --- the matrix -------------------------------------------------------------

const Fault kFaults[] = {
    {"NoFault",
     {{kEsxcli, {"-s"}, trap_report(300), 0, "", 1},
      {kRev, {"-C"}, kRevOn, 1, "", 1},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}}},

    // The simulator and the channel.
    {"NoSimulator",
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0},
      {kEsxcli, {"-e", "5", "M"}, kGetTrapNoAnswer + kSetTrapNoAnswer, 1},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4Refused}},
     {},
     false},
    {"SimulatorKilledDuringReadRetries",
     // Killed in the sleep after the first unanswered read: the open
     // handle's peer is gone, the retries fail at once, -z finds no device.
     {{kEsxcli,
       {"-s", "-z"},
       kGetTrapNoAnswer + trap_report(0) + kGetUsageNoAnswer + usage_report(0),
       0,
       "",
       2,
       3,
       "",
       Text::exact,
       true},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4Refused}},
     {"--no-reply=ipmi"}},
    {"SimulatorKilledAfterStore",
     // Killed in the sleep between the stored flag and its read-back.
     {{kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1},
      // The first read-back is cut off; the later attempts find no device.
      {kRev,
       {"-E"},
       kGetRevNoAnswer + kSetRevNoAnswer + kGetRevNoAnswer + kSetRevNoAnswer + kGetRevNoAnswer +
           kRevEnableFailed,
       0,
       "",
       2,
       3,
       "",
       Text::exact,
       true},
      {kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4Refused}},
     {},
     true,
     kNvramRevOff,
     kNvram},
    {"SimulatorKilledBetweenRuns",
     {{kEsxcli, {"-s"}, trap_report(300), 0, "", 1},
      {kEsxcli,
       {"-s"},
       kGetTrapNoAnswer + trap_report(0),
       0,
       "",
       -1,
       0,
       "",
       Text::exact,
       false,
       true},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0}}},
    {"NoReply",
     // Each read: three attempts of two exchanges, one second after each.
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 6, 3},
      {kEsxcli, {"-e", "5", "M"}, kGetTrapNoAnswer + kSetTrapNoAnswer, 1, "", 8, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 6, 3},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4NoAnswer, 1}},
     {"--no-reply"}},
    {"MismatchedSequenceNumber",
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}},
     {"--mismatch", "seq"}},
    {"MismatchedNetworkFunction",
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}},
     {"--mismatch", "netfn"}},
    {"MismatchedCommand",
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}},
     {"--mismatch", "cmd"}},
    {"MismatchedService",
     // An IPMI answer on another service is another conversation's.
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}},
     {"--mismatch", "svc"}},
    {"MismatchedCommandNumber",
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}},
     {"--mismatch", "cmdno"}},
    {"StoredValuesLongerThanTheRoom",
     // Five bytes for an interval, two for the flag: no read gives a value,
     // so -d and -D turn the settings off as asked.
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kEsxcli, {"-d"}, kGetTrapNoAnswer + kTrapDisabled, 0, "", 4, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kRev,
       {"-D"},
       kGetRevNoAnswer +
           "PQT Reverse Proxy Service is Not Running.\nDisabling PQT Reverse Mode...\n",
       0,
       "",
       5,
       4,
       "esxcli: Disable and stop PQT Reverse Proxy Service."}},
     {},
     true,
     {"VQHVM8=2c01000000", "VQHVM9=3c000000", "VQHVM6=0101"},
     {"VQHVM8=00000000", "VQHVM9=3c000000", "VQHVM6=00"}},
    {"CompletionCodeC1",
     // Reads are retried; a store is tried once.
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kEsxcli, {"-e", "5", "M"}, kGetTrapNoAnswer + kSetTrapNoAnswer, 1, "", 4, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, kIpv4, 0, "", 1}},
     {"--completion-code", "C1"}},
    {"CompletionCodeFF",
     {{kEsxcli, {"-z"}, kGetUsageNoAnswer + usage_report(0), 0, "", 3, 3},
      {kEsxcli, {"-n", "1"}, kGetUsageNoAnswer + kSetUsageNoAnswer, 1, "", 4, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3}},
     {"--completion-code", "FF"}},
    {"Status88VariablesMissing",
     // Each read finds no variable and stores the default 0.
     {{kEsxcli, {"-s"}, trap_report(0), 0, "", 2},
      {kEsxcli, {"-z"}, usage_report(0), 0, "", 2},
      {kRev, {"-C"}, kRevOff, 0, "", 2}},
     {"--read-status", "VQHVM8=88", "--read-status", "VQHVM9=88", "--read-status", "VQHVM6=88"},
     true,
     kNvram,
     {"VQHVM8=00000000", "VQHVM9=00000000", "VQHVM6=00"}},
    {"Status88OnReadAndWrite",
     // The default cannot be stored either: only the interval says so.
     {{kEsxcli,
       {"-s"},
       "Set Periodic Trap Interval Failed with error [0x88]!\n" + trap_report(0),
       0,
       "",
       2},
      {kRev, {"-C"}, kRevOff, 0, "", 2}},
     {"--read-status", "VQHVM8=88", "--write-status", "VQHVM8=88", "--read-status", "VQHVM6=88",
      "--write-status", "VQHVM6=88"}},
    {"Status05",
     {{kEsxcli,
       {"-s"},
       " Get Periodic Trap Interval Failed! return status [0x5]\n" + trap_report(0),
       0,
       "",
       1},
      {kEsxcli,
       {"-e", "5", "M"},
       " Get Periodic Trap Interval Failed! return status [0x5]\n"
       "Set Periodic Trap Interval Failed with error [0x5]!\n",
       1,
       "",
       2},
      {kRev, {"-C"}, get_rev_status("5") + kRevOff, 0, "", 1},
      // The reads give no value: no "already disabled", and the read-backs
      // after the stores are not yet disabled.
      {kRev,
       {"-D"},
       get_rev_status("5") +
           "PQT Reverse Proxy Service is Not Running.\nDisabling PQT Reverse Mode...\n" +
           get_rev_status("5") + get_rev_status("5") + get_rev_status("5") +
           "Failed to disable PQT Reverse Mode.  Please try again later.\n",
       0,
       "",
       7,
       3,
       "esxcli: Disable and stop PQT Reverse Proxy Service."}},
     {"--read-status", "VQHVM8=05", "--write-status", "VQHVM8=05", "--read-status", "VQHVM6=05"},
     true,
     kNvram,
     {"VQHVM8=2c010000", "VQHVM9=3c000000", "VQHVM6=00"}},
    {"StatusFF",
     {{kEsxcli,
       {"-z"},
       " Get Periodic Trap Interval Failed! return status [0xff]\n" + usage_report(0),
       0,
       "",
       1},
      // The read gives no value: logging is turned off as asked.
      {kEsxcli,
       {"-x"},
       " Get Periodic Trap Interval Failed! return status [0xff]\n"
       "CPU and Memory Usage periodic logging to YRN has been Disabled.\n" +
           kTrapRestart,
       0,
       "",
       2},
      {kRev,
       {"-E"},
       get_rev_status("ff") + get_rev_status("ff") + get_rev_status("ff") + get_rev_status("ff") +
           kRevEnableFailed,
       0,
       "",
       7,
       3}},
     {"--read-status", "VQHVM9=ff", "--read-status", "VQHVM6=ff"},
     true,
     kNvramRevOff,
     // the flag was stored, only its read-back failed
     {"VQHVM8=2c010000", "VQHVM9=00000000", "VQHVM6=01"}},
    {"AllInstancesHeld",
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 0},
      {kEsxcli, {"-e", "5", "M"}, kGetTrapNoAnswer + kSetTrapNoAnswer, 1, "", 0},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 0},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4Refused, 0}},
     {"--hold", "0-15"}},

    {"ElevenByteReplies",
     // Header and completion code, no NVRAM record: nothing is confirmed.
     // Reads are retried as for no reply; a store is tried once and fails.
     {{kEsxcli, {"-e", "5", "M"}, kGetTrapNoAnswer + kSetTrapNoAnswer, 1, "", 4, 3},
      {kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4NoAnswer, 1}},
     {"--reply-length", "11"}},
    {"ReadReplyShorterThanItsAnnouncedSize",
     // 15 bytes: a read record announcing 4 value bytes that carries none.
     // The read fails; the store's reply is whole, so the store succeeds.
     // -d and -D find no value: they store 0, which -D cannot read back.
     {{kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3},
      {kEsxcli, {"-e", "5", "M"}, kGetTrapNoAnswer + kTrapEnabled, 0, "", 4, 3},
      {kRev, {"-C"}, kGetRevNoAnswer + kRevOff, 0, "", 3, 3},
      {kDiag, {"mp-ipv4"}, "", 1, kIpv4NoAnswer, 1},
      {kEsxcli, {"-d"}, kGetTrapNoAnswer + kTrapDisabled, 0, "", 4, 3},
      {kRev,
       {"-D"},
       kGetRevNoAnswer +
           "PQT Reverse Proxy Service is Not Running.\nDisabling PQT Reverse Mode...\n" +
           kGetRevNoAnswer + kGetRevNoAnswer + kGetRevNoAnswer +
           "Failed to disable PQT Reverse Mode.  Please try again later.\n",
       0,
       "",
       15,
       15,
       "esxcli: Disable and stop PQT Reverse Proxy Service."}},
     {"--reply-length", "15"},
     true,
     kNvram,
     {"VQHVM8=00000000", "VQHVM9=3c000000", "VQHVM6=00"}},
    {"AddressReplyOfThreeBytes",
     {{kDiag, {"mp-ipv4"}, "", 1, kIpv4NoAnswer, 1},
      {kDiag, {"mp-ipv6"}, "", 1, kIpv6NoAnswer, 1},
      {kDiag, {"ent-mib"}, "1 refresh, 1 failed\n", 1, "", 2},
      {kEsxcli, {"-s"}, kGetTrapNoAnswer + trap_report(0), 0, "", 3, 3}},
     {"--reply-length", "3"},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { root.mkdirs(kEntMibDir); },
     {},
     {{kEntMibFile, false}}},
    {"AddressReplyWithForeignSequenceNumber",
     {{kDiag, {"mp-ipv4"}, "", 1, kIpv4NoAnswer, 1},
      {kDiag, {"mp-ipv6"}, "", 1, kIpv6NoAnswer, 1},
      {kDiag, {"ent-mib"}, "1 refresh, 1 failed\n", 1, "", 2},
      {kEsxcli, {"-s"}, trap_report(300), 0, "", 1}},
     {"--foreign-seqno"},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { root.mkdirs(kEntMibDir); },
     {},
     {{kEntMibFile, false}}},

    // The host's files.
    {"MarkerDirectoryMissing",
     // The change is stored and announced; only the marker cannot be made.
     {{kEsxcli, {"-d"}, kTrapDisabled, 0, "touch:", 2},
      {kRev, {"-E"}, kRevRestart, 0, "touch:", 3, 1}},
     {},
     true,
     kNvramRevOff,
     {"VQHVM8=00000000", "VQHVM9=3c000000", "VQHVM6=01"},
     [](const TempRoot &root) { root.remove("/opt/zuld/tmp"); }},
    {"SnmpConfigurationMissing",
     {{kRev, {"-E"}, kSnmpOff, 0, "", 1, 0, logged(kSnmpOff)},
      {kEsxcli, {"-s"}, trap_report(300), 0, "", 1}},
     {},
     true,
     kNvramRevOff,
     {},
     [](const TempRoot &root) { root.remove("/etc/vmware/snmp.xml"); }},
    {"SnmpConfigurationUnopenable",
     // A link to itself: no one, root included, can open it.
     {{kRev, {"-E"}, kSnmpOff, 0, "", 1, 0, logged(kSnmpOff)}},
     {},
     true,
     kNvramRevOff,
     {},
     [](const TempRoot &root) {
         replace_with_link(root, "/etc/vmware/snmp.xml", root.at("/etc/vmware/snmp.xml"));
     }},
    {"SnmpConfigurationUnreadable",
     // Opens, but every read fails (EIO), root included.
     {{kRev, {"-E"}, kSnmpOff, 0, "", 1, 0, logged(kSnmpOff)}},
     {},
     true,
     kNvramRevOff,
     {},
     [](const TempRoot &root) {
         replace_with_link(root, "/etc/vmware/snmp.xml", "/proc/self/mem");
     }},
    {"SnmpConfigurationIsDirectory",
     {{kRev, {"-E"}, kSnmpOff, 0, "", 1, 0, logged(kSnmpOff)}},
     {},
     true,
     kNvramRevOff,
     {},
     [](const TempRoot &root) {
         root.remove("/etc/vmware/snmp.xml");
         root.mkdirs("/etc/vmware/snmp.xml");
     }},
    {"SmbiosImageAbsent",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "", 0, 0, logged(kTrapNotSupported)},
      {kEsxcli, {"-z"}, usage_report(60), 0, "", 1},
      {kRev, {"-C"}, kRevNotSupported, 0, "", 0, 0, logged(kRevNotSupported)},
      {kDiag, {"smbios", "1"}, "", 1, kNoTable}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { root.remove("/vmfs/devices/char/mem/smbios"); }},
    {"SmbiosImageEmpty",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "", 0},
      {kRev, {"-C"}, kRevNotSupported, 0, "", 0},
      {kDiag, {"smbios", "1"}, "", 1, kNoTable}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { zul::testing::write_smbios_image(root, ""); }},
    {"SmbiosImageCutInSystemInformation",
     // The record is decoded from the bytes there are: its texts read
     // "Undefined", so the family check sees a server of another maker.
     {{kEsxcli, {"-s"}, trap_report(300), 0, "", 1},
      {kRev, {"-C"}, kRevOn, 1, "", 1},
      {kDiag,
       {"smbios", "1"},
       "   Manufacturer     : Undefined\n",
       0,
       "",
       -1,
       0,
       "",
       Text::contains}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) {
         zul::testing::write_smbios_image(root, image_cut_in_system_information());
     }},
    {"SmbiosImageRandomBytes",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "", 0},
      {kRev, {"-C"}, kRevNotSupported, 0, "", 0},
      {kDiag, {"smbios", "1"}, "", 1, kNoTable}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { zul::testing::write_smbios_image(root, random_bytes(8192)); }},
    {"PciListingCommandMissing",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "not found", 0},
      {kEsxcli, {"-z"}, usage_report(60), 0, "not found", 1},
      {kRev, {"-C"}, kRevNotSupported, 0, "not found", 0},
      {kDiag, {"smbios", "1"}, "   Manufacturer     : QZ\n", 0, "", -1, 0, "", Text::contains}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { root.remove("/sbin/localcli"); }},
    {"PciListingEmpty",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "", 0}, {kRev, {"-C"}, kRevNotSupported, 0, "", 0}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { zul::testing::write_listing_script(root, ""); }},
    {"PciListingCutInsideTheChannelBlock",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "", 0}, {kRev, {"-C"}, kRevNotSupported, 0, "", 0}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { zul::testing::write_listing_script(root, cut_listing()); }},
    {"PciListingLinesOver4000Characters",
     {{kEsxcli, {"-s"}, trap_report(300), 0, "", 1}, {kRev, {"-C"}, kRevOn, 1, "", 1}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { zul::testing::write_listing_script(root, long_line_listing()); }},
    {"BulletinsUnreadable",
     // A bulletin that cannot be opened takes no record; one that opens
     // but cannot be read takes an empty one.
     {{kDiag, {"software"}, kEmptyRecord + kReDriver, 0},
      {kDiag, {"software", "VMware-Re-Driver"}, kReDriver, 0},
      {kEsxcli, {"-s"}, trap_report(300), 0, "", 1}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) {
         root.write(std::string(kBulletins) + "b.bulletin.xml", bulletin_fixture());
         const std::string loop = std::string(kBulletins) + "a.bulletin.xml";
         ASSERT_EQ(::symlink(root.at(loop).c_str(), root.at(loop).c_str()), 0);
         ASSERT_EQ(::symlink("/proc/self/mem",
                             root.at(std::string(kBulletins) + "a2.bulletin.xml").c_str()),
                   0);
     }},

    {"PciListingCommandHangs",
     // The listing is ended at its deadline and the check fails as when the
     // command cannot run; -z does not need the check.
     {{kEsxcli,
       {"-s"},
       kTrapNotSupported,
       0,
       "",
       0,
       0,
       kListingFailed,
       Text::exact,
       false,
       false,
       logged(kTrapNotSupported)},
      {kEsxcli, {"-z"}, usage_report(60), 0, "", 1, 0, kListingFailed},
      {kRev,
       {"-C"},
       kRevNotSupported,
       0,
       "",
       0,
       0,
       kListingFailed,
       Text::exact,
       false,
       false,
       logged(kRevNotSupported)}},
     {},
     true,
     kNvram,
     {},
     hanging_listing,
     {kShortDeadline}},
    {"SnmpConfigurationIsFifo",
     // Refused before it is read: a FIFO would block the open and the read.
     {{kRev, {"-E"}, kSnmpOff, 0, "", 1, 0, logged(kSnmpOff)}},
     {},
     true,
     kNvramRevOff,
     {},
     [](const TempRoot &root) { make_fifo(root, "/etc/vmware/snmp.xml"); }},
    {"SnmpConfigurationIsCharacterDevice",
     // A link to /dev/zero, which would never end the read.
     {{kRev, {"-E"}, kSnmpOff, 0, "", 1, 0, logged(kSnmpOff)}},
     {},
     true,
     kNvramRevOff,
     {},
     [](const TempRoot &root) { replace_with_link(root, "/etc/vmware/snmp.xml", "/dev/zero"); }},
    {"SmbiosImageIsFifo",
     {{kEsxcli, {"-s"}, kTrapNotSupported, 0, "", 0},
      {kRev, {"-C"}, kRevNotSupported, 0, "", 0},
      {kDiag, {"smbios", "1"}, "", 1, kNoTable}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) { make_fifo(root, "/vmfs/devices/char/mem/smbios"); }},
    {"BulletinIsFifo",
     // Not a regular file: no record, and the read does not block.
     {{kDiag, {"software"}, kReDriver, 0}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) {
         root.write(std::string(kBulletins) + "b.bulletin.xml", bulletin_fixture());
         make_fifo(root, std::string(kBulletins) + "a.bulletin.xml");
     }},
    {"BulletinPathLongerThanItsBuffer",
     // Cut to 255 characters the second name's path would be the first's.
     {{kDiag, {"software"}, kReDriver, 0}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) {
         const std::string name(255 - std::string(kBulletins).size(), 'b');
         root.write(std::string(kBulletins) + name, bulletin_fixture());
         root.write(std::string(kBulletins) + name + "x", bulletin_fixture());
     }},
    {"StaleEntityMibTemporary",
     // A refresh killed before its rename left a temporary with the
     // community in it; the next refresh removes it.
     {{kDiag, {"ent-mib"}, "1 refresh, 0 failed\n", 0, "", 2}},
     {},
     true,
     kNvram,
     {},
     [](const TempRoot &root) {
         root.mkdirs(kEntMibDir);
         root.write(kEntMibStale, "<Community>wicker</Community>\n", 0600);
         age(root, kEntMibStale, 120);
     },
     {},
     {{kEntMibStale, false}, {kEntMibFile, true}}},
};

class FaultMatrix : public ::testing::TestWithParam<Fault> {};

// Runs one program on the fake clock; with kill_in_sleep, holds the run in
// its first one-second wait, kills the simulator from here and lets the run
// go on.
RunResult run_one(const TempRoot &root, const Fault &f, const Step &run,
                  std::unique_ptr<SimProcess> &sim) {
    auto env = zul::testing::sim_env(root);
    for (const auto &[name, value] : f.env)
        env.emplace_back(name, value);
    if (!run.kill_in_sleep || !sim) {
        return zul::testing::run(zul::testing::sim_program(run.program), run.args, env);
    }
    const std::size_t target = zul::testing::seconds_slept(root).size() + 1;
    root.write(zul::host::sim::kSleepHoldFile, "");
    RunResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = zul::testing::run(zul::testing::sim_program(run.program), run.args, env);
        done = true;
    });
    while (!done && zul::testing::seconds_slept(root).size() < target)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(done.load()) << "the run ended without a one-second wait";
    sim->kill();
    root.remove(zul::host::sim::kSleepHoldFile);
    worker.join();
    return result;
}

TEST_P(FaultMatrix, Runs) {
    const Fault &f = GetParam();
    TempRoot root;
    zul::testing::lay_out_host(root, HostLayout{});
    root.mkdirs(kBulletins);
    zul::testing::write_nvram(root, f.nvram);
    if (f.host) f.host(root);
    if (HasFatalFailure()) return;

    std::vector<std::string> sim_args = {"--ipv4", "10.1.2.3"};
    sim_args.insert(sim_args.end(), f.sim_args.begin(), f.sim_args.end());
    std::unique_ptr<SimProcess> sim;
    if (f.with_sim) {
        sim = std::make_unique<SimProcess>(root, sim_args);
        ASSERT_TRUE(sim->started()) << sim->stderr_text();
    }

    for (const Step &run : f.runs) {
        std::string label = run.program;
        for (const auto &a : run.args)
            label += " " + a;
        SCOPED_TRACE(label);
        if (run.kill_before && sim) sim->kill();
        const std::size_t log_before = root.log_lines().size();
        const int requests_before = requests_in(zul::testing::packet_log(root));
        const std::size_t sleeps_before = zul::testing::seconds_slept(root).size();

        const RunResult r = run_one(root, f, run, sim);

        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.status, run.status) << r.err;
        if (run.out_match == Text::exact) {
            EXPECT_EQ(r.out, run.out);
        } else {
            EXPECT_NE(r.out.find(run.out), std::string::npos) << r.out;
        }
        if (run.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(run.err), std::string::npos) << r.err;
        }
        if (run.requests >= 0) {
            EXPECT_EQ(requests_in(zul::testing::packet_log(root)) - requests_before, run.requests);
        }
        const std::vector<unsigned> slept = zul::testing::seconds_slept(root);
        EXPECT_EQ(slept.size() - sleeps_before, static_cast<std::size_t>(run.sleeps));
        for (std::size_t i = sleeps_before; i < slept.size(); ++i)
            EXPECT_EQ(slept[i], 1u) << "wait " << i;
        const auto lines = root.log_lines();
        if (!run.log.empty()) {
            ASSERT_EQ(lines.size(), log_before + (run.log_after.empty() ? 1 : 2));
            EXPECT_NE(lines[log_before].find("]: " + run.log), std::string::npos)
                << lines[log_before];
            if (!run.log_after.empty()) {
                EXPECT_NE(lines.back().find("]: " + run.log_after), std::string::npos)
                    << lines.back();
            }
        }
    }
    for (const auto &[path, exists] : f.files_after)
        EXPECT_EQ(root.exists(path), exists) << path;
    if (sim) sim->stop();
    // qexo_sim writes its NVRAM file in name order.
    auto nvram = zul::testing::nvram_lines(root);
    auto expected = f.nvram_after.empty() ? f.nvram : f.nvram_after;
    std::sort(nvram.begin(), nvram.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(nvram, expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
