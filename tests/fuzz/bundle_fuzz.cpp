// The bundle reader on arbitrary bundles. An input that starts with "PK" is
// a whole bundle zip. Any other input lists members, each after a line
// "--member NAME" (its bytes up to the next such line) or given by a line
// "--listed NAME SIZE" (known by its size only, as a VIB of the real
// bundles whose metadata alone is kept); members named "metadata/..." are
// packed into the bundle's metadata.zip, so that mutations reach the
// documents rather than the zip's checksums.
#include "bundle.h"
#include "host_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

using zul::depot::Archive;
using zul::depot::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Archive members_of(std::string_view in) {
    Archive outer;
    std::vector<zul::depot::ZipEntry> meta;
    constexpr std::string_view kMember = "--member ";
    constexpr std::string_view kListed = "--listed ";
    std::size_t pos = 0;
    while (pos < in.size()) {
        auto eol = in.find('\n', pos);
        if (eol == std::string_view::npos) eol = in.size();
        const std::string_view line = in.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.starts_with(kListed)) {
            const std::string_view rest = line.substr(kListed.size());
            const auto blank = rest.rfind(' ');
            if (blank == std::string_view::npos) continue;
            const std::string size(rest.substr(blank + 1));
            outer.members.push_back({std::string(rest.substr(0, blank)),
                                     std::strtoull(size.c_str(), nullptr, 10), std::nullopt});
        } else if (line.starts_with(kMember)) {
            const std::string name(line.substr(kMember.size()));
            auto end = pos >= in.size() ? std::string_view::npos : in.find("\n--", pos);
            if (end == std::string_view::npos) end = in.size();
            const std::string_view body =
                in.substr(std::min(pos, in.size()), end - std::min(pos, in.size()));
            pos = end + 1;
            if (name.starts_with("metadata/")) {
                meta.push_back({name.substr(9), bytes_of(body)});
            } else {
                outer.members.push_back({name, body.size(), bytes_of(body)});
            }
        }
    }
    if (!meta.empty()) {
        Bytes zip;
        if (zul::depot::write_zip(meta, 0, zip).empty())
            outer.members.push_back({"metadata.zip", zip.size(), zip});
    }
    return outer;
}

// Relative, and no component empty, "." or "..".
bool safe_path(std::string_view p) {
    if (p.empty() || p.front() == '/') return false;
    for (;;) {
        const auto slash = p.find('/');
        const auto part = p.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        p.remove_prefix(slash + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    Archive zip;
    if (in.starts_with("PK")) {
        if (!zul::depot::read_zip(std::span(data, size), zip).empty()) return 0;
    } else {
        zip = members_of(in);
    }
    zul::depot::Bundle b;
    if (!zul::depot::check_bundle(zip, b).empty()) return 0;

    // A bundle that passes holds what its documents promise.
    if (b.components.empty()) std::abort();
    for (const auto &c : b.components) {
        if (c.name.empty() || c.version.empty() || c.vib_ids.empty()) std::abort();
        for (const auto &p : c.platforms) {
            if (p.version != b.vendor.version) std::abort();
        }
        for (const auto &id : c.vib_ids) {
            if (b.vib(id) == nullptr) std::abort();
        }
    }
    for (const auto &v : b.vibs) {
        if (v.id != v.vendor + "_" + v.type + "_" + v.name + "_" + v.version) std::abort();
        if (v.reboot_required == (v.live_install && v.live_remove)) std::abort();
        const zul::depot::Member *m = zip.find(v.relative_path);
        if (m == nullptr || m->size != v.packed_size) std::abort();
        if (!v.present) continue;
        if (v.bytes.size() != v.packed_size || zul::depot::sha256_hex(v.bytes) != v.sha256)
            std::abort();
        std::set<std::string> files;
        for (const auto &f : v.payload_files) {
            if (!safe_path(f.path) || f.mode > 07777) std::abort();
            if (!f.directory) files.insert(f.path);
        }
        if (files != std::set<std::string>(v.file_list.begin(), v.file_list.end())) std::abort();
        // A VIB the host rules pass has each folder before what it holds and,
        // at community level, its files in the community trees.
        if (!zul::depot::check_host_rules(v).empty()) continue;
        std::set<std::string> seen;
        for (const auto &f : v.payload_files) {
            const auto slash = f.path.rfind('/');
            if (slash != std::string::npos && !seen.contains(f.path.substr(0, slash))) std::abort();
            if (f.directory) seen.insert(f.path);
            if (f.directory || v.acceptance != zul::depot::Acceptance::community) continue;
            bool inside = false;
            for (const auto tree : zul::depot::kCommunityTrees)
                inside = inside || f.path.starts_with(tree);
            if (!inside) std::abort();
        }
    }
    return 0;
}
