// qexo_host, the host emulator the shipped programs run in: the channel
// devices it serves (through a probe program of the tests), the exclusive
// opens, the system calls it denies, the file system view, the exit status
// and the log lines against the sim build's.
#include "harness.h"
#include "host_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

namespace {

using zul::testing::RunResult;
using zul::testing::SimProcess;
using zul::testing::Spawned;
using zul::testing::TempRoot;

std::string proc_text(pid_t pid, const std::string &what) {
    return zul::testing::read_file("/proc/" + std::to_string(pid) + "/" + what);
}

// The program qexo_host runs: its one child (0 while there is none).
pid_t program_of(pid_t emulator) {
    const std::string e = std::to_string(emulator);
    return static_cast<pid_t>(std::atoi(proc_text(emulator, "task/" + e + "/children").c_str()));
}

// Whether the process waits in the driver request (ioctl 0x100).
bool in_request(pid_t pid) {
    std::istringstream words(proc_text(pid, "syscall"));
    std::string nr;
    std::string fd;
    std::string request;
    words >> nr >> fd >> request;
    return nr == std::to_string(SYS_ioctl) && request == "0x100";
}

// Whether sig waits to be delivered to the process (thread or process set).
bool pending(pid_t pid, int sig) {
    std::istringstream lines(proc_text(pid, "status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((mask >> (sig - 1) & 1U) != 0) return true;
        }
    }
    return false;
}

bool in_poll(pid_t pid) {
    std::istringstream words(proc_text(pid, "syscall"));
    std::string nr;
    words >> nr;
#if defined(SYS_poll)
    if (nr == std::to_string(SYS_poll)) return true;
#endif
    return nr == std::to_string(SYS_ppoll);
}

bool stopped(pid_t pid) {
    const std::string stat = proc_text(pid, "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'T' || stat[close + 2] == 't');
}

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
    // qexo_host with options of its own before the probe's words.
    std::vector<std::string> emulator_words(const std::vector<std::string> &options,
                                            const std::vector<std::string> &words) const {
        std::vector<std::string> out = {"--root", root_.path(), "--fake-clock"};
        out.insert(out.end(), options.begin(), options.end());
        out.push_back("--");
        out.push_back(ZUL_HOST_PROBE);
        out.insert(out.end(), words.begin(), words.end());
        return out;
    }
    std::unique_ptr<Spawned> start(const std::vector<std::string> &options,
                                   const std::vector<std::string> &words) const {
        return std::make_unique<Spawned>(root_.path(), zul::testing::host_emulator(),
                                         emulator_words(options, words));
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

// The two ways a driver request waits: killable once the emulator took it
// up (where the kernel has it, the default), and interruptible, as on an
// older kernel. A host's driver writes a reply only into a request that
// still waits and loses none to an interruption.
class QexoHostWait : public QexoHost, public ::testing::WithParamInterface<const char *> {
  protected:
    bool killable() const { return *GetParam() == '\0'; }
    std::vector<std::string> options() const {
        return killable() ? std::vector<std::string>{} : std::vector<std::string>{GetParam()};
    }
    // Starts the probe with the simulator stopped and waits until the
    // emulator has taken up its driver request: back in poll, it holds the
    // program's channel socket then (an open lets go of its copy before it
    // returns). The program's pid.
    pid_t start_request(const SimProcess &sim, const std::vector<std::string> &words) {
        ::kill(sim.pid(), SIGSTOP);
        emulator_ = start(options(), words);
        pid_t program = 0;
        EXPECT_TRUE(zul::testing::wait_for([&] {
            program = program_of(emulator_->pid());
            if (program <= 0 || !in_request(program) || !in_poll(emulator_->pid())) return false;
            const std::vector<std::string> held = sockets_of(emulator_->pid());
            for (const std::string &s : sockets_of(program)) {
                if (std::find(held.begin(), held.end(), s) != held.end()) return true;
            }
            return false;
        })) << emulator_->err_text();
        return program;
    }
    static std::vector<std::string> sockets_of(pid_t pid) {
        std::vector<std::string> out;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
            if (target.starts_with("socket:")) out.push_back(target);
        }
        return out;
    }

    std::unique_ptr<Spawned> emulator_;
};

INSTANTIATE_TEST_SUITE_P(Waits, QexoHostWait, ::testing::Values("", "--interruptible-wait"),
                         [](const auto &info) {
                             return *info.param == '\0' ? std::string("killable")
                                                        : std::string("interruptible");
                         });

// The simulator is stopped while the request waits, so the reply can only
// come after the signal. Killable, the signal waits for the answer;
// interruptible, it ends the request, and the program uses its buffer for
// other data and asks again with another one.
TEST_P(QexoHostWait, AnInterruptedRequestGetsItsReplyAndNoLateWrite) {
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const pid_t program = start_request(sim, {"open", "0", "interrupted", "0", "0800adde32000000"});
    ::kill(program, SIGALRM);
    const bool settled = zul::testing::wait_for([&] {
        return in_request(program) &&
               (killable()
                    ? pending(program, SIGALRM)
                    : emulator_->err_text().find("request interrupted") != std::string::npos);
    });
    ::kill(sim.pid(), SIGCONT);
    EXPECT_TRUE(settled) << emulator_->err_text();
    const RunResult r = emulator_->wait(std::chrono::seconds(20));
    EXPECT_EQ(r.out, "open 0: ok\ninterrupted 0: 276 1401adde32000000\nreused buffer: kept\n")
        << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, killable() ? "" : "request interrupted\n");
}

// Killable, a stop waits for the answer; interruptible, the request is
// restarted when the program goes on, and the reply that came while it was
// stopped is its answer.
TEST_P(QexoHostWait, AStoppedAndContinuedRequestGetsItsReply) {
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const pid_t program = start_request(sim, {"open", "0", "exchange", "0", "0800adde32000000"});
    ::kill(program, SIGSTOP);
    const bool settled = zul::testing::wait_for([&] {
        return killable() ? in_request(program) && pending(program, SIGSTOP) && !stopped(program)
                          : stopped(program);
    });
    ::kill(sim.pid(), SIGCONT);
    EXPECT_TRUE(
        zul::testing::wait_for([&] { return zul::testing::packet_log(root_).size() >= 2; }));
    ::kill(program, SIGCONT);
    EXPECT_TRUE(settled) << emulator_->err_text();
    const RunResult r = emulator_->wait(std::chrono::seconds(20));
    zul::testing::expect_output(r, "open 0: ok\nexchange 0: 276 1401adde32000000\n", 0, "");
}

// A held sleep leaves the emulator free: a second program's log datagrams
// are read and its open answered while the first one sleeps. (The second
// starts once the sleep is recorded: the test writes a line to a FIFO.)
// The shell runs the probe inside the view, where /tmp is the host root's:
// a copy there is found wherever the build tree lies.
TEST_F(QexoHost, AHeldSleepLeavesTheLoopFree) {
    root_.write("/var/run/sleeps.hold", "");
    ASSERT_EQ(::mkfifo(root_.at("/tmp/go").c_str(), 0600), 0);
    std::filesystem::copy_file(ZUL_HOST_PROBE, root_.at("/tmp/qexo_host_probe"));
    const std::string probe = "/tmp/qexo_host_probe";
    Spawned emulator(root_.path(), zul::testing::host_emulator(),
                     {"--root", root_.path(), "--fake-clock", "--", "/bin/sh", "-c",
                      probe + " sleep 2 0 & read go </tmp/go; " + probe +
                          " log during open 0 log answered >/tmp/second.out; wait"});
    ASSERT_TRUE(zul::testing::wait_for([&] {
        return root_.read("/var/run/sleeps") == "sleep 2\n";
    })) << emulator.err_text();
    {
        std::ofstream go(root_.at("/tmp/go"));
        go << "go\n";
    }
    EXPECT_TRUE(zul::testing::wait_for([&] {
        return root_.log_messages() == std::vector<std::string>{"during", "answered"};
    })) << emulator.err_text();
    EXPECT_TRUE(root_.exists("/var/run/sleeps.hold"));
    root_.remove("/var/run/sleeps.hold");
    const RunResult r = emulator.wait(std::chrono::seconds(20));
    zul::testing::expect_output(r, "sleep 2 0: 0\n", 0, "");
    EXPECT_EQ(root_.read("/tmp/second.out"), "log: sent\nopen 0: ENOENT\nlog: sent\n");
}

// A signal for the program is passed on while it sleeps, hold or not.
TEST_F(QexoHost, ASignalEndsAHeldSleep) {
    root_.write("/var/run/sleeps.hold", "");
    const auto emulator = start({}, {"sleep", "3", "0"});
    ASSERT_TRUE(zul::testing::wait_for([&] {
        return root_.read("/var/run/sleeps") == "sleep 3\n";
    })) << emulator->err_text();
    emulator->signal(SIGTERM);
    const RunResult r = emulator->wait(std::chrono::seconds(20));
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_TRUE(root_.exists("/var/run/sleeps.hold"));
}

// Any time a program may pass is recorded, the arithmetic saturated (a
// sanitizer build of the emulator checks that none of it overflows).
TEST_F(QexoHost, AnySleepIsRecorded) {
    struct Case {
        std::vector<std::string> words;
        const char *out;
        const char *recorded;
    };
    const Case cases[] = {
        {{"sleep", "2", "0"}, "sleep 2 0: 0\n", "sleep 2\n"},
        {{"sleep", "0", "1500"}, "sleep 0 1500: 0\n", "usleep 1\n"},
        {{"sleep", "9300000000000000", "1"},
         "sleep 9300000000000000 1: 0\n",
         "usleep 9223372036854775807\n"},
        {{"sleep", "9223372036854775807", "0"},
         "sleep 9223372036854775807 0: 0\n",
         "sleep 9223372036854775807\n"},
        {{"sleep", "9223372036854775807", "999999999"},
         "sleep 9223372036854775807 999999999: 0\n",
         "usleep 9223372036854775807\n"},
        // Times past are no wait at all.
        {{"sleep-until", "0", "0"}, "sleep-until 0 0: 0\n", "usleep 0\n"},
        {{"sleep-until", "9223372036854775807", "999999999"},
         "sleep-until 9223372036854775807 999999999: 0\n",
         "usleep 9223372036854775807\n"},
        // What the kernel refuses, it refuses.
        {{"sleep", "-1", "0"}, "sleep -1 0: EINVAL\n", ""},
    };
    for (const Case &c : cases) {
        root_.write("/var/run/sleeps", "");
        zul::testing::expect_output(probe(c.words), c.out, 0, "");
        EXPECT_EQ(root_.read("/var/run/sleeps"), c.recorded) << c.words[1];
    }
}

// A shipped program and a sim-build one hold the same instances: while the
// shipped program (sleeping, held) keeps instance 0 open, the sim program
// cannot have it; its close frees it at once, as on a host.
TEST_F(QexoHost, AnInstanceIsHeldUntilTheProgramClosesIt) {
    // Only instance 0 answers, so the sim program needs that one.
    SimProcess sim(root_, {"--hold", "1-15"});
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const RunResult alone = zul::testing::run_sim(root_, "zul_diag", {"mp-ipv4"});
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
    struct Case {
        std::vector<std::string> words;
        bool sim_opens;
        const char *out;
    };
    const Case cases[] = {
        {{"open", "0", "sleep", "1", "0"}, false, "open 0: ok\nsleep 1 0: 0\n"},
        {{"open", "0", "close", "0", "sleep", "1", "0"},
         true,
         "open 0: ok\nclose 0\nsleep 1 0: 0\n"},
    };
    for (const Case &c : cases) {
        root_.write("/var/run/sleeps", "");
        root_.write("/var/run/sleeps.hold", "");
        const auto emulator = start({}, c.words);
        EXPECT_TRUE(zul::testing::wait_for([&] {
            return root_.read("/var/run/sleeps").value_or("").starts_with("sleep 1");
        })) << emulator->err_text();
        const RunResult during = zul::testing::run_sim(root_, "zul_diag", {"mp-ipv4"});
        root_.remove("/var/run/sleeps.hold");
        if (c.sim_opens) {
            zul::testing::expect_output(during, alone.out, 0, "");
        } else {
            zul::testing::expect_output(during, "", 1, "zul_diag: IPv4 query failed (1)\n");
        }
        zul::testing::expect_output(emulator->wait(std::chrono::seconds(20)), c.out, 0, "");
    }
}

// The device directory is looked up at every open, as the sim seam does: a
// simulator started after the program is found.
TEST_F(QexoHost, ASimulatorStartedLaterIsFound) {
    root_.write("/var/run/sleeps.hold", "");
    const auto emulator = start({}, {"open", "0", "sleep", "1", "0", "open", "0"});
    ASSERT_TRUE(zul::testing::wait_for([&] {
        return root_.read("/var/run/sleeps") == "sleep 1\n";
    })) << emulator->err_text();
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    root_.remove("/var/run/sleeps.hold");
    zul::testing::expect_output(emulator->wait(std::chrono::seconds(20)),
                                "open 0: ENOENT\nsleep 1 0: 0\nopen 0: ok\n", 0, "");
}

// A channel descriptor waits for a stalled simulator as the sim seam's
// does: five seconds for a send as for a receive; a write that cannot be
// queued then fails instead of blocking for ever (shown with a short
// timeout).
TEST_F(QexoHost, AWriteToAStalledSimulatorTimesOut) {
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    zul::testing::expect_output(probe({"open", "0", "timeouts", "0"}),
                                "open 0: ok\ntimeouts 0: send 5.000000 receive 5.000000\n", 0, "");
    ::kill(sim.pid(), SIGSTOP);
    const RunResult r =
        zul::testing::run(zul::testing::host_emulator(),
                          emulator_words({"--channel-timeout", "50"}, {"open", "0", "flood", "0"}),
                          {}, std::chrono::seconds(20));
    ::kill(sim.pid(), SIGCONT);
    zul::testing::expect_output(r, "open 0: ok\nflood 0: write EAGAIN\n", 0, "");
}

// A reply that does not come within the timeout fails the request with
// EAGAIN, and the handle answers no more (EIO), as in the sim seam.
TEST_F(QexoHost, ARequestWithoutAReplyTimesOut) {
    SimProcess sim(root_);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    ::kill(sim.pid(), SIGSTOP);
    const RunResult r = zul::testing::run(
        zul::testing::host_emulator(),
        emulator_words({"--channel-timeout", "50"},
                       {"open", "0", "exchange", "0", "0800adde32000000", "request", "0"}),
        {}, std::chrono::seconds(20));
    ::kill(sim.pid(), SIGCONT);
    zul::testing::expect_output(r, "open 0: ok\nexchange 0: EAGAIN\nrequest 0: EIO\n", 0, "");
}

// When its loop cannot go on, the emulator ends the program rather than
// wait for it: a descriptor limit below its poll set makes poll fail.
TEST_F(QexoHost, APollFailureEndsTheProgram) {
    root_.write("/var/run/sleeps.hold", "");
    // A sanitizer build's leak check at exit needs descriptors the limit
    // leaves it no more.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const auto emulator = std::make_unique<Spawned>(
        root_.path(), zul::testing::host_emulator(), emulator_words({}, {"sleep", "4", "0"}),
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}});
    ASSERT_TRUE(zul::testing::wait_for([&] {
        return root_.read("/var/run/sleeps") == "sleep 4\n";
    })) << emulator->err_text();
    const rlimit low{2, 2};
    ASSERT_EQ(::prlimit(emulator->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    // Wakes the loop: the emulator takes SIGCHLD and passes no signal on.
    emulator->signal(SIGCHLD);
    const RunResult r = emulator->wait(std::chrono::seconds(20));
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_NE(r.err.find("qexo_host: poll: Invalid argument"), std::string::npos) << r.err;
}

} // namespace
