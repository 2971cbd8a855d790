// The simulated host's files, reached beneath a descriptor of the host
// root: every host path ("/opt/zuld/bin/zul_esxcli") is resolved with
// openat2 and RESOLVE_IN_ROOT, so that a link in the root, absolute or
// with "..", means what it would mean on the host and never leads outside
// the root; the last part of a path is never followed (a link there is
// replaced or removed itself). The calls that change the root go through
// RootOps, so that a test can fail any one of them or end the process there.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zul::esxcli_sim {

// Every call that changes the host root, with the calls' own arguments and
// results.
struct RootOps {
    // openat(2); used with O_CREAT | O_EXCL only.
    int (*create)(int dirfd, const char *name, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void *data, std::size_t size);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*mkdirat)(int dirfd, const char *name, mode_t mode);
    int (*renameat)(int from_dir, const char *from, int to_dir, const char *to);
    int (*unlinkat)(int dirfd, const char *name, int flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchmodat)(int dirfd, const char *name, mode_t mode, int flags);
};

// The system's own calls.
const RootOps &plain_root_ops();

// The root folder itself, opened to be the base of every resolution.
// Invalid (errno set) when it cannot be opened.
base::UniqueFd open_root(const std::string &root);

// A folder beneath the root (host path; "/" is the root), resolved in the
// root, opened O_PATH for the *at calls. Invalid with errno set (ENOENT,
// ENOTDIR, ...) when there is none.
base::UniqueFd open_folder(int root, std::string_view host_path);

// A host path split into its folder and its last part: "/a/b/c" ->
// "/a/b", "c"; "/c" -> "/", "c".
std::string folder_of(std::string_view host_path);
std::string name_of(std::string_view host_path);

// Whether path is folder or lies beneath it ("/a/b" is under "/a", not
// under "/a/b/c" or "/a/"; "/ab" is not under "/a").
bool at_or_under(std::string_view path, std::string_view folder);

// What lies at a host path, its last part not followed: 0 (nothing there,
// or its folder missing), S_IFREG, S_IFDIR, S_IFLNK, ...; -1 with errno
// for a failure other than a missing path.
int kind_at(int root, std::string_view host_path);

// The whole of a regular file beneath the root (the last part followed
// only within the root). false with errno set; a non-regular file is
// EINVAL.
bool read_beneath(int root, std::string_view host_path, std::string &out);

// Writes all of data through ops, going on after short writes.
bool write_all(const RootOps &ops, int fd, std::string_view data);

} // namespace zul::esxcli_sim
