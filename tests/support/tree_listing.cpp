/*
 * Walks a folder recursively and turns each entry it can stat into one text line, keyed by its
 * path below the folder. The map puts the lines in path order, whatever order the file system
 * hands them out in, so two listings can be compared directly. tree_listing only joins the lines
 * that tree_entries gathered.
 */
#include "tree_listing.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace zul::testing {

std::map<std::string, std::string> tree_entries(const std::string &dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string path = it->path().string();
        // Cuts dir and the slash after it, so dir must come without a trailing slash: with
        // "/tmp/r", "/tmp/r/etc/x" gives "etc/x".
        const std::string rel = path.substr(dir.size() + 1);
        struct stat st {};
        // lstat describes a link itself, not its target; an entry that cannot be examined is left
        // out.
        if (::lstat(path.c_str(), &st) != 0) continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        std::string line;
        if (S_ISLNK(st.st_mode)) {
            line = "l " + rel + " -> " + fs::read_symlink(path, ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            line = std::string("d ") + mode + " " + rel;
        } else {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            const std::string text = content.str();
            line = std::string("f ") + mode + " " + rel + " " + std::to_string(text.size()) + ":";
            // A text of 4096 bytes is shown, one of 4097 is hashed; the size stands before either,
            // so an empty file ends in "0:".
            if (text.size() <= 4096 && text.find('\0') == std::string::npos) {
                line += text;
            } else {
                std::uint64_t h = 14695981039346656037ull;
                for (const unsigned char c : text)
                    h = (h ^ c) * 1099511628211ull;
                char hash[24];
                std::snprintf(hash, sizeof hash, "fnv1a %016llx",
                              static_cast<unsigned long long>(h));
                line += hash;
            }
        }
        lines[rel] = line;
    }
    return lines;
}

std::string tree_listing(const std::string &dir) {
    std::string out;
    for (const auto &[rel, line] : tree_entries(dir))
        out += line + "\n";
    return out;
}

} // namespace zul::testing
