// qexo_host, the host emulator the shipped programs run in: the channel
// devices it serves (through a probe program of the tests), the exclusive
// opens, the system calls it denies, the file system view, the exit status
// and the log lines against the sim build's.
#include "harness.h"
#include "host_layout.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using zul::testing::RunResult;
using zul::testing::SimProcess;
using zul::testing::TempRoot;

class QexoHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string &why = zul::testing::shipped_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        zul::testing::lay_out_host(root_);
    }
    RunResult probe(const std::vector<std::string> &words) const {
        return zul::testing::run_shipped(root_, ZUL_HOST_PROBE, words);
    }
    RunResult shell(const std::string &script) const {
        return zul::testing::run_shipped(root_, "/bin/sh", {"-c", script});
    }

    TempRoot root_;
};

constexpr const char *kDeniedCalls[] = {"clone3",     "rseq",         "statx",
                                        "faccessat2", "close_range",  "openat2",
                                        "pidfd_open", "epoll_pwait2", "futex_waitv"};

TEST_F(QexoHost, DeniesTheSystemCallsAHostMayLack) {
    std::string expected;
    for (const char *name : kDeniedCalls)
        expected += std::string(name) + " ENOSYS\n";
    zul::testing::expect_output(probe({"denied"}), expected, 0, "");
}

// The probe's calls fail otherwise outside the emulator (on this kernel,
// which has them all), so ENOSYS above is the filter's doing.
TEST(QexoHostProbe, OutsideTheEmulatorTheDeniedCallsExist) {
    const RunResult r = zul::testing::run(ZUL_HOST_PROBE, {"denied"});
    EXPECT_EQ(r.status, 0);
    for (const char *name : kDeniedCalls)
        EXPECT_EQ(r.out.find(std::string(name) + " ENOSYS"), std::string::npos) << r.out;
}

TEST_F(QexoHost, AnInstanceOpensOnceUntilItIsClosed) {
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    zul::testing::expect_output(
        probe({"open", "0", "open", "0", "open", "1", "close", "0", "open", "0"}),
        "open 0: ok\nopen 0: EBUSY\nopen 1: ok\nclose 0\nopen 0: ok\n", 0, "");
}

TEST_F(QexoHost, AnInstanceTheSimulatorHoldsFailsToOpen) {
    SimProcess sim(root_, {"--hold", "0"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    zul::testing::expect_output(probe({"open", "0", "open", "1"}), "open 0: EBUSY\nopen 1: ok\n", 0,
                                "");
}

TEST_F(QexoHost, WithoutTheSimulatorTheDevicesAreMissing) {
    zul::testing::expect_output(probe({"open", "0"}), "open 0: ENOENT\n", 0, "");
}

// The address query (command 0x0032) is answered with its 276-byte packet,
// whose header carries that length, the request's sequence number 0xDEAD
// and the command.
TEST_F(QexoHost, TheDriverRequestDeliversTheReplyAndItsLength) {
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    zul::testing::expect_output(probe({"open", "3", "exchange", "3", "0800adde32000000"}),
                                "open 3: ok\nexchange 3: 276 1401adde32000000\n", 0, "");
    EXPECT_EQ(zul::testing::packet_log(root_).size(), 2U);
}

TEST_F(QexoHost, NoReplyIsTheDriversNegativeResult) {
    SimProcess sim(root_, {"--no-reply"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    zul::testing::expect_output(probe({"open", "0", "exchange", "0", "0800adde32000000"}),
                                "open 0: ok\nexchange 0: ENODATA\n", 0, "");
}

// The request on anything but a channel device is left to the kernel.
TEST_F(QexoHost, TheRequestOnAnotherDescriptorIsTheKernels) {
    zul::testing::expect_output(probe({"request", "7"}), "request 7: EBADF\n", 0, "");
}

TEST_F(QexoHost, TheViewHasTheHostRootsFixedPaths) {
    root_.write("/opt/zuld/tmp/seen.text", "marker\n");
    root_.remove("/etc/config/ent_mib");
    const RunResult r = shell("cat /etc/vmware/snmp.xml /opt/zuld/tmp/seen.text; "
                              "test -e /etc/config/ent_mib || echo no ent_mib; "
                              "test -S /dev/log && echo log socket; "
                              "echo written >/tmp/from-the-view; touch /opt/zuld/tmp/new.text");
    zul::testing::expect_output(
        r, *root_.read("/etc/vmware/snmp.xml") + "marker\nno ent_mib\nlog socket\n", 0, "");
    EXPECT_EQ(root_.read("/tmp/from-the-view"), "written\n");
    EXPECT_TRUE(root_.exists("/opt/zuld/tmp/new.text"));
}

// Sleeps on the fake clock are recorded as the sim build's fake clock
// records them, whole seconds apart from the rest.
TEST_F(QexoHost, SleepsAreRecordedOnTheFakeClock) {
    root_.write("/var/run/sleeps", "");
    zul::testing::expect_output(shell("sleep 2; sleep 0.0001; echo done"), "done\n", 0, "");
    EXPECT_EQ(root_.read("/var/run/sleeps"), "sleep 2\nusleep 100\n");
}

TEST_F(QexoHost, PassesTheExitStatusAndTheSignalOn) {
    EXPECT_EQ(shell("exit 3").status, 3);
    const RunResult killed = shell("kill -TERM $$");
    EXPECT_EQ(killed.status, -1);
    EXPECT_EQ(killed.signal, SIGTERM);
}

// The log lines of a shipped run are the sim build's, facility, priority
// and ident included (the process ids aside).
TEST_F(QexoHost, LogLinesAreTheSimBuildsLineForLine) {
    const auto lines = [](zul::testing::Build build) {
        TempRoot root;
        zul::testing::HostLayout layout;
        layout.snmp_enabled = false;
        zul::testing::lay_out_host(root, layout);
        zul::testing::write_nvram(root, {"VQHVM6=00"});
        SimProcess sim(root);
        EXPECT_TRUE(sim.started()) << sim.stderr_text();
        EXPECT_EQ(zul::testing::run_built(build, root, "pqtd_rev_esxcli", {"-E"}).status, 0);
        EXPECT_EQ(zul::testing::run_built(build, root, "pqtd_rev_esxcli", {"-D"}).status, 0);
        std::vector<std::string> out;
        for (std::string l : root.log_lines()) {
            const auto open = l.find('[');
            const auto close = l.find("]: ");
            if (open != std::string::npos && close != std::string::npos && open < close)
                l.replace(open + 1, close - open - 1, "PID");
            out.push_back(l);
        }
        return out;
    };
    const std::vector<std::string> sim = lines(zul::testing::Build::sim);
    EXPECT_EQ(sim, (std::vector<std::string>{
                       "daemon.info SYSLOG_NAME[PID]: ESXi Host SNMP disabled. Cannot enable "
                       "and run PQT Reverse Proxy.",
                       "daemon.info SYSLOG_NAME[PID]: esxcli: Disable and stop PQT Reverse "
                       "Proxy Service."}));
    EXPECT_EQ(lines(zul::testing::Build::shipped), sim);
}

} // namespace
