// A listing command read within a deadline: whatever the command left
// running in its group ends with the reader, even when the shell itself
// has already exited. And the deadlines that the sim build shortens.
#include "harness.h"
#include "host/host.h"
#include "host/host_sim.h"
#include "support/process_end.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using zul::testing::TempRoot;

TEST(CommandOutputEnd, NothingTheShellLeftInItsGroupOutlivesTheReader) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    const struct {
        const char *what;
        const char *command;
        bool expires;
    } cases[] = {
        // The shell exits at once; the sleep holds the output open, so the
        // read ends at the deadline.
        {"the child holds the output", "sleep 1000 & echo $!", true},
        // The output ends with the shell; the sleep stays in the group.
        {"the child let the output go", "sleep 1000 >/dev/null & echo $!", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        {
            zul::host::CommandOutput out(c.command, std::chrono::milliseconds(300));
            ASSERT_TRUE(out.started());
            char buf[64];
            long got = 0;
            while ((got = out.read(buf, sizeof buf)) > 0)
                text.append(buf, static_cast<std::size_t>(got));
            EXPECT_EQ(out.expired(), c.expires);
        }
        const int left = std::atoi(text.c_str());
        ASSERT_GT(left, 1) << text;
        EXPECT_TRUE(zul::testing::process_ends(left)) << "pid " << left << " still runs";
    }
}

TEST(CommandOutputEnd, TheCommandReadsNothing) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    // A word that starts with / is a host path, mapped under the root.
    zul::host::CommandOutput out("fd=/proc/self/fd/0; readlink $fd", std::chrono::seconds(60));
    std::string text;
    char buf[64];
    long got = 0;
    while ((got = out.read(buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(got));
    EXPECT_EQ(text, "/dev/null\n");
}

// The renderer's deadline for a tool: shortened in the sim build only by a
// whole number of milliseconds below it, never lengthened.
TEST(ToolDeadline, ShortenedOnlyByAValidSmallerValue) {
    using std::chrono::milliseconds;
    const milliseconds wanted = std::chrono::seconds(300);
    const struct {
        const char *value; // nullptr: unset
        milliseconds deadline;
    } cases[] = {
        {nullptr, wanted},      {"250", milliseconds(250)},
        {"0", milliseconds(0)}, {"400000", wanted},
        {"soon", wanted},       {"25x", wanted},
        {"-5", wanted},         {"", wanted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            ::unsetenv("ZUL_SIM_TOOL_DEADLINE_MS");
        } else {
            ::setenv("ZUL_SIM_TOOL_DEADLINE_MS", c.value, 1);
        }
        EXPECT_EQ(zul::host::tool_deadline(wanted), c.deadline);
        // The listing command's deadline has a variable of its own.
        EXPECT_EQ(zul::host::command_deadline(wanted), wanted);
    }
    ::unsetenv("ZUL_SIM_TOOL_DEADLINE_MS");
}

} // namespace
