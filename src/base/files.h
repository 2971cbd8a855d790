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
};

// mkostemp with O_CLOEXEC, rename(2) and unlink(2).
const FileOps &plain_file_ops();

struct ReplaceOptions {
    mode_t mode = 0644;
    // fsync before the rename: the new content survives a crash of the
    // machine, not only of the process.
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
