// Reading the image database's records and the host's acceptance level,
// and changing the host's files all or nothing, across the end of the
// process.
#include "image_db.h"
#include "xml_doc.h"

#include "base/owned.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zul::esxcli_sim {

namespace {

// Reads errno as it is now, so call it straight after the failure, before another library call can
// change it.
std::string errno_text(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The names of the .xml files of the host folder dir (none when it is
// missing), sorted.
std::string xml_files(int root, const std::string &dir, std::vector<std::string> &names) {
    const base::UniqueFd folder = open_folder(root, dir);
    if (!folder.valid()) {
        if (errno == ENOENT) return "";
        return errno_text("cannot list", dir);
    }
    struct dirent **list = nullptr;
    const int n = ::scandirat(folder.get(), ".", &list, nullptr, alphasort);
    const int scan_errno = errno;
    const zul::base::UniqueDirents owned = zul::base::adopt_dirents(list, n);
    if (n < 0) {
        errno = scan_errno;
        return errno_text("cannot list", dir);
    }
    for (int i = 0; i < n; ++i) {
        const std::string name = owned[i]->d_name;
        if (name[0] != '.' && name.size() > 4 && name.ends_with(".xml")) names.push_back(name);
    }
    return "";
}

// Finds the first direct child element of that name, without looking deeper. Unlike
// children_named(), it needs a node that is not null.
const xmlNode *child(const xmlNode *n, const char *name) {
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && node_name(c) == name) return c;
    }
    return nullptr;
}

// A missing element and an empty one both give "", so callers test for the empty string alone.
std::string child_text(const xmlNode *n, const char *name) {
    const xmlNode *c = child(n, name);
    return c != nullptr ? node_text(c) : "";
}

// Accepts null and returns an empty list, so that the result of child() can be passed in directly
// when the enclosing element is optional.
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
    for (const xmlNode *f : children_named(child(root, kCreatedFolders), "folder"))
        v.created_folders.push_back(node_text(f));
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
    // Both markers are needed to make a component. Returning before the name is read leaves c.name
    // empty, which is the sign read_image_db() uses to skip the record.
    if (name == nullptr || version == nullptr) return "";
    attribute(name, "name", c.name);
    attribute(name, "uiString", c.ui_string);
    attribute(version, "version", c.version);
    attribute(version, "uiString", c.version_ui);
    for (const xmlNode *v : children_named(child(root, "vibList"), "vibID"))
        c.vib_ids.push_back(node_text(v));
    // The markers are present here, so an empty name is an error. Let through, it would be
    // mistaken for a legacy bulletin and dropped without a word.
    if (c.name.empty() || c.version.empty())
        return "bulletin record " + path + ": its component name or version is empty";
    return "";
}

} // namespace

// Returns null when there is no such component. The pointer goes into the vector, so it is valid
// until components is changed or the database is read again.
const InstalledComponent *ImageDb::component(const std::string &name) const {
    for (const auto &c : components) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Looks for the full id as read_vib_record() builds it, not for the bare name. The pointer has the
// same limits as that of component().
const InstalledVib *ImageDb::vib(const std::string &id) const {
    for (const auto &v : vibs) {
        if (v.id == id) return &v;
    }
    return nullptr;
}

bool kept_state(const std::string &path) {
    return path.starts_with(".esxcli") ||
           at_or_under(path, std::string_view(kImageDbDir).substr(1));
}

std::string read_image_db(const std::string &root, ImageDb &db) {
    db = {};
    const base::UniqueFd fd = open_root(root);
    if (!fd.valid()) return errno_text("cannot open the host root", root);
    std::vector<std::string> names;
    if (std::string e = xml_files(fd.get(), kVibDir, names); !e.empty()) return e;
    for (const auto &n : names) {
        const std::string path = std::string(kVibDir) + "/" + n;
        std::string text;
        if (!read_beneath(fd.get(), path, text)) return errno_text("cannot read", path);
        InstalledVib v;
        if (std::string e = read_vib_record(path, text, v); !e.empty()) return e;
        db.vibs.push_back(std::move(v));
    }
    names.clear();
    if (std::string e = xml_files(fd.get(), kBulletinDir, names); !e.empty()) return e;
    for (const auto &n : names) {
        const std::string path = std::string(kBulletinDir) + "/" + n;
        std::string text;
        if (!read_beneath(fd.get(), path, text)) return errno_text("cannot read", path);
        InstalledComponent c;
        if (std::string e = read_bulletin_record(path, text, c); !e.empty()) return e;
        if (!c.name.empty()) db.components.push_back(std::move(c));
    }
    return "";
}

std::string read_acceptance(const std::string &root, depot::Acceptance &level) {
    const base::UniqueFd fd = open_root(root);
    if (!fd.valid()) return errno_text("cannot open the host root", root);
    std::string text;
    if (!read_beneath(fd.get(), kAcceptanceFile, text)) {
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

// Returns -1, 0 or 1. Both texts are cut into runs of digits and runs of other characters,
// compared pair by pair. For 1.10 and 1.9 the runs "1" and "." are equal, then 10 beats 9 and the
// result is 1, where a plain text comparison would say the opposite.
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
            // Leading zeros do not count, but one digit stays so that "0" does not become empty.
            // 1.0 and 1.00 therefore compare as equal.
            while (pa.size() > 1 && pa.front() == '0')
                pa.remove_prefix(1);
            while (pb.size() > 1 && pb.front() == '0')
                pb.remove_prefix(1);
            // Without leading zeros the longer number is the larger. Nothing is converted to an
            // integer, so long build numbers cannot overflow.
            if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
        } else if (da != db) {
            // A number sorts after a separator or a word: 1.0.1 > 1.0-x.
            return da ? 1 : -1;
        }
        // Digits of equal length sort as text just as they do as numbers. Other runs are compared
        // by character.
        if (const int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
        i = ei;
        j = ej;
    }
    // One text has run out with all before it equal, and the longer one is the later: 1.0.1 comes
    // after 1.0.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

namespace {

using Step = Transaction::Step;

// kTransactionDir as a name in the root folder.
constexpr const char *kTransactionName = ".esxcli-transaction";

constexpr const char *kPlanHead = "esxcli-transaction 1";
constexpr const char *kPlan = "plan"; // the steps, before the first change
constexpr const char *kPlanNew = "plan.new";
constexpr const char *kDone = "done"; // the plan once every step is carried out

std::string staged_name(std::size_t index) { return "new" + std::to_string(index); }
std::string aside_name(std::size_t index) { return "old" + std::to_string(index); }

// A path in a plan line: bytes outside printable ASCII, blanks and '%' as
// %XX, so that any name a payload gives fits on one line.
std::string escaped(const std::string &path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7f || b == '%') {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0f];
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]);
        const int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

constexpr const char *kind_word(Step::Kind k) {
    switch (k) {
    case Step::Kind::make: return "make";
    case Step::Kind::write: return "write";
    case Step::Kind::remove: return "remove";
    case Step::Kind::remove_folder: return "rmdir";
    }
    return "";
}

bool exists_in(int dir, const std::string &name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames the host path's entry to name in the staging folder, or back.
int move_to_stage(const RootOps &ops, int root, const std::string &path, int stage,
                  const std::string &name) {
    const base::UniqueFd folder = open_folder(root, folder_of(path));
    if (!folder.valid()) return -1;
    return ops.renameat(folder.get(), name_of(path).c_str(), stage, name.c_str());
}

int move_from_stage(const RootOps &ops, int stage, const std::string &name, int root,
                    const std::string &path) {
    const base::UniqueFd folder = open_folder(root, folder_of(path));
    if (!folder.valid()) return -1;
    return ops.renameat(stage, name.c_str(), folder.get(), name_of(path).c_str());
}

int remove_folder_at(const RootOps &ops, int root, const std::string &path) {
    const base::UniqueFd folder = open_folder(root, folder_of(path));
    if (!folder.valid()) return -1;
    return ops.unlinkat(folder.get(), name_of(path).c_str(), AT_REMOVEDIR);
}

// Puts back what the plan's steps changed, last step first, going by what
// lies in the staging folder: a staged file that is gone was placed, and is
// moved back into the staging folder; a file moved aside is moved back.
// Each step can be undone again after an end half-way; the whole is synced
// once undone. "" or a message.
std::string roll_back(const RootOps &ops, int root, int stage, const std::vector<Step> &steps) {
    std::string error;
    const auto note = [&error](const std::string &what) {
        if (error.empty()) error = what + ": " + std::strerror(errno);
    };
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const Step &s = *it;
        if (s.kind == Step::Kind::write && !exists_in(stage, staged_name(s.index)) &&
            kind_at(root, s.path) > 0 &&
            move_to_stage(ops, root, s.path, stage, staged_name(s.index)) != 0)
            note("cannot take back " + s.path);
        if ((s.kind == Step::Kind::write || s.kind == Step::Kind::remove) &&
            exists_in(stage, aside_name(s.index)) &&
            move_from_stage(ops, stage, aside_name(s.index), root, s.path) != 0)
            note("cannot put back " + s.path);
        if (s.kind == Step::Kind::make && remove_folder_at(ops, root, s.path) != 0 &&
            errno != ENOENT)
            note("cannot remove the folder made, " + s.path);
    }
    // The undoing on disk before the plan may go: a crash after the plan's
    // removal must not find the change half undone.
    if (error.empty() && ops.syncfs(root) != 0) note("cannot sync /");
    return error;
}

// The steps after the plan was carried out: the folders to go, deepest
// first, if they are empty.
void roll_forward(const RootOps &ops, int root, const std::vector<Step> &steps) {
    std::vector<std::string> folders;
    for (const Step &s : steps) {
        if (s.kind == Step::Kind::remove_folder) folders.push_back(s.path);
    }
    std::sort(folders.begin(), folders.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const auto &f : folders) {
        if (kind_at(root, f) == S_IFDIR) (void)remove_folder_at(ops, root, f);
    }
}

// Empties and removes the staging folder. "" or a message.
std::string remove_stage(const RootOps &ops, int root, int stage) {
    struct dirent **list = nullptr;
    const int n = ::scandirat(stage, ".", &list, nullptr, alphasort);
    const base::UniqueDirents owned = base::adopt_dirents(list, n);
    if (n < 0) return errno_text("cannot list", kTransactionDir);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        const std::string name = owned[i]->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // The plan goes first: once the steps are undone or finished, nothing
    // may undo them again; staged and moved-aside files without a plan
    // are only removed.
    std::stable_partition(names.begin(), names.end(),
                          [](const std::string &n) { return n == kPlan || n == kDone; });
    for (const auto &n : names) {
        if (ops.unlinkat(stage, n.c_str(), 0) != 0 && errno != ENOENT)
            return errno_text("cannot remove", std::string(kTransactionDir) + "/" + n);
    }
    if (ops.unlinkat(root, kTransactionName, AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errno_text("cannot remove", kTransactionDir);
    return "";
}

base::UniqueFd open_stage(int root) {
    const int fd =
        ::openat(root, kTransactionName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return base::UniqueFd(fd);
}

// Finishes or undoes what the staging folder holds.
std::string recover(const RootOps &ops, int root) {
    const base::UniqueFd stage = open_stage(root);
    if (!stage.valid()) {
        if (errno == ENOENT) return "";
        return errno_text("cannot open", kTransactionDir);
    }
    std::string text;
    const bool done = exists_in(stage.get(), kDone);
    if (done || exists_in(stage.get(), kPlan)) {
        const std::string name = std::string(kTransactionDir) + "/" + (done ? kDone : kPlan);
        std::vector<Step> steps;
        if (!read_beneath(root, name, text)) return errno_text("cannot read", name);
        if (!parse_plan(text, steps))
            return "the interrupted change's plan " + name + " cannot be read";
        if (done) {
            roll_forward(ops, root, steps);
        } else if (std::string e = roll_back(ops, root, stage.get(), steps); !e.empty()) {
            return "the interrupted change cannot be undone: " + e;
        }
    }
    // Without a plan nothing of the host was changed yet.
    return remove_stage(ops, root, stage.get());
}

} // namespace

std::string plan_text(const std::vector<Step> &steps) {
    std::string out = std::string(kPlanHead) + "\n";
    for (const Step &s : steps) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", s.mode);
        out.append(kind_word(s.kind))
            .append(" ")
            .append(mode)
            .append(" ")
            .append(std::to_string(s.index))
            .append(" ")
            .append(escaped(s.path))
            .append("\n");
    }
    return out + "end\n";
}

bool parse_plan(std::string_view text, std::vector<Step> &steps) {
    steps.clear();
    std::istringstream in{std::string(text)};
    std::string line;
    if (!std::getline(in, line) || line != kPlanHead) return false;
    const auto digits = [](const std::string &t) {
        return !t.empty() &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    while (std::getline(in, line)) {
        // Nothing follows the end: a plan is the whole text.
        if (line == "end") return in.peek() == std::char_traits<char>::eof();
        std::istringstream fields(line);
        std::string kind;
        std::string mode;
        std::string index;
        std::string path;
        std::string more;
        if (!(fields >> kind >> mode >> index >> path) || fields >> more) return false;
        if (!digits(mode) || !digits(index)) return false;
        Step s{};
        bool known = false;
        for (const Step::Kind k :
             {Step::Kind::make, Step::Kind::write, Step::Kind::remove, Step::Kind::remove_folder}) {
            if (kind == kind_word(k)) {
                s.kind = k;
                known = true;
            }
        }
        char *end = nullptr;
        s.mode = static_cast<unsigned>(std::strtoul(mode.c_str(), &end, 8));
        if (!known || end == mode.c_str() || *end != '\0') return false;
        s.index = static_cast<std::size_t>(std::strtoull(index.c_str(), &end, 10));
        if (end == index.c_str() || *end != '\0') return false;
        auto p = unescaped(path);
        if (!p || p->empty() || p->front() != '/') return false;
        s.path = std::move(*p);
        steps.push_back(std::move(s));
    }
    return false;
}

std::string lock_host(const std::string &root, HostLock &lock, const RootOps *ops) {
    base::UniqueFd fd = open_root(root);
    if (!fd.valid()) return errno_text("cannot open the host root", root);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return errno_text("cannot lock the host root", root);
    }
    if (std::string e = recover(ops != nullptr ? *ops : plain_root_ops(), fd.get()); !e.empty())
        return e;
    lock.root_ = std::move(fd);
    return "";
}

Transaction::~Transaction() { discard(); }

void Transaction::discard() {
    current_.reset();
    if (stage_.valid() && !committed_ && !keep_stage_)
        (void)remove_stage(*ops_, root_.get(), stage_.get());
    stage_.reset();
}

std::string Transaction::begin(const std::string &root, const RootOps *ops) {
    ops_ = ops != nullptr ? ops : &plain_root_ops();
    root_ = open_root(root);
    if (!root_.valid()) return errno_text("cannot open the host root", root);
    if (ops_->mkdirat(root_.get(), kTransactionName, 0700) != 0)
        return errno_text("cannot create the staging folder", kTransactionDir);
    stage_ = open_stage(root_.get());
    if (!stage_.valid()) return errno_text("cannot open", kTransactionDir);
    // Its entry in the root on disk before anything is moved into it: what
    // is moved aside, and the plan that puts it back, survive a crash.
    if (ops_->fsync(root_.get()) != 0) return errno_text("cannot sync", "/");
    return "";
}

std::string Transaction::finish_staged() {
    if (!current_.valid()) return "";
    const std::string path = current_path_;
    if (ops_->fsync(current_.get()) != 0) return errno_text("cannot stage", path);
    if (::close(current_.release()) != 0) return errno_text("cannot stage", path);
    return "";
}

std::string Transaction::stage(const std::string &path, unsigned mode) {
    if (std::string e = finish_staged(); !e.empty()) return e;
    const std::size_t index = steps_.size();
    current_.reset(ops_->create(stage_.get(), staged_name(index).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    current_path_ = path;
    // The payload's mode, not the umask's.
    if (!current_.valid() || ops_->fchmod(current_.get(), static_cast<mode_t>(mode & 07777)) != 0) {
        current_.reset();
        return errno_text("cannot stage", path);
    }
    steps_.push_back({Step::Kind::write, path, mode & 07777, index});
    return "";
}

std::string Transaction::append(std::string_view bytes) {
    if (!current_.valid()) return "no file is being staged";
    if (!write_all(*ops_, current_.get(), bytes)) return errno_text("cannot stage", current_path_);
    return "";
}

std::string Transaction::write(const std::string &path, std::string_view content, unsigned mode) {
    if (std::string e = stage(path, mode); !e.empty()) return e;
    return append(content);
}

std::string free_space(const std::string &root, std::uint64_t &bytes) {
    struct statvfs st {};
    const base::UniqueFd fd = open_root(root);
    if (!fd.valid() || ::fstatvfs(fd.get(), &st) != 0)
        return errno_text("cannot learn the free space of", "/");
    bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return "";
}

void Transaction::remove(const std::string &path) {
    steps_.push_back({Step::Kind::remove, path, 0, steps_.size()});
}

void Transaction::make_folder(const std::string &path, unsigned mode) {
    folders_.emplace_back(path, mode & 07777);
}

void Transaction::remove_folder(const std::string &path) {
    steps_.push_back({Step::Kind::remove_folder, path, 0, steps_.size()});
}

std::vector<std::string> Transaction::folders_to_make() const {
    std::vector<std::string> wanted;
    const auto add = [&wanted](const std::string &dir) {
        std::vector<std::string> chain;
        for (std::string d = dir; d != "/" && !d.empty(); d = folder_of(d))
            chain.push_back(d);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (std::find(wanted.begin(), wanted.end(), *it) == wanted.end()) wanted.push_back(*it);
        }
    };
    for (const auto &[path, mode] : folders_)
        add(path);
    for (const Step &s : steps_) {
        if (s.kind == Step::Kind::write) add(folder_of(s.path));
    }
    std::vector<std::string> missing;
    for (const auto &d : wanted) {
        if (kind_at(root_.get(), d) == 0) missing.push_back(d);
    }
    return missing;
}

std::string Transaction::carry_out(const std::vector<Step> &plan) {
    for (const Step &s : plan) {
        if (s.kind == Step::Kind::make) {
            const base::UniqueFd folder = open_folder(root_.get(), folder_of(s.path));
            if (!folder.valid() ||
                ops_->mkdirat(folder.get(), name_of(s.path).c_str(), 0700) != 0 ||
                ops_->fchmodat(folder.get(), name_of(s.path).c_str(), s.mode, 0) != 0) {
                return errno_text("cannot create", s.path);
            }
        } else if (s.kind == Step::Kind::write || s.kind == Step::Kind::remove) {
            if (kind_at(root_.get(), s.path) > 0 &&
                move_to_stage(*ops_, root_.get(), s.path, stage_.get(), aside_name(s.index)) != 0) {
                return errno_text("cannot move aside", s.path);
            }
            if (s.kind == Step::Kind::write &&
                move_from_stage(*ops_, stage_.get(), staged_name(s.index), root_.get(), s.path) !=
                    0) {
                return errno_text("cannot put in place", s.path);
            }
        }
    }
    // Every rename on disk before the plan counts as carried out.
    if (ops_->syncfs(root_.get()) != 0) return errno_text("cannot sync", "/");
    if (ops_->renameat(stage_.get(), kPlan, stage_.get(), kDone) != 0)
        return errno_text("cannot write", std::string(kTransactionDir) + "/" + kDone);
    // From here on the change counts as made, whatever the sync says: the
    // next command would finish it.
    (void)ops_->fsync(stage_.get());
    return "";
}

std::string Transaction::commit() {
    if (!stage_.valid()) return "no change was begun";
    if (std::string e = finish_staged(); !e.empty()) return e;
    // The whole plan is checked before it is written.
    std::vector<Step> plan;
    std::size_t next = steps_.size();
    for (const auto &dir : folders_to_make()) {
        unsigned mode = 0755;
        for (const auto &[path, m] : folders_) {
            if (path == dir) mode = m;
        }
        plan.push_back({Step::Kind::make, dir, mode, next++});
    }
    std::set<std::string> targets;
    for (const Step &s : steps_) {
        if (s.path.empty() || s.path.front() != '/' || at_or_under(s.path, kTransactionDir))
            return s.path + " cannot be changed: it is not a host path outside " + kTransactionDir;
        if (s.kind == Step::Kind::remove_folder) {
            plan.push_back(s);
            continue;
        }
        if (!targets.insert(s.path).second) return s.path + " is changed twice";
        const int kind = kind_at(root_.get(), s.path);
        if (kind < 0) return errno_text("cannot look at", s.path);
        // A folder in a file's place is the host's, not a file to replace.
        if (kind == S_IFDIR) return s.path + " is a folder";
        plan.push_back(s);
    }
    for (const Step &s : plan) {
        if (s.kind == Step::Kind::write || s.kind == Step::Kind::make) {
            const int kind = kind_at(root_.get(), folder_of(s.path));
            if (kind != 0 && kind != S_IFDIR && kind != S_IFLNK)
                return folder_of(s.path) + " is not a folder";
        }
    }

    // The plan, whole and synced, before the first change of the host.
    {
        const base::UniqueFd fd(ops_->create(
            stage_.get(), kPlanNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        const std::string name = std::string(kTransactionDir) + "/" + kPlanNew;
        if (!fd.valid() || !write_all(*ops_, fd.get(), plan_text(plan)) ||
            ops_->fsync(fd.get()) != 0)
            return errno_text("cannot write", name);
        if (ops_->renameat(stage_.get(), kPlanNew, stage_.get(), kPlan) != 0 ||
            ops_->fsync(stage_.get()) != 0)
            return errno_text("cannot write", std::string(kTransactionDir) + "/" + kPlan);
    }
    std::string error;
    {
        // Until the plan is marked complete, a failure puts back what was
        // changed.
        base::ScopeExit undo([this, &plan, &error]() noexcept {
            if (std::string e = roll_back(*ops_, root_.get(), stage_.get(), plan); !e.empty()) {
                // What could not be put back is left for the next command.
                error += "; undoing it failed too (" + e + "), the next software command undoes it";
                keep_stage_ = true;
            }
        });
        error = carry_out(plan);
        if (error.empty()) undo.release();
    }
    if (!error.empty()) return error;
    committed_ = true;
    roll_forward(*ops_, root_.get(), plan);
    // The change is complete: what is left in the staging folder is only
    // what the next command removes.
    (void)remove_stage(*ops_, root_.get(), stage_.get());
    stage_.reset();
    return "";
}

std::string apply_changes(const std::string &root, const std::vector<FileChange> &changes,
                          const RootOps *ops) {
    Transaction t;
    if (std::string e = t.begin(root, ops); !e.empty()) return e;
    for (const FileChange &c : changes) {
        if (c.content) {
            if (std::string e = t.write(c.path, *c.content, c.mode); !e.empty()) return e;
        } else {
            t.remove(c.path);
        }
    }
    return t.commit();
}

} // namespace zul::esxcli_sim
