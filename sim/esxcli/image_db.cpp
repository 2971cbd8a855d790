// Reading the image database's records, the host's acceptance level, and
// changing the host's files all or nothing.
#include "image_db.h"
#include "xml_doc.h"

#include "base/files.h"
#include "base/owned.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::esxcli_sim {

namespace {

std::string errno_text(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool read_text(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

// The names of the .xml files of dir (none when it is missing), sorted.
std::string xml_files(const std::string &dir, std::vector<std::string> &names) {
    struct dirent **list = nullptr;
    const int n = ::scandir(dir.c_str(), &list, nullptr, alphasort);
    const int scan_errno = errno;
    const zul::base::UniqueDirents owned = zul::base::adopt_dirents(list, n);
    if (n < 0) {
        if (scan_errno == ENOENT) return "";
        errno = scan_errno;
        return errno_text("cannot list", dir);
    }
    for (int i = 0; i < n; ++i) {
        const std::string name = owned[i]->d_name;
        if (name[0] != '.' && name.size() > 4 && name.ends_with(".xml")) names.push_back(name);
    }
    return "";
}

const xmlNode *child(const xmlNode *n, const char *name) {
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && node_name(c) == name) return c;
    }
    return nullptr;
}

std::string child_text(const xmlNode *n, const char *name) {
    const xmlNode *c = child(n, name);
    return c != nullptr ? node_text(c) : "";
}

std::vector<const xmlNode *> children_named(const xmlNode *n, const char *name) {
    std::vector<const xmlNode *> out;
    if (n == nullptr) return out;
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && node_name(c) == name) out.push_back(c);
    }
    return out;
}

std::string read_vib_record(const std::string &path, const std::string &text, InstalledVib &v) {
    std::string error;
    const XmlDoc doc = parse_xml(text, error);
    if (!doc) return "VIB record " + path + ": " + error;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (node_name(root) != "vib") return "VIB record " + path + ": the root element is not <vib>";
    v.record = path;
    v.type = child_text(root, "type");
    v.name = child_text(root, "name");
    v.version = child_text(root, "version");
    v.vendor = child_text(root, "vendor");
    v.summary = child_text(root, "summary");
    v.install_date = child_text(root, "installdate");
    v.acceptance = depot::acceptance_from_descriptor(child_text(root, "acceptance-level"));
    v.live_remove = child_text(root, "live-remove-allowed") == "true";
    v.overlay = child_text(root, "overlay") == "true";
    for (const xmlNode *c : children_named(root, "checksum")) {
        std::string type;
        if (attribute(c, "checksum-type", type) && type == "sha-256") v.sha256 = node_text(c);
    }
    for (const xmlNode *p : children_named(child(root, "system-requires"), "softwarePlatform")) {
        std::string line;
        if (attribute(p, "productLineID", line)) v.platforms.push_back(line);
    }
    for (const xmlNode *f : children_named(child(root, "file-list"), "file"))
        v.file_list.push_back(node_text(f));
    if (v.name.empty() || v.version.empty() || v.vendor.empty() || v.type.empty())
        return "VIB record " + path + ": <type>, <name>, <version> or <vendor> is missing";
    v.id = v.vendor + "_" + v.type + "_" + v.name + "_" + v.version;
    return "";
}

// "" with c filled, or "" with c.name empty for a legacy bulletin (no
// component marker), or a message.
std::string read_bulletin_record(const std::string &path, const std::string &text,
                                 InstalledComponent &c) {
    std::string error;
    const XmlDoc doc = parse_xml(text, error);
    if (!doc) return "bulletin record " + path + ": " + error;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (node_name(root) != "bulletin")
        return "bulletin record " + path + ": the root element is not <bulletin>";
    c.record = path;
    c.bulletin_id = child_text(root, "id");
    c.vendor = child_text(root, "vendor");
    const xmlNode *name = child(root, "componentNameSpec");
    const xmlNode *version = child(root, "componentVersionSpec");
    if (name == nullptr || version == nullptr) return "";
    attribute(name, "name", c.name);
    attribute(name, "uiString", c.ui_string);
    attribute(version, "version", c.version);
    attribute(version, "uiString", c.version_ui);
    for (const xmlNode *v : children_named(child(root, "vibList"), "vibID"))
        c.vib_ids.push_back(node_text(v));
    if (c.name.empty() || c.version.empty())
        return "bulletin record " + path + ": its component name or version is empty";
    return "";
}

} // namespace

const InstalledComponent *ImageDb::component(const std::string &name) const {
    for (const auto &c : components) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

const InstalledVib *ImageDb::vib(const std::string &id) const {
    for (const auto &v : vibs) {
        if (v.id == id) return &v;
    }
    return nullptr;
}

bool kept_state(const std::string &path) {
    const std::string_view db = std::string_view(kImageDbDir).substr(1);
    return path.starts_with(".esxcli") ||
           (path.starts_with(db) && (path.size() == db.size() || path[db.size()] == '/'));
}

std::string read_image_db(const std::string &root, ImageDb &db) {
    db = {};
    std::vector<std::string> names;
    if (std::string e = xml_files(root + kVibDir, names); !e.empty()) return e;
    for (const auto &n : names) {
        const std::string path = std::string(kVibDir) + "/" + n;
        std::string text;
        if (!read_text(root + path, text)) return errno_text("cannot read", path);
        InstalledVib v;
        if (std::string e = read_vib_record(path, text, v); !e.empty()) return e;
        db.vibs.push_back(std::move(v));
    }
    names.clear();
    if (std::string e = xml_files(root + kBulletinDir, names); !e.empty()) return e;
    for (const auto &n : names) {
        const std::string path = std::string(kBulletinDir) + "/" + n;
        std::string text;
        if (!read_text(root + path, text)) return errno_text("cannot read", path);
        InstalledComponent c;
        if (std::string e = read_bulletin_record(path, text, c); !e.empty()) return e;
        if (!c.name.empty()) db.components.push_back(std::move(c));
    }
    return "";
}

std::string read_acceptance(const std::string &root, depot::Acceptance &level) {
    std::string text;
    if (!read_text(root + kAcceptanceFile, text)) {
        if (errno == ENOENT) {
            level = depot::Acceptance::partner;
            return "";
        }
        return errno_text("cannot read the host's acceptance level", kAcceptanceFile);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    const auto read = depot::acceptance_from_descriptor(text);
    if (!read)
        return std::string("the host's acceptance level in ") + kAcceptanceFile + " is '" + text +
               "', not one of certified, accepted, partner, community";
    level = *read;
    return "";
}

int compare_versions(const std::string &a, const std::string &b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        const bool da = digit(a[i]);
        const bool db = digit(b[j]);
        std::size_t ei = i;
        std::size_t ej = j;
        while (ei < a.size() && digit(a[ei]) == da)
            ++ei;
        while (ej < b.size() && digit(b[ej]) == db)
            ++ej;
        std::string_view pa(a.data() + i, ei - i);
        std::string_view pb(b.data() + j, ej - j);
        if (da && db) {
            while (pa.size() > 1 && pa.front() == '0')
                pa.remove_prefix(1);
            while (pb.size() > 1 && pb.front() == '0')
                pb.remove_prefix(1);
            if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
        } else if (da != db) {
            // A number sorts after a separator or a word: 1.0.1 > 1.0-x.
            return da ? 1 : -1;
        }
        if (const int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
        i = ei;
        j = ej;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

namespace {

std::string parent_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool is_dir(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool write_new(const std::string &path, const std::string &content, unsigned mode) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    // The payload's mode, not the umask's.
    return base::write_all(fd.get(), content) &&
           ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) == 0 && ::close(fd.release()) == 0;
}

// Removes a file or a whole folder; links are removed, never followed.
void remove_tree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The undo log of one transaction.
class Transaction {
  public:
    Transaction(std::string root, std::string stage)
        : root_(std::move(root)), stage_(std::move(stage)) {}

    // Makes the missing folders of host path dir, noting each one made.
    bool make_dirs(const std::string &dir, std::string &error) {
        if (dir == "/" || is_dir(root_ + dir)) return true;
        if (!make_dirs(parent_of(dir), error)) return false;
        if (::mkdir((root_ + dir).c_str(), 0755) != 0) {
            error = errno_text("cannot create", dir);
            return false;
        }
        made_.push_back(dir);
        return true;
    }

    bool move_aside(const std::string &path, std::string &error) {
        if (!exists(root_ + path)) return true;
        // A folder in a file's place is the host's, not a file to replace.
        if (is_dir(root_ + path)) {
            error = path + " is a folder";
            return false;
        }
        const std::string aside = stage_ + "/old" + std::to_string(aside_.size());
        if (::rename((root_ + path).c_str(), aside.c_str()) != 0) {
            error = errno_text("cannot move aside", path);
            return false;
        }
        aside_.push_back({path, aside});
        return true;
    }

    bool place(const std::string &staged, const std::string &path, std::string &error) {
        if (::rename(staged.c_str(), (root_ + path).c_str()) != 0) {
            error = errno_text("cannot put in place", path);
            return false;
        }
        placed_.push_back(path);
        return true;
    }

    void undo() {
        for (auto it = placed_.rbegin(); it != placed_.rend(); ++it)
            ::unlink((root_ + *it).c_str());
        for (auto it = aside_.rbegin(); it != aside_.rend(); ++it)
            ::rename(it->second.c_str(), (root_ + it->first).c_str());
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            ::rmdir((root_ + *it).c_str());
    }

  private:
    std::string root_;
    std::string stage_;
    std::vector<std::string> made_;
    std::vector<std::pair<std::string, std::string>> aside_;
    std::vector<std::string> placed_;
};

} // namespace

std::string apply_changes(const std::string &root, const std::vector<FileChange> &changes,
                          const std::vector<std::string> &keep) {
    // The staging folder lies in the root itself, on the root's own file
    // system, so that every rename stays within it; it goes at the end.
    std::string stage_template = root + "/.esxcli-staging-XXXXXX";
    if (::mkdtemp(stage_template.data()) == nullptr)
        return errno_text("cannot create a staging folder in", root);
    const std::string stage = stage_template;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { remove_tree(dir); }
    } cleanup{stage};

    std::vector<std::string> staged(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!changes[i].content) continue;
        staged[i] = stage + "/new" + std::to_string(i);
        if (!write_new(staged[i], *changes[i].content, changes[i].mode))
            return errno_text("cannot stage", changes[i].path);
    }
    Transaction t(root, stage);
    std::string error;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const FileChange &c = changes[i];
        const bool ok = (!c.content || t.make_dirs(parent_of(c.path), error)) &&
                        t.move_aside(c.path, error) &&
                        (!c.content || t.place(staged[i], c.path, error));
        if (!ok) {
            t.undo();
            return error;
        }
    }
    // Folders emptied by removals go too, up to the folders kept.
    std::set<std::string> kept(keep.begin(), keep.end());
    for (const FileChange &c : changes) {
        if (c.content) continue;
        for (std::string dir = parent_of(c.path); dir != "/" && !kept.contains(dir);
             dir = parent_of(dir)) {
            if (::rmdir((root + dir).c_str()) != 0) break;
        }
    }
    return "";
}

} // namespace zul::esxcli_sim
