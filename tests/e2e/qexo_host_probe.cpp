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
//   interrupted N HEX as exchange, with a SIGALRM handler installed without
//                     SA_RESTART: a request the signal interrupts (said on
//                     standard error) is made again with another buffer,
//                     the interrupted one being used for other data, so a
//                     reply written into it late shows:
//                     "interrupted N: LEN HEXPREFIX" or ERRNO, then
//                     "reused buffer: kept" or "reused buffer: overwritten"
//   timeouts N        the send and receive timeouts of instance N's
//                     descriptor: "timeouts N: send S.UUUUUU receive S.UUUUUU"
//   flood N           writes packets to instance N until a write fails:
//                     "flood N: write ERRNO"
//   sleep S NS        nanosleep of S seconds and NS nanoseconds:
//                     "sleep S NS: 0" or ERRNO
//   sleep-until S NS  clock_nanosleep to that CLOCK_REALTIME time
//   log TEXT          one datagram "<30>qexo_host_probe[1]: TEXT" to
//                     /dev/log: "log: sent" or ERRNO
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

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
    case EAGAIN: return "EAGAIN";
    case EINTR: return "EINTR";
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

std::vector<unsigned char> packet_of(const std::string &text) {
    std::vector<unsigned char> packet;
    for (std::size_t k = 0; k + 1 < text.size() && packet.size() < 512; k += 2)
        packet.push_back(static_cast<unsigned char>(std::stoi(text.substr(k, 2), nullptr, 16)));
    return packet;
}

std::string result(int r, const unsigned char *buf) {
    if (r < 0) return errno_name(errno);
    return std::to_string(r) + " " + hex(buf, r < 8 ? static_cast<std::size_t>(r) : 8);
}

void on_alarm(int) {}

constexpr unsigned char kReused = 0x5a;
constexpr int kMaxInterruptions = 8;

// The request of "interrupted": see the usage above.
void interrupted(int n, int fd, const std::vector<unsigned char> &packet) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the request fails with EINTR
    ::sigaction(SIGALRM, &sa, nullptr);
    static unsigned char buffers[kMaxInterruptions + 1][4096];
    if (::write(fd, packet.data(), packet.size()) < 0) {
        std::printf("interrupted %d: write %s\n", n, errno_name(errno));
        return;
    }
    int r = -1;
    int used = 0;
    for (; used <= kMaxInterruptions; ++used) {
        r = ::ioctl(fd, kDriverReadRequest, buffers[used]);
        if (r >= 0 || errno != EINTR) break;
        std::fprintf(stderr, "request interrupted\n");
        std::memset(buffers[used], kReused, sizeof buffers[used]);
    }
    const int e = errno;
    bool kept = true;
    for (int b = 0; b < used && b < kMaxInterruptions; ++b) {
        for (const unsigned char c : buffers[b])
            kept = kept && c == kReused;
    }
    errno = e;
    std::printf("interrupted %d: %s\nreused buffer: %s\n", n,
                result(r, buffers[used < kMaxInterruptions ? used : kMaxInterruptions]).c_str(),
                kept ? "kept" : "overwritten");
}

double seconds_of(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void timeouts(int n, int fd) {
    timeval send{};
    timeval receive{};
    socklen_t send_len = sizeof send;
    socklen_t receive_len = sizeof receive;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, &send_len) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, &receive_len) != 0) {
        std::printf("timeouts %d: %s\n", n, errno_name(errno));
        return;
    }
    std::printf("timeouts %d: send %.6f receive %.6f\n", n, seconds_of(send), seconds_of(receive));
}

void flood(int n, int fd) {
    const unsigned char packet[8] = {0x08, 0x00, 0xad, 0xde, 0x32, 0x00, 0x00, 0x00};
    for (long k = 0; k < 1000000; ++k) {
        if (::write(fd, packet, sizeof packet) < 0) {
            std::printf("flood %d: write %s\n", n, errno_name(errno));
            return;
        }
    }
    std::printf("flood %d: never refused\n", n);
}

void log_datagram(const std::string &text) {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    const std::string datagram = "<30>qexo_host_probe[1]: " + text;
    const bool sent = sock >= 0 && ::sendto(sock, datagram.data(), datagram.size(), 0,
                                            reinterpret_cast<sockaddr *>(&addr), sizeof addr) >= 0;
    std::printf("log: %s\n", sent ? "sent" : errno_name(errno));
    if (sock >= 0) ::close(sock);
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
        } else if (word == "interrupted" && i + 2 < argc) {
            const int n = std::atoi(argv[++i]);
            const std::vector<unsigned char> packet = packet_of(argv[++i]);
            interrupted(n, open_fds.contains(n) ? open_fds[n] : -1, packet);
        } else if ((word == "timeouts" || word == "flood") && i + 1 < argc) {
            const int n = std::atoi(argv[++i]);
            const int fd = open_fds.contains(n) ? open_fds[n] : -1;
            if (word == "timeouts") {
                timeouts(n, fd);
            } else {
                flood(n, fd);
            }
        } else if ((word == "sleep" || word == "sleep-until") && i + 2 < argc) {
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(std::strtoll(argv[i + 1], nullptr, 10));
            ts.tv_nsec = std::strtol(argv[i + 2], nullptr, 10);
            const std::string label = std::string(word) + " " + argv[i + 1] + " " + argv[i + 2];
            i += 2;
            const int r = word == "sleep"
                              ? (::nanosleep(&ts, nullptr) == 0 ? 0 : errno)
                              : ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
            std::printf("%s: %s\n", label.c_str(), r == 0 ? "0" : errno_name(r));
        } else if (word == "log" && i + 1 < argc) {
            log_datagram(argv[++i]);
        } else {
            std::printf("unknown word %s\n", argv[i]);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
