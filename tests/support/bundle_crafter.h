// Offline bundles made to order for tests: VIBs of any level, overlay flag,
// files and record names, packed into a bundle whose checksums, sizes and
// documents agree, so that a case differs from a good bundle in the one
// thing it changes. Payload tar, gzip and ar through libarchive, the
// documents through libxml2 (the depot's element helpers), the zips through
// the depot's write_zip.
#pragma once

#include "bundle.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zul::testing {

// One entry of a payload tar.
struct CraftedFile {
    std::string path; // relative: "opt/x/bin/tool"
    std::string content;
    unsigned mode = 0644;
    // Zero bytes after content, written in blocks: large files without
    // holding them in the test.
    std::uint64_t zeros = 0;
    bool directory = false; // an explicit folder entry (content ignored)
};

struct CraftedVib {
    std::string name = "crafted";
    std::string version = "1.0.0-1";
    std::string vendor = "ZUL";
    std::string type = "bootbank";
    std::string level = "community"; // the descriptor's word
    bool overlay = false;
    bool live_install = true;
    bool live_remove = true;
    std::vector<CraftedFile> files;
    // Each folder above a file gets its own tar entry (parents first), as a
    // host's live install needs; false leaves them out.
    bool folder_entries = true;
    std::string signature; // the bytes of sig.pkcs7
    // The metadata zip's <vib> document name; "" for vibs/NAME-N.xml.
    std::string record_member;
    // Changes the descriptor text before it is packed; the metadata copy
    // is made from the changed text, so the two still agree.
    std::function<void(std::string &)> edit_descriptor;

    std::string id() const { return vendor + "_" + type + "_" + name + "_" + version; }
};

struct CraftedComponent {
    std::string name = "crafted";
    std::string version;     // "" for its first VIB's version
    std::string bulletin_id; // "" for NAME_VERSION
    std::vector<CraftedVib> vibs;
};

struct CraftedBundle {
    std::vector<CraftedComponent> components;
    std::string release = "8.0"; // the host release of the platforms
    std::string vendor_name = "ZUL Tools";
    std::string vendor_code = "ZUL";
    std::int64_t mtime = 1700000000; // release date and zip member times
};

// A good bundle: one community component "crafted" of one VIB with a
// program under opt/ and a file under usr/lib/vmware/.
CraftedBundle good_bundle();

// The .vib of v for host release; "" or a message.
std::string craft_vib(const CraftedVib &v, const std::string &release, std::int64_t mtime,
                      depot::Bytes &out);

// The bundle's zip; "" or a message.
std::string craft_bundle(const CraftedBundle &b, depot::Bytes &out);

// The bundle written to path (replaced if there); "" or a message.
std::string craft_bundle_file(const CraftedBundle &b, const std::string &path);

} // namespace zul::testing
