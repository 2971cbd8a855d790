#include "base/guard.h"

#include "base/bytes.h"
#include "base/spawn.h"
#include "base/spawn_wait.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zul::base {

GuardRecord encode_guard_record(GuardReport report, std::uint32_t value) {
    GuardRecord record{};
    put_le32(record.data(), static_cast<std::uint32_t>(report));
    put_le32(record.data() + 4, value);
    return record;
}

std::optional<GuardMessage> decode_guard_record(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kGuardRecordSize) return std::nullopt;
    const std::uint32_t report = get_le32(bytes.data());
    if (report < static_cast<std::uint32_t>(GuardReport::running) ||
        report > static_cast<std::uint32_t>(GuardReport::stopped))
        return std::nullopt;
    return GuardMessage{static_cast<GuardReport>(report), get_le32(bytes.data() + 4)};
}

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kWrongCall = 125;
constexpr int kNotStarted = 127;

// What the handler passes to the loop, one write each: the signal, and
// for SIGCHLD how the program ended (1 exited, 2 killed by a signal) and
// its status or signal.
constexpr std::size_t kNoteSize = 3;
int note_fd = -1;

extern "C" void note_signal(int sig, siginfo_t *info, void *) {
    const int saved = errno;
    std::uint8_t note[kNoteSize] = {static_cast<std::uint8_t>(sig), 0, 0};
    if (sig == SIGCHLD && info != nullptr) {
        if (info->si_code == CLD_EXITED) {
            note[1] = 1;
        } else if (info->si_code == CLD_KILLED || info->si_code == CLD_DUMPED) {
            note[1] = 2;
        }
        note[2] = static_cast<std::uint8_t>(info->si_status);
    }
    (void)!::write(note_fd, note, sizeof note);
    errno = saved;
}

void say(GuardReport report, std::uint32_t value) {
    const GuardRecord record = encode_guard_record(report, value);
    // A record is far below PIPE_BUF: written whole or not at all. Nobody
    // left to read it (EPIPE, SIGPIPE ignored below) changes nothing.
    while (::write(kGuardReportFd, record.data(), record.size()) < 0 && errno == EINTR) {
    }
}

void say_ending(int status) {
    if (WIFEXITED(status)) {
        say(GuardReport::exited, static_cast<std::uint32_t>(WEXITSTATUS(status)));
    } else {
        say(GuardReport::signalled, static_cast<std::uint32_t>(WTERMSIG(status)));
    }
}

// Kills the program's group while the program is not reaped yet (so that
// its pid is still the group's), then reaps the program within the grace;
// its wait status, when it was reaped.
std::optional<int> end_group(pid_t program) {
    (void)::kill(-program, SIGKILL);
    const Reap reap = reap_within(program, SpawnClock::now() + kReapGrace);
    if (reap.outcome != Reap::reaped) return std::nullopt;
    return reap.status;
}

// Ends this process by sig as without a handler (no core for SIGQUIT: the
// guard did nothing worth one).
[[noreturn]] void die_by(int sig) {
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(sig);
    ::_exit(128 + sig);
}

// The deadline argument: "-" or a whole number of milliseconds.
bool parse_deadline(const char *text, std::optional<std::chrono::milliseconds> &deadline) {
    if (std::strcmp(text, "-") == 0) return true;
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms > 1000ull * 60 * 60 * 24 * 365) return false;
    deadline = std::chrono::milliseconds(static_cast<long long>(ms));
    return true;
}

} // namespace

int guard_main(int argc, char **argv) {
    const auto wrong_call = [] {
        std::fprintf(stderr, "usage: %s MS|- PATH ARG0 [ARG...] (descriptors 3 and 4 open)\n",
                     kGuardProgram);
        return kWrongCall;
    };
    std::optional<std::chrono::milliseconds> deadline;
    if (argc < 4 || !parse_deadline(argv[1], deadline)) return wrong_call();
    const auto started = SpawnClock::now();
    // Neither descriptor goes on to the program.
    if (::fcntl(kGuardLifeFd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(kGuardReportFd, F_SETFD, FD_CLOEXEC) != 0)
        return wrong_call();
    // A caller that went away must not end the guard with SIGPIPE before
    // the group is ended; the program gets SIGPIPE as the guard got it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction pipe_before {};
    const bool pipe_taken = ::sigaction(SIGPIPE, &ignore, &pipe_before) == 0;

    // The signals wait until the program runs and the loop can act on
    // them: a stop that comes at any moment is acted on once they are
    // unblocked, after the program's group exists.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    for (const int sig : kStopSignals)
        sigaddset(&handled, sig);
    sigset_t before;
    (void)::sigprocmask(SIG_BLOCK, &handled, &before);

    int notes[2];
    if (::pipe2(notes, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(GuardReport::not_started, static_cast<std::uint32_t>(errno));
        return kWrongCall;
    }
    UniqueFd notes_in(notes[0]);
    UniqueFd notes_out(notes[1]);
    note_fd = notes_out.get();

    // The handlers go in first; the program gets back the dispositions
    // they replace (signals ignored by the caller stay ignored for both).
    sigset_t given_back;
    sigemptyset(&given_back);
    struct sigaction handler {};
    handler.sa_sigaction = note_signal;
    handler.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&handler.sa_mask);
    struct sigaction child_handler = handler;
    child_handler.sa_flags |= SA_NOCLDSTOP;
    bool ready = ::sigaction(SIGCHLD, &child_handler, nullptr) == 0;
    sigaddset(&given_back, SIGCHLD);
    if (pipe_taken && pipe_before.sa_handler != SIG_IGN) sigaddset(&given_back, SIGPIPE);
    for (const int sig : kStopSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        ready = ready && ::sigaction(sig, &handler, nullptr) == 0;
        sigaddset(&given_back, sig);
    }
    SpawnAttributes attr;
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int rc = ready ? 0 : errno;
    if (rc == 0) rc = attr.ok() ? 0 : ENOMEM;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &before);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &given_back);
    if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
    pid_t program = -1;
    if (rc == 0) rc = ::posix_spawn(&program, argv[2], nullptr, attr.get(), argv + 3, environ);
    if (rc != 0) {
        say(GuardReport::not_started, static_cast<std::uint32_t>(rc));
        return kNotStarted;
    }
    say(GuardReport::running, static_cast<std::uint32_t>(program));
    // The output is the program's now: its reader sees the end once the
    // program and what it started let it go.
    (void)::close(STDOUT_FILENO);
    (void)::close(STDERR_FILENO);
    (void)::sigprocmask(SIG_SETMASK, &before, nullptr);

    SpawnLimit limit;
    if (deadline) limit = started + *deadline;
    bool ended = false; // the program ended; not reaped, so its group id stays its own
    // The run is over: the program and whatever it left are ended, and
    // report says why, unless the program's own end was said already.
    const auto end_run = [&](GuardReport report) {
        (void)end_group(program);
        if (!ended) say(report, 0);
        return 0;
    };
    for (;;) {
        if (passed(limit)) return end_run(GuardReport::timed_out);
        pollfd fds[2] = {{kGuardLifeFd, POLLIN, 0}, {notes_in.get(), POLLIN, 0}};
        if (::poll(fds, 2, poll_timeout(limit)) < 0 && errno != EINTR)
            return end_run(GuardReport::stopped);
        int stop = 0;
        std::uint8_t note[kNoteSize];
        while (::read(notes_in.get(), note, sizeof note) == static_cast<ssize_t>(sizeof note)) {
            if (note[0] != SIGCHLD) {
                stop = note[0];
            } else if (!ended && note[1] != 0) {
                ended = true;
                say(note[1] == 1 ? GuardReport::exited : GuardReport::signalled, note[2]);
            }
        }
        if (stop != 0) {
            const auto status = end_group(program);
            if (!ended) {
                if (status) {
                    say_ending(*status);
                } else {
                    say(GuardReport::stopped, 0);
                }
            }
            die_by(stop);
        }
        // The caller closed its end or is gone, however it ended.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return end_run(GuardReport::stopped);
    }
}

} // namespace zul::base
