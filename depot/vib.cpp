// One VIB: its descriptor's fields, its ar members checked against them,
// and its payload files written out.
#include "archive_io.h"
#include "bundle.h"
#include "descriptor.h"
#include "payload_stream.h"
#include "xml.h"

#include "base/files.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::depot {

namespace {

// Turns one VIB archive into checked fields and payload files, and writes those files below a
// directory. read_vib parses the descriptor first, because its payload entries say which archive
// members to open and which sizes and digests they must have. Each payload is then checked,
// unpacked and collected in the Vib, and the collected paths are matched against the descriptor's
// file list. extract_payload works from that result alone and needs the present flag that read_vib
// sets at the end. The level table at the top serves conversions in both directions.
struct LevelName {
    Acceptance level;
    const char *word; // descriptor
    const char *host; // host setting
};
// The four lookup functions below all search this one table, so a level needs a single row with
// both of its spellings.
constexpr LevelName kLevels[] = {
    {Acceptance::certified, "certified", "VMwareCertified"},
    {Acceptance::accepted, "accepted", "VMwareAccepted"},
    {Acceptance::partner, "partner", "PartnerSupported"},
    {Acceptance::community, "community", "CommunitySupported"},
};

// Only the exact words count. A missing element, "TRUE" and "1" all give no value, and the caller
// decides whether that is an error.
std::optional<bool> boolean(const std::optional<std::string> &t) {
    if (t == "true") return true;
    if (t == "false") return false;
    return std::nullopt;
}

} // namespace

std::optional<Acceptance> acceptance_from_descriptor(std::string_view word) {
    for (const auto &l : kLevels) {
        if (word == l.word) return l.level;
    }
    return std::nullopt;
}
// Returns a pointer to a string literal, so it stays valid for the whole run. A level that is not
// in the table gives "".
const char *descriptor_word(Acceptance level) {
    for (const auto &l : kLevels) {
        if (l.level == level) return l.word;
    }
    return "";
}
std::optional<Acceptance> acceptance_from_host_level(std::string_view name) {
    for (const auto &l : kLevels) {
        if (name == l.host) return l.level;
    }
    return std::nullopt;
}
const char *host_level(Acceptance level) {
    for (const auto &l : kLevels) {
        if (l.level == level) return l.host;
    }
    return "";
}

std::optional<std::uint64_t> parse_count(std::string_view t) {
    std::uint64_t v = 0;
    // The limit of 19 digits rules out overflow: the largest such number, 9999999999999999999, is
    // below 2 to the power 64, about 18.4 times 10 to the power 18.
    if (t.empty() || t.size() > 19) return std::nullopt;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be used up. For "12a" the parse stops at the "a", p is not the end, and
    // no value is returned. Signs and leading spaces fail too.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<Platform> platform_of(const xmlNode *n) {
    // A null node is the only case without a value. Missing attributes become "", so callers must
    // test the version themselves if they need one.
    if (n == nullptr) return std::nullopt;
    Platform p;
    p.product_line = xml::attribute(n, "productLineID").value_or("");
    p.version = xml::attribute(n, "version").value_or("");
    p.locale = xml::attribute(n, "locale").value_or("");
    return p;
}

std::string parse_descriptor(const xmlNode *root, Vib &vib) {
    if (xml::name(root) != "vib") return "the root element is not <vib>";
    auto need = [&](const char *element, std::string &into) -> std::string {
        auto t = xml::child_text(root, element);
        if (!t || t->empty()) return std::string("<") + element + "> is missing";
        into = *t;
        return "";
    };
    for (auto [element, into] : {std::pair<const char *, std::string *>{"type", &vib.type},
                                 {"name", &vib.name},
                                 {"version", &vib.version},
                                 {"vendor", &vib.vendor}}) {
        if (auto e = need(element, *into); !e.empty()) return e;
    }
    vib.summary = xml::child_text(root, "summary").value_or("");
    vib.description = xml::child_text(root, "description").value_or("");
    vib.release_date = xml::child_text(root, "release-date").value_or("");
    vib.id = vib.vendor + "_" + vib.type + "_" + vib.name + "_" + vib.version;

    const auto level = xml::child_text(root, "acceptance-level");
    const auto parsed = acceptance_from_descriptor(level.value_or(""));
    if (!parsed) return "<acceptance-level> '" + level.value_or("") + "' is not a level";
    vib.acceptance = *parsed;
    const auto li = boolean(xml::child_text(root, "live-install-allowed"));
    const auto lr = boolean(xml::child_text(root, "live-remove-allowed"));
    if (!li) return "<live-install-allowed> is not true or false";
    if (!lr) return "<live-remove-allowed> is not true or false";
    vib.live_install = *li;
    vib.live_remove = *lr;
    vib.reboot_required = !(vib.live_install && vib.live_remove);
    // A descriptor without the element overwrites nothing of another VIB.
    const auto overlay = xml::child_text(root, "overlay");
    if (overlay && !boolean(overlay)) return "<overlay> is not true or false";
    vib.overlay = overlay == "true";
    const xmlNode *reqs = xml::child(root, "system-requires");
    const auto maintenance = xml::child_text(reqs, "maintenance-mode");
    if (maintenance && !boolean(maintenance)) return "<maintenance-mode> is not true or false";
    vib.maintenance_mode = maintenance == "true";
    const auto platforms = xml::children_named(reqs, "softwarePlatform");
    if (platforms.size() > 1) return "<system-requires> has more than one <softwarePlatform>";
    vib.platform = platforms.empty() ? std::nullopt : platform_of(platforms[0]);

    vib.file_list.clear();
    for (const xmlNode *f : xml::children_named(xml::child(root, "file-list"), "file"))
        vib.file_list.push_back(xml::text(f));

    vib.payloads.clear();
    for (const xmlNode *p : xml::children_named(xml::child(root, "payloads"), "payload")) {
        Payload pl;
        pl.name = xml::attribute(p, "name").value_or("");
        pl.type = xml::attribute(p, "type").value_or("");
        if (pl.name.empty()) return "a <payload> has no name";
        const auto size = parse_count(xml::attribute(p, "size").value_or(""));
        if (!size) return "payload " + pl.name + " has no size";
        pl.size = *size;
        if (auto u = xml::attribute(p, "uncompressed-size")) {
            const auto n = parse_count(*u);
            if (!n) return "payload " + pl.name + ": uncompressed-size is not a number";
            pl.uncompressed_size = *n;
        }
        for (const xmlNode *c : xml::children_named(p, "checksum")) {
            const auto type = xml::attribute(c, "checksum-type").value_or("");
            const auto process = xml::attribute(c, "verify-process").value_or("");
            const std::string value = xml::text(c);
            if (type == "sha-256" && process.empty()) {
                pl.sha256 = value;
            } else if (type == "sha-256" && process == "gunzip") {
                pl.sha256_gunzip = value;
            } else if (type == "sha-1" && process == "gunzip") {
                pl.sha1_gunzip = value;
            }
        }
        if (pl.sha256.empty()) return "payload " + pl.name + " has no sha-256 checksum";
        if (pl.sha256_gunzip.empty())
            return "payload " + pl.name + " has no sha-256 checksum of its uncompressed tar";
        vib.payloads.push_back(std::move(pl));
    }
    if (vib.payloads.empty()) return "<payloads> lists no payload";
    return "";
}

namespace {

// A tar entry name as a relative path: "./" and a trailing "/" dropped;
// absolute names, ".." and empty components refused.
std::optional<std::string> relative_name(std::string_view n) {
    // Stripping comes before the tests, so "./usr/lib/" becomes "usr/lib", while ".//etc" becomes
    // "/etc" and is refused as absolute. An entry that is just "./" ends up empty and is refused
    // as well.
    while (n.starts_with("./"))
        n.remove_prefix(2);
    while (n.ends_with('/'))
        n.remove_suffix(1);
    if (n.empty() || n.starts_with('/')) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        const auto end = n.find('/', start);
        const auto part =
            n.substr(start, end == std::string_view::npos ? n.size() - start : end - start);
        // Checks the components one at a time, so "a/../b", "a/./b" and "a//b" are all refused.
        // What passes has one spelling per path, which the duplicate check in check_payload needs.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(n);
}

std::string check_payload(const Payload &pl, const Member &member, Vib &vib,
                          std::set<std::string> &seen, std::uint64_t &budget) {
    const std::string what = "payload " + pl.name;
    const Bytes &gz = *member.bytes;
    if (gz.size() != pl.size)
        return what + " is " + std::to_string(gz.size()) + " bytes, the descriptor says " +
               std::to_string(pl.size);
    if (sha256_hex(gz) != pl.sha256) return what + ": sha-256 differs from the descriptor's";
    // Uncompressed twice as a stream, never held: once for the digests,
    // once for the entries.
    GunzipDigest tar;
    bool over = false;
    if (auto e = digest_gunzip(gz, budget, tar, over); !e.empty())
        return what + " cannot be uncompressed: " + e;
    if (over)
        return what + ": the payloads uncompress to more than the budget of " +
               std::to_string(kPayloadBudget) + " bytes (" + std::to_string(kPayloadBudget >> 20) +
               " MiB) of one bundle";
    budget -= tar.size;
    vib.payload_bytes += tar.size;
    if (pl.uncompressed_size && tar.size != *pl.uncompressed_size)
        return what + " uncompresses to " + std::to_string(tar.size) +
               " bytes, the descriptor says " + std::to_string(*pl.uncompressed_size);
    if (tar.sha256 != pl.sha256_gunzip)
        return what + ": sha-256 of the uncompressed tar differs from the descriptor's";
    if (!pl.sha1_gunzip.empty() && tar.sha1 != pl.sha1_gunzip)
        return what + ": sha-1 of the uncompressed tar differs from the descriptor's";
    const std::string walked = walk_gzip_tar(
        gz, [&](const TarEntry &e, const std::function<std::string(const PieceSink &)> &) {
            const auto path = relative_name(e.name);
            if (!path) return what + " has an entry outside the root: '" + printable(e.name) + "'";
            if (!seen.insert(*path).second) return what + " holds " + printable(*path) + " twice";
            PayloadFile f;
            f.path = *path;
            f.directory = e.directory;
            f.mode = e.mode & 07777;
            f.size = e.size;
            vib.payload_files.push_back(std::move(f));
            return std::string();
        });
    if (!walked.empty())
        return walked.starts_with(what) ? walked : what + " is not a readable tar: " + walked;
    return "";
}

} // namespace

std::string read_vib(std::span<const unsigned char> vib_bytes, Vib &vib, std::uint64_t budget) {
    Archive ar;
    if (auto e = read_archive(vib_bytes, ArchiveKind::ar, ar); !e.empty())
        return "not a VIB (ar archive): " + e;
    const Member *d = ar.find("descriptor.xml");
    if (d == nullptr) return "holds no descriptor.xml";
    const std::string descriptor(d->bytes->begin(), d->bytes->end());
    const auto doc = xml::parse(descriptor);
    if (!doc) return "descriptor.xml is not well-formed XML";
    if (auto e = parse_descriptor(xmlDocGetRootElement(doc.get()), vib); !e.empty())
        return "descriptor.xml: " + e;
    vib.payload_files.clear();
    vib.payload_bytes = 0;
    std::set<std::string> seen;
    for (const Payload &pl : vib.payloads) {
        const Member *m = ar.find(pl.name);
        if (m == nullptr) return "payload " + pl.name + " is not a member of the VIB";
        if (auto e = check_payload(pl, *m, vib, seen, budget); !e.empty()) return e;
    }
    std::set<std::string> files;
    for (const auto &f : vib.payload_files) {
        if (!f.directory) files.insert(f.path);
    }
    std::set<std::string> listed;
    for (const auto &f : vib.file_list) {
        if (!listed.insert(f).second) return "<file-list> names " + f + " twice";
        if (!files.contains(f)) return "<file-list> names " + f + ", which no payload holds";
    }
    for (const auto &f : files) {
        if (!listed.contains(f)) return "a payload holds " + f + ", which <file-list> lacks";
    }
    vib.present = true;
    vib.bytes.assign(vib_bytes.begin(), vib_bytes.end());
    vib.descriptor_xml = descriptor;
    return "";
}

namespace {

// A directory that is already there keeps its mode: the host's own
// folders (usr/lib, say) are not the payload's to change.
std::string make_directory(const std::string &path, unsigned mode) {
    // mkdir's mode is cut down by the process umask, so the directory is made private first and
    // chmod then sets the exact bits.
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), mode) != 0) return "cannot set the mode of " + path;
        return "";
    }
    if (errno != EEXIST) return "cannot create " + path + ": " + std::strerror(errno);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is refused here like a plain
    // file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return path + " exists and is not a directory";
    return "";
}

} // namespace

std::string stream_payload(const Vib &vib, PayloadSink &sink) {
    if (!vib.present) return "the bundle holds no bytes of " + vib.id;
    Archive ar;
    if (auto e = read_archive(vib.bytes, ArchiveKind::ar, ar); !e.empty())
        return "not a VIB (ar archive): " + e;
    for (const Payload &pl : vib.payloads) {
        const Member *m = ar.find(pl.name);
        if (m == nullptr) return "payload " + pl.name + " is not a member of the VIB";
        if (auto e = walk_gzip_tar(
                *m->bytes,
                [&sink](const TarEntry &e,
                        const std::function<std::string(const PieceSink &)> &read) {
                    if (e.directory) return std::string();
                    const auto path = relative_name(e.name);
                    if (!path) return "an entry outside the root: '" + printable(e.name) + "'";
                    PayloadFile f;
                    f.path = *path;
                    f.mode = e.mode & 07777;
                    f.size = e.size;
                    if (auto err = sink.file(f); !err.empty()) return err;
                    return read([&sink](std::span<const unsigned char> piece) {
                        return sink.bytes(piece);
                    });
                });
            !e.empty())
            return "payload " + pl.name + ": " + e;
    }
    return "";
}

std::string read_payload_file(const Vib &vib, const std::string &path, Bytes &out) {
    class One final : public PayloadSink {
      public:
        One(const std::string &path, Bytes &out) : path_(path), out_(out) {}
        std::string file(const PayloadFile &f) override {
            taking_ = f.path == path_;
            found_ = found_ || taking_;
            return "";
        }
        std::string bytes(std::span<const unsigned char> piece) override {
            if (!taking_) return "";
            if (out_.size() + piece.size() > kPayloadBudget) return path_ + " is too large";
            out_.insert(out_.end(), piece.begin(), piece.end());
            return "";
        }
        bool found() const { return found_; }

      private:
        const std::string &path_;
        Bytes &out_;
        bool taking_ = false;
        bool found_ = false;
    } one(path, out);
    out.clear();
    if (auto e = stream_payload(vib, one); !e.empty()) return e;
    return one.found() ? "" : "no payload holds " + path;
}

namespace {

// Writes each file of a payload under a folder: replaced rather than
// written through, with its payload mode.
class FolderSink final : public PayloadSink {
  public:
    explicit FolderSink(std::string dir) : dir_(std::move(dir)) {}
    std::string file(const PayloadFile &f) override {
        if (auto e = finish(); !e.empty()) return e;
        path_ = dir_ + "/" + f.path;
        mode_ = f.mode;
        // Replace rather than write through: a link or a running program
        // in the way is not written into.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            return "cannot replace " + path_ + ": " + std::strerror(errno);
        fd_.reset(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_.valid()) return "cannot create " + path_ + ": " + std::strerror(errno);
        return "";
    }
    std::string bytes(std::span<const unsigned char> piece) override {
        const std::string_view content(reinterpret_cast<const char *>(piece.data()), piece.size());
        if (!base::write_all(fd_.get(), content))
            return "cannot write " + path_ + ": " + std::strerror(errno);
        return "";
    }
    std::string finish() {
        if (!fd_.valid()) return "";
        if (::fchmod(fd_.get(), mode_) != 0) return "cannot set the mode of " + path_;
        if (::close(fd_.release()) != 0) return "cannot write " + path_;
        return "";
    }

  private:
    std::string dir_;
    std::string path_;
    unsigned mode_ = 0;
    base::UniqueFd fd_;
};

} // namespace

std::string extract_payload(const Vib &vib, const std::string &dir) {
    if (!vib.present) return "the bundle holds no bytes of " + vib.id;
    for (const auto &f : vib.payload_files) {
        // Parents a payload leaves out are made as hosts make them.
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
             slash = f.path.find('/', slash + 1)) {
            const std::string parent = dir + "/" + f.path.substr(0, slash);
            struct stat st {};
            if (::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            if (auto e = make_directory(parent, 0755); !e.empty()) return e;
        }
        if (f.directory) {
            if (auto e = make_directory(dir + "/" + f.path, f.mode); !e.empty()) return e;
        }
    }
    FolderSink sink(dir);
    if (auto e = stream_payload(vib, sink); !e.empty()) return e;
    return sink.finish();
}

} // namespace zul::depot
