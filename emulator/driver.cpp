#include "driver.h"

#include "filter.h"
#include "host/host_sim.h"

#include <array>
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
constexpr std::size_t kDriverBufferSize = 4096;
// The sim build's channel waits as long for a reply.
constexpr int kReceiveTimeoutSeconds = 5;
// The sim build's fake clock: its record of waits and the file that holds
// a whole-second wait (under the host root).
constexpr std::string_view kSleepsFile = "/var/run/sleeps";
constexpr std::string_view kSleepHoldFile = "/var/run/sleeps.hold";
constexpr useconds_t kHoldPollMicros = 1000;

bool still_waiting(int listener, std::uint64_t id) {
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

void respond(int listener, std::uint64_t id, std::int64_t value, int error, bool go_on = false) {
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.val = value;
    resp.error = error != 0 ? -error : 0;
    resp.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    // ENOENT: the caller is gone or was interrupted; nothing left to answer.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}
void go_on(int listener, std::uint64_t id) { respond(listener, id, 0, 0, true); }

std::string proc_path(pid_t pid, std::string_view what) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(what);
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

Driver::Driver(const std::string &root, bool fake_clock) : root_(root), fake_clock_(fake_clock) {
    const std::string dir = root + std::string(kDeviceDir);
    device_dir_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    char real[PATH_MAX];
    canonical_device_dir_ = ::realpath(dir.c_str(), real) != nullptr ? std::string(real) : dir;
}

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
    for (const Handle &h : handles_) {
        if (h.instance == instance) {
            respond(listener, notif.id, -1, EBUSY);
            return;
        }
    }
    const std::string name = "mpchan-d0ccb" + std::to_string(instance);
    Handle h;
    h.instance = instance;
    h.lock.reset(zul::host::sim::take_instance_lock(canonical_device_dir_ + "/" + name));
    if (!h.lock.valid()) {
        respond(listener, notif.id, -1, errno);
        return;
    }
    if (!device_dir_.valid()) {
        respond(listener, notif.id, -1, ENOENT);
        return;
    }
    h.sock.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = "/proc/self/fd/" + std::to_string(device_dir_.get()) + "/" + name;
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    if (!h.sock.valid() ||
        ::connect(h.sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // A socket that refuses the connection is an instance qexo_sim holds.
        respond(listener, notif.id, -1, errno == ECONNREFUSED ? EBUSY : errno);
        return;
    }
    timeval tv{};
    tv.tv_sec = kReceiveTimeoutSeconds;
    ::setsockopt(h.sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct stat st {};
    if (::fstat(h.sock.get(), &st) != 0) {
        respond(listener, notif.id, -1, errno);
        return;
    }
    h.ino = st.st_ino;
    h.dev = st.st_dev;

    seccomp_notif_addfd add{};
    add.id = notif.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<std::uint32_t>(h.sock.get());
    add.newfd_flags = (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0;
    const int target = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    if (target < 0) {
        // The descriptor could not be placed (e.g. the program is out of
        // descriptors); unless the caller is gone, the open fails with that.
        if (errno != ENOENT) respond(listener, notif.id, -1, errno);
        return;
    }
    h.pid = static_cast<pid_t>(notif.pid);
    h.target_fd = target;
    handles_.push_back(std::move(h));
}

void Driver::driver_request(int listener, const seccomp_notif &notif) {
    const pid_t pid = static_cast<pid_t>(notif.pid);
    const int fd = static_cast<int>(notif.data.args[0]);
    struct stat st {};
    Handle *h = nullptr;
    if (fd >= 0 && ::stat(proc_path(pid, "fd/" + std::to_string(fd)).c_str(), &st) == 0) {
        for (Handle &c : handles_) {
            if (c.ino == st.st_ino && c.dev == st.st_dev) h = &c;
        }
    }
    if (h == nullptr) {
        // Not a channel device: the request is the kernel's business.
        if (still_waiting(listener, notif.id)) go_on(listener, notif.id);
        return;
    }
    UniqueFd mem(::open(proc_path(pid, "mem").c_str(), O_WRONLY | O_CLOEXEC));
    if (!still_waiting(listener, notif.id)) return;
    if (!mem.valid()) {
        respond(listener, notif.id, -1, EFAULT);
        return;
    }
    if (h->desynced) {
        respond(listener, notif.id, -1, EIO);
        return;
    }
    std::array<unsigned char, kDriverBufferSize> reply{};
    const ssize_t got = ::recv(h->sock.get(), reply.data(), reply.size(), 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) h->desynced = true;
        respond(listener, notif.id, -1, h->desynced ? EIO : errno);
        return;
    }
    // An empty message is qexo_sim's "no reply"; zero bytes also mean it went away.
    if (got == 0) {
        respond(listener, notif.id, -1, ENODATA);
        return;
    }
    const auto buffer = static_cast<off_t>(notif.data.args[2]);
    if (::pwrite(mem.get(), reply.data(), static_cast<std::size_t>(got), buffer) != got) {
        respond(listener, notif.id, -1, EFAULT);
        return;
    }
    respond(listener, notif.id, got, 0);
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
    if (!readable || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L || ts.tv_sec < 0 ||
        (absolute && ::clock_gettime(clock, &now) != 0)) {
        go_on(listener, notif.id);
        return;
    }
    if (absolute) {
        const long long left = (static_cast<long long>(ts.tv_sec) - now.tv_sec) * 1000000000LL +
                               (ts.tv_nsec - now.tv_nsec);
        ts.tv_sec = left > 0 ? static_cast<time_t>(left / 1000000000LL) : 0;
        ts.tv_nsec = left > 0 ? static_cast<long>(left % 1000000000LL) : 0;
    }
    const bool seconds = ts.tv_nsec == 0 && ts.tv_sec > 0;
    const std::string line =
        seconds
            ? "sleep " + std::to_string(ts.tv_sec) + "\n"
            : "usleep " +
                  std::to_string(static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000) +
                  "\n";
    ::mkdir((root_ + "/var").c_str(), 0755);
    ::mkdir((root_ + "/var/run").c_str(), 0755);
    {
        UniqueFd fd(::open((root_ + std::string(kSleepsFile)).c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (fd.valid()) (void)!::write(fd.get(), line.data(), line.size());
    }
    struct stat st {};
    while (seconds && ::stat((root_ + std::string(kSleepHoldFile)).c_str(), &st) == 0) {
        if (!still_waiting(listener, notif.id)) return;
        ::usleep(kHoldPollMicros);
    }
    respond(listener, notif.id, 0, 0);
}

void Driver::forget_closed() {
    std::erase_if(handles_, [](const Handle &h) {
        struct stat st {};
        const std::string fd = proc_path(h.pid, "fd/" + std::to_string(h.target_fd));
        return ::stat(fd.c_str(), &st) != 0 || st.st_ino != h.ino || st.st_dev != h.dev;
    });
}

} // namespace qexo_host
