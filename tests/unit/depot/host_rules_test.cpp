// The payload checks a host makes before an install: the extensibility
// rules of community VIBs and the folder entries of a live install, on
// payload listings alone; and the bundle writer holding to both.
#include "bundle.h"
#include "bundle_crafter.h"
#include "host_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zul::depot::Acceptance;
using zul::depot::PayloadFile;
using zul::depot::Vib;

// A VIB whose payload lists entries ("dir/" for a folder), in that order.
Vib vib_of(Acceptance level, const std::vector<std::string> &entries) {
    Vib v;
    v.id = "ZUL_bootbank_x_1";
    v.acceptance = level;
    for (const auto &e : entries) {
        PayloadFile f;
        f.directory = e.ends_with('/');
        f.path = f.directory ? e.substr(0, e.size() - 1) : e;
        v.payload_files.push_back(f);
    }
    return v;
}

constexpr const char *kOutside = "' lies outside the trees a community VIB may write (opt/, "
                                 "usr/lib/vmware/)";

TEST(HostRules, CommunityVibsWriteOnlyTheTreesEveryListAllows) {
    struct Case {
        std::vector<std::string> entries;
        std::string refused; // the path named, "" when it passes
    };
    const std::vector<Case> cases = {
        {{"opt/", "opt/x/", "opt/x/tool"}, ""},
        {{"usr/", "usr/lib/", "usr/lib/vmware/", "usr/lib/vmware/esxcli/", "usr/lib/vmware/a"}, ""},
        {{"opt/"}, ""},
        {{"usr/lib/vmware/"}, ""},
        {{"etc/", "etc/x"}, "etc"},
        {{"usr/", "usr/lib64/"}, "usr/lib64"},
        {{"usr/", "usr/lib/", "usr/lib/x.so"}, "usr/lib/x.so"},
        {{"usr/", "usr/share/"}, "usr/share"},
        {{"usr/", "usr/lib/", "usr/lib/vmwarex/"}, "usr/lib/vmwarex"},
        {{"opt"}, "opt"},
        {{"optx/"}, "optx"},
        {{"usr/lib/vmware"}, "usr/lib/vmware"},
        {{"var/", "var/db/"}, "var"},
    };
    for (const Case &c : cases) {
        const Vib v = vib_of(Acceptance::community, c.entries);
        SCOPED_TRACE(c.entries.back());
        const std::string got = zul::depot::check_extensibility(v);
        if (c.refused.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got, "VIB ZUL_bootbank_x_1 violates extensibility rule checks: '" +
                               c.refused + kOutside);
        }
        for (const Acceptance above :
             {Acceptance::partner, Acceptance::accepted, Acceptance::certified})
            EXPECT_EQ(zul::depot::check_extensibility(vib_of(above, c.entries)), "")
                << "the rules bind community VIBs only";
    }
}

TEST(HostRules, EveryFolderAboveAnEntryHasAnEntryBeforeIt) {
    struct Case {
        std::vector<std::string> entries;
        std::string said; // "" when it passes
    };
    const std::vector<Case> cases = {
        {{"opt/", "opt/x/", "opt/x/tool"}, ""},
        {{"top"}, ""},
        {{}, ""},
        {{"opt/x/tool"}, "'opt/' before 'opt/x/tool'"},
        {{"opt/", "opt/x/tool"}, "'opt/x/' before 'opt/x/tool'"},
        {{"opt/x/tool", "opt/", "opt/x/"}, "'opt/' before 'opt/x/tool'"},
        {{"opt/", "opt/x/y/"}, "'opt/x/' before 'opt/x/y'"},
        {{"opt/", "opt/x", "opt/x/y"}, "'opt/x/' before 'opt/x/y'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries.empty() ? "(none)" : c.entries.back());
        const std::string got =
            zul::depot::check_folder_entries(vib_of(Acceptance::partner, c.entries));
        if (c.said.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got, "VIB ZUL_bootbank_x_1: its payload has no entry for the folder " +
                               c.said + ", which a host's live install needs");
        }
    }
}

TEST(HostRules, FolderEntriesAreCheckedBeforeTheTrees) {
    EXPECT_NE(
        zul::depot::check_host_rules(vib_of(Acceptance::community, {"etc/x"})).find("no entry"),
        std::string::npos);
    EXPECT_NE(zul::depot::check_host_rules(vib_of(Acceptance::community, {"etc/", "etc/x"}))
                  .find("violates extensibility rule checks: 'etc'"),
              std::string::npos);
    EXPECT_EQ(zul::depot::check_host_rules(vib_of(Acceptance::community, {"opt/", "opt/x"})), "");
}

// The bundle writer makes no bundle of a VIB a host would refuse.
TEST(HostRules, TheBundleWriterRefusesAVibThatBreaksThem) {
    const zul::depot::BundleSettings settings{"crafted",
                                              "Crafted",
                                              "",
                                              "ZUL Tools",
                                              "ZUL",
                                              "https://kb.example.com/x",
                                              "support@example.com"};
    struct Case {
        const char *name;
        zul::testing::CraftedVib vib;
        std::string said;
    };
    zul::testing::CraftedVib good = zul::testing::good_bundle().components[0].vibs[0];
    zul::testing::CraftedVib outside = good;
    outside.files.push_back({"etc/crafted.conf", "x"});
    zul::testing::CraftedVib flat = good;
    flat.folder_entries = false;
    zul::testing::CraftedVib partner_outside = outside;
    partner_outside.level = "partner";
    const std::vector<Case> cases = {
        {"good", good, ""},
        {"a file outside the trees", outside,
         "VIB ZUL_bootbank_crafted_1.0.0-1 violates extensibility rule checks: 'etc" +
             std::string(kOutside)},
        {"no folder entries", flat,
         "VIB ZUL_bootbank_crafted_1.0.0-1: its payload has no entry for the folder 'opt/' "
         "before 'opt/crafted/bin/tool', which a host's live install needs"},
        {"partner outside the community trees", partner_outside, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zul::depot::Bytes vib;
        ASSERT_EQ(zul::testing::craft_vib(c.vib, "8.0", 1700000000, vib), "");
        zul::depot::Bytes bundle;
        EXPECT_EQ(zul::depot::write_bundle(vib, settings, bundle), c.said);
        EXPECT_EQ(bundle.empty(), !c.said.empty());
    }
}

} // namespace
