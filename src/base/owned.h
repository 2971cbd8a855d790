// Owners of C library resources: heap blocks of malloc, streams of fopen
// and popen, directory listings of scandir. Each is a std::unique_ptr, so
// none can be copied and each is released once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>

namespace zul::base {

// A block from malloc, calloc or realloc (also the blocks the library's C
// interface hands out), released with free.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T> using UniqueFree = std::unique_ptr<T, FreeDeleter>;

// A stream of fopen (or fdopen, fmemopen), closed with fclose.
struct FcloseDeleter {
    void operator()(std::FILE *f) const noexcept { (void)std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FcloseDeleter>;

// A pipe of popen, closed with Close: pclose, or the host seam's pclose for
// a pipe the seam opened. The exit status of the command is not kept; call
// Close on release() when it matters.
template <int (*Close)(std::FILE *)> struct PcloseDeleter {
    void operator()(std::FILE *f) const noexcept { (void)Close(f); }
};
inline int close_pipe(std::FILE *f) { return ::pclose(f); }
template <int (*Close)(std::FILE *) = close_pipe>
using UniquePipe = std::unique_ptr<std::FILE, PcloseDeleter<Close>>;

// The entry array of scandir: each entry and the array are freed. The
// deleter carries the count of entries.
struct DirentsDeleter {
    int count = 0;
    void operator()(struct dirent **list) const noexcept {
        for (int i = 0; i < count; ++i)
            std::free(list[i]);
        std::free(list);
    }
};
using UniqueDirents = std::unique_ptr<struct dirent *[], DirentsDeleter>;

// Takes over the result of scandir (list and return value); a failed scan
// (negative count) gives an empty owner.
inline UniqueDirents adopt_dirents(struct dirent **list, int count) {
    if (count < 0) return UniqueDirents(nullptr, DirentsDeleter{0});
    return UniqueDirents(list, DirentsDeleter{count});
}
inline int dirent_count(const UniqueDirents &list) { return list.get_deleter().count; }

} // namespace zul::base
