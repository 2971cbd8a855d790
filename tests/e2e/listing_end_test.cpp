// A tool stopped or killed while its PCI listing command runs leaves no
// listing process: the command runs under the guard beside the tool, which
// outlives the tool and ends the command's group. Both builds of the tool
// (the shipped one through the host emulator, where it can run).
#include "support/harness.h"
#include "support/host_layout.h"
#include "support/process_end.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using zul::testing::Build;
using zul::testing::RunResult;
using zul::testing::TempRoot;

std::vector<Build> builds() {
    if (zul::testing::shipped_unavailable().empty()) return {Build::sim, Build::shipped};
    return {Build::sim};
}

TEST(ListingEnd, AToolStoppedWhileItsListingRunsLeavesNoListing) {
    for (const Build build : builds()) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
            SCOPED_TRACE(std::string(build == Build::sim ? "sim" : "shipped") + ", signal " +
                         std::to_string(sig));
            TempRoot root;
            zul::testing::lay_out_host(root);
            // The listing command: it notes its pid where the test sees it
            // (the shipped tool sees the root's paths as the host's) and
            // waits for a child of its own.
            const std::string noted = build == Build::sim ? root.at("/opt/zuld/tmp/listing.pid")
                                                          : "/opt/zuld/tmp/listing.pid";
            root.write("/sbin/localcli",
                       "#!/bin/sh\nsleep 1000 &\necho $$ >\"" + noted + "\"\nwait\n", 0755);
            const std::string mark = "ZUL_LISTING_TEST_MARK=" + root.path();
            auto env = zul::testing::sim_env(root);
            env.emplace_back("ZUL_LISTING_TEST_MARK", root.path());
            std::unique_ptr<zul::testing::Spawned> run;
            if (build == Build::sim) {
                run = std::make_unique<zul::testing::Spawned>(
                    root.path(), zul::testing::sim_program("zul_esxcli"),
                    std::vector<std::string>{"-s"}, env);
            } else {
                // As the package installs them: the tool and its guard in
                // the host's /opt/zuld/bin, the tool run by that path inside
                // the emulator's view, where the build tree may not be seen
                // (one under /tmp lies behind the host's /tmp). On the real
                // clock: the fake one would end the listing's sleep at once.
                root.mkdirs("/opt/zuld/bin");
                for (const char *program : {"zul_esxcli", "zul_spawn_guard"}) {
                    const std::filesystem::path to =
                        std::filesystem::path(root.at("/opt/zuld/bin")) / program;
                    std::filesystem::copy_file(zul::testing::esxi_program(program), to);
                    std::filesystem::permissions(to, std::filesystem::perms(0755));
                }
                run = std::make_unique<zul::testing::Spawned>(
                    root.path(), zul::testing::host_emulator(),
                    std::vector<std::string>{"--root", root.path(), "--host-path",
                                             "/opt/zuld/bin/zul_esxcli", "-s"},
                    env);
            }
            ASSERT_TRUE(zul::testing::wait_for([&] {
                return root.read("/opt/zuld/tmp/listing.pid").value_or("").ends_with('\n');
            })) << run->err_text();
            const pid_t tool =
                build == Build::sim ? run->pid() : zul::testing::child_of(run->pid());
            ASSERT_GT(tool, 0);
            ASSERT_EQ(::kill(tool, sig), 0);
            const auto left = zul::testing::marked_after(mark, std::chrono::seconds(1));
            EXPECT_TRUE(left.empty()) << zul::testing::command_lines(left);
            const RunResult r = run->wait(std::chrono::seconds(20));
            EXPECT_EQ(r.signal, sig) << r.err;
        }
    }
}

} // namespace
