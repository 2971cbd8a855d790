#include "driver.h"

#include "filter.h"
#include "host/host_sim.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace qexo_host {
namespace {

using zul::base::UniqueFd;

constexpr std::string_view kDeviceDir = "/vmfs/devices/char/vmkdriver";
constexpr std::string_view kDevicePath = "/vmfs/devices/char/vmkdriver/mpchan-d0ccb";
constexpr std::string_view kDeviceName = "mpchan-d0ccb";
constexpr std::size_t kDriverBufferSize = 4096;
// The sim build's fake clock: its record of waits and the file that holds
// a whole-second wait (under the host root). The hold file is looked at as
// often as the sim build looks at it, every millisecond.
constexpr std::string_view kSleepsFile = "/var/run/sleeps";
constexpr std::string_view kSleepHoldFile = "/var/run/sleeps.hold";
constexpr int kHoldPollMillis = 1;
constexpr long long kNanosPerSecond = 1000000000LL;

bool still_waiting(int listener, std::uint64_t id) {
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// Whether the answer reached the caller (ENOENT: it is gone or was
// interrupted; nothing left to answer).
bool respond(int listener, std::uint64_t id, std::int64_t value, int error, bool go_on = false) {
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.val = value;
    resp.error = error != 0 ? -error : 0;
    resp.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0;
}
void go_on(int listener, std::uint64_t id) { (void)respond(listener, id, 0, 0, true); }

std::string proc_path(pid_t pid, std::string_view what) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(what);
}

// The program's descriptor fd as a descriptor of this process.
UniqueFd fetch_fd(pid_t pid, std::uint64_t fd) {
    if (fd > static_cast<std::uint64_t>(INT_MAX)) return {};
    UniqueFd pidfd(static_cast<int>(::syscall(__NR_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return {};
    return UniqueFd(static_cast<int>(::syscall(__NR_pidfd_getfd, pidfd.get(), fd, 0)));
}

// Whether sock is a channel device: a socket bound to an instance hold.
bool is_channel(int sock) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return false;
    const std::string_view prefix = zul::host::sim::kInstanceLockPrefix;
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    return addr.sun_family == AF_UNIX && len > offset + 1 + prefix.size() &&
           addr.sun_path[0] == '\0' && std::string_view(addr.sun_path + 1, prefix.size()) == prefix;
}

// seconds * 10^6 + micros, or the largest long long where that overflows.
long long saturated_micros(long long seconds, long long micros) {
    long long out = 0;
    if (__builtin_mul_overflow(seconds, 1000000LL, &out) ||
        __builtin_add_overflow(out, micros, &out))
        return LLONG_MAX;
    return out;
}

// The time left until an absolute time, never below zero, for any value
// the program passes.
timespec time_left(const timespec &until, const timespec &now) {
    long long seconds = 0;
    if (__builtin_sub_overflow(static_cast<long long>(until.tv_sec),
                               static_cast<long long>(now.tv_sec), &seconds))
        seconds = until.tv_sec > now.tv_sec ? LLONG_MAX : LLONG_MIN;
    long long nanos = static_cast<long long>(until.tv_nsec) - now.tv_nsec;
    if (nanos < 0) {
        if (seconds == LLONG_MIN) return timespec{};
        nanos += kNanosPerSecond;
        --seconds;
    }
    if (seconds < 0) return timespec{};
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>(nanos);
    return left;
}

// A NUL-terminated text of the program's memory, at most PATH_MAX bytes.
std::optional<std::string> read_text(pid_t pid, std::uint64_t address) {
    UniqueFd mem(::open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mem.valid()) return std::nullopt;
    std::string text;
    constexpr std::uint64_t kPage = 4096;
    while (text.size() < PATH_MAX) {
        // Up to the end of the page: the next one may not be mapped.
        char chunk[kPage];
        const std::uint64_t at = address + text.size();
        const std::size_t want = static_cast<std::size_t>(kPage - at % kPage);
        const ssize_t n = ::pread(mem.get(), chunk, want, static_cast<off_t>(at));
        if (n <= 0) return std::nullopt;
        const auto *end =
            static_cast<const char *>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
        if (end != nullptr) {
            text.append(chunk, static_cast<std::size_t>(end - chunk));
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The instance number of a channel device path ("%s%d" of the base path),
// or -1 for any other path.
int instance_of(std::string_view path) {
    if (!path.starts_with(kDevicePath)) return -1;
    const std::string_view digits = path.substr(kDevicePath.size());
    if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits.front() == '0'))
        return -1;
    int n = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return n;
}

} // namespace

Driver::Driver(const std::string &root, bool fake_clock, std::chrono::milliseconds timeout)
    : root_(root), fake_clock_(fake_clock), timeout_(timeout) {}

void Driver::answer(int listener, const seccomp_notif &notif) {
    const seccomp_data &d = notif.data;
    std::uint64_t path_address = 0;
    int flags = 0;
    if (d.nr == __NR_openat) {
        path_address = d.args[1];
        flags = static_cast<int>(d.args[2]);
#if defined(__NR_open)
    } else if (d.nr == __NR_open) {
        path_address = d.args[0];
        flags = static_cast<int>(d.args[1]);
#endif
    } else if (d.nr == __NR_ioctl) {
        driver_request(listener, notif);
        return;
    } else if (fake_clock_ && (d.nr == __NR_nanosleep || d.nr == __NR_clock_nanosleep)) {
        fake_sleep(listener, notif);
        return;
    } else {
        go_on(listener, notif.id);
        return;
    }
    // Only absolute device paths are the driver's; the memory is read
    // before the notification is checked, so that what was read belongs
    // to the caller still waiting. (A program could change the path after
    // it was read and before a call that goes on runs: this emulates a
    // host for our own programs, it confines nothing.)
    const std::optional<std::string> path = read_text(static_cast<pid_t>(notif.pid), path_address);
    if (!still_waiting(listener, notif.id)) return;
    const int instance = path ? instance_of(*path) : -1;
    if (instance < 0) {
        go_on(listener, notif.id);
        return;
    }
    open_device(listener, notif, instance, flags);
}

void Driver::open_device(int listener, const seccomp_notif &notif, int instance, int flags) {
    forget_closed();
    // As the sim seam does: the directory at every open, then the hold of
    // the instance, then the connection.
    const std::string dir = root_ + std::string(kDeviceDir);
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) {
        respond(listener, notif.id, -1, errno);
        return;
    }
    const std::string name = std::string(kDeviceName) + std::to_string(instance);
    // Not blocking while it connects: a stalled qexo_sim whose queue of
    // connections is full must not stall the loop.
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        respond(listener, notif.id, -1, errno);
        return;
    }
    // The connection itself holds the instance: the hold ends with the
    // program's last close of the descriptor, as on a host.
    if (zul::host::sim::bind_instance_lock(sock.get(), dir_fd.get(), name) != 0) {
        respond(listener, notif.id, -1, errno);
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + name;
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    if (::connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // A socket that refuses the connection is an instance qexo_sim holds.
        respond(listener, notif.id, -1, errno == ECONNREFUSED ? EBUSY : errno);
        return;
    }
    const int fl = ::fcntl(sock.get(), F_GETFL);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout_.count() % 1000 * 1000);
    struct stat st {};
    if (fl < 0 || ::fcntl(sock.get(), F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        ::fstat(sock.get(), &st) != 0) {
        respond(listener, notif.id, -1, errno);
        return;
    }

    seccomp_notif_addfd add{};
    add.id = notif.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<std::uint32_t>(sock.get());
    add.newfd_flags = (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0;
    const int target = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    if (target < 0) {
        // The descriptor could not be placed (e.g. the program is out of
        // descriptors); unless the caller is gone, the open fails with that.
        if (errno != ENOENT) respond(listener, notif.id, -1, errno);
        return;
    }
    Handle h;
    h.pid = static_cast<pid_t>(notif.pid);
    h.target_fd = target;
    handles_[st.st_ino] = std::move(h);
}

void Driver::driver_request(int listener, const seccomp_notif &notif) {
    const pid_t pid = static_cast<pid_t>(notif.pid);
    UniqueFd sock = fetch_fd(pid, notif.data.args[0]);
    // Checked after the fetch: the descriptor is the waiting caller's.
    if (!still_waiting(listener, notif.id)) return;
    struct stat st {};
    if (!sock.valid() || !is_channel(sock.get()) || ::fstat(sock.get(), &st) != 0) {
        // Not a channel device: the request is the kernel's business.
        go_on(listener, notif.id);
        return;
    }
    forget_closed();
    Request r;
    r.id = notif.id;
    r.pid = pid;
    r.buffer = notif.data.args[2];
    r.key = st.st_ino;
    r.sock = std::move(sock);
    r.deadline = Clock::now() + timeout_;
    // A descriptor the program duplicated and then closed is still the
    // same device.
    Handle &h = handles_[r.key];
    if (h.pid == 0) {
        h.pid = pid;
        h.target_fd = static_cast<int>(notif.data.args[0]);
    }
    if (h.desynced) {
        respond(listener, notif.id, -1, EIO);
        return;
    }
    if (h.unclaimed) {
        std::vector<unsigned char> reply = std::move(*h.unclaimed);
        h.unclaimed.reset();
        deliver(listener, r, std::move(reply));
        return;
    }
    requests_.push_back(std::move(r));
}

int Driver::add_waits(std::vector<pollfd> &fds) const {
    long long wait = -1;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        const Request &r = requests_[i];
        const bool first = std::none_of(requests_.begin(), requests_.begin() + static_cast<long>(i),
                                        [&](const Request &o) { return o.key == r.key; });
        if (!first) continue;
        fds.push_back(pollfd{r.sock.get(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              std::max(r.deadline - now, Clock::duration{}))
                              .count();
        wait = wait < 0 ? left : std::min<long long>(wait, left);
    }
    if (!sleeps_.empty())
        wait = wait < 0 ? kHoldPollMillis : std::min<long long>(wait, kHoldPollMillis);
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

void Driver::progress(int listener) {
    // A caller gone leaves its reply, when it comes, in the socket for the
    // next request on it.
    std::erase_if(requests_, [&](const Request &r) { return !still_waiting(listener, r.id); });
    std::erase_if(sleeps_, [&](std::uint64_t id) { return !still_waiting(listener, id); });
    if (!sleeps_.empty() && !held()) {
        for (const std::uint64_t id : sleeps_)
            respond(listener, id, 0, 0);
        sleeps_.clear();
    }
    const Clock::time_point now = Clock::now();
    std::vector<ino_t> busy; // keys whose first request is still waiting
    std::vector<Request> left;
    for (Request &r : requests_) {
        if (std::find(busy.begin(), busy.end(), r.key) != busy.end()) {
            left.push_back(std::move(r));
            continue;
        }
        if (receive(listener, r)) continue;
        if (now >= r.deadline) {
            // As the sim seam's receive that timed out.
            handles_[r.key].desynced = true;
            respond(listener, r.id, -1, EAGAIN);
            continue;
        }
        busy.push_back(r.key);
        left.push_back(std::move(r));
    }
    requests_ = std::move(left);
}

bool Driver::receive(int listener, Request &r) {
    std::vector<unsigned char> reply(kDriverBufferSize);
    const ssize_t got = ::recv(r.sock.get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        respond(listener, r.id, -1, errno);
        return true;
    }
    reply.resize(static_cast<std::size_t>(got));
    deliver(listener, r, std::move(reply));
    return true;
}

void Driver::deliver(int listener, const Request &r, std::vector<unsigned char> reply) {
    // The memory is opened before the notification is checked: a valid
    // notification means the process is still the caller.
    UniqueFd mem(::open(proc_path(r.pid, "mem").c_str(), O_WRONLY | O_CLOEXEC));
    bool answered = false;
    if (still_waiting(listener, r.id)) {
        if (reply.empty()) {
            // An empty message is qexo_sim's "no reply"; zero bytes also
            // mean it went away.
            answered = respond(listener, r.id, -1, ENODATA);
        } else if (!mem.valid() ||
                   ::pwrite(mem.get(), reply.data(), reply.size(), static_cast<off_t>(r.buffer)) !=
                       static_cast<ssize_t>(reply.size())) {
            // Consumed, as a receive into a bad buffer consumes it.
            respond(listener, r.id, -1, EFAULT);
            return;
        } else {
            answered = respond(listener, r.id, static_cast<std::int64_t>(reply.size()), 0);
        }
    }
    if (!answered) handles_[r.key].unclaimed = std::move(reply);
}

void Driver::fake_sleep(int listener, const seccomp_notif &notif) {
    const seccomp_data &d = notif.data;
    const bool absolute = d.nr == __NR_clock_nanosleep && (d.args[1] & TIMER_ABSTIME) != 0;
    const auto clock = static_cast<clockid_t>(d.args[0]);
    const std::uint64_t request = d.nr == __NR_nanosleep ? d.args[0] : d.args[2];
    timespec ts{};
    bool readable = false;
    {
        UniqueFd mem(
            ::open(proc_path(static_cast<pid_t>(notif.pid), "mem").c_str(), O_RDONLY | O_CLOEXEC));
        readable = mem.valid() && ::pread(mem.get(), &ts, sizeof ts, static_cast<off_t>(request)) ==
                                      static_cast<ssize_t>(sizeof ts);
    }
    if (!still_waiting(listener, notif.id)) return;
    timespec now{};
    // What the kernel would refuse (a bad pointer, time or clock) it refuses.
    if (!readable || ts.tv_nsec < 0 || ts.tv_nsec >= kNanosPerSecond || ts.tv_sec < 0 ||
        (absolute && ::clock_gettime(clock, &now) != 0)) {
        go_on(listener, notif.id);
        return;
    }
    if (absolute) ts = time_left(ts, now);
    const bool seconds = ts.tv_nsec == 0 && ts.tv_sec > 0;
    const std::string line =
        seconds ? "sleep " + std::to_string(ts.tv_sec) + "\n"
                : "usleep " + std::to_string(saturated_micros(ts.tv_sec, ts.tv_nsec / 1000)) + "\n";
    ::mkdir((root_ + "/var").c_str(), 0755);
    ::mkdir((root_ + "/var/run").c_str(), 0755);
    {
        UniqueFd fd(::open((root_ + std::string(kSleepsFile)).c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd.valid()) (void)!::write(fd.get(), line.data(), line.size());
    }
    if (seconds && held()) {
        sleeps_.push_back(notif.id);
        return;
    }
    respond(listener, notif.id, 0, 0);
}

bool Driver::held() const {
    struct stat st {};
    return ::stat((root_ + std::string(kSleepHoldFile)).c_str(), &st) == 0;
}

void Driver::forget_closed() {
    std::erase_if(handles_, [&](const auto &entry) {
        const auto ino = entry.first;
        const auto &h = entry.second;
        if (std::any_of(requests_.begin(), requests_.end(),
                        [&](const Request &r) { return r.key == ino; }))
            return false;
        struct stat st {};
        const std::string fd = proc_path(h.pid, "fd/" + std::to_string(h.target_fd));
        return ::stat(fd.c_str(), &st) != 0 || st.st_ino != ino;
    });
}

} // namespace qexo_host
