// Installing the built offline bundle on a fresh simulated host through
// ./simhost esxcli software, as an administrator does on one host: the
// acceptance level, component apply, the installed programs answering
// esxcli zul (the esxi build through qexo_host), the inventory listing the
// component, and remove leaving nothing behind. Every refusal leaves the
// host's tree as it was, byte for byte.
#include "bundle.h"
#include "bundle_crafter.h"

#include "support/harness.h"
#include "support/host_layout.h"
#include "support/tree_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zul::testing::RunResult;
using zul::testing::TempRoot;
using zul::testing::tree_listing;

// Answers an interval of 5 with the unit M: 5 * 60 gives the 300 seconds.
constexpr const char *kTrapSet = "Periodic Test Trap has been Enabled with interval of [5 "
                                 "minute(s)] or [300 second(s)]\nZUL will be restarted within 2 "
                                 "minutes.\n";
// Both folders are paths inside the host's root and end in a slash, so a record's file name can be
// appended directly.
constexpr const char *kBulletins = "/var/db/esximg/bulletins/";
constexpr const char *kVibs = "/var/db/esximg/vibs/";

// Each call is a process of its own; what one command changes reaches the next only through the
// state folder. Tests that need a fresh host therefore make a new TempRoot, and those that follow
// a sequence pass the same one.
RunResult simhost(const TempRoot &state, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--state", state.path(), "--build", zul::testing::build_dir(),
                                    "--no-build"};
    all.insert(all.end(), args.begin(), args.end());
    return zul::testing::run(zul::testing::source_dir() + "/simhost", all,
                             {{"ZUL_SIM_CLOCK", "fake"}});
}

RunResult esxcli(const TempRoot &state, std::vector<std::string> args) {
    args.insert(args.begin(), "esxcli");
    return simhost(state, args);
}

// The whole tree, for checks that a command changed nothing at all. Use installed_tree where the
// tools have run in between.
std::string host_tree(const TempRoot &state) { return tree_listing(state.path() + "/root"); }

// The tree without what the tools' own runs change (NVRAM and packet log,
// markers, system log) and what hostd read at its last start.
std::string installed_tree(const TempRoot &state) {
    std::string out;
    for (const auto &[path, line] : zul::testing::tree_entries(state.path() + "/root")) {
        if (path.starts_with("qexo/") || path.starts_with("var/log/") ||
            path.starts_with("var/run") || path.starts_with("opt/zuld/tmp/") ||
            path.starts_with(".esxcli-hostd"))
            continue;
        out += line + "\n";
    }
    return out;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here makes a failed write show at once. A failed ASSERT leaves only this function;
    // the caller goes on, with the failure recorded.
    ASSERT_TRUE(out.flush()) << path;
}

// The whole answer to a first install. The lines for removed and skipped components are present
// but empty, each with a space after the colon.
std::string installed(const char *name, const char *version) {
    return std::string("Installation Result\n   Components Installed: ") + name + "_" + version +
           "\n   Components Removed: \n   Components Skipped: \n   Message: Operation finished "
           "successfully.\n   Reboot Required: false\n";
}

// The built bundle, or where this build makes none (sanitizers), one of
// the same names made by the test from a small stand-in tree, so that the
// install, remove and refusals run in every build; only using the
// installed programs needs the built one.
class EsxcliSoftware : public ::testing::Test {
  protected:
    void SetUp() override {
        zul::depot::BundleSettings settings{"zul-tools",
                                            "ZUL agent command-line tools",
                                            "",
                                            "ZUL",
                                            "ZUL",
                                            "https://zul.example.com/kb/zul-tools",
                                            "support@zul.example.com"};
        if (ZUL_BUNDLE_BUILT) {
            // The stage is kept beside the bundle because pack makes further releases from it in
            // either case.
            stage = zul::testing::build_dir() + "/vib-stage";
            bundle_file = ZUL_BUNDLE_FILE;
        } else {
            stage = work.path() + "/stand-in-stage";
            for (const char *p : {"zul_esxcli_answer", "zul_esxcli"}) {
                const std::string program = stage + "/opt/zuld/bin/" + p;
                fs::create_directories(fs::path(program).parent_path());
                // These programs do nothing but succeed. That is enough for install and remove,
                // which handle them as files, but not for the part that asks the installed
                // programs for answers.
                write_file(program, "#!/bin/sh\nexit 0\n");
                fs::permissions(program, fs::perms(0755));
            }
            const std::string ext = stage + "/usr/lib/vmware/esxcli/ext/esxcli-zul.xml";
            fs::create_directories(fs::path(ext).parent_path());
            write_file(ext, zul::testing::read_file(zul::testing::source_dir() +
                                                    "/packaging/esxcli-zul.xml"));
            bundle_file = pack(work, "1.0.0-1", false, "zul-tools", "ZUL", "8.0", settings);
        }
        // The depot functions return an error text, and an empty one means success.
        ASSERT_EQ(zul::depot::read_bundle(bundle_file, bundle), "");
        // The two pointers below need exactly one component and one VIB. A fatal failure in SetUp
        // keeps the test body from running, so tests can use the pointers without checking them.
        ASSERT_EQ(bundle.components.size(), 1u);
        ASSERT_EQ(bundle.vibs.size(), 1u);
        // Points into the bundle's own vectors: reading another bundle into that member, or
        // changing the vectors, would leave both pointers dangling.
        component = &bundle.components[0];
        vib = &bundle.vibs[0];
    }

    // Sets the host's level and applies the bundle.
    void install(const TempRoot &state) {
        // A fresh host is at PartnerSupported and refuses this community VIB, so the level has to
        // come down before the bundle is applied.
        ASSERT_EQ(
            esxcli(state, {"software", "acceptance", "set", "--level=CommunitySupported"}).status,
            0);
        const RunResult r =
            esxcli(state, {"software", "component", "apply", "-d", bundle_file, "--no-sig-check"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The stage packed at version into a VIB and a bundle, with one file
    // changed when changed is set.
    std::string pack(const TempRoot &dir, const std::string &version, bool changed,
                     const std::string &name, const std::string &vendor,
                     const std::string &esxi_release, const zul::depot::BundleSettings &settings) {
        const fs::path copy = fs::path(dir.path()) / ("stage-" + version);
        fs::copy(stage, copy, fs::copy_options::recursive);
        if (changed) {
            const fs::path ext = copy / "usr/lib/vmware/esxcli/ext/esxcli-zul.xml";
            std::string text = zul::testing::read_file(ext.string());
            text.insert(text.find("-->"), " Changed. ");
            fs::remove(ext);
            write_file(ext.string(), text);
        }
        const std::string out_vib = dir.path() + "/zul-" + version + ".vib";
        const RunResult packed = zul::testing::run(
            "/bin/sh",
            {zul::testing::source_dir() + "/packaging/make-vib.sh", "--stage", copy.string(),
             "--out", out_vib, "--name", name, "--version", version, "--vendor", vendor,
             "--esxi-release", esxi_release, "--date-from", zul::testing::source_dir()});
        EXPECT_EQ(packed.status, 0) << packed.err;
        zul::depot::Bytes vib_bytes;
        EXPECT_EQ(zul::depot::read_file(out_vib, vib_bytes), "");
        zul::depot::Bytes zip;
        EXPECT_EQ(zul::depot::write_bundle(vib_bytes, settings, zip), "");
        std::string path = dir.path() + "/zul-" + version + "-offline-bundle.zip";
        write_file(path, std::string(zip.begin(), zip.end()));
        return path;
    }

    // A release of our own: the bundle's tree once more at version.
    std::string release(const TempRoot &dir, const std::string &version, bool changed) {
        // Names, vendor and contact are taken from the bundle under test, so the host sees another
        // release of the same component and only the version or the content differs.
        zul::depot::BundleSettings settings;
        settings.component_name = component->name;
        settings.component_ui = component->ui_string;
        settings.vendor_name = bundle.vendor.vendor_name;
        settings.vendor_code = bundle.vendor.vendor_code;
        settings.kb_url = component->kb_url;
        settings.contact = component->contact;
        return pack(dir, version, changed, vib->name, vib->vendor, vib->platform->version,
                    settings);
    }

    // The built bundle (or the one at from) with one member replaced
    // through edit.
    std::string damaged(const TempRoot &dir, const std::string &name, const std::string &member,
                        const std::function<void(zul::depot::Bytes &)> &edit,
                        const std::string &from = "") {
        zul::depot::Bytes bytes;
        EXPECT_EQ(zul::depot::read_file(from.empty() ? bundle_file : from, bytes), "");
        zul::depot::Archive zip;
        EXPECT_EQ(zul::depot::read_zip(bytes, zip), "");
        std::vector<zul::depot::ZipEntry> entries;
        for (const auto &m : zip.members) {
            entries.push_back({m.name, *m.bytes});
            if (m.name == member) edit(entries.back().bytes);
        }
        zul::depot::Bytes out;
        EXPECT_EQ(zul::depot::write_zip(entries, 0, out), "");
        std::string path = dir.path() + "/" + name;
        write_file(path, std::string(out.begin(), out.end()));
        return path;
    }

    TempRoot work;
    std::string stage;
    std::string bundle_file;
    zul::depot::Bundle bundle;
    const zul::depot::Component *component = nullptr;
    const zul::depot::Vib *vib = nullptr;
};

TEST_F(EsxcliSoftware, InstallUseThroughEsxcliAndRemoveLeavingNothingBehind) {
    TempRoot state;
    zul::testing::expect_output(esxcli(state, {"software", "acceptance", "get"}),
                                "PartnerSupported\n", 0, "");
    zul::testing::expect_output(
        esxcli(state, {"software", "acceptance", "set", "--level=CommunitySupported"}),
        "Host acceptance level changed to 'CommunitySupported'.\n", 0, "");
    zul::testing::expect_output(esxcli(state, {"software", "acceptance", "get"}),
                                "CommunitySupported\n", 0, "");
    const std::string before = installed_tree(state);

    // A community bundle needs no signature and so no flag.
    const RunResult apply = esxcli(state, {"software", "component", "apply", "-d", bundle_file});
    zul::testing::expect_output(
        apply, installed(component->name.c_str(), component->version.c_str()), 0, "");
    // Every payload file with its mode; the records as the bundle has them.
    for (const auto &f : vib->payload_files) {
        SCOPED_TRACE(f.path);
        const std::string at = state.path() + "/root/" + f.path;
        struct stat st {};
        ASSERT_EQ(::stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, f.mode);
        if (!f.directory) {
            zul::depot::Bytes content;
            ASSERT_EQ(zul::depot::read_payload_file(*vib, f.path, content), "");
            EXPECT_EQ(zul::testing::read_file(at), std::string(content.begin(), content.end()));
        }
    }
    EXPECT_EQ(state.read("/root" + std::string(kBulletins) + component->bulletin_id + ".xml"),
              component->bulletin_xml);
    // The VIB's record is named by its id; it is the bundle's document with
    // the install date and the folders the install made, each one that the
    // host lacked before.
    const std::string vib_record = "/root" + std::string(kVibs) + vib->id + ".xml";
    const std::string record = state.read(vib_record).value_or("");
    const auto date_at = record.find("<installdate>");
    ASSERT_NE(date_at, std::string::npos) << record;
    const std::string date = record.substr(date_at + 13, 10);
    const auto folders_at = record.find("<created-folders>");
    ASSERT_NE(folders_at, std::string::npos) << record;
    const auto folders_end = record.find("</created-folders>") + 18;
    EXPECT_EQ(record.substr(0, date_at) + record.substr(folders_end), vib->metadata_xml);
    std::string folders = record.substr(folders_at, folders_end - folders_at);
    int made = 0;
    for (auto at = folders.find("<folder>"); at != std::string::npos;
         at = folders.find("<folder>", at + 1)) {
        const std::string folder = folders.substr(at + 8, folders.find("</folder>", at) - at - 8);
        SCOPED_TRACE(folder);
        EXPECT_EQ(before.find(" " + folder + "\n"), std::string::npos);
        EXPECT_TRUE(fs::is_directory(state.path() + "/root/" + folder));
        ++made;
    }
    EXPECT_GT(made, 0) << folders;

    // The same bundle again changes nothing.
    zul::testing::expect_output(
        esxcli(state, {"software", "component", "apply", "-d", bundle_file, "--no-sig-check"}),
        "Installation Result\n   Components Installed: \n   Components Removed: \n   Components "
        "Skipped: " +
            component->name + "_" + component->version +
            "\n   Message: Host is not changed.\n   Reboot Required: false\n",
        0, "");

    // The host's level cannot rise above an installed VIB's.
    const RunResult raise =
        esxcli(state, {"software", "acceptance", "set", "--level=PartnerSupported"});
    zul::testing::expect_output(raise, "", 1,
                                "[AcceptanceConfigError]\n Unable to set acceptance level of "
                                "partner due to installed VIBs " +
                                    vib->id + " having a lower acceptance level.");
    zul::testing::expect_output(esxcli(state, {"software", "acceptance", "get"}),
                                "CommunitySupported\n", 0, "");

    const std::string level = "CommunitySupported";
    const std::string vib_row_head = "Name       Version  Vendor  Acceptance Level    Install Date"
                                     "  Platforms\n";
    const RunResult vibs = esxcli(state, {"software", "vib", "list"});
    EXPECT_EQ(vibs.status, 0);
    EXPECT_EQ(vibs.out, vib_row_head +
                            "---------  -------  ------  ------------------  ------------  "
                            "---------\n" +
                            vib->name + "  " + vib->version + "  " + vib->vendor + "     " + level +
                            "  " + date + "    host\n");
    const RunResult components = esxcli(state, {"software", "component", "list"});
    EXPECT_EQ(components.status, 0);
    EXPECT_NE(components.out.find("\n" + component->name + "              " + component->ui_string +
                                  "      " + component->version),
              std::string::npos)
        << components.out;
    EXPECT_TRUE(components.out.ends_with("  " + level + "\n")) << components.out;

    // The library's inventory reads the recorded bulletin.
    const RunResult listed = simhost(state, {"zul_diag", "software", component->name});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.substr(0, listed.out.find("installdate=")),
              "name=" + component->name + "\nversion=" + component->version + "\n");
    EXPECT_NE(listed.out.find("\nvendor=" + component->vendor + "\n"), std::string::npos);
    EXPECT_NE(listed.out.find("\nsummary=" + component->summary + "\n"), std::string::npos);

    // hostd read the extension files before the install: until it
    // restarts, esxcli knows no zul namespace, as on a host.
    const RunResult unknown = esxcli(state, {"zul", "trap", "get"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("simhost: esxcli runs the installed component"), std::string::npos)
        << unknown.err;
    EXPECT_NE(unknown.err.find("simhost: hostd started before the extension files last changed"),
              std::string::npos)
        << unknown.err;
    EXPECT_TRUE(unknown.err.ends_with("\nError: Unknown command or namespace zul\n"))
        << unknown.err;
    zul::testing::expect_output(simhost(state, {"hostd", "stop"}), "", 2,
                                "simhost: hostd takes one word: restart");
    zul::testing::expect_output(simhost(state, {"hostd", "restart"}), "", 0,
                                "simhost: hostd restarted");

    // esxcli zul runs the installed extension file's programs: the esxi
    // build, which reaches the channel only through qexo_host.
    if (const std::string why = ZUL_BUNDLE_BUILT ? zul::testing::shipped_unavailable()
                                                 : "this build makes no bundle of its programs";
        why.empty()) {
        const RunResult set = esxcli(state, {"zul", "trap", "set", "--interval=5", "--unit=M"});
        zul::testing::expect_output(set, kTrapSet, 0, "");
        EXPECT_NE(state.read("/root/qexo/nvram").value_or("").find("VQHVM8=2c010000"),
                  std::string::npos);
        // Through a shell, the installed programs' shell runs in the host's
        // view as well.
        const RunResult shell = esxcli(state, {"--execute=shell", "zul", "trap", "get"});
        EXPECT_NE(shell.out.find("IntervalSeconds: 300\n"), std::string::npos)
            << shell.out << shell.err;
        // The installed renderer and zul_diag read the host's drives.
        zul::testing::expect_output(
            esxcli(state, {"zul", "drive", "locate", "-s", "S3EVNX0K654321"}),
            "   Serial: S3EVNX0K654321\n   Location: Port=1I:Box=1:Bay=2\n   Status: OK\n", 0, "");
        // An installed tool of other words is the one that answers.
        const std::string tool = state.path() + "/root/opt/zuld/bin/zul_esxcli";
        const std::string shipped = zul::testing::read_file(tool);
        fs::remove(tool);
        write_file(tool, "#!/bin/sh\necho 'Current Periodic Test Trap Interval is [42] "
                         "seconds.'\necho 'Periodic Test Trap is Enabled.'\n");
        fs::permissions(tool, fs::perms(0755));
        const RunResult get = esxcli(state, {"zul", "trap", "get"});
        EXPECT_NE(get.out.find("IntervalSeconds: 42\n"), std::string::npos) << get.out << get.err;
        fs::remove(tool);
        write_file(tool, shipped);
    } else {
        std::printf("esxcli zul through the installed programs not tried: %s\n", why.c_str());
    }

    const RunResult removed =
        esxcli(state, {"software", "component", "remove", "-n", component->name});
    zul::testing::expect_output(
        removed,
        "Removal Result\n   Components Installed: \n   Components Removed: " + component->name +
            "_" + component->version +
            "\n   Components Skipped: \n   Message: Operation finished successfully.\n   Reboot "
            "Required: false\n",
        0, "");
    for (const auto &f : vib->file_list)
        EXPECT_FALSE(state.exists("/root/" + f)) << f;
    EXPECT_FALSE(state.exists(vib_record));
    zul::testing::expect_output(
        esxcli(state, {"software", "vib", "list"}),
        "Name  Version  Vendor  Acceptance Level  Install Date  Platforms\n"
        "----  -------  ------  ----------------  ------------  ---------\n",
        0, "");
    EXPECT_EQ(simhost(state, {"zul_diag", "software", component->name}).status, 1);
    EXPECT_EQ(installed_tree(state), before);
}

// A higher version replaces the installed one: its files, its records
// only, and the older ones gone.
TEST_F(EsxcliSoftware, AHigherVersionReplacesTheInstalledOne) {
    TempRoot dir;
    const std::string higher = release(dir, vib->version + ".1", true);
    zul::depot::Bundle next;
    ASSERT_EQ(zul::depot::read_bundle(higher, next), "");
    TempRoot state;
    ASSERT_EQ(esxcli(state, {"software", "acceptance", "set", "--level=CommunitySupported"}).status,
              0);
    const std::string before = installed_tree(state);
    install(state);
    const RunResult r =
        esxcli(state, {"software", "component", "apply", "-d", higher, "--no-sig-check"});
    zul::testing::expect_output(
        r,
        "Installation Result\n   Components Installed: " + component->name + "_" +
            next.components[0].version + "\n   Components Removed: " + component->name + "_" +
            component->version +
            "\n   Components Skipped: \n   Message: Operation finished successfully.\n   Reboot "
            "Required: false\n",
        0, "");
    std::vector<std::string> records;
    for (const char *d : {kBulletins, kVibs}) {
        for (const auto &e : fs::directory_iterator(state.path() + "/root" + d))
            records.push_back(std::string(d) + e.path().filename().string());
    }
    std::sort(records.begin(), records.end());
    std::vector<std::string> want = {std::string(kBulletins) + "Net-Community-Driver.xml",
                                     std::string(kBulletins) + "nvme-community.xml",
                                     std::string(kBulletins) + next.components[0].bulletin_id +
                                         ".xml",
                                     std::string(kVibs) + next.vibs[0].id + ".xml"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(records, want);
    const std::string ext = "/root/usr/lib/vmware/esxcli/ext/esxcli-zul.xml";
    EXPECT_NE(state.read(ext).value_or("").find(" Changed. "), std::string::npos);
    // The folders the first release made went over to the second: its
    // remove takes them.
    const RunResult removed =
        esxcli(state, {"software", "component", "remove", "-n", component->name});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(installed_tree(state), before);
}

// A bundle of another component whose VIB document in the metadata zip
// bears the name of zul-tools' record: records are named by VIB id, so
// both stay, and each remove takes its own files.
TEST_F(EsxcliSoftware, RecordsAreNamedByVibIdNotByTheBundlesMemberNames) {
    TempRoot dir;
    const std::string own_stage = stage;
    stage = dir.path() + "/other-stage";
    fs::create_directories(stage + "/opt/other/bin");
    write_file(stage + "/opt/other/bin/tool", "#!/bin/sh\nexit 0\n");
    fs::permissions(stage + "/opt/other/bin/tool", fs::perms(0755));
    zul::depot::BundleSettings settings{"other-tools", "Other tools",       "",           "Other",
                                        "OTH",         "https://o.example", "o@o.example"};
    const std::string packed = pack(dir, "2.0-1", false, "other-tools", "Other", "8.0", settings);
    stage = own_stage;
    // The other bundle with its VIB document renamed to ours.
    zul::depot::Bundle other;
    ASSERT_EQ(zul::depot::read_bundle(packed, other), "");
    const std::string from = other.vibs[0].metadata_member;
    const std::string to = vib->metadata_member;
    ASSERT_NE(from, to);
    const std::string named_like_ours = damaged(
        dir, "named-like-ours.zip", other.vendor.metadata_member,
        [&from, &to](zul::depot::Bytes &b) {
            zul::depot::Archive metadata;
            ASSERT_EQ(zul::depot::read_zip(b, metadata), "");
            std::vector<zul::depot::ZipEntry> inner;
            for (const auto &e : metadata.members)
                inner.push_back({e.name == from ? to : e.name, *e.bytes});
            ASSERT_EQ(zul::depot::write_zip(inner, 0, b), "");
        },
        packed);

    TempRoot state;
    install(state);
    const RunResult applied =
        esxcli(state, {"software", "component", "apply", "-d", named_like_ours, "--no-sig-check"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const RunResult vibs = esxcli(state, {"software", "vib", "list"});
    EXPECT_NE(vibs.out.find("\n" + vib->name + "  "), std::string::npos) << vibs.out;
    EXPECT_NE(vibs.out.find("\nother-tools  "), std::string::npos) << vibs.out;
    const RunResult removed =
        esxcli(state, {"software", "component", "remove", "-n", component->name});
    ASSERT_EQ(removed.status, 0) << removed.err;
    for (const auto &f : vib->file_list)
        EXPECT_FALSE(state.exists("/root/" + f)) << f;
    EXPECT_TRUE(state.exists("/root/opt/other/bin/tool"));
    const RunResult left = esxcli(state, {"software", "vib", "list"});
    EXPECT_EQ(left.out.find("\n" + vib->name + "  "), std::string::npos) << left.out;
    EXPECT_NE(left.out.find("\nother-tools  "), std::string::npos) << left.out;
}

TEST_F(EsxcliSoftware, EachRefusalLeavesTheHostAsItWas) {
    TempRoot dir;
    const std::string other_content = release(dir, vib->version, true);
    const std::string higher = release(dir, vib->version + ".1", false);
    const std::string wrong_sum = damaged(dir, "wrong-sum.zip", vib->relative_path,
                                          [](zul::depot::Bytes &b) { b[b.size() / 2] ^= 0x01; });
    const std::string other_release =
        damaged(dir, "other-release.zip", "vendor-index.xml", [](zul::depot::Bytes &b) {
            std::string text(b.begin(), b.end());
            const auto at = text.find("<version>");
            text.replace(at, text.find("</version>") - at, "<version>7.0");
            b.assign(text.begin(), text.end());
        });
    // A bulletin id naming a path: its record would land outside the root.
    const std::string id = component->bulletin_id;
    const std::string climbing =
        damaged(dir, "climbing.zip", bundle.vendor.metadata_member, [&id](zul::depot::Bytes &b) {
            zul::depot::Archive metadata;
            ASSERT_EQ(zul::depot::read_zip(b, metadata), "");
            std::vector<zul::depot::ZipEntry> entries;
            for (const auto &m : metadata.members) {
                std::string text(m.bytes->begin(), m.bytes->end());
                const std::string from = "<id>" + id + "</id>";
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
                    text.replace(at, from.size(), "<id>../../../../../escaped</id>");
                entries.push_back({m.name, zul::depot::Bytes(text.begin(), text.end())});
            }
            ASSERT_EQ(zul::depot::write_zip(entries, 0, b), "");
        });
    // Bundles of another party: one taking a program of ours, one writing
    // the host's acceptance level and another component's bulletin.
    zul::testing::CraftedBundle taking = zul::testing::good_bundle();
    taking.components[0].vibs[0].files.push_back({"opt/zuld/bin/zul_esxcli", "not ours", 0755});
    const std::string thief = dir.path() + "/thief.zip";
    ASSERT_EQ(zul::testing::craft_bundle_file(taking, thief), "");
    zul::testing::CraftedBundle leveller = zul::testing::good_bundle();
    leveller.components[0].vibs[0].level = "partner";
    leveller.components[0].vibs[0].files.push_back(
        {"var/db/esximg/acceptance-level", "community\n"});
    leveller.components[0].vibs[0].files.push_back(
        {"var/db/esximg/bulletins/Net-Community-Driver.xml", "<bulletin/>"});
    const std::string levelling = dir.path() + "/levelling.zip";
    ASSERT_EQ(zul::testing::craft_bundle_file(leveller, levelling), "");
    const std::string relative = fs::relative(bundle_file, fs::current_path()).string();
    struct Case {
        const char *name;
        std::string level;  // the host's level before
        std::string first;  // a bundle applied before, or ""
        std::string bundle; // the one refused
        std::string said;   // on standard error
        bool block = false; // a folder where an installed file goes
        std::vector<std::string> options = {"--no-sig-check"};
    };
    const std::vector<Case> cases = {
        {"relative path", "CommunitySupported", "", relative,
         "[ValueError]\n Depot path '" + relative + "' is not absolute"},
        {"acceptance below the host's",
         "PartnerSupported",
         "",
         bundle_file,
         "[AcceptanceConfigError]\n VIB " + vib->id +
             "'s acceptance level is community, which is not compliant with the ImageProfile "
             "acceptance level partner\n Nothing was changed.",
         false,
         {}},
        {"acceptance below the host's, with --no-sig-check", "PartnerSupported", "", bundle_file,
         "[AcceptanceConfigError]\n VIB " + vib->id +
             "'s acceptance level is community, which is not compliant with the ImageProfile "
             "acceptance level partner\n Nothing was changed."},
        {"damaged: the VIB's checksum", "CommunitySupported", "", wrong_sum,
         "[BundleFormatError]\n Offline bundle " + wrong_sum +
             " cannot be used: " + vib->relative_path + ": sha-256 differs"},
        {"damaged: a tie, the vendor index's copy", "CommunitySupported", "", other_release,
         "[BundleFormatError]\n Offline bundle " + other_release + " cannot be used: " +
             bundle.vendor.metadata_member + ": " + bundle.vendor.index_member + " differs"},
        {"same version, other content", "CommunitySupported", bundle_file, other_content,
         "[InstallationError]\n Component " + component->name + "_" + component->version +
             " is installed with the same version but other content"},
        {"lower version than installed", "CommunitySupported", higher, bundle_file,
         "[DowngradeError]\n Component " + component->name + "_" + component->version +
             " is older than the installed " + component->name + "_" + vib->version + ".1"},
        {"a folder in an installed file's place", "CommunitySupported", "", bundle_file,
         "[InstallationError]\n Installing failed: /opt/zuld/bin/zul_esxcli is a folder. The host "
         "was left as it was.",
         true},
        {"a program of ours in another component", "CommunitySupported", bundle_file, thief,
         "[FileConflictError]\n VIB ZUL_bootbank_crafted_1.0.0-1 and the installed VIB " + vib->id +
             " both hold /opt/zuld/bin/zul_esxcli, and neither is an overlay. Nothing was "
             "changed."},
        {"the host's acceptance level and another component's bulletin", "PartnerSupported", "",
         levelling,
         "[VibFormatError]\n VIB ZUL_bootbank_crafted_1.0.0-1 has the payload path "
         "'var/db/esximg', in the image database or other state that esxcli keeps for itself."},
        {"a bulletin id that leads out of the image database", "CommunitySupported", "", climbing,
         "[BundleFormatError]\n Bulletin id '../../../../../escaped' cannot name a record file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot state;
        ASSERT_EQ(esxcli(state, {"software", "acceptance", "set", "--level=" + c.level}).status, 0);
        if (!c.first.empty()) {
            const RunResult first =
                esxcli(state, {"software", "component", "apply", "-d", c.first, "--no-sig-check"});
            ASSERT_EQ(first.status, 0) << first.err;
        }
        if (c.block) state.write("/root/opt/zuld/bin/zul_esxcli/kept", "the host's own");
        const std::string before = host_tree(state);
        std::vector<std::string> args = {"software", "component", "apply", "-d", c.bundle};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = esxcli(state, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(host_tree(state), before);
        EXPECT_FALSE(fs::exists(state.path() + "/escaped.xml"));
    }
}

} // namespace

namespace {

// What a host answers whose trap was never set: the interval 0 counts as disabled, and the tool's
// own lines follow under Output.
constexpr const char *kTrapOffAnswer =
    "   IntervalSeconds: 0\n   Enabled: false\n   Status: OK\n   Output:\n"
    "         Current Periodic Test Trap Interval is [0] seconds.\n"
    "         Periodic Test Trap is Disabled.\n";

// A newcomer's first command on a fresh host: nothing is installed, so the
// package's extension file runs with the sim build's programs, and simhost
// says so.
TEST(EsxcliSoftwareWays, AFreshHostRunsThePackagesExtensionWithTheSimBuildAndSaysSo) {
    TempRoot state;
    // The note on standard error belongs to the first run on this state folder; the answer itself
    // is the same both times.
    zul::testing::expect_output(esxcli(state, {"zul", "trap", "get"}), kTrapOffAnswer, 0,
                                "simhost: no component installed on this host: esxcli runs "
                                "packaging/esxcli-zul.xml with the sim build's programs");
    // Said once: the next run takes the same way.
    zul::testing::expect_output(esxcli(state, {"zul", "trap", "get"}), kTrapOffAnswer, 0, "");
}

// Where the host emulator cannot run, an installed program is answered by
// the sim build's, in one line said on standard error.
TEST(EsxcliSoftwareWays, WithoutTheEmulatorTheSimBuildAnswersForTheInstalledProgram) {
    TempRoot dir;
    // esxcli_sim beside a qexo_host whose probe fails, and the sim build.
    fs::copy_file(zul::testing::build_dir() + "/esxcli_sim", dir.path() + "/esxcli_sim");
    // The sim build has to be found beside the copied esxcli_sim, as its programs give the answer
    // when the emulator cannot.
    fs::create_directory_symlink(zul::testing::build_dir() + "/sim", dir.path() + "/sim");
    // The probe gives its reason on standard error. The text after the program's name is what the
    // expected line quotes in brackets.
    write_file(dir.path() + "/qexo_host",
               "#!/bin/sh\necho 'qexo_host: no mount namespace here' >&2\nexit 125\n");
    fs::permissions(dir.path() + "/qexo_host", fs::perms(0755));
    TempRoot root;
    zul::testing::lay_out_host(root);
    root.write("/usr/lib/vmware/esxcli/ext/esxcli-zul.xml",
               zul::testing::read_file(zul::testing::source_dir() + "/packaging/esxcli-zul.xml"));
    // Were this file run, the output would be the word installed; the trap answer below therefore
    // proves that it was passed over.
    root.write("/opt/zuld/bin/zul_esxcli_answer", "#!/bin/sh\necho installed\n", 0755);
    zul::testing::SimProcess sim(root);
    ASSERT_TRUE(sim.started()) << sim.stderr_text();
    const RunResult r = zul::testing::run(dir.path() + "/esxcli_sim", {"zul", "trap", "get"},
                                          zul::testing::sim_env(root));
    zul::testing::expect_output(r, kTrapOffAnswer, 0, "esxcli_sim: ");
    // The whole text is compared, so the line is said once and nothing else is written beside it.
    EXPECT_EQ(r.err, "esxcli_sim: the host emulator cannot run here (no mount namespace here): "
                     "/opt/zuld/bin/zul_esxcli_answer of the sim build answers instead of the "
                     "installed one\n");
}

// The software namespace in the json form, and what it refuses, on a
// fresh host.
TEST(EsxcliSoftwareWays, TheSoftwareNamespaceAnswersInJsonAndRefusesWhatIsNotThere) {
    TempRoot state;
    zul::testing::expect_output(
        esxcli(state, {"--formatter=json", "software", "acceptance", "get"}),
        "\"PartnerSupported\"\n", 0, "");
    // A fresh host has no VIB records although it does list components, whose acceptance level is
    // therefore empty in the answer below.
    zul::testing::expect_output(esxcli(state, {"--formatter=json", "software", "vib", "list"}),
                                "[]\n", 0, "");
    const RunResult components =
        esxcli(state, {"--formatter=json", "software", "component", "list"});
    EXPECT_EQ(components.status, 0);
    // Only the start is compared, which fixes the field names, their order and the first component
    // but not how many follow.
    EXPECT_TRUE(components.out.starts_with(
        "[{\"Name\": \"Net-Community-Driver\", \"DisplayName\": \"Community Network Devices "
        "Driver\", \"Version\": \"1.2.7.0-1vmw.700.1.0.15843807\", \"DisplayVersion\": "
        "\"1.2.7.0\", \"Vendor\": \"VMware\", \"AcceptanceLevel\": \"\"}, "))
        << components.out;
    // Taken after the queries, so it covers the three refusals that follow: removing what is not
    // installed, a level that does not exist and a form that is not offered.
    const std::string before = host_tree(state);
    zul::testing::expect_output(
        esxcli(state, {"software", "component", "remove", "-n", "zul-tools"}), "", 1,
        "[NoMatchError]\n No component named 'zul-tools' is installed.");
    zul::testing::expect_output(
        esxcli(state, {"software", "acceptance", "set", "--level=Trusted"}), "", 1,
        "[AcceptanceConfigError]\n 'Trusted' is not an acceptance level: one of VMwareCertified, "
        "VMwareAccepted, PartnerSupported, CommunitySupported.");
    zul::testing::expect_output(esxcli(state, {"--formatter=xml", "software", "vib", "list"}), "",
                                1,
                                "Error: the stand-in prints esxcli software answers in the simple "
                                "and json forms only");
    EXPECT_EQ(host_tree(state), before);
}

} // namespace

namespace {

// esxcli on root without simhost: the software namespace needs no
// management processor. With wrap, the program runs under it.
RunResult software(const TempRoot &root, const std::vector<std::string> &args,
                   const std::vector<std::string> &wrap = {}) {
    std::vector<std::string> all = wrap;
    all.push_back(zul::testing::build_dir() + "/esxcli_sim");
    all.emplace_back("software");
    all.insert(all.end(), args.begin(), args.end());
    const std::string program = all.front();
    all.erase(all.begin());
    auto env = zul::testing::sim_env(root);
    // A sanitizer build's leak check at exit cannot run under ptrace: it
    // would end a wrapped program that exits whole with status 134.
    if (!wrap.empty()) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        env.emplace_back("ASAN_OPTIONS",
                         std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    }
    return zul::testing::run(program, all, env);
}

// The host root's tree and what component list says of it.
std::string host_state(const TempRoot &root) {
    const RunResult listed = software(root, {"component", "list"});
    // The install date is the one part that differs from run to run.
    std::string tree = tree_listing(root.path());
    for (auto at = tree.find("<installdate>"); at != std::string::npos;
         at = tree.find("<installdate>", at + 1))
        tree.replace(at + 13, tree.find("</installdate>", at) - at - 13, "DATE");
    return tree + "component list (" + std::to_string(listed.status) + "):\n" + listed.out +
           listed.err;
}

void copy_tree(const TempRoot &from, const TempRoot &to) {
    fs::copy(from.path(), to.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing);
}

// The command run on a copy of start, killed at each rename in turn
// (strace's fault injection): the next software command finds the state
// before or the state after, each whole.
void expect_old_or_new_at_every_kill(const TempRoot &start,
                                     const std::vector<std::string> &command) {
    TempRoot model;
    copy_tree(start, model);
    const std::string old_state = host_state(model);
    const RunResult done = software(model, command);
    ASSERT_EQ(done.status, 0) << done.err;
    const std::string new_state = host_state(model);
    ASSERT_NE(old_state, new_state);
    int olds = 0;
    int news = 0;
    bool carried_out = false; // once at is past its renames
    for (int at = 1; at < 400; ++at) {
        SCOPED_TRACE("killed at rename " + std::to_string(at));
        TempRoot root;
        copy_tree(start, root);
        const std::string when = ":signal=KILL:when=" + std::to_string(at);
        const RunResult r =
            software(root, command,
                     {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e",
                      "trace=rename,renameat,renameat2", "-e", "inject=rename" + when, "-e",
                      "inject=renameat" + when, "-e", "inject=renameat2" + when});
        const std::string state = host_state(root);
        if (state == old_state) {
            ++olds;
        } else {
            EXPECT_EQ(state, new_state);
            ++news;
        }
        if (r.status == 0) { // fewer renames than at: not killed
            carried_out = true;
            break;
        }
    }
    EXPECT_TRUE(carried_out) << "killed at every rename tried, or never ending with status 0";
    EXPECT_GT(olds, 5);
    EXPECT_GT(news, 0);
}

// kill -9 at each rename of an upgrade, and of a remove, in turn: the next
// software command finds the old release or the new one (or none) whole,
// its files, both records and component list agreeing, and no staging
// folder left.
TEST_F(EsxcliSoftware, AKillAtAnyRenameOfAnUpgradeOrARemoveLeavesTheOldOrTheNewWhole) {
    if (zul::testing::run("/usr/bin/strace", {"-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    TempRoot dir;
    const std::string higher = release(dir, vib->version + ".1", true);
    TempRoot installed;
    zul::testing::lay_out_host(installed);
    ASSERT_EQ(software(installed, {"acceptance", "set", "--level=CommunitySupported"}).status, 0);
    ASSERT_EQ(
        software(installed, {"component", "apply", "-d", bundle_file, "--no-sig-check"}).status, 0);
    {
        SCOPED_TRACE("upgrade");
        expect_old_or_new_at_every_kill(installed,
                                        {"component", "apply", "-d", higher, "--no-sig-check"});
    }
    {
        SCOPED_TRACE("remove");
        expect_old_or_new_at_every_kill(installed, {"component", "remove", "-n", component->name});
    }
}

// opt a link to a folder outside the root: neither the install nor the
// remove reaches it; the link means what it would on the host, a folder
// of that name inside the root, which is not there.
TEST_F(EsxcliSoftware, ALinkInTheRootLeadsNeitherInstallNorRemoveOutside) {
    TempRoot outside;
    outside.write("/zuld/tmp/marker", "outside");
    for (const auto &f : vib->file_list)
        outside.write("/" + f.substr(f.find('/') + 1), "outside's own");
    const std::string outside_tree = tree_listing(outside.path());
    const auto link_opt = [&outside](const TempRoot &root) {
        fs::rename(root.at("/opt"), root.at("/opt-real"));
        fs::create_directory_symlink(outside.path(), root.at("/opt"));
    };

    TempRoot root;
    zul::testing::lay_out_host(root);
    ASSERT_EQ(software(root, {"acceptance", "set", "--level=CommunitySupported"}).status, 0);
    link_opt(root);
    const std::string before = tree_listing(root.path());
    const RunResult refused =
        software(root, {"component", "apply", "-d", bundle_file, "--no-sig-check"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("[InstallationError]\n Installing failed: cannot create /opt/"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(tree_listing(root.path()), before);
    EXPECT_EQ(tree_listing(outside.path()), outside_tree);

    // Installed with opt a folder, then opt made a link: the remove takes
    // the records and nothing outside.
    TempRoot installed;
    zul::testing::lay_out_host(installed);
    ASSERT_EQ(software(installed, {"acceptance", "set", "--level=CommunitySupported"}).status, 0);
    ASSERT_EQ(
        software(installed, {"component", "apply", "-d", bundle_file, "--no-sig-check"}).status, 0);
    link_opt(installed);
    const RunResult removed = software(installed, {"component", "remove", "-n", component->name});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(tree_listing(outside.path()), outside_tree);
    EXPECT_TRUE(installed.exists("/opt-real/zuld/bin/zul_esxcli"));
}

} // namespace
