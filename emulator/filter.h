// The seccomp filter a program runs under in the emulator.
#pragma once

#include <cstdint>
#include <span>

namespace qexo_host {

// The channel driver's one request: places the next reply in the buffer.
constexpr std::uint32_t kDriverReadRequest = 0x100;

// System calls a host's userworld may lack and the C library can do without:
// the filter answers ENOSYS to every one of them, so each run shows that the
// program manages without.
std::span<const int> denied_system_calls();
// Their names, in the same order (for messages and the documentation).
std::span<const char *const> denied_system_call_names();

// Installs the filter on the calling thread (and so on the program it goes
// on to execute) and returns the listener descriptor, or -1 with errno.
// Opens (open, openat) and the driver request (ioctl 0x100) are handed to
// the listener; with sleeps_to_listener the sleeps (nanosleep,
// clock_nanosleep) as well; the denied calls fail with ENOSYS; everything
// else runs as it is.
int install_filter(bool sleeps_to_listener);

} // namespace qexo_host
