// The deployable: the install layout, the VIB package that make-vib.sh
// writes (taken apart with ar, gzip and tar and checked piece by piece),
// and the esxcli extension that maps esxcli commands onto the tools.
#include "harness.h"
#include "host_layout.h"
#include "xml_check.h"

#include "bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::RunResult;
using zul::testing::TempRoot;

// Standard tools found through PATH.
RunResult tool(const std::vector<std::string> &args) {
    // Going through env means that tests name a tool without knowing where it is installed. A tool
    // that is not found shows up as a nonzero status from env.
    return zul::testing::run("/usr/bin/env", args);
}

std::string read_file(const fs::path &p) { return zul::testing::read_file(p.string()); }

void write_file(const fs::path &p, std::string_view content, fs::perms mode) {
    // Parent directories are made as needed, so callers can write straight to a deep path such as
    // opt/zuld/bin/zul_esxcli under an empty stage.
    fs::create_directories(p.parent_path());
    {
        // The inner block closes the stream, and so writes out what it buffered, before the
        // function goes on.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // Set after creation, so the file has exactly this mode whatever the umask. The tests on modes
    // in the package depend on it.
    fs::permissions(p, mode);
}

// The sha tools print the digest, blanks, then the path; the part before the first blank is the
// digest.
std::string digest(const char *which, const fs::path &p) {
    const auto r = tool({which, p.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

std::string script() { return zul::testing::source_dir() + "/packaging/make-vib.sh"; }
std::string extension_file() { return zul::testing::source_dir() + "/packaging/esxcli-zul.xml"; }

// ---- the ar container, read with bounds checks ----

struct ArMember {
    // The header fields stay as text, with the padding blanks removed, so tests can compare them
    // as written, such as "0" for the date.
    std::string name;
    std::string data;
    std::string date, uid, gid, mode;
};

// Removes the blanks that fill a fixed-width ar field on the right: "1234      " becomes "1234". A
// field of nothing but blanks becomes empty.
std::string trimmed(std::string_view field) {
    while (!field.empty() && field.back() == ' ')
        field.remove_suffix(1);
    return std::string(field);
}

// Members of a common-format ar archive, or nullopt when the bytes are not
// one (bad magic, a header or member running past the end, a bad size).
std::optional<std::vector<ArMember>> parse_ar(std::string_view bytes) {
    // Layout of the 60-byte header as read below: name 16, date 12, uid 6, gid 6, mode 8, size 10,
    // then two closing bytes at offset 58.
    constexpr std::string_view kMagic = "!<arch>\n";
    constexpr std::size_t kHeader = 60;
    if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    std::vector<ArMember> members;
    std::size_t pos = kMagic.size();
    while (pos < bytes.size()) {
        // pos is less than bytes.size() here, so the subtraction cannot wrap around. Comparing
        // what is left, rather than adding to pos, keeps the bounds checks free of overflow.
        if (bytes.size() - pos < kHeader) return std::nullopt;
        const std::string_view h = bytes.substr(pos, kHeader);
        if (h.substr(58, 2) != "`\n") return std::nullopt;
        const std::string size_text = trimmed(h.substr(48, 10));
        // Checked before the conversion because std::stoul would throw on an empty text and accept
        // a sign or trailing characters. Ten digits at most can reach it.
        if (size_text.empty() || size_text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const std::size_t size = std::stoul(size_text);
        pos += kHeader;
        // pos now stands at the member's data, still within bytes, so this compares the claimed
        // size with what is really left.
        if (bytes.size() - pos < size) return std::nullopt;
        ArMember m;
        m.name = trimmed(h.substr(0, 16));
        // Some ar writers end a name with a slash. Dropping one gives the plain name that the
        // descriptor is compared with.
        if (!m.name.empty() && m.name.back() == '/') m.name.pop_back();
        m.date = trimmed(h.substr(16, 12));
        m.uid = trimmed(h.substr(28, 6));
        m.gid = trimmed(h.substr(34, 6));
        m.mode = trimmed(h.substr(40, 8));
        m.data = std::string(bytes.substr(pos, size));
        members.push_back(std::move(m));
        pos += size;
        // Members start at even offsets. A member of 5 bytes is followed by one newline that its
        // size does not count, and it is required even after the last member.
        if (size % 2 == 1) {
            if (pos >= bytes.size() || bytes[pos] != '\n') return std::nullopt;
            ++pos;
        }
    }
    return members;
}

// ---- element texts of one-line documents ----

// "<tag>" or "</tag>", built by appending: g++ 12 at -O3 warns falsely
// (-Wrestrict) on a literal + std::string here.
std::string tag_text(const char *opening, std::string_view tag) {
    std::string out = opening;
    out.append(tag);
    out += '>';
    return out;
}

// The text of the first such element. It looks for the bare opening tag, so an element with
// attributes, such as <payload name="...">, is not found this way; take and attributes are for
// those. A missing opening or closing tag gives nullopt, which compares unequal to an expected
// string.
std::optional<std::string> element(std::string_view doc, std::string_view tag) {
    const std::string open = tag_text("<", tag);
    const std::string close = tag_text("</", tag);
    const auto a = doc.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = doc.find(close, a + open.size());
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(doc.substr(a + open.size(), b - a - open.size()));
}

// Like element, but for each occurrence in document order. The search goes on behind the closing
// tag, so an element nested in one of the same name is not listed separately. An opening tag
// without its closing one ends the list.
std::vector<std::string> all_elements(std::string_view doc, std::string_view tag) {
    std::vector<std::string> out;
    const std::string open = tag_text("<", tag);
    const std::string close = tag_text("</", tag);
    for (auto a = doc.find(open); a != std::string_view::npos; a = doc.find(open, a)) {
        const auto b = doc.find(close, a + open.size());
        if (b == std::string_view::npos) break;
        out.emplace_back(doc.substr(a + open.size(), b - a - open.size()));
        a = b + close.size();
    }
    return out;
}

// Text between from and the next until, starting at pos; pos moves past it.
std::optional<std::string> take(std::string_view doc, std::size_t &pos, std::string_view from,
                                std::string_view until) {
    // pos changes just on success, so after a nullopt the caller can search again from the same
    // place. An empty from matches at pos itself, which yields the text from there up to until.
    const auto a = doc.find(from, pos);
    if (a == std::string_view::npos) return std::nullopt;
    const auto b = doc.find(until, a + from.size());
    if (b == std::string_view::npos) return std::nullopt;
    pos = b + until.size();
    return std::string(doc.substr(a + from.size(), b - a - from.size()));
}

// The characters accepted in element and attribute names by the two scanners below. The dash is
// needed for names such as verify-process and system-requires.
bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The NAME="VALUE" pairs of an opening tag's text.
std::map<std::string, std::string> attributes(std::string_view tag_text) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    // Finds the =" of a pair, then walks back over name characters to where the name starts. For
    // size="12" that gives the key size and the value 12. A value without its closing quote ends
    // the scan, and a repeated name keeps its last value.
    for (auto eq = tag_text.find("=\"", pos); eq != std::string_view::npos;
         eq = tag_text.find("=\"", pos)) {
        const auto end = tag_text.find('"', eq + 2);
        if (end == std::string_view::npos) break;
        auto start = eq;
        while (start > 0 && name_char(tag_text[start - 1]))
            --start;
        out[std::string(tag_text.substr(start, eq - start))] =
            std::string(tag_text.substr(eq + 2, end - eq - 2));
        pos = end + 1;
    }
    return out;
}

// Names of the child elements of <vib>, in document order.
std::vector<std::string> top_level_elements(std::string_view doc) {
    // Follows the nesting depth from tag to tag and records names opened at depth 1. In
    // <vib><type>x</type><a/></vib>, vib raises the depth to 1, type is recorded and goes to 2 and
    // back, a is recorded without raising it, and the last tag brings it to 0.
    std::vector<std::string> names;
    const std::string s(doc);
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '<') continue;
        // A comment is skipped as a whole, since markup inside it would upset the depth.
        if (s.compare(i, 4, "<!--") == 0) {
            i = s.find("-->", i);
            if (i == std::string::npos) break;
            continue;
        }
        const auto end = s.find('>', i);
        if (end == std::string::npos) break;
        const std::string tag = s.substr(i, end - i + 1);
        if (tag[1] == '/') {
            --depth;
        } else {
            std::size_t n = 1;
            while (n < tag.size() && name_char(tag[n]))
                ++n;
            // No name follows the "<" in a tag such as <?xml ...?>, so it is neither recorded nor
            // counted in the depth.
            if (n > 1) {
                if (depth == 1) names.push_back(tag.substr(1, n - 1));
                // A tag that ends in "/>" has no closing tag to lower the depth again.
                if (tag[tag.size() - 2] != '/') ++depth;
            }
        }
        i = end;
    }
    return names;
}

// ---- trees ----

struct Node {
    // tree also stores '?' for an entry that is neither a directory nor a regular file.
    char type; // 'd' or 'f'
    bool executable;
    std::string content;
    bool operator==(const Node &) const = default;
};

// Maps the path of each entry, relative to root, to its kind, owner's execute bit and content. The
// root itself is not listed. Two trees can then be compared entry by entry, whatever order the
// directories are read in.
std::map<std::string, Node> tree(const fs::path &root) {
    std::map<std::string, Node> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        // symlink_status does not follow links, so a link shows up as itself instead of as a copy
        // of its target.
        const auto st = fs::symlink_status(e.path());
        const std::string rel = fs::relative(e.path(), root).string();
        const bool x = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
        if (fs::is_directory(st)) {
            out[rel] = {'d', x, ""};
        } else if (fs::is_regular_file(st)) {
            out[rel] = {'f', x, read_file(e.path())};
        } else {
            out[rel] = {'?', x, ""};
        }
    }
    return out;
}

std::vector<std::string> regular_files(const std::map<std::string, Node> &t) {
    std::vector<std::string> out;
    // The order is by the bytes of the whole path, and check_package requires the descriptor's
    // file list to have the same one.
    for (const auto &[path, node] : t) {
        if (node.type == 'f') out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- a package taken apart ----

struct Unpacked {
    // The three members stay in memory, while payload and tar are also written to disk so that the
    // digest tools and tar can read them. If the package could not be parsed, this stays empty.
    std::vector<ArMember> members;
    std::string descriptor;
    fs::path payload_gz;
    fs::path payload_tar;
    fs::path tree;
};

// Takes the package apart under dir: members, gunzipped payload, and the
// payload extracted into dir/tree. Failures are reported as test failures.
Unpacked unpack(const fs::path &vib, const fs::path &dir) {
    Unpacked u;
    const auto members = parse_ar(read_file(vib));
    EXPECT_TRUE(members.has_value()) << vib << " is not an ar archive";
    // Without three members the rest could not be indexed. Returning the empty result leaves the
    // failure to the caller's check on members.size().
    if (!members || members->size() != 3) return u;
    u.members = *members;
    u.descriptor = u.members[0].data;
    // The payload is the third member, and its file takes the member's own name.
    u.payload_gz = dir / u.members[2].name;
    write_file(u.payload_gz, u.members[2].data, fs::perms::owner_read | fs::perms::owner_write);
    u.payload_tar = dir / "payload.tar";
    const auto gunzip = tool({"gzip", "-dc", u.payload_gz.string()});
    EXPECT_EQ(gunzip.status, 0) << gunzip.err;
    write_file(u.payload_tar, gunzip.out, fs::perms::owner_read | fs::perms::owner_write);
    u.tree = dir / "tree";
    fs::create_directories(u.tree);
    // -p keeps the modes from the archive instead of applying the umask, which the comparison of
    // execute bits needs. --no-same-owner keeps tar from changing owners when the tests run as
    // root.
    const auto untar =
        tool({"tar", "-xpf", u.payload_tar.string(), "-C", u.tree.string(), "--no-same-owner"});
    EXPECT_EQ(untar.status, 0) << untar.err;
    return u;
}

// The checks that hold for every package: members, signature, descriptor
// fields and checksums, and the payload against the tree it was made from.
void check_package(const Unpacked &u, const fs::path &staged, const std::string &name,
                   const std::string &version, const std::string &vendor,
                   const std::string &release = "8.0") {
    // A failed ASSERT_ leaves this function but not the test that called it. Tests that index
    // members afterwards therefore check the count themselves.
    ASSERT_EQ(u.members.size(), 3u);
    EXPECT_EQ(u.members[0].name, "descriptor.xml");
    EXPECT_EQ(u.members[1].name, "sig.pkcs7");
    EXPECT_EQ(u.members[1].data, "") << "the signature member is empty";

    const std::string &d = u.descriptor;
    EXPECT_EQ(d.find('\n'), std::string::npos) << "one line, like the host's descriptors";
    EXPECT_EQ(d.rfind("<vib version=\"5.0\">", 0), 0u);
    EXPECT_TRUE(d.ends_with("</vib>"));
    EXPECT_EQ(element(d, "name"), name);
    EXPECT_EQ(element(d, "version"), version);
    EXPECT_EQ(element(d, "vendor"), vendor);
    // The host release, in the form of the host's own 8.0 descriptors.
    EXPECT_EQ(element(d, "system-requires"),
              "<maintenance-mode>false</maintenance-mode><softwarePlatform version=\"" + release +
                  "\" locale=\"\" productLineID=\"embeddedEsx\"/>");

    // This position moves forward through the descriptor with every successful take, so the
    // checksums read below are those that follow the payload's opening tag.
    std::size_t at = 0;
    const auto payload_tag = take(d, at, "<payload ", ">");
    ASSERT_TRUE(payload_tag.has_value());
    // at() throws when an attribute is missing, and gtest reports that as a failure of the test.
    const auto payload = attributes(*payload_tag);
    EXPECT_EQ(payload.at("name"), u.members[2].name) << "the payload member carries its name";
    EXPECT_EQ(payload.at("type"), "tgz");
    EXPECT_EQ(payload.at("size"), std::to_string(fs::file_size(u.payload_gz)));
    EXPECT_EQ(payload.at("uncompressed-size"), std::to_string(fs::file_size(u.payload_tar)));

    // Checksums as the host verifies them: sha-256 of the compressed
    // payload, sha-256 and sha-1 of the tar after gunzip.
    std::map<std::pair<std::string, std::string>, std::string> sums;
    // The blank in "<checksum " keeps the search from matching other tags. The loop ends when no
    // further opening tag is found.
    while (const auto tag = take(d, at, "<checksum ", ">")) {
        auto a = attributes(*tag);
        // A checksum without a verify-process attribute gets an empty string there, so the sum of
        // the compressed payload is filed under {"sha-256", ""}. The empty from makes take return
        // the text right behind the opening tag.
        sums[{a["checksum-type"], a["verify-process"]}] = take(d, at, "", "</checksum>").value();
    }
    // Counted before the lookups below, because operator[] adds an entry for a key that is not
    // there.
    EXPECT_EQ(sums.size(), 3u);
    EXPECT_EQ((sums[{"sha-256", ""}]), digest("sha256sum", u.payload_gz));
    EXPECT_EQ((sums[{"sha-256", "gunzip"}]), digest("sha256sum", u.payload_tar));
    EXPECT_EQ((sums[{"sha-1", "gunzip"}]), digest("sha1sum", u.payload_tar));

    // The payload is exactly the staged tree, and the file list names its
    // plain files.
    const auto want = tree(staged);
    // The first loop finds what is missing or different, the second what is there without having
    // been staged.
    const auto got = tree(u.tree);
    EXPECT_EQ(got.size(), want.size());
    for (const auto &[path, node] : want) {
        const auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << path << " is missing from the payload";
            continue;
        }
        EXPECT_EQ(it->second.type, node.type) << path;
        EXPECT_EQ(it->second.executable, node.executable) << path;
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a failure does not print two whole
        // programs.
        EXPECT_TRUE(it->second.content == node.content) << path << " differs";
    }
    for (const auto &[path, node] : got) {
        EXPECT_TRUE(want.contains(path)) << path << " is in the payload but was not staged";
    }
    EXPECT_EQ(all_elements(d, "file"), regular_files(want));
}

// ---- the script on a small staged tree ----

constexpr const char *kEpoch = "1700000000";
// kEpoch as the descriptor writes it. Its first 19 characters are also what the tar listing must
// show, with a blank in place of the T.
constexpr const char *kEpochDate = "2023-11-14T22:13:20.000000+00:00";

class VibScript : public ::testing::Test {
  protected:
    TempRoot tmp;
    fs::path stage = fs::path(tmp.path()) / "stage";

    void SetUp() override {
        std::string binary("\x7f"
                           "ELF\0\1\2\3 not a real program",
                           27);
        binary += std::string(5000, 'x'); // enough to be worth compressing
        write_file(stage / "opt/zuld/bin/zul_esxcli", binary, fs::perms(0755));
        write_file(stage / "opt/zuld/bin/pqtd_rev_esxcli", "second program\n", fs::perms(0755));
        write_file(stage / "usr/lib/vmware/esxcli/ext/esxcli-zul.xml", read_file(extension_file()),
                   fs::perms(0644));
    }

    RunResult pack(const fs::path &out, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"sh",      script(),     "--stage",        stage.string(),
                                         "--out",   out.string(), "--version",      "2.3.4-5",
                                         "--epoch", kEpoch,       "--esxi-release", "8.0"};
        // Extra arguments go last. That lets a test repeat an option that is already set, such as
        // --version, and lets an option without its value be the very end of the command line.
        args.insert(args.end(), extra.begin(), extra.end());
        return tool(args);
    }
};

// Checks the package against the staged tree through this file's own reader first and then through
// the system's ar, so that a mistake shared by the script and parse_ar does not pass unnoticed.
TEST_F(VibScript, PackageHoldsItsPiecesAndThePayloadIsTheStagedTree) {
    const fs::path out = fs::path(tmp.path()) / "out/zul-tools-2.3.4-5.vib";
    const auto r = pack(out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto u = unpack(out, fs::path(tmp.path()) / "unpacked");
    check_package(u, stage, "zul-tools", "2.3.4-5", "ZUL");
    // check_package may have given up on a bad package, so the count is checked again before the
    // third member is used.
    ASSERT_EQ(u.members.size(), 3u);
    EXPECT_EQ(u.members[2].name, "zultools");

    // The standard ar reads it the same way.
    const auto listing = tool({"ar", "t", out.string()});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out, "descriptor.xml\nsig.pkcs7\nzultools\n");
}

// Checks both the value of single fields and the order of the elements. The order is taken from a
// sample descriptor in the test data, not from a list kept here.
TEST_F(VibScript, DescriptorCarriesTheFieldsOfAHostDescriptorInTheirOrder) {
    const fs::path out = fs::path(tmp.path()) / "p.vib";
    ASSERT_EQ(pack(out).status, 0);
    const auto u = unpack(out, fs::path(tmp.path()) / "unpacked");
    const std::string &d = u.descriptor;
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"type", "bootbank"},
        {"name", "zul-tools"},
        {"version", "2.3.4-5"},
        {"vendor", "ZUL"},
        {"summary", "ZUL agent command-line tools"},
        {"description",
         "Interval and reverse-mode tools of the ZUL agent, with esxcli commands for both"},
        {"release-date", kEpochDate},
        {"maintenance-mode", "false"},
        {"acceptance-level", "community"},
        {"live-install-allowed", "true"},
        {"live-remove-allowed", "true"},
    };
    for (const auto &[tag, value] : fields) {
        EXPECT_EQ(element(d, tag), value) << tag;
        // element returns the first match, so a second element with the same tag would go unseen
        // without this count.
        EXPECT_EQ(all_elements(d, tag).size(), 1u) << tag;
    }
    // The children of <vib> come in the order of a descriptor written on a host.
    const std::string host =
        read_file(zul::testing::source_dir() + "/tests/data/vib/net-community.descriptor.xml");
    const auto want = top_level_elements(host);
    // Two empty lists would be equal, so the sample has to yield names before the comparison means
    // anything.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(top_level_elements(d), want);
}

TEST_F(VibScript, PayloadIsAPlainGzipWithFixedOwnersModesAndTimes) {
    const fs::path out = fs::path(tmp.path()) / "p.vib";
    ASSERT_EQ(pack(out).status, 0);
    const auto u = unpack(out, fs::path(tmp.path()) / "unpacked");
    ASSERT_EQ(u.members.size(), 3u);
    const std::string &gz = u.members[2].data;
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(static_cast<unsigned char>(gz[3]) & 0x08, 0) << "no file name in the gzip header";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "no time in the gzip header";

    const auto listing = zul::testing::run(
        "/usr/bin/env", {"tar", "--numeric-owner", "--full-time", "-tvf", u.payload_tar.string()},
        {{"TZ", std::string("UTC")}});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::istringstream lines(listing.out);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        std::string mode, owner, size, date, time, name;
        w >> mode >> owner >> size >> date >> time >> name;
        EXPECT_EQ(owner, "0/0") << line;
        EXPECT_EQ(date.append("T").append(time), std::string(kEpochDate).substr(0, 19)) << line;
        if (mode[0] == 'd' || name.ends_with("_esxcli")) {
            EXPECT_EQ(mode.substr(1), "rwxr-xr-x") << line;
        } else {
            EXPECT_EQ(mode.substr(1), "rw-r--r--") << line;
        }
        EXPECT_NE(name.rfind("./", 0), 0u) << "names are relative to the root: " << line;
        names.push_back(name);
    }
    // Parents come before their children.
    EXPECT_EQ(names.front(), "opt/");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), 11u);

    // The ar headers carry no build time or owner either.
    for (const auto &m : u.members) {
        EXPECT_EQ(m.date, "0") << m.name;
        EXPECT_EQ(m.uid, "0") << m.name;
        EXPECT_EQ(m.gid, "0") << m.name;
    }
}

// The package has to depend on nothing but names, contents, version and date. The tree is changed
// between two runs in ways that must not show, and then the date alone is changed, which must.
TEST_F(VibScript, SameTreeVersionAndDateGiveTheSameBytes) {
    const fs::path a = fs::path(tmp.path()) / "a.vib";
    const fs::path b = fs::path(tmp.path()) / "b.vib";
    ASSERT_EQ(pack(a).status, 0);
    // New file times and a group-writable mode in the tree change nothing.
    fs::last_write_time(stage / "opt/zuld/bin/zul_esxcli",
                        fs::last_write_time(stage / "opt/zuld/bin/zul_esxcli") -
                            std::chrono::hours(100));
    // 0664 differs from the 0644 set by SetUp in the group's write bit, which the script is
    // expected to even out.
    fs::permissions(stage / "usr/lib/vmware/esxcli/ext/esxcli-zul.xml", fs::perms(0664));
    ASSERT_EQ(pack(b).status, 0);
    const std::string bytes_a = read_file(a);
    EXPECT_FALSE(bytes_a.empty());
    EXPECT_TRUE(bytes_a == read_file(b));

    // Another date gives another package.
    const fs::path c = fs::path(tmp.path()) / "c.vib";
    // The same call as pack makes except for the epoch, one second later.
    ASSERT_EQ(tool({"sh", script(), "--stage", stage.string(), "--out", c.string(), "--version",
                    "2.3.4-5", "--epoch", "1700000001", "--esxi-release", "8.0"})
                  .status,
              0);
    EXPECT_FALSE(bytes_a == read_file(c));
}

// A temporary folder given relative to where the script runs packs the
// same VIB, with and without the check step.
TEST_F(VibScript, ARelativeTemporaryFolderPacksTheSameBytes) {
    const fs::path a = fs::path(tmp.path()) / "a.vib";
    ASSERT_EQ(pack(a).status, 0);
    fs::create_directories(fs::path(tmp.path()) / "scratch");
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "checked" : "unchecked");
        const fs::path b = fs::path(tmp.path()) / "b.vib";
        std::vector<std::string> args = {"-C",           tmp.path(),       "TMPDIR=scratch",
                                         "sh",           script(),         "--stage",
                                         stage.string(), "--out",          b.string(),
                                         "--version",    "2.3.4-5",        "--epoch",
                                         kEpoch,         "--esxi-release", "8.0"};
        if (checked) args.insert(args.end(), {"--check", ZUL_VIB_CHECK_PROGRAM});
        const auto r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(a) == read_file(b));
        fs::remove(b);
    }
}

// A payload named as one of the script's own working files is packed as
// any other name.
TEST_F(VibScript, APayloadNamedAsAWorkingFileIsPackedAsAnyName) {
    for (const char *payload : {"files", "entries", "packed"}) {
        SCOPED_TRACE(payload);
        const fs::path out = fs::path(tmp.path()) / (std::string(payload) + ".vib");
        const auto r = pack(out, {"--payload", payload});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(out);
        zul::depot::Vib vib;
        EXPECT_EQ(
            zul::depot::read_vib(
                std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()),
                vib),
            "");
        ASSERT_EQ(vib.payloads.size(), 1u);
        EXPECT_EQ(vib.payloads[0].name, payload);
        EXPECT_EQ(vib.file_list.size(), 3u);
    }
}

TEST_F(VibScript, ReleaseDateComesFromSourceDateEpochWhenNoneIsGiven) {
    const fs::path out = fs::path(tmp.path()) / "p.vib";
    const auto r =
        zul::testing::run("/usr/bin/env",
                          {"sh", script(), "--stage", stage.string(), "--out", out.string(),
                           "--version", "1.0.0-1", "--esxi-release", "8.0"},
                          {{"SOURCE_DATE_EPOCH", std::string(kEpoch)}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto members = parse_ar(read_file(out));
    ASSERT_TRUE(members && !members->empty());
    EXPECT_EQ(element((*members)[0].data, "release-date"), kEpochDate);
}

// Each case spoils one thing, and the script has to exit nonzero, say why on stderr and leave no
// package behind. The last run packs the restored tree with success, which shows that the refusals
// came from the spoiled input and not from the tree.
TEST_F(VibScript, RefusesInputsThatWouldNeedEscapingOrQuoting) {
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::string bad_file; // a file of this name is added to the tree
    };
    // Options and values are added behind the good ones from pack. The long payload name has 16
    // letters, the full width of the name field in an ar header.
    const std::vector<Case> cases = {
        {"version with a semicolon", {"--version", "1.0;id"}, ""},
        {"name with a blank", {"--name", "zul tools"}, ""},
        {"name with markup", {"--name", "<name>x"}, ""},
        {"payload name too long for ar", {"--payload", "abcdefghijklmnop"}, ""},
        {"payload named like a member", {"--payload", "sig.pkcs7"}, ""},
        {"epoch that is not a number", {"--epoch", "yesterday"}, ""},
        {"release that is not a version", {"--esxi-release", "8.0<"}, ""},
        {"missing stage", {"--stage", tmp.path() + "/nowhere"}, ""},
        {"file name with a blank", {}, "opt/zuld/bin/a b"},
        {"file name with markup", {}, "opt/zuld/bin/x<y"},
        {"unknown option", {"--sign", "yes"}, ""},
        {"option without its value", {"--vendor"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bad_file.empty()) write_file(stage / c.bad_file, "x", fs::perms(0644));
        const fs::path out = fs::path(tmp.path()) / "refused.vib";
        const auto r = pack(out, c.extra);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
        // The cases share this output path, so a package left by one of them would also fail the
        // next.
        EXPECT_FALSE(fs::exists(out));
        // Taken out again so that the following cases start from a good tree.
        if (!c.bad_file.empty()) fs::remove(stage / c.bad_file);
    }
    // A symbolic link would unpack to something other than what was staged.
    fs::create_symlink("zul_esxcli", stage / "opt/zuld/bin/link");
    const fs::path out = fs::path(tmp.path()) / "refused.vib";
    EXPECT_NE(pack(out).status, 0);
    EXPECT_FALSE(fs::exists(out));
    fs::remove(stage / "opt/zuld/bin/link");
    EXPECT_EQ(pack(out).status, 0) << "the tree itself is fine";
}

// With the build's check step, a tree a host would refuse is never packed
// into a VIB: the check's reason is said and no file is left at --out.
TEST_F(VibScript, WithTheCheckAVibAHostWouldRefuseIsNeverWritten) {
    const std::vector<std::string> check = {"--check", ZUL_VIB_CHECK_PROGRAM};
    const fs::path out = fs::path(tmp.path()) / "checked.vib";
    const auto passed = pack(out, check);
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
    struct Case {
        const char *file;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"etc/vmware/zul.conf", "violates extensibility rule checks: 'etc' lies outside the "
                                "trees a community VIB may write (opt/, usr/lib/vmware/)"},
        {"usr/lib64/vmware/x.so", "violates extensibility rule checks: 'usr/lib64'"},
        {"zul.conf", "violates extensibility rule checks: 'zul.conf'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        write_file(stage / c.file, "x", fs::perms(0644));
        const auto r = pack(out, check);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("zul_vib_check: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("/checked.vib: VIB ZUL_bootbank_zul-tools_2.3.4-5 "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("make-vib.sh: the packed VIB does not pass"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(pack(fs::path(tmp.path()) / "unchecked.vib").status, 0)
            << "the script alone knows no host rule";
        // Only what this case added goes: the file and the folders it made
        // (usr/lib64 leaves usr/lib and the extension file in place).
        fs::remove(stage / c.file);
        for (fs::path p = (stage / c.file).parent_path(); p != stage && fs::is_empty(p);
             p = p.parent_path())
            fs::remove(p);
        EXPECT_TRUE(fs::exists(stage / "usr/lib/vmware/esxcli/ext/esxcli-zul.xml"));
    }
}

// A staged name that starts with "-" is packed as a name: read as a tar
// option ("--recursion"), it packed the tree's files again and left the
// file list naming a file the payload lacked.
TEST_F(VibScript, NamesThatStartWithADashArePackedAsNames) {
    // Both names are also options that tar knows. They lie at the top of the stage, so their
    // relative paths begin with the dash.
    write_file(stage / "--recursion", "not an option\n", fs::perms(0644));
    write_file(stage / "-C", "not a folder change\n", fs::perms(0644));
    const fs::path out = fs::path(tmp.path()) / "dash.vib";
    const auto r = pack(out);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto u = unpack(out, fs::path(tmp.path()) / "unpacked");
    check_package(u, stage, "zul-tools", "2.3.4-5", "ZUL");
    // Each entry once, and the file list is the payload's (the bundle
    // reader checks both).
    const std::string bytes = read_file(out);
    zul::depot::Vib vib;
    EXPECT_EQ(
        zul::depot::read_vib(
            std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()), vib),
        "");
    // The 11 entries of the usual tree, directories included, and the two added here.
    EXPECT_EQ(vib.payload_files.size(), 13u);
}

// The package's descriptor read back by the library's descriptor parser.
TEST_F(VibScript, DescriptorReadsBackThroughTheLibraryParser) {
    const std::string diag = zul::testing::esxi_program("zul_diag");
    // Not every build has the esxi programs, and without zul_diag there is nothing to read the
    // descriptor with.
    if (!fs::exists(diag)) GTEST_SKIP() << "no " << diag << " in this build";
    const fs::path out = fs::path(tmp.path()) / "p.vib";
    // A vendor with blanks shows that such a value comes through both the script and the parser
    // unchanged.
    ASSERT_EQ(pack(out, {"--vendor", "ZUL Tools Team"}).status, 0);
    const auto members = parse_ar(read_file(out));
    ASSERT_TRUE(members && !members->empty());
    const fs::path dir = fs::path(tmp.path()) / "descriptors";
    write_file(dir / "descriptor.xml", (*members)[0].data, fs::perms(0644));

    const auto r = zul::testing::run(diag, {"vibs", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> got;
    std::istringstream lines(r.out);
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        // zul_diag ends a record with an empty line, so counting those lines counts the
        // descriptors it found.
        if (line.empty()) {
            ++records;
            continue;
        }
        // Split at the first "=", so a value may contain further ones.
        const auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(records, 1);
    const std::map<std::string, std::string> want = {
        {"name", "zul-tools"},
        {"version", "2.3.4-5"},
        {"vendor", "ZUL Tools Team"},
        {"summary", "ZUL agent command-line tools"},
        {"description",
         "Interval and reverse-mode tools of the ZUL agent, with esxcli commands for both"},
        {"releasedate", kEpochDate},
        {"acceptancelevel", "community"},
        {"installdate", ""},
        {"swtag", ""},
    };
    for (const auto &[field, value] : want) {
        EXPECT_EQ(got[field], value) << field;
    }
}

// ---- the install layout and the build's own package ----

const std::vector<std::string> kEsxiPrograms = {"zul_esxcli", "pqtd_rev_esxcli", "zul_diag",
                                                "zul_esxcli_answer", "zul_spawn_guard"};

// The candidates that this build really made, in the order of the list above. A new esxi program
// has to be added to that list, or the layout tests will report it as unexpected.
std::vector<std::string> built_esxi_programs() {
    std::vector<std::string> out;
    for (const auto &p : kEsxiPrograms) {
        if (fs::exists(zul::testing::esxi_program(p))) out.push_back(p);
    }
    return out;
}

// Directories are listed as well as files, because tree reports both and the sets are compared as
// a whole.
std::set<std::string> expected_layout() {
    std::set<std::string> want = {"opt",
                                  "opt/zuld",
                                  "opt/zuld/bin",
                                  "usr",
                                  "usr/lib",
                                  "usr/lib/vmware",
                                  "usr/lib/vmware/esxcli",
                                  "usr/lib/vmware/esxcli/ext",
                                  "usr/lib/vmware/esxcli/ext/esxcli-zul.xml"};
    for (const auto &p : built_esxi_programs())
        want.insert("opt/zuld/bin/" + p);
    return want;
}

TEST(InstallLayout, StagesTheEsxiProgramsAndTheExtensionAndNothingElse) {
    ASSERT_FALSE(built_esxi_programs().empty()) << "no esxi program was built";
    TempRoot tmp;
    const fs::path stage = fs::path(tmp.path()) / "stage";
    const auto r = zul::testing::run(
        ZUL_CMAKE_COMMAND, {"--install", zul::testing::build_dir(), "--prefix", stage.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const auto got = tree(stage);
    std::set<std::string> paths;
    for (const auto &[path, node] : got)
        paths.insert(path);
    EXPECT_EQ(paths, expected_layout());

    // The esxi programs, not their sim twins, and ready to run.
    for (const auto &p : built_esxi_programs()) {
        SCOPED_TRACE(p);
        const auto &node = got.at("opt/zuld/bin/" + p);
        EXPECT_TRUE(node.executable);
        EXPECT_TRUE(node.content == read_file(zul::testing::esxi_program(p)));
        // zul_esxcli_answer and zul_spawn_guard touch no host path
        // themselves (they run the program beside them), so their two
        // builds may well be the same bytes.
        if (fs::exists(zul::testing::sim_program(p)) && p != "zul_esxcli_answer" &&
            p != "zul_spawn_guard") {
            EXPECT_FALSE(node.content == read_file(zul::testing::sim_program(p)));
        }
    }
    const auto &ext = got.at("usr/lib/vmware/esxcli/ext/esxcli-zul.xml");
    EXPECT_EQ(ext.content, read_file(extension_file()));
    EXPECT_EQ(fs::status(stage / "usr/lib/vmware/esxcli/ext/esxcli-zul.xml").permissions(),
              fs::perms(0644));
}

TEST(BuiltVib, BuildPackagesItsStrippedInstallLayout) {
    if (!ZUL_VIB_BUILT)
        GTEST_SKIP() << "this build makes no package (sanitizers, or ZUL_STATIC_RUNTIME off)";
    const fs::path vib = ZUL_VIB_FILE;
    ASSERT_TRUE(fs::exists(vib)) << vib;
    EXPECT_EQ(vib.filename().string(),
              std::string(ZUL_VIB_NAME) + "-" + std::string(ZUL_VIB_VERSION) + ".vib");
    TempRoot tmp;
    const auto u = unpack(vib, tmp.path());
    check_package(u, ZUL_VIB_STAGE, ZUL_VIB_NAME, ZUL_VIB_VERSION, ZUL_VIB_VENDOR,
                  ZUL_ESXI_RELEASE);

    std::set<std::string> paths;
    for (const auto &[path, node] : tree(u.tree))
        paths.insert(path);
    EXPECT_EQ(paths, expected_layout());
    const auto checked = tool({ZUL_VIB_CHECK_PROGRAM, vib.string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    for (const auto &p : built_esxi_programs()) {
        SCOPED_TRACE(p);
        const fs::path packed = u.tree / "opt/zuld/bin" / p;
        const auto sections = tool({"readelf", "-S", "-W", packed.string()});
        ASSERT_EQ(sections.status, 0) << sections.err;
        EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << "stripped";
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "stripped";
        EXPECT_LT(fs::file_size(packed), fs::file_size(zul::testing::esxi_program(p)));
    }
}

// What is tested is what ships: the package's own zul_esxcli, taken out of
// the package, on the simulated host through qexo_host.
TEST(BuiltVib, PackagedIntervalToolStoresAndShowsTheTrapIntervalOnTheHost) {
    if (!ZUL_VIB_BUILT)
        GTEST_SKIP() << "this build makes no package (sanitizers, or ZUL_STATIC_RUNTIME off)";
    // An empty text means that the shipped programs can be run here; otherwise it is the reason
    // given for skipping.
    if (const std::string &why = zul::testing::shipped_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempRoot tmp;
    const auto u = unpack(ZUL_VIB_FILE, tmp.path());
    const std::string program = (u.tree / "opt/zuld/bin/zul_esxcli").string();
    ASSERT_TRUE(fs::exists(program)) << program;
    // A second temporary directory, so that the simulated host stays apart from the unpacked
    // package.
    TempRoot root;
    zul::testing::lay_out_host(root);
    // Starts with an interval of zero, so the value found at the end must have been written by the
    // tool.
    zul::testing::write_nvram(root, {"VQHVM8=00000000"});
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();

    const auto set = zul::testing::run_shipped(root, program, {"-e", "5", "M"});
    zul::testing::expect_output(set,
                                "Periodic Test Trap has been Enabled with interval of [5 "
                                "minute(s)] or [300 second(s)]\nZUL will be restarted within 2 "
                                "minutes.\n",
                                0, "");
    EXPECT_TRUE(root.exists("/opt/zuld/tmp/zulesxclirestart.text"));
    const auto show = zul::testing::run_shipped(root, program, {"-s"});
    zul::testing::expect_output(
        show,
        "Current Periodic Test Trap Interval is [300] seconds.\nPeriodic Test Trap is Enabled.\n",
        0, "");
    // The simulator is stopped first, so the NVRAM line is read as it remains on the host: 300
    // seconds, 0x12c, lowest byte first.
    sim.stop();
    EXPECT_EQ(zul::testing::nvram_lines(root), std::vector<std::string>{"VQHVM8=2c010000"});
}

// ---- the esxcli extension ----
//
// The file as libxml2 reads it. What esxcli_sim makes of it, and what each
// command answers, is in esxcli_test.cpp.

using zul::testing::XmlElement;

constexpr const char *kEsxcliNamespace = "http://www.vmware.com/Products/ESX/5.0/esxcli/";

// Parses the extension file anew for each test and offers its commands. The tests look at the XML
// tree, not at the text, apart from the check on the XML declaration.
class EsxcliExtension : public ::testing::Test {
  protected:
    std::string text = read_file(extension_file());
    // Initialized from text, so it has to stay declared after it: members are initialized in the
    // order of their declaration.
    std::optional<XmlElement> plugin = zul::testing::parse_xml(text);

    // Pointers into plugin, valid as long as the fixture is. A file that did not parse, or has no
    // <commands>, gives an empty list.
    std::vector<const XmlElement *> commands() const {
        std::vector<const XmlElement *> out;
        const XmlElement *list = plugin ? plugin->child("commands") : nullptr;
        if (list != nullptr) {
            for (const auto &c : list->children)
                out.push_back(&c);
        }
        return out;
    }
};

std::vector<std::string> words_of(std::string_view text) {
    // Splits at white space without regard to quotes. A quoted placeholder such as '$val{unit}'
    // contains no blank and so stays one word.
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

TEST_F(EsxcliExtension, IsInTheHostsNamespaceWithDescribedNamespaces) {
    ASSERT_TRUE(plugin.has_value());
    EXPECT_EQ(plugin->name, "plugin");
    EXPECT_EQ(plugin->ns, kEsxcliNamespace);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"", 0), 0u);
    std::set<std::string> namespaces;
    const XmlElement *list = plugin->child("namespaces");
    ASSERT_NE(list, nullptr);
    for (const auto &ns : list->children) {
        EXPECT_EQ(ns.name, "namespace");
        const XmlElement *d = ns.child("description");
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->text.empty());
        namespaces.insert(ns.attribute("path").value_or(""));
    }
    EXPECT_EQ(namespaces,
              (std::set<std::string>{"zul", "zul.trap", "zul.usagelog", "zul.reversemode",
                                     "zul.firmware", "zul.address", "zul.location", "zul.drive"}));
    for (const XmlElement *c : commands()) {
        const std::string path = c->attribute("path").value_or("");
        EXPECT_TRUE(namespaces.contains(path.substr(0, path.rfind('.')))) << path;
    }
}

TEST_F(EsxcliExtension, EveryCommandRunsTheRendererWithItsNameAndOneArgumentPerValue) {
    struct Want {
        const char *renderer_command;
        std::vector<std::string> values; // in the order of the renderer's arguments
        const char *output;              // structure type name, "list:TYPE" or "string"
        const char *formatter = "simple";
    };
    const std::map<std::string, Want> want = {
        {"zul.trap.get", {"trap-get", {}, "TrapInterval"}},
        {"zul.trap.set", {"trap-set", {"interval", "unit"}, "string"}},
        {"zul.trap.disable", {"trap-disable", {}, "string"}},
        {"zul.usagelog.get", {"usagelog-get", {}, "UsageLogInterval"}},
        {"zul.usagelog.set", {"usagelog-set", {"choice"}, "string"}},
        {"zul.usagelog.disable", {"usagelog-disable", {}, "string"}},
        {"zul.reversemode.get", {"reversemode-get", {}, "ReverseMode"}},
        {"zul.reversemode.enable", {"reversemode-enable", {}, "string"}},
        {"zul.reversemode.disable", {"reversemode-disable", {}, "string"}},
        {"zul.firmware.list", {"firmware-list", {}, "list:FirmwareEntry", "table"}},
        {"zul.address.get", {"address-get", {}, "ProcessorAddress"}},
        {"zul.location.get", {"location-get", {}, "RackLocation"}},
        {"zul.drive.list", {"drive-list", {}, "list:Drive", "table"}},
        {"zul.drive.locate", {"drive-locate", {"serial"}, "DriveLocation"}},
    };
    const auto cmds = commands();
    ASSERT_EQ(cmds.size(), want.size());
    for (const XmlElement *c : cmds) {
        const std::string path = c->attribute("path").value_or("");
        SCOPED_TRACE(path);
        ASSERT_TRUE(want.contains(path));
        const Want &w = want.at(path);
        const XmlElement *d = c->child("description");
        ASSERT_NE(d, nullptr);
        EXPECT_GT(d->text.size(), 10u);

        const XmlElement *execute = c->child("execute");
        ASSERT_NE(execute, nullptr);
        // Single quotes only around each value, as the words below show.
        EXPECT_EQ(execute->text.find_first_of("\t\n\r;&|<>()`\\\"*?"), std::string::npos);
        std::vector<std::string> expected = {"/opt/zuld/bin/zul_esxcli_answer", w.renderer_command};
        for (const auto &v : w.values)
            expected.push_back("'$val{" + v + "}'");
        EXPECT_EQ(words_of(execute->text), expected);

        // Parameters: exactly the values used, each a required string with
        // its help in a <description> child.
        std::set<std::string> declared;
        if (const XmlElement *in = c->child("input-spec")) {
            for (const auto &p : in->children) {
                SCOPED_TRACE(p.attribute("name").value_or("?"));
                EXPECT_EQ(p.name, "parameter");
                declared.insert(p.attribute("name").value_or(""));
                EXPECT_EQ(p.attribute("type"), "string");
                EXPECT_EQ(p.attribute("required"), "true");
                EXPECT_EQ(p.attribute("shortname").value_or("").size(), 1u);
                for (const auto &[k, v] : p.attributes) {
                    EXPECT_TRUE(k == "name" || k == "type" || k == "required" || k == "shortname")
                        << k;
                }
                ASSERT_EQ(p.children.size(), 1u);
                EXPECT_EQ(p.children[0].name, "description");
                EXPECT_FALSE(p.children[0].text.empty());
            }
        }
        EXPECT_EQ(declared, std::set<std::string>(w.values.begin(), w.values.end()));

        const XmlElement *out = c->child("output-spec");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->children.size(), 1u);
        if (std::string(w.output) == "string") {
            EXPECT_EQ(out->children[0].name, "string");
        } else if (std::string(w.output).starts_with("list:")) {
            EXPECT_EQ(out->children[0].name, "list");
            EXPECT_EQ(out->children[0].attribute("type"), "structure");
            ASSERT_EQ(out->children[0].children.size(), 1u);
            EXPECT_EQ(out->children[0].children[0].attribute("typeName"),
                      std::string(w.output).substr(5));
        } else {
            EXPECT_EQ(out->children[0].name, "structure");
            EXPECT_EQ(out->children[0].attribute("typeName"), w.output);
        }
        const XmlElement *fp = c->child("format-parameters");
        ASSERT_NE(fp, nullptr);
        ASSERT_NE(fp->child("formatter"), nullptr);
        EXPECT_EQ(fp->child("formatter")->text, w.formatter);
    }
}

TEST_F(EsxcliExtension, GetCommandsDeclareTypedFields) {
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> want = {
        {"TrapInterval",
         {{"IntervalSeconds", "int"},
          {"Enabled", "bool"},
          {"Status", "string"},
          {"Output", "list"}}},
        {"UsageLogInterval",
         {{"IntervalMinutes", "int"},
          {"Enabled", "bool"},
          {"Status", "string"},
          {"Output", "list"}}},
        {"ReverseMode",
         {{"Enabled", "bool"},
          {"ProxyServiceRunning", "bool"},
          {"Status", "string"},
          {"Output", "list"}}},
        {"ProcessorAddress",
         {{"IPv4", "string"},
          {"IPv4Enabled", "bool"},
          {"IPv6Enabled", "bool"},
          {"IPv6", "list"},
          {"Status", "string"}}},
        {"RackLocation",
         {{"RackName", "string"},
          {"EnclosureName", "string"},
          {"EnclosureModel", "string"},
          {"EnclosureSerialNumber", "string"},
          {"Bay", "int"},
          {"TotalBays", "int"},
          {"UsedBays", "int"},
          {"Status", "string"}}},
        {"FirmwareEntry",
         {{"Bus", "int"},
          {"Device", "int"},
          {"Function", "int"},
          {"Name", "string"},
          {"Location", "string"},
          {"Version", "string"}}},
        {"Drive",
         {{"Serial", "string"},
          {"Model", "string"},
          {"Firmware", "string"},
          {"Location", "string"}}},
        {"DriveLocation", {{"Serial", "string"}, {"Location", "string"}, {"Status", "string"}}},
    };
    std::set<std::string> seen;
    for (const XmlElement *c : commands()) {
        const XmlElement *out = c->child("output-spec");
        if (out == nullptr || out->children.empty()) continue;
        const XmlElement *value = &out->children[0];
        // A list of structures declares its structure inside.
        if (value->name == "list" && value->children.size() == 1) value = &value->children[0];
        if (value->name != "structure") continue;
        const XmlElement &s = *value;
        const std::string type = s.attribute("typeName").value_or("");
        SCOPED_TRACE(type);
        ASSERT_TRUE(want.contains(type));
        seen.insert(type);
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto &f : s.children) {
            EXPECT_EQ(f.name, "field");
            ASSERT_EQ(f.children.size(), 1u);
            fields.emplace_back(f.attribute("name").value_or(""), f.children[0].name);
            if (f.children[0].name == "list") {
                EXPECT_EQ(f.children[0].attribute("type"), "string");
            }
        }
        EXPECT_EQ(fields, want.at(type));
    }
    EXPECT_EQ(seen.size(), want.size());
}

} // namespace
