#include "base/spawn.h"

#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace zul::base {

SpawnActions::SpawnActions() {
    auto actions = std::make_unique<posix_spawn_file_actions_t>();
    if (::posix_spawn_file_actions_init(actions.get()) == 0) actions_.reset(actions.release());
}

void SpawnActions::Destroy::operator()(posix_spawn_file_actions_t *actions) const {
    ::posix_spawn_file_actions_destroy(actions);
    delete actions;
}

ProgramRun run_program(const std::string &path, std::span<const std::string> argv,
                       const ProgramOptions &options) {
    ProgramRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.start_error = std::string("no pipe: ") + std::strerror(errno);
        return run;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    // posix_spawn takes char *const[]: words of its own to point into.
    std::vector<std::string> words(argv.begin(), argv.end());
    std::vector<char *> args;
    args.reserve(words.size() + 1);
    for (auto &w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    SpawnActions actions;
    if (!actions.ok() ||
        (options.stdin_null && ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                                                  "/dev/null", O_RDONLY, 0) != 0) ||
        ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0) {
        run.start_error = "no spawn actions";
        return run;
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, args.data(), environ);
    write_end.reset();
    if (rc != 0) {
        run.spawn_errno = rc;
        run.start_error = path + ": " + std::strerror(rc);
        return run;
    }
    run.started = true;

    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = options.max_output - run.out.size();
        run.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            run.lost = true;
            return run;
        }
    }
    if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else {
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return run;
}

} // namespace zul::base
