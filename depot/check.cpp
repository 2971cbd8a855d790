// The bundle's pointers followed from file to file, and every tie checked
// on the way. Each message names the member and the tie that broke.
#include "archive_io.h"
#include "bundle.h"
#include "descriptor.h"
#include "xml.h"

#include <map>
#include <set>

namespace zul::depot {

namespace {

// Follows a bundle from index.xml to the vendor index, from there to the metadata zip, and on to
// the bulletin and VIB documents and VIB files. Control enters at read_bundle, which unpacks the
// zip and hands it to check_bundle. That calls the helpers in order, because each step supplies
// the member name or table the next one needs. Functions that check return an empty string for
// success and otherwise a message, and the first message ends the run. The Bundle being filled is
// shared state, so after a failure it can hold part of the data.
constexpr std::string_view kContentType = "http://www.vmware.com/depotmanagement/esx";
constexpr std::string_view kProductLine = "embeddedEsx";

std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A member named relative to the folder of the member that names it.
std::string beside(std::string_view from, std::string_view name) {
    // The slash stays with the folder part, so from "a/b.xml" and "c.zip" comes "a/c.zip". With no
    // slash in from, the name is returned as it is, relative to the top of the bundle. Components
    // such as ".." are not folded.
    const auto slash = from.rfind('/');
    if (slash == std::string_view::npos) return std::string(name);
    return std::string(from.substr(0, slash + 1)) + std::string(name);
}

std::string platform_text(const Platform &p) {
    return "productLineID '" + p.product_line + "' version '" + p.version + "'";
}

// Keeps the raw text next to the parsed tree because both are needed later: the text for byte
// comparison and for storing in the Bundle, the tree for field checks. Nodes reached through
// root() belong to doc and must not be used after the Doc is gone.
struct Doc {
    std::string member;
    std::string bytes;
    xml::UniqueDoc doc;
    xmlNode *root() const { return xmlDocGetRootElement(doc.get()); }
};

// Fills vi step by step and copies the vendor index's bytes out, so that check_bundle can compare
// them with the copy inside the metadata zip. On a message, vi may already hold the fields read
// before the fault.
std::string read_index(const Archive &zip, VendorIndex &vi, Bytes &vendor_index_bytes) {
    const Member *index = zip.find("index.xml");
    if (index == nullptr) return "the bundle holds no index.xml";
    // A member can be listed without its bytes, so finding it is not enough; the bytes are tested
    // separately before they are dereferenced.
    if (!index->bytes) return "index.xml: its bytes are not in the bundle";
    const auto doc = xml::parse(as_text(*index->bytes));
    if (!doc) return "index.xml is not well-formed XML";
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (xml::name(root) != "vendorList") return "index.xml: the root element is not <vendorList>";
    const auto vendors = xml::children_named(root, "vendor");
    // Exactly one vendor is accepted, because all that follows hangs on a single index file. Zero
    // and two both end here, with the count in the message.
    if (vendors.size() != 1)
        return "index.xml lists " + std::to_string(vendors.size()) + " vendors; one is expected";
    const xmlNode *v = vendors[0];
    // A missing element and an empty one both become "", so the single empty() test further down
    // covers both cases.
    vi.vendor_name = xml::child_text(v, "name").value_or("");
    vi.vendor_code = xml::child_text(v, "code").value_or("");
    const std::string indexfile = xml::child_text(v, "indexfile").value_or("");
    std::string folder = xml::child_text(v, "relativePath").value_or("");
    // Makes plain concatenation work: folder "x" and index file "i.xml" give "x/i.xml". An empty
    // folder stays empty, since adding a slash would give "/i.xml", a different member name.
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    vi.content_type = xml::child_text(xml::child(v, "content"), "type").value_or("");
    if (vi.vendor_name.empty()) return "index.xml: the vendor has no <name>";
    if (vi.vendor_code.empty()) return "index.xml: the vendor has no <code>";
    if (indexfile.empty()) return "index.xml: the vendor has no <indexfile>";
    if (vi.content_type != kContentType)
        return "index.xml: content type '" + vi.content_type + "' is not " +
               std::string(kContentType);
    vi.index_member = folder + indexfile;

    const Member *vendor_index = zip.find(vi.index_member);
    if (vendor_index == nullptr || !vendor_index->bytes)
        return "index.xml names indexfile " + vi.index_member + ", which the bundle lacks";
    // Copied before parsing and kept byte for byte. The later comparison with the metadata zip's
    // copy is on bytes, not on XML meaning.
    vendor_index_bytes = *vendor_index->bytes;
    const auto vdoc = xml::parse(as_text(vendor_index_bytes));
    if (!vdoc) return vi.index_member + " is not well-formed XML";
    const xmlNode *vroot = xmlDocGetRootElement(vdoc.get());
    if (xml::name(vroot) != "metaList")
        return vi.index_member + ": the root element is not <metaList>";
    const auto metas = xml::children_named(vroot, "metadata");
    // One metadata entry is required, as only one product, version and url can be kept in vi.
    if (metas.size() != 1)
        return vi.index_member + " lists " + std::to_string(metas.size()) +
               " metadata entries; one is expected";
    vi.product_id = xml::child_text(metas[0], "productId").value_or("");
    vi.version = xml::child_text(metas[0], "version").value_or("");
    const std::string url = xml::child_text(metas[0], "url").value_or("");
    if (vi.product_id != kProductLine)
        return vi.index_member + ": productId '" + vi.product_id + "' is not " +
               std::string(kProductLine);
    if (vi.version.empty()) return vi.index_member + " gives no host <version>";
    if (url.empty()) return vi.index_member + " gives no metadata <url>";
    // The url is resolved against the folder of the vendor index, not the top of the bundle. For
    // index "x/i.xml" and url "m.zip" the metadata member is "x/m.zip".
    vi.metadata_member = beside(vi.index_member, url);
    return "";
}

// The XML members of the metadata zip, sorted by their root element.
struct Metadata {
    // Each list keeps the order of the zip's members. check_bundle stores pointers to elements of
    // bulletins, so that list must not grow once those are taken.
    std::vector<Doc> vendor_index_copies, responses, bulletins, vibs;
};

// Sorts by root element and ignores file names beyond the ".xml" ending. A document with another
// root is dropped without a message, but it must still parse, since one malformed XML member fails
// the whole zip.
std::string sort_metadata(const Archive &meta, const std::string &meta_name, Metadata &out) {
    for (const Member &m : meta.members) {
        if (!m.name.ends_with(".xml")) continue;
        Doc d;
        d.member = m.name;
        d.bytes = as_text(*m.bytes);
        d.doc = xml::parse(d.bytes);
        if (!d.doc) return meta_name + ": " + m.name + " is not well-formed XML";
        // This view is used only for the comparisons below. Each branch moves d away, so nothing
        // may read d after its push_back.
        const std::string_view root = xml::name(d.root());
        if (root == "metaList") {
            out.vendor_index_copies.push_back(std::move(d));
        } else if (root == "metadataResponse") {
            out.responses.push_back(std::move(d));
        } else if (root == "bulletin") {
            out.bulletins.push_back(std::move(d));
        } else if (root == "vib") {
            out.vibs.push_back(std::move(d));
        }
    }
    return "";
}

// The tie between the metadata document's <vib> of a bulletin and the VIB's
// own document.
std::string check_listed_vib(const xmlNode *listed, const Vib &vib, const std::string &where) {
    // Compares field by field and stops at the first difference. The vib argument must already
    // have been through parse_descriptor and carry its relative path, packed size and sha256,
    // which check_bundle sets before it calls here.
    const std::string at = where + ": VIB " + vib.id + ": ";
    // The want member is a reference to a string inside vib, so a Field is good only while vib
    // lives and is unchanged. Here it does not outlast the loop.
    struct Field {
        const char *element;
        const std::string &want;
    };
    for (const Field &f : {Field{"name", vib.name}, Field{"version", vib.version},
                           Field{"vendor", vib.vendor}, Field{"vibType", vib.type}}) {
        const auto got = xml::child_text(listed, f.element);
        // An optional is compared with a string, so a missing element is unequal to any wanted
        // value, even an empty one. The value_or("") only shapes the message.
        if (got != f.want)
            return at + "<" + f.element + "> '" + got.value_or("") + "' differs from " +
                   vib.metadata_member + "'s '" + f.want + "'";
    }
    // The expected word comes from the flag parse_descriptor derived from the two live settings.
    // If live install is allowed and live remove is not, the flag is true and the document must
    // say "true".
    const std::string reboot = vib.reboot_required ? "true" : "false";
    const auto got_reboot = xml::child_text(xml::child(listed, "postInstall"), "rebootRequired");
    if (got_reboot != reboot)
        return at + "<rebootRequired> is '" + got_reboot.value_or("") + "', not " + reboot +
               " (live install " + (vib.live_install ? "and" : "or") + " live remove " +
               (vib.live_install && vib.live_remove ? "allowed" : "not allowed") + ")";
    const xmlNode *reqs = xml::child(listed, "systemReqs");
    const std::string maintenance = vib.maintenance_mode ? "true" : "false";
    if (const auto got = xml::child_text(reqs, "maintenanceMode"); got != maintenance)
        return at + "<maintenanceMode> '" + got.value_or("") + "' differs from " +
               vib.metadata_member + "'s '" + maintenance + "'";
    const auto sw = platform_of(xml::child(reqs, "swPlatform"));
    // A platform named by the VIB must be repeated here with the same product line and version;
    // the locale is not compared. If the VIB names none, the element may be absent or have an
    // empty version, and only a concrete version is refused.
    if (vib.platform) {
        if (!sw || sw->product_line != vib.platform->product_line ||
            sw->version != vib.platform->version)
            return at + "<swPlatform> " + (sw ? platform_text(*sw) : std::string("is missing")) +
                   ", the VIB's <softwarePlatform> " + platform_text(*vib.platform);
    } else if (sw && !sw->version.empty()) {
        return at + "<swPlatform> " + platform_text(*sw) +
               ", the VIB's <system-requires> names no release";
    }
    const xmlNode *file = xml::child(listed, "vibFile");
    const auto path = xml::child_text(file, "relativePath");
    if (path != vib.relative_path)
        return at + "<relativePath> '" + path.value_or("") + "' differs from " +
               vib.metadata_member + "'s '" + vib.relative_path + "'";
    // parse_count gives no value for a missing or malformed size, and no value never equals
    // packed_size, so those cases fail like a wrong number.
    const auto size = parse_count(xml::child_text(file, "packedSize").value_or(""));
    if (size != vib.packed_size)
        return at + "<packedSize> differs from " + vib.metadata_member + "'s " +
               std::to_string(vib.packed_size);
    const xmlNode *sum = xml::child(file, "checksum");
    // The type is checked before the value, so a digest of another kind is reported as a missing
    // sha-256 and not as a difference.
    if (xml::child_text(sum, "checksumType") != "sha-256")
        return at + "<vibFile> gives no sha-256 checksum";
    if (xml::child_text(sum, "checksum") != vib.sha256)
        return at + "<vibFile> sha-256 differs from " + vib.metadata_member + "'s";
    return "";
}

// The bulletin's own fields, from either of its two documents.
std::string read_component(const xmlNode *b, const std::string &where, Component &c) {
    // These texts are optional here and default to "". The id is read first because the messages
    // below quote it. An empty id passes this function and is stopped in check_bundle, where no
    // bulletin document can be filed under it.
    c.bulletin_id = xml::child_text(b, "id").value_or("");
    c.vendor = xml::child_text(b, "vendor").value_or("");
    c.summary = xml::child_text(b, "summary").value_or("");
    c.description = xml::child_text(b, "description").value_or("");
    c.kb_url = xml::child_text(b, "kbUrl").value_or("");
    c.contact = xml::child_text(b, "contact").value_or("");
    c.release_date = xml::child_text(b, "releaseDate").value_or("");
    c.release_type = xml::child_text(b, "releaseType").value_or("");
    const xmlNode *ns = xml::child(b, "componentNameSpec");
    const xmlNode *vs = xml::child(b, "componentVersionSpec");
    // Both spec elements are required before their attributes are read, since name and version of
    // the component come from nowhere else.
    if (ns == nullptr)
        return where + ": bulletin " + c.bulletin_id +
               " has no <componentNameSpec>: a legacy bulletin, not a component";
    if (vs == nullptr)
        return where + ": bulletin " + c.bulletin_id +
               " has no <componentVersionSpec>: a legacy bulletin, not a component";
    c.name = xml::attribute(ns, "name").value_or("");
    c.ui_string = xml::attribute(ns, "uiString").value_or("");
    c.version = xml::attribute(vs, "version").value_or("");
    c.version_ui = xml::attribute(vs, "uiString").value_or("");
    if (c.name.empty() || c.ui_string.empty())
        return where + ": bulletin " + c.bulletin_id +
               ": <componentNameSpec> lacks its name or uiString";
    if (c.version.empty() || c.version_ui.empty())
        return where + ": bulletin " + c.bulletin_id +
               ": <componentVersionSpec> lacks its version or uiString";
    // Cleared so that a reused Component does not keep platforms from an earlier read. The
    // dereference below is sound because platform_of returns no value only for a null node.
    c.platforms.clear();
    for (const xmlNode *p : xml::children_named(xml::child(b, "platforms"), "softwarePlatform"))
        c.platforms.push_back(*platform_of(p));
    if (c.platforms.empty())
        return where + ": bulletin " + c.bulletin_id + " names no <softwarePlatform>";
    return "";
}

// The two documents spell the list differently. In the metadata document each <vib> holds a
// <vibID>; in the bulletin's own document the <vibID> elements stand directly in the list. Both
// forms are reduced to plain ids in document order so they can be compared.
std::vector<std::string> listed_ids(const xmlNode *bulletin, bool spelled_out) {
    std::vector<std::string> ids;
    const xmlNode *list = xml::child(bulletin, "vibList");
    // A <vib> without an id still adds an empty entry. That keeps position i of the result in step
    // with the i-th <vib> node, which check_bundle relies on.
    if (spelled_out) {
        for (const xmlNode *v : xml::children_named(list, "vib"))
            ids.push_back(xml::child_text(v, "vibID").value_or(""));
    } else {
        for (const xmlNode *v : xml::children_named(list, "vibID"))
            ids.push_back(xml::text(v));
    }
    return ids;
}

// A name given twice would let two readers take different members.
std::string twice(const Archive &a) {
    // The set holds views into the member names, so the archive must stay unchanged during the
    // loop. The second occurrence makes insert report false, and its name is returned.
    std::set<std::string_view> names;
    for (const Member &m : a.members) {
        if (!names.insert(m.name).second) return m.name;
    }
    return "";
}

} // namespace

std::string check_bundle(const Archive &zip, Bundle &out) {
    out = Bundle{};
    if (auto name = twice(zip); !name.empty()) return "the bundle holds " + name + " twice";
    Bytes vendor_index_bytes;
    if (auto e = read_index(zip, out.vendor, vendor_index_bytes); !e.empty()) return e;
    const VendorIndex &vi = out.vendor;
    const std::string where = vi.metadata_member;

    // The metadata zip and what it holds.
    const Member *meta_member = zip.find(vi.metadata_member);
    if (meta_member == nullptr || !meta_member->bytes)
        return vi.index_member + " names metadata " + vi.metadata_member +
               ", which the bundle lacks";
    Archive meta;
    if (auto e = read_zip(*meta_member->bytes, meta); !e.empty())
        return vi.metadata_member + " is not a readable zip: " + e;
    if (auto name = twice(meta); !name.empty()) return cat(where, " holds ", name, " twice");
    Metadata md;
    if (auto e = sort_metadata(meta, where, md); !e.empty()) return e;
    if (md.vendor_index_copies.empty()) return where + " holds no copy of " + vi.index_member;
    for (const Doc &copy : md.vendor_index_copies) {
        if (copy.bytes != as_text(vendor_index_bytes))
            return where + ": " + copy.member + " differs from the bundle's " + vi.index_member;
    }
    if (md.responses.size() != 1)
        return where + " holds " + std::to_string(md.responses.size()) +
               " <metadataResponse> documents; one is expected";
    const Doc &response = md.responses[0];
    const std::string rwhere = where + ": " + response.member;
    if (xml::child_text(response.root(), "version") != "3.0")
        return rwhere + ": <version> is not 3.0";

    // Every <vib> document, by the id its fields make.
    std::map<std::string, std::size_t> vib_by_id;
    for (const Doc &d : md.vibs) {
        Vib v;
        if (auto e = parse_descriptor(d.root(), v); !e.empty())
            return cat(where, ": ", d.member, ": ", e);
        v.metadata_member = d.member;
        v.metadata_xml = d.bytes;
        const std::string at = where + ": " + d.member;
        v.relative_path = xml::child_text(d.root(), "relative-path").value_or("");
        if (v.relative_path.empty()) return at + " has no <relative-path>";
        const auto size = parse_count(xml::child_text(d.root(), "packed-size").value_or(""));
        if (!size) return at + " has no <packed-size>";
        v.packed_size = *size;
        for (const xmlNode *c : xml::children_named(d.root(), "checksum")) {
            if (xml::attribute(c, "checksum-type") == "sha-256") v.sha256 = xml::text(c);
        }
        if (v.sha256.empty()) return at + " has no sha-256 <checksum>";
        if (!vib_by_id.emplace(v.id, out.vibs.size()).second)
            return where + ": two <vib> documents describe " + v.id;
        out.vibs.push_back(std::move(v));
    }

    // Every bulletin of the metadata document against its own document.
    std::map<std::string, const Doc *> bulletin_docs;
    for (const Doc &d : md.bulletins) {
        const std::string id = xml::child_text(d.root(), "id").value_or("");
        if (id.empty()) return cat(where, ": ", d.member, " has no <id>");
        if (!bulletin_docs.emplace(id, &d).second)
            return cat(where, ": two bulletin documents have the id ", id);
    }
    std::set<std::string> listed_vibs, listed_bulletins;
    const auto bulletins = xml::children_named(response.root(), "bulletin");
    if (bulletins.empty()) return rwhere + " lists no bulletin";
    for (const xmlNode *b : bulletins) {
        Component c;
        if (auto e = read_component(b, rwhere, c); !e.empty()) return e;
        if (!listed_bulletins.insert(c.bulletin_id).second)
            return rwhere + " lists bulletin " + c.bulletin_id + " twice";
        const auto it = bulletin_docs.find(c.bulletin_id);
        if (it == bulletin_docs.end())
            return cat(rwhere, " lists bulletin ", c.bulletin_id, ", for which ", where,
                       " holds no bulletin document");
        const Doc &own = *it->second;
        c.bulletin_member = own.member;
        c.bulletin_xml = own.bytes;
        if (auto d = xml::difference(b, own.root(), {"vibList"}); !d.empty())
            return cat(where, ": ", own.member, " and ", response.member, " differ: ", d);
        const auto ids = listed_ids(b, true);
        if (ids != listed_ids(own.root(), false))
            return where + ": " + own.member + " and " + response.member +
                   " list different VIBs for bulletin " + c.bulletin_id;
        if (ids.empty()) return rwhere + ": bulletin " + c.bulletin_id + " lists no VIB";
        for (const Platform &p : c.platforms) {
            if (p.product_line != vi.product_id || p.version != vi.version)
                return where + ": bulletin " + c.bulletin_id + " platform " + platform_text(p) +
                       " differs from " + vi.index_member + "'s productId '" + vi.product_id +
                       "' version '" + vi.version + "'";
        }
        c.reboot_required = false;
        c.acceptance = Acceptance::certified;
        const auto listed = xml::children_named(xml::child(b, "vibList"), "vib");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto vit = vib_by_id.find(ids[i]);
            if (vit == vib_by_id.end())
                return cat(rwhere, " lists VIB ", ids[i], ", for which ", where,
                           " holds no <vib> document");
            Vib &v = out.vibs[vit->second];
            if (auto e = check_listed_vib(listed[i], v, rwhere); !e.empty()) return e;
            if (v.platform) {
                bool agrees = false;
                for (const Platform &p : c.platforms)
                    agrees = agrees || (p.product_line == v.platform->product_line &&
                                        p.version == v.platform->version);
                if (!agrees)
                    return where + ": " + v.metadata_member + ": <softwarePlatform> " +
                           platform_text(*v.platform) + " differs from bulletin " + c.bulletin_id +
                           "'s platforms";
            }
            listed_vibs.insert(v.id);
            c.vib_ids.push_back(v.id);
            c.acceptance = std::max(c.acceptance, v.acceptance);
            c.reboot_required = c.reboot_required || v.reboot_required;
        }
        out.components.push_back(std::move(c));
    }
    for (const auto &[id, d] : bulletin_docs) {
        if (!listed_bulletins.contains(id))
            return where + ": " + d->member + " is a bulletin that " + response.member +
                   " does not list";
    }

    // Each VIB: its file in the bundle, and its bytes against its documents.
    std::set<std::string> paths;
    std::uint64_t budget = kPayloadBudget;
    for (Vib &v : out.vibs) {
        if (!listed_vibs.contains(v.id))
            return where + ": " + v.metadata_member + " describes VIB " + v.id +
                   ", which no bulletin lists";
        if (!paths.insert(v.relative_path).second)
            return where + ": two VIBs have the relative path " + v.relative_path;
        const Member *file = zip.find(v.relative_path);
        if (file == nullptr)
            return v.metadata_member + " gives relative-path " + v.relative_path +
                   ", which the bundle lacks";
        if (file->size != v.packed_size)
            return v.relative_path + " is " + std::to_string(file->size) + " bytes, " +
                   v.metadata_member + " gives packed-size " + std::to_string(v.packed_size);
        if (!file->bytes) continue;
        if (sha256_hex(*file->bytes) != v.sha256)
            return v.relative_path + ": sha-256 differs from the checksum in " + v.metadata_member;
        Vib own;
        // One budget for the whole bundle: each VIB gets what the ones
        // before it left.
        if (auto e = read_vib(*file->bytes, own, budget); !e.empty())
            return v.relative_path + ": " + e;
        budget -= own.payload_bytes;
        const auto own_doc = xml::parse(own.descriptor_xml);
        const auto meta_doc = xml::parse(v.metadata_xml);
        if (!own_doc || !meta_doc) return v.relative_path + ": descriptor.xml cannot be read";
        // The metadata copy is the descriptor plus where the file is.
        if (auto d = xml::difference(xmlDocGetRootElement(meta_doc.get()),
                                     xmlDocGetRootElement(own_doc.get()),
                                     {"relative-path", "packed-size", "checksum"});
            !d.empty())
            return v.metadata_member + " and the descriptor in " + v.relative_path +
                   " differ: " + d;
        v.present = true;
        v.bytes = std::move(own.bytes);
        v.descriptor_xml = std::move(own.descriptor_xml);
        v.payload_files = std::move(own.payload_files);
        v.payload_bytes = own.payload_bytes;
    }
    return "";
}

std::string read_bundle(const std::string &path, Bundle &out) {
    // The raw file and the archive are local and end with this call; what the caller keeps is in
    // out.
    Bytes bytes;
    if (auto e = read_file(path, bytes); !e.empty()) return e;
    Archive zip;
    if (auto e = read_zip(bytes, zip); !e.empty()) return path + " is not a readable zip: " + e;
    return check_bundle(zip, out);
}

// A linear search that returns null when no VIB has the id. The pointer leads into vibs and lasts
// only until that vector is changed or the Bundle is destroyed.
const Vib *Bundle::vib(std::string_view id) const {
    for (const auto &v : vibs) {
        if (v.id == id) return &v;
    }
    return nullptr;
}

// Searches by component name, not by bulletin id, and returns the first match in the metadata
// document's order. The pointer has the same lifetime rule as the one from vib().
const Component *Bundle::component(std::string_view name) const {
    for (const auto &c : components) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

} // namespace zul::depot
