// Running a program without a shell: its exit status or signal, its output
// (kept up to a cap, the rest still drained), standard input, a program
// that cannot start, the deadline with its process group, and a child that
// the kernel reaped itself (an ignored SIGCHLD).
#include "base/spawn.h"
#include "support/process_end.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zul::base::Ending;
using zul::base::ProgramOptions;
using zul::base::ProgramRun;
using zul::base::run_program;

ProgramRun sh(const std::string &script, const ProgramOptions &options = {}) {
    const std::vector<std::string> argv{"sh", "-c", script};
    return run_program("/bin/sh", argv, options);
}

TEST(RunProgram, ReportsExitStatusAndOutput) {
    struct Case {
        const char *script;
        int status;
        const char *out;
    };
    const Case cases[] = {
        {"printf 'a b\\n'", 0, "a b\n"},
        {"printf x; exit 3", 3, "x"},
        {"exit 255", 255, ""},
        // The words reach the program as they are: no shell between.
        {"printf '%s|' \"$0\" \"$@\"", 0, "sh|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const ProgramRun run = sh(c.script);
        EXPECT_EQ(run.ending, Ending::exited);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
    const std::vector<std::string> argv{"printf", "%s|", "a b", "$HOME", "*"};
    const ProgramRun run = run_program("/usr/bin/printf", argv);
    ASSERT_TRUE(run.started()) << run.start_error;
    EXPECT_EQ(run.ending, Ending::exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a b|$HOME|*|");
}

TEST(RunProgram, ReportsTheSignalThatEndedIt) {
    const ProgramRun run = sh("printf y; kill -TERM $$");
    EXPECT_EQ(run.ending, Ending::signalled);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out, "y");
}

TEST(RunProgram, KeepsOutputUpToTheCapAndDrainsTheRest) {
    ProgramOptions options;
    options.max_output = 10;
    // Far more than a pipe holds: the program would block, and never exit
    // with 7, if the output past the cap were not read.
    const ProgramRun run = sh("head -c 1000000 /dev/zero | tr '\\0' z; exit 7", options);
    EXPECT_EQ(run.ending, Ending::exited);
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out, std::string(10, 'z'));
}

TEST(RunProgram, StandardInputFromDevNull) {
    ProgramOptions options;
    options.stdin_null = true;
    const ProgramRun run = sh("wc -c; readlink /proc/self/fd/0", options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "0\n/dev/null\n");
}

TEST(RunProgram, StandardErrorJoinsTheOutputOnlyWhenAsked) {
    ProgramOptions options;
    EXPECT_EQ(sh("printf out; printf err >&2", options).out, "out");
    options.stderr_too = true;
    EXPECT_EQ(sh("printf out; printf err >&2", options).out, "outerr");
}

TEST(RunProgram, AMissingProgramDoesNotStart) {
    const std::string path = "/nonexistent/zul-no-such-program";
    const std::vector<std::string> argv{"zul-no-such-program"};
    const ProgramRun run = run_program(path, argv);
    EXPECT_EQ(run.ending, Ending::not_started);
    EXPECT_FALSE(run.started());
    EXPECT_EQ(run.error, ENOENT);
    EXPECT_EQ(run.start_error, path + ": " + std::strerror(ENOENT));
    EXPECT_TRUE(run.out.empty());
}

TEST(RunProgram, AProgramInAGroupOfItsOwnAndItsChildrenEndAtTheDeadline) {
    struct Case {
        const char *what;
        const char *script; // prints the pid of a process it leaves running
    };
    const Case cases[] = {
        {"keeps its output open", "echo $$; exec sleep 1000"},
        {"closes its output but does not exit", "echo $$; exec >/dev/null; exec sleep 1000"},
        {"exits, its child holding the output", "sleep 1000 & echo $!"},
        {"waits for a child that closed the output", "sleep 1000 >/dev/null & echo $!; wait"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramOptions options;
        options.own_group = true;
        options.deadline = milliseconds(100);
        const ProgramRun run = sh(c.script, options);
        EXPECT_EQ(run.ending, Ending::timed_out);
        EXPECT_EQ(run.deadline, milliseconds(100));
        const int left = std::atoi(run.out.c_str());
        ASSERT_GT(left, 1) << run.out;
        EXPECT_TRUE(zul::testing::process_ends(left)) << "pid " << left << " still runs";
    }
}

TEST(RunProgram, AProgramThatEndsInTimeIsNotStopped) {
    ProgramOptions options;
    options.own_group = true;
    options.deadline = std::chrono::seconds(60);
    const ProgramRun run = sh("printf done; exit 4", options);
    EXPECT_EQ(run.ending, Ending::exited);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "done");
}

// With SIGCHLD ignored the kernel reaps the child itself: the run is lost,
// not an exit status, until the default disposition is back.
TEST(RunProgram, AChildReapedByTheKernelIsLostUntilSigchldIsRestored) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    for (const bool with_deadline : {false, true}) {
        SCOPED_TRACE(with_deadline ? "with a deadline" : "without a deadline");
        ProgramOptions options;
        if (with_deadline) options.deadline = std::chrono::seconds(60);
        const ProgramRun lost = sh("printf x; exit 3", options);
        EXPECT_EQ(lost.ending, Ending::lost);
        EXPECT_EQ(lost.error, ECHILD);
        EXPECT_EQ(lost.out, "x");
    }
    zul::base::restore_child_signal();
    const ProgramRun run = sh("printf x; exit 3");
    EXPECT_EQ(run.ending, Ending::exited);
    EXPECT_EQ(run.status, 3);
    ASSERT_EQ(::sigaction(SIGCHLD, &old, nullptr), 0);
}

// The programs a program starts sit in its folder: the root's too.
TEST(PathIn, JoinsTheFolderAndTheName) {
    EXPECT_EQ(zul::base::path_in("/opt/zuld/bin", "zul_spawn_guard"),
              "/opt/zuld/bin/zul_spawn_guard");
    EXPECT_EQ(zul::base::path_in("/", "zul_esxcli"), "/zul_esxcli");
}

} // namespace
