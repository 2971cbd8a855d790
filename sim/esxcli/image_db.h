// The simulated host's image database, as esxcli's software namespace keeps
// it under the host root: one bulletin document per installed component
// (/var/db/esximg/bulletins/ID.xml), one VIB document per installed VIB
// (/var/db/esximg/vibs/NAME-NUMBER.xml, the bundle's <vib> document with the
// install date), and the host's acceptance level. The library's inventory
// reads the same bulletin documents.
#pragma once

#include "bundle.h"
#include "host_root.h"

#include "base/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::esxcli_sim {

inline constexpr const char *kImageDbDir = "/var/db/esximg";
inline constexpr const char *kBulletinDir = "/var/db/esximg/bulletins";
inline constexpr const char *kVibDir = "/var/db/esximg/vibs";
// The host's acceptance level: one line, the descriptor's word
// ("partner"); no file means the default, PartnerSupported.
inline constexpr const char *kAcceptanceFile = "/var/db/esximg/acceptance-level";

// The element of a VIB record that lists the folders its install made:
// <created-folders><folder>opt/zuld/bin</folder>...</created-folders>, the
// stand-in's own addition to the host's document.
inline constexpr const char *kCreatedFolders = "created-folders";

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
    // The folders its install made, which its remove takes away when they
    // are empty then (relative, as in file_list).
    std::vector<std::string> created_folders;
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

// The folder of the change under way: its staged files, the plan and
// what was moved aside. Nothing else of the root lies under it.
inline constexpr const char *kTransactionDir = "/.esxcli-transaction";

// Held for the whole of a software command: the lock on the host root, so
// that one command at a time reads and changes it. Move-only.
class HostLock {
  public:
    bool held() const { return root_.valid(); }

  private:
    friend std::string lock_host(const std::string &root, HostLock &lock, const RootOps *ops);
    base::UniqueFd root_;
};

// Takes the lock, then finishes or undoes the change that an ended command
// left under kTransactionDir: a change whose plan says it was complete is
// finished, any other is undone, so the host holds the old files and
// records or the new ones, whole. Returns "" or a message.
std::string lock_host(const std::string &root, HostLock &lock, const RootOps *ops = nullptr);

// One change of the host's files, all or nothing, that survives the end of
// the process at any call: the new files are staged under kTransactionDir
// and synced, then the plan of every step is written there and synced
// before the first change of the host; then each target is moved aside and
// the staged file renamed into place; then the plan is marked complete and
// what was moved aside is removed. A failure, or the next lock_host after
// the end of the process, undoes what the plan names. The caller holds the
// HostLock. Neither copied nor moved: it lives in the scope of one change.
class Transaction {
  public:
    Transaction() = default;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();

    // Makes the staging folder in root. "" or a message.
    std::string begin(const std::string &root, const RootOps *ops = nullptr);
    // A file written at path (a host path) with content and mode.
    std::string write(const std::string &path, std::string_view content, unsigned mode);
    // A file written at path with mode, its bytes given by append() until
    // the next stage, write or commit. "" or a message.
    std::string stage(const std::string &path, unsigned mode);
    std::string append(std::string_view bytes);
    // The file or link at path removed (nothing when there is none).
    void remove(const std::string &path);
    // The folder at path made with mode when it is missing; the folders of
    // written files are made (0755) when missing too, parents first.
    void make_folder(const std::string &path, unsigned mode);
    // The folder at path removed when the change is complete, if it is
    // empty then.
    void remove_folder(const std::string &path);
    // The folders commit would make: of make_folder and the written files'
    // folders, those missing now, parents first.
    std::vector<std::string> folders_to_make() const;
    // Carries the change out; "" or a message naming the path that failed,
    // the host then as it was unless undone() says otherwise.
    std::string commit();
    // After a failed commit: whether the host is as it was; false when the
    // undoing failed too, which the next lock_host then finishes.
    bool undone() const { return !keep_stage_; }

    struct Step {
        enum class Kind { make, write, remove, remove_folder } kind;
        std::string path;
        unsigned mode = 0;
        std::size_t index = 0; // names the staged (new<index>) and moved aside (old<index>) files
        bool operator==(const Step &) const = default;
    };

  private:
    std::string finish_staged();
    std::string carry_out(const std::vector<Step> &plan);
    void discard();

    const RootOps *ops_ = nullptr;
    base::UniqueFd root_;
    base::UniqueFd stage_;
    base::UniqueFd current_; // the file being staged
    std::string current_path_;
    std::vector<Step> steps_;
    std::vector<std::pair<std::string, unsigned>> folders_;
    bool committed_ = false;
    bool keep_stage_ = false; // left for the next lock_host to finish or undo
};

// A change's plan as it is written under kTransactionDir: a head line,
// one line a step (kind, octal mode, index, the path with bytes outside
// printable ASCII, blanks and '%' as %XX), and "end"; and the same read
// back, false for a text that is not a whole plan.
std::string plan_text(const std::vector<Transaction::Step> &steps);
bool parse_plan(std::string_view text, std::vector<Transaction::Step> &steps);

// The bytes free for an unprivileged writer on the host root's file
// system; "" or a message.
std::string free_space(const std::string &root, std::uint64_t &bytes);

// One change of a file: written (content, mode) or removed.
struct FileChange {
    std::string path; // host path, absolute
    std::optional<std::string> content;
    unsigned mode = 0644;
};

// The changes as one Transaction (missing folders of written files made);
// the caller holds the HostLock. Returns "" or a message naming the path
// that failed.
std::string apply_changes(const std::string &root, const std::vector<FileChange> &changes,
                          const RootOps *ops = nullptr);

} // namespace zul::esxcli_sim
