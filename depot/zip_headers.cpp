// The fixed fields of a zip's records, read through the bounded reader
// beside libarchive, which still reads every member's data.
//
// Why: the host's tools read a bundle with a reader that takes a member's
// name, method, sizes and CRC from the central directory, while
// libarchive's zip reader takes the method and the name from the local
// header (and only warns about some other disagreements), and neither of
// its two zip readers hands out the method, the compressed size or the
// CRC of an entry. Comparing what the seekable reader (central directory)
// yields with what the streamable one (local headers) yields would thus
// miss a method or a CRC written differently in the two headers, and the
// streamable reader cannot even find the end of a stored member whose
// sizes follow its data. So the two headers of each member are compared
// here, field by field, and a member is refused where they disagree:
// then two readers could take different bytes from it. What is read here
// decides nothing but that refusal; the members and their bytes are
// libarchive's, which read_archive checks against these headers.
#include "archive_io.h"

#include "base/bytes.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace zul::depot {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = 22;
constexpr std::size_t kEnd64Fixed = 56;
constexpr std::size_t kEnd64LocatorFixed = 20;
constexpr std::size_t kMaxComment = 0xffff;

// General-purpose flags: encryption (traditional, strong, of the central
// directory) and patched data, which no reader here reads; the sizes after
// the data (which allows zeros in the local header).
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagSizesAfterData = 1u << 3;
constexpr std::uint16_t kFlagPatched = 1u << 5;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kFlagMaskedDirectory = 1u << 13;
constexpr std::uint16_t kFlagsUnread =
    kFlagEncrypted | kFlagPatched | kFlagStrongEncryption | kFlagMaskedDirectory;

// The highest "version needed to extract" the host's reader accepts (6.3).
constexpr std::uint8_t kMaxVersionNeeded = 63;

constexpr std::uint16_t kZip64Tag = 0x0001;
constexpr std::uint32_t kFull32 = 0xffffffff;
constexpr std::uint16_t kFull16 = 0xffff;

using Span = std::span<const std::uint8_t>;

// A 64-bit field: the low half first.
std::uint64_t le64(base::ByteReader &r) {
    const std::uint64_t low = r.le32();
    const std::uint64_t high = r.le32();
    return low | (high << 32);
}

std::string hex(std::uint32_t v, int digits) {
    char text[11];
    (void)std::snprintf(text, sizeof text, "0x%0*x", digits, v);
    return text;
}

std::string shown(Span name) {
    return printable(std::string_view(reinterpret_cast<const char *>(name.data()), name.size()));
}

// The extra blocks of a header, each inside the extra area (up to three
// bytes of padding may follow the last, as both readers allow). Sets
// zip64 to the data of a zip64 block, if there is one.
bool walk_extra(Span extra, Span &zip64) {
    base::ByteReader r(extra);
    while (r.remaining() >= 4) {
        const std::uint16_t tag = r.le16();
        const std::uint16_t length = r.le16();
        const Span data = r.bytes(length);
        if (!r.ok()) return false;
        if (tag == kZip64Tag) zip64 = data;
    }
    return true;
}

// The 64-bit values that stand in for the saturated 32-bit fields, in the
// order the fields come. False when the block lacks one.
bool widen(Span zip64, std::initializer_list<std::uint64_t *> fields) {
    base::ByteReader r(zip64);
    for (std::uint64_t *field : fields) {
        if (*field != kFull32) continue;
        *field = le64(r);
    }
    return r.ok();
}

struct Central {
    std::uint8_t version_needed = 0;
    std::uint16_t flags = 0, method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
    Span name;
};

struct Directory {
    std::uint64_t entries = 0, size = 0, offset = 0;
    std::size_t start = 0; // where the central directory is in the bytes
};

// The end record: the last signature in the final 64 KiB and 22 bytes, as
// the host's reader finds it (which, like libarchive, does not hold the
// comment's length against the bytes that follow), and the zip64 end
// record where its locator precedes the end record.
std::string read_end(Span zip, Directory &dir) {
    if (zip.size() < kEndFixed) return "no end of central directory record";
    const std::size_t last = zip.size() - kEndFixed;
    const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
    std::size_t at = last + 1;
    for (std::size_t i = last + 1; i-- > first;) {
        if (base::get_le32(zip.data() + i) == kEndSignature) {
            at = i;
            break;
        }
    }
    if (at > last) return "no end of central directory record";
    base::ByteReader r(zip.subspan(at));
    (void)r.le32();
    const std::uint16_t disk = r.le16();
    const std::uint16_t directory_disk = r.le16();
    const std::uint16_t end_disk_entries = r.le16();
    const std::uint16_t end_entries = r.le16();
    const std::uint32_t end_size = r.le32();
    const std::uint32_t end_offset = r.le32();
    if (!r.ok()) return "no end of central directory record";
    std::uint64_t disk_entries = end_disk_entries;
    dir.entries = end_entries;
    dir.size = end_size;
    dir.offset = end_offset;
    std::size_t records_start = at;
    std::optional<std::uint64_t> end64_offset;
    // A zip64 end locator just before the end record makes the zip64
    // record the one that counts, whatever the end record holds, as with
    // the host's reader; full fields without it leave the zip unreadable.
    const bool has_locator =
        at >= kEnd64LocatorFixed &&
        base::get_le32(zip.data() + at - kEnd64LocatorFixed) == kEnd64LocatorSignature;
    const bool full = disk == kFull16 || directory_disk == kFull16 || end_disk_entries == kFull16 ||
                      end_entries == kFull16 || end_size == kFull32 || end_offset == kFull32;
    if (full && !has_locator) return "the zip64 end record's locator is missing";
    if (has_locator) {
        base::ByteReader loc(zip.subspan(at - kEnd64LocatorFixed, kEnd64LocatorFixed));
        (void)loc.le32();
        const std::uint32_t end64_disk = loc.le32();
        const std::uint64_t end64_at = le64(loc);
        const std::uint32_t disks = loc.le32();
        if (end64_disk != 0 || disks != 1) return "the zip spans several disks";
        // The record ends where the locator starts (where the host's reader
        // looks for it); the locator's offset is checked below.
        const std::size_t locator_at = at - kEnd64LocatorFixed;
        if (locator_at < kEnd64Fixed) return "the zip64 end record is missing";
        base::ByteReader e(zip.subspan(locator_at - kEnd64Fixed, kEnd64Fixed));
        const std::uint32_t signature64 = e.le32();
        // The record's size: the host's reader finds the record 56 bytes
        // before the locator, libarchive reads as far as its size says.
        const std::uint64_t record_size = le64(e);
        e.skip(4); // versions made by and needed
        const std::uint32_t disk64 = e.le32();
        const std::uint32_t directory_disk64 = e.le32();
        disk_entries = le64(e);
        dir.entries = le64(e);
        dir.size = le64(e);
        dir.offset = le64(e);
        if (signature64 != kEnd64Signature || !e.ok())
            return "no zip64 end record before its locator";
        if (record_size != kEnd64Fixed - 12)
            return "the zip64 end record gives its size as " + std::to_string(record_size) +
                   " bytes, not 44";
        if (disk64 != 0 || directory_disk64 != 0) return "the zip spans several disks";
        // Each field of the end record is full or the same as the zip64
        // record's, so that a reader of either record reads one directory.
        auto agrees = [](std::uint64_t given, std::uint64_t full, std::uint64_t wide) {
            return given == full || given == wide;
        };
        if (!agrees(disk, kFull16, 0) || !agrees(directory_disk, kFull16, 0) ||
            !agrees(end_disk_entries, kFull16, disk_entries) ||
            !agrees(end_entries, kFull16, dir.entries) || !agrees(end_size, kFull32, dir.size) ||
            !agrees(end_offset, kFull32, dir.offset))
            return "the end record and the zip64 end record disagree";
        records_start = locator_at - kEnd64Fixed;
        end64_offset = end64_at;
    } else if (disk != 0 || directory_disk != 0) {
        return "the zip spans several disks";
    }
    if (disk_entries != dir.entries)
        return "the end record counts " + std::to_string(disk_entries) + " members on this disk, " +
               std::to_string(dir.entries) + " in all";
    if (dir.size > records_start) return "the central directory is larger than the zip";
    // The central directory ends where the end records begin; what lies
    // before its given offset is data the zip was appended to.
    dir.start = records_start - static_cast<std::size_t>(dir.size);
    if (dir.offset > dir.start) return "the central directory's offset is past its place";
    // Bytes before the zip (a zip appended to other data) shift every
    // offset alike, the zip64 end record's too.
    if (end64_offset && *end64_offset != records_start - (dir.start - dir.offset))
        return "the zip64 end record's locator points elsewhere than the record";
    return "";
}

// One central directory entry at the reader's place.
std::string read_central(base::ByteReader &r, std::size_t index, Central &c) {
    const std::uint32_t signature = r.le32();
    r.skip(2); // version made by
    // The low byte is the version; the high one names a system.
    c.version_needed = r.u8();
    r.skip(1);
    c.flags = r.le16();
    c.method = r.le16();
    r.skip(4); // time and date
    c.crc = r.le32();
    c.compressed = r.le32();
    c.size = r.le32();
    const std::uint16_t name_length = r.le16();
    const std::uint16_t extra_length = r.le16();
    const std::uint16_t comment_length = r.le16();
    r.skip(8); // disk number, internal and external attributes
    c.offset = r.le32();
    c.name = r.bytes(name_length);
    const Span extra = r.bytes(extra_length);
    r.skip(comment_length);
    const std::string which = "central directory entry " + std::to_string(index + 1);
    if (!r.ok()) return which + " runs past the central directory";
    if (signature != kCentralSignature) return which + " has no central directory signature";
    const std::string member = "member " + shown(c.name);
    Span zip64;
    if (!walk_extra(extra, zip64))
        return member + ": an extra field of the central directory runs past its end";
    if (!widen(zip64, {&c.size, &c.compressed, &c.offset}))
        return member + ": the central directory's zip64 field lacks a size or offset";
    if (c.version_needed > kMaxVersionNeeded)
        return member + " needs zip version " + std::to_string(c.version_needed / 10) + "." +
               std::to_string(c.version_needed % 10) + " to be read";
    return "";
}

// The local header of a central directory entry, against that entry.
// data_end gets where the member's compressed data ends.
std::string check_local(Span zip, const Directory &dir, std::size_t shift, const Central &c,
                        std::uint64_t &data_end) {
    const std::string member = "member " + shown(c.name);
    if (c.offset > dir.offset || dir.offset - c.offset < kLocalFixed)
        return member + ": its local header offset " + std::to_string(c.offset) +
               " is past the members";
    const std::size_t at = static_cast<std::size_t>(c.offset) + shift;
    base::ByteReader r(zip.subspan(at, dir.start - at));
    const std::uint32_t signature = r.le32();
    r.skip(2); // version needed, which the host's reader takes from the central directory
    const std::uint16_t flags = r.le16();
    const std::uint16_t method = r.le16();
    r.skip(4); // time and date
    const std::uint32_t crc = r.le32();
    std::uint64_t compressed = r.le32();
    std::uint64_t size = r.le32();
    const std::uint16_t name_length = r.le16();
    const std::uint16_t extra_length = r.le16();
    const Span name = r.bytes(name_length);
    const Span extra = r.bytes(extra_length);
    if (signature != kLocalSignature)
        return member + ": no local header signature at offset " + std::to_string(c.offset);
    if (!r.ok()) return member + ": its local header runs into the central directory";
    if (!std::equal(name.begin(), name.end(), c.name.begin(), c.name.end()))
        return member + ": the local header names it " + shown(name);
    Span zip64;
    if (!walk_extra(extra, zip64))
        return member + ": an extra field of the local header runs past its end";
    // A local zip64 block holds both sizes, each read where a full field
    // stands for it.
    if (size == kFull32 || compressed == kFull32) {
        base::ByteReader z(zip64);
        const std::uint64_t wide_size = le64(z);
        const std::uint64_t wide_compressed = le64(z);
        if (!z.ok()) return member + ": the local header's zip64 field lacks a size";
        if (size == kFull32) size = wide_size;
        if (compressed == kFull32) compressed = wide_compressed;
    }
    auto differs = [&](const char *field, const std::string &central, const std::string &local) {
        return cat(member, ": ", field, " ", central, " in the central directory, ", local,
                   " in the local header");
    };
    if (flags != c.flags) return differs("general-purpose flags", hex(c.flags, 4), hex(flags, 4));
    if (method != c.method)
        return differs("compression method", std::to_string(c.method), std::to_string(method));
    // With the sizes after the data, a writer may leave zeros in the local
    // header; both readers then take the central directory's values.
    const bool zeros_allowed = (flags & kFlagSizesAfterData) != 0;
    if (crc != c.crc && !(zeros_allowed && crc == 0))
        return differs("CRC-32", hex(c.crc, 8), hex(crc, 8));
    if (compressed != c.compressed && !(zeros_allowed && compressed == 0))
        return differs("compressed size", std::to_string(c.compressed), std::to_string(compressed));
    if (size != c.size && !(zeros_allowed && size == 0))
        return differs("uncompressed size", std::to_string(c.size), std::to_string(size));
    if ((c.flags & kFlagsUnread) != 0)
        return member + " is encrypted or patched (general-purpose flags " + hex(c.flags, 4) + ")";
    const std::size_t data_at = at + kLocalFixed + name_length + extra_length;
    if (c.compressed > dir.start - data_at)
        return member + ": its " + std::to_string(c.compressed) +
               " compressed bytes run into the central directory";
    data_end = data_at + c.compressed;
    return "";
}

} // namespace

std::string printable(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            char esc[5];
            (void)std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string read_zip_headers(std::span<const unsigned char> zip, std::vector<ZipHeader> &out) {
    out.clear();
    Directory dir;
    if (auto e = read_end(zip, dir); !e.empty()) return e;
    const std::size_t shift = dir.start - static_cast<std::size_t>(dir.offset);
    // Every entry takes 46 bytes at least: a count beyond that is false.
    if (dir.entries > dir.size / kCentralFixed)
        return "the end record counts " + std::to_string(dir.entries) +
               " members, the central directory holds fewer";
    struct Extent {
        std::uint64_t from, to;
        std::string name;
    };
    std::vector<Extent> extents;
    base::ByteReader r(zip.subspan(dir.start, static_cast<std::size_t>(dir.size)));
    for (std::size_t i = 0; i < dir.entries; ++i) {
        Central c;
        if (auto e = read_central(r, i, c); !e.empty()) return e;
        std::uint64_t data_end = 0;
        if (auto e = check_local(zip, dir, shift, c, data_end); !e.empty()) return e;
        ZipHeader h;
        h.name.assign(c.name.begin(), c.name.end());
        h.directory = h.name.ends_with('/');
        if (h.directory && c.size != 0) return "member " + shown(c.name) + " is a folder with data";
        h.crc = c.crc;
        h.size = c.size;
        h.offset = c.offset + shift;
        extents.push_back({h.offset, data_end, shown(c.name)});
        out.push_back(std::move(h));
    }
    if (r.remaining() != 0)
        return std::to_string(r.remaining()) + " bytes of the central directory follow its " +
               std::to_string(dir.entries) + " entries";
    // No two members share bytes: one member's data read twice under two
    // names is how a small zip unpacks to a huge one.
    std::sort(extents.begin(), extents.end(),
              [](const Extent &a, const Extent &b) { return a.from < b.from; });
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].from < extents[i - 1].to)
            return "members " + extents[i - 1].name + " and " + extents[i].name + " overlap";
    }
    // In the order of their data, as libarchive's seekable reader yields them.
    std::sort(out.begin(), out.end(),
              [](const ZipHeader &a, const ZipHeader &b) { return a.offset < b.offset; });
    return "";
}

} // namespace zul::depot
