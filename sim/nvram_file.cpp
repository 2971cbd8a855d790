// Loading and storing the NVRAM file.
#include "fd.h"
#include "nvram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qexo {
namespace {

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
    std::string tmp = path + ".XXXXXX";
    const auto fail = [&](std::string_view what, const std::string &p) {
        if (error != nullptr) *error = why(what, p);
        return false;
    };
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) return fail("cannot create", tmp);
    const std::string text = format_nvram_text(vars);
    if (::fchmod(fd.get(), 0644) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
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

} // namespace qexo
