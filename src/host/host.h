// The host seam: every touch of the ESXi host goes through these functions.
//
// Two implementations are linked into two builds of the same library code:
//   esxi - the host's fixed paths, plain POSIX calls;
//   sim  - every absolute host path P is taken as ROOT + P (ROOT from
//          ZUL_SIM_ROOT) and the channel devices are served by qexo_sim.
// Paths passed here are always host paths ("/opt/zuld/tmp/..."); commands
// are host command lines whose absolute-path words name host files.
#pragma once

#include "base/spawn.h"
#include "base/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/types.h>

namespace zul::host {

// Checks the host before a program does anything else. The esxi build has
// nothing to check; the sim build exits with status 2 and one line on
// standard error when ZUL_SIM_ROOT is unusable. Programs call it first.
void start();

// --- files under the host's paths ---------------------------------------
int open(const char *path, int flags, mode_t mode = 0);
std::FILE *fopen(const char *path, const char *mode);
int stat(const char *path, struct stat *st);
int lstat(const char *path, struct stat *st);
int unlink(const char *path);
int rename(const char *from, const char *to);
int mkdir(const char *path, mode_t mode);
int scandir(const char *dir, struct dirent ***namelist, int (*filter)(const struct dirent *),
            int (*compar)(const struct dirent **, const struct dirent **));
// fopen(path, "r") for a file that must be a regular file: anything else
// (a FIFO, a device such as /dev/zero, a directory, a socket) is refused
// with EINVAL before it is opened; the open does not block, and the opened
// file must be the regular file that was checked (same device and inode).
// Null when refused or when fopen would fail.
std::FILE *fopen_regular(const char *path);
// mkstemp on a host path template ("/dir/nameXXXXXX"); the template is
// rewritten with the host path of the file created.
int mkstemp(char *path_template);

// --- shell commands -------------------------------------------------------
// The command line runs through /bin/sh. Words of the command that are
// absolute paths are host paths.
int system(const char *command);
std::FILE *popen(const char *command, const char *mode);
int pclose(std::FILE *pipe);

// --- a shell command read within a deadline --------------------------------
// The standard output of a command started like popen(command, "r"), in a
// process group of its own and with standard input from /dev/null, read
// with one deadline for the whole read: a read that would wait past it ends
// the group with SIGKILL and reports the end of the output, and expired()
// says so. Move-only; the destructor closes the pipe and ends the group
// before it reaps the shell, whether or not the shell has exited, so that
// no command outlives its reader (base::Child). The command runs under the
// zul_spawn_guard beside the running program when there is one, so that
// it ends with a reader that is killed too.
class CommandOutput {
  public:
    CommandOutput(const char *command, std::chrono::milliseconds deadline);
    ~CommandOutput();
    CommandOutput(CommandOutput &&other) noexcept;
    CommandOutput &operator=(CommandOutput &&other) = delete;
    CommandOutput(const CommandOutput &) = delete;
    CommandOutput &operator=(const CommandOutput &) = delete;

    // False when the command could not be started (no pipe, no process).
    bool started() const { return child_ && child_->started(); }
    bool expired() const { return child_ && child_->expired(); }
    // Up to n bytes of output: their count, 0 at the end of the output or
    // once the deadline passed, -1 on a read error.
    long read(char *buf, std::size_t n);

  private:
    std::optional<base::Child> child_;
};

// What each build gives CommandOutput: the command line /bin/sh runs, and
// the deadline it uses for one that asks for `wanted`. The esxi build takes
// both as they are; the sim build maps the command's host paths and
// shortens the deadline to ZUL_SIM_COMMAND_DEADLINE_MS milliseconds when
// that is set (tests of a command that hangs).
std::string shell_command_line(const char *command);
std::chrono::milliseconds command_deadline(std::chrono::milliseconds wanted);
// The same for the deadline that zul_esxcli_answer gives a tool: the sim
// build shortens it to ZUL_SIM_TOOL_DEADLINE_MS milliseconds when that is
// set (tests of a tool that hangs); the esxi build takes it as it is.
std::chrono::milliseconds tool_deadline(std::chrono::milliseconds wanted);
// What zul_esxcli_answer calls at each step of a tool's spawn: nothing in
// the esxi build. In the sim build, with ZUL_SIM_STOP_AT=STEP or
// STEP:SIGNAL set (STEP one of before-spawn, spawned, running, ended,
// reaped; SIGNAL one of TERM, INT, HUP, QUIT, KILL, TERM when left out),
// the program sends itself that signal at that step: tests stop the
// renderer at each step in place of racing it.
base::SpawnStepHook spawn_step_hook();

// --- system log -----------------------------------------------------------
// One message: open the log with ident/option/facility, write msg at
// priority, close the log.
void log_message(const char *ident, int option, int facility, int priority, const char *msg);
int setlogmask(int mask);

// --- the management processor's channel driver -----------------------------
// Opens a channel device instance read-write and exclusive.
int channel_open(const char *device_path);
long channel_write(int fd, const void *buf, std::size_t len);
// The driver request: places the next reply packet into buf (4096 bytes)
// and returns its length, or a negative value when there is none.
int channel_request(int fd, unsigned long request, void *buf);
void channel_close(int fd);

// --- waits and clocks -------------------------------------------------------
// Every wait and every clock read of the library and the programs. The sim
// build can run them on a fake clock for tests (host_sim.h).
void sleep(unsigned seconds);
void usleep(useconds_t micros);
std::time_t time();
int gettimeofday(struct timeval *tv);
// The kernel's system information (uptime among it).
int sysinfo(struct sysinfo *info);

} // namespace zul::host
