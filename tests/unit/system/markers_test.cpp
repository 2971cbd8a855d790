// Marker files of the reverse proxy service under a host root.
#include "host/host_sim.h"
#include "support/harness.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

using zul::testing::TempRoot;

// Checks the functions that signal the state of a service through marker files: one marker for
// running and two for stop requests. Each test gets a fresh temporary root into which host paths
// are mapped, so the functions use their usual paths while the test looks at the files through
// root. The presence of a file is the signal, and old modification times show whether an existing
// file was touched.
constexpr const char *kRunning = "/opt/zuld/tmp/pqtrevrunning.text";
constexpr const char *kZulStop = "/opt/zuld/tmp/pqtrevzulstop.text";
constexpr const char *kBmcStop = "/opt/zuld/tmp/pqtrevbmcstop.text";

class MarkersTest : public ::testing::Test {
  protected:
    // The root has to be set before a marker function runs. The directory is needed too, because
    // touch creates files but not their parent directories.
    void SetUp() override {
        zul::host::sim::set_root(root.path());
        root.mkdirs("/opt/zuld/tmp");
    }

    // Sets a file's modification time far in the past, so that a touch is seen.
    void age(const char *host_path) const {
        // Access and modification time both become 1000 seconds after the epoch, so a touch today
        // gives a far larger value.
        const struct timeval times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimes(root.at(host_path).c_str(), times), 0);
    }
    time_t mtime(const char *host_path) const {
        struct stat st {};
        // An absent file gives -1, which fails the checks for more than 1000 as well as those for
        // exactly 1000.
        if (::stat(root.at(host_path).c_str(), &st) != 0) return -1;
        return st.st_mtime;
    }

    TempRoot root;
};

TEST_F(MarkersTest, StopCreatesBothStopMarkers) {
    EXPECT_EQ(stop_pqtrevzul_found(), 0);
    EXPECT_EQ(stop_pqtrevbmc_found(), 0);
    stop_pqtrev();
    EXPECT_TRUE(root.exists(kZulStop));
    EXPECT_TRUE(root.exists(kBmcStop));
    EXPECT_EQ(stop_pqtrevzul_found(), 1);
    EXPECT_EQ(stop_pqtrevbmc_found(), 1);
    EXPECT_FALSE(root.exists(kRunning));
}

TEST_F(MarkersTest, StopRefreshesExistingStopMarkers) {
    root.write(kZulStop, "");
    root.write(kBmcStop, "");
    age(kZulStop);
    age(kBmcStop);
    stop_pqtrev();
    EXPECT_GT(mtime(kZulStop), 1000);
    EXPECT_GT(mtime(kBmcStop), 1000);
}

TEST_F(MarkersTest, SetRunningCreatesTheMarker) {
    EXPECT_EQ(pqt_rev_running(), 0);
    set_pqtrev_running();
    EXPECT_TRUE(root.exists(kRunning));
    EXPECT_EQ(pqt_rev_running(), 1);
}

TEST_F(MarkersTest, SetRunningWithMarkerPresentRunsNoCommand) {
    root.write(kRunning, "");
    age(kRunning);
    set_pqtrev_running();
    // The old time is still there, so no touch has run on the existing marker.
    EXPECT_EQ(mtime(kRunning), 1000);
}

TEST_F(MarkersTest, RemovalsTakeAwayOnlyTheirMarker) {
    root.write(kRunning, "");
    root.write(kZulStop, "");
    root.write(kBmcStop, "");
    // All three markers exist at this point, so a removal that took away too much would show in
    // the checks after it.
    del_stoppqtzul();
    EXPECT_FALSE(root.exists(kZulStop));
    EXPECT_TRUE(root.exists(kBmcStop));
    del_stoppqtbmc();
    EXPECT_FALSE(root.exists(kBmcStop));
    EXPECT_TRUE(root.exists(kRunning));
    del_pqtrev_running();
    EXPECT_FALSE(root.exists(kRunning));
    EXPECT_EQ(pqt_rev_running(), 0);
}

TEST_F(MarkersTest, RemovingAbsentMarkersIsSilent) {
    // GoogleTest captures at descriptor level, so output of a command started by these functions
    // would be caught too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    del_pqtrev_running();
    del_stoppqtzul();
    del_stoppqtbmc();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(root.log_lines().empty());
}

TEST_F(MarkersTest, DirectoryCountsAsPresent) {
    root.mkdirs(kRunning);
    root.mkdirs(kZulStop);
    root.mkdirs(kBmcStop);
    // The check asks whether the path exists, not whether it is a regular file.
    EXPECT_EQ(pqt_rev_running(), 1);
    EXPECT_EQ(stop_pqtrevzul_found(), 1);
    EXPECT_EQ(stop_pqtrevbmc_found(), 1);
}

TEST_F(MarkersTest, MissingDirectoryLeavesMarkersAbsent) {
    // Without the directory touch fails. The functions return nothing, so the failure shows only
    // in the markers still being absent.
    root.remove("/opt/zuld/tmp");
    testing::internal::CaptureStderr();
    stop_pqtrev();
    set_pqtrev_running();
    (void)testing::internal::GetCapturedStderr(); // the shell's own diagnostics
    EXPECT_EQ(stop_pqtrevzul_found(), 0);
    EXPECT_EQ(stop_pqtrevbmc_found(), 0);
    EXPECT_EQ(pqt_rev_running(), 0);
}

TEST_F(MarkersTest, StopCreatesTheZulMarkerFirst) {
    // A touch of our own, first on the search path, logs what it is asked
    // to create, so that the order of the two commands shows.
    root.write("/bin-log/touch", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/calls\"\n", 0755);
    const char *old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ASSERT_EQ(::setenv("PATH", (root.at("/bin-log") + ":" + saved).c_str(), 1), 0);
    stop_pqtrev();
    ::setenv("PATH", saved.c_str(), 1);
    // The names arrive already mapped into the root, one line for each call.
    EXPECT_EQ(root.read("/bin-log/calls"), root.at(kZulStop) + "\n" + root.at(kBmcStop) + "\n");
}

TEST_F(MarkersTest, SystemCmdReturnsTheShellStatus) {
    EXPECT_EQ(zul_systemCmd("true"), 0);
    // The result is a wait status and not the exit code: on Linux, exit 3 comes back as 768, hence
    // the macros.
    const int status = zul_systemCmd("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(MarkersTest, SystemCmdMapsHostPaths) {
    // The path inside the command text is mapped into the root, so the file appears there and not
    // on the machine that runs the test.
    EXPECT_EQ(zul_systemCmd("touch /opt/zuld/tmp/zulesxclirestart.text"), 0);
    EXPECT_TRUE(root.exists("/opt/zuld/tmp/zulesxclirestart.text"));
}

} // namespace
