// Offline bundles (depot zips): the reader that follows a bundle's pointers
// from file to file and checks every tie and checksum, and the archive
// pieces the bundle writer shares with it. Archives are read and written
// with libarchive, documents with libxml2. No host access: callers hand in
// bytes (or a path) and get plain data or a message back.
//
// A bundle: index.xml (vendor list) -> its vendor's indexfile
// (vendor-index.xml: product, host release, url of the metadata zip) -> the
// metadata zip: a copy of the vendor index, the metadata document
// (<metadataResponse>, every bulletin and its VIBs spelled out), one
// <bulletin> document per bulletin and one <vib> document per VIB (the
// VIB's descriptor plus relative-path, packed-size and checksum) -> each
// VIB's relative path in the bundle. Members of the metadata zip are told
// apart by their root element, never by their names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zul::depot {

using Bytes = std::vector<unsigned char>;

// ---- archives ----

// One member of an archive. A member without bytes is known by its name
// and size only: a listing of a zip whose files are not at hand (as for
// bundles of which only the metadata was kept).
struct Member {
    std::string name;
    std::uint64_t size = 0;
    std::optional<Bytes> bytes;
};

struct Archive {
    std::vector<Member> members; // in archive order
    const Member *find(std::string_view name) const;
};

// Every regular member of a zip held in memory; directories are skipped.
// Returns "" or a message saying what could not be read.
std::string read_zip(std::span<const unsigned char> zip, Archive &out);

// The whole file at path. Returns "" or a message naming the path.
std::string read_file(const std::string &path, Bytes &out);

// One member to write into a zip.
struct ZipEntry {
    std::string name;
    Bytes bytes;
};

// A zip of the entries in the order given, each deflated, mode 0644, owner
// 0 and modification time mtime (seconds since the epoch, UTC): the same
// entries and time give the same bytes. Names must be relative and plain
// printable ASCII. Returns "" or a message.
std::string write_zip(const std::vector<ZipEntry> &entries, std::int64_t mtime, Bytes &out);

// ---- what a bundle holds ----

// A platform: <softwarePlatform productLineID= version= locale=/>.
struct Platform {
    std::string product_line; // "embeddedEsx"
    std::string version;      // the host release, e.g. "8.0"
    std::string locale;
    bool operator==(const Platform &) const = default;
};

// Acceptance levels, highest trust first.
enum class Acceptance { certified, accepted, partner, community };
// The descriptor's words ("certified", "accepted", "partner", "community").
std::optional<Acceptance> acceptance_from_descriptor(std::string_view word);
const char *descriptor_word(Acceptance level);
// The host's level names ("VMwareCertified", "VMwareAccepted",
// "PartnerSupported", "CommunitySupported").
std::optional<Acceptance> acceptance_from_host_level(std::string_view name);
const char *host_level(Acceptance level);

// index.xml's vendor and the vendor index it points to.
struct VendorIndex {
    std::string vendor_name;     // <vendor><name>
    std::string vendor_code;     // <vendor><code>
    std::string index_member;    // <indexfile>: the vendor index's member
    std::string content_type;    // <content><type>
    std::string product_id;      // vendor index <productId>: "embeddedEsx"
    std::string version;         // vendor index <version>: the host release
    std::string metadata_member; // vendor index <url>: the metadata zip's member
};

// A regular file or directory of a VIB's payload (a gzip tar).
struct PayloadFile {
    std::string path;  // relative, without a leading "./" or "/"
    unsigned mode = 0; // permission bits (07777)
    bool directory = false;
    std::uint64_t size = 0; // of a file's bytes, which are read by stream_payload
};

// A payload as the descriptor declares it.
struct Payload {
    std::string name; // the VIB's ar member
    std::string type; // "tgz", "vgz", ...
    std::uint64_t size = 0;
    std::optional<std::uint64_t> uncompressed_size;
    std::string sha256;        // of the member's bytes
    std::string sha256_gunzip; // of the uncompressed tar
    std::string sha1_gunzip;   // of the uncompressed tar
};

struct Vib {
    std::string id; // vendor_type_name_version
    std::string type, name, version, vendor, summary, description, release_date;
    Acceptance acceptance = Acceptance::community;
    bool live_install = false, live_remove = false;
    bool reboot_required = true;      // !(live_install && live_remove)
    bool maintenance_mode = false;    // <system-requires><maintenance-mode>
    bool overlay = false;             // <overlay>: may overwrite another VIB's files
    std::optional<Platform> platform; // <system-requires><softwarePlatform>
    std::vector<std::string> file_list;
    std::vector<Payload> payloads;

    // The metadata zip's <vib> document of this VIB: its member name
    // (vibs/NAME-NUMBER.xml) and bytes.
    std::string metadata_member;
    std::string metadata_xml;
    // Where the .vib is in the bundle, its size and sha-256.
    std::string relative_path;
    std::uint64_t packed_size = 0;
    std::string sha256;

    // The .vib itself, when the bundle holds its bytes (false for a
    // listing): its bytes, its own descriptor.xml, and its payloads'
    // files and directories in archive order.
    bool present = false;
    Bytes bytes;
    std::string descriptor_xml;
    std::vector<PayloadFile> payload_files;
    std::uint64_t payload_bytes = 0; // its payloads uncompressed, in all
};

// A component: a bulletin with componentNameSpec and componentVersionSpec.
struct Component {
    std::string bulletin_id;
    std::string bulletin_member;     // the metadata zip's <bulletin> document
    std::string bulletin_xml;        // its bytes
    std::string name, ui_string;     // <componentNameSpec name= uiString=>
    std::string version, version_ui; // <componentVersionSpec version= uiString=>
    std::string vendor, summary, description, kb_url, contact, release_date, release_type;
    std::vector<Platform> platforms;
    Acceptance acceptance = Acceptance::community; // the lowest of its VIBs'
    bool reboot_required = true;                   // any of its VIBs needs it
    std::vector<std::string> vib_ids;
};

struct Bundle {
    VendorIndex vendor;
    std::vector<Component> components;
    std::vector<Vib> vibs;
    const Vib *vib(std::string_view id) const;
    const Component *component(std::string_view name) const;
};

// ---- reading and checking ----

// Follows the pointers of the bundle in zip and checks every tie and
// checksum: index -> vendor index -> metadata zip, the copy of the vendor
// index inside it, the metadata document against the bulletin and <vib>
// documents, each VIB's path, size and sha-256, its descriptor against its
// <vib> document, its payloads' sizes and checksums and file list, the
// platforms of vendor index, bulletins and VIBs, and the component
// markers. VIBs listed without bytes are checked for path and size only.
// Returns "" and fills out, or the first broken tie as a message naming it.
std::string check_bundle(const Archive &zip, Bundle &out);

// read_file, read_zip and check_bundle of the bundle at path.
std::string read_bundle(const std::string &path, Bundle &out);

// The budget of one bundle: its payloads uncompress to at most this many
// bytes in all, counted while they are read, before anything is written.
// A host's bootbank of the older releases holds about 250 MB, and the
// bundles the stand-in is for (ours, a few megabytes) are far below it;
// a bundle that small in the zip and large uncompressed stops here.
inline constexpr std::uint64_t kPayloadBudget = std::uint64_t{256} << 20;

// The parts of one .vib (ar of descriptor.xml, sig.pkcs7 and payloads),
// checked against its own descriptor: payload sizes, the sha-256 of each
// payload and the sha-256 and sha-1 of its uncompressed tar, and the file
// list against the payload's files. Fills vib from the descriptor and sets
// present, bytes, descriptor_xml, payload_files and payload_bytes. The
// payloads are uncompressed as streams, their files never held; more than
// budget bytes uncompressed is refused. Returns "" or a message.
std::string read_vib(std::span<const unsigned char> vib_bytes, Vib &vib,
                     std::uint64_t budget = kPayloadBudget);

// Receives the regular files of a payload in order: file() when one starts,
// then bytes() with each piece of it. "" to go on, or a message to stop.
class PayloadSink {
  public:
    PayloadSink() = default;
    PayloadSink(const PayloadSink &) = delete;
    PayloadSink &operator=(const PayloadSink &) = delete;
    virtual ~PayloadSink() = default;
    virtual std::string file(const PayloadFile &f) = 0;
    virtual std::string bytes(std::span<const unsigned char> piece) = 0;

  protected:
    PayloadSink(PayloadSink &&) = default;
    PayloadSink &operator=(PayloadSink &&) = default;
};

// A present VIB's payload files, streamed from its bytes into sink, in
// payload order. Returns "" or a message.
std::string stream_payload(const Vib &vib, PayloadSink &sink);

// The bytes of the payload file at path, for a caller that wants a small
// file whole (at most kPayloadBudget). Returns "" or a message.
std::string read_payload_file(const Vib &vib, const std::string &path, Bytes &out);

// Writes a present VIB's payload files under dir (which must exist),
// in payload order (parents first), each new file or directory with its
// payload mode. Directories already there are kept as they are; an
// existing file is replaced, never written through. Returns "" or a message.
std::string extract_payload(const Vib &vib, const std::string &dir);

// ---- writing ----

// What a bundle says besides what its VIB says.
struct BundleSettings {
    std::string component_name, component_ui;
    std::string component_version; // "" for the VIB's version
    std::string vendor_name;       // index.xml's vendor and the bulletin's <vendor>
    std::string vendor_code;       // three letters or digits
    std::string kb_url, contact;
};

// "" when the settings can go into a bundle; else what is wrong (an empty
// value, the placeholder "Unknown", a vendor code not of three letters).
std::string check_settings(const BundleSettings &settings);

// The offline bundle of one component holding vib, byte for byte: index,
// vendor index, metadata zip and the VIB, with the VIB's platform and
// release date (the modification time of every member). The same VIB and
// settings give the same bytes. The bundle is checked with check_bundle
// before it is handed back. Returns "" or a message.
std::string write_bundle(std::span<const unsigned char> vib, const BundleSettings &settings,
                         Bytes &bundle);

// Lower-case hex digests.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha1_hex(std::span<const unsigned char> bytes);

} // namespace zul::depot
