// A shell command whose output is read within a deadline, the same in both
// builds: only the command line and the deadline come from the build.
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zul::host {

CommandOutput::CommandOutput(const char *command, std::chrono::milliseconds deadline)
    : deadline_(std::chrono::steady_clock::now() + command_deadline(deadline)) {
    int ends[2];
    if (command == nullptr || ::pipe2(ends, O_CLOEXEC) != 0) return;
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);
    std::string line = shell_command_line(command);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return;
    }
    // The pipe becomes the child's standard output; both ends close on exec.
    ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    // A group of its own, so that the command's own children end with it.
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, line.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    pid_ = pid;
    out_ = std::move(read_end);
}

CommandOutput::CommandOutput(CommandOutput &&other) noexcept
    : out_(std::move(other.out_)), pid_(other.pid_), deadline_(other.deadline_),
      expired_(other.expired_) {
    other.pid_ = -1;
}

CommandOutput::~CommandOutput() { end(); }

long CommandOutput::read(char *buf, std::size_t n) {
    if (!out_.valid() || expired_) return 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            expired_ = true;
            end();
            return 0;
        }
        // poll takes an int of milliseconds: wait a minute at most at a time.
        pollfd pfd{out_.get(), POLLIN, 0};
        const int ready =
            ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = ::read(out_.get(), buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

void CommandOutput::end() {
    out_.reset();
    if (pid_ <= 0) return;
    // Output that is no longer read is not waited for: a child that has not
    // exited by now is ended with its group.
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

} // namespace zul::host
