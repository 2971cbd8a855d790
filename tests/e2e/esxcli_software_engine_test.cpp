// How esxcli software on the simulated host changes the host root, tried
// with crafted bundles through the built esxcli_sim: the records are named
// by VIB id, a remove takes away the files of its list and only the
// folders its install made, and a bundle's payloads stay within one budget,
// streamed to the staging folder rather than held.
#include "bundle_crafter.h"

#include "support/harness.h"
#include "support/tree_listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

using zul::testing::CraftedBundle;
using zul::testing::CraftedVib;
using zul::testing::RunResult;
using zul::testing::TempRoot;
using zul::testing::tree_listing;

RunResult software(const TempRoot &root, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"software"};
    all.insert(all.end(), args.begin(), args.end());
    return zul::testing::run(zul::testing::build_dir() + "/esxcli_sim", all,
                             zul::testing::sim_env(root));
}

std::string bundle_at(const TempRoot &dir, const std::string &name, const CraftedBundle &b) {
    std::string path = dir.path() + "/" + name + ".zip";
    EXPECT_EQ(zul::testing::craft_bundle_file(b, path), "") << name;
    return path;
}

// A host root at level with the folders a host has.
void host_at(const TempRoot &root, const std::string &level) {
    for (const char *d : {"/opt/zuld/tmp", "/etc/config/ent_mib", "/var/db/esximg/bulletins",
                          "/var/db/esximg/vibs", "/tmp"})
        root.mkdirs(d);
    const RunResult r = software(root, {"acceptance", "set", "--level=" + level});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Two VIBs of one component whose documents in the metadata zip have one
// base name in two folders: both are recorded, and the remove takes every
// file of both.
TEST(EsxcliSoftwareEngine, TwoVibDocumentsOfOneBaseNameKeepBothRecords) {
    TempRoot dir;
    CraftedBundle b = zul::testing::good_bundle();
    CraftedVib second = b.components[0].vibs[0];
    second.name = "crafted-extra";
    second.files = {{"opt/crafted-extra/bin/extra", "#!/bin/sh\n", 0755}};
    b.components[0].vibs[0].record_member = "one/vib.xml";
    second.record_member = "two/vib.xml";
    b.components[0].vibs.push_back(second);
    const std::string bundle = bundle_at(dir, "same-base-name", b);
    TempRoot root;
    host_at(root, "CommunitySupported");
    const std::string before = tree_listing(root.path());
    const RunResult applied = software(root, {"component", "apply", "-d", bundle});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const RunResult listed = software(root, {"vib", "list"});
    EXPECT_NE(listed.out.find("\ncrafted  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\ncrafted-extra  "), std::string::npos) << listed.out;
    const RunResult removed = software(root, {"component", "remove", "-n", "crafted"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(tree_listing(root.path()), before);
}

// A partner VIB that writes into etc/config/ent_mib/, which the host had
// before, and into a folder of its own: the remove takes its files and its
// own folder, and leaves the host's.
TEST(EsxcliSoftwareEngine, RemoveTakesOnlyTheFoldersItsInstallMade) {
    TempRoot dir;
    CraftedBundle b = zul::testing::good_bundle();
    CraftedVib &v = b.components[0].vibs[0];
    v.level = "partner";
    v.files = {{"etc/config/ent_mib/crafted.mib", "mib", 0644},
               {"opt/crafted/lib/deep/x.so", "so", 0644}};
    const std::string bundle = bundle_at(dir, "partner-mib", b);
    TempRoot root;
    host_at(root, "PartnerSupported");
    const std::string before = tree_listing(root.path());
    const RunResult applied =
        software(root, {"component", "apply", "-d", bundle, "--no-sig-check"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(root.exists("/etc/config/ent_mib/crafted.mib"));
    EXPECT_TRUE(root.exists("/opt/crafted/lib/deep/x.so"));
    const RunResult removed = software(root, {"component", "remove", "-n", "crafted"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(root.exists("/etc/config/ent_mib"));
    EXPECT_FALSE(root.exists("/opt/crafted"));
    EXPECT_EQ(tree_listing(root.path()), before);
}

// The largest resident size of the children waited for so far, in KiB:
// each test runs in a process of its own, whose children are esxcli_sim.
long peak_child_kib() {
    struct rusage usage {};
    EXPECT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    return usage.ru_maxrss;
}

// A bundle of zero-filled files, a few kilobytes compressed.
CraftedBundle zeros_bundle(int vibs, std::uint64_t bytes_each) {
    CraftedBundle b = zul::testing::good_bundle();
    const CraftedVib model = b.components[0].vibs[0];
    b.components[0].vibs.clear();
    for (int i = 0; i < vibs; ++i) {
        CraftedVib v = model;
        v.name = "zeros-" + std::to_string(i);
        v.files = {{"opt/zeros/" + std::to_string(i) + "/data", "", 0644, bytes_each}};
        b.components[0].vibs.push_back(v);
    }
    return b;
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Four VIBs of 200 MiB of zeros each: more than the one budget of a bundle,
// refused with the budget named before anything is written, and read
// without holding the contents.
TEST(EsxcliSoftwareEngine, ABundleOverTheBudgetIsRefusedNamingIt) {
    TempRoot dir;
    const std::string bundle = bundle_at(dir, "zeros", zeros_bundle(4, 200 * kMiB));
    TempRoot root;
    host_at(root, "CommunitySupported");
    const std::string before = tree_listing(root.path());
    const RunResult r = software(root, {"component", "apply", "-d", bundle});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("budget of 268435456 bytes (256 MiB)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was changed."), std::string::npos) << r.err;
    EXPECT_EQ(tree_listing(root.path()), before);
    EXPECT_LT(peak_child_kib(), 64 * 1024);
}

// 200 MiB of zeros in one VIB, within the budget: streamed into the
// staging folder and installed without holding the file.
TEST(EsxcliSoftwareEngine, ALargeFileIsStreamedNotHeld) {
    TempRoot dir;
    const std::string bundle = bundle_at(dir, "zeros", zeros_bundle(1, 200 * kMiB));
    TempRoot root;
    host_at(root, "CommunitySupported");
    const RunResult r = software(root, {"component", "apply", "-d", bundle});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/opt/zeros/0/data").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 200 * kMiB);
    EXPECT_LT(peak_child_kib(), 64 * 1024);
    EXPECT_EQ(software(root, {"component", "remove", "-n", "crafted"}).status, 0);
    EXPECT_FALSE(root.exists("/opt/zeros"));
}

// A host root on a file system of 2 MiB and a bundle of 4 MiB: refused,
// naming the room, before anything is written (in a user and mount
// namespace of its own, where the root can be a small tmpfs).
TEST(EsxcliSoftwareEngine, ABundleLargerThanTheRootsFreeSpaceIsRefusedBeforeAnyWrite) {
    if (zul::testing::run("/usr/bin/unshare", {"-rm", "/bin/true"}).status != 0)
        GTEST_SKIP() << "no user and mount namespace here";
    TempRoot dir;
    const std::string bundle = bundle_at(dir, "zeros", zeros_bundle(1, 4 * kMiB));
    TempRoot root;
    const std::string esxcli = zul::testing::build_dir() + "/esxcli_sim";
    const std::string script =
        "mount -t tmpfs -o size=2m none \"$ZUL_SIM_ROOT\" || exit 99\n"
        "mkdir -p \"$ZUL_SIM_ROOT/opt/zuld/tmp\" \"$ZUL_SIM_ROOT/var/db/esximg\"\n"
        "\"$0\" software acceptance set --level=CommunitySupported >/dev/null || exit 98\n"
        "\"$0\" software component apply -d \"$1\"\n"
        "echo \"status $?\"\n"
        "cd \"$ZUL_SIM_ROOT\" && find . | sort\n";
    const RunResult r =
        zul::testing::run("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", script, esxcli, bundle},
                          zul::testing::sim_env(root));
    EXPECT_EQ(r.out, "status 1\n.\n./opt\n./opt/zuld\n./opt/zuld/tmp\n./var\n./var/db\n"
                     "./var/db/esximg\n./var/db/esximg/acceptance-level\n");
    EXPECT_NE(r.err.find("[InstallationError]\n The bundle's payloads need "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" bytes free. Nothing was changed."), std::string::npos) << r.err;
}

// An upgrade whose records keep their paths, with a bulletin id without
// the version or a VIB the new release carries unchanged: the records are
// replaced, and the remove of the new release leaves the host as it was.
TEST(EsxcliSoftwareEngine, AnUpgradeThatKeepsARecordsPathReplacesTheRecord) {
    for (const bool same_vib : {false, true}) {
        SCOPED_TRACE(same_vib ? "a VIB carried over unchanged" : "one bulletin id for both");
        TempRoot dir;
        CraftedBundle first = zul::testing::good_bundle();
        CraftedBundle second = first;
        second.components[0].version = "1.0.0-2";
        if (same_vib) {
            CraftedVib added = first.components[0].vibs[0];
            added.name = "crafted-added";
            added.version = "1.0.0-2";
            added.files = {{"opt/crafted-added/x", "x\n", 0644}};
            second.components[0].vibs.push_back(added);
        } else {
            first.components[0].bulletin_id = "crafted-bulletin";
            second.components[0].bulletin_id = "crafted-bulletin";
            second.components[0].vibs[0].version = "1.0.0-2";
        }
        TempRoot root;
        host_at(root, "CommunitySupported");
        const std::string before = tree_listing(root.path());
        const RunResult one =
            software(root, {"component", "apply", "-d", bundle_at(dir, "one", first)});
        ASSERT_EQ(one.status, 0) << one.err;
        const RunResult two =
            software(root, {"component", "apply", "-d", bundle_at(dir, "two", second)});
        EXPECT_EQ(two.out, "Installation Result\n   Components Installed: crafted_1.0.0-2\n   "
                           "Components Removed: crafted_1.0.0-1\n   Components Skipped: \n   "
                           "Message: Operation finished successfully.\n   Reboot Required: "
                           "false\n");
        EXPECT_EQ(two.err, "");
        const RunResult listed = software(root, {"component", "list"});
        EXPECT_NE(listed.out.find("\ncrafted  "), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("  1.0.0-2  "), std::string::npos) << listed.out;
        EXPECT_EQ(listed.out.find("1.0.0-1"), std::string::npos) << listed.out;
        const RunResult removed = software(root, {"component", "remove", "-n", "crafted"});
        ASSERT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(tree_listing(root.path()), before);
    }
}

// Every rename from the third on fails (strace's fault injection): the
// first puts the plan in place, the second a file, the third fails, and
// so does each rename of the undoing. The failure says that the host is
// not as it was, never that it is; the next command puts it back.
TEST(EsxcliSoftwareEngine, AnUndoingThatFailsIsNotSaidToHaveLeftTheHostAsItWas) {
    if (zul::testing::run("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    TempRoot dir;
    const std::string bundle = bundle_at(dir, "good", zul::testing::good_bundle());
    TempRoot root;
    host_at(root, "CommunitySupported");
    const std::string before = tree_listing(root.path());
    const std::string fail = ":error=EIO:when=3+";
    // A sanitizer build's leak check at exit cannot run under ptrace.
    auto env = zul::testing::sim_env(root);
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    const RunResult r = zul::testing::run(
        "/usr/bin/strace",
        {"-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
         "inject=rename" + fail, "-e", "inject=renameat" + fail, "-e", "inject=renameat2" + fail,
         zul::testing::build_dir() + "/esxcli_sim", "software", "component", "apply", "-d", bundle},
        env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[InstallationError]\n Installing failed: cannot put in place /"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; undoing it failed too (cannot take back /"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("), the next software command undoes it.\n")) << r.err;
    EXPECT_NE(tree_listing(root.path()), before);
    const RunResult next = software(root, {"component", "list"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(tree_listing(root.path()), before);
}

} // namespace
