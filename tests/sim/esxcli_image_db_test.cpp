// The stand-in's image database without a process: version order, the
// records read back, the host's acceptance level, and changes applied all
// or nothing.
#include "image_db.h"

#include "support/harness.h"
#include "support/tree_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace zul::esxcli_sim;
using zul::testing::TempRoot;
using zul::testing::tree_listing;

TEST(EsxcliSoftwareVersions, PiecesCompareAsNumbersOrText) {
    struct Case {
        const char *a, *b;
        int want;
    };
    const std::vector<Case> cases = {
        {"1.0.0-1", "1.0.0-1", 0},  {"1.0.0-2", "1.0.0-1", 1},
        {"1.0.0-10", "1.0.0-9", 1}, {"1.0.1-1", "1.0.0-9", 1},
        {"2.0", "10.0", -1},        {"1.0", "1.0.1", -1},
        {"1.0.0-01", "1.0.0-1", 0}, {"1.14-7vmw.803", "1.14-7vmw.703", 1},
        {"1.0a", "1.0b", -1},       {"1.0.1", "1.0-1", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.want);
        EXPECT_EQ(compare_versions(c.b, c.a), -c.want);
    }
}

constexpr const char *kVib =
    "<vib version=\"5.0\"><type>bootbank</type><name>zul-tools</name><version>1.0.0-1</version>"
    "<vendor>ZUL</vendor><summary>S</summary><release-date>2026-01-01</release-date>"
    "<installdate>2026-12-21T06:00:00.000000+00:00</installdate>"
    "<checksum checksum-type=\"sha-256\">abc</checksum><system-requires><maintenance-mode>false"
    "</maintenance-mode><softwarePlatform version=\"8.0\" locale=\"\" "
    "productLineID=\"embeddedEsx\"/>"
    "</system-requires><file-list><file>opt/zuld/bin/zul_esxcli</file><file>usr/lib/x.xml</file>"
    "</file-list><acceptance-level>community</acceptance-level><live-install-allowed>true"
    "</live-install-allowed><live-remove-allowed>true</live-remove-allowed></vib>";
constexpr const char *kBulletin =
    "<bulletin><id>zul-tools_1.0.0-1</id><vendor>ZUL</vendor><componentNameSpec name=\"zul-tools\" "
    "uiString=\"ZUL tools\"/><componentVersionSpec version=\"1.0.0-1\" uiString=\"1.0.0\"/>"
    "<vibList><vibID>ZUL_bootbank_zul-tools_1.0.0-1</vibID></vibList></bulletin>";

TEST(EsxcliSoftwareImageDb, RecordsAreReadBackAndLegacyBulletinsLeftOut) {
    TempRoot root;
    root.write("/var/db/esximg/vibs/zul-tools--123.xml", kVib);
    root.write("/var/db/esximg/bulletins/zul-tools_1.0.0-1.xml", kBulletin);
    root.write("/var/db/esximg/bulletins/legacy.xml", "<bulletin><id>legacy</id></bulletin>");
    ImageDb db;
    ASSERT_EQ(read_image_db(root.path(), db), "");
    ASSERT_EQ(db.vibs.size(), 1u);
    const InstalledVib &v = db.vibs[0];
    EXPECT_EQ(v.id, "ZUL_bootbank_zul-tools_1.0.0-1");
    EXPECT_EQ(v.record, "/var/db/esximg/vibs/zul-tools--123.xml");
    EXPECT_EQ(v.install_date, "2026-12-21T06:00:00.000000+00:00");
    EXPECT_EQ(v.acceptance, zul::depot::Acceptance::community);
    EXPECT_TRUE(v.live_remove);
    EXPECT_EQ(v.sha256, "abc");
    EXPECT_EQ(v.platforms, std::vector<std::string>{"embeddedEsx"});
    EXPECT_EQ(v.file_list, (std::vector<std::string>{"opt/zuld/bin/zul_esxcli", "usr/lib/x.xml"}));
    ASSERT_EQ(db.components.size(), 1u);
    const InstalledComponent &c = db.components[0];
    EXPECT_EQ(c.name, "zul-tools");
    EXPECT_EQ(c.ui_string, "ZUL tools");
    EXPECT_EQ(c.version, "1.0.0-1");
    EXPECT_EQ(c.version_ui, "1.0.0");
    EXPECT_EQ(c.vib_ids, std::vector<std::string>{"ZUL_bootbank_zul-tools_1.0.0-1"});
    EXPECT_EQ(db.component("zul-tools"), &db.components[0]);
    EXPECT_EQ(db.vib(c.vib_ids[0]), &db.vibs[0]);

    // A record that cannot be read stops every decision on the database.
    root.write("/var/db/esximg/vibs/broken-1.xml", "<vib><name>x</name>");
    EXPECT_NE(read_image_db(root.path(), db).find("VIB record /var/db/esximg/vibs/broken-1.xml"),
              std::string::npos);
}

TEST(EsxcliSoftwareImageDb, AnOverlayIsReadFromItsRecord) {
    struct Case {
        const char *element; // inserted before </vib>
        bool overlay;
    };
    for (const Case &c : {Case{"", false}, Case{"<overlay>false</overlay>", false},
                          Case{"<overlay>true</overlay>", true}}) {
        SCOPED_TRACE(c.element);
        TempRoot root;
        std::string record = kVib;
        record.insert(record.rfind("</vib>"), c.element);
        root.write("/var/db/esximg/vibs/zul-tools--123.xml", record);
        ImageDb db;
        ASSERT_EQ(read_image_db(root.path(), db), "");
        ASSERT_EQ(db.vibs.size(), 1u);
        EXPECT_EQ(db.vibs[0].overlay, c.overlay);
    }
}

// What a payload may never write: the image database and the stand-in's
// own names at the top of the root.
TEST(EsxcliSoftwareImageDb, KeptStateIsTheImageDatabaseAndTheStandInsOwnNames) {
    struct Case {
        const char *path;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"var/db/esximg", true},
        {"var/db/esximg/acceptance-level", true},
        {"var/db/esximg/bulletins/x.xml", true},
        {"var/db/esximg/vibs", true},
        {".esxcli-staging-AbC123", true},
        {".esxcli-staging-AbC123/new0", true},
        {".esxcli", true},
        {"var", false},
        {"var/db", false},
        {"var/db/esximgx", false},
        {"var/db/other/esximg", false},
        {"opt/.esxcli-staging-x", false},
        {"opt/zuld/bin/zul_esxcli", false},
        {".profile", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kept_state(c.path), c.kept) << c.path;
}

TEST(EsxcliSoftwareImageDb, TheHostLevelIsPartnerSupportedUntilSetAndAnUnreadableOneIsSaid) {
    TempRoot root;
    zul::depot::Acceptance level = zul::depot::Acceptance::certified;
    EXPECT_EQ(read_acceptance(root.path(), level), "");
    EXPECT_EQ(level, zul::depot::Acceptance::partner);
    root.write(kAcceptanceFile, "community\n");
    EXPECT_EQ(read_acceptance(root.path(), level), "");
    EXPECT_EQ(level, zul::depot::Acceptance::community);
    root.write(kAcceptanceFile, "trusted\n");
    EXPECT_NE(read_acceptance(root.path(), level).find("is 'trusted', not one of"),
              std::string::npos);
}

TEST(EsxcliSoftwareChanges, AllAreAppliedWithTheirModesOrNoneAndEmptiedFoldersGo) {
    TempRoot root;
    root.write("/opt/zuld/tmp/marker", "m");
    root.write("/old/only/file", "old");
    root.write("/etc/replaced", "before");
    const std::vector<FileChange> changes = {
        {"/opt/zuld/bin/tool",
         std::string("\x7f"
                     "ELF"),
         0755},
        {"/etc/replaced", std::string("after"), 0600},
        {"/old/only/file", std::nullopt},
    };
    const std::string before = tree_listing(root.path());

    // A failure half-way leaves the host as it was: the first change was
    // placed, the second finds a folder with content in its place.
    root.remove("/etc/replaced");
    root.write("/etc/replaced/inside", "x");
    const std::string blocked = tree_listing(root.path());
    const std::string why = apply_changes(root.path(), changes, {"/opt/zuld/tmp"});
    EXPECT_NE(why.find("/etc/replaced"), std::string::npos) << why;
    EXPECT_EQ(tree_listing(root.path()), blocked);
    root.remove("/etc/replaced");
    root.write("/etc/replaced", "before");
    ASSERT_EQ(tree_listing(root.path()), before);

    ASSERT_EQ(apply_changes(root.path(), changes, {"/opt/zuld/tmp"}), "");
    EXPECT_EQ(root.read("/opt/zuld/bin/tool"), "\x7f"
                                               "ELF");
    EXPECT_EQ(root.read("/etc/replaced"), "after");
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/opt/zuld/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(root.at("/etc/replaced").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The removed file's folders went with it; no staging folder is left.
    EXPECT_FALSE(root.exists("/old"));
    std::vector<std::string> top;
    for (const auto &e : std::filesystem::directory_iterator(root.path()))
        top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"etc", "opt"}));
}

} // namespace
