// The tests' bundle crafter: what it makes is read back whole by the bundle
// reader, with every field it was given, so that a case built on it differs
// from a good bundle only in what the case changes.
#include "bundle.h"
#include "bundle_crafter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using zul::depot::Acceptance;
using zul::testing::CraftedBundle;
using zul::testing::CraftedComponent;
using zul::testing::CraftedVib;

std::string read_back(const CraftedBundle &b, zul::depot::Bundle &out) {
    zul::depot::Bytes zip;
    if (auto e = zul::testing::craft_bundle(b, zip); !e.empty()) return "craft: " + e;
    zul::depot::Archive archive;
    if (auto e = zul::depot::read_zip(zip, archive); !e.empty()) return "zip: " + e;
    return zul::depot::check_bundle(archive, out);
}

std::vector<std::pair<std::string, unsigned>> entries_of(const zul::depot::Vib &v) {
    std::vector<std::pair<std::string, unsigned>> out;
    for (const auto &f : v.payload_files)
        out.emplace_back(f.path + (f.directory ? "/" : ""), f.mode);
    return out;
}

TEST(BundleCrafter, AGoodBundleIsReadBackWithItsFolderEntries) {
    zul::depot::Bundle b;
    ASSERT_EQ(read_back(zul::testing::good_bundle(), b), "");
    ASSERT_EQ(b.components.size(), 1u);
    EXPECT_EQ(b.components[0].name, "crafted");
    EXPECT_EQ(b.components[0].bulletin_id, "crafted_1.0.0-1");
    EXPECT_EQ(b.components[0].acceptance, Acceptance::community);
    ASSERT_EQ(b.vibs.size(), 1u);
    const zul::depot::Vib &v = b.vibs[0];
    EXPECT_EQ(v.id, "ZUL_bootbank_crafted_1.0.0-1");
    EXPECT_TRUE(v.present);
    EXPECT_FALSE(v.overlay);
    EXPECT_FALSE(v.reboot_required);
    EXPECT_EQ(v.metadata_member, "vibs/crafted-1000.xml");
    EXPECT_EQ(v.file_list, (std::vector<std::string>{"opt/crafted/bin/tool",
                                                     "usr/lib/vmware/crafted/plugin.xml"}));
    EXPECT_EQ(entries_of(v), (std::vector<std::pair<std::string, unsigned>>{
                                 {"opt/", 0755},
                                 {"opt/crafted/", 0755},
                                 {"opt/crafted/bin/", 0755},
                                 {"opt/crafted/bin/tool", 0755},
                                 {"usr/", 0755},
                                 {"usr/lib/", 0755},
                                 {"usr/lib/vmware/", 0755},
                                 {"usr/lib/vmware/crafted/", 0755},
                                 {"usr/lib/vmware/crafted/plugin.xml", 0644}}));
    zul::depot::Bytes tool;
    ASSERT_EQ(zul::depot::read_payload_file(v, "opt/crafted/bin/tool", tool), "");
    EXPECT_EQ(std::string(tool.begin(), tool.end()), "#!/bin/sh\necho crafted\n");
    EXPECT_EQ(v.payload_files[3].size, tool.size());
}

TEST(BundleCrafter, EveryKnobReachesTheBundleAndTheBundleStillAgrees) {
    CraftedBundle b = zul::testing::good_bundle();
    CraftedVib &first = b.components[0].vibs[0];
    first.level = "partner";
    first.overlay = true;
    first.live_remove = false;
    first.folder_entries = false;
    first.signature = "not a signature";
    first.record_member = "elsewhere/vibs/x.xml";
    first.files.push_back({"opt/crafted/big", "head", 0644, 100000});
    first.edit_descriptor = [](std::string &d) {
        d.replace(d.find("<summary>"), 9, "<summary>Edited ");
    };
    CraftedVib second;
    second.name = "second";
    second.version = "2.0-1";
    second.files = {{"opt/second/x", "x"}};
    CraftedComponent other;
    other.name = "other";
    other.bulletin_id = "other-bulletin";
    other.vibs = {second};
    b.components.push_back(other);

    zul::depot::Bundle read;
    ASSERT_EQ(read_back(b, read), "");
    ASSERT_EQ(read.components.size(), 2u);
    ASSERT_EQ(read.vibs.size(), 2u);
    const zul::depot::Vib *v = read.vib(first.id());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->acceptance, Acceptance::partner);
    EXPECT_TRUE(v->overlay);
    EXPECT_TRUE(v->reboot_required);
    EXPECT_EQ(v->summary, "Edited Crafted crafted");
    EXPECT_EQ(v->metadata_member, "elsewhere/vibs/x.xml");
    EXPECT_EQ(entries_of(*v), (std::vector<std::pair<std::string, unsigned>>{
                                  {"opt/crafted/big", 0644},
                                  {"opt/crafted/bin/tool", 0755},
                                  {"usr/lib/vmware/crafted/plugin.xml", 0644}}))
        << "no folder entries";
    zul::depot::Bytes big;
    ASSERT_EQ(zul::depot::read_payload_file(*v, "opt/crafted/big", big), "");
    EXPECT_EQ(big.size(), 100004u);
    EXPECT_EQ(v->payload_files[0].size, 100004u);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 4), "head");
    EXPECT_EQ(big.back(), 0);
    const zul::depot::Component *c = read.component("other");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bulletin_id, "other-bulletin");
    EXPECT_EQ(c->version, "2.0-1");
    EXPECT_EQ(c->vib_ids, std::vector<std::string>{"ZUL_bootbank_second_2.0-1"});
}

TEST(BundleCrafter, AVibAloneIsReadByTheVibReader) {
    zul::depot::Bytes bytes;
    ASSERT_EQ(zul::testing::craft_vib(zul::testing::good_bundle().components[0].vibs[0], "8.0",
                                      1700000000, bytes),
              "");
    zul::depot::Vib v;
    ASSERT_EQ(zul::depot::read_vib(bytes, v), "");
    EXPECT_EQ(v.platform, (zul::depot::Platform{"embeddedEsx", "8.0", ""}));
    EXPECT_EQ(v.release_date, "2023-11-14T22:13:20.000000+00:00");
}

} // namespace
