#include "base/files.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::base {

using zul::base::UniqueFd;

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

bool replace_file(const std::string &path, std::string_view content, std::string *error) {
    std::string tmp = path + ".XXXXXX";
    const auto fail = [&](std::string_view what, const std::string &p) {
        if (error != nullptr) *error = std::string(what) + " " + p + ": " + std::strerror(errno);
        return false;
    };
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) return fail("cannot create", tmp);
    // No fsync: the rename makes the replacement atomic for every reader and
    // survives the simulator's own end; surviving a crash of the machine is
    // not asked of a simulator, and an fsync made each NVRAM write ten times
    // as slow as a read.
    if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), content)) {
        fail("cannot write", tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        fail("cannot rename to", path);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace zul::base
