// The simulated host's files, commands and log under a host root.
#include "harness.h"
#include "host/host.h"
#include "host/host_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using zul::testing::TempRoot;

// Puts the simulated host to work on a root directory and looks at the outcome from both sides:
// through the host calls and directly on the real files. Every test calls set_root first, because
// the root outlives a test and would otherwise be the one set last. The first tests compare mapped
// paths and commands as text, and the next runs such commands through a shell. The rest read back
// log lines, follow a temporary file through its rename, and check which documents open, with
// inotify as the witness for those that must not.
TEST(HostSim, PathsMapUnderTheRoot) {
    zul::host::sim::set_root("/some/root/");
    // The slash that ends the root and the one that starts the path become a single slash in the
    // result.
    EXPECT_EQ(zul::host::sim::map_path("/etc/vmware/snmp.xml"), "/some/root/etc/vmware/snmp.xml");
    EXPECT_EQ(zul::host::sim::map_path("relative/x"), "relative/x");
    // With / as the root a host path maps to itself, not to //tmp/a.
    zul::host::sim::set_root("/");
    EXPECT_EQ(zul::host::sim::map_path("/tmp/a"), "/tmp/a");
}

TEST(HostSim, CommandsGetTheirPathWordsMappedAndQuoted) {
    // The single quote in the root cannot stand inside single quotes, so the mapping closes the
    // quotes, adds an escaped quote and opens them again: o'o becomes o'\''o. The dollar sign
    // needs no more than the quotes.
    zul::host::sim::set_root("/r o'o$t");
    EXPECT_EQ(zul::host::sim::map_command("touch /opt/zuld/tmp/x.text"),
              "touch '/r o'\\''o$t/opt/zuld/tmp/x.text'");
    // The command word itself is mapped too; the words without a leading slash stay bare.
    EXPECT_EQ(zul::host::sim::map_command("/sbin/localcli hardware pci list"),
              "'/r o'\\''o$t/sbin/localcli' hardware pci list");
}

// A root with blanks, quotes and dollar signs still reaches its own files
// through the shell.
TEST(HostSim, ShellCommandsWorkUnderAnAwkwardRoot) {
    TempRoot base;
    const std::string root = base.path() + "/a b'c$HOME\"d";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    zul::host::sim::set_root(root);
    ASSERT_EQ(zul::host::mkdir("/opt", 0755), 0);
    EXPECT_EQ(zul::host::system("touch /opt/marker.text"), 0);
    struct stat st {};
    EXPECT_EQ(::stat((root + "/opt/marker.text").c_str(), &st), 0);
    EXPECT_EQ(zul::host::stat("/opt/marker.text", &st), 0);

    // The script echoes its arguments, so the line read back shows that the quoted path stayed one
    // word and the three arguments arrived unchanged.
    base.write("/a b'c$HOME\"d/sbin/localcli", "#!/bin/sh\necho \"args: $*\"\n", 0755);
    std::FILE *p = zul::host::popen("/sbin/localcli hardware pci list", "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "args: hardware pci list\n");
    EXPECT_EQ(zul::host::pclose(p), 0);
}

TEST(HostSim, LogLinesCarryFacilityPriorityIdentityAndPid) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    // The message ends in a lone percent sign and a newline: the first must come through as it is,
    // the second must not add an empty line to the log.
    zul::host::log_message("SYSLOG_NAME", LOG_PID, LOG_DAEMON, LOG_INFO, "first 100%\n");
    // A facility given within the priority, local3 here, wins over the daemon default, and without
    // LOG_PID the brackets are left out.
    zul::host::log_message("other", 0, LOG_DAEMON, LOG_LOCAL3 | LOG_ERR, "second");
    const auto lines = root.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "daemon.info SYSLOG_NAME[" + std::to_string(::getpid()) + "]: first 100%");
    EXPECT_EQ(lines[1], "local3.err other: second");
}

TEST(HostSim, LogMaskDropsPrioritiesOutsideIt) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    // The mask outlives the test, so the old one is kept and put back below.
    const int old = zul::host::setlogmask(LOG_UPTO(LOG_ERR));
    zul::host::log_message("x", 0, LOG_DAEMON, LOG_INFO, "dropped");
    zul::host::setlogmask(LOG_UPTO(LOG_DEBUG));
    zul::host::log_message("x", 0, LOG_DAEMON, LOG_DEBUG, "kept");
    zul::host::setlogmask(old);
    EXPECT_EQ(root.log_lines(), std::vector<std::string>{"daemon.debug x: kept"});
}

TEST(HostSim, TemporaryFilesAreNamedByTheirHostPath) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    root.mkdirs("/etc/config");
    // This must be a writable array, since mkstemp replaces the X characters in place. The name
    // comes back without the root, so it can go straight to rename, which maps it again.
    char name[] = "/etc/config/.tmpXXXXXX";
    const int fd = zul::host::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(std::string(name).rfind("/etc/config/.tmp", 0), 0u);
    EXPECT_TRUE(root.exists(name));
    EXPECT_EQ(zul::host::rename(name, "/etc/config/done"), 0);
    EXPECT_TRUE(root.exists("/etc/config/done"));
}

TEST(HostSim, DocumentsOpenOnlyAsRegularFiles) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    root.write("/etc/doc.xml", "<enable>true</enable>\n");
    // The link holds the real path under the root, as the kernel follows links without any
    // mapping.
    ASSERT_EQ(::symlink(root.at("/etc/doc.xml").c_str(), root.at("/etc/link.xml").c_str()), 0);
    ASSERT_EQ(::mkfifo(root.at("/etc/fifo.xml").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", root.at("/etc/zero.xml").c_str()), 0);
    root.mkdirs("/etc/dir.xml");
    const struct {
        const char *path;
        bool opens;
        int error;
    } cases[] = {
        {"/etc/doc.xml", true, 0},           {"/etc/link.xml", true, 0},
        {"/etc/fifo.xml", false, EINVAL}, // no writer: the open must not wait for one
        {"/etc/zero.xml", false, EINVAL},    {"/etc/dir.xml", false, EINVAL},
        {"/etc/missing.xml", false, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared on each turn, so that an error left by the case before cannot pass for this one.
        errno = 0;
        std::FILE *f = zul::host::fopen_regular(c.path);
        EXPECT_EQ(f != nullptr, c.opens);
        if (f == nullptr) {
            EXPECT_EQ(errno, c.error);
            continue;
        }
        char line[64] = "";
        ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
        EXPECT_STREQ(line, "<enable>true</enable>\n");
        // The caller must get a stream in blocking mode, whatever way it was opened.
        EXPECT_EQ(::fcntl(::fileno(f), F_GETFL) & O_NONBLOCK, 0);
        std::fclose(f);
    }
}

// Refused paths are never opened: an open of a FIFO or a device node is an
// action of its own (a FIFO's writer sees a reader). inotify reports every
// open of the watched nodes.
TEST(HostSim, RefusedDocumentsAreNotOpened) {
    TempRoot root;
    zul::host::sim::set_root(root.path());
    root.mkdirs("/etc");
    ASSERT_EQ(::mkfifo(root.at("/etc/fifo.xml").c_str(), 0644), 0);
    std::vector<std::string> paths = {"/etc/fifo.xml"};
    // A device node of its own (not /dev/zero, which others open).
    if (::mknod(root.at("/etc/zero.xml").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0)
        paths.push_back("/etc/zero.xml");
    // Non-blocking, so that a read with no event waiting returns EAGAIN and does not hang the
    // test.
    const zul::base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    for (const auto &p : paths) {
        SCOPED_TRACE(p);
        ASSERT_GE(::inotify_add_watch(watch.get(), root.at(p).c_str(), IN_OPEN), 0);
        errno = 0;
        EXPECT_EQ(zul::host::fopen_regular(p.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    char events[4096];
    EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "a refused node was opened";
    EXPECT_EQ(errno, EAGAIN);
    // The watch sees opens at all: a reader that is not refused.
    const zul::base::UniqueFd reader(
        ::open(root.at("/etc/fifo.xml").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader.valid());
    EXPECT_GT(::read(watch.get(), events, sizeof events), 0);
}

} // namespace
