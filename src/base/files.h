// Writing whole files and replacing them atomically.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace zul::base {

// Writes all of data to fd, going on after interrupted or short writes.
bool write_all(int fd, std::string_view data);

// The file calls of a replacement. The library passes the host seam's, so
// that its paths are host paths; qexo_sim and the tests use the plain ones.
struct FileOps {
    // mkstemp: creates the file named by the template (ending in XXXXXX)
    // and rewrites the template with its name.
    int (*make_temp)(char *path_template);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    // open(2): the directory of the file, opened to be synced.
    int (*open)(const char *path, int flags, mode_t mode);
    // fsync(2) of a descriptor: the new file, then its directory.
    int (*sync)(int fd);
};

// mkostemp with O_CLOEXEC, rename(2), unlink(2), open(2) and fsync(2).
const FileOps &plain_file_ops();

struct ReplaceOptions {
    mode_t mode = 0644;
    // fsync of the new file before the rename and of its directory after
    // it: the new content under its name survives a crash of the machine,
    // not only of the process. A directory whose file system cannot sync
    // directories (EINVAL) counts as synced. When the directory's sync
    // fails otherwise, the new file is in place but replace_file says false.
    bool sync = false;
    const FileOps *ops = nullptr; // nullptr: plain_file_ops()
};

// Replaces the file at path with content: written whole under a temporary
// name in the same directory (mode set first, then the bytes, optionally
// synced, then closed with its result checked), then renamed into place,
// so that a reader sees the old file or the new one, never a part. On any
// failure the temporary file is removed, the old file stays and, when error
// is given, it says what failed.
bool replace_file(const std::string &path, std::string_view content, std::string *error,
                  const ReplaceOptions &options = {});

} // namespace zul::base
