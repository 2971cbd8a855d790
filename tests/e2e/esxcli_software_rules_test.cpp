// What esxcli software component apply takes and refuses as a host does,
// tried with crafted bundles on a fresh host root through the built
// esxcli_sim: signatures and acceptance levels, the extensibility rules and
// folder entries, the stand-in's own state, and files another VIB owns.
// Each crafted bundle differs from a good one in one thing; each refusal
// names its reason and leaves the host root as it was, byte for byte.
#include "bundle_crafter.h"

#include "support/harness.h"
#include "support/host_layout.h"
#include "support/tree_listing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using zul::testing::CraftedBundle;
using zul::testing::CraftedVib;
using zul::testing::RunResult;
using zul::testing::TempRoot;
using zul::testing::tree_listing;

RunResult esxcli(const TempRoot &root, const std::vector<std::string> &args) {
    return zul::testing::run(zul::testing::build_dir() + "/esxcli_sim", args,
                             zul::testing::sim_env(root));
}

// The bundle at dir/name.zip.
std::string bundle_at(const TempRoot &dir, const std::string &name, const CraftedBundle &b) {
    std::string path = dir.path() + "/" + name + ".zip";
    EXPECT_EQ(zul::testing::craft_bundle_file(b, path), "") << name;
    return path;
}

// The good bundle with one change to its one VIB.
CraftedBundle with_vib(const std::function<void(CraftedVib &)> &change) {
    CraftedBundle b = zul::testing::good_bundle();
    change(b.components[0].vibs[0]);
    return b;
}

// The good bundle's VIB at level, written by a component of its own name.
CraftedBundle other_component(const std::string &name, const std::string &level,
                              const std::vector<zul::testing::CraftedFile> &files,
                              bool overlay = false) {
    CraftedBundle b = zul::testing::good_bundle();
    b.components[0].name = name;
    CraftedVib &v = b.components[0].vibs[0];
    v.name = name;
    v.level = level;
    v.files = files;
    v.overlay = overlay;
    return b;
}

const std::string kGoodId = "ZUL_bootbank_crafted_1.0.0-1";

std::string installed(const std::string &component) {
    return "Installation Result\n   Components Installed: " + component +
           "\n   Components Removed: \n   Components Skipped: \n   Message: Operation finished "
           "successfully.\n   Reboot Required: false\n";
}

void set_level(const TempRoot &root, const std::string &level) {
    const RunResult r = esxcli(root, {"software", "acceptance", "set", "--level=" + level});
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Installs {
    const char *name;
    std::string level; // the host's
    CraftedBundle bundle;
    std::vector<std::string> options;
    std::string shown_level; // in vib list and component list
};

// What installs: a community VIB with no flag; the levels above with
// --no-sig-check only; each listed at its level as the host lists it.
TEST(EsxcliSoftwareRules, WhatInstallsIsListedAtItsLevel) {
    const std::vector<Installs> cases = {
        {"community, no flag",
         "CommunitySupported",
         zul::testing::good_bundle(),
         {},
         "CommunitySupported"},
        {"community, with --no-sig-check",
         "CommunitySupported",
         zul::testing::good_bundle(),
         {"--no-sig-check"},
         "CommunitySupported"},
        {"partner with --no-sig-check",
         "PartnerSupported",
         with_vib([](CraftedVib &v) { v.level = "partner"; }),
         {"--no-sig-check"},
         "PartnerSupported"},
        {"certified with --no-sig-check on a community host",
         "CommunitySupported",
         with_vib([](CraftedVib &v) { v.level = "certified"; }),
         {"--no-sig-check"},
         "VMwareCertified"},
        {"community, folders the rules allow above the trees, and usr/lib/vmware/ files",
         "CommunitySupported",
         with_vib([](CraftedVib &v) {
             v.files.push_back({"usr/lib/vmware/crafted/lib/x.so", "so", 0644});
         }),
         {},
         "CommunitySupported"},
        {"partner writing outside the community trees",
         "PartnerSupported",
         with_vib([](CraftedVib &v) {
             v.level = "partner";
             v.files.push_back({"etc/crafted/x.conf", "x", 0644});
         }),
         {"--no-sig-check"},
         "PartnerSupported"},
    };
    for (const Installs &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot dir;
        TempRoot root;
        set_level(root, c.level);
        std::vector<std::string> args = {"software", "component", "apply", "-d",
                                         bundle_at(dir, "b", c.bundle)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        zul::testing::expect_output(esxcli(root, args), installed("crafted_1.0.0-1"), 0, "");
        for (const auto &f : c.bundle.components[0].vibs[0].files)
            EXPECT_EQ(root.read("/" + f.path), f.content) << f.path;
        const RunResult vibs = esxcli(root, {"--formatter=json", "software", "vib", "list"});
        EXPECT_NE(vibs.out.find("\"AcceptanceLevel\": \"" + c.shown_level + "\""),
                  std::string::npos)
            << vibs.out;
        const RunResult components =
            esxcli(root, {"--formatter=json", "software", "component", "list"});
        EXPECT_EQ(components.out,
                  "[{\"Name\": \"crafted\", \"DisplayName\": \"Crafted crafted\", \"Version\": "
                  "\"1.0.0-1\", \"DisplayVersion\": \"1.0.0-1\", \"Vendor\": \"ZUL Tools\", "
                  "\"AcceptanceLevel\": \"" +
                      c.shown_level + "\"}]\n");
    }
}

struct Refusal {
    const char *name;
    std::string level;    // the host's
    CraftedBundle first;  // installed before, when it has components
    CraftedBundle bundle; // the one refused
    std::string said;     // on standard error
    std::vector<std::string> options = {};
};

TEST(EsxcliSoftwareRules, EachRefusalNamesItsReasonAndLeavesTheRootAsItWas) {
    const CraftedBundle none;
    const std::string level_refused =
        "[AcceptanceConfigError]\n VIB " + kGoodId +
        "'s acceptance level is community, which is not compliant with the ImageProfile "
        "acceptance level ";
    const auto unsigned_refused = [](const std::string &level) {
        return "[VibSignatureError]\n VIB " + kGoodId + " is at acceptance level " + level +
               ", which needs a signature: Could not find a trusted signer";
    };
    const auto rules_refused = [](const std::string &path) {
        return "[VibValidationError]\n VIB " + kGoodId + " violates extensibility rule checks: '" +
               path +
               "' lies outside the trees a community VIB may write (opt/, usr/lib/vmware/). "
               "Nothing was changed.";
    };
    const auto state_refused = [](const std::string &path) {
        return "[VibFormatError]\n VIB " + kGoodId + " has the payload path '" + path +
               "', in the image database or other state that esxcli keeps for itself.";
    };
    // The good bundle at partner level (which installs on a PartnerSupported
    // host with --no-sig-check), writing one more file.
    const auto partner_writing = [](const std::string &path) {
        return with_vib([path](CraftedVib &v) {
            v.level = "partner";
            v.files.push_back({path, "taken over\n", 0644});
        });
    };
    const auto community_writing = [](const std::string &path, bool directory = false) {
        return with_vib([path, directory](CraftedVib &v) {
            v.files.push_back(
                {path, directory ? "" : "x", directory ? 0755u : 0644u, 0, directory});
        });
    };
    CraftedBundle two_holding = other_component("first", "community", {{"opt/shared/x", "1"}});
    two_holding.components.push_back(
        other_component("second", "community", {{"opt/shared/x", "2"}}).components[0]);
    // An overlay lets each of the other two write its file, but not the two
    // over each other.
    CraftedBundle overlay_and_two =
        other_component("first", "community", {{"opt/shared/x", "1"}}, true);
    for (const char *name : {"second", "third"})
        overlay_and_two.components.push_back(
            other_component(name, "community", {{"opt/shared/x", name}}).components[0]);
    const CraftedBundle owner =
        other_component("owner", "partner", {{"opt/owner/bin/tool", "the owner's\n", 0755}});
    const std::vector<Refusal> cases = {
        {"community on a PartnerSupported host", "PartnerSupported", none,
         zul::testing::good_bundle(), level_refused + "partner\n Nothing was changed."},
        {"community on a PartnerSupported host, with --no-sig-check",
         "PartnerSupported",
         none,
         zul::testing::good_bundle(),
         level_refused + "partner\n Nothing was changed.",
         {"--no-sig-check"}},
        {"community on a VMwareAccepted host, with --no-sig-check",
         "VMwareAccepted",
         none,
         zul::testing::good_bundle(),
         level_refused + "accepted\n Nothing was changed. The host takes it at the acceptance "
                         "level CommunitySupported (esxcli software acceptance set "
                         "--level=CommunitySupported).",
         {"--no-sig-check"}},
        {"partner, unsigned", "PartnerSupported", none,
         with_vib([](CraftedVib &v) { v.level = "partner"; }), unsigned_refused("partner")},
        {"accepted, with a signature the stand-in cannot verify", "CommunitySupported", none,
         with_vib([](CraftedVib &v) {
             v.level = "accepted";
             v.signature = "-----BEGIN PKCS7-----";
         }),
         unsigned_refused("accepted")},
        {"certified, unsigned", "CommunitySupported", none,
         with_vib([](CraftedVib &v) { v.level = "certified"; }), unsigned_refused("certified")},
        {"community writing etc/", "CommunitySupported", none,
         community_writing("etc/vmware/crafted.conf"), rules_refused("etc")},
        {"community writing usr/lib64/vmware/ (a 9.1 host's list only)", "CommunitySupported", none,
         community_writing("usr/lib64/vmware/crafted.so"), rules_refused("usr/lib64")},
        {"community writing usr/lib/ beside vmware/", "CommunitySupported", none,
         community_writing("usr/lib/crafted.so"), rules_refused("usr/lib/crafted.so")},
        {"community making a folder outside the trees", "CommunitySupported", none,
         community_writing("usr/share", true), rules_refused("usr/share")},
        {"community writing a file named like a tree", "CommunitySupported", none,
         with_vib([](CraftedVib &v) {
             v.files = {{"opt", "x", 0644}};
         }),
         rules_refused("opt")},
        {"community writing outside, with --no-sig-check",
         "CommunitySupported",
         none,
         community_writing("bin/crafted"),
         rules_refused("bin"),
         {"--no-sig-check"}},
        {"no folder entries in the payload", "CommunitySupported", none,
         with_vib([](CraftedVib &v) { v.folder_entries = false; }),
         "[VibFormatError]\n VIB " + kGoodId +
             ": its payload has no entry for the folder 'opt/' before 'opt/crafted/bin/tool', "
             "which a host's live install needs. Nothing was changed."},
        {"the host's acceptance level",
         "PartnerSupported",
         none,
         partner_writing("var/db/esximg/acceptance-level"),
         state_refused("var/db/esximg"),
         {"--no-sig-check"}},
        {"the host's acceptance level, by a community VIB", "CommunitySupported", none,
         community_writing("var/db/esximg/acceptance-level"), state_refused("var/db/esximg")},
        {"another component's bulletin",
         "PartnerSupported",
         none,
         partner_writing("var/db/esximg/bulletins/Net-Community-Driver.xml"),
         state_refused("var/db/esximg"),
         {"--no-sig-check"}},
        {"a staging folder's name",
         "PartnerSupported",
         none,
         partner_writing(".esxcli-staging-AAAAAA/x"),
         state_refused(".esxcli-staging-AAAAAA"),
         {"--no-sig-check"}},
        {"a file of an installed VIB",
         "PartnerSupported",
         owner,
         partner_writing("opt/owner/bin/tool"),
         "[FileConflictError]\n VIB " + kGoodId +
             " and the installed VIB ZUL_bootbank_owner_1.0.0-1 both hold /opt/owner/bin/tool, "
             "and neither is an overlay. Nothing was changed.",
         {"--no-sig-check"}},
        {"one file in two components of the bundle", "CommunitySupported", none, two_holding,
         "[FileConflictError]\n VIB ZUL_bootbank_second_1.0.0-1 and the VIB "
         "ZUL_bootbank_first_1.0.0-1 both hold /opt/shared/x, and neither is an overlay."},
        {"one file in an overlay and two other components of the bundle", "CommunitySupported",
         none, overlay_and_two,
         "[FileConflictError]\n VIB ZUL_bootbank_third_1.0.0-1 and the VIB "
         "ZUL_bootbank_second_1.0.0-1 both hold /opt/shared/x, and neither is an overlay."},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot dir;
        TempRoot root;
        zul::testing::lay_out_host(root);
        set_level(root, c.level);
        if (!c.first.components.empty()) {
            const RunResult first =
                esxcli(root, {"software", "component", "apply", "-d",
                              bundle_at(dir, "first", c.first), "--no-sig-check"});
            ASSERT_EQ(first.status, 0) << first.err;
        }
        const std::string before = zul::testing::tree_listing(root.path());
        std::vector<std::string> args = {"software", "component", "apply", "-d",
                                         bundle_at(dir, "refused", c.bundle)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = esxcli(root, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(zul::testing::tree_listing(root.path()), before);
    }
}

// The flag's help says what it skips and what it does not.
TEST(EsxcliSoftwareRules, TheHelpOfApplySaysWhatTheFlagSkips) {
    TempRoot root;
    const RunResult r = esxcli(root, {"software", "component", "apply", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n  --no-sig-check        Skips signature verification, which VIBs "
                         "above the community level need and the stand-in cannot do; the host's "
                         "acceptance level still applies. A host installed this way is flagged "
                         "with a security alert.\n"),
              std::string::npos)
        << r.out;
}

// An overlay may write a file another VIB holds, and a VIB may write over
// an overlay's: either way the apply goes through.
TEST(EsxcliSoftwareRules, AnOverlayOnEitherSideMayShareAFile) {
    const std::vector<zul::testing::CraftedFile> shared = {{"opt/shared/x", "first\n"}};
    const std::vector<zul::testing::CraftedFile> again = {{"opt/shared/x", "second\n"}};
    for (const bool installed_is_overlay : {false, true}) {
        SCOPED_TRACE(installed_is_overlay ? "installed overlay" : "incoming overlay");
        TempRoot dir;
        TempRoot root;
        set_level(root, "CommunitySupported");
        const RunResult first = esxcli(
            root, {"software", "component", "apply", "-d",
                   bundle_at(dir, "first",
                             other_component("first", "community", shared, installed_is_overlay))});
        ASSERT_EQ(first.status, 0) << first.err;
        zul::testing::expect_output(
            esxcli(root, {"software", "component", "apply", "-d",
                          bundle_at(dir, "second",
                                    other_component("second", "community", again,
                                                    !installed_is_overlay))}),
            installed("second_1.0.0-1"), 0, "");
        EXPECT_EQ(root.read("/opt/shared/x"), "second\n");
    }
}

// Two components of one bundle may share a file when one VIB is an
// overlay, in either order: both install, and the file is the overlay's,
// which overwrites the other's.
TEST(EsxcliSoftwareRules, OneBundlesOverlayAndTheVibItOverlaysShareAFile) {
    for (const bool overlay_first : {false, true}) {
        SCOPED_TRACE(overlay_first ? "overlay first" : "overlay second");
        TempRoot dir;
        TempRoot root;
        set_level(root, "CommunitySupported");
        CraftedBundle b =
            other_component("first", "community", {{"opt/shared/x", "first\n"}}, overlay_first);
        b.components.push_back(
            other_component("second", "community", {{"opt/shared/x", "second\n"}}, !overlay_first)
                .components[0]);
        zul::testing::expect_output(
            esxcli(root, {"software", "component", "apply", "-d", bundle_at(dir, "both", b)}),
            installed("first_1.0.0-1, second_1.0.0-1"), 0, "");
        EXPECT_EQ(root.read("/opt/shared/x"), overlay_first ? "first\n" : "second\n");
    }
}

std::string removed(const std::string &components) {
    return "Removal Result\n   Components Installed: \n   Components Removed: " + components +
           "\n   Components Skipped: \n   Message: Operation finished successfully.\n   Reboot "
           "Required: false\n";
}

// A file that an overlay shares with the VIB below it goes only with the
// last VIB that lists it: removing one of the two leaves it to the other,
// removing both at once takes it.
TEST(EsxcliSoftwareRules, ASharedFileGoesWithTheLastVibThatListsIt) {
    TempRoot dir;
    const std::string first = bundle_at(
        dir, "first", other_component("first", "community", {{"opt/shared/x", "first\n"}}));
    const std::string second =
        bundle_at(dir, "second",
                  other_component("second", "community", {{"opt/shared/x", "second\n"}}, true));
    const auto both_installed = [&](const TempRoot &root) {
        zul::testing::lay_out_host(root);
        root.mkdirs("/var/db/esximg/bulletins");
        root.mkdirs("/var/db/esximg/vibs");
        set_level(root, "CommunitySupported");
        std::string bare = tree_listing(root.path());
        for (const std::string &b : {first, second}) {
            const RunResult r = esxcli(root, {"software", "component", "apply", "-d", b});
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return bare;
    };
    {
        TempRoot root;
        both_installed(root);
        zul::testing::expect_output(
            esxcli(root, {"software", "component", "remove", "-n", "first"}),
            removed("first_1.0.0-1"), 0, "");
        EXPECT_EQ(root.read("/opt/shared/x"), "second\n");
        zul::testing::expect_output(
            esxcli(root, {"software", "component", "remove", "-n", "second"}),
            removed("second_1.0.0-1"), 0, "");
        EXPECT_FALSE(root.exists("/opt/shared/x"));
    }
    TempRoot root;
    const std::string bare = both_installed(root);
    zul::testing::expect_output(
        esxcli(root, {"software", "component", "remove", "-n", "first", "-n", "second"}),
        removed("first_1.0.0-1, second_1.0.0-1"), 0, "");
    EXPECT_EQ(tree_listing(root.path()), bare);
}

} // namespace
