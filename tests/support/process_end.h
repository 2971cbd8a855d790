// Whether a process that a test did not start has ended: for checking that
// a runner's kill reached every process of a group.
#pragma once

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zul::testing {

// True once the process pid has ended (gone, or a zombie that its parent
// has not reaped yet), waiting for that event at most limit; false when it
// still runs then. A process descriptor is polled: no sleep, and a process
// that ended at once answers at once.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return ready == 1;
}

} // namespace zul::testing
