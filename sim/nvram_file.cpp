// Loading and storing the NVRAM file.
#include "base/files.h"
#include "base/unique_fd.h"
#include "nvram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qexo {

using zul::base::UniqueFd;
namespace {

std::string why(std::string_view what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

} // namespace

NvramLoad load_nvram_file(const std::string &path) {
    NvramLoad result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            result.ok = true;
            return result;
        }
        result.error = why("cannot open", path);
        return result;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = why("cannot read", path);
            return result;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    result = parse_nvram_text(text);
    if (!result.ok) result.error = path + " " + result.error;
    return result;
}

bool store_nvram_file(const std::string &path, const Nvram &vars, std::string *error) {
    // No fsync: the rename makes the replacement atomic for every reader and
    // survives the simulator's own end; surviving a crash of the machine is
    // not asked of a simulator, and an fsync made each NVRAM write ten times
    // as slow as a read.
    return zul::base::replace_file(path, format_nvram_text(vars), error);
}

} // namespace qexo
