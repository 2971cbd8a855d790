// Inside the bundle code: libarchive reads of the formats a bundle nests.
#pragma once

#include "bundle.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct archive;

namespace zul::depot {

// libarchive's message for the last failure of a, on one line.
std::string libarchive_error(struct archive *a);

// The owner of a libarchive reader.
struct ReadDeleter {
    void operator()(struct archive *a) const noexcept;
};
using UniqueReader = std::unique_ptr<struct archive, ReadDeleter>;

// A message made of its parts, in one string.
template <typename... Parts> std::string cat(const Parts &...parts) {
    std::string out;
    (out += ... += parts);
    return out;
}

// Caps on what one archive may unpack to: a bundle of a few programs is a
// few megabytes, and a damaged or hostile archive must not exhaust memory.
inline constexpr std::size_t kMaxMemberBytes = std::size_t{256} << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;

// The archives read whole from memory: the zip itself (and the metadata
// zip) and the ar of a VIB. A VIB's payload (gzip and tar) is read block by
// block in payload_stream.cpp.
enum class ArchiveKind { zip, ar };

// A member's name as a message shows it: printable ASCII as it is, any
// other byte (and the backslash) as \xHH, so that a name never breaks the
// line of a message.
std::string printable(std::string_view name);

// A member as a zip's central directory lists it, once its local header
// was found to agree with it.
struct ZipHeader {
    std::string name; // the bytes of the name
    bool directory = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;   // uncompressed
    std::uint64_t offset = 0; // of the local header in the bytes read
};

// The central directory of a zip and each member's local header, read
// field by field: the end record's place, counts and disks, each entry's
// signatures, name, flags, method, CRC-32 and sizes (zip64 fields
// included) the same in both headers, extra fields inside their headers,
// no encryption, no "version needed" above 6.3, no folder with data,
// every member inside the zip and no two overlapping. Fills out in the
// order of the members' data. Returns "" or a message naming the member
// and the field.
std::string read_zip_headers(std::span<const unsigned char> zip, std::vector<ZipHeader> &out);

// The members of an archive in memory, with their bytes; directories are
// skipped. Returns "" or libarchive's message.
std::string read_archive(std::span<const unsigned char> bytes, ArchiveKind kind, Archive &out);

} // namespace zul::depot
