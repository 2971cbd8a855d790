// The offline bundle of one VIB: every document built with libxml2 from the
// VIB's own descriptor, size and sha-256, and both zips with libarchive.
#include "bundle.h"
#include "host_rules.h"
#include "xml.h"

#include <libxml/tree.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>

namespace zul::depot {

namespace {

using Settings = BundleSettings;

std::string lower(std::string s) {
    // The cast to unsigned char is needed: tolower is undefined for a negative char, which a byte
    // of UTF-8 text can be.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "2023-11-14T22:13:20.000000+00:00" -> seconds since the epoch (UTC).
bool release_epoch(const std::string &date, std::int64_t &out) {
    // The fraction of a second is read past and dropped. A time at or before 1970-01-01T00:00:00
    // gives false too, although out has been set by then.
    std::tm tm{};
    // strptime stops after the seconds and returns where it stopped, so the fraction and the zone
    // are left for the check below.
    const char *end = strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) return false;
    const std::string rest = end;
    // For the date above, rest is ".000000+00:00" and passes by its ending. A bare "Z" or nothing
    // at all passes as well, while "+01:00" is refused, as the fields are taken as UTC without any
    // shift.
    if (!rest.empty() && !rest.ends_with("+00:00") && rest != "Z") return false;
    // timegm, unlike mktime, ignores the local time zone. The date above gives 1700000000.
    out = static_cast<std::int64_t>(timegm(&tm));
    return out > 0;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

using Doc = xml::NewDoc;

// The element name is a parameter because the same three attributes go under "softwarePlatform" in
// a bulletin and "swPlatform" in a VIB's system requirements.
void add_platform(xmlNode *parent, const char *element, const Platform &p) {
    xmlNode *n = xml::add_empty(parent, element);
    // Attributes in the order of the host's own 8.0 documents.
    xml::set_attribute(n, "version", p.version);
    xml::set_attribute(n, "locale", p.locale);
    xml::set_attribute(n, "productLineID", p.product_line);
}

// The entry point of the bundle: it names the vendor index, which in turn names the metadata zip.
// The name passed in must be that of the zip member write_bundle adds.
std::string index_xml(const Settings &s, const std::string &vendor_index) {
    Doc d;
    xmlNode *vendor = xml::add_empty(d.root("vendorList"), "vendor");
    xml::add_text(vendor, "name", s.vendor_name);
    xml::add_text(vendor, "code", s.vendor_code);
    xml::add_text(vendor, "indexfile", vendor_index);
    xml::add_text(vendor, "patchUrl", "");
    xml::add_text(vendor, "relativePath", "");
    xmlNode *content = xml::add_empty(vendor, "content");
    xml::add_text(content, "name", "VMware ESX");
    xml::add_text(content, "type", "http://www.vmware.com/depotmanagement/esx");
    return xml::serialise(d.doc.get(), true);
}

// The text goes unchanged into both the outer zip and metadata.zip, so write_bundle builds it
// once. The locale stays empty here even when the platform has one.
std::string vendor_index_xml(const Platform &p, const std::string &metadata) {
    Doc d;
    xmlNode *m = xml::add_empty(d.root("metaList"), "metadata");
    xml::add_text(m, "productId", p.product_line);
    xml::add_text(m, "version", p.version);
    xml::add_text(m, "locale", "");
    xml::add_text(m, "url", metadata);
    xml::add_text(m, "channelName", "default");
    return xml::serialise(d.doc.get(), true);
}

// The bulletin's own fields, the same in the metadata document and in the
// bulletin document.
void bulletin_fields(xmlNode *b, const Settings &s, const Vib &vib, const std::string &id,
                     const std::string &version) {
    // The id is the component name and version joined by "_", the same string that names the
    // bulletin's zip member.
    xml::add_text(b, "id", id);
    xml::add_text(b, "vendor", s.vendor_name);
    xml::add_text(b, "summary", vib.summary);
    xml::add_text(b, "severity", "general");
    xml::add_text(b, "category", "enhancement");
    xml::add_text(b, "urgency", "important");
    xml::add_text(b, "releaseType", "extension");
    xml::add_text(b, "description", vib.description);
    xml::add_text(b, "kbUrl", s.kb_url);
    xml::add_text(b, "contact", s.contact);
    xmlNode *name = xml::add_empty(b, "componentNameSpec");
    xml::set_attribute(name, "name", s.component_name);
    xml::set_attribute(name, "uiString", s.component_ui);
    xmlNode *ver = xml::add_empty(b, "componentVersionSpec");
    xml::set_attribute(ver, "uiString", version);
    xml::set_attribute(ver, "version", version);
    xml::add_text(b, "releaseDate", vib.release_date);
    // The platform is dereferenced without a test, so callers must have made sure it is there;
    // write_bundle does so before it builds any document.
    add_platform(xml::add_empty(b, "platforms"), "softwarePlatform", *vib.platform);
}

// Needs relative_path, packed_size and sha256, which write_bundle sets from the VIB's bytes after
// read_vib has run.
void add_vib_file(xmlNode *listed, const Vib &vib) {
    xmlNode *file = xml::add_empty(listed, "vibFile");
    xml::add_text(file, "sourceUrl", "");
    xml::add_text(file, "relativePath", vib.relative_path);
    xml::add_text(file, "packedSize", std::to_string(vib.packed_size));
    xmlNode *sum = xml::add_empty(file, "checksum");
    xml::add_text(sum, "checksumType", "sha-256");
    xml::add_text(sum, "checksum", vib.sha256);
}

// Combines three sources: the settings, the fields of vib, and parts of the parsed descriptor that
// are read or copied straight from its tree. The descriptor is only borrowed and must stay alive
// during the call.
std::string metadata_xml(const Settings &s, const Vib &vib, const xmlNode *descriptor,
                         const std::string &id, const std::string &version,
                         const std::string &timestamp) {
    Doc d;
    xmlNode *r = d.root("metadataResponse");
    xml::add_text(r, "version", "3.0");
    xml::add_text(r, "timestamp", timestamp);
    xmlNode *b = xml::add_empty(r, "bulletin");
    bulletin_fields(b, s, vib, id, version);
    xmlNode *v = xml::add_empty(xml::add_empty(b, "vibList"), "vib");
    xml::add_text(v, "vibVersion", "1.4.5");
    xml::add_text(v, "vibID", vib.id);
    xml::add_text(v, "name", vib.name);
    xml::add_text(v, "version", vib.version);
    xml::add_text(v, "vendor", vib.vendor);
    xml::add_text(v, "vibType", vib.type);
    xml::add_text(v, "summary", vib.summary);
    xmlNode *reqs = xml::add_empty(v, "systemReqs");
    // "false" stands in only where one of the two elements is absent. An element that is present
    // but empty gives an empty value.
    xml::add_text(reqs, "maintenanceMode",
                  xml::child_text(xml::child(descriptor, "system-requires"), "maintenance-mode")
                      .value_or("false"));
    add_platform(reqs, "swPlatform", *vib.platform);
    // A deep copy made for this document: the original node stays in the descriptor's tree, so
    // each document frees its own nodes. Without relationships in the descriptor, the element is
    // left out.
    if (const xmlNode *rel = xml::child(descriptor, "relationships"))
        xmlAddChild(v, xmlDocCopyNode(const_cast<xmlNode *>(rel), d.doc.get(), 1));
    xmlNode *post = xml::add_empty(v, "postInstall");
    xml::add_text(post, "rebootRequired", vib.reboot_required ? "true" : "false");
    xml::add_text(post, "hostdRestart", "false");
    xmlNode *tags = xml::add_empty(v, "softwareTags");
    // A descriptor without software-tags gives an empty list here, as the helpers take a null
    // node, and softwareTags is then written empty.
    for (const xmlNode *t : xml::children_named(xml::child(descriptor, "software-tags"), "tag"))
        xml::add_text(tags, "tag", xml::text(t));
    add_vib_file(v, vib);
    return xml::serialise(d.doc.get(), true);
}

// Shares its fields with the metadata document but names the VIB by id alone, and is written on
// one line.
std::string bulletin_xml(const Settings &s, const Vib &vib, const std::string &id,
                         const std::string &version) {
    Doc d;
    xmlNode *b = d.root("bulletin");
    bulletin_fields(b, s, vib, id, version);
    xml::add_text(xml::add_empty(b, "vibList"), "vibID", vib.id);
    return xml::serialise(d.doc.get(), false);
}

// The descriptor with where the file lies, after its software tags, as the
// host's own tools place them.
std::string vib_xml(const Vib &vib, const std::string &descriptor) {
    // Parsed afresh because the tree is changed below; the descriptor that write_bundle parsed for
    // the metadata stays as it was read.
    auto doc = xml::parse(descriptor);
    xmlNode *root = xmlDocGetRootElement(doc.get());
    xmlNode *after = xml::child(root, "software-tags");
    // A temporary parent outside the document, so that add_text can make the new elements before
    // they are moved to their place.
    xmlNode *holder = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("holder"));
    xml::add_text(holder, "relative-path", vib.relative_path);
    xml::add_text(holder, "packed-size", std::to_string(vib.packed_size));
    xmlNode *sum = xml::add_text(holder, "checksum", vib.sha256);
    xml::set_attribute(sum, "checksum-type", "sha-256");
    // children() returns a separate list of pointers, so unlinking a node does not upset the loop.
    for (xmlNode *n : xml::children(holder)) {
        xmlUnlinkNode(n);
        // Moving after to the node just placed keeps the order: software-tags, relative-path,
        // packed-size, checksum. Without software-tags the first node goes to the end of the root
        // and the others follow it.
        after = after != nullptr ? xmlAddNextSibling(after, n) : xmlAddChild(root, n);
    }
    // No document owns the holder, so it is freed by hand. Its children have been moved out by now
    // and are not freed with it.
    xmlFreeNode(holder);
    return xml::serialise(doc.get(), false);
}

// A number for the <vib> document's name, from the VIB's id.
std::string vib_number(const Vib &vib) {
    // The same id gives the same number on every run. Fifteen hex digits are 60 bits, so the
    // largest value, 1152921504606846975, fits in 64 bits and strtoull cannot overflow.
    const std::string h = sha256_hex(bytes_of(vib.id));
    return std::to_string(std::strtoull(h.substr(0, 15).c_str(), nullptr, 16));
}

} // namespace

// What a setting may not be: empty, or the placeholder of old authoring
// tools, which image-based host management does not take.
std::string check_settings(const BundleSettings &s) {
    // component_version is not listed, as it may be empty: write_bundle then takes the VIB's
    // version. The map is sorted by option, so with several bad settings --component-name is
    // reported first and --vendor-name last.
    const std::map<std::string, const std::string *> named = {
        {"--component-name", &s.component_name},
        {"--component-ui", &s.component_ui},
        {"--vendor-name", &s.vendor_name},
        {"--vendor-code", &s.vendor_code},
        {"--kb-url", &s.kb_url},
        {"--contact", &s.contact}};
    for (const auto &[option, value] : named) {
        if (value->empty()) return option + " is empty";
        // Compared in lower case, so "Unknown" and "UNKNOWN" are refused too; the message quotes
        // the value as given.
        if (lower(*value) == "unknown") return option + " may not be '" + *value + "'";
    }
    if (s.vendor_code.size() != 3) return "--vendor-code must be three letters or digits";
    for (char c : s.vendor_code) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            return "--vendor-code must be three letters or digits";
    }
    // Joined only to check both in one loop. Together they form the bulletin id and so part of a
    // member path, where a '/' would add a directory level.
    for (char c : s.component_name + s.component_version) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.' && c != '_')
            return "--component-name and --component-version may hold letters, digits and "
                   "'-', '.', '_' only";
    }
    return "";
}

std::string write_bundle(std::span<const unsigned char> vib_bytes, const BundleSettings &s,
                         Bytes &bundle) {
    bundle.clear();
    if (auto e = check_settings(s); !e.empty()) return e;
    Vib vib;
    if (auto e = read_vib(vib_bytes, vib); !e.empty()) return "the VIB: " + e;
    // A bundle of ours holds nothing a host would refuse to install.
    if (auto e = check_host_rules(vib); !e.empty()) return e;
    if (!vib.platform || vib.platform->version.empty())
        return "the VIB's <system-requires> names no <softwarePlatform>";
    std::int64_t epoch = 0;
    if (!release_epoch(vib.release_date, epoch))
        return "the VIB's release date '" + vib.release_date + "' is not a UTC time";
    const std::string version = s.component_version.empty() ? vib.version : s.component_version;
    const std::string id = s.component_name + "_" + version;
    vib.relative_path = "vib20/" + vib.name + "/" + vib.id + ".vib";
    vib.packed_size = vib_bytes.size();
    vib.sha256 = sha256_hex(vib_bytes);
    const auto descriptor_doc = xml::parse(vib.descriptor_xml);
    const xmlNode *descriptor = xmlDocGetRootElement(descriptor_doc.get());

    const std::string timestamp = vib.release_date.substr(0, 19) + ".000000";
    const std::string vendor_index = vendor_index_xml(*vib.platform, "metadata.zip");
    Bytes metadata;
    if (auto e = write_zip(
            {{"vendor-index.xml", bytes_of(vendor_index)},
             {"vmware.xml", bytes_of(metadata_xml(s, vib, descriptor, id, version, timestamp))},
             {"bulletins/" + id + ".xml", bytes_of(bulletin_xml(s, vib, id, version))},
             {"vibs/" + vib.name + "-" + vib_number(vib) + ".xml",
              bytes_of(vib_xml(vib, vib.descriptor_xml))}},
            epoch, metadata);
        !e.empty())
        return e;
    Bytes out;
    if (auto e = write_zip({{"index.xml", bytes_of(index_xml(s, "vendor-index.xml"))},
                            {"vendor-index.xml", bytes_of(vendor_index)},
                            {"metadata.zip", metadata},
                            {vib.relative_path, Bytes(vib_bytes.begin(), vib_bytes.end())}},
                           epoch, out);
        !e.empty())
        return e;

    // What is written is what the reader takes.
    Archive zip;
    Bundle checked;
    if (auto e = read_zip(out, zip); !e.empty()) return "the new bundle: " + e;
    if (auto e = check_bundle(zip, checked); !e.empty()) return "the new bundle: " + e;
    bundle = std::move(out);
    return "";
}

} // namespace zul::depot
