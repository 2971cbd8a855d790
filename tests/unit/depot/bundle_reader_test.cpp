// The bundle reader: a bundle of ours (a small VIB packed by make-vib.sh,
// bundled by write_bundle) read back whole, the same bundle with one
// damage at a time, the VIB with one damage at a time, and the metadata of
// two real bundles whose VIB files are known by their listing only.
#include "bundle.h"
#include "bundle_crafter.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using zul::depot::Archive;
using zul::depot::Bytes;
using zul::depot::Member;

// Copies byte for byte and adds no terminator, so bytes_of(text_of(b)) equals b. The edits below
// depend on this: they turn a member into text, change a few characters and turn it back.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Carries the version 2.3.4-5 that ours() hands to make-vib.sh, so the two must change together.
// The path below ends in this id plus ".vib".
constexpr const char *kVibId = "ZUL_bootbank_zul-tools_2.3.4-5";
constexpr const char *kVibPath = "vib20/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib";
// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one. The program is 1 + 18 + 3000 = 3019 bytes, which is several 512-byte tar
// blocks with the last one only partly filled.
const std::string kProgram = "\x7f"
                             "ELF program bytes " +
                             std::string(3000, 'p');
const std::string kExtension = "<plugin/>\n";

// The values are given by position, so their order must follow the fields of BundleSettings. The
// first test expects them again in the vendor and the component that it reads back.
zul::depot::BundleSettings settings() {
    return {"zul-tools",
            "ZUL agent command-line tools",
            "",
            "ZUL Tools",
            "ZUL",
            "https://kb.example.com/zul",
            "support@example.com"};
}

// The VIB and bundle of ours, made once.
struct Ours {
    // The bundle is written from exactly these VIB bytes, so tests may compare sizes and hashes in
    // the bundle with those of vib.
    Bytes vib, bundle;
};
// A function-local static runs the script on the first call only, and the reference stays good for
// the rest of the process. The lambda returns a value, so it can use EXPECT but not ASSERT. A
// failed setup is therefore reported in whichever test calls first, and the later tests work with
// what was made.
const Ours &ours() {
    static const Ours made = [] {
        Ours o;
        // Both results end up in memory in o before tmp goes out of scope, so no test depends on
        // this folder afterwards.
        zul::testing::TempRoot tmp;
        tmp.write("/stage/opt/zuld/bin/zul_esxcli", kProgram, 0755);
        tmp.write("/stage/usr/lib/vmware/esxcli/ext/esxcli-zul.xml", kExtension, 0644);
        // The fixed epoch keeps the clock out of the result: 1700000000 seconds after 1970 is
        // 2023-11-14 22:13:20 UTC, the release date the first test expects. The release 8.0 comes
        // back as the platform version.
        const auto r = zul::testing::run(
            "/bin/sh", {zul::testing::source_dir() + "/packaging/make-vib.sh", "--stage",
                        tmp.at("/stage"), "--out", tmp.at("/p.vib"), "--version", "2.3.4-5",
                        "--epoch", "1700000000", "--esxi-release", "8.0"});
        EXPECT_EQ(r.status, 0) << r.err;
        o.vib = bytes_of(zul::testing::read_file(tmp.at("/p.vib")));
        // The depot functions used here return an error message, and an empty string means
        // success. That is why results are compared with "" throughout.
        EXPECT_EQ(zul::depot::write_bundle(o.vib, settings(), o.bundle), "");
        return o;
    }();
    return made;
}

// The bundle taken apart: its members, and the metadata zip's members.
struct Parts {
    // meta is a separate copy of what the outer metadata.zip member holds. A change to meta
    // reaches the checked bundle only through assembled().
    Archive outer, meta;
    std::optional<Bytes> meta_bytes; // in place of the metadata zip written from meta

    // Uses EXPECT because it returns a value. A bundle that can't be read gives Parts with empty
    // archives and a reported failure rather than an early end.
    static Parts of(const Bytes &bundle) {
        Parts p;
        EXPECT_EQ(zul::depot::read_zip(bundle, p.outer), "");
        const Member *m = p.outer.find("metadata.zip");
        EXPECT_NE(m, nullptr);
        // EXPECT_NE above doesn't stop the function, so the pointer has to be tested again before
        // it is followed.
        if (m != nullptr) {
            EXPECT_EQ(zul::depot::read_zip(*m->bytes, p.meta), "");
        }
        return p;
    }
    // The outer members with the metadata zip written again from meta.
    Archive assembled(const std::string &meta_name = "metadata.zip") const {
        // Entries are taken in order and without merging equal names. A member pushed twice into
        // meta is thus written twice, which the "a metadata member twice" case needs.
        std::vector<zul::depot::ZipEntry> entries;
        for (const auto &m : meta.members)
            entries.push_back({m.name, *m.bytes});
        Bytes zip;
        // The fixed time keeps the zip from depending on when the test runs.
        EXPECT_EQ(zul::depot::write_zip(entries, 1700000000, zip), "");
        // Set by the "metadata zip not a zip" case, whose bytes can't be produced by write_zip.
        if (meta_bytes) zip = *meta_bytes;
        // Works on a copy, so the Parts stay as they are and could be assembled again.
        Archive a = outer;
        for (auto &m : a.members) {
            // If no outer member has this name, nothing is put in and the outer archive goes out
            // as it is. The "no metadata zip" case relies on that, and a test that renamed the
            // member must pass the new name.
            if (m.name == meta_name) {
                // The size follows the new bytes, so that a changed metadata zip doesn't bring in
                // a wrong member size as a second damage.
                m.size = zip.size();
                m.bytes = zip;
            }
        }
        return a;
    }
};

// Removes every member whose name starts with prefix. The match is at the start of the name, so
// "index.xml" leaves "vendor-index.xml" alone.
void erase(Archive &a, std::string_view prefix) {
    const auto before = a.members.size();
    std::erase_if(a.members, [&](const Member &m) { return m.name.starts_with(prefix); });
    // Fails when nothing was removed. Otherwise a misspelt prefix would leave the bundle whole and
    // the case would test nothing.
    EXPECT_LT(a.members.size(), before) << "no member " << prefix;
}

// Replaces from with to in every member whose name starts with prefix.
void edit(Archive &a, std::string_view prefix, std::string_view from, std::string_view to) {
    // One changed member is enough to satisfy the check at the end. Without that check, a from
    // text that no longer matches what write_bundle writes would go unnoticed.
    bool found = false;
    for (auto &m : a.members) {
        if (!m.name.starts_with(prefix)) continue;
        // The optional is followed untested, so each member that the prefix matches must hold its
        // bytes, as those read by read_zip for Parts do.
        std::string t = text_of(*m.bytes);
        // Only the first occurrence in each member is replaced; later ones keep their text.
        const auto at = t.find(from);
        if (at == std::string::npos) continue;
        t.replace(at, from.size(), to);
        m.bytes = bytes_of(t);
        // from and to may differ in length, so the size is taken again from the new bytes.
        m.size = m.bytes->size();
        found = true;
    }
    EXPECT_TRUE(found) << "'" << from << "' in " << prefix;
}

// Gives the first matching member the whole new name; the rest of the old name isn't kept. So
// "bulletins/zul-tools_2.3.4-5.xml" found by "bulletins/" becomes just "b/1.xml".
void rename(Archive &a, std::string_view prefix, const std::string &to) {
    for (auto &m : a.members) {
        if (m.name.starts_with(prefix)) {
            m.name = to;
            return;
        }
    }
    ADD_FAILURE() << "no member " << prefix;
}

// For tests that look at the message alone: the Bundle is thrown away, and an empty result means
// that every check passed.
std::string check(const Archive &a) {
    zul::depot::Bundle b;
    return zul::depot::check_bundle(a, b);
}

TEST(BundleReader, ReadsOurBundleWholeAndEveryFieldComesFromItsVib) {
    const Ours &o = ours();
    Archive zip;
    ASSERT_EQ(zul::depot::read_zip(o.bundle, zip), "");
    zul::depot::Bundle b;
    ASSERT_EQ(zul::depot::check_bundle(zip, b), "");

    EXPECT_EQ(b.vendor.vendor_name, "ZUL Tools");
    EXPECT_EQ(b.vendor.vendor_code, "ZUL");
    EXPECT_EQ(b.vendor.product_id, "embeddedEsx");
    EXPECT_EQ(b.vendor.version, "8.0");
    ASSERT_EQ(b.components.size(), 1u);
    const auto &c = b.components[0];
    EXPECT_EQ(c.bulletin_id, "zul-tools_2.3.4-5");
    EXPECT_EQ(c.bulletin_member, "bulletins/zul-tools_2.3.4-5.xml");
    EXPECT_EQ(c.name, "zul-tools");
    EXPECT_EQ(c.ui_string, "ZUL agent command-line tools");
    EXPECT_EQ(c.version, "2.3.4-5");
    EXPECT_EQ(c.kb_url, "https://kb.example.com/zul");
    EXPECT_EQ(c.contact, "support@example.com");
    EXPECT_EQ(c.release_date, "2023-11-14T22:13:20.000000+00:00");
    EXPECT_EQ(c.platforms, (std::vector<zul::depot::Platform>{{"embeddedEsx", "8.0", ""}}));
    EXPECT_EQ(c.acceptance, zul::depot::Acceptance::community);
    EXPECT_FALSE(c.reboot_required) << "live install and live remove are both allowed";
    EXPECT_EQ(c.vib_ids, std::vector<std::string>{kVibId});
    EXPECT_EQ(b.component("zul-tools"), &c);

    const zul::depot::Vib *v = b.vib(kVibId);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->present);
    EXPECT_TRUE(v->bytes == o.vib) << "the VIB is carried byte for byte";
    EXPECT_EQ(v->relative_path, kVibPath);
    EXPECT_EQ(v->packed_size, o.vib.size());
    EXPECT_EQ(v->sha256, zul::depot::sha256_hex(o.vib));
    EXPECT_TRUE(v->metadata_member.starts_with("vibs/zul-tools-")) << v->metadata_member;
    EXPECT_EQ(v->platform, (zul::depot::Platform{"embeddedEsx", "8.0", ""}));
    EXPECT_EQ(v->file_list, (std::vector<std::string>{"opt/zuld/bin/zul_esxcli",
                                                      "usr/lib/vmware/esxcli/ext/esxcli-zul.xml"}));
    std::vector<std::pair<std::string, unsigned>> files;
    for (const auto &f : v->payload_files)
        files.emplace_back(f.path + (f.directory ? "/" : ""), f.mode);
    EXPECT_EQ(files, (std::vector<std::pair<std::string, unsigned>>{
                         {"opt/", 0755},
                         {"opt/zuld/", 0755},
                         {"opt/zuld/bin/", 0755},
                         {"opt/zuld/bin/zul_esxcli", 0755},
                         {"usr/", 0755},
                         {"usr/lib/", 0755},
                         {"usr/lib/vmware/", 0755},
                         {"usr/lib/vmware/esxcli/", 0755},
                         {"usr/lib/vmware/esxcli/ext/", 0755},
                         {"usr/lib/vmware/esxcli/ext/esxcli-zul.xml", 0644}}));
    zul::depot::Bytes program;
    ASSERT_EQ(zul::depot::read_payload_file(*v, "opt/zuld/bin/zul_esxcli", program), "");
    EXPECT_EQ(text_of(program), kProgram);
    EXPECT_EQ(v->payload_files[3].size, program.size());
    EXPECT_NE(zul::depot::read_payload_file(*v, "opt/zuld/bin/absent", program), "");
    EXPECT_NE(v->descriptor_xml.find("<name>zul-tools</name>"), std::string::npos);
}

// Real bundles vary in member names: the reader follows the pointers.
TEST(BundleReader, FollowsThePointersWhateverTheMembersAreCalled) {
    Parts p = Parts::of(ours().bundle);
    // The rename comes before the edit of this member further down, which looks it up by its new
    // name.
    rename(p.outer, "vendor-index.xml", "depot/vendors.xml");
    edit(p.outer, "index.xml", "<indexfile>vendor-index.xml", "<indexfile>vendors.xml");
    // The folder and the indexfile are joined: relativePath "depot" and indexfile "vendors.xml"
    // lead to the member depot/vendors.xml.
    edit(p.outer, "index.xml", "<relativePath></relativePath>",
         "<relativePath>depot</relativePath>");
    // The url counts from the folder of the vendor index, so "meta/m.zip" in depot/vendors.xml
    // means the member depot/meta/m.zip, the name given to the zip below.
    edit(p.outer, "depot/vendors.xml", "<url>metadata.zip", "<url>meta/m.zip");
    // The copy inside the metadata zip gets the same edit, because a copy that differs from the
    // outer vendor index is an error of its own.
    edit(p.meta, "vendor-index.xml", "<url>metadata.zip", "<url>meta/m.zip");
    rename(p.outer, "metadata.zip", "depot/meta/m.zip");
    // Inside the metadata zip no pointers are adjusted for these four renames. The reader has to
    // tell the documents apart by what they contain.
    rename(p.meta, "vmware.xml", "response.xml");
    rename(p.meta, "bulletins/", "b/1.xml");
    rename(p.meta, "vibs/", "v/2.xml");
    rename(p.meta, "vendor-index.xml", "copy.xml");
    // The zip's new name must be passed. With the default name, assembled() would find no member
    // to replace, and the renames and edits made in meta would be lost.
    EXPECT_EQ(check(p.assembled("depot/meta/m.zip")), "");
}

TEST(BundleReader, NamesTheBrokenTieOfADamagedBundle) {
    // Hash and size are taken from the VIB built in this run, so the edits find the text in the
    // documents whatever the packer produced.
    const std::string sha = zul::depot::sha256_hex(ours().vib);
    const std::string size = std::to_string(ours().vib.size());
    // One byte more than the real size is the smallest lie that the size checks must notice.
    const std::string other_size = std::to_string(ours().vib.size() + 1);
    // This must be the exact text that write_bundle puts into the documents, attribute order
    // included, or edit() reports that it found nothing.
    const std::string name_spec =
        "<componentNameSpec name=\"zul-tools\" uiString=\"ZUL agent command-line tools\"/>";
    const std::string version_spec =
        "<componentVersionSpec uiString=\"2.3.4-5\" version=\"2.3.4-5\"/>";
    // message is a part of the expected text, not the whole of it. It leaves out pieces that vary,
    // such as the full name of the member under vibs/.
    struct Damage {
        const char *what;
        std::function<void(Parts &)> damage;
        std::string message;
    };
    // Lambdas that use the strings above capture by copy; the others capture nothing. Where two
    // documents state the same fact, a case changes either one, to test that they are compared, or
    // both alike, to get past that comparison to the check behind it.
    const std::vector<Damage> damages = {
        {"no index.xml", [](Parts &p) { erase(p.outer, "index.xml"); },
         "the bundle holds no index.xml"},
        {"a member twice", [](Parts &p) { p.outer.members.push_back(*p.outer.find("index.xml")); },
         "the bundle holds index.xml twice"},
        {"a metadata member twice",
         [](Parts &p) { p.meta.members.push_back(*p.meta.find("vmware.xml")); },
         "metadata.zip holds vmware.xml twice"},
        {"no vendor index", [](Parts &p) { erase(p.outer, "vendor-index.xml"); },
         "index.xml names indexfile vendor-index.xml, which the bundle lacks"},
        {"no metadata zip", [](Parts &p) { erase(p.outer, "metadata.zip"); },
         "vendor-index.xml names metadata metadata.zip, which the bundle lacks"},
        {"no VIB", [](Parts &p) { erase(p.outer, "vib20/"); },
         "gives relative-path vib20/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib, which the "
         "bundle lacks"},
        {"metadata url to nowhere",
         [](Parts &p) {
             // Both copies of the vendor index change alike, so they still agree and the url to a
             // member that isn't there is the only damage.
             edit(p.outer, "vendor-index.xml", "<url>metadata.zip", "<url>meta.zip");
             edit(p.meta, "vendor-index.xml", "<url>metadata.zip", "<url>meta.zip");
         },
         "vendor-index.xml names metadata meta.zip, which the bundle lacks"},
        {"metadata zip not a zip", [](Parts &p) { p.meta_bytes = bytes_of("PK\3\4 not a zip"); },
         "metadata.zip is not a readable zip: "},
        {"content type",
         [](Parts &p) { edit(p.outer, "index.xml", "management/esx", "management/x"); },
         "index.xml: content type 'http://www.vmware.com/depotmanagement/x' is not"},
        {"vendor code empty", [](Parts &p) { edit(p.outer, "index.xml", "<code>ZUL", "<code>"); },
         "index.xml: the vendor has no <code>"},
        {"differing copy of the vendor index",
         [](Parts &p) { edit(p.meta, "vendor-index.xml", ">default<", ">other<"); },
         "metadata.zip: vendor-index.xml differs from the bundle's vendor-index.xml"},
        {"no copy of the vendor index", [](Parts &p) { erase(p.meta, "vendor-index.xml"); },
         "metadata.zip holds no copy of vendor-index.xml"},
        {"metadata version",
         [](Parts &p) { edit(p.meta, "vmware.xml", "<version>3.0<", "<version>2.0<"); },
         "metadata.zip: vmware.xml: <version> is not 3.0"},
        {"no bulletin document", [](Parts &p) { erase(p.meta, "bulletins/"); },
         "lists bulletin zul-tools_2.3.4-5, for which metadata.zip holds no bulletin document"},
        {"bulletin documents differ",
         [](Parts &p) { edit(p.meta, "bulletins/", "kb.example.com", "kb.example.org"); },
         "bulletins/zul-tools_2.3.4-5.xml and vmware.xml differ: <bulletin> <kbUrl> text"},
        {"bulletin not listed",
         [](Parts &p) {
             // A copy rather than a pointer: push_back may move the members, and the copy needs a
             // name of its own first.
             Member extra = *p.meta.find("bulletins/zul-tools_2.3.4-5.xml");
             extra.name = "bulletins/other.xml";
             p.meta.members.push_back(extra);
             // The prefix is the full name of the new member, so the original bulletin keeps its
             // id. Without the new id the document would describe the listed bulletin a second
             // time.
             edit(p.meta, "bulletins/other.xml", "<id>zul-tools_2.3.4-5", "<id>other");
         },
         "bulletins/other.xml is a bulletin that vmware.xml does not list"},
        {"bulletin lists another VIB",
         [](Parts &p) { edit(p.meta, "bulletins/", "<vibID>ZUL_", "<vibID>ZUX_"); },
         "list different VIBs for bulletin zul-tools_2.3.4-5"},
        {"no component name",
         [=](Parts &p) {
             // The spec goes from both documents, since leaving it in one would be a difference
             // between them instead of a missing name.
             edit(p.meta, "vmware.xml", name_spec, "");
             edit(p.meta, "bulletins/", name_spec, "");
         },
         "bulletin zul-tools_2.3.4-5 has no <componentNameSpec>: a legacy bulletin, not a "
         "component"},
        {"no component version",
         [=](Parts &p) {
             edit(p.meta, "vmware.xml", version_spec, "");
             edit(p.meta, "bulletins/", version_spec, "");
         },
         "bulletin zul-tools_2.3.4-5 has no <componentVersionSpec>"},
        {"vendor index for another release",
         [](Parts &p) {
             // Only the vendor index moves to 7.0.1. The bulletin still says 8.0, so these two are
             // what the message must name.
             edit(p.outer, "vendor-index.xml", "<version>8.0<", "<version>7.0.1<");
             edit(p.meta, "vendor-index.xml", "<version>8.0<", "<version>7.0.1<");
         },
         "bulletin zul-tools_2.3.4-5 platform productLineID 'embeddedEsx' version '8.0' differs "
         "from vendor-index.xml's productId 'embeddedEsx' version '7.0.1'"},
        {"bulletin for another release than its VIB",
         [](Parts &p) {
             // Vendor index and bulletin all move to 7.0 and agree with each other. The VIB's own
             // <softwarePlatform> still says 8.0, so the disagreement left is the one between
             // bulletin and VIB.
             edit(p.outer, "vendor-index.xml", "<version>8.0<", "<version>7.0<");
             edit(p.meta, "vendor-index.xml", "<version>8.0<", "<version>7.0<");
             edit(p.meta, "vmware.xml", "<softwarePlatform version=\"8.0\"",
                  "<softwarePlatform version=\"7.0\"");
             edit(p.meta, "bulletins/", "<softwarePlatform version=\"8.0\"",
                  "<softwarePlatform version=\"7.0\"");
         },
         "<softwarePlatform> productLineID 'embeddedEsx' version '8.0' differs from bulletin "
         "zul-tools_2.3.4-5's platforms"},
        {"listed VIB for another release",
         [](Parts &p) {
             // <swPlatform> is the list's statement about the VIB's platform in vmware.xml. The
             // VIB document isn't touched, so the message shows 7.0 against 8.0.
             edit(p.meta, "vmware.xml", "<swPlatform version=\"8.0\"",
                  "<swPlatform version=\"7.0\"");
         },
         "VIB ZUL_bootbank_zul-tools_2.3.4-5: <swPlatform> productLineID 'embeddedEsx' version "
         "'7.0', the VIB's <softwarePlatform> productLineID 'embeddedEsx' version '8.0'"},
        {"maintenance modes differ",
         [](Parts &p) {
             edit(p.meta, "vmware.xml", "<maintenanceMode>false", "<maintenanceMode>true");
         },
         "<maintenanceMode> 'true' differs from vibs/"},
        {"no vib document", [](Parts &p) { erase(p.meta, "vibs/"); },
         "lists VIB ZUL_bootbank_zul-tools_2.3.4-5, for which metadata.zip holds no <vib> "
         "document"},
        {"reboot not the negation of live install and remove",
         [](Parts &p) {
             // This VIB allows live install and live removal, so the value must be false; the
             // message names that expected value.
             edit(p.meta, "vmware.xml", "<rebootRequired>false", "<rebootRequired>true");
         },
         "<rebootRequired> is 'true', not false"},
        {"relative paths differ",
         [](Parts &p) {
             edit(p.meta, "vmware.xml", "<relativePath>vib20/zul", "<relativePath>vib2/zul");
         },
         "<relativePath> 'vib2/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib' differs from vibs/"},
        {"packed sizes differ",
         [=](Parts &p) {
             // Changes the VIB document alone, so the two documents disagree before the real size
             // matters.
             edit(p.meta, "vibs/", "<packed-size>" + size, "<packed-size>" + other_size);
         },
         "<packedSize> differs from vibs/"},
        {"wrong size in both documents",
         [=](Parts &p) {
             // Now both documents agree on a size that is one too large, and only the comparison
             // with the member itself can find it.
             edit(p.meta, "vibs/", "<packed-size>" + size, "<packed-size>" + other_size);
             edit(p.meta, "vmware.xml", "<packedSize>" + size, "<packedSize>" + other_size);
         },
         "vib20/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib is " + size + " bytes, vibs/"},
        {"checksums differ",
         [=](Parts &p) { edit(p.meta, "vmware.xml", sha, std::string(64, '0')); },
         "<vibFile> sha-256 differs from vibs/"},
        {"wrong hash in both documents",
         [=](Parts &p) {
             // The same step for the hash: 64 zeros have the length of a SHA-256 in hex, and with
             // both documents alike the hash of the bytes decides.
             edit(p.meta, "vmware.xml", sha, std::string(64, '0'));
             edit(p.meta, "vibs/", sha, std::string(64, '0'));
         },
         "vib20/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib: sha-256 differs from the checksum "
         "in vibs/"},
        {"damaged VIB bytes",
         [](Parts &p) {
             for (auto &m : p.outer.members) {
                 // Flips the lowest bit of the middle byte. XOR with 1 changes the byte whatever
                 // its value, and the length stays the same, so the size checks pass and the hash
                 // must catch it.
                 if (m.name.starts_with("vib20/")) (*m.bytes)[m.bytes->size() / 2] ^= 1;
             }
         },
         "vib20/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib: sha-256 differs from the checksum "
         "in vibs/"},
        {"vib document differs from the VIB's descriptor",
         [](Parts &p) { edit(p.meta, "vibs/", "<summary>ZUL agent", "<summary>The agent"); },
         "and the descriptor in vib20/zul-tools/ZUL_bootbank_zul-tools_2.3.4-5.vib differ: <vib> "
         "<summary> text"},
        {"vib document not listed",
         [](Parts &p) {
             // Looked up by prefix because the exact member name isn't known here, and copied
             // before push_back can move the members.
             Member extra =
                 *std::find_if(p.meta.members.begin(), p.meta.members.end(),
                               [](const Member &m) { return m.name.starts_with("vibs/"); });
             extra.name = "vibs/zul-tools-1.xml";
             p.meta.members.push_back(extra);
             // The VIB id is put together from fields of the document, so version 2.3.4-6 alone
             // turns the copy into VIB ZUL_bootbank_zul-tools_2.3.4-6, which no bulletin lists.
             edit(p.meta, "vibs/zul-tools-1.xml", "<version>2.3.4-5", "<version>2.3.4-6");
         },
         "vibs/zul-tools-1.xml describes VIB ZUL_bootbank_zul-tools_2.3.4-6, which no bulletin "
         "lists"},
        {"XML not well-formed",
         [](Parts &p) { edit(p.meta, "vmware.xml", "</metadataResponse>", ""); },
         "metadata.zip: vmware.xml is not well-formed XML"},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.what);
        // Taken apart afresh for each case, so no damage carries over to the next.
        Parts p = Parts::of(ours().bundle);
        d.damage(p);
        const std::string message = check(p.assembled());
        // Looks for the expected part anywhere in the message. An empty message, meaning that the
        // damage went unnoticed, fails too and prints as empty.
        EXPECT_NE(message.find(d.message), std::string::npos) << message;
    }
    // The bundle itself is whole: each message above is the damage's.
    EXPECT_EQ(check(Parts::of(ours().bundle).assembled()), "");
}

// A VIB whose descriptor is changed in place (same length, so the ar
// stays whole) or whose payload bytes are changed.
TEST(VibReader, NamesThePayloadCheckThatFails) {
    const Bytes &vib = ours().vib;
    // The undamaged VIB supplies the hashes and sizes to search for. pl below refers into it, so
    // good has to outlive the table.
    zul::depot::Vib good;
    ASSERT_EQ(zul::depot::read_vib(vib, good), "");
    ASSERT_EQ(good.payloads.size(), 1u);
    const zul::depot::Payload &pl = good.payloads[0];
    // Changes the first character and keeps the length and the digit form: "0b1" becomes "1b1",
    // "a3f" becomes "03f", and a size 512 becomes 012. The result is never equal to the input.
    auto flip = [](std::string s) {
        s[0] = s[0] == '0' ? '1' : '0';
        return s;
    };
    const std::string size = std::to_string(pl.size);
    // The optional is followed untested: the descriptor that make-vib.sh writes has to state the
    // uncompressed size.
    const std::string usize = std::to_string(*pl.uncompressed_size);
    // from and to must have the same length. An ar member's header states its size, so a longer or
    // shorter text would break the archive before the check under test is reached.
    struct Damage {
        const char *what;
        std::string from, to;
        std::string message;
    };
    const std::vector<Damage> damages = {
        {"payload size", "size=\"" + size, "size=\"" + flip(size),
         "payload zultools is " + size + " bytes, the descriptor says"},
        {"payload sha-256", pl.sha256, flip(pl.sha256),
         "payload zultools: sha-256 differs from the descriptor's"},
        {"sha-256 of the tar", pl.sha256_gunzip, flip(pl.sha256_gunzip),
         "payload zultools: sha-256 of the uncompressed tar differs"},
        {"sha-1 of the tar", pl.sha1_gunzip, flip(pl.sha1_gunzip),
         "payload zultools: sha-1 of the uncompressed tar differs"},
        {"uncompressed size", "uncompressed-size=\"" + usize, "uncompressed-size=\"" + flip(usize),
         "payload zultools uncompresses to"},
        {"file list names a file the payload lacks", "<file>opt/zuld/bin/zul_esxcli<",
         "<file>opt/zuld/bin/zul_esxclx<",
         "<file-list> names opt/zuld/bin/zul_esxclx, which no payload holds"},
        {"payload member missing", "name=\"zultools\"", "name=\"zultoolx\"",
         "payload zultoolx is not a member of the VIB"},
        {"acceptance level", "<acceptance-level>community<", "<acceptance-level>communitx<",
         "descriptor.xml: <acceptance-level> 'communitx' is not a level"},
        {"descriptor not well-formed", "</vib>", "<vibx>", "descriptor.xml is not well-formed XML"},
    };
    for (const auto &d : damages) {
        SCOPED_TRACE(d.what);
        ASSERT_EQ(d.from.size(), d.to.size());
        // The descriptor lies uncompressed in the ar, so a plain search over the whole VIB finds
        // its text. Only the first occurrence is changed.
        std::string t = text_of(vib);
        const auto at = t.find(d.from);
        ASSERT_NE(at, std::string::npos);
        t.replace(at, d.from.size(), d.to);
        zul::depot::Vib v;
        const std::string message = zul::depot::read_vib(bytes_of(t), v);
        EXPECT_NE(message.find(d.message), std::string::npos) << message;
        // A VIB that fails a check must not be marked as present, however far the reading got.
        EXPECT_FALSE(v.present);
    }
    // A changed payload byte (past the gzip header).
    Bytes damaged = vib;
    // The length stays the same and one bit changes. The whole message is compared below: the hash
    // of the packed payload must be named, not an error from unpacking it.
    damaged[damaged.size() - 100] ^= 0x40;
    zul::depot::Vib v;
    EXPECT_EQ(zul::depot::read_vib(damaged, v),
              "payload zultools: sha-256 differs from the descriptor's");
    // An ar with its magic line and no members. Some error is required, but the wording is left
    // open.
    EXPECT_NE(zul::depot::read_vib(bytes_of("!<arch>\n"), v), "");
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // "not a VIB".
    EXPECT_EQ(zul::depot::read_vib(bytes_of("not an archive"), v).rfind("not a VIB", 0), 0u);
}

// A payload entry's name comes from outside: a message shows it printable,
// on one line, as it shows a zip member's name.
TEST(VibReader, PayloadEntryNamesInMessagesAreShownPrintable) {
    struct Case {
        std::vector<zul::testing::CraftedFile> files;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"../a\nb", "x"}}, "payload payload1 has an entry outside the root: '../a\\x0ab'"},
        {{{"opt/", "", 0755, 0, true}, {"opt/a\tb", "x"}, {"./opt/a\tb", "y"}},
         "payload payload1 holds opt/a\\x09b twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        zul::testing::CraftedVib crafted;
        crafted.files = c.files;
        crafted.folder_entries = false;
        Bytes bytes;
        ASSERT_EQ(zul::testing::craft_vib(crafted, "8.0", 1700000000, bytes), "");
        zul::depot::Vib v;
        EXPECT_EQ(zul::depot::read_vib(bytes, v), c.message);
    }
}

// The budget bounds what the payloads uncompress to, counted as they are
// read: a VIB of exactly the budget passes, one byte less is refused.
TEST(VibReader, PayloadsUncompressToAtMostTheBudget) {
    Bytes bytes;
    ASSERT_EQ(zul::testing::craft_vib(zul::testing::good_bundle().components[0].vibs[0], "8.0",
                                      1700000000, bytes),
              "");
    zul::depot::Vib whole;
    ASSERT_EQ(zul::depot::read_vib(bytes, whole), "");
    ASSERT_GT(whole.payload_bytes, 0u);
    EXPECT_EQ(whole.payload_bytes, *whole.payloads[0].uncompressed_size);
    zul::depot::Vib exact;
    EXPECT_EQ(zul::depot::read_vib(bytes, exact, whole.payload_bytes), "");
    zul::depot::Vib v;
    EXPECT_EQ(zul::depot::read_vib(bytes, v, whole.payload_bytes - 1),
              "payload payload1: the payloads uncompress to more than the budget of 268435456 "
              "bytes (256 MiB) of one bundle");
    EXPECT_FALSE(v.present);
}

TEST(VibReader, ExtractsThePayloadWithItsModesAndKeepsFoldersThatAreThere) {
    zul::depot::Vib vib;
    ASSERT_EQ(zul::depot::read_vib(ours().vib, vib), "");
    zul::testing::TempRoot root;
    root.mkdirs("/usr/lib");
    // chmod sets the mode outright, because the mode of a newly made folder also depends on the
    // umask. 0700 differs from the payload's 0755, so a changed mode would show.
    ASSERT_EQ(::chmod(root.at("/usr/lib").c_str(), 0700), 0);
    // The older file differs in both content and mode, so the checks below prove that extraction
    // replaces the two.
    root.write("/opt/zuld/bin/zul_esxcli", "an older program", 0600);
    ASSERT_EQ(zul::depot::extract_payload(vib, root.path()), "");
    auto mode = [&](const char *p) {
        // Zeroed, so that a failed stat gives mode 0 and not a random value that might happen to
        // match.
        struct stat st {};
        EXPECT_EQ(::stat(root.at(p).c_str(), &st), 0) << p;
        // Keeps the permission bits together with set-uid, set-gid and sticky, and drops the file
        // type.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(root.read("/opt/zuld/bin/zul_esxcli"), kProgram);
    EXPECT_EQ(mode("/opt/zuld/bin/zul_esxcli"), 0755u);
    EXPECT_EQ(root.read("/usr/lib/vmware/esxcli/ext/esxcli-zul.xml"), kExtension);
    EXPECT_EQ(mode("/usr/lib/vmware/esxcli/ext/esxcli-zul.xml"), 0644u);
    // This folder wasn't there before, so it gets the payload's mode, unlike /usr/lib just below.
    EXPECT_EQ(mode("/usr/lib/vmware"), 0755u);
    EXPECT_EQ(mode("/usr/lib"), 0700u) << "a folder that was there keeps its mode";

    // A Vib that read_vib never filled has no payload to extract, and this must be an error
    // instead of a silent success.
    zul::depot::Vib listed;
    EXPECT_NE(zul::depot::extract_payload(listed, root.path()), "") << "no bytes, nothing written";
}

// ---- the metadata of two real bundles ----

struct Listed {
    std::string name;
    std::uint64_t size;
};

// The members of an `unzip -l` listing.
std::vector<Listed> listing(const std::string &text) {
    std::vector<Listed> out;
    std::istringstream in(text);
    int rules = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("---------")) {
            ++rules;
            continue;
        }
        if (rules != 1) continue;
        std::istringstream w(line);
        Listed l;
        std::string date, time;
        // The row "1234 2023-11-14 22:13 index.xml" gives size 1234 and name index.xml; date and
        // time are read only to get past them. A name ends at the first white space.
        w >> l.size >> date >> time >> l.name;
        out.push_back(l);
    }
    return out;
}

// The bundle as far as it is kept: the top-level documents, the metadata
// zip packed again from its files, and the VIB as its listing gives it.
Archive real_bundle(const fs::path &dir, std::vector<Listed> &members) {
    // members is replaced, not added to, and the caller gets the listing back to compare it with
    // what the documents say.
    members = listing(zul::testing::read_file((dir / "zip-members.txt").string()));
    std::vector<zul::depot::ZipEntry> meta;
    std::vector<fs::path> files;
    for (const auto &e : fs::recursive_directory_iterator(dir / "metadata")) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    // A directory iterator gives files in no fixed order, so sorting makes the packed zip the same
    // on every machine.
    std::sort(files.begin(), files.end());
    meta.reserve(files.size());
    // Names are relative to the metadata folder, as members inside the zip have to be.
    for (const auto &f : files)
        meta.push_back({fs::relative(f, dir / "metadata").string(),
                        bytes_of(zul::testing::read_file(f.string()))});
    Bytes meta_zip;
    EXPECT_EQ(zul::depot::write_zip(meta, 0, meta_zip), "");
    Archive a;
    for (const auto &l : members) {
        // Starts as a name and a size without bytes. A member found in neither branch below stays
        // that way, as the VIB does.
        Member m{l.name, l.size, std::nullopt};
        if (l.name == "metadata.zip") {
            // The size stays the listed one. The zip was packed again here and needn't be as long
            // as the one in the listing.
            m.bytes = meta_zip;
        } else if (fs::exists(dir / l.name)) {
            m.bytes = bytes_of(zul::testing::read_file((dir / l.name).string()));
            // Guards the test data: a document changed by accident, say in its line ends, would no
            // longer have the size in the listing.
            EXPECT_EQ(m.bytes->size(), l.size) << l.name << " is the listed size";
        }
        a.members.push_back(std::move(m));
    }
    return a;
}

TEST(BundleReader, ChecksTheRealBundlesAsFarAsTheirMetadataGoes) {
    // release is the version in the vendor index, files the length of the VIB's file list, and
    // vib_platform whether the VIB itself names a platform.
    struct Want {
        const char *dir, *vendor_code, *component, *version, *vib_id, *release;
        zul::depot::Acceptance acceptance;
        std::size_t files;
        bool vib_platform; // 8.0 VIBs name their release
    };
    // Component and VIB versions are separate things: thpimon has component version 1.0-0.00001
    // and a VIB with 0.1.0-1OEM. The vendor code needn't match the VIB id's spelling either, as
    // vmw and VMW show.
    const std::vector<Want> wants = {
        {"thpimon-7.0.1-community", "THX", "thpimon", "1.0-0.00001",
         "THX_bootbank_thpimon_0.1.0-1OEM.701.1.0.40650718", "7.0.1",
         zul::depot::Acceptance::community, 2, false},
        {"vmkusb-nic-fling-8.0.3", "vmw", "VMware-vmkusb-nic-fling", "1.14-7vmw.803.0.95.93415869",
         "VMW_bootbank_vmkusb-nic-fling_1.14-7vmw.803.0.95.93415869", "8.0",
         zul::depot::Acceptance::certified, 3, true},
    };
    for (const auto &w : wants) {
        SCOPED_TRACE(w.dir);
        const fs::path dir = fs::path(zul::testing::source_dir()) / "tests/data/depot" / w.dir;
        std::vector<Listed> members;
        const Archive a = real_bundle(dir, members);
        zul::depot::Bundle b;
        // A VIB member without bytes passes, in contrast to a VIB missing from the bundle, which
        // is an error in the damage table above.
        ASSERT_EQ(zul::depot::check_bundle(a, b), "");
        EXPECT_EQ(b.vendor.vendor_code, w.vendor_code);
        EXPECT_EQ(b.vendor.version, w.release);
        ASSERT_EQ(b.components.size(), 1u);
        EXPECT_EQ(b.components[0].name, w.component);
        EXPECT_EQ(b.components[0].version, w.version);
        EXPECT_EQ(b.components[0].acceptance, w.acceptance);
        EXPECT_TRUE(b.components[0].reboot_required);
        ASSERT_EQ(b.vibs.size(), 1u);
        const auto &v = b.vibs[0];
        EXPECT_EQ(v.id, w.vib_id);
        EXPECT_FALSE(v.present) << "the VIB is known by its listing only";
        EXPECT_EQ(v.file_list.size(), w.files);
        EXPECT_EQ(v.platform.has_value(), w.vib_platform);
        // The listing's VIB is the path and size the documents give.
        const auto listed = std::find_if(members.begin(), members.end(),
                                         [](const Listed &l) { return l.name.ends_with(".vib"); });
        // Must stop the test, because the iterator is followed on the next lines.
        ASSERT_NE(listed, members.end());
        EXPECT_EQ(listed->name, v.relative_path);
        EXPECT_EQ(listed->size, v.packed_size);

        // A listing that disagrees is named.
        Archive wrong = a;
        for (auto &m : wrong.members) {
            if (m.name == v.relative_path) m.size += 1;
        }
        // The whole message is compared: it must give the listed size, one too large, and also the
        // document that states the other.
        EXPECT_EQ(check(wrong), v.relative_path + " is " + std::to_string(v.packed_size + 1) +
                                    " bytes, " + v.metadata_member + " gives packed-size " +
                                    std::to_string(v.packed_size));
    }
}

TEST(Acceptance, DescriptorWordsAndHostLevelsNameTheSameLevels) {
    using zul::depot::Acceptance;
    // Each level goes to a word and back in both vocabularies. Two levels sharing a word, or a
    // word the reader doesn't know, would fail here.
    for (Acceptance a : {Acceptance::certified, Acceptance::accepted, Acceptance::partner,
                         Acceptance::community}) {
        EXPECT_EQ(zul::depot::acceptance_from_descriptor(zul::depot::descriptor_word(a)), a);
        EXPECT_EQ(zul::depot::acceptance_from_host_level(zul::depot::host_level(a)), a);
    }
    EXPECT_STREQ(zul::depot::host_level(Acceptance::partner), "PartnerSupported");
    EXPECT_STREQ(zul::depot::descriptor_word(Acceptance::community), "community");
    // "community" is a descriptor word, not a host level, so the two vocabularies must not be
    // mixed up. An unknown word gives nullopt and no default level.
    EXPECT_EQ(zul::depot::acceptance_from_host_level("community"), std::nullopt);
    // The order of the enumerators has meaning, so a new level has to be put in at its place by
    // trust.
    EXPECT_LT(Acceptance::partner, Acceptance::community) << "lower trust sorts later";
}

} // namespace
