#include "base/files.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::base {

namespace {

int plain_make_temp(char *path_template) { return ::mkostemp(path_template, O_CLOEXEC); }
int plain_rename(const char *from, const char *to) { return ::rename(from, to); }
int plain_unlink(const char *path) { return ::unlink(path); }
int plain_open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int plain_sync(int fd) { return ::fsync(fd); }

constexpr FileOps kPlainOps{plain_make_temp, plain_rename, plain_unlink, plain_open, plain_sync};

// The directory that holds path: "." for a bare name, "/" for a file in /.
std::string directory_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

const FileOps &plain_file_ops() { return kPlainOps; }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool replace_file(const std::string &path, std::string_view content, std::string *error,
                  const ReplaceOptions &options) {
    const FileOps &ops = options.ops != nullptr ? *options.ops : kPlainOps;
    std::string tmp = path + ".XXXXXX";
    const auto fail = [&](std::string_view what, const std::string &p) {
        if (error != nullptr) *error = std::string(what) + " " + p + ": " + std::strerror(errno);
        return false;
    };
    UniqueFd fd(ops.make_temp(tmp.data()));
    if (!fd.valid()) return fail("cannot create", tmp);
    const auto discard = [&](std::string_view what, const std::string &p) {
        fail(what, p);
        const int saved = errno;
        (void)ops.unlink(tmp.c_str());
        errno = saved;
        return false;
    };
    if (::fchmod(fd.get(), options.mode) != 0 || !write_all(fd.get(), content) ||
        (options.sync && ops.sync(fd.get()) != 0)) {
        return discard("cannot write", tmp);
    }
    // A close can report a write that failed late (a full disk on some file
    // systems): the file is not taken then.
    if (::close(fd.release()) != 0) return discard("cannot close", tmp);
    if (ops.rename(tmp.c_str(), path.c_str()) != 0) return discard("cannot rename to", path);
    // The new name is an entry of the directory: without its sync a crash
    // can bring back the old file, or none.
    if (options.sync) {
        const std::string dir = directory_of(path);
        const UniqueFd d(ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!d.valid()) return fail("cannot open the directory", dir);
        if (ops.sync(d.get()) != 0 && errno != EINVAL)
            return fail("cannot sync the directory", dir);
    }
    return true;
}

} // namespace zul::base
