// The first command on a fresh machine: cmake/packages.sh, the one list of
// packages that ./simhost and ./run-tests install from, on a machine where
// the packages' files are absent (an empty package root) with apt-get and
// id played by scripts of the test; then ./simhost's first run into a build
// folder of its own, which installs, says what it builds and runs the tool.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using zul::testing::RunResult;
using zul::testing::TempRoot;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::string kBuildPackages =
    "cmake ninja-build g++ libgtest-dev libgmock-dev "
    "libbenchmark-dev libxml2-dev libarchive-dev libssl-dev zlib1g-dev";
const std::string kTestPackages =
    kBuildPackages + " clang clang-format binutils jq strace libclang-rt-dev";

// A machine of the test's making: bin/ with apt-get (writing its arguments
// to apt.log, exiting $FAKE_APT_STATUS) and id (printing $FAKE_UID), and an
// empty package root.
class Machine {
  public:
    Machine() {
        dir_.write("/bin/apt-get",
                   "#!/bin/sh\necho \"$*\" >>\"" + dir_.at("/apt.log") +
                       "\"\nexit ${FAKE_APT_STATUS:-0}\n",
                   0755);
        dir_.write("/bin/id", "#!/bin/sh\necho \"${FAKE_UID:-0}\"\n", 0755);
        dir_.mkdirs("/root");
    }
    // Every package there: each probe's command and file.
    void provide_everything() const {
        for (const char *command :
             {"cmake", "ninja", "g++", "clang++", "clang-format", "readelf", "jq", "strace"})
            dir_.write(std::string("/bin/") + command, "#!/bin/sh\n", 0755);
        for (const char *file :
             {"/usr/include/gtest/gtest.h", "/usr/include/gmock/gmock.h",
              "/usr/include/benchmark/benchmark.h", "/usr/include/libxml2/libxml/parser.h",
              "/usr/include/archive.h", "/usr/include/openssl/evp.h", "/usr/include/zlib.h",
              "/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a"})
            dir_.write(std::string("/root") + file, "");
    }
    std::string bin() const { return dir_.at("/bin"); }
    std::string root() const { return dir_.at("/root"); }
    std::string apt_log() const { return dir_.read("/apt.log").value_or(""); }

  private:
    TempRoot dir_;
};

struct ListCase {
    const char *name;
    const char *purpose;
    const char *uid;
    const char *apt_status;
    bool everything_there;
    int status;
    std::string err;
    std::string apt_log;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class PackageList : public ::testing::TestWithParam<ListCase> {};

TEST_P(PackageList, InstallsOrNamesWhatIsMissing) {
    const ListCase &c = GetParam();
    Machine m;
    if (c.everything_there) m.provide_everything();
    // PATH holds the test's bin/ alone: no command of this machine is found.
    const RunResult r = zul::testing::run(
        "/bin/sh", {zul::testing::source_dir() + "/cmake/packages.sh", c.purpose, "simhost"},
        Env{{"PATH", m.bin()},
            {"ZUL_PACKAGE_ROOT", m.root()},
            {"FAKE_UID", c.uid},
            {"FAKE_APT_STATUS", c.apt_status}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(m.apt_log(), c.apt_log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackageList,
    ::testing::Values(
        ListCase{"not_root_names_the_packages_and_the_command", "build", "1000", "0", false, 1,
                 "simhost: missing packages: " + kBuildPackages +
                     "\nsimhost: install them with: sudo apt-get install " + kBuildPackages + "\n",
                 ""},
        ListCase{"root_installs_them", "build", "0", "0", false, 0,
                 "simhost: installing the missing packages: " + kBuildPackages + "\n",
                 "update -qq\ninstall -y -qq " + kBuildPackages + "\n"},
        ListCase{"the_suite_needs_more", "test", "0", "0", false, 0,
                 "simhost: installing the missing packages: " + kTestPackages + "\n",
                 "update -qq\ninstall -y -qq " + kTestPackages + "\n"},
        ListCase{"a_failed_install_is_said", "build", "0", "100", false, 1,
                 "simhost: installing the missing packages: " + kBuildPackages +
                     "\nsimhost: installing failed: apt-get install " + kBuildPackages + "\n",
                 "update -qq\n"},
        ListCase{"nothing_missing_installs_nothing", "test", "1000", "0", true, 0, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PackageList, RefusesAnUnknownPurpose) {
    const RunResult r =
        zul::testing::run("/bin/sh", {zul::testing::source_dir() + "/cmake/packages.sh", "all"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: cmake/packages.sh build|test [NAME]\n");
}

// The README's first command, as on a fresh machine as root: the packages
// are installed (here: apt-get of the test, the real ones being there), one
// line says what the first build does, and the tool's answer follows.
TEST(SimhostFirstRun, InstallsSaysWhatItBuildsAndRunsTheTool) {
    Machine m;
    TempRoot state;
    TempRoot build;
    const char *path = std::getenv("PATH");
    const RunResult r = zul::testing::run(
        zul::testing::source_dir() + "/simhost",
        {"--state", state.path(), "--build", build.path() + "/fresh", "zul_esxcli", "-e", "5", "M"},
        Env{{"PATH", m.bin() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"ZUL_PACKAGE_ROOT", m.root()},
            {"FAKE_UID", "0"}},
        std::chrono::seconds(900));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Periodic Test Trap has been Enabled with interval of [5 minute(s)] or [300 "
                     "second(s)]\nZUL will be restarted within 2 minutes.\n");
    // The packages whose files the empty root lacks (commands are this
    // machine's own).
    EXPECT_NE(m.apt_log().find("install -y -qq "), std::string::npos) << m.apt_log();
    EXPECT_NE(m.apt_log().find(" libarchive-dev"), std::string::npos) << m.apt_log();
    EXPECT_NE(r.err.find("simhost: installing the missing packages: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("simhost: first build of the simulated host's programs into " +
                         build.path() + "/fresh: about "),
              std::string::npos)
        << r.err;
    // A second run builds nothing new and says nothing of it.
    const RunResult again = zul::testing::run(
        zul::testing::source_dir() + "/simhost",
        {"--state", state.path(), "--build", build.path() + "/fresh", "zul_esxcli", "-s"},
        Env{{"PATH", m.bin() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"ZUL_PACKAGE_ROOT", m.root()},
            {"FAKE_UID", "0"}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, "Current Periodic Test Trap Interval is [300] seconds.\n"
                         "Periodic Test Trap is Enabled.\n");
}

} // namespace
