// The offline bundle: the build's own (target "bundle") read back by the
// bundle reader, and the writer program's determinism and refusals.
#include "bundle.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using zul::depot::Bytes;

// Copies by length rather than up to a terminator, so zero bytes inside a package or zip survive.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each member of a zip: name, permission bits and modification time, read
// with libarchive as any zip reader would.
struct ZipMember {
    std::string name;
    // Permission bits without the file type, so a plain file compares equal to 0644.
    unsigned mode;
    std::int64_t mtime;
    bool operator==(const ZipMember &) const = default;
};
// Members come in the order libarchive returns them. The loop ends at the first header call that
// is not ARCHIVE_OK, whether at the end or on an error, so a caller that needs every member has to
// check the count or the whole list.
std::vector<ZipMember> zip_members(const Bytes &zip) {
    std::vector<ZipMember> out;
    std::unique_ptr<struct archive, int (*)(struct archive *)> a(archive_read_new(),
                                                                 archive_read_free);
    // The seekable reader goes by the central directory, which is where a zip keeps its permission
    // bits; local headers do not carry them.
    archive_read_support_format_zip_seekable(a.get());
    EXPECT_EQ(archive_read_open_memory(a.get(), zip.data(), zip.size()), ARCHIVE_OK);
    struct archive_entry *e = nullptr;
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
        // The entry belongs to the reader and is reused by the next header call, so its fields are
        // copied out here.
        out.push_back({archive_entry_pathname(e), static_cast<unsigned>(archive_entry_perm(e)),
                       static_cast<std::int64_t>(archive_entry_mtime(e))});
    }
    return out;
}

TEST(BuiltBundle, HoldsTheBuiltVibAsItsOneComponentAndEveryTieHolds) {
    if (!ZUL_VIB_BUILT)
        GTEST_SKIP() << "this build makes no package (sanitizers, or ZUL_STATIC_RUNTIME off)";
    const std::string file = ZUL_BUNDLE_FILE;
    EXPECT_EQ(fs::path(file).filename().string(),
              std::string(ZUL_VIB_NAME) + "-" + ZUL_VIB_VERSION + "-offline-bundle.zip");
    zul::depot::Bundle b;
    // read_bundle returns an error text, empty on success. This is an ASSERT because everything
    // below relies on b being filled.
    ASSERT_EQ(zul::depot::read_bundle(file, b), "");

    EXPECT_EQ(b.vendor.vendor_name, ZUL_BUNDLE_VENDOR_NAME);
    EXPECT_EQ(b.vendor.vendor_code, ZUL_BUNDLE_VENDOR_CODE);
    EXPECT_EQ(b.vendor.version, ZUL_ESXI_RELEASE);
    // Must stop the test on a mismatch, since components[0] is taken next; the same goes for vibs
    // below.
    ASSERT_EQ(b.components.size(), 1u);
    const auto &c = b.components[0];
    EXPECT_EQ(c.name, ZUL_COMPONENT_NAME);
    EXPECT_EQ(c.ui_string, ZUL_COMPONENT_UI);
    EXPECT_EQ(c.version, ZUL_BUNDLE_COMPONENT_VERSION);
    EXPECT_EQ(c.vendor, ZUL_BUNDLE_VENDOR_NAME);
    EXPECT_EQ(c.kb_url, ZUL_BUNDLE_KB_URL);
    EXPECT_EQ(c.contact, ZUL_BUNDLE_CONTACT);
    EXPECT_EQ(c.platforms,
              (std::vector<zul::depot::Platform>{{"embeddedEsx", ZUL_ESXI_RELEASE, ""}}));
    ASSERT_EQ(b.vibs.size(), 1u);
    const auto &v = b.vibs[0];
    EXPECT_EQ(v.id,
              std::string(ZUL_VIB_VENDOR) + "_bootbank_" + ZUL_VIB_NAME + "_" + ZUL_VIB_VERSION);
    EXPECT_EQ(v.platform, (zul::depot::Platform{"embeddedEsx", ZUL_ESXI_RELEASE, ""}));
    ASSERT_TRUE(v.present);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both packages in full.
    EXPECT_TRUE(v.bytes == bytes_of(zul::testing::read_file(ZUL_VIB_FILE)))
        << "the bundle carries the build's VIB byte for byte";

    // Fixed order, mode 0644, and the VIB's release date as every time.
    const Bytes zip = bytes_of(zul::testing::read_file(file));
    std::tm tm{};
    ASSERT_NE(strptime(v.release_date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    // timegm takes the fields as UTC; mktime would shift the expected time by the test machine's
    // zone.
    const std::int64_t epoch = timegm(&tm);
    EXPECT_EQ(zip_members(zip), (std::vector<ZipMember>{{"index.xml", 0644, epoch},
                                                        {"vendor-index.xml", 0644, epoch},
                                                        {"metadata.zip", 0644, epoch},
                                                        {v.relative_path, 0644, epoch}}));
    // metadata.zip is a zip within the zip, so its bytes are taken out of the outer archive and
    // listed in their own right.
    zul::depot::Archive outer;
    ASSERT_EQ(zul::depot::read_zip(zip, outer), "");
    const zul::depot::Member *meta = outer.find("metadata.zip");
    ASSERT_NE(meta, nullptr);
    const auto inner = zip_members(*meta->bytes);
    // Without this count an empty listing would pass, as the loop below would check nothing.
    ASSERT_EQ(inner.size(), 4u);
    for (const auto &m : inner) {
        EXPECT_EQ(m.mode, 0644u) << m.name;
        EXPECT_EQ(m.mtime, epoch) << m.name;
    }
}

// Packs a small staged tree into a VIB with the packaging script, then runs the bundle program on
// it as a separate process.
class BundleProgram : public ::testing::Test {
  protected:
    zul::testing::TempRoot tmp;

    // Everything but the epoch is fixed, so two VIBs of one test differ only by release date. The
    // epoch is also part of the file name, which keeps the second from overwriting the first. A
    // failed script is reported, yet the path is still returned.
    std::string vib(const char *epoch) {
        tmp.write("/stage/opt/zuld/bin/zul_esxcli", "program bytes", 0755);
        std::string out = tmp.at(std::string("/vib-") + epoch + ".vib");
        const auto r =
            zul::testing::run("/bin/sh", {zul::testing::source_dir() + "/packaging/make-vib.sh",
                                          "--stage", tmp.at("/stage"), "--out", out, "--version",
                                          "2.3.4-5", "--epoch", epoch, "--esxi-release", "8.0"});
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }

    static std::vector<std::string> settings() {
        return {"--component-name", "zul-tools",
                "--component-ui",   "ZUL tools",
                "--vendor-name",    "ZUL",
                "--vendor-code",    "ZUL",
                "--kb-url",         "https://kb.example.com/zul",
                "--contact",        "ops@example.com"};
    }

    // extra goes after the valid settings, so an option may appear twice; the refusal cases count
    // on the later value being the one used.
    zul::testing::RunResult bundle(const std::string &vib, const std::string &out,
                                   std::vector<std::string> extra = {}, const char *tz = "UTC") {
        std::vector<std::string> args = {"--vib", vib, "--out", out};
        const auto s = settings();
        args.insert(args.end(), s.begin(), s.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return zul::testing::run(ZUL_BUNDLE_PROGRAM, args, {{"TZ", std::string(tz)}});
    }
};

TEST_F(BundleProgram, SameVibAndSettingsGiveTheSameBytesInAnyTimeZone) {
    const std::string v = vib("1700000000");
    const std::string a = tmp.at("/a.zip"), b = tmp.at("/b.zip"), c = tmp.at("/c.zip");
    ASSERT_EQ(bundle(v, a).status, 0);
    // JST-9 is POSIX notation for nine hours ahead of UTC, so local time leaking into the zip
    // would change its bytes.
    const auto rb = bundle(v, b, {}, "JST-9");
    ASSERT_EQ(rb.status, 0) << rb.err;
    const std::string bytes = zul::testing::read_file(a);
    // Two empty reads would compare equal, so the first bundle must have content.
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == zul::testing::read_file(b));
    for (const auto &m : zip_members(bytes_of(bytes)))
        EXPECT_EQ(m.mtime, 1700000000) << m.name;
    // Another release date gives another bundle.
    ASSERT_EQ(bundle(vib("1700000060"), c).status, 0);
    EXPECT_FALSE(bytes == zul::testing::read_file(c));
}

TEST_F(BundleProgram, RefusesPlaceholdersAndMalformedSettings) {
    // Has to run before the cases: it also writes the staged zul_esxcli file that the last case
    // passes as a VIB, which must exist to get past opening.
    const std::string v = vib("1700000000");
    struct Case {
        std::vector<std::string> extra;
        // Only a part of the expected standard error text.
        const char *message;
    };
    // Each case spoils one setting and leaves the rest valid. "ZU" fails on length, while "Z-L"
    // has three characters but one is neither letter nor digit.
    const std::vector<Case> cases = {
        {{"--vendor-code", "Unknown"}, "--vendor-code may not be 'Unknown'"},
        {{"--kb-url", "unknown"}, "--kb-url may not be 'unknown'"},
        {{"--vendor-code", "ZU"}, "--vendor-code must be three letters or digits"},
        {{"--vendor-code", "Z-L"}, "--vendor-code must be three letters or digits"},
        {{"--contact", ""}, "--contact is empty"},
        {{"--component-name", "zul tools"}, "--component-name and --component-version may hold"},
        {{"--vib", tmp.at("/none.vib")}, "cannot open"},
        {{"--vib", tmp.at("/stage/opt/zuld/bin/zul_esxcli")}, "not a VIB"},
    };
    // Shared by all cases, so each one also shows that a refusal leaves no output file behind.
    const std::string out = tmp.at("/refused.zip");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = bundle(v, out, c.extra);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

} // namespace
