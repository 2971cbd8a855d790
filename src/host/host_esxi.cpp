// The seam on a real ESXi host: fixed paths, plain POSIX calls.
#include "host/host.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

namespace zul::host {

// Passes host operations straight to the C library and the kernel, with paths and commands exactly
// as the caller gave them. No state is kept between calls, so start has nothing to prepare and
// results, including errno, are those of the underlying call. Deadlines and command lines, which
// another implementation of the seam may alter, come back unchanged.
void start() {}

int open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
std::FILE *fopen(const char *path, const char *mode) { return std::fopen(path, mode); }
int stat(const char *path, struct stat *st) { return ::stat(path, st); }
int lstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int unlink(const char *path) { return ::unlink(path); }
int rename(const char *from, const char *to) { return std::rename(from, to); }
int mkdir(const char *path, mode_t mode) { return ::mkdir(path, mode); }
int scandir(const char *dir, struct dirent ***namelist, int (*filter)(const struct dirent *),
            int (*compar)(const struct dirent **, const struct dirent **)) {
    return ::scandir(dir, namelist, filter, compar);
}
int mkstemp(char *path_template) { return ::mkstemp(path_template); }

int system(const char *command) { return std::system(command); }
std::FILE *popen(const char *command, const char *mode) { return ::popen(command, mode); }
int pclose(std::FILE *pipe) { return ::pclose(pipe); }
std::string shell_command_line(const char *command) { return command; }
std::chrono::milliseconds command_deadline(std::chrono::milliseconds wanted) { return wanted; }
std::chrono::milliseconds tool_deadline(std::chrono::milliseconds wanted) { return wanted; }
base::SpawnStepHook spawn_step_hook() { return nullptr; }

// openlog may keep the ident pointer instead of a copy; opening and closing within one call means
// ident need only live until the return. The "%s" format keeps percent signs in msg literal.
void log_message(const char *ident, int option, int facility, int priority, const char *msg) {
    ::openlog(ident, option, facility);
    ::syslog(priority, "%s", msg);
    ::closelog();
}
int setlogmask(int mask) { return ::setlogmask(mask); }

int channel_open(const char *device_path) { return ::open(device_path, O_RDWR | O_EXCL); }
long channel_write(int fd, const void *buf, std::size_t len) { return ::write(fd, buf, len); }
int channel_request(int fd, unsigned long request, void *buf) { return ::ioctl(fd, request, buf); }
void channel_close(int fd) { ::close(fd); }

// A signal can end the wait early; the seconds left over are dropped, so callers cannot tell.
void sleep(unsigned seconds) { (void)::sleep(seconds); }
void usleep(useconds_t micros) { (void)::usleep(micros); }
std::time_t time() { return std::time(nullptr); }
int gettimeofday(struct timeval *tv) { return ::gettimeofday(tv, nullptr); }
int sysinfo(struct sysinfo *info) { return ::sysinfo(info); }

} // namespace zul::host
