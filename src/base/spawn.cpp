#include "base/spawn.h"

#include "base/guard.h"
#include "base/spawn_wait.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace zul::base {

namespace {

using Clock = SpawnClock;
using std::chrono::milliseconds;

// The guard waits up to kReapGrace for the program after it killed the
// group; the caller waits that long and a little more for the guard.
constexpr milliseconds kGuardGrace = kReapGrace + milliseconds(1000);

// A descriptor of pipe2 moved above the numbers that the guard's
// descriptors take in the child (3 and 4), so that no dup2 of the spawn
// overwrites another of its sources.
bool lifted_pipe(UniqueFd &read_end, UniqueFd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd r(fds[0]);
    UniqueFd w(fds[1]);
    read_end.reset(::fcntl(r.get(), F_DUPFD_CLOEXEC, kGuardReportFd + 1));
    write_end.reset(::fcntl(w.get(), F_DUPFD_CLOEXEC, kGuardReportFd + 1));
    return read_end.valid() && write_end.valid();
}

// Reads one record of the guard within the limit (none: no limit); none
// at the end of its reports, on a read error or past the limit. A record
// that is there already is read even past the limit, as an unguarded
// program that has exited is reaped: only a wait for one ends there.
std::optional<GuardMessage> guard_word(int fd, const SpawnLimit &limit, bool &late) {
    GuardRecord record{};
    std::size_t have = 0;
    late = false;
    while (have < record.size()) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, poll_timeout(limit));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready == 0 && passed(limit)) {
            late = true;
            return std::nullopt;
        }
        if (ready <= 0) continue;
        const ssize_t got = ::read(fd, record.data() + have, record.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return decode_guard_record(record);
}

// Waits for pid to be reaped until the limit; whether it was (or cannot
// be waited for at all).
bool reap_until(pid_t pid, Clock::time_point limit) {
    return reap_within(pid, limit).outcome != Reap::late;
}

} // namespace

SpawnActions::SpawnActions() {
    auto actions = std::make_unique<posix_spawn_file_actions_t>();
    if (::posix_spawn_file_actions_init(actions.get()) == 0) actions_.reset(actions.release());
}

void SpawnActions::Destroy::operator()(posix_spawn_file_actions_t *actions) const {
    ::posix_spawn_file_actions_destroy(actions);
    delete actions;
}

SpawnAttributes::SpawnAttributes() {
    auto attr = std::make_unique<posix_spawnattr_t>();
    if (::posix_spawnattr_init(attr.get()) == 0) attr_.reset(attr.release());
}

void SpawnAttributes::Destroy::operator()(posix_spawnattr_t *attr) const {
    ::posix_spawnattr_destroy(attr);
    delete attr;
}

Child::Child(const std::string &path, std::span<const std::string> argv,
             const ProgramOptions &options)
    : own_group_(options.own_group || !options.guard.empty()), guarded_(!options.guard.empty()),
      at_step_(options.at_step) {
    if (options.deadline) {
        deadline_ = Clock::now() + *options.deadline;
        run_.deadline = *options.deadline;
    }
    const auto fail = [this](const std::string &what, int error) {
        run_.error = error;
        run_.start_error = what + ": " + std::strerror(error);
    };
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("no pipe", errno);
        return;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    // Under a guard: the pipe it watches (only this process holds the write
    // end) and the one it reports on.
    UniqueFd life_read;
    UniqueFd reports_write;
    if (guarded_ && (!lifted_pipe(life_read, life_) || !lifted_pipe(reports_, reports_write))) {
        fail("no pipe", errno);
        return;
    }

    // posix_spawn takes char *const[]: words of its own to point into. A
    // guard is given the deadline, the path and the words of the program.
    std::vector<std::string> words;
    if (guarded_) {
        words = {kGuardProgram, options.deadline ? std::to_string(options.deadline->count()) : "-",
                 path};
    }
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    args.reserve(words.size() + 1);
    for (auto &w : words)
        args.push_back(w.data());
    args.push_back(nullptr);

    // Every set-up call is checked: a child without its pipe, its
    // /dev/null or its group is not started at all.
    SpawnActions actions;
    SpawnAttributes attr;
    const char *failed = nullptr;
    int error = 0;
    const auto check = [&](int rc, const char *call) {
        if (rc != 0) {
            failed = call;
            error = rc;
        }
        return rc == 0;
    };
    const bool ready =
        check(actions.ok() ? 0 : ENOMEM, "posix_spawn_file_actions_init") &&
        check(attr.ok() ? 0 : ENOMEM, "posix_spawnattr_init") &&
        (!options.stdin_null || check(::posix_spawn_file_actions_addopen(
                                          actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                                      "posix_spawn_file_actions_addopen")) &&
        check(::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO),
              "posix_spawn_file_actions_adddup2") &&
        (!options.stderr_too ||
         check(::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO),
               "posix_spawn_file_actions_adddup2")) &&
        (!guarded_ ||
         (check(::posix_spawn_file_actions_adddup2(actions.get(), life_read.get(), kGuardLifeFd),
                "posix_spawn_file_actions_adddup2") &&
          check(::posix_spawn_file_actions_adddup2(actions.get(), reports_write.get(),
                                                   kGuardReportFd),
                "posix_spawn_file_actions_adddup2"))) &&
        (!own_group_ ||
         (check(::posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup") &&
          check(::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP),
                "posix_spawnattr_setflags")));
    if (!ready) {
        fail(std::string("cannot set up the spawn (") + failed + ")", error);
        return;
    }
    step(SpawnStep::before_spawn);
    const std::string &spawned = guarded_ ? options.guard : path;
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, spawned.c_str(), actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) {
        life_.reset();
        reports_.reset();
        fail(spawned, rc);
        return;
    }
    pid_ = pid;
    step(SpawnStep::spawned);
    out_ = std::move(read_end);
    if (!guarded_) {
        started_ = true;
        return;
    }
    // Only the guard holds these now; its reports end when it does.
    life_read.reset();
    reports_write.reset();
    await_start(path, options.guard);
}

void Child::await_start(const std::string &path, const std::string &guard) {
    bool late = false;
    const auto word = guard_word(reports_.get(), deadline_, late);
    if (word && word->report == GuardReport::running) {
        program_ = static_cast<pid_t>(word->value);
        started_ = true;
        step(SpawnStep::running);
        return;
    }
    if (late) {
        run_.ending = Ending::timed_out;
    } else if (word && word->report == GuardReport::not_started) {
        run_.error = static_cast<int>(word->value);
        run_.start_error = path + ": " + std::strerror(run_.error);
    } else {
        run_.error = EPIPE;
        run_.start_error = guard + ": ended before it started " + path;
    }
    // Nothing runs then (or it is ended with the guard's group next).
    started_ = late;
    kill_and_reap();
}

Child::Child(Child &&other) noexcept
    : out_(std::move(other.out_)), life_(std::move(other.life_)),
      reports_(std::move(other.reports_)), pid_(other.pid_), program_(other.program_),
      own_group_(other.own_group_), guarded_(other.guarded_), at_step_(other.at_step_),
      started_(other.started_), deadline_(other.deadline_), run_(std::move(other.run_)) {
    other.pid_ = -1;
}

Child::~Child() { kill_and_reap(); }

long Child::read(char *buf, std::size_t n) {
    if (!out_.valid()) return 0;
    for (;;) {
        if (passed(deadline_)) {
            run_.ending = Ending::timed_out;
            kill_and_reap();
            return 0;
        }
        pollfd pfd{out_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, poll_timeout(deadline_));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = ::read(out_.get(), buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got != 0) return got;
        // The end that was found stays the end: a read that asks again
        // later does not take it for one that came past the deadline.
        out_.reset();
        // An end of the output that comes past the deadline did not come in
        // time, as when the deadline passes first. A reader that wakes late
        // may find the output ended by the guard's kill at its own deadline,
        // a little later than this one; that is the deadline passing too,
        // never the program's own end.
        if (passed(deadline_)) {
            run_.ending = Ending::timed_out;
            kill_and_reap();
        }
        return 0;
    }
}

void Child::kill_and_reap() {
    out_.reset();
    if (pid_ <= 0) return;
    if (guarded_) {
        // Closing the pipe is the word to stop: the guard ends the
        // program's group, reaps the program and exits. A guard that does
        // not (stopped, say) has not reaped the program either, so the
        // program's id is still its group's: that group is ended here, and
        // then the guard (its group is its own).
        life_.reset();
        if (!reap_until(pid_, Clock::now() + kGuardGrace)) {
            if (program_ > 0) (void)::kill(-program_, SIGKILL);
            (void)::kill(-pid_, SIGKILL);
            (void)reap_until(pid_, Clock::now() + kReapGrace);
        }
        reports_.reset();
    } else {
        // The group is ended before the leader is reaped: an unreaped
        // leader keeps the group's id from being reused, so the kill
        // reaches only what the program started.
        (void)::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        (void)reap_until(pid_, Clock::now() + kReapGrace);
    }
    pid_ = -1;
    step(SpawnStep::reaped);
}

void Child::await_guarded_end() {
    bool late = false;
    const auto word = guard_word(reports_.get(), deadline_, late);
    if (late || (word && word->report == GuardReport::timed_out)) {
        run_.ending = Ending::timed_out;
    } else if (word && word->report == GuardReport::exited) {
        run_.ending = Ending::exited;
        run_.status = static_cast<int>(word->value);
    } else if (word && word->report == GuardReport::signalled) {
        run_.ending = Ending::signalled;
        run_.signal = static_cast<int>(word->value);
    } else {
        // The guard went without a word on the program: how it ended is
        // unknown.
        run_.ending = Ending::lost;
        run_.error = EPIPE;
    }
    step(SpawnStep::ended);
    kill_and_reap();
}

ProgramRun Child::finish() {
    out_.reset();
    if (pid_ <= 0) return std::move(run_);
    if (guarded_) {
        await_guarded_end();
        return std::move(run_);
    }
    const Reap reap = reap_within(pid_, deadline_);
    if (reap.outcome == Reap::late) {
        run_.ending = Ending::timed_out;
        kill_and_reap();
        return std::move(run_);
    }
    pid_ = -1;
    if (reap.outcome == Reap::lost) {
        run_.ending = Ending::lost;
        run_.error = reap.error;
        return std::move(run_);
    }
    step(SpawnStep::ended);
    if (WIFEXITED(reap.status)) {
        run_.ending = Ending::exited;
        run_.status = WEXITSTATUS(reap.status);
    } else {
        run_.ending = Ending::signalled;
        run_.signal = WTERMSIG(reap.status);
    }
    return std::move(run_);
}

ProgramRun run_program(const std::string &path, std::span<const std::string> argv,
                       const ProgramOptions &options) {
    Child child(path, argv, options);
    std::string out;
    char buf[4096];
    for (;;) {
        const long n = child.read(buf, sizeof buf);
        if (n <= 0) break;
        const std::size_t room = options.max_output - out.size();
        out.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    ProgramRun run = child.finish();
    run.out = std::move(out);
    return run;
}

void restore_child_signal() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(SIGCHLD, &dfl, nullptr);
}

std::string own_directory(const char *argv0) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self;
    if (n > 0) {
        self.assign(path, static_cast<std::size_t>(n));
    } else if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) {
        self = argv0;
    }
    const auto slash = self.rfind('/');
    if (slash == std::string::npos) return {};
    return self.substr(0, slash == 0 ? 1 : slash);
}

std::string path_in(const std::string &dir, std::string_view name) {
    return dir + (dir == "/" ? "" : "/") + std::string(name);
}

} // namespace zul::base
