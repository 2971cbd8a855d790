// Loading and storing the NVRAM file.
#include "base/files.h"
#include "base/unique_fd.h"
#include "nvram.h"

#include <cerrno>
#include <cstdint>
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
    const std::string too_large =
        path + " is larger than " + std::to_string(kMaxNvramFileSize) + " bytes";
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kMaxNvramFileSize) {
        result.error = too_large;
        return result;
    }
    // Read at most one byte past the limit, in case the file grows meanwhile
    // or is no regular file.
    std::string text;
    char buf[4096];
    for (;;) {
        if (text.size() > kMaxNvramFileSize) {
            result.error = too_large;
            return result;
        }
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
    const std::string text = format_nvram_text(vars);
    if (text.size() > kMaxNvramFileSize) {
        if (error != nullptr) {
            *error = "not storing " + path + ": its " + std::to_string(text.size()) +
                     " bytes would exceed " + std::to_string(kMaxNvramFileSize);
        }
        return false;
    }
    // No fsync: the rename makes the replacement atomic for every reader and
    // survives the simulator's own end; surviving a crash of the machine is
    // not asked of a simulator, and an fsync made each NVRAM write ten times
    // as slow as a read.
    return zul::base::replace_file(path, text, error);
}

} // namespace qexo
