// Host files that are read as documents: regular files only, the same in
// both builds (the path goes through the seam's open).
#include "host/host.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zul::host {

std::FILE *fopen_regular(const char *path) {
    // The type is checked before the open: opening a device node or a FIFO
    // is itself an action (a FIFO's writer sees a reader come and go).
    struct stat before {};
    if (zul::host::stat(path, &before) != 0) return nullptr;
    if (!S_ISREG(before.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    // Still without blocking, and checked again: the path may have been
    // replaced between the two calls.
    base::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
        errno = EINVAL;
        return nullptr;
    }
    // Reads of a regular file never wait; the flag goes all the same, so
    // that the stream reads as fopen's would.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    std::FILE *file = ::fdopen(fd.get(), "r");
    if (file != nullptr) (void)fd.release();
    return file;
}

} // namespace zul::host
