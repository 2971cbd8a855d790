// qexo_host: runs a program of the esxi build on the simulated host.
//
//   qexo_host --root ROOT [--fake-clock] [--channel-timeout MS]
//             [--interruptible-wait] [--host-path] PROGRAM [ARG...]
//   qexo_host --probe
//
// The program runs in a private mount namespace where the fixed paths of an
// ESXi host are those of ROOT, under a seccomp filter whose listener this
// process serves: the channel devices are qexo_sim's (see driver.h), the
// system log lands in ROOT/var/log/syslog.log as the sim build writes it,
// and the system calls a host may lack fail with ENOSYS (filter.h). With
// --fake-clock the program's sleeps return at once and are recorded as the
// sim build's fake clock records them (driver.h). --channel-timeout sets how
// long a send to or a receive from qexo_sim may wait (5000 ms, the sim
// build's); --interruptible-wait installs the filter as on a kernel without
// SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (filter.h). Both are for tests.
// With --host-path PROGRAM is a path of the simulated host, opened inside
// the view: a program installed in ROOT/opt/zuld/bin runs as
// /opt/zuld/bin/NAME and finds the programs beside it there.
// The exit status is the program's; a program ended by a signal ends this
// process by the same signal. 125: the program could not be started here.
#include "base/unique_fd.h"
#include "driver.h"
#include "filter.h"
#include "host/host_sim.h"
#include "syslog_datagram.h"
#include "view.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using zul::base::UniqueFd;

constexpr int kCannotRun = 125;
constexpr std::size_t kDatagramBuffer = 65536;

void complain(const std::string &text) { std::fprintf(stderr, "qexo_host: %s\n", text.c_str()); }

[[noreturn]] void usage_error(const std::string &text) {
    complain(text);
    std::fputs("usage: qexo_host --root ROOT [--fake-clock] [--channel-timeout MS]\n"
               "                 [--interruptible-wait] [--host-path] PROGRAM [ARG...]\n"
               "       qexo_host --probe\n",
               stderr);
    std::exit(2);
}

// The message that carries two descriptors: one byte of data and room for
// them. It points into itself, so it is neither copied nor moved.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};

    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

bool send_fds(int sock, int a, int b) {
    FdMessage m;
    msghdr &msg = m.msg;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {a, b};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == 1;
}

bool receive_fds(int sock, UniqueFd &a, UniqueFd &b) {
    FdMessage m;
    msghdr &msg = m.msg;
    if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return false;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(2 * sizeof(int)))
        return false;
    int fds[2];
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    a.reset(fds[0]);
    b.reset(fds[1]);
    return true;
}

struct Settings {
    std::string root;
    bool fake_clock = false;
    bool killable_wait = true;
    bool host_path = false; // PROGRAM is a path of the simulated host
    std::chrono::milliseconds channel_timeout{zul::host::sim::kChannelTimeoutSeconds * 1000};
};

// The child: the view, the filter, then the program. Never returns.
[[noreturn]] void start_program(const Settings &settings, char **argv, int control,
                                const sigset_t &old_mask, pid_t emulator) {
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // The program does not outlive the emulator that answers its calls.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != emulator) ::_exit(kCannotRun);
    // Opened before the view: the program may lie where the view covers.
    UniqueFd program(settings.host_path ? -1 : ::open(argv[0], O_PATH | O_CLOEXEC));
    if (!settings.host_path && !program.valid()) {
        complain(std::string("cannot open ") + argv[0] + ": " + std::strerror(errno));
        ::_exit(errno == ENOENT ? 127 : 126);
    }
    std::string error;
    UniqueFd log = qexo_host::enter_view(settings.root, &error);
    if (!log.valid()) {
        complain(error);
        ::_exit(kCannotRun);
    }
    if (settings.host_path) {
        program.reset(::open(argv[0], O_PATH | O_CLOEXEC));
        if (!program.valid()) {
            complain(std::string("cannot open ") + argv[0] +
                     " on the host: " + std::strerror(errno));
            ::_exit(errno == ENOENT ? 127 : 126);
        }
    }
    UniqueFd listener(qexo_host::install_filter(settings.fake_clock, settings.killable_wait));
    if (!listener.valid()) {
        complain(std::string("cannot install the seccomp filter: ") + std::strerror(errno));
        ::_exit(kCannotRun);
    }
    if (!send_fds(control, listener.get(), log.get())) ::_exit(kCannotRun);
    listener.reset();
    log.reset();
    ::close(control);
    ::syscall(__NR_execveat, program.get(), "", argv, environ, AT_EMPTY_PATH);
    complain(std::string("cannot execute ") + argv[0] + ": " + std::strerror(errno));
    ::_exit(126);
}

class LogFile {
  public:
    explicit LogFile(const std::string &root) : dir_(root + "/var/log") {
        ::mkdir((root + "/var").c_str(), 0755);
        ::mkdir(dir_.c_str(), 0755);
    }
    void append(std::string_view datagram) const {
        const std::string line = qexo_host::syslog_line(datagram);
        UniqueFd fd(::open((dir_ + "/syslog.log").c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        // One write per line, as the sim build does, keeps lines whole.
        if (fd.valid()) (void)!::write(fd.get(), line.data(), line.size());
    }

  private:
    std::string dir_;
};

void drain_log(int sock, const LogFile &log) {
    std::vector<char> buf(kDatagramBuffer);
    for (;;) {
        const ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return;
        log.append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

int exit_like(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, sig);
        ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
        ::prctl(PR_SET_DUMPABLE, 0);
        ::kill(::getpid(), sig);
        return 128 + sig;
    }
    return kCannotRun;
}

int run(const Settings &settings, char **argv) {
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigset_t old_mask;
    ::sigprocmask(SIG_BLOCK, &handled, &old_mask);
    UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    int pair[2];
    if (!signals.valid() || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        complain(std::string("cannot set up: ") + std::strerror(errno));
        return kCannotRun;
    }
    UniqueFd control(pair[0]);
    UniqueFd child_end(pair[1]);
    qexo_host::Driver driver(settings.root, settings.fake_clock, settings.channel_timeout);
    const LogFile log_file(settings.root);

    const pid_t emulator = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        complain(std::string("fork: ") + std::strerror(errno));
        return kCannotRun;
    }
    if (child == 0) start_program(settings, argv, child_end.get(), old_mask, emulator);
    child_end.reset();

    UniqueFd listener;
    UniqueFd log;
    const bool started = receive_fds(control.get(), listener, log);
    control.reset();

    seccomp_notif_sizes sizes{};
    if (started && ::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        complain(std::string("seccomp notification sizes: ") + std::strerror(errno));
    }
    std::vector<unsigned char> notif_buf(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));

    // Nothing in this loop waits but poll: the driver's replies and held
    // sleeps are pending work with descriptors and a timeout of their own,
    // so signals, log datagrams and other calls are served meanwhile.
    int status = 0;
    bool exited = false;
    std::vector<pollfd> fds;
    while (!exited) {
        fds = {{signals.get(), POLLIN, 0},
               {started ? listener.get() : -1, POLLIN, 0},
               {started ? log.get() : -1, POLLIN, 0}};
        const int timeout = started ? driver.add_waits(fds) : -1;
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            // Nobody would answer the program's calls any more: end it
            // rather than wait for it.
            complain(std::string("poll: ") + std::strerror(errno));
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return kCannotRun;
        }
        if ((fds[2].revents & POLLIN) != 0) drain_log(log.get(), log_file);
        if ((fds[1].revents & POLLIN) != 0) {
            std::fill(notif_buf.begin(), notif_buf.end(), 0);
            auto *notif = reinterpret_cast<seccomp_notif *>(notif_buf.data());
            // ENOENT: the caller went away before the notification was read.
            if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, notif) == 0)
                driver.answer(listener.get(), *notif);
        }
        if (started) driver.progress(listener.get());
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(signals.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo != SIGCHLD) ::kill(child, static_cast<int>(info.ssi_signo));
            }
            if (::waitpid(child, &status, WNOHANG) == child) exited = true;
        }
    }
    if (started) drain_log(log.get(), log_file);
    return exit_like(status);
}

// Whether a program could be run here: a child enters a mount namespace,
// installs the filter and opens two files; the first open is answered with
// a descriptor placed by this process (and fetched back, as a driver
// request fetches it), the second goes on untouched, as the channel
// devices and every other file are. Prints the reason when not.
int probe() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return kCannotRun;
    UniqueFd control(pair[0]);
    UniqueFd child_end(pair[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        control.reset();
        std::string error;
        if (!qexo_host::can_enter_namespace(&error)) {
            complain(error);
            ::_exit(kCannotRun);
        }
        UniqueFd listener(qexo_host::install_filter(false, true));
        if (!listener.valid()) {
            complain(std::string("cannot install a seccomp filter with a listener: ") +
                     std::strerror(errno));
            ::_exit(kCannotRun);
        }
        if (!send_fds(child_end.get(), listener.get(), listener.get())) ::_exit(kCannotRun);
        listener.reset();
        const int placed = ::open("/", O_RDONLY | O_CLOEXEC);
        const int own = ::open("/", O_RDONLY | O_CLOEXEC);
        ::_exit(placed >= 0 && own >= 0 ? 0 : kCannotRun);
    }
    child_end.reset();
    UniqueFd listener;
    UniqueFd same;
    std::string failure;
    if (child > 0 && receive_fds(control.get(), listener, same)) {
        seccomp_notif_sizes sizes{};
        (void)::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
        std::vector<unsigned char> buf(
            std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        auto *notif = reinterpret_cast<seccomp_notif *>(buf.data());
        UniqueFd placed(::open("/", O_RDONLY | O_CLOEXEC));
        seccomp_notif_addfd add{};
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, notif) == 0) {
            add.id = notif->id;
            add.flags = SECCOMP_ADDFD_FLAG_SEND;
            add.srcfd = static_cast<std::uint32_t>(placed.get());
            const int target = ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add);
            if (target < 0) {
                failure = std::string("cannot place a descriptor in the program "
                                      "(SECCOMP_ADDFD_FLAG_SEND, Linux 5.14): ") +
                          std::strerror(errno);
            } else {
                // The driver fetches the program's descriptor at each request.
                UniqueFd pidfd(static_cast<int>(::syscall(__NR_pidfd_open, child, 0)));
                UniqueFd fetched(static_cast<int>(
                    pidfd.valid() ? ::syscall(__NR_pidfd_getfd, pidfd.get(), target, 0) : -1));
                if (!fetched.valid())
                    failure = std::string("cannot fetch a descriptor of the program "
                                          "(pidfd_getfd, Linux 5.6): ") +
                              std::strerror(errno);
            }
        }
        std::fill(buf.begin(), buf.end(), 0);
        if (failure.empty() && ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, notif) == 0) {
            seccomp_notif_resp resp{};
            resp.id = notif->id;
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0)
                failure = std::string("cannot let a call go on "
                                      "(SECCOMP_USER_NOTIF_FLAG_CONTINUE, Linux 5.5): ") +
                          std::strerror(errno);
        }
    }
    // A failure leaves the child waiting in its open: closing the listener
    // ends that.
    listener.reset();
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return kCannotRun;
    if (!failure.empty()) {
        complain(failure);
        return kCannotRun;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kCannotRun;
}

} // namespace

int main(int argc, char **argv) {
    Settings settings;
    std::string &root = settings.root;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--probe") return probe();
        if (a == "--root") {
            if (i + 1 >= argc) usage_error("--root needs a directory");
            root = argv[++i];
        } else if (a.starts_with("--root=")) {
            root = std::string(a.substr(7));
        } else if (a == "--fake-clock") {
            settings.fake_clock = true;
        } else if (a == "--interruptible-wait") {
            settings.killable_wait = false;
        } else if (a == "--host-path") {
            settings.host_path = true;
        } else if (a == "--channel-timeout") {
            char *end = nullptr;
            const long ms = i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
            if (end == nullptr || *end != '\0' || ms <= 0 || ms > 3600000)
                usage_error("--channel-timeout needs milliseconds, 1 to 3600000");
            settings.channel_timeout = std::chrono::milliseconds(ms);
        } else if (a == "--") {
            ++i;
            break;
        } else if (a.starts_with("-")) {
            usage_error("unknown option " + std::string(a));
        } else {
            break;
        }
    }
    if (root.empty()) usage_error("--root is missing");
    struct stat st {};
    if (root.front() != '/' || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        usage_error("--root must be the absolute path of an existing directory");
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (i >= argc) usage_error("no program to run");
    return run(settings, argv + i);
}
