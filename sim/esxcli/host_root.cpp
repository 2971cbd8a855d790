// Resolution beneath the host root's descriptor, and the calls that change
// the root.
#include "host_root.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zul::esxcli_sim {

namespace {

int plain_create(int dirfd, const char *name, int flags, mode_t mode) {
    return ::openat(dirfd, name, flags, mode);
}
ssize_t plain_write(int fd, const void *data, std::size_t size) { return ::write(fd, data, size); }
int plain_fsync(int fd) { return ::fsync(fd); }
int plain_syncfs(int fd) { return ::syncfs(fd); }
int plain_mkdirat(int dirfd, const char *name, mode_t mode) { return ::mkdirat(dirfd, name, mode); }
int plain_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return ::renameat(from_dir, from, to_dir, to);
}
int plain_unlinkat(int dirfd, const char *name, int flags) {
    return ::unlinkat(dirfd, name, flags);
}

int plain_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int plain_fchmodat(int dirfd, const char *name, mode_t mode, int flags) {
    return ::fchmodat(dirfd, name, mode, flags);
}

constexpr RootOps kPlainOps{plain_create,   plain_write,   plain_fsync,
                            plain_syncfs,   plain_mkdirat, plain_renameat,
                            plain_unlinkat, plain_fchmod,  plain_fchmodat};

// A host path as a path relative to the root: "." for the root itself.
std::string relative(std::string_view host_path) {
    while (host_path.starts_with('/'))
        host_path.remove_prefix(1);
    return host_path.empty() ? std::string(".") : std::string(host_path);
}

// Links resolve within the root; /proc-style links, which could name
// anything, are refused.
int open_in_root(int root, std::string_view host_path, int flags) {
    open_how how{};
    how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const std::string rel = relative(host_path);
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
}

} // namespace

const RootOps &plain_root_ops() { return kPlainOps; }

base::UniqueFd open_root(const std::string &root) {
    return base::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

base::UniqueFd open_folder(int root, std::string_view host_path) {
    return base::UniqueFd(open_in_root(root, host_path, O_PATH | O_DIRECTORY));
}

std::string folder_of(std::string_view host_path) {
    const auto slash = host_path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(host_path.substr(0, slash));
}

std::string name_of(std::string_view host_path) {
    const auto slash = host_path.rfind('/');
    return std::string(slash == std::string_view::npos ? host_path : host_path.substr(slash + 1));
}

bool at_or_under(std::string_view path, std::string_view folder) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

int kind_at(int root, std::string_view host_path) {
    const base::UniqueFd folder = open_folder(root, folder_of(host_path));
    if (!folder.valid()) return errno == ENOENT ? 0 : -1;
    struct stat st {};
    if (::fstatat(folder.get(), name_of(host_path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    return static_cast<int>(st.st_mode & S_IFMT);
}

bool read_beneath(int root, std::string_view host_path, std::string &out) {
    out.clear();
    // Without blocking: a fifo in a record's place is refused, not waited on.
    const base::UniqueFd fd(open_in_root(root, host_path, O_RDONLY | O_NONBLOCK));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(block, static_cast<std::size_t>(n));
    }
}

bool write_all(const RootOps &ops, int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ops.write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace zul::esxcli_sim
