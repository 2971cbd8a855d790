// The guard between a caller and its program (zul_spawn_guard, both
// builds): a guarded run reports what an unguarded one does; nothing of the
// program's group outlives the run; and however the caller is stopped, at
// each step of the spawn, or stopped for good past the deadline, the guard
// ends the group.
#include "base/guard.h"
#include "base/spawn.h"
#include "support/harness.h"
#include "support/process_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zul::base::Ending;
using zul::base::GuardReport;
using zul::base::ProgramOptions;
using zul::base::ProgramRun;
using zul::base::SpawnStep;

ProgramRun sh(const std::string &script, const ProgramOptions &options) {
    const std::vector<std::string> argv{"sh", "-c", script};
    return zul::base::run_program("/bin/sh", argv, options);
}

// The guards a run can use: the sim build's and the esxi build's.
std::vector<std::string> guards() {
    return {zul::testing::sim_program(zul::base::kGuardProgram),
            zul::testing::esxi_program(zul::base::kGuardProgram)};
}

TEST(GuardRecord, CarriesTheReportAndItsValue) {
    const GuardReport reports[] = {GuardReport::running,   GuardReport::not_started,
                                   GuardReport::exited,    GuardReport::signalled,
                                   GuardReport::timed_out, GuardReport::stopped};
    for (const GuardReport r : reports) {
        const auto record = zul::base::encode_guard_record(r, 0x01020304);
        const auto back = zul::base::decode_guard_record(record);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->report, r);
        EXPECT_EQ(back->value, 0x01020304u);
        EXPECT_EQ(record[4], 0x04) << "little-endian";
    }
    const auto exited = zul::base::encode_guard_record(GuardReport::exited, 3);
    EXPECT_FALSE(zul::base::decode_guard_record(std::span(exited).first(7)).has_value());
    const std::uint8_t unknown[8][8] = {{0}, {7}, {0xff, 0xff, 0xff, 0xff}};
    for (const auto &bytes : unknown)
        EXPECT_FALSE(zul::base::decode_guard_record(bytes).has_value());
}

TEST(GuardedRun, ReportsWhatAnUnguardedRunReports) {
    struct Case {
        const char *script;
        Ending ending;
        int status;
        int signal;
        const char *out;
    };
    const Case cases[] = {
        {"printf 'a b\\n'", Ending::exited, 0, 0, "a b\n"},
        {"printf x; exit 3", Ending::exited, 3, 0, "x"},
        {"printf y; kill -TERM $$", Ending::signalled, 0, SIGTERM, "y"},
        {"printf z; kill -KILL $$", Ending::signalled, 0, SIGKILL, "z"},
        // Standard input, and the signals the program starts with: the
        // guard's handlers are not passed on.
        {"wc -c; cat /proc/self/status | grep -E '^Sig(Blk|Cgt)'", Ending::exited, 0, 0,
         "0\nSigBlk:\t0000000000000000\nSigCgt:\t0000000000000000\n"},
    };
    for (const auto &guard : guards()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(guard + ": " + c.script);
            ProgramOptions options;
            options.stdin_null = true;
            options.guard = guard;
            const ProgramRun run = sh(c.script, options);
            EXPECT_EQ(run.ending, c.ending);
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.signal, c.signal);
            EXPECT_EQ(run.out, c.out);
        }
        SCOPED_TRACE(guard);
        ProgramOptions options;
        options.guard = guard;
        const std::string missing = "/nonexistent/zul-no-such-program";
        const ProgramRun run =
            zul::base::run_program(missing, std::vector<std::string>{"x"}, options);
        EXPECT_EQ(run.ending, Ending::not_started);
        EXPECT_EQ(run.error, ENOENT);
        EXPECT_EQ(run.start_error, missing + ": " + std::strerror(ENOENT));
    }
}

TEST(GuardedRun, AMissingGuardIsSaid) {
    ProgramOptions options;
    options.guard = "/nonexistent/zul_spawn_guard";
    const ProgramRun run = sh("exit 0", options);
    EXPECT_EQ(run.ending, Ending::not_started);
    EXPECT_EQ(run.start_error, options.guard + ": " + std::strerror(ENOENT));
}

TEST(GuardedRun, NothingOfTheGroupOutlivesTheRun) {
    struct Case {
        const char *what;
        const char *script; // prints the pid of a process it leaves running
        Ending ending;
    };
    const Case cases[] = {
        {"exits, its child let the output go", "sleep 1000 >/dev/null & echo $!", Ending::exited},
        {"exits, its child holding the output", "sleep 1000 & echo $!", Ending::timed_out},
        {"keeps its output open", "echo $$; exec sleep 1000", Ending::timed_out},
        {"closes its output but does not exit", "echo $$; exec >/dev/null; exec sleep 1000",
         Ending::timed_out},
    };
    for (const auto &guard : guards()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(guard + ": " + c.what);
            ProgramOptions options;
            options.guard = guard;
            options.deadline = milliseconds(300);
            const ProgramRun run = sh(c.script, options);
            EXPECT_EQ(run.ending, c.ending);
            const int left = std::atoi(run.out.c_str());
            ASSERT_GT(left, 1) << run.out;
            EXPECT_TRUE(zul::testing::process_ends(left)) << "pid " << left << " still runs";
        }
    }
}

// A program that ended within its deadline ended so, however late its
// reader asks how, by reading again or by finishing: guarded as unguarded,
// the end that is known stands.
TEST(GuardedRun, AnEndWithinTheDeadlineStandsThoughItIsAskedForLate) {
    std::vector<std::string> runs = guards();
    runs.emplace_back(); // no guard
    for (const auto &guard : runs) {
        SCOPED_TRACE(guard.empty() ? "unguarded" : guard);
        ProgramOptions options;
        options.guard = guard;
        options.deadline = milliseconds(500);
        const auto past = std::chrono::steady_clock::now() + milliseconds(600);
        const std::vector<std::string> argv{"sh", "-c", "printf x; exit 3"};
        zul::base::Child child("/bin/sh", argv, options);
        ASSERT_TRUE(child.started());
        char buf[16];
        while (child.read(buf, sizeof buf) > 0) {
        }
        ASSERT_FALSE(child.expired());
        // The reader comes back once the deadline has passed.
        while (std::chrono::steady_clock::now() < past) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(past - std::chrono::steady_clock::now());
            (void)::poll(nullptr, 0, static_cast<int>(left.count()) + 1);
        }
        // A read that asks again finds the same end, still in time.
        EXPECT_EQ(child.read(buf, sizeof buf), 0);
        EXPECT_FALSE(child.expired());
        const ProgramRun run = child.finish();
        EXPECT_EQ(run.ending, Ending::exited);
        EXPECT_EQ(run.status, 3);
    }
}

// The step and signal at which the forked caller below stops itself.
SpawnStep stop_step = SpawnStep::before_spawn;
int stop_signal = SIGTERM;
void stop_here(SpawnStep step) {
    if (step == stop_step) (void)::kill(::getpid(), stop_signal);
}

// A caller in a child of the test, marked, that runs script under guard
// with the hook above; its wait status.
int stopped_caller(const std::string &guard, const std::string &script, const std::string &mark,
                   ProgramOptions options, pid_t *caller = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Stopped by SIGQUIT, the test's copy leaves no core file.
        const rlimit no_core{0, 0};
        (void)::setrlimit(RLIMIT_CORE, &no_core);
        zul::testing::carry_mark(mark);
        options.guard = guard;
        options.at_step = stop_here;
        (void)sh(script, options);
        ::_exit(0);
    }
    if (caller != nullptr) {
        *caller = pid;
        return 0;
    }
    int status = 0;
    const bool ended =
        zul::testing::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return status;
}

TEST(GuardedRun, TheGroupEndsWithACallerStoppedAtAnyStep) {
    const std::string mark = "ZUL_GUARD_TEST_MARK=" + std::to_string(::getpid());
    struct Case {
        const char *what;
        const char *script;
        std::vector<SpawnStep> steps; // the steps the run reaches
    };
    const std::vector<SpawnStep> all = {SpawnStep::before_spawn, SpawnStep::spawned,
                                        SpawnStep::running, SpawnStep::ended, SpawnStep::reaped};
    const Case cases[] = {
        {"a program that runs on",
         "sleep 1000 & exec sleep 1000",
         {SpawnStep::before_spawn, SpawnStep::spawned, SpawnStep::running}},
        {"a program that leaves a child", "sleep 1000 >/dev/null & exit 0", all},
    };
    for (const auto &guard : guards()) {
        for (const auto &c : cases) {
            for (const SpawnStep step : c.steps) {
                for (const int sig : {SIGTERM, SIGQUIT, SIGKILL}) {
                    SCOPED_TRACE(guard + ": " + c.what + ", step " +
                                 std::to_string(static_cast<int>(step)) + ", signal " +
                                 std::to_string(sig));
                    stop_step = step;
                    stop_signal = sig;
                    ProgramOptions options;
                    options.deadline = std::chrono::seconds(60);
                    const int status = stopped_caller(guard, c.script, mark, options);
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
                    const auto left = zul::testing::marked_after(mark, std::chrono::seconds(1));
                    EXPECT_TRUE(left.empty()) << zul::testing::command_lines(left);
                }
            }
        }
    }
}

// A caller that is stopped (SIGSTOP) cannot keep its deadline: the guard
// keeps it and ends the group.
TEST(GuardedRun, TheGuardKeepsTheDeadlineOfACallerThatCannot) {
    const std::string mark = "ZUL_GUARD_TEST_MARK=" + std::to_string(::getpid()) + "-stopped";
    for (const auto &guard : guards()) {
        SCOPED_TRACE(guard);
        stop_step = SpawnStep::running;
        stop_signal = SIGSTOP;
        ProgramOptions options;
        options.deadline = milliseconds(300);
        pid_t caller = -1;
        (void)stopped_caller(guard, "sleep 1000 & exec sleep 1000", mark, options, &caller);
        int status = 0;
        ASSERT_TRUE(zul::testing::wait_for(
            [&] { return ::waitpid(caller, &status, WUNTRACED) == caller; }));
        EXPECT_TRUE(WIFSTOPPED(status));
        const auto left = zul::testing::marked_after(mark, std::chrono::seconds(5), caller);
        EXPECT_TRUE(left.empty()) << zul::testing::command_lines(left);
        ::kill(caller, SIGKILL);
        ::waitpid(caller, &status, 0);
    }
}

// The guard's deadline is a little later than the caller's. A caller that
// waits for output and wakes only after the guard has killed the group
// finds the output ended: the end of the output already says the deadline
// passed, as it does when the caller's own deadline ends the program, even
// where the program itself exited in time and its child held the output.
TEST(GuardedRun, AReaderThatWakesAfterTheGuardsKillSeesTheDeadlinePassed) {
    const std::string mark = "ZUL_GUARD_TEST_MARK=" + std::to_string(::getpid()) + "-late";
    // A program that holds its output, and one that exits at once while its
    // child holds it.
    for (const auto &guard : guards()) {
        for (const char *script : {"exec sleep 1000", "sleep 1000 & exit 0"}) {
            SCOPED_TRACE(guard + ": " + script);
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t caller = ::fork();
            if (caller == 0) {
                ::close(ready[0]);
                zul::testing::carry_mark(mark);
                ProgramOptions options;
                options.guard = guard;
                options.deadline = milliseconds(300);
                const std::vector<std::string> argv{"sh", "-c", script};
                zul::base::Child child("/bin/sh", argv, options);
                if (!child.started()) ::_exit(2);
                // From here the caller's only wait is the one for output.
                (void)!::write(ready[1], "r", 1);
                char buf[16];
                while (child.read(buf, sizeof buf) > 0) {
                }
                // A reader of the output alone asks here, before any finish.
                const bool expired = child.expired();
                const ProgramRun run = child.finish();
                ::_exit(expired && run.ending == Ending::timed_out ? 0 : 1);
            }
            ::close(ready[1]);
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            // Stopped inside its wait for output, before its deadline...
            const std::string syscall_file = "/proc/" + std::to_string(caller) + "/syscall";
            ASSERT_TRUE(zul::testing::wait_for([&] {
                const long nr = std::atol(zul::testing::read_file(syscall_file).c_str());
#ifdef SYS_poll
                if (nr == SYS_poll) return true;
#endif
                return nr == SYS_ppoll;
            }));
            ASSERT_EQ(::kill(caller, SIGSTOP), 0);
            int status = 0;
            ASSERT_EQ(::waitpid(caller, &status, WUNTRACED), caller);
            ASSERT_TRUE(WIFSTOPPED(status));
            // ...and continued once the guard has ended the group at its own.
            const auto left = zul::testing::marked_after(mark, std::chrono::seconds(5), caller);
            EXPECT_TRUE(left.empty()) << zul::testing::command_lines(left);
            ASSERT_EQ(::kill(caller, SIGCONT), 0);
            ASSERT_EQ(::waitpid(caller, &status, 0), caller);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "the caller took the killed program's end for its own (status " << status << ")";
        }
    }
}

// The guard itself stopped by a signal ends the program's group first and
// says how the program ended before it ends by that signal.
TEST(GuardProgram, AStopOfTheGuardEndsTheGroupFirst) {
    for (const auto &guard : guards()) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            SCOPED_TRACE(guard + ", signal " + std::to_string(sig));
            ProgramOptions options;
            options.guard = guard;
            const std::vector<std::string> argv{"sh", "-c", "sleep 1000 & echo $!; wait"};
            zul::base::Child child("/bin/sh", argv, options);
            ASSERT_TRUE(child.started());
            char buf[32];
            const long got = child.read(buf, sizeof buf);
            ASSERT_GT(got, 0);
            const int left = std::atoi(std::string(buf, static_cast<std::size_t>(got)).c_str());
            // This test's one child is the guard.
            const pid_t guard_pid = zul::testing::child_of(::getpid());
            ASSERT_GT(guard_pid, 0);
            ASSERT_EQ(::kill(guard_pid, sig), 0);
            const ProgramRun run = child.finish();
            EXPECT_EQ(run.ending, Ending::signalled);
            EXPECT_EQ(run.signal, SIGKILL);
            EXPECT_TRUE(zul::testing::process_ends(left)) << "pid " << left << " still runs";
        }
    }
}

// The guard's reports are the guard's alone: the program does not hold
// them, so a guard that is killed is seen gone at once, while its program
// still runs, and not only once the program and all it started end.
TEST(GuardProgram, AKilledGuardIsSeenGoneThoughItsProgramRuns) {
    for (const auto &guard : guards()) {
        SCOPED_TRACE(guard);
        ProgramOptions options;
        options.guard = guard;
        options.deadline = std::chrono::seconds(20);
        const std::vector<std::string> argv{"sh", "-c",
                                            "echo $$; exec >/dev/null 2>&1; exec sleep 1000"};
        zul::base::Child child("/bin/sh", argv, options);
        ASSERT_TRUE(child.started());
        std::string out;
        char buf[32];
        for (long got; (got = child.read(buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(got));
        const pid_t program = std::atoi(out.c_str());
        ASSERT_GT(program, 1) << out;
        // This test's one child is the guard.
        const pid_t guard_pid = zul::testing::child_of(::getpid());
        ASSERT_GT(guard_pid, 0);
        ASSERT_EQ(::kill(guard_pid, SIGKILL), 0);
        const ProgramRun run = child.finish();
        EXPECT_EQ(run.ending, Ending::lost);
        // Without its guard, the program is this test's to end.
        (void)::kill(-program, SIGKILL);
        EXPECT_TRUE(zul::testing::process_ends(program));
    }
}

// A guard that does not end once the run is over (stopped, say) is
// killed, and the program's group is ended before it: nothing of the group
// outlives the run though its guard did not end it.
TEST(GuardProgram, AGuardThatDoesNotEndIsKilledAfterTheProgramsGroup) {
    for (const auto &guard : guards()) {
        SCOPED_TRACE(guard);
        ProgramOptions options;
        options.guard = guard;
        const std::vector<std::string> argv{"sh", "-c", "sleep 1000 & echo $$ $!; exec sleep 1000"};
        std::optional<zul::base::Child> child(std::in_place, "/bin/sh", argv, options);
        ASSERT_TRUE(child->started());
        std::string out;
        char buf[32];
        for (long got;
             out.find('\n') == std::string::npos && (got = child->read(buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(got));
        pid_t program = -1;
        pid_t left = -1;
        ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &program, &left), 2) << out;
        // This test's one child is the guard.
        const pid_t guard_pid = zul::testing::child_of(::getpid());
        ASSERT_GT(guard_pid, 0);
        ASSERT_EQ(::kill(guard_pid, SIGSTOP), 0);
        child.reset();
        EXPECT_TRUE(zul::testing::process_ends(guard_pid));
        EXPECT_TRUE(zul::testing::process_ends(program)) << "pid " << program << " still runs";
        EXPECT_TRUE(zul::testing::process_ends(left)) << "pid " << left << " still runs";
        (void)::kill(-program, SIGKILL);
    }
}

TEST(GuardProgram, RefusesAWrongCall) {
    for (const auto &guard : guards()) {
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{},
                                                   {"100", "/bin/true"},
                                                   {"soon", "/bin/true", "true"},
                                                   {"-1", "/bin/true", "t"}}) {
            SCOPED_TRACE(guard + " " + std::to_string(args.size()));
            const auto r = zul::testing::run(guard, args);
            EXPECT_EQ(r.status, 125);
            EXPECT_EQ(r.err.rfind("usage: zul_spawn_guard MS|- PATH ARG0", 0), 0u) << r.err;
        }
        // A whole call, but descriptors 3 and 4 are not open.
        const auto r = zul::testing::run(
            "/bin/sh", {"-c", "exec 3<&- 4>&-; exec \"$0\" 100 /bin/true true", guard});
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.err.rfind("usage: zul_spawn_guard MS|- PATH ARG0", 0), 0u) << r.err;
    }
}

} // namespace
