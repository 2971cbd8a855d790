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

constexpr FileOps kPlainOps{plain_make_temp, plain_rename, plain_unlink};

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
        (options.sync && ::fsync(fd.get()) != 0)) {
        return discard("cannot write", tmp);
    }
    // A close can report a write that failed late (a full disk on some file
    // systems): the file is not taken then.
    if (::close(fd.release()) != 0) return discard("cannot close", tmp);
    if (ops.rename(tmp.c_str(), path.c_str()) != 0) return discard("cannot rename to", path);
    return true;
}

} // namespace zul::base
