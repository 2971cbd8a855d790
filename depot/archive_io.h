// Inside the bundle code: libarchive reads of the formats a bundle nests.
#pragma once

#include "bundle.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zul::depot {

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

// The formats met inside a bundle: the zip itself (and the metadata zip),
// the ar of a VIB, a payload's gzip stream (one member: the uncompressed
// bytes) and the tar inside it.
enum class ArchiveKind { zip, ar, gunzip, tar };

// Set in a mode of read_archive's list for a directory entry.
inline constexpr unsigned kDirectoryFlag = 0x10000;

// The members of an archive in memory, with their bytes. Zip and ar
// directories are skipped; tar keeps directories (empty) and refuses other
// entry types. modes, when given, gets each member's permission bits (and
// kDirectoryFlag). Returns "" or libarchive's message.
std::string read_archive(std::span<const unsigned char> bytes, ArchiveKind kind, Archive &out,
                         std::vector<unsigned> *modes);

} // namespace zul::depot
