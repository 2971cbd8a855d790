// The host seam: every touch of the ESXi host goes through these functions.
//
// Two implementations are linked into two builds of the same library code:
//   esxi - the host's fixed paths, plain POSIX calls;
//   sim  - every absolute host path P is taken as ROOT + P (ROOT from
//          ZUL_SIM_ROOT) and the channel devices are served by qexo_sim.
// Paths passed here are always host paths ("/opt/zuld/tmp/..."); commands
// are host command lines whose absolute-path words name host files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <dirent.h>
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
// mkstemp on a host path template ("/dir/nameXXXXXX"); the template is
// rewritten with the host path of the file created.
int mkstemp(char *path_template);

// --- shell commands -------------------------------------------------------
// The command line runs through /bin/sh. Words of the command that are
// absolute paths are host paths.
int system(const char *command);
std::FILE *popen(const char *command, const char *mode);
int pclose(std::FILE *pipe);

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
