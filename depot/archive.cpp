#include "bundle.h"

namespace zul::depot {
const Member *Archive::find(std::string_view name) const {
    for (const auto &m : members)
        if (m.name == name) return &m;
    return nullptr;
}
std::string read_zip(std::span<const unsigned char>, Archive &) { return "not yet implemented"; }
std::string read_file(const std::string &, Bytes &) { return "not yet implemented"; }
std::string write_zip(const std::vector<ZipEntry> &, std::int64_t, Bytes &) {
    return "not yet implemented";
}
std::string sha256_hex(std::span<const unsigned char>) { return ""; }
std::string sha1_hex(std::span<const unsigned char>) { return ""; }
} // namespace zul::depot
