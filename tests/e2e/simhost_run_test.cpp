// ./simhost as a user runs it, on a state directory of the test's own: the
// host's state is kept unless --reset is given, a killed simhost leaves no
// simulator behind, overlapping runs take turns, a live simulator is named.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::testing::RunResult;
using zul::testing::Spawned;
using zul::testing::TempRoot;
using zul::testing::wait_for;

// What zul_esxcli -s prints while the host still has the interval from set_up_host: 5 minutes,
// shown as 300 seconds. Later runs are checked against it to prove that the NVRAM was kept.
constexpr const char *kTrapOn = "Current Periodic Test Trap Interval is [300] seconds.\n"
                                "Periodic Test Trap is Enabled.\n";
// What the same command prints on a newly laid out host. After set_up_host it means that the old
// NVRAM is gone.
constexpr const char *kTrapOff = "Current Periodic Test Trap Interval is [0] seconds.\n"
                                 "Periodic Test Trap is Disabled.\n";
// These paths start at the state directory, not at the host root inside it, hence the leading
// /root. TempRoot takes them as they are; HeldRun puts state.path() in front.
constexpr const char *kMarker = "/root/opt/zuld/tmp/zulesxclirestart.text";
constexpr const char *kBulletins = "/root/var/db/esximg/bulletins";

std::string simhost() { return zul::testing::source_dir() + "/simhost"; }

// simhost's arguments for a host kept in the state directory.
std::vector<std::string> on(const TempRoot &state, std::vector<std::string> args) {
    // simhost's own options come first and the caller's words last, so args may begin with further
    // options, as in {"--reset", "zul_esxcli", "-s"}. With empty args no program is named and
    // simhost prints its status line.
    std::vector<std::string> out = {"--state", state.path(), "--build", zul::testing::build_dir(),
                                    "--no-build"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

RunResult simhost_run(const TempRoot &state, const std::vector<std::string> &args) {
    return zul::testing::run(simhost(), on(state, args));
}

std::string root_of(const TempRoot &state) { return state.path() + "/root"; }

// The host after a first run: an interval stored, a marker, a log line.
void set_up_host(const TempRoot &state) {
    // The function returns void because a failed ASSERT_ returns from the function it stands in.
    // The calling test goes on after such a failure.
    ASSERT_EQ(simhost_run(state, {"zul_esxcli", "-e", "5", "M"}).status, 0);
    // SNMP is enabled by default, so disabling it here lets the tests tell a remembered switch
    // from a default one, and gives the log a line to look for.
    ASSERT_EQ(simhost_run(state, {"--snmp-disabled", "pqtd_rev_esxcli", "-E"}).err, "");
    ASSERT_TRUE(state.exists(kMarker));
    // 300 seconds is 0x12c, stored as four bytes with the lowest first: 2c 01 00 00.
    ASSERT_NE(state.read("/root/qexo/nvram").value_or("").find("VQHVM8=2c010000"),
              std::string::npos);
    ASSERT_NE(state.read("/root/var/log/syslog.log").value_or("").find("SNMP disabled"),
              std::string::npos);
}

struct Kept {
    std::string nvram;
    std::string log;
};

// A missing file reads as "(none)", so that losing it cannot pass for finding it empty.
Kept kept(const TempRoot &state) {
    return {state.read("/root/qexo/nvram").value_or("(none)"),
            state.read("/root/var/log/syslog.log").value_or("(none)")};
}

// Removes one piece at a time from a host that has been used and checks that an ordinary run puts
// that piece back, names it on stderr and leaves NVRAM, log and marker as they were.
TEST(Simhost, MissingPieceIsLaidOutAloneAndSaid) {
    struct Case {
        const char *piece; // under the root
        bool directory;
        std::string said;
    };
    // The last column is the name as simhost reports it: without the leading slash, and with a
    // trailing one for a directory.
    const std::vector<Case> cases = {
        {"/vmfs/devices/char/mem/smbios", false, "vmfs/devices/char/mem/smbios"},
        {"/sbin/localcli", false, "sbin/localcli"},
        {"/etc/vmware/snmp.xml", false, "etc/vmware/snmp.xml"},
        {"/var/db/esximg/bulletins", true, "var/db/esximg/bulletins/"},
        {"/etc/config/ent_mib", true, "etc/config/ent_mib/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.piece);
        // A new state directory for each case, so that the report can name just the one piece
        // removed here.
        TempRoot state;
        set_up_host(state);
        const Kept before = kept(state);
        const std::string path = root_of(state) + c.piece;
        // Taken before the removal, for the comparison at the end. It is used for the file cases;
        // for a directory the report and the kept state are what is checked.
        const std::string content = state.read(std::string("/root") + c.piece).value_or("");
        std::filesystem::remove_all(path);

        const RunResult r = simhost_run(state, {"zul_esxcli", "-s"});
        EXPECT_EQ(r.out, kTrapOn);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "simhost: laid out again what was missing from " + root_of(state) + ": " +
                             c.said + " (the rest is kept)\n");
        const Kept after = kept(state);
        EXPECT_EQ(after.nvram, before.nvram);
        EXPECT_EQ(after.log, before.log);
        EXPECT_TRUE(state.exists(kMarker));
        if (!c.directory) {
            // The switch last given is laid out again: SNMP stays disabled.
            EXPECT_EQ(state.read(std::string("/root") + c.piece), content);
        }
    }
}

// Two pieces missing at once are named in one line with a blank between them. The marker goes with
// its directory and the log comes back empty, yet the interval survives because it is stored in
// the NVRAM file.
TEST(Simhost, MissingLogMarkersDirectoryAndBulletinsKeepTheNvram) {
    TempRoot state;
    set_up_host(state);
    const std::string nvram = *state.read("/root/qexo/nvram");
    std::filesystem::remove_all(root_of(state) + "/opt/zuld/tmp");
    std::filesystem::remove(root_of(state) + "/var/log/syslog.log");
    const RunResult r = simhost_run(state, {"zul_esxcli", "-s"});
    EXPECT_EQ(r.out, kTrapOn);
    EXPECT_EQ(r.err, "simhost: laid out again what was missing from " + root_of(state) +
                         ": opt/zuld/tmp/ var/log/syslog.log (the rest is kept)\n");
    EXPECT_EQ(state.read("/root/qexo/nvram"), nvram);
    EXPECT_EQ(state.read("/root/var/log/syslog.log"), "");
    // An untouched host says nothing more.
    EXPECT_EQ(simhost_run(state, {"zul_esxcli", "-s"}).err, "");
}

// A root with something of the wrong kind in it is not repaired like one with a missing piece.
// simhost exits with 2, says what is wrong and leaves the host alone until --reset is given.
TEST(Simhost, UnusableRootIsRefusedUntilReset) {
    struct Case {
        const char *name;
        // A plain function pointer is enough, since the lambdas below capture nothing and get the
        // root as their argument.
        void (*damage)(const std::string &root);
        const char *why;
    };
    const std::vector<Case> cases = {
        {"root is a file",
         [](const std::string &root) {
             // The real root is moved aside rather than deleted, which frees its name for the
             // file.
             std::filesystem::rename(root, root + ".away");
             std::FILE *f = std::fopen(root.c_str(), "w");
             std::fputs("x", f);
             std::fclose(f);
         },
         "it is not a directory"},
        {"SMBIOS image is a directory",
         [](const std::string &root) {
             const std::string image = root + "/vmfs/devices/char/mem/smbios";
             std::filesystem::remove(image);
             std::filesystem::create_directory(image);
         },
         "vmfs/devices/char/mem/smbios is not a file"},
        {"log directory is a file",
         [](const std::string &root) {
             std::filesystem::remove_all(root + "/var/log");
             std::FILE *f = std::fopen((root + "/var/log").c_str(), "w");
             std::fclose(f);
         },
         "var/log is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot state;
        set_up_host(state);
        const std::string nvram = *state.read("/root/qexo/nvram");
        c.damage(root_of(state));
        // The refusal must be the same with a program to run and with none, where simhost would
        // otherwise print its status line.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"zul_esxcli", "-s"}, std::vector<std::string>{}}) {
            const RunResult r = simhost_run(state, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "simhost: cannot use the host root " + root_of(state) + ": " + c.why +
                                 "; ./simhost --reset lays out a new host there (discarding its "
                                 "NVRAM, markers and log)\n");
        }
        // In the file case the root's old content now lies under another name, so there is no
        // NVRAM to read at the usual path.
        if (std::string(c.name) != "root is a file") {
            EXPECT_EQ(state.read("/root/qexo/nvram"), nvram) << "nothing discarded";
        }
        // --reset gives a new host in place of the damaged one: the interval is back to 0, the
        // marker is gone and nothing is said on stderr.
        const RunResult reset = simhost_run(state, {"--reset", "zul_esxcli", "-s"});
        EXPECT_EQ(reset.out, kTrapOff);
        EXPECT_EQ(reset.status, 0);
        EXPECT_EQ(reset.err, "");
        EXPECT_FALSE(state.exists(kMarker));
    }
}

// Checks that the status line follows the state of the host, through given switches, remembered
// switches, and files alone.
TEST(Simhost, StatusLineSaysWhatTheFilesSay) {
    TempRoot state;
    const std::string prefix = "simhost: host root " + root_of(state) + ": ";
    EXPECT_EQ(simhost_run(state, {}).out, prefix + "supported server, SNMP enabled\n");
    EXPECT_EQ(simhost_run(state, {"--unsupported", "--snmp-disabled"}).out,
              prefix + "unsupported server, SNMP disabled\n");
    // The switches last: a later run without them says the same.
    EXPECT_EQ(simhost_run(state, {}).out, prefix + "unsupported server, SNMP disabled\n");
    // Without the remembered choices (an older state directory), the
    // description still comes from the host's files.
    std::filesystem::remove(state.path() + "/pci");
    // With both remembered choices removed, the unchanged answer below can come from nowhere but
    // the files under the root.
    std::filesystem::remove(state.path() + "/snmp");
    RunResult r = simhost_run(state, {});
    EXPECT_EQ(r.out, prefix + "unsupported server, SNMP disabled\n");
    EXPECT_EQ(r.err, "");
    // A localcli with content of its own is neither replaced nor taken for one of the two known
    // listings; the status line names it instead.
    state.write("/root/sbin/localcli", "#!/bin/sh\necho mine\n", 0755);
    r = simhost_run(state, {});
    EXPECT_EQ(r.out,
              prefix + "server with a PCI listing of its own (sbin/localcli), SNMP disabled\n");
}

// Losing the whole root differs from losing a piece. There is no NVRAM left to keep, so the run
// starts from interval 0 and the message speaks of a new host.
TEST(Simhost, RemovedRootIsLaidOutAnewAndSaid) {
    TempRoot state;
    set_up_host(state);
    std::filesystem::remove_all(root_of(state));
    const RunResult r = simhost_run(state, {"zul_esxcli", "-s"});
    EXPECT_EQ(r.out, kTrapOff);
    EXPECT_EQ(r.err,
              "simhost: the host root " + root_of(state) + " was missing: laid out a new host\n");
}

// A bulletin that is a FIFO: `zul_diag software` blocks on it until the
// test lets it go, so that a run is held in the middle of its program.
class HeldRun {
  public:
    // The bulletins directory must exist already, so set_up_host has to run first. A failure of
    // mkfifo is not reported here; tests ask made() before they rely on the FIFO.
    explicit HeldRun(const TempRoot &state) : fifo_(state.path() + kBulletins + "/zz-held.xml") {
        ::mkfifo(fifo_.c_str(), 0644);
    }
    // Lets a blocked reader go and removes the FIFO even when a failed ASSERT leaves the test
    // early.
    ~HeldRun() { release(); }
    // A copy would close the same descriptor and unlink the same path a second time.
    HeldRun(const HeldRun &) = delete;
    HeldRun &operator=(const HeldRun &) = delete;

    bool made() const {
        struct stat st {};
        return ::stat(fifo_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }
    // Waits until a program has the FIFO open for reading; it then waits
    // in its read until release.
    bool wait_for_reader() {
        return wait_for([&] {
            // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody has it open for
            // reading, so the first success proves that the reader is there. O_CLOEXEC keeps the
            // descriptor out of programs started later; a copy held by one of them would keep the
            // reader from seeing the end of the file after release.
            writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer_ >= 0;
        });
    }
    // Lets the reader go on: it reads an empty bulletin.
    void release() {
        // Closing the last writing end gives the reader end of file, and the unlink keeps later
        // runs from blocking on the same name. Setting writer_ to -1 means that the destructor
        // does not close it again after an explicit release.
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
        ::unlink(fifo_.c_str());
    }

  private:
    std::string fifo_;
    int writer_ = -1;
};

// The simulator's process id from its pid file. A missing or still empty file gives nullopt, so
// callers can poll while a simulator starts.
std::optional<pid_t> serving_sim(const TempRoot &state) {
    const auto text = state.read("/root/qexo/qexo_sim.pid");
    if (!text || text->empty()) return std::nullopt;
    return static_cast<pid_t>(std::stoi(*text));
}

// Signal 0 delivers nothing; kill just checks that the process can be signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// SIGKILL cannot be caught, so simhost gets no chance to clean up. The simulator has to end by
// itself, and the program left over from the killed run must still keep the next run off the host.
TEST(Simhost, KilledSimhostLeavesNoSimulatorAndTheNextRunWorks) {
    TempRoot state;
    set_up_host(state);
    // Taken before the FIFO exists, as the listing to compare with at the end.
    const std::string software = simhost_run(state, {"zul_diag", "software"}).out;
    ASSERT_FALSE(software.empty());
    HeldRun held(state);
    ASSERT_TRUE(held.made());

    Spawned first(state.path(), simhost(), on(state, {"zul_diag", "software"}));
    // From here on the program is known to be blocked in its read, so the kill comes in the middle
    // of a run with its simulator serving.
    ASSERT_TRUE(held.wait_for_reader()) << first.err_text();
    ASSERT_TRUE(serving_sim(state).has_value());
    // Remembered now, because the pid file is expected to disappear once simhost is dead.
    const pid_t sim = *serving_sim(state);
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait().signal, SIGKILL);

    // The simulator ends with its simhost and removes its sockets and pid file.
    EXPECT_TRUE(wait_for([&] { return !state.exists("/root/qexo/qexo_sim.pid"); }));
    EXPECT_TRUE(wait_for([&] { return !alive(sim); }));
    EXPECT_FALSE(state.exists("/root/vmfs/devices/char/vmkdriver/mpchan-d0ccb0"));

    // The killed run's program still holds the host: the next run waits for
    // it, then works.
    Spawned next(state.path(), simhost(), on(state, {"zul_esxcli", "-s"}));
    // Releasing before this message appears could let the next run find the host already free, and
    // the waiting would go untested.
    EXPECT_TRUE(wait_for([&] { return next.err_text().find("waiting") != std::string::npos; }));
    held.release();
    const RunResult r = next.wait();
    EXPECT_EQ(r.out, kTrapOn);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "simhost: waiting for a program of an earlier run on host " + root_of(state) +
                         " to end\n");
    EXPECT_EQ(simhost_run(state, {"zul_diag", "software"}).out, software);
}

// With the first simhost alive, the second names its process id while it waits, unlike the message
// for a program whose simhost was killed. Both then finish with their usual output.
TEST(Simhost, OverlappingRunsTakeTurns) {
    TempRoot state;
    set_up_host(state);
    const std::string software = simhost_run(state, {"zul_diag", "software"}).out;
    HeldRun held(state);
    ASSERT_TRUE(held.made());

    Spawned first(state.path(), simhost(), on(state, {"zul_diag", "software"}));
    ASSERT_TRUE(held.wait_for_reader()) << first.err_text();
    Spawned second(state.path(), simhost(), on(state, {"zul_esxcli", "-s"}));
    ASSERT_TRUE(wait_for([&] { return second.err_text().find("waiting") != std::string::npos; }))
        << second.err_text();
    EXPECT_TRUE(alive(second.pid())) << "the second run waits";
    held.release();

    const pid_t first_pid = first.pid();
    const RunResult one = first.wait();
    EXPECT_EQ(one.status, 0);
    // The held bulletin read empty comes after the others.
    EXPECT_EQ(one.out.rfind(software, 0), 0u) << one.out;
    EXPECT_EQ(one.err, "");
    const RunResult two = second.wait();
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.out, kTrapOn);
    EXPECT_EQ(two.err, "simhost: waiting for simhost process " + std::to_string(first_pid) +
                           ", which is running on host " + root_of(state) + "\n");
    EXPECT_FALSE(state.exists("/root/qexo/qexo_sim.pid"));
}

// With SIMHOST_WAIT at 0 a run gives up at once with status 2. It asks for 10 minutes where 5 are
// stored, so an unchanged NVRAM shows that its program did not take effect.
TEST(Simhost, ARunThatCannotWaitIsToldTheHostIsBusy) {
    TempRoot state;
    set_up_host(state);
    HeldRun held(state);
    ASSERT_TRUE(held.made());
    Spawned first(state.path(), simhost(), on(state, {"zul_diag", "software"}));
    ASSERT_TRUE(held.wait_for_reader()) << first.err_text();
    const std::string nvram = *state.read("/root/qexo/nvram");
    const RunResult r = zul::testing::run(simhost(), on(state, {"zul_esxcli", "-e", "10", "M"}),
                                          {{"SIMHOST_WAIT", "0"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string pid = std::to_string(first.pid());
    EXPECT_EQ(r.err, "simhost: waiting for simhost process " + pid + ", which is running on host " +
                         root_of(state) + "\nsimhost: host " + root_of(state) +
                         " is busy: another run held it for all of 0 seconds (its simhost "
                         "process: " +
                         pid + ")\n");
    EXPECT_EQ(state.read("/root/qexo/nvram"), nvram) << "the refused run changed nothing";
    held.release();
    EXPECT_EQ(first.wait().status, 0);
}

// Six runs are started before the first is waited for. Even ones show the interval, odd ones set
// the 5 minutes it already has, so the expected output is the same in whatever order they get
// their turn.
TEST(Simhost, ManyOverlappingRunsAllFinish) {
    TempRoot state;
    set_up_host(state);
    std::vector<std::unique_ptr<Spawned>> runs;
    runs.reserve(6);
    for (int i = 0; i < 6; ++i) {
        runs.push_back(std::make_unique<Spawned>(
            state.path(), simhost(),
            on(state, i % 2 == 0 ? std::vector<std::string>{"zul_esxcli", "-s"}
                                 : std::vector<std::string>{"zul_esxcli", "-e", "5", "M"})));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult r = runs[i]->wait();
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out, i % 2 == 0 ? kTrapOn
                                    : "Periodic Test Trap is already Enabled with the same "
                                      "Interval [300 second(s)].\n")
            << i;
    }
}

TEST(Simhost, LiveSimulatorOnTheRootIsNamed) {
    TempRoot state;
    set_up_host(state);
    // A simulator that some other process started on the same root.
    Spawned other(state.path(), zul::testing::build_dir() + "/qexo_sim",
                  {"--root", root_of(state)});
    // An empty optional does not equal a pid, so this waits until the pid file exists and names
    // the new simulator. Starting simhost sooner could find the root not yet served.
    ASSERT_TRUE(wait_for([&] { return serving_sim(state) == other.pid(); })) << other.err_text();
    const RunResult r = simhost_run(state, {"zul_esxcli", "-s"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string pid = std::to_string(other.pid());
    EXPECT_NE(r.err.find("qexo_sim: " + root_of(state) + " is served by qexo_sim process " + pid),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("stop it with: kill " + pid + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("simhost: qexo_sim did not start\n"), std::string::npos) << r.err;
    // Once the foreign simulator has been stopped, the same command works and still finds the
    // stored interval.
    other.signal(SIGTERM);
    EXPECT_EQ(other.wait().status, 0);
    EXPECT_EQ(simhost_run(state, {"zul_esxcli", "-s"}).out, kTrapOn);
}

// A missing value, an empty one after "=", and an empty argument must be refused alike. on() is
// not used here, since it would add a good --state and --build of its own.
TEST(Simhost, StateDirectoryOptionsAreChecked) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--state"}, std::vector<std::string>{"--state="},
          std::vector<std::string>{"--build", ""}}) {
        const RunResult r = zul::testing::run(simhost(), args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("needs a directory"), std::string::npos) << r.err;
    }
}

} // namespace
