// The stand-in's image database without a process: version order, the
// records read back, the host's acceptance level, and changes applied all
// or nothing.
#include "image_db.h"

#include "support/harness.h"
#include "support/tree_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zul::esxcli_sim;
using zul::testing::TempRoot;
using zul::testing::tree_listing;

// Checks the image database functions by direct calls, with host files written below a temporary
// root. Version comparison needs no files; the other tests write records, read them back and
// compare fields, or apply file changes and compare the tree before and after. Reading and
// applying report through a returned string, where empty means success and other text names what
// went wrong.
TEST(EsxcliSoftwareVersions, PiecesCompareAsNumbersOrText) {
    struct Case {
        const char *a, *b;
        int want;
    };
    // Numbers compare by value: 10 is above 9, and 01 equals 1. A version that runs out first is
    // lower, so 1.0 is below 1.0.1. In the last pair the numbers are the same and only the
    // separator differs, so it counts too: 1.0.1 is above 1.0-1.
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
        // Swapping the arguments must flip the sign. Because the results are compared exactly,
        // compare_versions has to return -1, 0 or 1 and not just a value of the right sign.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.want);
    }
}

// The record has no id of its own. The expected one, ZUL_bootbank_zul-tools_1.0.0-1, joins vendor,
// type, name and version with underscores, so changing one of these here changes the id.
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
// The vibID has to equal the id formed from kVib, since the test follows it from the component to
// the VIB.
constexpr const char *kBulletin =
    "<bulletin><id>zul-tools_1.0.0-1</id><vendor>ZUL</vendor><componentNameSpec name=\"zul-tools\" "
    "uiString=\"ZUL tools\"/><componentVersionSpec version=\"1.0.0-1\" uiString=\"1.0.0\"/>"
    "<vibList><vibID>ZUL_bootbank_zul-tools_1.0.0-1</vibID></vibList></bulletin>";

TEST(EsxcliSoftwareImageDb, RecordsAreReadBackAndLegacyBulletinsLeftOut) {
    TempRoot root;
    root.write("/var/db/esximg/vibs/zul-tools--123.xml", kVib);
    root.write("/var/db/esximg/bulletins/zul-tools_1.0.0-1.xml", kBulletin);
    // This bulletin has an id but no component name or version. It must be passed over without an
    // error, leaving one component.
    root.write("/var/db/esximg/bulletins/legacy.xml", "<bulletin><id>legacy</id></bulletin>");
    ImageDb db;
    ASSERT_EQ(read_image_db(root.path(), db), "");
    ASSERT_EQ(db.vibs.size(), 1u);
    const InstalledVib &v = db.vibs[0];
    EXPECT_EQ(v.id, "ZUL_bootbank_zul-tools_1.0.0-1");
    // The record path is kept as seen on the host, without the temporary root.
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
    // Lookups return pointers to the entries themselves, not copies, so they hold only while the
    // vectors are unchanged; reading into db again may invalidate them.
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
    // Starts at a level that is not expected, so partner below proves that the function sets the
    // default when the file is absent.
    zul::depot::Acceptance level = zul::depot::Acceptance::certified;
    EXPECT_EQ(read_acceptance(root.path(), level), "");
    EXPECT_EQ(level, zul::depot::Acceptance::partner);
    // The newline that ends the file is not part of the level; the error for 'trusted' below
    // quotes the word without it too.
    root.write(kAcceptanceFile, "community\n");
    EXPECT_EQ(read_acceptance(root.path(), level), "");
    EXPECT_EQ(level, zul::depot::Acceptance::community);
    root.write(kAcceptanceFile, "trusted\n");
    EXPECT_NE(read_acceptance(root.path(), level).find("is 'trusted', not one of"),
              std::string::npos);
}

TEST(EsxcliSoftwareChanges, AllAreAppliedWithTheirModesOrNone) {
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
    const std::string why = apply_changes(root.path(), changes);
    EXPECT_NE(why.find("/etc/replaced"), std::string::npos) << why;
    EXPECT_EQ(tree_listing(root.path()), blocked);
    root.remove("/etc/replaced");
    root.write("/etc/replaced", "before");
    ASSERT_EQ(tree_listing(root.path()), before);

    ASSERT_EQ(apply_changes(root.path(), changes), "");
    EXPECT_EQ(root.read("/opt/zuld/bin/tool"), "\x7f"
                                               "ELF");
    EXPECT_EQ(root.read("/etc/replaced"), "after");
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/opt/zuld/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(root.at("/etc/replaced").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A removed file's folders are the host's unless named: they stay; no
    // staging folder is left.
    EXPECT_FALSE(root.exists("/old/only/file"));
    EXPECT_TRUE(root.exists("/old/only"));
    std::vector<std::string> top;
    for (const auto &e : std::filesystem::directory_iterator(root.path()))
        top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"etc", "old", "opt"}));
}

// Only the folders named go, and only when they are empty: a folder the
// host had before, with a file of the change in it, stays.
TEST(EsxcliSoftwareChanges, NamedFoldersGoWhenEmptyAndNoOthers) {
    TempRoot root;
    root.write("/etc/config/ent_mib/zul.mib", "m");
    root.write("/opt/zuld/bin/tool", "t");
    root.write("/opt/zuld/lib/keep", "k");
    root.write("/opt/zuld/tmp/marker", "m");
    Transaction t;
    ASSERT_EQ(t.begin(root.path()), "");
    for (const char *f : {"/etc/config/ent_mib/zul.mib", "/opt/zuld/bin/tool"})
        t.remove(f);
    for (const char *d : {"/opt/zuld/bin", "/opt/zuld/lib"})
        t.remove_folder(d);
    ASSERT_EQ(t.commit(), "");
    EXPECT_TRUE(root.exists("/etc/config/ent_mib"));
    EXPECT_FALSE(root.exists("/opt/zuld/bin"));
    EXPECT_EQ(root.read("/opt/zuld/lib/keep"), "k");
    EXPECT_TRUE(root.exists("/opt/zuld/tmp/marker"));
}

// The folders a change makes are known before it is carried out (the
// install records them), parents first, with the modes asked for.
TEST(EsxcliSoftwareChanges, TheFoldersMadeAreKnownBeforeAndGetTheirModes) {
    TempRoot root;
    root.mkdirs("/opt/zuld/tmp");
    Transaction t;
    ASSERT_EQ(t.begin(root.path()), "");
    t.make_folder("/opt/zuld/bin", 0750);
    ASSERT_EQ(t.write("/opt/zuld/bin/tool", "t", 0755), "");
    ASSERT_EQ(t.write("/usr/lib/vmware/x.xml", "x", 0644), "");
    EXPECT_EQ(t.folders_to_make(),
              (std::vector<std::string>{"/opt/zuld/bin", "/usr", "/usr/lib", "/usr/lib/vmware"}));
    ASSERT_EQ(t.commit(), "");
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/opt/zuld/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(root.at("/usr/lib").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A plan reads back to the steps it was written from; a text that is not
// a whole plan, as plan_text writes one, is refused.
TEST(EsxcliSoftwareChanges, APlanReadsBackWholeOrNotAtAll) {
    using Kind = Transaction::Step::Kind;
    const std::vector<Transaction::Step> steps = {
        {Kind::make, "/opt/zuld/bin", 0755, 3},
        {Kind::write, "/opt/zuld/bin/tool", 0644, 0},
        {Kind::remove, "/opt/old name%", 0, 1},
        {Kind::remove_folder, "/opt/gone", 0, 2},
    };
    const std::string text = plan_text(steps);
    std::vector<Transaction::Step> read;
    ASSERT_TRUE(parse_plan(text, read));
    EXPECT_EQ(read, steps);

    const std::string head = "esxcli-transaction 1\n";
    struct Case {
        const char *name;
        std::string text;
    };
    const std::vector<Case> refused = {
        {"no end", text.substr(0, text.size() - 4)},
        {"text after the end", text + "write 644 9 /etc/passwd\n"},
        {"a field more", head + "write 644 0 /opt/a /opt/b\nend\n"},
        {"a signed mode", head + "write -1 0 /opt/a\nend\n"},
        {"a signed index", head + "write 644 -1 /opt/a\nend\n"},
        {"a mode not octal", head + "write 648 0 /opt/a\nend\n"},
        {"a relative path", head + "write 644 0 opt/a\nend\n"},
        {"a cut escape", head + "remove 0 0 /opt/a%2\nend\n"},
        {"another head", "esxcli-transaction 2\nend\n"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_plan(c.text, read));
    }
}

// ---- the end of the process at any change ----

// The seam's calls, counted; at the chosen one the process ends at once,
// as with kill -9 (nothing of the caller's runs after it).
int g_calls = 0;
int g_end_at = -1;
constexpr int kEnded = 99;

void count() {
    if (g_calls++ == g_end_at) ::_exit(kEnded);
}

int counted_create(int dirfd, const char *name, int flags, mode_t mode) {
    count();
    return ::openat(dirfd, name, flags, mode);
}
ssize_t counted_write(int fd, const void *data, std::size_t size) {
    count();
    return ::write(fd, data, size);
}
int counted_fsync(int fd) {
    count();
    return ::fsync(fd);
}
int counted_syncfs(int fd) {
    count();
    return ::syncfs(fd);
}
int counted_mkdirat(int dirfd, const char *name, mode_t mode) {
    count();
    return ::mkdirat(dirfd, name, mode);
}
int counted_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    count();
    return ::renameat(from_dir, from, to_dir, to);
}
int counted_unlinkat(int dirfd, const char *name, int flags) {
    count();
    return ::unlinkat(dirfd, name, flags);
}
int counted_fchmod(int fd, mode_t mode) {
    count();
    return ::fchmod(fd, mode);
}
int counted_fchmodat(int dirfd, const char *name, mode_t mode, int flags) {
    count();
    return ::fchmodat(dirfd, name, mode, flags);
}
constexpr RootOps kCounted{counted_create,   counted_write,   counted_fsync,
                           counted_syncfs,   counted_mkdirat, counted_renameat,
                           counted_unlinkat, counted_fchmod,  counted_fchmodat};

// Runs body in a child process whose seam ends it at call end_at (-1:
// never): the child's exit status (0 when body succeeded, 1 when it
// failed, kEnded when it was ended), or -1 when it did not exit.
int in_child(int end_at, const std::function<bool()> &body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        g_calls = 0;
        g_end_at = end_at;
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// An installed release 1 of a component: two files, the folders its
// install made, its two records; and a folder of the host's own.
void lay_out_release_1(const TempRoot &root) {
    root.write("/opt/zuld/tmp/marker", "the host's");
    root.write("/etc/config/ent_mib/other.mib", "the host's");
    root.write("/opt/zuld/bin/tool", "tool 1", 0755);
    root.write("/opt/zuld/lib/only-in-1", "lib 1");
    root.write("/etc/config/ent_mib/zul.mib", "mib 1");
    root.write("/var/db/esximg/vibs/ZUL_bootbank_zul_1.xml", "<vib>1</vib>");
    root.write("/var/db/esximg/bulletins/zul_1.xml", "<bulletin>1</bulletin>");
}

// The upgrade to release 2: one file replaced, one removed with the folder
// release 1 made for it, one new in a new folder, the records swapped.
std::string upgrade(const std::string &root, const RootOps *ops) {
    Transaction t;
    if (std::string e = t.begin(root, ops); !e.empty()) return e;
    t.remove("/opt/zuld/lib/only-in-1");
    t.remove("/var/db/esximg/vibs/ZUL_bootbank_zul_1.xml");
    t.remove("/var/db/esximg/bulletins/zul_1.xml");
    t.remove_folder("/opt/zuld/lib");
    for (const auto &[path, content] : std::vector<std::pair<const char *, const char *>>{
             {"/opt/zuld/bin/tool", "tool 2"},
             {"/etc/config/ent_mib/zul.mib", "mib 2"},
             {"/usr/lib/vmware/esxcli/ext/zul.xml", "ext 2"},
             {"/var/db/esximg/vibs/ZUL_bootbank_zul_2.xml", "<vib>2</vib>"},
             {"/var/db/esximg/bulletins/zul_2.xml", "<bulletin>2</bulletin>"}}) {
        if (std::string e = t.write(path, content, 0644); !e.empty()) return e;
    }
    return t.commit();
}

// Ended at every call that changes the root, in turn: the next command
// (lock_host) finds release 1 or release 2 whole, nothing of the staging
// folder left. Early ends give release 1; once the plan is marked complete,
// release 2.
TEST(EsxcliSoftwareChanges, AnEndAtAnyChangeLeavesTheOldOrTheNewWhole) {
    TempRoot model;
    lay_out_release_1(model);
    const std::string old_tree = tree_listing(model.path());
    ASSERT_EQ(upgrade(model.path(), nullptr), "");
    const std::string new_tree = tree_listing(model.path());
    ASSERT_NE(old_tree, new_tree);
    EXPECT_FALSE(model.exists("/opt/zuld/lib"));

    int olds = 0;
    int news = 0;
    for (int at = 0;; ++at) {
        SCOPED_TRACE("ended at call " + std::to_string(at));
        TempRoot root;
        lay_out_release_1(root);
        const int code = in_child(at, [&root] { return upgrade(root.path(), &kCounted).empty(); });
        ASSERT_TRUE(code == 0 || code == kEnded) << code;
        HostLock lock;
        ASSERT_EQ(lock_host(root.path(), lock), "");
        const std::string tree = tree_listing(root.path());
        if (tree == old_tree) {
            ++olds;
        } else {
            EXPECT_EQ(tree, new_tree);
            ++news;
        }
        if (code == 0) break; // carried out before the chosen call
    }
    // Both outcomes were met: ends before the plan was complete, and after.
    EXPECT_GT(olds, 15);
    EXPECT_GT(news, 1);
}

// The upgrade in a child that ends once every file is in place, at the
// sync before the plan is marked complete: the undoing has the most to do.
// The child's exit status (kEnded when it was ended there).
int upgrade_ended_at_sync(const TempRoot &root) {
    struct EndAtSync {
        static int syncfs(int) { ::_exit(kEnded); }
    };
    RootOps end_at_sync = plain_root_ops();
    end_at_sync.syncfs = EndAtSync::syncfs;
    return in_child(-1,
                    [&root, &end_at_sync] { return upgrade(root.path(), &end_at_sync).empty(); });
}

// An end while an interrupted change is being undone is undone again by
// the next command: the undoing survives its own end at any call.
TEST(EsxcliSoftwareChanges, AnEndWhileUndoingIsUndoneByTheNextCommand) {
    TempRoot model;
    lay_out_release_1(model);
    const std::string old_tree = tree_listing(model.path());
    for (int at = 0;; ++at) {
        SCOPED_TRACE("undoing ended at call " + std::to_string(at));
        TempRoot root;
        lay_out_release_1(root);
        ASSERT_EQ(upgrade_ended_at_sync(root), kEnded);
        const int code = in_child(at, [&root] {
            HostLock lock;
            return lock_host(root.path(), lock, &kCounted).empty();
        });
        ASSERT_TRUE(code == 0 || code == kEnded) << code;
        HostLock lock;
        ASSERT_EQ(lock_host(root.path(), lock), "");
        EXPECT_EQ(tree_listing(root.path()), old_tree);
        if (code == 0) break;
    }
}

// The order of the calls that make a change durable: which descriptor
// each sync was given, and the renames that change the host.
std::vector<std::string> g_order;
struct stat g_root_stat {};

bool is_root(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == g_root_stat.st_dev &&
           st.st_ino == g_root_stat.st_ino;
}
int ordered_fsync(int fd) {
    g_order.push_back(is_root(fd) ? "sync root" : "sync");
    return ::fsync(fd);
}
int ordered_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    const std::string_view f = from;
    const std::string_view t = to;
    if (f.starts_with("new") || t.starts_with("old")) g_order.push_back("change host");
    return ::renameat(from_dir, from, to_dir, to);
}

// The staging folder's own entry in the root is on disk before the first
// change of the host: without it a crash could lose the staging folder,
// and with it what was moved aside and the plan that puts it back.
TEST(EsxcliSoftwareChanges, TheStagingFolderIsDurableBeforeTheFirstChange) {
    TempRoot root;
    root.write("/opt/zuld/bin/tool", "tool 1", 0755);
    ASSERT_EQ(::stat(root.path().c_str(), &g_root_stat), 0);
    RootOps ops = plain_root_ops();
    ops.fsync = ordered_fsync;
    ops.renameat = ordered_renameat;
    g_order.clear();
    ASSERT_EQ(apply_changes(root.path(), {{"/opt/zuld/bin/tool", "tool 2", 0755}}, &ops), "");
    EXPECT_EQ(root.read("/opt/zuld/bin/tool"), "tool 2");
    const auto first_change = std::find(g_order.begin(), g_order.end(), "change host");
    ASSERT_NE(first_change, g_order.end());
    EXPECT_NE(std::find(g_order.begin(), first_change, "sync root"), first_change)
        << "no sync of the root before the first change";
}

int ordered_syncfs(int fd) {
    g_order.push_back("sync fs");
    return ::syncfs(fd);
}
int ordered_any_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    g_order.push_back("rename");
    return ::renameat(from_dir, from, to_dir, to);
}
int ordered_unlinkat(int dirfd, const char *name, int flags) {
    if (std::string_view(name) == "plan") g_order.push_back("remove plan");
    return ::unlinkat(dirfd, name, flags);
}

// Undoing an interrupted change puts the old files back on disk before the
// plan goes: a crash after the plan's removal finds the old files whole,
// never a half-undone change without the plan that would finish undoing it.
TEST(EsxcliSoftwareChanges, TheUndoingIsDurableBeforeThePlanGoes) {
    TempRoot root;
    lay_out_release_1(root);
    const std::string old_tree = tree_listing(root.path());
    ASSERT_EQ(upgrade_ended_at_sync(root), kEnded);
    RootOps ops = plain_root_ops();
    ops.syncfs = ordered_syncfs;
    ops.renameat = ordered_any_renameat;
    ops.unlinkat = ordered_unlinkat;
    g_order.clear();
    HostLock lock;
    ASSERT_EQ(lock_host(root.path(), lock, &ops), "");
    EXPECT_EQ(tree_listing(root.path()), old_tree);
    const auto plan_gone = std::find(g_order.begin(), g_order.end(), "remove plan");
    ASSERT_NE(plan_gone, g_order.end());
    const auto last_rename =
        std::find(std::make_reverse_iterator(plan_gone), g_order.rend(), "rename");
    ASSERT_NE(last_rename, g_order.rend()) << "nothing was undone";
    EXPECT_NE(std::find(last_rename.base(), plan_gone, "sync fs"), plan_gone)
        << "the plan goes before the undoing is synced";
}

// ---- links in the root ----

// A link in the root means what it would on the host, resolved within the
// root: opt pointing at a folder outside (absolute or by "..") never
// leads an install or a remove there.
TEST(EsxcliSoftwareChanges, ALinkInTheRootNeverLeadsOutside) {
    TempRoot outside;
    outside.write("/zuld/bin/tool", "not the host's");
    const std::string outside_tree = tree_listing(outside.path());
    for (const std::string &target :
         {outside.path(), std::string("../../../../../../../../..") + outside.path()}) {
        SCOPED_TRACE(target);
        TempRoot root;
        root.mkdirs("/var/db/esximg");
        ASSERT_EQ(::symlink(target.c_str(), root.at("/opt").c_str()), 0);
        const std::string before = tree_listing(root.path());
        // The install finds no /opt/zuld inside the root and no way to make
        // it through the link.
        EXPECT_NE(apply_changes(root.path(), {{"/opt/zuld/bin/tool", std::string("new"), 0755}}),
                  "");
        EXPECT_EQ(tree_listing(root.path()), before);
        // The remove finds nothing to remove.
        EXPECT_EQ(apply_changes(root.path(), {{"/opt/zuld/bin/tool", std::nullopt}}), "");
        Transaction t;
        ASSERT_EQ(t.begin(root.path()), "");
        t.remove_folder("/opt/zuld/bin");
        ASSERT_EQ(t.commit(), "");
        EXPECT_EQ(tree_listing(root.path()), before);
        EXPECT_EQ(tree_listing(outside.path()), outside_tree);
    }
    // A link to a folder inside the root is followed there, as on a host.
    TempRoot root;
    root.mkdirs("/store/opt");
    ASSERT_EQ(::symlink("/store/opt", root.at("/opt").c_str()), 0);
    ASSERT_EQ(apply_changes(root.path(), {{"/opt/zuld/bin/tool", std::string("new"), 0755}}), "");
    EXPECT_EQ(root.read("/store/opt/zuld/bin/tool"), "new");
    // The last part of a path is never followed: a link in a file's place
    // is replaced, and its target kept.
    ASSERT_EQ(::symlink((outside.path() + "/zuld/bin/tool").c_str(),
                        root.at("/store/opt/zuld/bin/linked").c_str()),
              0);
    ASSERT_EQ(apply_changes(root.path(), {{"/opt/zuld/bin/linked", std::string("mine"), 0644}}),
              "");
    EXPECT_EQ(root.read("/store/opt/zuld/bin/linked"), "mine");
    EXPECT_EQ(tree_listing(outside.path()), outside_tree);
}

} // namespace
