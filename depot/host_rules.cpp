// The payload checks a host makes before an install (host_rules.h).
#include "host_rules.h"

#include <set>

namespace zul::depot {

namespace {

std::string trees_text() {
    std::string out;
    for (const auto tree : kCommunityTrees)
        out += (out.empty() ? "" : ", ") + std::string(tree);
    return out;
}

// A path inside a tree, or, for a folder, also one above it.
bool allowed(const PayloadFile &f) {
    const std::string path = f.path + "/";
    for (const auto tree : kCommunityTrees) {
        if (path.starts_with(tree) && (f.directory || path.size() > tree.size())) return true;
        if (f.directory && tree.starts_with(path)) return true;
    }
    return false;
}

} // namespace

std::string check_extensibility(const Vib &vib) {
    if (vib.acceptance != Acceptance::community) return "";
    for (const auto &f : vib.payload_files) {
        if (!allowed(f))
            return "VIB " + vib.id + " violates extensibility rule checks: '" + f.path +
                   "' lies outside the trees a community VIB may write (" + trees_text() + ")";
    }
    return "";
}

std::string check_folder_entries(const Vib &vib) {
    std::set<std::string> folders;
    for (const auto &f : vib.payload_files) {
        for (auto slash = f.path.find('/'); slash != std::string::npos;
             slash = f.path.find('/', slash + 1)) {
            const std::string folder = f.path.substr(0, slash);
            if (!folders.contains(folder))
                return "VIB " + vib.id + ": its payload has no entry for the folder '" + folder +
                       "/' before '" + f.path + "', which a host's live install needs";
        }
        if (f.directory) folders.insert(f.path);
    }
    return "";
}

std::string check_host_rules(const Vib &vib) {
    if (auto e = check_folder_entries(vib); !e.empty()) return e;
    return check_extensibility(vib);
}

} // namespace zul::depot
