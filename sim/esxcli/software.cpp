// esxcli software on the simulated host: acceptance get|set, component
// apply|list|remove and vib list, answered in the host's forms. An apply
// reads and checks the whole bundle before anything on the host changes,
// then changes the host's files all or nothing (image_db.h).
#include "software.h"

#include "esxcli_sim.h"
#include "image_db.h"

#include "bundle.h"
#include "esxcli/xml_text.h"
#include "host_rules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace zul::esxcli_sim {

namespace {

using depot::Acceptance;

// Shared by the help text of acceptance set and by its error for an unknown level, so that both
// name the same words.
constexpr const char *kLevels =
    "VMwareCertified, VMwareAccepted, PartnerSupported, CommunitySupported";

// The host's own namespace, as the help texts show it.
Extension builtins() {
    Extension e;
    e.namespaces = {
        {"software", "Manage the ESXi software image and packages"},
        {"software.acceptance", "Retrieve and set the host acceptance level setting."},
        {"software.component", "Display and manage components on the system."},
        {"software.vib", "Install, update, remove, or display individual VIB packages"},
    };
    const auto command = [](std::string path, std::string description,
                            std::vector<Parameter> params = {}) {
        ExtCommand c;
        c.path = std::move(path);
        c.description = std::move(description);
        c.parameters = std::move(params);
        return c;
    };
    e.commands = {
        command("software.acceptance.get",
                "Gets the host acceptance level. This controls what VIBs will be allowed on a "
                "host."),
        command("software.acceptance.set", "Sets the host acceptance level.",
                {{"level", "string", "", std::string("The acceptance level: one of ") + kLevels,
                  true}}),
        command("software.component.apply",
                "Installs or updates the components of an offline bundle; all or none.",
                {{"depot", "string", "d",
                  "The absolute path of the offline bundle (.zip) holding the components", true},
                 {"no-sig-check", "flag", "",
                  "Skips signature verification, which VIBs above the community level need and "
                  "the stand-in cannot do; the host's acceptance level still applies. A host "
                  "installed this way is flagged with a security alert.",
                  false}}),
        command("software.component.list", "List the installed components."),
        command("software.component.remove", "Removes components from the host.",
                {{"component", "string-list", "n", "The name of a component to remove", true}}),
        command("software.vib.list", "Lists the installed VIB packages."),
    };
    return e;
}

// A record without a level gives an empty text, which the tables show as a blank cell.
std::string level_name(std::optional<Acceptance> a) { return a ? depot::host_level(*a) : ""; }

// Lower trust: a larger value of the enumeration.
bool below(Acceptance a, Acceptance host) { return static_cast<int>(a) > static_cast<int>(host); }

// A VIB below the host's level: the host's sentence, then how to let it in.
std::string level_refusal(const depot::Vib &v, Acceptance host) {
    std::string m = "VIB ";
    m.append(v.id)
        .append("'s acceptance level is ")
        .append(depot::descriptor_word(v.acceptance))
        .append(", which is not compliant with the ImageProfile acceptance level ")
        .append(depot::descriptor_word(host))
        .append("\n Nothing was changed. The host takes it at the acceptance level ")
        .append(depot::host_level(v.acceptance))
        .append(" (esxcli software acceptance set --level=")
        .append(depot::host_level(v.acceptance))
        .append(").");
    return m;
}

// The host's error form: the exception's name in brackets, then the
// message. (A host adds a pointer to its update log; the stand-in keeps
// no such log, so it names none.)
int host_error(const std::string &kind, const std::string &message) {
    // The answer goes to standard error, and the return value is the exit status, so a caller can
    // refuse in one statement with return host_error(...).
    std::fprintf(stderr, "[%s]\n %s\n", kind.c_str(), message.c_str());
    return 1;
}

Value text_value(const std::string &s) {
    Value v;
    v.kind = Shape::Kind::String;
    v.text = s;
    return v;
}

Value bool_value(bool b) {
    Value v;
    // Both flag and text are set: the simple form in Output::result prints a field's text whatever
    // its kind.
    v.kind = Shape::Kind::Bool;
    v.flag = b;
    v.text = b ? "true" : "false";
    return v;
}

Value list_value(const std::vector<std::string> &items) {
    Value v;
    v.kind = Shape::Kind::List;
    for (const auto &i : items)
        v.items.push_back(text_value(i));
    return v;
}

// "AcceptanceLevel" -> "Acceptance Level", as the simple and table forms
// show a field's name.
std::string heading(const std::string &field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A blank goes in only between a small letter and a capital, so a run of capitals stays
        // together: "RebootRequired" becomes "Reboot Required", while "VIB" is left alone.
        if (i > 0 && field[i] >= 'A' && field[i] <= 'Z' && field[i - 1] >= 'a' &&
            field[i - 1] <= 'z')
            out += ' ';
        out += field[i];
    }
    return out;
}

// The flush is part of the test because standard output is buffered: a full disk or closed pipe
// may show up only when the buffer is written out.
bool print(const std::string &s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size() && std::fflush(stdout) == 0;
}

// Holds the chosen form and prints an answer in it. The printing methods return the exit status, 0
// or 1 when the output could not be written, so a command can end with return out.table(...) or
// one of the others.
class Output {
  public:
    explicit Output(std::string formatter) : formatter_(std::move(formatter)) {}

    // To be asked before a command runs: the printing methods treat whatever is not "json" as
    // simple, so another formatter would go unnoticed there.
    bool valid() const { return formatter_ == "simple" || formatter_ == "json"; }

    int text(const std::string &s) const {
        return print(formatter_ == "json" ? format_json(text_value(s)) : s + "\n") ? 0 : 1;
    }

    // A result structure: "Installation Result" and its fields.
    int result(const std::string &title, const Value &v) const {
        // The JSON form leaves the title out and gets the structure with its field names
        // unchanged; the title and the spaced headings belong to the simple form.
        if (formatter_ == "json") return print(format_json(v)) ? 0 : 1;
        std::string out = title + "\n";
        for (const auto &[name, field] : v.fields) {
            std::string shown;
            // The items of a list are joined on one line, "a, b", and an empty list leaves nothing
            // behind the colon. Only the items' text is read, so a list of structures would need
            // its own handling here.
            if (field.kind == Shape::Kind::List) {
                for (const auto &item : field.items)
                    shown += (shown.empty() ? "" : ", ") + item.text;
            } else {
                shown = field.text;
            }
            out += "   " + heading(name) + ": " + shown + "\n";
        }
        return print(out) ? 0 : 1;
    }

    // A list of structures as esxcli's table: headings, dashes, one line a
    // row, columns two blanks apart and as wide as their widest text.
    int table(const std::vector<std::string> &fields,
              const std::vector<std::vector<std::string>> &rows) const {
        // Here a row is read by the index of the field, so a row needs a cell for each entry of
        // fields, in the same order. The field names stay as they are, without the blanks
        // heading() adds.
        if (formatter_ == "json") {
            Value list;
            list.kind = Shape::Kind::List;
            for (const auto &row : rows) {
                Value item;
                item.kind = Shape::Kind::Structure;
                for (std::size_t i = 0; i < fields.size(); ++i)
                    item.fields.push_back({fields[i], text_value(row[i])});
                list.items.push_back(std::move(item));
            }
            return print(format_json(list)) ? 0 : 1;
        }
        std::vector<std::string> head;
        std::vector<std::size_t> width;
        for (const auto &f : fields) {
            head.push_back(heading(f));
            // A column starts as wide as its heading, so a table without rows still lines up its
            // headings and dashes.
            width.push_back(head.back().size());
        }
        for (const auto &row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i)
                width[i] = std::max(width[i], row[i].size());
        }
        std::string out;
        const auto line = [&out, &width](const std::vector<std::string> &cells) {
            std::string l;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i != 0) l += "  ";
                l += cells[i];
                // The subtraction cannot go below zero, since width is the maximum over the
                // heading and the rows. The last cell gets no padding.
                if (i + 1 < cells.size()) l.append(width[i] - cells[i].size(), ' ');
            }
            // An empty last cell would leave the padding and gap of the column before it at the
            // line's end. With widths 4 and 7, the cells "ab" and "" give "ab" rather than "ab"
            // and four blanks.
            while (!l.empty() && l.back() == ' ')
                l.pop_back();
            out += l + "\n";
        };
        line(head);
        std::vector<std::string> dashes;
        dashes.reserve(width.size());
        // The dashes have exactly the column's width, so line() adds no padding to them beyond the
        // gap between columns.
        for (const auto w : width)
            dashes.emplace_back(w, '-');
        line(dashes);
        for (const auto &row : rows)
            line(row);
        return print(out) ? 0 : 1;
    }

  private:
    std::string formatter_;
};

Value install_result(const std::vector<std::string> &installed,
                     const std::vector<std::string> &removed,
                     const std::vector<std::string> &skipped, bool reboot) {
    Value v;
    v.kind = Shape::Kind::Structure;
    // An apply that skipped what it was given has nothing in either list. It then reports an
    // unchanged host and no reboot, whatever the reboot argument says.
    const bool changed = !installed.empty() || !removed.empty();
    const std::string message =
        !changed ? "Host is not changed."
        : reboot ? "The update completed successfully, but the system needs to be rebooted for "
                   "the changes to be effective."
                 : "Operation finished successfully.";
    // The order of the fields is the order in which Output::result prints them.
    v.fields = {{"ComponentsInstalled", list_value(installed)},
                {"ComponentsRemoved", list_value(removed)},
                {"ComponentsSkipped", list_value(skipped)},
                {"Message", text_value(message)},
                {"RebootRequired", bool_value(changed && reboot)}};
    return v;
}

// The time is taken in UTC, which is why the offset can be written as fixed text; the fraction is
// fixed too, as time() counts whole seconds. The result is 32 characters, so it fits buf, and its
// first 10 are the date that vib_list shows.
std::string now_iso() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000+00:00", &tm);
    return buf;
}

// The bundle's <vib> document as the host records it: with its install
// date behind the release date, and the folders its install makes.
std::string vib_record(const std::string &xml, const std::string &date,
                       const std::vector<std::string> &folders) {
    std::string tag = "<installdate>" + date + "</installdate>";
    if (!folders.empty()) {
        tag += std::string("<") + kCreatedFolders + ">";
        for (const auto &f : folders)
            tag += "<folder>" + esxcli::xml_escaped(f.substr(1)) + "</folder>";
        tag += std::string("</") + kCreatedFolders + ">";
    }
    std::string out = xml;
    if (const auto at = out.find("</release-date>"); at != std::string::npos) {
        out.insert(at + 15, tag);
    } else if (const auto end = out.rfind("</vib>"); end != std::string::npos) {
        out.insert(end, tag);
    }
    return out;
}

// A name that can stand for a record's file in the image database: letters,
// digits, '.', '_' and '-', not starting with '.'.
bool plain_name(const std::string &name) {
    // Refusing a leading '.' covers "." and ".." as well. As '/' is not among the accepted
    // characters, the name stays a single part of a path.
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '.' || ch == '_' || ch == '-';
    });
}

// A payload path stays under the host root: relative, no "." or ".."
// parts, no empty ones.
bool inside_root(const std::string &path) {
    // An absolute path is refused because callers put the "/" in front themselves.
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    // The bound is <= so that a path ending in a slash gets one more turn, with start equal to its
    // size. That last part is empty, so "usr/lib/" is refused just as "usr//lib" is.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// What the remove of installed components takes away: the files of their
// lists and their records, and the folders their installs made (host
// paths).
struct Removal {
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

void removal_of(const ImageDb &db, const InstalledComponent &c, Removal &out) {
    for (const auto &id : c.vib_ids) {
        const InstalledVib *v = db.vib(id);
        if (v == nullptr) continue;
        for (const auto &f : v->file_list) {
            if (inside_root(f)) out.files.push_back("/" + f);
        }
        for (const auto &f : v->created_folders) {
            if (inside_root(f)) out.folders.push_back("/" + f);
        }
        out.files.push_back(v->record);
    }
    out.files.push_back(c.record);
}

// The files of a removal that go: each once, and none that an installed
// VIB staying (not in leaving) still lists, as an overlay and the VIB it
// overlays list the files they share.
std::vector<std::string> files_going(const ImageDb &db, const Removal &r,
                                     const std::set<std::string> &leaving) {
    std::set<std::string> held;
    for (const auto &v : db.vibs) {
        if (leaving.contains(v.id)) continue;
        for (const auto &f : v.file_list)
            held.insert("/" + f);
    }
    std::vector<std::string> going;
    std::set<std::string> seen;
    for (const auto &f : r.files) {
        if (!held.contains(f) && seen.insert(f).second) going.push_back(f);
    }
    return going;
}

// The record of an installed VIB or component at path, if any.
std::string record_owner(const ImageDb &db, const std::string &path) {
    for (const auto &v : db.vibs) {
        if (v.record == path) return "VIB " + v.id;
    }
    for (const auto &c : db.components) {
        if (c.record == path) return "component " + c.name;
    }
    return "";
}

// The first file of an incoming VIB that another VIB lists, installed and
// staying (not in leaving) or incoming before it, when neither of the two
// is an overlay: "" or the message naming both. Every earlier holder of a
// path is compared: an overlay among them lets each of the others write
// the file, not two others over each other.
std::string file_conflict(const ImageDb &db, const std::set<std::string> &leaving,
                          const std::vector<const depot::Vib *> &incoming) {
    struct Owner {
        std::string id;
        bool overlay = false;
        bool installed = false;
    };
    std::map<std::string, std::vector<Owner>> owners;
    for (const auto &v : db.vibs) {
        if (leaving.contains(v.id)) continue;
        for (const auto &f : v.file_list)
            owners[f].push_back(Owner{v.id, v.overlay, true});
    }
    for (const depot::Vib *v : incoming) {
        for (const auto &f : v->file_list) {
            std::vector<Owner> &held = owners[f];
            for (const Owner &o : held) {
                if (v->overlay || o.overlay) continue;
                return "VIB " + v->id + " and the " + (o.installed ? "installed " : "") + "VIB " +
                       o.id + " both hold /" + f + ", and neither is an overlay";
            }
            held.push_back(Owner{v->id, v->overlay, false});
        }
    }
    return "";
}

// Whether the installed component has exactly the bundle's VIBs.
bool same_content(const ImageDb &db, const InstalledComponent &installed, const depot::Component &c,
                  const depot::Bundle &bundle) {
    // As sets the ids compare without regard to their order or to repeats.
    std::set<std::string> a(installed.vib_ids.begin(), installed.vib_ids.end());
    std::set<std::string> b(c.vib_ids.begin(), c.vib_ids.end());
    if (a != b) return false;
    for (const auto &id : c.vib_ids) {
        const InstalledVib *iv = db.vib(id);
        const depot::Vib *bv = bundle.vib(id);
        // The same ids are not enough: a VIB rebuilt under its old version keeps its id but has
        // another checksum. A VIB missing from either side counts as different content.
        if (iv == nullptr || bv == nullptr || iv->sha256 != bv->sha256) return false;
    }
    return true;
}

// Which of the incoming VIBs puts each payload file in place, where two
// write one path (the conflict check lets that through only when one is
// an overlay): the overlay, which overwrites the other's file, or the
// later of two overlays. Path -> index in incoming.
std::map<std::string, std::size_t> file_writers(const std::vector<const depot::Vib *> &incoming) {
    std::map<std::string, std::size_t> writer;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        for (const auto &f : incoming[i]->payload_files) {
            if (f.directory) continue;
            const auto [at, fresh] = writer.emplace(f.path, i);
            if (!fresh && (incoming[i]->overlay || !incoming[at->second]->overlay)) at->second = i;
        }
    }
    return writer;
}

// Stages each payload file of the incoming VIB at index into the
// transaction as it is read from the bundle; a file another VIB puts in
// place is passed over.
class StagingSink final : public depot::PayloadSink {
  public:
    StagingSink(Transaction &t, const std::map<std::string, std::size_t> &writers,
                std::size_t index)
        : t_(t), writers_(writers), index_(index) {}
    std::string file(const depot::PayloadFile &f) override {
        const auto at = writers_.find(f.path);
        passed_over_ = at != writers_.end() && at->second != index_;
        if (passed_over_) return "";
        return t_.stage("/" + f.path, f.mode);
    }
    std::string bytes(std::span<const unsigned char> piece) override {
        if (passed_over_) return "";
        return t_.append({reinterpret_cast<const char *>(piece.data()), piece.size()});
    }

  private:
    Transaction &t_;
    const std::map<std::string, std::size_t> &writers_;
    std::size_t index_;
    bool passed_over_ = false;
};

int apply(const std::string &root, const Output &out, const Values &values) {
    const std::string depot = values.at("depot").front();
    if (depot.empty() || depot.front() != '/')
        return host_error("ValueError",
                          "Depot path '" + depot +
                              "' is not absolute: -d takes the absolute path of the offline "
                              "bundle, e.g. " +
                              "/vmfs/volumes/datastore1/zul-tools-offline-bundle.zip. Nothing was "
                              "changed.");
    depot::Bundle bundle;
    if (const std::string why = depot::read_bundle(depot, bundle); !why.empty())
        return host_error("BundleFormatError", "Offline bundle " + depot + " cannot be used: " +
                                                   why + ". Nothing was changed.");
    if (bundle.components.empty())
        return host_error("BundleFormatError",
                          "Offline bundle " + depot + " holds no component. Nothing was changed.");
    for (const auto &v : bundle.vibs) {
        if (!v.present)
            return host_error("BundleFormatError", "Offline bundle " + depot + " lacks VIB " +
                                                       v.id + " (" + v.relative_path +
                                                       "). Nothing was changed.");
        for (const auto &f : v.payload_files) {
            if (!inside_root(f.path))
                return host_error("VibFormatError", "VIB " + v.id + " has the payload path '" +
                                                        f.path +
                                                        "', outside the host. Nothing was "
                                                        "changed.");
            if (kept_state(f.path))
                return host_error("VibFormatError",
                                  "VIB " + v.id + " has the payload path '" + f.path +
                                      "', in the image database or other state that esxcli "
                                      "keeps for itself. Nothing was changed.");
        }
        if (const std::string why = depot::check_folder_entries(v); !why.empty())
            return host_error("VibFormatError", why + ". Nothing was changed.");
        if (const std::string why = depot::check_extensibility(v); !why.empty())
            return host_error("VibValidationError", why + ". Nothing was changed.");
    }
    Acceptance host = Acceptance::partner;
    if (const std::string why = read_acceptance(root, host); !why.empty())
        return host_error("AcceptanceConfigError", why + ". Nothing was changed.");
    // The host's level comes first: --no-sig-check skips signatures, never
    // the level.
    for (const auto &v : bundle.vibs) {
        if (below(v.acceptance, host))
            return host_error("AcceptanceConfigError", level_refusal(v, host));
    }
    // A community VIB needs no signature. The levels above need one, and
    // the stand-in verifies none, so it refuses them as a host refuses an
    // unsigned VIB, unless the check is skipped.
    if (!values.contains("no-sig-check")) {
        for (const auto &v : bundle.vibs) {
            if (v.acceptance != Acceptance::community)
                return host_error(
                    "VibSignatureError",
                    "VIB " + v.id + " is at acceptance level " +
                        depot::descriptor_word(v.acceptance) +
                        ", which needs a signature: Could not find a trusted signer (the stand-in "
                        "verifies no signature; --no-sig-check installs without the check). "
                        "Nothing was changed.");
        }
    }
    ImageDb db;
    if (const std::string why = read_image_db(root, db); !why.empty())
        return host_error("InstallationError",
                          "The image database cannot be read: " + why + ". Nothing was changed.");

    std::vector<std::string> installed;
    std::vector<std::string> removed;
    std::vector<std::string> skipped;
    Removal removals;
    std::set<std::string> leaving;        // installed VIBs this apply replaces
    std::vector<const depot::Vib *> vibs; // the VIBs it installs
    std::vector<const depot::Component *> bulletins;
    bool reboot = false;
    const std::string date = now_iso();
    for (const depot::Component &c : bundle.components) {
        const std::string shown = c.name + "_" + c.version;
        // The records are files named by the bundle's ids: an id that
        // would lead out of the image database is refused.
        if (!plain_name(c.bulletin_id))
            return host_error("BundleFormatError", "Bulletin id '" + c.bulletin_id +
                                                       "' cannot name a record file. Nothing was "
                                                       "changed.");
        for (const auto &id : c.vib_ids) {
            if (!plain_name(id))
                return host_error("BundleFormatError", "VIB id '" + id +
                                                           "' cannot name a record file. Nothing "
                                                           "was changed.");
        }
        const InstalledComponent *have = db.component(c.name);
        if (have != nullptr) {
            const int order = compare_versions(c.version, have->version);
            if (order < 0)
                return host_error("DowngradeError",
                                  "Component " + shown + " is older than the installed " +
                                      have->name + "_" + have->version +
                                      ": a lower version is not applied over a higher one "
                                      "(remove the installed one first). Nothing was changed.");
            if (order == 0) {
                if (!same_content(db, *have, c, bundle))
                    return host_error(
                        "InstallationError",
                        "Component " + shown +
                            " is installed with the same version but other content (its VIBs "
                            "or their checksums differ): a new release needs a new version. "
                            "Nothing was changed.");
                skipped.push_back(shown);
                continue;
            }
            removal_of(db, *have, removals);
            leaving.insert(have->vib_ids.begin(), have->vib_ids.end());
            removed.push_back(have->name + "_" + have->version);
        }
        for (const auto &id : c.vib_ids) {
            const depot::Vib *found = bundle.vib(id);
            if (found == nullptr) {
                std::string message = "Component ";
                message.append(shown)
                    .append(" names VIB ")
                    .append(id)
                    .append(", which the bundle lacks. Nothing was changed.");
                return host_error("BundleFormatError", message);
            }
            vibs.push_back(found);
        }
        bulletins.push_back(&c);
        reboot = reboot || c.reboot_required;
        installed.push_back(shown);
    }
    if (const std::string why = file_conflict(db, leaving, vibs); !why.empty())
        return host_error("FileConflictError", why + ". Nothing was changed.");
    if (vibs.empty() && bulletins.empty())
        return out.result("Installation Result",
                          install_result(installed, removed, skipped, reboot));
    const auto vib_record_path = [](const depot::Vib &v) {
        return std::string(kVibDir) + "/" + v.id + ".xml";
    };
    const auto bulletin_record_path = [](const depot::Component &c) {
        return std::string(kBulletinDir) + "/" + c.bulletin_id + ".xml";
    };
    // A record of an installed VIB or component that stays is never
    // written over.
    const std::set<std::string> going(removals.files.begin(), removals.files.end());
    std::vector<std::pair<std::string, std::string>> record_paths; // path, what it records
    record_paths.reserve(vibs.size() + bulletins.size());
    for (const depot::Vib *v : vibs)
        record_paths.emplace_back(vib_record_path(*v), "VIB " + v->id);
    for (const depot::Component *c : bulletins)
        record_paths.emplace_back(bulletin_record_path(*c), "component " + c->name);
    for (const auto &[path, what] : record_paths) {
        const std::string owner = record_owner(db, path);
        if (!owner.empty() && !going.contains(path))
            return host_error("InstallationError", std::string("The record ")
                                                       .append(path)
                                                       .append(" of ")
                                                       .append(what)
                                                       .append(" is that of the installed ")
                                                       .append(owner)
                                                       .append(". Nothing was changed."));
    }

    // Room for every new file in the root; what is replaced is only moved.
    std::uint64_t needed = 0;
    for (const depot::Vib *v : vibs)
        needed += v->payload_bytes;
    std::uint64_t free_bytes = 0;
    if (const std::string why = free_space(root, free_bytes); !why.empty())
        return host_error("InstallationError", why + ". Nothing was changed.");
    if (needed > free_bytes)
        return host_error("InstallationError",
                          "The bundle's payloads need " + std::to_string(needed) +
                              " bytes, and the host root has " + std::to_string(free_bytes) +
                              " bytes free. Nothing was changed.");

    Transaction t;
    const auto failed = [&t](const std::string &why) {
        return host_error("InstallationError",
                          "Installing failed: " + why + "." +
                              (t.undone() ? " The host was left as it was." : ""));
    };
    if (const std::string why = t.begin(root); !why.empty()) return failed(why);
    // A file or record that the new release writes again is replaced, not
    // removed: a record keeps its path where a bulletin id or a VIB stays.
    std::set<std::string> written;
    for (const depot::Vib *v : vibs) {
        for (const auto &f : v->payload_files)
            written.insert("/" + f.path);
    }
    for (const auto &[path, what] : record_paths)
        written.insert(path);
    for (const auto &f : files_going(db, removals, leaving)) {
        if (!written.contains(f)) t.remove(f);
    }
    const std::map<std::string, std::size_t> writers = file_writers(vibs);
    for (std::size_t i = 0; i < vibs.size(); ++i) {
        for (const auto &f : vibs[i]->payload_files) {
            if (f.directory) t.make_folder("/" + f.path, f.mode);
        }
        StagingSink sink(t, writers, i);
        if (const std::string why = depot::stream_payload(*vibs[i], sink); !why.empty())
            return failed(why);
    }
    // Each folder the install makes, or a removed release made and the new
    // one still uses, is recorded with the first VIB that needs it; the
    // other folders of removed releases go when they are empty.
    std::vector<std::string> unowned = t.folders_to_make();
    unowned.insert(unowned.end(), removals.folders.begin(), removals.folders.end());
    std::vector<std::vector<std::string>> created(vibs.size());
    for (std::size_t i = 0; i < vibs.size(); ++i) {
        for (auto it = unowned.begin(); it != unowned.end();) {
            const bool needed =
                std::any_of(vibs[i]->payload_files.begin(), vibs[i]->payload_files.end(),
                            [&it](const depot::PayloadFile &f) {
                                return at_or_under(folder_of("/" + f.path), *it) ||
                                       (f.directory && "/" + f.path == *it);
                            });
            if (needed) {
                created[i].push_back(*it);
                it = unowned.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &f : unowned)
        t.remove_folder(f);
    for (std::size_t i = 0; i < vibs.size(); ++i) {
        if (const std::string why =
                t.write(vib_record_path(*vibs[i]),
                        vib_record(vibs[i]->metadata_xml, date, created[i]), 0644);
            !why.empty())
            return failed(why);
    }
    for (const depot::Component *c : bulletins) {
        if (const std::string why = t.write(bulletin_record_path(*c), c->bulletin_xml, 0644);
            !why.empty())
            return failed(why);
    }
    if (const std::string why = t.commit(); !why.empty()) return failed(why);
    return out.result("Installation Result", install_result(installed, removed, skipped, reboot));
}

int remove(const std::string &root, const Output &out, const Values &values) {
    ImageDb db;
    if (const std::string why = read_image_db(root, db); !why.empty())
        return host_error("InstallationError",
                          "The image database cannot be read: " + why + ". Nothing was changed.");
    Removal removal;
    std::set<std::string> leaving; // the VIBs of the components removed
    std::vector<std::string> removed;
    bool reboot = false;
    for (const auto &name : values.at("component")) {
        const InstalledComponent *c = db.component(name);
        if (c == nullptr)
            return host_error("NoMatchError", "No component named '" + name +
                                                  "' is installed. Nothing was changed.");
        if (std::find(removed.begin(), removed.end(), c->name + "_" + c->version) != removed.end())
            continue;
        removal_of(db, *c, removal);
        leaving.insert(c->vib_ids.begin(), c->vib_ids.end());
        removed.push_back(c->name + "_" + c->version);
        for (const auto &id : c->vib_ids) {
            const InstalledVib *v = db.vib(id);
            if (v != nullptr && !v->live_remove) reboot = true;
        }
    }
    Transaction t;
    std::string why = t.begin(root);
    if (why.empty()) {
        for (const auto &f : files_going(db, removal, leaving))
            t.remove(f);
        for (const auto &f : removal.folders)
            t.remove_folder(f);
        why = t.commit();
    }
    if (!why.empty())
        return host_error("InstallationError",
                          "Removing failed: " + why + "." +
                              (t.undone() ? " The host was left as it was." : ""));
    return out.result("Removal Result", install_result({}, removed, {}, reboot));
}

int acceptance_set(const std::string &root, const Output &out, const Values &values) {
    const std::string &word = values.at("level").front();
    const auto level = depot::acceptance_from_host_level(word);
    if (!level)
        return host_error("AcceptanceConfigError",
                          "'" + word + "' is not an acceptance level: one of " + kLevels + ".");
    ImageDb db;
    if (const std::string why = read_image_db(root, db); !why.empty())
        return host_error("AcceptanceConfigError", "The image database cannot be read: " + why);
    std::string lower;
    for (const auto &v : db.vibs) {
        if (v.acceptance && below(*v.acceptance, *level))
            lower += (lower.empty() ? "" : ", ") + v.id;
    }
    if (!lower.empty())
        return host_error("AcceptanceConfigError",
                          std::string("Unable to set acceptance level of ") +
                              depot::descriptor_word(*level) + " due to installed VIBs " + lower +
                              " having a lower acceptance level.");
    const std::vector<FileChange> change = {
        {kAcceptanceFile, std::string(depot::descriptor_word(*level)) + "\n", 0644}};
    if (const std::string why = apply_changes(root, change); !why.empty())
        return host_error("AcceptanceConfigError", "Cannot store the acceptance level: " + why);
    return out.text(std::string("Host acceptance level changed to '") + depot::host_level(*level) +
                    "'.");
}

int component_list(const std::string &root, const Output &out) {
    ImageDb db;
    if (const std::string why = read_image_db(root, db); !why.empty())
        return host_error("InstallationError", "The image database cannot be read: " + why);
    std::vector<std::vector<std::string>> rows;
    for (const auto &c : db.components) {
        // A component has no level of its own; it is shown with the least trusted one among its
        // VIBs. One partner and one community VIB give CommunitySupported. It stays unset, and the
        // cell blank, when no VIB has a known level.
        std::optional<Acceptance> lowest;
        for (const auto &id : c.vib_ids) {
            const InstalledVib *v = db.vib(id);
            // The first known level is taken as it is; after that only a lower one replaces it.
            if (v != nullptr && v->acceptance && (!lowest || below(*v->acceptance, *lowest)))
                lowest = v->acceptance;
        }
        rows.push_back(
            {c.name, c.ui_string, c.version, c.version_ui, c.vendor, level_name(lowest)});
    }
    return out.table(
        {"Name", "DisplayName", "Version", "DisplayVersion", "Vendor", "AcceptanceLevel"}, rows);
}

int vib_list(const std::string &root, const Output &out) {
    ImageDb db;
    if (const std::string why = read_image_db(root, db); !why.empty())
        return host_error("InstallationError", "The image database cannot be read: " + why);
    std::vector<std::vector<std::string>> rows;
    for (const auto &v : db.vibs) {
        // The host's names of the platforms: its own (embeddedEsx) is
        // "host", a data processing unit's (esxio) "dpu".
        std::string platforms;
        for (const auto &p : v.platforms) {
            // Other product names are shown unchanged, so embeddedEsx and esxio together give
            // "host,dpu".
            const std::string shown = p == "embeddedEsx" ? "host" : p == "esxio" ? "dpu" : p;
            platforms += (platforms.empty() ? "" : ",") + shown;
        }
        // The cells must keep the order of the headings below. substr(0, 10) cuts a time such as
        // 2024-05-06T07:08:09 to its date and leaves an empty text empty.
        rows.push_back({v.name, v.version, v.vendor, level_name(v.acceptance),
                        v.install_date.substr(0, 10), platforms});
    }
    return out.table({"Name", "Version", "Vendor", "AcceptanceLevel", "InstallDate", "Platforms"},
                     rows);
}

} // namespace

std::pair<std::string, std::string> software_namespace() {
    const Extension e = builtins();
    return {"software", e.namespaces.at("software")};
}

int run_software(const std::string &root, const std::string &formatter, bool help,
                 const std::vector<std::string> &words) {
    const Extension ext = builtins();
    std::string path = "software";
    const ExtCommand *command = nullptr;
    std::size_t i = 0;
    for (; i < words.size() && !words[i].starts_with("-"); ++i) {
        const std::string next = path + "." + words[i];
        if (ext.namespaces.contains(next)) {
            path = next;
            continue;
        }
        for (const auto &c : ext.commands) {
            if (c.path == next) command = &c;
        }
        if (command == nullptr) {
            std::string typed = "software";
            for (std::size_t k = 0; k <= i; ++k)
                typed += " " + words[k];
            std::fprintf(stderr, "Error: Unknown command or namespace %s\n", typed.c_str());
            return 1;
        }
        ++i;
        break;
    }
    const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i),
                                        words.end());
    const bool rest_help = std::find(rest.begin(), rest.end(), "--help") != rest.end();
    if (command == nullptr) {
        if (!rest.empty() && !rest_help) {
            std::fprintf(stderr, "Error: Invalid option %s\n", rest[0].c_str());
            return 1;
        }
        if (!print(namespace_help(ext, path))) return 1;
        return help || rest_help ? 0 : 1;
    }
    if (help || rest_help) return print(command_help(*command)) ? 0 : 1;
    Values values;
    std::string message;
    if (!parse_options(*command, rest, values, message)) {
        std::fprintf(stderr, "Error: %s\n", message.c_str());
        return 1;
    }
    const Output out(formatter.empty() ? "simple" : formatter);
    if (!out.valid()) {
        std::fprintf(stderr, "Error: the stand-in prints esxcli software answers in the simple and "
                             "json forms only\n");
        return 1;
    }
    // One command at a time; what an ended one left half done is finished
    // or undone before anything is read.
    HostLock lock;
    if (const std::string why = lock_host(root, lock); !why.empty())
        return host_error("InstallationError", "The host's image cannot be used: " + why + ".");
    const std::string &c = command->path;
    if (c == "software.acceptance.get") {
        Acceptance level = Acceptance::partner;
        if (const std::string why = read_acceptance(root, level); !why.empty())
            return host_error("AcceptanceConfigError", why);
        return out.text(depot::host_level(level));
    }
    if (c == "software.acceptance.set") return acceptance_set(root, out, values);
    if (c == "software.component.apply") return apply(root, out, values);
    if (c == "software.component.remove") return remove(root, out, values);
    if (c == "software.component.list") return component_list(root, out);
    return vib_list(root, out);
}

} // namespace zul::esxcli_sim
