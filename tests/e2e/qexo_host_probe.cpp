// A program for the host emulator's tests: does what its words say on the
// host it runs on and prints one line for each.
//
//   denied            each system call the emulator must deny, called with
//                     arguments that fail otherwise: "NAME ERRNO"
//   open N            opens channel device instance N as the library does
//                     (O_RDWR | O_EXCL) and keeps it: "open N: ok" / ERRNO
//   close N           closes it again: "close N"
//   exchange N HEX    writes the bytes to instance N and makes the driver
//                     request: "exchange N: LEN HEXPREFIX" or ERRNO
//   request N         the driver request alone: "request N: LEN" or ERRNO
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned long kDriverReadRequest = 0x100;

struct Denied {
    const char *name;
    long nr;
};
constexpr Denied kDenied[] = {
    {"clone3", __NR_clone3},
    {"rseq", __NR_rseq},
    {"statx", __NR_statx},
    {"faccessat2", __NR_faccessat2},
    {"close_range", __NR_close_range},
    {"openat2", __NR_openat2},
    {"pidfd_open", __NR_pidfd_open},
    {"epoll_pwait2", __NR_epoll_pwait2},
    {"futex_waitv", __NR_futex_waitv},
};

const char *errno_name(int e) {
    switch (e) {
    case ENOSYS: return "ENOSYS";
    case EBUSY: return "EBUSY";
    case ENOENT: return "ENOENT";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case ENODATA: return "ENODATA";
    case EIO: return "EIO";
    case ENOTTY: return "ENOTTY";
    case ESRCH: return "ESRCH";
    case EPERM: return "EPERM";
    default: return "other";
    }
}

// Arguments that make each call fail without touching anything: bad
// pointers, bad descriptors, invalid flags.
long call_denied(long nr) {
    void *const bad = reinterpret_cast<void *>(8);
    return ::syscall(nr, bad, bad, bad, bad, bad, bad);
}

std::string device(int n) {
    return "/vmfs/devices/char/vmkdriver/mpchan-d0ccb" + std::to_string(n);
}

std::string hex(const unsigned char *p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    std::map<int, int> open_fds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "denied") {
            for (const Denied &d : kDenied) {
                errno = 0;
                const long r = call_denied(d.nr);
                std::printf("%s %s\n", d.name, r == -1 ? errno_name(errno) : "succeeded");
            }
        } else if (word == "open" && i + 1 < argc) {
            const int n = std::atoi(argv[++i]);
            const int fd = ::open(device(n).c_str(), O_RDWR | O_EXCL);
            if (fd >= 0) open_fds[n] = fd;
            std::printf("open %d: %s\n", n, fd >= 0 ? "ok" : errno_name(errno));
        } else if (word == "close" && i + 1 < argc) {
            const int n = std::atoi(argv[++i]);
            if (open_fds.contains(n)) ::close(open_fds[n]);
            open_fds.erase(n);
            std::printf("close %d\n", n);
        } else if ((word == "exchange" && i + 2 < argc) || (word == "request" && i + 1 < argc)) {
            const int n = std::atoi(argv[++i]);
            const std::string label = std::string(word) + " " + std::to_string(n);
            if (word == "exchange") {
                const std::string text = argv[++i];
                unsigned char packet[512] = {};
                std::size_t len = 0;
                for (std::size_t k = 0; k + 1 < text.size() && len < sizeof packet; k += 2)
                    packet[len++] =
                        static_cast<unsigned char>(std::stoi(text.substr(k, 2), nullptr, 16));
                if (::write(open_fds.contains(n) ? open_fds[n] : -1, packet, len) < 0) {
                    std::printf("%s: write %s\n", label.c_str(), errno_name(errno));
                    continue;
                }
            }
            unsigned char buf[4096] = {};
            const int r = ::ioctl(open_fds.contains(n) ? open_fds[n] : -1, kDriverReadRequest, buf);
            if (r < 0) {
                std::printf("%s: %s\n", label.c_str(), errno_name(errno));
            } else {
                std::printf("%s: %d %s\n", label.c_str(), r,
                            hex(buf, r < 8 ? static_cast<std::size_t>(r) : 8).c_str());
            }
        } else {
            std::printf("unknown word %s\n", argv[i]);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
