// Running a program without a shell: its exit status or signal, its output
// (kept up to a cap, the rest still drained) and a program that cannot start.
#include "base/spawn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
        EXPECT_TRUE(run.started);
        EXPECT_FALSE(run.lost);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.out, c.out);
    }
}

TEST(RunProgram, PassesArgumentsWithoutAShell) {
    const std::vector<std::string> argv{"printf", "%s|", "a b", "$HOME", "*"};
    const ProgramRun run = run_program("/usr/bin/printf", argv);
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a b|$HOME|*|");
}

TEST(RunProgram, ReportsTheSignalThatEndedIt) {
    const ProgramRun run = sh("printf y; kill -TERM $$");
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out, "y");
}

TEST(RunProgram, KeepsOutputUpToTheCapAndDrainsTheRest) {
    ProgramOptions options;
    options.max_output = 10;
    // Far more than a pipe holds: the program would block, and never exit
    // with 7, if the output past the cap were not read.
    const ProgramRun run = sh("head -c 1000000 /dev/zero | tr '\\0' z; exit 7", options);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.out, std::string(10, 'z'));
}

TEST(RunProgram, StandardInputFromDevNullOrInherited) {
    ProgramOptions options;
    options.stdin_null = true;
    const ProgramRun run = sh("wc -c; readlink /proc/self/fd/0", options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "0\n/dev/null\n");
}

TEST(RunProgram, AMissingProgramDoesNotStart) {
    const std::string path = "/nonexistent/zul-no-such-program";
    const std::vector<std::string> argv{"zul-no-such-program"};
    const ProgramRun run = run_program(path, argv);
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.spawn_errno, 0);
    EXPECT_EQ(run.start_error, path + ": " + std::strerror(run.spawn_errno));
    EXPECT_FALSE(run.exited);
    EXPECT_TRUE(run.out.empty());
}

} // namespace
