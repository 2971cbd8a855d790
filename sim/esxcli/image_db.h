// The simulated host's image database, as esxcli's software namespace keeps
// it under the host root: one bulletin document per installed component
// (/var/db/esximg/bulletins/ID.xml), one VIB document per installed VIB
// (/var/db/esximg/vibs/NAME-NUMBER.xml, the bundle's <vib> document with the
// install date), and the host's acceptance level. The library's inventory
// reads the same bulletin documents.
#pragma once

#include "bundle.h"

#include <optional>
#include <string>
#include <vector>

namespace zul::esxcli_sim {

inline constexpr const char *kImageDbDir = "/var/db/esximg";
inline constexpr const char *kBulletinDir = "/var/db/esximg/bulletins";
inline constexpr const char *kVibDir = "/var/db/esximg/vibs";
// The host's acceptance level: one line, the descriptor's word
// ("partner"); no file means the default, PartnerSupported.
inline constexpr const char *kAcceptanceFile = "/var/db/esximg/acceptance-level";

struct InstalledVib {
    std::string record; // host path of its document
    std::string id;     // vendor_type_name_version
    std::string type, name, version, vendor, summary, install_date;
    std::optional<depot::Acceptance> acceptance;
    bool live_remove = false;
    bool overlay = false;               // <overlay>: may overwrite another VIB's files
    std::string sha256;                 // of the .vib, as the bundle declared it
    std::vector<std::string> platforms; // productLineIDs of its system-requires
    std::vector<std::string> file_list;
};

struct InstalledComponent {
    std::string record; // host path of its bulletin document
    std::string bulletin_id;
    std::string name, ui_string, version, version_ui, vendor;
    std::vector<std::string> vib_ids;
};

struct ImageDb {
    std::vector<InstalledComponent> components; // legacy bulletins left out
    std::vector<InstalledVib> vibs;
    const InstalledComponent *component(const std::string &name) const;
    const InstalledVib *vib(const std::string &id) const;
};

// Whether a payload path (relative to the root, as a VIB names it) is
// state the stand-in keeps for itself: the image database and anything
// under it, or one of the stand-in's own names at the top of the root
// (".esxcli-..."), such as its staging folders. A VIB never writes these.
bool kept_state(const std::string &path);

// Reads every record under root; "" or a message naming the record that
// cannot be read.
std::string read_image_db(const std::string &root, ImageDb &db);

// The host's acceptance level; "" or a message when the file is there but
// does not hold a level.
std::string read_acceptance(const std::string &root, depot::Acceptance &level);

// Compares two version texts piece by piece: runs of digits as numbers,
// other runs as text. Negative, 0 or positive.
int compare_versions(const std::string &a, const std::string &b);

// One change of a transaction: a file written (content, mode) or removed.
struct FileChange {
    std::string path; // host path, absolute
    std::optional<std::string> content;
    unsigned mode = 0644;
};

// Applies every change or none: the new files are written into a staging
// folder under the root first, then each target is moved aside and the new
// file renamed into place; a failure puts back what was moved and removes
// what was placed and the folders made for it. Folders that removed files
// leave empty are removed up to (not including) the keep folders. Returns
// "" or a message naming the path that failed.
std::string apply_changes(const std::string &root, const std::vector<FileChange> &changes,
                          const std::vector<std::string> &keep);

} // namespace zul::esxcli_sim
