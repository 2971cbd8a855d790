#include "base/spawn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace zul::base {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After SIGKILL, how long the program may take to be reaped. A process in
// an uninterruptible wait (a driver request that does not return) dies
// only when that ends; it is left to init then rather than holding up the
// caller past its deadline.
constexpr milliseconds kReapGrace{2000};

// Milliseconds until the time point, at least 0.
long long left_until(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count();
    return left > 0 ? left : 0;
}

// A short pause between two looks at a child that has not exited yet:
// 1 ms, doubling up to 32 ms, never past the limit.
void nap(milliseconds &step, Clock::time_point limit) {
    const long long ms = std::min<long long>(step.count(), left_until(limit));
    if (ms > 0) (void)::poll(nullptr, 0, static_cast<int>(ms));
    step = std::min(step * 2, milliseconds(32));
}

// The group that a termination signal ends with this process (0: none),
// and the signals' dispositions before.
std::atomic<pid_t> caller_group{0};
constexpr int kCallerSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction caller_before[std::size(kCallerSignals)];
bool caller_handled[std::size(kCallerSignals)];

extern "C" void end_group_then_self(int sig) {
    const pid_t group = caller_group.load();
    if (group > 0) (void)::kill(-group, SIGKILL);
    // Ended by the signal as without the handler: the default back, and
    // the signal again once the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(sig, &dfl, nullptr);
    (void)::raise(sig);
}

void end_with_caller(pid_t group) {
    caller_group.store(group);
    for (std::size_t i = 0; i < std::size(kCallerSignals); ++i) {
        caller_handled[i] = false;
        if (::sigaction(kCallerSignals[i], nullptr, &caller_before[i]) != 0 ||
            caller_before[i].sa_handler != SIG_DFL)
            continue;
        struct sigaction handler {};
        handler.sa_handler = end_group_then_self;
        sigemptyset(&handler.sa_mask);
        caller_handled[i] = ::sigaction(kCallerSignals[i], &handler, nullptr) == 0;
    }
}

void stop_ending_with_caller() {
    for (std::size_t i = 0; i < std::size(kCallerSignals); ++i) {
        if (caller_handled[i]) (void)::sigaction(kCallerSignals[i], &caller_before[i], nullptr);
        caller_handled[i] = false;
    }
    caller_group.store(0);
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
    : own_group_(options.own_group) {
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

    // posix_spawn takes char *const[]: words of its own to point into.
    std::vector<std::string> words(argv.begin(), argv.end());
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
        (!own_group_ ||
         (check(::posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup") &&
          check(::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP),
                "posix_spawnattr_setflags")));
    if (!ready) {
        fail(std::string("cannot set up the spawn (") + failed + ")", error);
        return;
    }
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) {
        fail(path, rc);
        return;
    }
    pid_ = pid;
    started_ = true;
    out_ = std::move(read_end);
    if (own_group_ && options.end_with_caller) {
        end_with_caller(pid_);
        ends_with_caller_ = true;
    }
}

Child::Child(Child &&other) noexcept
    : out_(std::move(other.out_)), pid_(other.pid_), own_group_(other.own_group_),
      ends_with_caller_(other.ends_with_caller_), started_(other.started_),
      expired_(other.expired_), deadline_(other.deadline_), run_(std::move(other.run_)) {
    other.pid_ = -1;
    other.ends_with_caller_ = false;
}

Child::~Child() { kill_and_reap(); }

long Child::read(char *buf, std::size_t n) {
    if (!out_.valid() || expired_) return 0;
    for (;;) {
        int timeout = -1;
        if (deadline_) {
            const long long left = left_until(*deadline_);
            if (left == 0) {
                expired_ = true;
                run_.ending = Ending::timed_out;
                kill_and_reap();
                return 0;
            }
            // poll takes an int of milliseconds: a minute at most at a time.
            timeout = static_cast<int>(std::min<long long>(left, 60000));
        }
        pollfd pfd{out_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, timeout);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = ::read(out_.get(), buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

void Child::kill_and_reap() {
    out_.reset();
    if (pid_ <= 0) return;
    // The group is ended before the leader is reaped: an unreaped leader
    // keeps the group's id from being reused, so the kill reaches only
    // what the program started.
    (void)::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    const auto limit = Clock::now() + kReapGrace;
    milliseconds step{1};
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR) || Clock::now() >= limit) break;
        if (done == 0) nap(step, limit);
    }
    forget();
}

void Child::forget() {
    pid_ = -1;
    if (ends_with_caller_) stop_ending_with_caller();
    ends_with_caller_ = false;
}

ProgramRun Child::finish() {
    out_.reset();
    if (pid_ <= 0) return std::move(run_);
    int status = 0;
    milliseconds step{1};
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, deadline_ ? WNOHANG : 0);
        if (done == pid_) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) {
            run_.ending = Ending::lost;
            run_.error = errno;
            forget();
            return std::move(run_);
        }
        if (left_until(*deadline_) == 0) {
            expired_ = true;
            run_.ending = Ending::timed_out;
            kill_and_reap();
            return std::move(run_);
        }
        nap(step, *deadline_);
    }
    forget();
    if (WIFEXITED(status)) {
        run_.ending = Ending::exited;
        run_.status = WEXITSTATUS(status);
    } else {
        run_.ending = Ending::signalled;
        run_.signal = WTERMSIG(status);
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

} // namespace zul::base
