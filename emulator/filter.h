// The seccomp filter a program runs under in the emulator.
#pragma once

#include <cstdint>

namespace qexo_host {

// The channel driver's one request: places the next reply in the buffer.
constexpr std::uint32_t kDriverReadRequest = 0x100;

// Installs the filter on the calling thread (and so on the program it goes
// on to execute) and returns the listener descriptor, or -1 with errno.
// Opens (open, openat) and the driver request (ioctl 0x100) are handed to
// the listener; with sleeps_to_listener the sleeps (nanosleep,
// clock_nanosleep) as well. The system calls a host's userworld may lack
// and the C library can do without (clone3, rseq, statx, faccessat2,
// close_range, openat2, pidfd_open, epoll_pwait2, futex_waitv) fail with
// ENOSYS, always, so that every run shows the program manages without.
// Everything else runs as it is.
// With killable_wait, where the kernel has SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
// (5.19 and later), a call the listener has taken up waits for its answer
// through any signal but a fatal one; its signal
// handlers run once the call is answered. Without it (or on an
// older kernel) a signal ends the wait and the call is restarted or fails
// with EINTR, and the listener must not answer it any more.
int install_filter(bool sleeps_to_listener, bool killable_wait);

} // namespace qexo_host
