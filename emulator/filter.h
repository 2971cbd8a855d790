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
int install_filter(bool sleeps_to_listener);

} // namespace qexo_host
