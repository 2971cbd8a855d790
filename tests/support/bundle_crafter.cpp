// Bundles made to order: each VIB packed as the VIB build packs one (ar of
// descriptor, signature and gzip tar), then the bundle's documents written
// around them as the bundle writer writes them, for any number of
// components and VIBs.
#include "bundle_crafter.h"

#include "archive_io.h"
#include "base/bytes.h"
#include "xml.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>

namespace zul::testing {

namespace {

using depot::Bytes;
using depot::libarchive_error;
namespace xml = depot::xml;

struct WriteDeleter {
    void operator()(struct archive *a) const noexcept { (void)archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(struct archive_entry *e) const noexcept { archive_entry_free(e); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
};
using UniqueArchive = std::unique_ptr<struct archive, WriteDeleter>;
using UniqueEntry = std::unique_ptr<struct archive_entry, EntryDeleter>;
using UniqueDigest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Where libarchive's output goes: the bytes kept, or only counted and
// digested (the uncompressed tar of a large payload).
struct Sink {
    Bytes *kept = nullptr;
    std::uint64_t size = 0;
    UniqueDigest sha256{EVP_MD_CTX_new()};
    UniqueDigest sha1{EVP_MD_CTX_new()};

    Sink() {
        EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr);
        EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr);
    }
    std::string digest(EVP_MD_CTX *c) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(c, out, &n);
        return zul::base::to_hex(std::span<const std::uint8_t>(out, n));
    }
};

la_ssize_t to_sink(struct archive *, void *client, const void *buffer, size_t length) {
    auto *sink = static_cast<Sink *>(client);
    const auto *p = static_cast<const unsigned char *>(buffer);
    if (sink->kept != nullptr) sink->kept->insert(sink->kept->end(), p, p + length);
    sink->size += length;
    EVP_DigestUpdate(sink->sha256.get(), p, length);
    EVP_DigestUpdate(sink->sha1.get(), p, length);
    return static_cast<la_ssize_t>(length);
}

// The tar entries of a VIB: its files, and with folder_entries each folder
// above them, in byte order (parents first).
std::vector<CraftedFile> tar_entries(const CraftedVib &v) {
    std::vector<CraftedFile> out = v.files;
    if (v.folder_entries) {
        std::set<std::string> have;
        for (const auto &f : v.files) {
            if (f.directory) have.insert(f.path);
        }
        for (const auto &f : v.files) {
            for (auto slash = f.path.find('/'); slash != std::string::npos;
                 slash = f.path.find('/', slash + 1)) {
                const std::string folder = f.path.substr(0, slash);
                if (have.insert(folder).second) out.push_back({folder, "", 0755, 0, true});
            }
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CraftedFile &a, const CraftedFile &b) { return a.path < b.path; });
    return out;
}

// The payload tar, gzip-compressed when gzip is set, into sink.
std::string write_tar(const std::vector<CraftedFile> &entries, std::int64_t mtime, bool gzip,
                      Sink &sink) {
    UniqueArchive a(archive_write_new());
    if (!a) return "out of memory";
    if (archive_write_set_format_ustar(a.get()) != ARCHIVE_OK ||
        (gzip && archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &sink, nullptr, to_sink, nullptr) != ARCHIVE_OK)
        return libarchive_error(a.get());
    static const std::string kZeros(65536, '\0');
    for (const auto &f : entries) {
        UniqueEntry e(archive_entry_new());
        if (!e) return "out of memory";
        archive_entry_set_pathname(e.get(), (f.directory ? f.path + "/" : f.path).c_str());
        archive_entry_set_filetype(e.get(), f.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e.get(), f.mode);
        archive_entry_set_uid(e.get(), 0);
        archive_entry_set_gid(e.get(), 0);
        archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
        const std::uint64_t size = f.directory ? 0 : f.content.size() + f.zeros;
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            return f.path + ": " + libarchive_error(a.get());
        if (f.directory) continue;
        if (!f.content.empty() && archive_write_data(a.get(), f.content.data(), f.content.size()) !=
                                      static_cast<la_ssize_t>(f.content.size()))
            return f.path + ": " + libarchive_error(a.get());
        for (std::uint64_t left = f.zeros; left > 0;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
            if (archive_write_data(a.get(), kZeros.data(), n) != static_cast<la_ssize_t>(n))
                return f.path + ": " + libarchive_error(a.get());
            left -= n;
        }
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return libarchive_error(a.get());
    return "";
}

std::string write_ar(const std::vector<std::pair<std::string, Bytes>> &members, Bytes &out) {
    out.clear();
    Sink sink;
    sink.kept = &out;
    UniqueArchive a(archive_write_new());
    if (!a) return "out of memory";
    if (archive_write_set_format_ar_svr4(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
        archive_write_open(a.get(), &sink, nullptr, to_sink, nullptr) != ARCHIVE_OK)
        return libarchive_error(a.get());
    for (const auto &[name, bytes] : members) {
        UniqueEntry e(archive_entry_new());
        if (!e) return "out of memory";
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            return name + ": " + libarchive_error(a.get());
        if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) !=
                                  static_cast<la_ssize_t>(bytes.size()))
            return name + ": " + libarchive_error(a.get());
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return libarchive_error(a.get());
    return "";
}

std::string release_date(std::int64_t mtime) {
    const auto t = static_cast<std::time_t>(mtime);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000+00:00", &tm);
    return buf;
}

using Doc = xml::NewDoc;

void add_platform(xmlNode *parent, const char *element, const std::string &release) {
    xmlNode *n = xml::add_empty(parent, element);
    xml::set_attribute(n, "version", release);
    xml::set_attribute(n, "locale", "");
    xml::set_attribute(n, "productLineID", "embeddedEsx");
}

const char *truth(bool b) { return b ? "true" : "false"; }

std::string descriptor_xml(const CraftedVib &v, const std::string &release, std::int64_t mtime,
                           const std::string &payload, std::uint64_t gz_size, const Sink &tar,
                           const std::string &gz_sha256, const std::string &tar_sha256,
                           const std::string &tar_sha1) {
    Doc d;
    xmlNode *r = d.root("vib");
    xml::set_attribute(r, "version", "5.0");
    xml::add_text(r, "type", v.type);
    xml::add_text(r, "name", v.name);
    xml::add_text(r, "version", v.version);
    xml::add_text(r, "vendor", v.vendor);
    xml::add_text(r, "summary", "Crafted " + v.name);
    xml::add_text(r, "description", "A VIB made by a test");
    xml::add_text(r, "release-date", release_date(mtime));
    xml::add_empty(r, "urls");
    xmlNode *rel = xml::add_empty(r, "relationships");
    for (const char *e : {"depends", "conflicts", "replaces", "provides", "compatibleWith"})
        xml::add_empty(rel, e);
    xml::add_empty(r, "software-tags");
    xmlNode *reqs = xml::add_empty(r, "system-requires");
    xml::add_text(reqs, "maintenance-mode", "false");
    add_platform(reqs, "softwarePlatform", release);
    xmlNode *list = xml::add_empty(r, "file-list");
    for (const auto &f : v.files) {
        if (!f.directory) xml::add_text(list, "file", f.path);
    }
    xml::add_text(r, "acceptance-level", v.level);
    xml::add_text(r, "live-install-allowed", truth(v.live_install));
    xml::add_text(r, "live-remove-allowed", truth(v.live_remove));
    xml::add_text(r, "cimom-restart", "false");
    xml::add_text(r, "stateless-ready", "true");
    xml::add_text(r, "overlay", truth(v.overlay));
    xmlNode *p = xml::add_empty(xml::add_empty(r, "payloads"), "payload");
    xml::set_attribute(p, "name", payload);
    xml::set_attribute(p, "type", "tgz");
    xml::set_attribute(p, "size", std::to_string(gz_size));
    xml::set_attribute(p, "uncompressed-size", std::to_string(tar.size));
    xml::set_attribute(xml::add_text(p, "checksum", gz_sha256), "checksum-type", "sha-256");
    xmlNode *s = xml::add_text(p, "checksum", tar_sha256);
    xml::set_attribute(s, "checksum-type", "sha-256");
    xml::set_attribute(s, "verify-process", "gunzip");
    s = xml::add_text(p, "checksum", tar_sha1);
    xml::set_attribute(s, "checksum-type", "sha-1");
    xml::set_attribute(s, "verify-process", "gunzip");
    return xml::serialise(d.doc.get(), false);
}

// A VIB as the bundle holds it.
struct Packed {
    const CraftedVib *vib = nullptr;
    Bytes bytes;
    std::string descriptor;
    std::string relative_path, record_member, sha256;
};

std::string pack(const CraftedVib &v, const std::string &release, std::int64_t mtime,
                 std::size_t number, Packed &out) {
    const auto entries = tar_entries(v);
    Sink tar;
    if (auto e = write_tar(entries, mtime, false, tar); !e.empty()) return "tar: " + e;
    Bytes gz;
    Sink compressed;
    compressed.kept = &gz;
    if (auto e = write_tar(entries, mtime, true, compressed); !e.empty()) return "tar.gz: " + e;
    const std::string payload = "payload1";
    std::string descriptor =
        descriptor_xml(v, release, mtime, payload, gz.size(), tar, depot::sha256_hex(gz),
                       tar.digest(tar.sha256.get()), tar.digest(tar.sha1.get()));
    if (v.edit_descriptor) v.edit_descriptor(descriptor);
    out.vib = &v;
    out.descriptor = descriptor;
    if (auto e = write_ar({{"descriptor.xml", bytes_of(descriptor)},
                           {"sig.pkcs7", bytes_of(v.signature)},
                           {payload, std::move(gz)}},
                          out.bytes);
        !e.empty())
        return "ar: " + e;
    out.relative_path = "vib20/" + v.name + "/" + v.id() + ".vib";
    out.record_member = v.record_member.empty()
                            ? "vibs/" + v.name + "-" + std::to_string(1000 + number) + ".xml"
                            : v.record_member;
    out.sha256 = depot::sha256_hex(out.bytes);
    return "";
}

// The descriptor with where the VIB lies in the bundle.
std::string vib_document(const Packed &p) {
    auto doc = xml::parse(p.descriptor);
    if (!doc) return p.descriptor; // an edit made it unreadable: the bundle carries it so
    xmlNode *root = xmlDocGetRootElement(doc.get());
    xml::add_text(root, "relative-path", p.relative_path);
    xml::add_text(root, "packed-size", std::to_string(p.bytes.size()));
    xml::set_attribute(xml::add_text(root, "checksum", p.sha256), "checksum-type", "sha-256");
    return xml::serialise(doc.get(), false);
}

struct ComponentIds {
    std::string id, version;
};

ComponentIds ids_of(const CraftedComponent &c) {
    ComponentIds out;
    out.version = !c.version.empty() ? c.version
                  : !c.vibs.empty()  ? c.vibs.front().version
                                     : std::string("1.0.0-1");
    out.id = c.bulletin_id.empty() ? c.name + "_" + out.version : c.bulletin_id;
    return out;
}

void bulletin_fields(xmlNode *b, const CraftedBundle &bundle, const CraftedComponent &c,
                     const ComponentIds &ids) {
    xml::add_text(b, "id", ids.id);
    xml::add_text(b, "vendor", bundle.vendor_name);
    xml::add_text(b, "summary", "Crafted component " + c.name);
    xml::add_text(b, "severity", "general");
    xml::add_text(b, "category", "enhancement");
    xml::add_text(b, "urgency", "important");
    xml::add_text(b, "releaseType", "extension");
    xml::add_text(b, "description", "A component made by a test");
    xml::add_text(b, "kbUrl", "https://kb.example.com/crafted");
    xml::add_text(b, "contact", "support@example.com");
    xmlNode *name = xml::add_empty(b, "componentNameSpec");
    xml::set_attribute(name, "name", c.name);
    xml::set_attribute(name, "uiString", "Crafted " + c.name);
    xmlNode *ver = xml::add_empty(b, "componentVersionSpec");
    xml::set_attribute(ver, "uiString", ids.version);
    xml::set_attribute(ver, "version", ids.version);
    xml::add_text(b, "releaseDate", release_date(bundle.mtime));
    add_platform(xml::add_empty(b, "platforms"), "softwarePlatform", bundle.release);
}

void listed_vib(xmlNode *list, const Packed &p, const std::string &release) {
    const CraftedVib &v = *p.vib;
    xmlNode *n = xml::add_empty(list, "vib");
    xml::add_text(n, "vibVersion", "1.4.5");
    xml::add_text(n, "vibID", v.id());
    xml::add_text(n, "name", v.name);
    xml::add_text(n, "version", v.version);
    xml::add_text(n, "vendor", v.vendor);
    xml::add_text(n, "vibType", v.type);
    xml::add_text(n, "summary", "Crafted " + v.name);
    xmlNode *reqs = xml::add_empty(n, "systemReqs");
    xml::add_text(reqs, "maintenanceMode", "false");
    add_platform(reqs, "swPlatform", release);
    xmlNode *post = xml::add_empty(n, "postInstall");
    xml::add_text(post, "rebootRequired", truth(!(v.live_install && v.live_remove)));
    xml::add_text(post, "hostdRestart", "false");
    xml::add_empty(n, "softwareTags");
    xmlNode *file = xml::add_empty(n, "vibFile");
    xml::add_text(file, "sourceUrl", "");
    xml::add_text(file, "relativePath", p.relative_path);
    xml::add_text(file, "packedSize", std::to_string(p.bytes.size()));
    xmlNode *sum = xml::add_empty(file, "checksum");
    xml::add_text(sum, "checksumType", "sha-256");
    xml::add_text(sum, "checksum", p.sha256);
}

} // namespace

CraftedBundle good_bundle() {
    CraftedVib v;
    v.files = {{"opt/crafted/bin/tool", "#!/bin/sh\necho crafted\n", 0755},
               {"usr/lib/vmware/crafted/plugin.xml", "<plugin/>\n", 0644}};
    CraftedComponent c;
    c.vibs = {v};
    CraftedBundle b;
    b.components = {c};
    return b;
}

std::string craft_vib(const CraftedVib &v, const std::string &release, std::int64_t mtime,
                      depot::Bytes &out) {
    Packed p;
    if (auto e = pack(v, release, mtime, 0, p); !e.empty()) return e;
    out = std::move(p.bytes);
    return "";
}

std::string craft_bundle(const CraftedBundle &b, depot::Bytes &out) {
    out.clear();
    std::vector<std::vector<Packed>> packed(b.components.size());
    std::size_t number = 0;
    for (std::size_t i = 0; i < b.components.size(); ++i) {
        for (const auto &v : b.components[i].vibs) {
            Packed p;
            if (auto e = pack(v, b.release, b.mtime, number++, p); !e.empty())
                return v.id() + ": " + e;
            packed[i].push_back(std::move(p));
        }
    }

    Doc vendor_index;
    xmlNode *meta = xml::add_empty(vendor_index.root("metaList"), "metadata");
    xml::add_text(meta, "productId", "embeddedEsx");
    xml::add_text(meta, "version", b.release);
    xml::add_text(meta, "locale", "");
    xml::add_text(meta, "url", "metadata.zip");
    xml::add_text(meta, "channelName", "default");
    const std::string vendor_index_xml = xml::serialise(vendor_index.doc.get(), true);

    Doc response;
    xmlNode *r = response.root("metadataResponse");
    xml::add_text(r, "version", "3.0");
    xml::add_text(r, "timestamp", release_date(b.mtime).substr(0, 26));
    std::vector<depot::ZipEntry> metadata = {{"vendor-index.xml", bytes_of(vendor_index_xml)}};
    std::vector<depot::ZipEntry> documents;
    for (std::size_t i = 0; i < b.components.size(); ++i) {
        const CraftedComponent &c = b.components[i];
        const ComponentIds ids = ids_of(c);
        xmlNode *listed = xml::add_empty(r, "bulletin");
        bulletin_fields(listed, b, c, ids);
        xmlNode *list = xml::add_empty(listed, "vibList");
        Doc bulletin;
        xmlNode *own = bulletin.root("bulletin");
        bulletin_fields(own, b, c, ids);
        xmlNode *own_list = xml::add_empty(own, "vibList");
        for (const Packed &p : packed[i]) {
            listed_vib(list, p, b.release);
            xml::add_text(own_list, "vibID", p.vib->id());
            documents.push_back({p.record_member, bytes_of(vib_document(p))});
        }
        metadata.push_back(
            {"bulletins/" + ids.id + ".xml", bytes_of(xml::serialise(bulletin.doc.get(), false))});
    }
    metadata.insert(metadata.begin() + 1,
                    {"vmware.xml", bytes_of(xml::serialise(response.doc.get(), true))});
    metadata.insert(metadata.end(), documents.begin(), documents.end());
    Bytes metadata_zip;
    if (auto e = depot::write_zip(metadata, b.mtime, metadata_zip); !e.empty())
        return "metadata.zip: " + e;

    Doc index;
    xmlNode *vendor = xml::add_empty(index.root("vendorList"), "vendor");
    xml::add_text(vendor, "name", b.vendor_name);
    xml::add_text(vendor, "code", b.vendor_code);
    xml::add_text(vendor, "indexfile", "vendor-index.xml");
    xml::add_text(vendor, "patchUrl", "");
    xml::add_text(vendor, "relativePath", "");
    xmlNode *content = xml::add_empty(vendor, "content");
    xml::add_text(content, "name", "VMware ESX");
    xml::add_text(content, "type", "http://www.vmware.com/depotmanagement/esx");

    std::vector<depot::ZipEntry> outer = {
        {"index.xml", bytes_of(xml::serialise(index.doc.get(), true))},
        {"vendor-index.xml", bytes_of(vendor_index_xml)},
        {"metadata.zip", std::move(metadata_zip)}};
    for (auto &component : packed) {
        for (Packed &p : component)
            outer.push_back({p.relative_path, std::move(p.bytes)});
    }
    return depot::write_zip(outer, b.mtime, out);
}

std::string craft_bundle_file(const CraftedBundle &b, const std::string &path) {
    Bytes zip;
    if (auto e = craft_bundle(b, zip); !e.empty()) return e;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(zip.data()), static_cast<std::streamsize>(zip.size()));
    out.flush();
    if (!out) return "cannot write " + path;
    return "";
}

} // namespace zul::testing
