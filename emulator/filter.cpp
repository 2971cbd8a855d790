/*
 * Builds a classic BPF program that sorts system calls by number, and installs it on the calling
 * thread with a listener descriptor. Each call runs down a chain of equality tests, and the first
 * return reached decides it: fail with ENOSYS, notify the listener, or run untouched. The tests
 * share one accumulator, which holds the call number until the ioctl test replaces it with an
 * argument, so that test has to stay last.
 */
#include "filter.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

namespace qexo_host {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "qexo_host knows the system call numbers of x86-64 and AArch64 only"
#endif

constexpr int kDenied[] = {
    __NR_clone3,  __NR_rseq,       __NR_statx,        __NR_faccessat2,  __NR_close_range,
    __NR_openat2, __NR_pidfd_open, __NR_epoll_pwait2, __NR_futex_waitv,
};

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);
// The low 32 bits of the second argument (little-endian): ioctl's request
// is an unsigned int to the kernel, whatever the upper half holds.
constexpr std::uint32_t kArg1LowOffset = offsetof(seccomp_data, args) + sizeof(std::uint64_t);

sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter ret(std::uint32_t value) { return BPF_STMT(BPF_RET | BPF_K, value); }
// Goes on with the next instruction when A == value, skips `skip` otherwise.
sock_filter unless_equal(std::uint32_t value, std::uint8_t skip) {
    // Jump offsets count from the following instruction, so skip must equal the length of the
    // block being guarded.
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

std::vector<sock_filter> program(bool sleeps_to_listener) {
    std::vector<sock_filter> p;
    p.push_back(load(kArchOffset));
    // A matching architecture lands on the jump, which hops over the kill; any other skips the
    // jump and is killed. This comes first because call numbers mean different things per
    // architecture.
    p.push_back(unless_equal(kArch, 1));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0));
    p.push_back(ret(SECCOMP_RET_KILL_PROCESS));
    p.push_back(load(kNrOffset));
#if defined(__x86_64__)
    // x32 numbers: none of this program's business, and none a host offers.
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
    p.push_back(ret(SECCOMP_RET_ERRNO | ENOSYS));
#endif
    for (const int nr : kDenied) {
        p.push_back(unless_equal(static_cast<std::uint32_t>(nr), 1));
        // The low 16 bits of the return value carry the errno; the call itself is not run.
        p.push_back(ret(SECCOMP_RET_ERRNO | ENOSYS));
    }
    std::vector<int> to_listener = {__NR_openat};
#if defined(__NR_open)
    to_listener.push_back(__NR_open);
#endif
    if (sleeps_to_listener) {
        to_listener.push_back(__NR_nanosleep);
        to_listener.push_back(__NR_clock_nanosleep);
    }
    for (const int nr : to_listener) {
        p.push_back(unless_equal(static_cast<std::uint32_t>(nr), 1));
        p.push_back(ret(SECCOMP_RET_USER_NOTIF));
    }
    // Skipping 3 passes the load, the compare and the notify, landing on the final allow; an ioctl
    // with another request skips 1 from the compare and lands there too.
    p.push_back(unless_equal(__NR_ioctl, 3));
    p.push_back(load(kArg1LowOffset));
    p.push_back(unless_equal(kDriverReadRequest, 1));
    p.push_back(ret(SECCOMP_RET_USER_NOTIF));
    p.push_back(ret(SECCOMP_RET_ALLOW));
    return p;
}

} // namespace

int install_filter(bool sleeps_to_listener, bool killable_wait) {
    std::vector<sock_filter> p = program(sleeps_to_listener);
    const sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
    // Without this an unprivileged thread gets EACCES when installing a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    const auto install = [&](unsigned long flags) {
        return static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog));
    };
    if (killable_wait) {
        // Success and errors other than EINVAL are final; a refused install attaches nothing, so
        // the second attempt does not stack filters.
        const int listener =
            install(SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
        // EINVAL: a kernel before 5.19, which lacks the flag.
        if (listener >= 0 || errno != EINVAL) return listener;
    }
    return install(SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

} // namespace qexo_host
